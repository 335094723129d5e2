/*
 * Performs register accesses for a reg_io, dispatching on its space to port instructions, mapped
 * memory, a scripted device or nothing. The fixed-width functions go through read() and write(),
 * which scale the register number; the 64-bit accesses and polling loops build on these. No state
 * is kept here: the caller's reg_io decides where each access goes.
 */
#include "platform/regs.h"

#include "platform/deadline.h"
#include "platform/hw.h"

namespace {

uint32_t all_ones(unsigned width)
{
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2 gives
    // 0x10000 - 1 = 0xFFFF.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

uint32_t read(const reg_io &io, uint32_t reg, unsigned width)
{
    // With shift 2, register 3 lies 12 bytes past the base.
    uint32_t off = reg << io.shift;
    switch (io.space) {
    case REG_PORT: {
        uint16_t port = (uint16_t)(io.base + off);
        return width == 1 ? port_in8(port) : width == 2 ? port_in16(port) : port_in32(port);
    }
    case REG_MMIO: {
        uintptr_t a = io.base + off;
        return width == 1 ? mmio_read8(a) : width == 2 ? mmio_read16(a) : mmio_read32(a);
    }
    case REG_HOOK:
        if (io.hook != nullptr && io.hook->read != nullptr) {
            // The mask keeps a hook from returning more bits than the width asked for.
            return io.hook->read(io.ctx, (uint32_t)io.base + off, width) & all_ones(width);
        }
        return all_ones(width);
    case REG_NONE:
    default:
        return all_ones(width);
    }
}

void write(const reg_io &io, uint32_t reg, unsigned width, uint32_t value)
{
    uint32_t off = reg << io.shift;
    switch (io.space) {
    case REG_PORT: {
        uint16_t port = (uint16_t)(io.base + off);
        if (width == 1) port_out8(port, (uint8_t)value);
        else if (width == 2) port_out16(port, (uint16_t)value);
        else port_out32(port, value);
        return;
    }
    case REG_MMIO: {
        uintptr_t a = io.base + off;
        if (width == 1) mmio_write8(a, (uint8_t)value);
        else if (width == 2) mmio_write16(a, (uint16_t)value);
        else mmio_write32(a, value);
        return;
    }
    case REG_HOOK:
        if (io.hook != nullptr && io.hook->write != nullptr) {
            io.hook->write(io.ctx, (uint32_t)io.base + off, width, value & all_ones(width));
        }
        return;
    case REG_NONE:
    default:
        return;
    }
}

}  // namespace

// `offset` is in bytes and is not scaled by the shift, which the copy keeps.
reg_io reg_io_at(const reg_io &io, uint32_t offset)
{
    reg_io sub = io;
    // Hooked devices see offsets from the start of their whole block, so a
    // model of a controller answers its sub-blocks at the right places.
    sub.base = io.base + offset;
    return sub;
}

bool reg_io_present(const reg_io &io) { return io.space != REG_NONE; }

uint8_t reg_read8(const reg_io &io, uint32_t reg) { return (uint8_t)read(io, reg, 1); }
uint16_t reg_read16(const reg_io &io, uint32_t reg) { return (uint16_t)read(io, reg, 2); }
uint32_t reg_read32(const reg_io &io, uint32_t reg) { return read(io, reg, 4); }
void reg_write8(const reg_io &io, uint32_t reg, uint8_t value) { write(io, reg, 1, value); }
void reg_write16(const reg_io &io, uint32_t reg, uint16_t value) { write(io, reg, 2, value); }
void reg_write32(const reg_io &io, uint32_t reg, uint32_t value) { write(io, reg, 4, value); }

uint64_t reg_read64(const reg_io &io, uint32_t reg)
{
    uint32_t lo = read(io, reg, 4);
    // 4 >> shift turns four bytes into register steps: 4 for shift 0, 1 for shift 2. The shift
    // must not exceed 2, or both halves would use the same register.
    uint32_t hi = read(io, reg + (4u >> io.shift), 4);
    return ((uint64_t)hi << 32) | lo;
}

void reg_write64(const reg_io &io, uint32_t reg, uint64_t value)
{
    write(io, reg, 4, (uint32_t)value);
    write(io, reg + (4u >> io.shift), 4, (uint32_t)(value >> 32));
}

// `want` must lie within `mask`. An absent device reads all ones, so a wait for set bits succeeds
// at once, while a wait for clear bits runs to the timeout.
bool reg_wait8(const reg_io &io, uint32_t reg, uint8_t mask, uint8_t want, uint32_t timeout_us)
{
    deadline d = deadline_after_us(timeout_us);
    for (;;) {
        if ((reg_read8(io, reg) & mask) == want) return true;
        if (deadline_expired(d)) return (reg_read8(io, reg) & mask) == want;
        cpu_relax();
    }
}

bool reg_wait32(const reg_io &io, uint32_t reg, uint32_t mask, uint32_t want, uint32_t timeout_us)
{
    deadline d = deadline_after_us(timeout_us);
    for (;;) {
        if ((reg_read32(io, reg) & mask) == want) return true;
        // Reads once more after expiry, since the condition may have come true between the read
        // above and the deadline check.
        if (deadline_expired(d)) return (reg_read32(io, reg) & mask) == want;
        cpu_relax();
    }
}
