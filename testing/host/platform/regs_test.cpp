// Register access objects and the deadline pair: the same driver code talks
// to ports, mapped memory or a scripted device, and every wait ends.

#include <gtest/gtest.h>

#include "platform/deadline.h"
#include "platform/regs.h"
#include "platform/timers.h"
#include "support/hw_host.h"
#include "support/reg_script.h"

namespace {

// Tests begin with an empty port log and an uncalibrated clock; those that need a calibrated one
// set clks_per_msec themselves.
class RegsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hw_host_reset();
        clks_per_msec = 0;
    }
    // clks_per_msec is global, so a value left here would change the waits of later tests.
    void TearDown() override { clks_per_msec = 0; }
};

TEST_F(RegsTest, PortSpaceScalesRegistersByShift)
{
    reg_io io = reg_io_port(0x3F8);
    reg_write8(io, 3, 0x83);
    // Shift 2 puts registers four bytes apart: register 5 is at 0x1000 + (5 << 2) = 0x1014 and
    // register 1 at 0x1004.
    reg_io wide = reg_io_port(0x1000, 2);
    reg_write32(wide, 5, 0x12345678);
    (void)reg_read16(wide, 1);
    const auto &log = hw_host().log;
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].port, 0x3FB);
    EXPECT_EQ(log[0].width, 1);
    EXPECT_EQ(log[1].port, 0x1014);
    EXPECT_EQ(log[1].width, 4);
    EXPECT_EQ(log[1].value, 0x12345678u);
    EXPECT_FALSE(log[2].write);
    EXPECT_EQ(log[2].port, 0x1004);
    EXPECT_EQ(log[2].width, 2);
}

TEST_F(RegsTest, MmioSpaceReachesMemoryAndSubBlocksOffset)
{
    // A uint32_t array need only be aligned to four bytes; the 64-bit access at offset 0x20 wants
    // eight.
    alignas(8) uint32_t block[16] = {};
    reg_io io = reg_io_mmio((uintptr_t)block);
    reg_write32(io, 8, 0xCAFEF00D);
    EXPECT_EQ(block[2], 0xCAFEF00Du);
    reg_io op = reg_io_at(io, 0x20);
    reg_write64(op, 0, 0x1122334455667788ull);
    EXPECT_EQ(block[8], 0x55667788u);
    EXPECT_EQ(block[9], 0x11223344u);
    EXPECT_EQ(reg_read64(op, 0), 0x1122334455667788ull);
    // Offsets count bytes: 11 is the top byte of the dword at 8, hence 0xCA of 0xCAFEF00D.
    EXPECT_EQ(reg_read8(io, 11), 0xCA);
}

TEST_F(RegsTest, AbsentDeviceReadsAllOnes)
{
    reg_io io = reg_io_none();
    EXPECT_FALSE(reg_io_present(io));
    EXPECT_EQ(reg_read8(io, 0), 0xFF);
    EXPECT_EQ(reg_read16(io, 0), 0xFFFF);
    EXPECT_EQ(reg_read32(io, 0), 0xFFFFFFFFu);
    reg_write32(io, 0, 0);
    EXPECT_TRUE(hw_host().log.empty());
}

TEST_F(RegsTest, ScriptedDeviceChecksTheDanceInOrder)
{
    reg_script dev;
    dev.expect_write(3, 1, 0x83).expect_read(5, 1, 0x60).expect_write(0, 1, 'A');
    reg_io io = dev.io();
    reg_write8(io, 3, 0x83);
    EXPECT_EQ(reg_read8(io, 5), 0x60);
    reg_write8(io, 0, 'A');
    EXPECT_TRUE(dev.expectations_met());
    EXPECT_TRUE(hw_host().log.empty()) << "a scripted device never reaches the machine's ports";

    // A wrong access is recorded instead of failing the test at once, so the mismatch can be
    // checked here.
    reg_script wrong;
    wrong.expect_write(3, 1, 0x83);
    reg_write8(wrong.io(), 3, 0x03);
    EXPECT_FALSE(wrong.expectations_met());
    ASSERT_EQ(wrong.mismatches.size(), 1u);
}

TEST_F(RegsTest, ScriptedSubBlockSeesWholeBlockOffsets)
{
    reg_script dev;
    reg_io ports = reg_io_at(dev.io(), 0x400);
    reg_write32(ports, 0x10, 5);
    // The script sees the sum of sub-block and register offsets, 0x400 + 0x10.
    EXPECT_EQ(dev.written_to(0x410), std::vector<uint32_t>{5});
}

// A status bit that a model sets after a number of polls; the wait sees it,
// and a bit that never comes ends the wait on its deadline, calibrated or not.
TEST_F(RegsTest, WaitsEndOnConditionOrDeadline)
{
    // 0 makes the deadline count checks; 1000000 clocks per millisecond makes it follow a 1 GHz
    // clock.
    for (uint32_t clks : {0u, 1000000u}) {
        clks_per_msec = clks;
        reg_script dev;
        int polls = 0;
        dev.on_read = [&](uint32_t, unsigned) -> uint32_t { return ++polls >= 5 ? 0x1u : 0x0u; };
        EXPECT_TRUE(reg_wait32(dev.io(), 4, 1, 1, 1000));
        // The wait stops at the read that shows the bit, with no further poll.
        EXPECT_EQ(polls, 5);

        reg_script stuck;
        stuck.on_read = [](uint32_t, unsigned) -> uint32_t { return 0; };
        EXPECT_FALSE(reg_wait32(stuck.io(), 4, 1, 1, 200)) << "clks_per_msec " << clks;
        EXPECT_FALSE(reg_wait8(stuck.io(), 4, 1, 1, 0));
        EXPECT_GE(stuck.reads_of(4), 2u);
    }
}

TEST_F(RegsTest, CalibratedDeadlineFollowsTheClock)
{
    clks_per_msec = 2000000;       // 2 GHz
    hw_host().tsc_step = 200000;   // 100 us per read
    // 1000 us are 2000000 clocks, or ten steps of 200000. The range allows for clock reads that
    // are not loop checks.
    deadline d = deadline_after_us(1000);
    int checks = 0;
    while (!deadline_expired(d)) checks++;
    EXPECT_GE(checks, 8);
    EXPECT_LE(checks, 10);
}

TEST_F(RegsTest, UncalibratedDeadlineCountsAtLeastOneMicrosecondPerCheck)
{
    deadline d = deadline_after_us(50);
    int checks = 0;
    while (!deadline_expired(d)) checks++;
    // Without a calibrated clock each check uses up one microsecond, so 50 checks pass and the
    // next one expires.
    EXPECT_EQ(checks, 50);
    deadline zero = deadline_after_us(0);
    EXPECT_TRUE(deadline_expired(zero));
    int calls = 0;
    // The condition holds on the third call, well within the ten microseconds.
    EXPECT_TRUE(poll_until(10, [&] { return ++calls == 3; }));
    EXPECT_FALSE(poll_until(10, [] { return false; }));
}

}  // namespace
