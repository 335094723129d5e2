// Processor primitives: port I/O, MSRs, CPUID, TSC, caches, paging, fences and
// locked operations. Every access to the hardware below the drivers goes
// through this header, so that `volatile` and inline assembly live in one place.
//
// In the image these are inline instructions. In the host test build
// (KV_HOST) they call a scriptable substitute (testing/host/support/hw_host.cpp)
// so that code above them compiles and runs natively.
#pragma once

#include <stdint.h>
#include <stddef.h>

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

struct msr_value {
    uint32_t lo, hi;
};

#ifndef KV_HOST

static inline uint8_t port_in8(uint16_t port)
{
    uint8_t v;
    __asm__ __volatile__("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint16_t port_in16(uint16_t port)
{
    uint16_t v;
    __asm__ __volatile__("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline uint32_t port_in32(uint16_t port)
{
    uint32_t v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void port_out8(uint16_t port, uint8_t v)
{
    __asm__ __volatile__("outb %0, %1" : : "a"(v), "Nd"(port));
}
static inline void port_out16(uint16_t port, uint16_t v)
{
    __asm__ __volatile__("outw %0, %1" : : "a"(v), "Nd"(port));
}
static inline void port_out32(uint16_t port, uint32_t v)
{
    __asm__ __volatile__("outl %0, %1" : : "a"(v), "Nd"(port));
}

static inline msr_value msr_read(uint32_t msr)
{
    msr_value v;
    __asm__ __volatile__("rdmsr" : "=a"(v.lo), "=d"(v.hi) : "c"(msr));
    return v;
}
static inline void msr_write(uint32_t msr, uint32_t lo, uint32_t hi)
{
    __asm__ __volatile__("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}

static inline cpuid_regs cpuid_query(uint32_t leaf, uint32_t subleaf)
{
    cpuid_regs r;
    __asm__ __volatile__("cpuid"
                         : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                         : "a"(leaf), "c"(subleaf));
    return r;
}

static inline uint64_t tsc_read(void)
{
    uint32_t lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return ((uint64_t)hi << 32) | lo;
}

static inline void cache_flush_all(void)
{
    __asm__ __volatile__("wbinvd" : : : "memory");
}
static inline void cache_line_flush(const volatile void *addr)
{
    __asm__ __volatile__("clflush (%0)" : : "r"(addr) : "memory");
}

static inline uint32_t cr0_read(void)
{
    uint32_t v;
    __asm__ __volatile__("mov %%cr0, %0" : "=r"(v));
    return v;
}
static inline void cr0_write(uint32_t v)
{
    __asm__ __volatile__("mov %0, %%cr0" : : "r"(v) : "memory");
}
// Faulting address of the last page fault.
static inline uint32_t cr2_read(void)
{
    uint32_t v;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
    return v;
}
static inline uint32_t cr3_read(void)
{
    uint32_t v;
    __asm__ __volatile__("mov %%cr3, %0" : "=r"(v));
    return v;
}
static inline uint32_t cr4_read(void)
{
    uint32_t v;
    __asm__ __volatile__("mov %%cr4, %0" : "=r"(v));
    return v;
}
// The low word of XCR0, the state components XSAVE and AVX may use; only
// valid with CR4.OSXSAVE set.
static inline uint32_t xcr0_read(void)
{
    uint32_t lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

// Sets CR0.CD; always followed by a full write-back so no dirty line survives.
static inline void cache_disable(void)
{
    cr0_write(cr0_read() | 0x40000000u);
    cache_flush_all();
}
static inline void cache_enable(void)
{
    cr0_write(cr0_read() & 0x9FFFFFFFu);
}

static inline void paging_reload(uintptr_t table)
{
    __asm__ __volatile__("mov %0, %%cr3" : : "r"(table) : "memory");
}

static inline void cpu_halt(void)
{
    __asm__ __volatile__("hlt" : : : "memory");
}
static inline void cpu_relax(void)
{
    __asm__ __volatile__("pause" : : : "memory");
}

// A locked OR into the top of the stack orders like MFENCE and works on CPUs
// without SSE2.
static inline void fence_full(void)
{
    __asm__ __volatile__("lock; orl $0, (%%esp)" : : : "memory", "cc");
}
// x86 keeps loads in order with other loads, so a load barrier only has to
// stop the compiler; the locked OR also orders it against stores. LFENCE
// would fault on the CPUs without SSE2 that the program supports.
static inline void fence_load(void)
{
    __asm__ __volatile__("lock; orl $0, (%%esp)" : : : "memory", "cc");
}

static inline bool atomic_dec_and_test(volatile uint32_t *counter)
{
    uint8_t zero;
    __asm__ __volatile__("lock; decl %0; sete %1" : "+m"(*counter), "=qm"(zero) : : "memory", "cc");
    return zero != 0;
}
static inline uint32_t atomic_cmpxchg(volatile uint32_t *loc, uint32_t expected, uint32_t desired)
{
    uint32_t prev;
    __asm__ __volatile__("lock; cmpxchgl %2, %1"
                         : "=a"(prev), "+m"(*loc)
                         : "r"(desired), "0"(expected)
                         : "memory", "cc");
    return prev;
}
static inline uint8_t atomic_xchg8(volatile uint8_t *loc, uint8_t v)
{
    __asm__ __volatile__("xchgb %0, %1" : "+q"(v), "+m"(*loc) : : "memory");
    return v;
}

// 64-bit values shared between CPUs or seen by the MMU (PAE entries) must be
// written without tearing; on a 32-bit CPU cmpxchg8b is the only single store.
static inline void store64_atomic(volatile uint64_t *loc, uint64_t v)
{
    uint32_t lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
    __asm__ __volatile__("movl (%0), %%eax\n\t"
                         "movl 4(%0), %%edx\n\t"
                         "1: lock; cmpxchg8b (%0)\n\t"
                         "jnz 1b"
                         :
                         : "D"(loc), "b"(lo), "c"(hi)
                         : "eax", "edx", "memory", "cc");
}

// Physical memory: the program runs identity-mapped below 4 GiB, so a
// physical address below 4 GiB is also its virtual address.
static inline uint8_t mmio_read8(uintptr_t a) { return *(volatile uint8_t *)a; }
static inline uint16_t mmio_read16(uintptr_t a) { return *(volatile uint16_t *)a; }
static inline uint32_t mmio_read32(uintptr_t a) { return *(volatile uint32_t *)a; }
static inline void mmio_write8(uintptr_t a, uint8_t v) { *(volatile uint8_t *)a = v; }
static inline void mmio_write16(uintptr_t a, uint16_t v) { *(volatile uint16_t *)a = v; }
static inline void mmio_write32(uintptr_t a, uint32_t v) { *(volatile uint32_t *)a = v; }

#else  // KV_HOST: the scriptable substitute

uint8_t port_in8(uint16_t port);
uint16_t port_in16(uint16_t port);
uint32_t port_in32(uint16_t port);
void port_out8(uint16_t port, uint8_t v);
void port_out16(uint16_t port, uint16_t v);
void port_out32(uint16_t port, uint32_t v);
msr_value msr_read(uint32_t msr);
void msr_write(uint32_t msr, uint32_t lo, uint32_t hi);
cpuid_regs cpuid_query(uint32_t leaf, uint32_t subleaf);
uint64_t tsc_read(void);
void cache_flush_all(void);
void cache_line_flush(const volatile void *addr);
uint32_t cr0_read(void);
void cr0_write(uint32_t v);
uint32_t cr2_read(void);
uint32_t cr3_read(void);
uint32_t cr4_read(void);
uint32_t xcr0_read(void);
void cache_disable(void);
void cache_enable(void);
void paging_reload(uintptr_t table);
void cpu_halt(void);
void cpu_relax(void);
void fence_full(void);
void fence_load(void);
bool atomic_dec_and_test(volatile uint32_t *counter);
uint32_t atomic_cmpxchg(volatile uint32_t *loc, uint32_t expected, uint32_t desired);
uint8_t atomic_xchg8(volatile uint8_t *loc, uint8_t v);
void store64_atomic(volatile uint64_t *loc, uint64_t v);
uint8_t mmio_read8(uintptr_t a);
uint16_t mmio_read16(uintptr_t a);
uint32_t mmio_read32(uintptr_t a);
void mmio_write8(uintptr_t a, uint8_t v);
void mmio_write16(uintptr_t a, uint16_t v);
void mmio_write32(uintptr_t a, uint32_t v);

#endif
