#include "hw_host.h"

#include <atomic>
#include <new>

static hw_host_state g_state;

hw_host_state &hw_host() { return g_state; }
void hw_host_reset()
{
    g_state.~hw_host_state();
    new (&g_state) hw_host_state();
}

static uint32_t port_read(uint16_t port, int width)
{
    uint32_t v = g_state.port_read ? g_state.port_read(port, width)
                                   : (width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu);
    g_state.log.push_back({false, port, (uint8_t)width, v});
    return v;
}
static void port_write(uint16_t port, int width, uint32_t v)
{
    g_state.log.push_back({true, port, (uint8_t)width, v});
    if (g_state.port_write) g_state.port_write(port, width, v);
}

uint8_t port_in8(uint16_t port) { return (uint8_t)port_read(port, 1); }
uint16_t port_in16(uint16_t port) { return (uint16_t)port_read(port, 2); }
uint32_t port_in32(uint16_t port) { return port_read(port, 4); }
void port_out8(uint16_t port, uint8_t v) { port_write(port, 1, v); }
void port_out16(uint16_t port, uint16_t v) { port_write(port, 2, v); }
void port_out32(uint16_t port, uint32_t v) { port_write(port, 4, v); }

msr_value msr_read(uint32_t msr)
{
    uint64_t v = g_state.msrs.count(msr) ? g_state.msrs[msr] : 0;
    if (g_state.msr_read) {
        uint64_t scripted;
        if (g_state.msr_read(msr, scripted)) v = scripted;
    }
    return {(uint32_t)v, (uint32_t)(v >> 32)};
}
void msr_write(uint32_t msr, uint32_t lo, uint32_t hi)
{
    uint64_t v = ((uint64_t)hi << 32) | lo;
    g_state.msrs[msr] = v;
    if (g_state.msr_write) g_state.msr_write(msr, v);
}

cpuid_regs cpuid_query(uint32_t leaf, uint32_t subleaf)
{
    auto it = g_state.cpuid.find({leaf, subleaf});
    if (it == g_state.cpuid.end()) it = g_state.cpuid.find({leaf, 0xFFFFFFFFu});  // any subleaf
    if (it == g_state.cpuid.end()) return {0, 0, 0, 0};
    return it->second;
}

uint64_t tsc_read(void) { return g_state.tsc += g_state.tsc_step; }
void cache_flush_all(void) { g_state.wbinvds++; }
void cache_line_flush(const volatile void *) { g_state.clflushes++; }
uint32_t cr0_read(void) { return g_state.cr0; }
void cr0_write(uint32_t v) { g_state.cr0 = v; }
uint32_t cr2_read(void) { return g_state.cr2; }
uint32_t cr3_read(void) { return g_state.cr3; }
uint32_t cr4_read(void) { return g_state.cr4; }
uint32_t xcr0_read(void) { return 0; }
void cache_disable(void) { g_state.cr0 |= 0x40000000u; cache_flush_all(); }
void cache_enable(void) { g_state.cr0 &= 0x9FFFFFFFu; }
void paging_reload(uintptr_t table) { g_state.cr3 = (uint32_t)table; }
void cpu_halt(void) { g_state.halts++; }
void cpu_relax(void) { g_state.relaxes++; }
void fence_full(void) { std::atomic_thread_fence(std::memory_order_seq_cst); }
void fence_load(void) { std::atomic_thread_fence(std::memory_order_acquire); }

bool atomic_dec_and_test(volatile uint32_t *counter)
{
    return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST) == 0;
}
uint32_t atomic_cmpxchg(volatile uint32_t *loc, uint32_t expected, uint32_t desired)
{
    __atomic_compare_exchange_n(loc, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}
uint8_t atomic_xchg8(volatile uint8_t *loc, uint8_t v) { return __atomic_exchange_n(loc, v, __ATOMIC_SEQ_CST); }
void store64_atomic(volatile uint64_t *loc, uint64_t v) { __atomic_store_n(loc, v, __ATOMIC_SEQ_CST); }

// Memory-mapped registers on the host are plain host memory.
// Tests may script reads and watch writes through the mmio_read and
// mmio_write handlers; a scripted read does not touch memory.
template <typename T>
static T mmio_in(uintptr_t a)
{
    uint32_t v;
    if (g_state.mmio_read && g_state.mmio_read(a, (int)sizeof(T), v)) return (T)v;
    return *(volatile T *)a;
}
template <typename T>
static void mmio_out(uintptr_t a, T v)
{
    *(volatile T *)a = v;
    if (g_state.mmio_write) g_state.mmio_write(a, (int)sizeof(T), v);
}
uint8_t mmio_read8(uintptr_t a) { return mmio_in<uint8_t>(a); }
uint16_t mmio_read16(uintptr_t a) { return mmio_in<uint16_t>(a); }
uint32_t mmio_read32(uintptr_t a) { return mmio_in<uint32_t>(a); }
void mmio_write8(uintptr_t a, uint8_t v) { mmio_out(a, v); }
void mmio_write16(uintptr_t a, uint16_t v) { mmio_out(a, v); }
void mmio_write32(uintptr_t a, uint32_t v) { mmio_out(a, v); }
