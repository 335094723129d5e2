// Register access for drivers: one object per device register block, chosen
// once (I/O port or memory-mapped, and the spacing of its registers), through
// which the driver reads and writes every register. A host test hands the
// driver an object whose accesses go to a scripted device instead
// (testing/host/support/reg_script.h), so each driver can be tested against a
// model of its own controller while the rest of the machine stays quiet.
//
//     reg_io io = reg_io_port(0x3F8);          // COM1, byte registers
//     reg_io io = reg_io_mmio(base, 2);        // 32-bit spaced UART registers
//     reg_write8(io, UART_LCR, LCR_8N1);
//     if (!reg_wait32(io, USBSTS, STS_HALTED, STS_HALTED, 20000)) ...
//
// Offsets are register numbers scaled by `shift` (register n lives at
// base + (n << shift)); drivers with byte offsets use shift 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum reg_space : uint8_t {
    REG_NONE = 0,   // no device: reads give all ones, writes are dropped
    REG_PORT = 1,   // I/O ports base + offset (16-bit port numbers)
    REG_MMIO = 2,   // mapped memory at virtual address base + offset
    REG_HOOK = 3,   // a scripted device (host tests; also usable for quirks)
};

// A scripted device: every access of a REG_HOOK object calls these.
struct reg_hook_ops {
    uint32_t (*read)(void *ctx, uint32_t offset, unsigned width);
    void (*write)(void *ctx, uint32_t offset, unsigned width, uint32_t value);
};

struct reg_io {
    reg_space space;
    uint8_t shift;
    uintptr_t base;
    const reg_hook_ops *hook;   // REG_HOOK only
    void *ctx;                  // REG_HOOK only
};

constexpr reg_io reg_io_none(void) { return reg_io{REG_NONE, 0, 0, nullptr, nullptr}; }
constexpr reg_io reg_io_port(uint16_t base, uint8_t shift = 0) { return reg_io{REG_PORT, shift, base, nullptr, nullptr}; }
constexpr reg_io reg_io_mmio(uintptr_t base, uint8_t shift = 0) { return reg_io{REG_MMIO, shift, base, nullptr, nullptr}; }
constexpr reg_io reg_io_hook(const reg_hook_ops *ops, void *ctx, uint8_t shift = 0)
{
    return reg_io{REG_HOOK, shift, 0, ops, ctx};
}

// A sub-block of `io` that starts `offset` bytes further on (xHCI's
// operational and runtime registers, an EHCI port array).
reg_io reg_io_at(const reg_io &io, uint32_t offset);

bool reg_io_present(const reg_io &io);

uint8_t reg_read8(const reg_io &io, uint32_t reg);
uint16_t reg_read16(const reg_io &io, uint32_t reg);
uint32_t reg_read32(const reg_io &io, uint32_t reg);
void reg_write8(const reg_io &io, uint32_t reg, uint8_t value);
void reg_write16(const reg_io &io, uint32_t reg, uint16_t value);
void reg_write32(const reg_io &io, uint32_t reg, uint32_t value);

// 64-bit registers as two 32-bit accesses, low half first (xHCI, HPET).
uint64_t reg_read64(const reg_io &io, uint32_t reg);
void reg_write64(const reg_io &io, uint32_t reg, uint64_t value);

// Polls register `reg` until (value & mask) == want, or `timeout_us` passes.
// True when the condition was met. The register is read at least once.
bool reg_wait8(const reg_io &io, uint32_t reg, uint8_t mask, uint8_t want, uint32_t timeout_us);
bool reg_wait32(const reg_io &io, uint32_t reg, uint32_t mask, uint32_t want, uint32_t timeout_us);
