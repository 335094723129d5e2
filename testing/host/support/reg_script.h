// Scripted register blocks for driver tests: a reg_io whose accesses go to
// this object instead of the machine. Two ways to answer, usable together:
//
// - expectations, in order, for drivers whose register dance is fixed:
//       dev.expect_write(0x3, 1, 0x83).expect_read(0x5, 1, 0x60);
//   an access that does not match the next expectation is recorded in
//   `mismatches` (and answered by the model, if any);
// - a model: on_read/on_write functions that keep the device's state
//   (a register file plus whatever the device does on a write).
//
// Every access is logged. Offsets are byte offsets from the block's start.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/regs.h"

struct reg_access {
    bool write;
    uint32_t offset;
    unsigned width;
    uint32_t value;
    bool operator==(const reg_access &o) const
    {
        return write == o.write && offset == o.offset && width == o.width && value == o.value;
    }
};

class reg_script {
public:
    // A block of registers; `shift` is passed on to the reg_io (register n
    // at offset n << shift).
    explicit reg_script(uint8_t shift = 0) : shift_(shift) {}
    reg_script(const reg_script &) = delete;
    reg_script &operator=(const reg_script &) = delete;

    reg_io io() const { return reg_io_hook(&ops_, const_cast<reg_script *>(this), shift_); }

    reg_script &expect_read(uint32_t offset, unsigned width, uint32_t value);
    reg_script &expect_write(uint32_t offset, unsigned width, uint32_t value);
    bool expectations_met() const { return expected_.empty() && mismatches.empty(); }

    // The model. Without one, reads come from `regs` (0 when never written)
    // and writes store into it.
    std::function<uint32_t(uint32_t offset, unsigned width)> on_read;
    std::function<void(uint32_t offset, unsigned width, uint32_t value)> on_write;
    std::map<uint32_t, uint32_t> regs;

    std::vector<reg_access> log;
    std::vector<std::string> mismatches;

    // How often a register was read or written.
    size_t reads_of(uint32_t offset) const;
    size_t writes_of(uint32_t offset) const;
    // Values written to one register, in order.
    std::vector<uint32_t> written_to(uint32_t offset) const;

private:
    static uint32_t hook_read(void *ctx, uint32_t offset, unsigned width);
    static void hook_write(void *ctx, uint32_t offset, unsigned width, uint32_t value);
    uint32_t do_read(uint32_t offset, unsigned width);
    void do_write(uint32_t offset, unsigned width, uint32_t value);

    uint8_t shift_;
    std::deque<reg_access> expected_;
    static const reg_hook_ops ops_;
};
