// Progress ticks as the screen shows them: the engine's heartbeat
// (engine/tick.cpp) driving the real status display, with bars, clock,
// spinner, the once-a-second block and the keys.

#include <gtest/gtest.h>

#include <string>

#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "doubles.h"
#include "engine/tick.h"
#include "support/hw_host.h"

namespace {

// Each test starts from a reset screen on which a pass and a test have begun, calls do_tick or
// check_input by hand, and reads the outcome from the screen text, the globals or the counters in
// doubles(). Tests that depend on time choose it with set_tsc; with clks_per_msec at 1000, one TSC
// count is a microsecond. Counts and deadlines carry over from one tick to the next, so the order
// of the calls is part of what is checked.
class TicksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display_test_reset();
        display_init();
        display_start_pass();
        display_start_test();
    }
    // Makes the next tsc_read return the given value.
    void set_tsc(uint64_t value) { hw_host().tsc = value - hw_host().tsc_step; }
    // Joins the bytes written to port 0x3F8 and counts the cursor escape for row 2, column 35. The
    // escape is one-based, so this is screen row 1, column 34, where the pass percentage starts.
    // The log is not cleared here, so the result is a running total.
    int mirror_refreshes()
    {
        std::string s;
        for (const hw_port_access &a : hw_host().log) {
            if (a.write && a.port == 0x3F8) {
                s += (char)a.value;
            }
        }
        int n = 0;
        for (size_t p = s.find("\x1b[2;35H"); p != std::string::npos; p = s.find("\x1b[2;35H", p + 1)) {
            n++;
        }
        return n;
    }
};

TEST_F(TicksTest, BarsFollowTheExpectedTickCounts)
{
    // One tick of 4 is 25 %, or 10 of the bar's 40 cells; one of 10 is 10 %, or 4 cells. The
    // checked range 39 to 79 has 41 columns, and the last must stay blank even at 100 %.
    ticks_per_test[0][0] = 4;
    ticks_per_pass[0] = 10;
    do_tick(0);
    EXPECT_EQ(" 25%", screen_text(2, 34, 37));
    EXPECT_EQ(std::string(10, '#') + std::string(31, ' '), screen_text(2, 39, 79));
    EXPECT_EQ(" 10%", screen_text(1, 34, 37));
    EXPECT_EQ(std::string(4, '#') + ' ', screen_text(1, 39, 43));
    do_tick(0);
    EXPECT_EQ(" 50%", screen_text(2, 34, 37));
    EXPECT_EQ(20, test_bar_length);
    // Five more ticks make seven: the test is past its expected 4 and is held at 100 %, while the
    // pass stands at 7 of 10, which is 28 cells.
    for (int i = 0; i < 5; i++) {
        do_tick(0);
    }
    EXPECT_EQ("100%", screen_text(2, 34, 37)) << "more ticks than expected stay at 100 %";
    EXPECT_EQ(std::string(40, '#') + ' ', screen_text(2, 39, 79));
    EXPECT_EQ(" 70%", screen_text(1, 34, 37));
    EXPECT_EQ(28, pass_bar_length);
}

TEST_F(TicksTest, LaterPassesUseTheSecondRow)
{
    pass_num = 1;
    test_num = 3;
    // The first row gets a different count on purpose: reading it by mistake would give 1 %
    // instead of 50 %.
    ticks_per_test[0][3] = 100;
    ticks_per_test[1][3] = 2;
    ticks_per_pass[1] = 4;
    do_tick(0);
    EXPECT_EQ(" 50%", screen_text(2, 34, 37));
    EXPECT_EQ(" 25%", screen_text(1, 34, 37));
}

TEST_F(TicksTest, UnknownExpectedCountShowsNoProgress)
{
    // No expected counts are set, so there is nothing to divide by; the ticks must leave both
    // percentages at zero and the test bar empty.
    do_tick(0);
    do_tick(0);
    EXPECT_EQ("  0%", screen_text(2, 34, 37));
    EXPECT_EQ(std::string(41, ' '), screen_text(2, 39, 79));
    EXPECT_EQ("  0%", screen_text(1, 34, 37));
}

TEST_F(TicksTest, ElapsedTimeAndSpinner)
{
    clks_per_msec = 1000;
    run_start_time = 500;
    next_spin_time = 500 + 100000;
    // 3725 seconds after the start is 1 h 2 min 5 s. The start offset of 500 shows that the clock
    // counts from run_start_time and not from TSC zero.
    set_tsc(500 + 3725ull * 1000 * 1000);
    do_tick(0);
    EXPECT_EQ(" 1:02:05", screen_text(7, 50, 57));
    EXPECT_EQ('/', shadow_buffer[7][77].ch);
    uint64_t now = 500 + 3725ull * 1000 * 1000;
    // The next deadline is counted from this tick, not from the missed one, so a long gap moves
    // the spinner one step instead of making it catch up.
    EXPECT_EQ(now + 100000, next_spin_time);
    set_tsc(now + 99999);
    do_tick(0);
    EXPECT_EQ('/', shadow_buffer[7][77].ch) << "spinner waits for its 100 ms";
    set_tsc(now + 100000);
    do_tick(0);
    EXPECT_EQ('-', shadow_buffer[7][77].ch);
    set_tsc(now + 200000);
    do_tick(0);
    EXPECT_EQ('\\', shadow_buffer[7][77].ch);
    set_tsc(now + 300000);
    do_tick(0);
    EXPECT_EQ('|', shadow_buffer[7][77].ch);
    // From 100 hours on the text needs nine columns, so the check reaches column 58.
    set_tsc(500 + 100ull * 3600 * 1000 * 1000);
    do_tick(0);
    EXPECT_EQ("100:00:00", screen_text(7, 50, 58));
}

TEST_F(TicksTest, WithoutTscRateNoClockAndSpinnerEveryTick)
{
    // clks_per_msec is not set here, so elapsed time cannot be worked out: the clock field stays
    // blank, and the spinner has no interval to wait for.
    display_start_run();
    do_tick(0);
    EXPECT_EQ('/', shadow_buffer[7][77].ch);
    do_tick(0);
    EXPECT_EQ('-', shadow_buffer[7][77].ch);
    EXPECT_EQ(std::string(8, ' '), screen_text(7, 50, 57));
}

TEST_F(TicksTest, OnlyTheMasterWorksBetweenTheBarriers)
{
    master_cpu = 2;
    ticks_per_test[0][0] = 1;
    // CPU 1 is not the master, so it passes both barriers and does nothing else: two halt waits,
    // no error update, no tick counted.
    do_tick(1);
    EXPECT_EQ(0, doubles().error_updates);
    EXPECT_EQ(0, test_ticks);
    EXPECT_EQ(2, doubles().halt_waits);
    doubles().keys = {' '};
    do_tick(2);
    EXPECT_EQ(1, doubles().error_updates);
    EXPECT_TRUE(scroll_lock) << "the master read the key";
    EXPECT_EQ(1, test_ticks);
    EXPECT_EQ(4, doubles().halt_waits);
    EXPECT_EQ(0, doubles().spin_waits);
    // At this power_save level the same two waits spin instead of halting.
    power_save = 1;
    do_tick(1);
    EXPECT_EQ(2, doubles().spin_waits);
}

TEST_F(TicksTest, OncePerSecondBlock)
{
    clks_per_msec = 1000;
    doubles().cpu_temps = {40, 41, 42, 43, 44, 45};
    auto at_second = [&](uint64_t s) {
        set_tsc(s * 1000 * 1000);
        do_tick(0);
    };
    // Three ticks in second 0 give two polls: the third finds the block already done for this
    // second.
    at_second(0);
    at_second(0);
    at_second(0);
    EXPECT_EQ(2, doubles().ecc_polls) << "first two ticks of the program";
    at_second(1);
    EXPECT_EQ(2, doubles().ecc_polls) << "the tick that first sees a new second does not run it";
    at_second(1);
    EXPECT_EQ(3, doubles().ecc_polls);
    at_second(1);
    EXPECT_EQ(3, doubles().ecc_polls);
    // The jump from second 1 to 62 adds a single poll; skipped seconds are not made up for. The 43
    // on screen is the fourth queued temperature, which matches four runs of the block.
    at_second(62);
    at_second(62);
    EXPECT_EQ(4, doubles().ecc_polls);
    EXPECT_EQ(" 43/43\xF8" "C ", screen_text(1, 19, 27));
}

TEST_F(TicksTest, SerialMirrorInEvenSecondsOnly)
{
    clks_per_msec = 1000;
    enable_tty = true;
    // Set by hand instead of through tty_init, so no set-up bytes reach the port log that
    // mirror_refreshes searches.
    tty_ready = true;
    tty_update_period = 2;
    enable_temp_cpu = false;
    auto at_second = [&](uint64_t s) {
        set_tsc(s * 1000 * 1000);
        do_tick(0);
    };
    // With a period of 2, second 1 never refreshes, however many ticks fall in it. In second 2 the
    // refresh comes with the second tick, because the first one merely notices the new second.
    at_second(1);
    at_second(1);
    at_second(1);
    EXPECT_EQ(0, mirror_refreshes());
    at_second(2);
    EXPECT_EQ(0, mirror_refreshes());
    at_second(2);
    EXPECT_EQ(1, mirror_refreshes());
    at_second(3);
    at_second(3);
    at_second(4);
    at_second(4);
    EXPECT_EQ(2, mirror_refreshes());
}

TEST_F(TicksTest, StackOverflowIsTracedOncePerCpu)
{
    clks_per_msec = 1000;
    auto at_second = [&](uint64_t s) {
        set_tsc(s * 1000 * 1000);
        do_tick(0);
    };
    doubles().stack_overflow_cpu = 5;
    // Messages go to the row after this one, so the first report lands in row 12.
    scroll_message_row = 11;
    at_second(0);
    EXPECT_EQ(" 5  CPU stack overflow detected - test results are unreliable ", screen_text(12, 0, 61));
    for (uint64_t s = 1; s < 5; s++) {
        at_second(s);
        at_second(s);
    }
    EXPECT_EQ(12, scroll_message_row) << "the same CPU is reported once";
    // A different CPU number is news again and takes the next row. Two ticks are needed, as the
    // first in a new second does not run the block.
    doubles().stack_overflow_cpu = 6;
    at_second(6);
    at_second(6);
    EXPECT_EQ(13, scroll_message_row);
    EXPECT_EQ(6, last_stack_overflow_cpu);
}

TEST_F(TicksTest, KeyWithBannerOnlyRemovesIt)
{
    std::string under = screen_text(15);
    display_big_status(false);
    // 27 is Esc, which would normally reboot. While the banner is up, the key is used up by
    // removing it, and the text underneath must come back unchanged.
    doubles().keys = {27};
    check_input();
    EXPECT_FALSE(big_status_displayed);
    EXPECT_FALSE(enable_big_status);
    EXPECT_EQ(0, doubles().reboots);
    EXPECT_EQ(under, screen_text(15));
    display_big_status(false);
    EXPECT_FALSE(big_status_displayed) << "not shown again in this run";
    doubles().keys = {27};
    check_input();
    EXPECT_EQ(1, doubles().reboots);
}

TEST_F(TicksTest, Keys)
{
    prints(15, 0, "message");
    // The reboot double returns, so the test can look at the screen afterwards: the old message is
    // gone and the notice is in its place.
    doubles().keys = {27};
    check_input();
    EXPECT_EQ(1, doubles().reboots);
    EXPECT_EQ(std::string(80, ' '), screen_text(15));
    EXPECT_EQ("Rebooting...", screen_text(18, 34, 45));
    EXPECT_EQ(11, scroll_message_row);

    doubles().keys = {'1'};
    check_input();
    EXPECT_EQ(1, doubles().menus);

    doubles().keys = {' '};
    check_input();
    EXPECT_TRUE(scroll_lock);
    EXPECT_EQ("unlock", screen_text(24, 48, 53));
    doubles().keys = {' '};
    check_input();
    EXPECT_FALSE(scroll_lock);

    scroll_wait = true;
    doubles().keys = {'\n'};
    check_input();
    EXPECT_FALSE(scroll_wait);

    // Neither an unassigned key nor a zero may do anything. The counters run through the whole
    // test, so they must still show the single menu and reboot from above.
    doubles().keys = {'q', 0};
    check_input();
    check_input();
    EXPECT_EQ(1, doubles().menus);
    EXPECT_EQ(1, doubles().reboots);
}

}  // namespace
