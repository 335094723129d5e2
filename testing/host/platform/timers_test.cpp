// TSC calibration against a scripted ACPI PM timer and PIT, and the delays.
#include <gtest/gtest.h>

#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/acpi.h"
#include "platform/timers.h"
#include "support/hw_host.h"

namespace {

constexpr uint64_t CPU_HZ = 2000000000;   // the simulated TSC rate
constexpr uint16_t PM_PORT = 0x808;

// Each test scripts the port handlers, runs timers_init or a delay, then checks clks_per_msec or
// the simulated TSC. The handlers capture the fixture and read its members at call time, so they
// must not outlive the test.
class Timers : public ::testing::Test {
protected:
    uint64_t pit_start = 0;
    bool pit_armed = false;
    uint8_t pit_high = 0;

    void SetUp() override
    {
        hw_host_reset();
        cpuid_info = {};
        // Calibration depends on this bit; NoTscNoCalibration clears it again. The empty
        // acpi_config leaves no PM timer until pm_timer() describes one.
        cpuid_info.features_edx = CPUID_EDX_TSC;
        acpi_config = {};
        clks_per_msec = 0;
    }

    // Every port read takes about a microsecond of CPU time.
    void advance() { hw_host().tsc += CPU_HZ / 1000000; }

    uint32_t pm_start = 0x1000;
    uint32_t pm_mask = 0xFFFFFFFF;

    // Ports other than PM_PORT go to pit_read, so the PIT can still answer when the PM timer
    // proves unusable. A counting timer follows the simulated TSC and gains about 3.58 ticks per
    // port read; a stalled one returns a constant.
    void pm_timer(bool counting)
    {
        acpi_config.pm_is_io = true;
        acpi_config.pm_addr = PM_PORT;
        hw_host().port_read = [this, counting](uint16_t port, int width) -> uint32_t {
            advance();
            if (port == PM_PORT && width == 4) {
                // The mask is applied after the cast to 32 bits, so the count wraps at the width
                // pm_mask gives.
                return counting ? (uint32_t)(pm_start + hw_host().tsc * 3579545 / CPU_HZ) & pm_mask : 0x123456;
            }
            return pit_read(port);
        };
    }

    // PIT channel 2 in mode 0: its output (port 0x61 bit 5) rises when the
    // count written to port 0x42 has run down at 1.193182 MHz.
    uint32_t pit_read(uint16_t port)
    {
        if (port != 0x61) return 0xFF;
        // 0xE90B is 59659 counts, which is 50 ms at 1.193182 MHz or about 100 million TSC ticks.
        // The count is fixed here, not taken from the writes; PitProgramming checks those.
        bool out = pit_armed && (hw_host().tsc - pit_start) * 1193182 / CPU_HZ >= 0xE90B;
        return out ? 0x20 : 0x00;
    }
    void pit()
    {
        hw_host().port_read = [this](uint16_t port, int) -> uint32_t {
            advance();
            return pit_read(port);
        };
        hw_host().port_write = [this](uint16_t port, int, uint32_t v) {
            if (port == 0x42) {
                // The count arrives as two byte writes, and the countdown starts on the second.
                if (pit_high++ == 1) {
                    pit_armed = true;
                    pit_start = hw_host().tsc;
                }
            }
            (void)v;
        };
    }
};

TEST_F(Timers, PmTimer)
{
    pm_timer(true);
    timers_init();
    // The tolerance is 0.2%, so 2000000 give or take 4000. Over a 50 ms window that allows about
    // 100 port reads of polling error.
    EXPECT_NEAR(clks_per_msec, CPU_HZ / 1000, CPU_HZ / 1000 / 500);
    for (auto &a : hw_host().log) EXPECT_FALSE(a.write && a.port == 0x43) << "the PIT is not touched";
}

TEST_F(Timers, PmTimerWrappingInsideTheWindow)
{
    // A 24-bit timer 10 ms before it wraps: the 50 ms window spans the wrap.
    pm_mask = 0xFFFFFF;
    // 35795 ticks at 3.579545 MHz are 10 ms. The window adds about 178977, so the masked count
    // ends near 143181, below where it began.
    pm_start = 0xFFFFFF - 35795;
    pm_timer(true);
    timers_init();
    EXPECT_NEAR(clks_per_msec, CPU_HZ / 1000, CPU_HZ / 1000 / 500);
}

TEST_F(Timers, StalledPmTimerFallsBackToThePit)
{
    pm_timer(false);
    // Only the write side is set here, because pit() would also replace the port_read that
    // pm_timer(false) installed.
    hw_host().port_write = [this](uint16_t port, int, uint32_t) {
        if (port == 0x42 && pit_high++ == 1) {
            pit_armed = true;
            pit_start = hw_host().tsc;
        }
    };
    timers_init();
    EXPECT_NEAR(clks_per_msec, CPU_HZ / 1000, CPU_HZ / 1000 / 500);
}

TEST_F(Timers, PmTimerThatStopsFallsBackToThePit)
{
    // Counting when first looked at, then frozen short of 50 ms: the wait
    // ends on its deadline and the measurement is not used.
    pm_timer(true);
    int pm_reads = 0;
    // Copied before the handler is replaced, since the new one forwards to it.
    auto counting = hw_host().port_read;
    hw_host().port_read = [&, counting](uint16_t port, int width) -> uint32_t {
        // From the third PM timer read on, the count stays 1000 ticks (about 0.28 ms) past
        // pm_start. Simulated time still advances, so a deadline can be reached.
        if (port == PM_PORT && ++pm_reads > 2) {
            advance();
            return pm_start + 1000;
        }
        return counting(port, width);
    };
    hw_host().port_write = [this](uint16_t port, int, uint32_t) {
        if (port == 0x42 && pit_high++ == 1) {
            pit_armed = true;
            pit_start = hw_host().tsc;
        }
    };
    timers_init();
    EXPECT_NEAR(clks_per_msec, CPU_HZ / 1000, CPU_HZ / 1000 / 500);
    // Many reads show that the timer was polled until the deadline, not dropped after the first
    // frozen value.
    EXPECT_GT(pm_reads, 1000);
}

TEST_F(Timers, PitProgramming)
{
    pit();
    timers_init();
    EXPECT_NEAR(clks_per_msec, CPU_HZ / 1000, CPU_HZ / 1000 / 500);
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    for (auto &a : hw_host().log) if (a.write) writes.push_back({a.port, a.value});
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(writes[0], std::make_pair((uint16_t)0x61, 0x01u)) << "gate on, speaker off (port read 0)";
    EXPECT_EQ(writes[1], std::make_pair((uint16_t)0x43, 0xB0u));
    // Low byte first, then high byte, together the 0xE90B that pit_read counts down.
    EXPECT_EQ(writes[2], std::make_pair((uint16_t)0x42, 0x0Bu));
    EXPECT_EQ(writes[3], std::make_pair((uint16_t)0x42, 0xE9u));
}

TEST_F(Timers, NoPitLeavesItUncalibrated)
{
    timers_init();   // every port reads all ones: the output looks high at once
    EXPECT_EQ(clks_per_msec, 0u);
}

TEST_F(Timers, PitOutputThatNeverRisesDoesNotHang)
{
    hw_host().port_read = [](uint16_t, int) -> uint32_t { return 0; };
    // This handler does not call advance(), so the time has to come from the TSC step, 0.5 ms at
    // CPU_HZ. The log size below bounds the polling.
    hw_host().tsc_step = 1000000;
    timers_init();
    EXPECT_EQ(clks_per_msec, 0u);
    EXPECT_LT(hw_host().log.size(), 10000u);
}

TEST_F(Timers, NoTscNoCalibration)
{
    cpuid_info.features_edx = 0;
    pm_timer(true);
    timers_init();
    EXPECT_EQ(clks_per_msec, 0u);
    EXPECT_TRUE(hw_host().log.empty());
}

TEST_F(Timers, UsleepWaitsTheCalibratedTime)
{
    clks_per_msec = 2000000;
    hw_host().tsc_step = 777;
    uint64_t t0 = hw_host().tsc;
    usleep(250);
    uint64_t spent = hw_host().tsc - t0;
    // 250 us at 2000000 ticks per ms is 500000 ticks. The wait may overshoot by less than three
    // steps of 777.
    EXPECT_GE(spent, 500000u);
    EXPECT_LT(spent, 500000u + 3 * 777);
    EXPECT_GT(hw_host().relaxes, 0) << "the wait yields to a sibling thread";
}

TEST_F(Timers, UsleepZeroAndSleepZeroReturnAtOnce)
{
    clks_per_msec = 2000000;
    uint64_t t0 = hw_host().tsc;
    usleep(0);
    // Two steps pass even for a zero delay, while sleep(0) leaves the TSC where it was.
    EXPECT_EQ(hw_host().tsc - t0, 2 * hw_host().tsc_step);
    t0 = hw_host().tsc;
    sleep(0);
    EXPECT_EQ(hw_host().tsc, t0);
}

TEST_F(Timers, SleepIsWholeSeconds)
{
    clks_per_msec = 1000;
    hw_host().tsc_step = 1000;
    uint64_t t0 = hw_host().tsc;
    sleep(3);
    // At 1000 ticks per ms a second is 1000000 ticks, so three seconds are 3000000.
    EXPECT_GE(hw_host().tsc - t0, 3000000u);
}

TEST_F(Timers, UncalibratedUsleepCountsWithoutTheTsc)
{
    uint64_t t0 = hw_host().tsc;
    usleep(20);
    EXPECT_EQ(hw_host().tsc, t0);
}

}  // namespace
