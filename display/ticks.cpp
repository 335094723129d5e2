// Progress ticks and keyboard handling between test steps.

#include "display/ticks.h"

#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "errors/error.h"
#include "hwinfo/memctrl.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"

// Brings the testing CPUs together at each tick, where the master alone handles keys and errors
// and then advances the display. Its tick counters, set against the totals left by the counting
// run, give the percentages and bar lengths. Slower work, such as temperature and serial output,
// is paced by the clock's seconds instead of by ticks.
int32_t test_ticks = 0;
int32_t pass_ticks = 0;
int32_t test_bar_length = 0;
int32_t pass_bar_length = 0;
uint64_t next_spin_time = 0;
int32_t spinner_state = 0;
bool second_done = false;
int32_t last_second = -1;
int32_t last_stack_overflow_cpu = -1;

#define BAR_COLUMN 39
#define BAR_WIDTH 40

static const char spinner_chars[4] = {'|', '/', '-', '\\'};

static void tick_wait(void)
{
    if (power_save <= 1) {
        barrier_spin_wait(run_barrier);
    } else {
        barrier_halt_wait(run_barrier);
    }
}

static int32_t percent(int32_t ticks, int32_t expected)
{
    if (expected <= 0 || ticks <= 0) {
        return 0;
    }
    // The product is 64 bits wide because ticks * 100 overflows int32_t above 21474836 ticks. 30
    // of 40 expected ticks give 75.
    uint64_t p = (uint64_t)ticks * 100 / (uint32_t)expected;
    return p > 100 ? 100 : (int32_t)p;
}

static void show_progress(int row, int32_t p, int32_t &bar_length)
{
    printi(row, 34, p, 3, false, false);
    // At 50 percent the bar is filled up to 50 * 40 / 100 = 20 characters; a lower p draws
    // nothing.
    while (bar_length < p * BAR_WIDTH / 100) {
        print_char(row, BAR_COLUMN + bar_length, '#');
        bar_length++;
    }
}

static void advance_spinner(void)
{
    spinner_state = (spinner_state + 1) % 4;
    print_char(7, 77, spinner_chars[spinner_state]);
}

void do_tick(int my_cpu)
{
    tick_wait();
    if (my_cpu == master_cpu) {
        check_input();
        error_update();
    }
    // Holds the other CPUs until the master is done with input and errors; they then resume
    // testing while it draws.
    tick_wait();
    if (my_cpu != master_cpu) {
        return;
    }

    test_ticks++;
    pass_ticks++;
    // The counting run fills entries 0 and 1 only; pass 0 runs a third of the iterations, and
    // entry 1 stands for every later pass.
    int k = pass_num == 0 ? 0 : 1;
    int t = test_num >= 0 && test_num < NUM_TEST ? test_num : 0;
    show_progress(2, percent(test_ticks, ticks_per_test[k][t]), test_bar_length);
    show_progress(1, percent(pass_ticks, ticks_per_pass[k]), pass_bar_length);

    int32_t seconds = 0;
    if (clks_per_msec != 0) {
        uint64_t now = tsc_read();
        // Whole seconds; 32 bits of them last 136 years.
        uint32_t s = (uint32_t)((now - run_start_time) / ((uint64_t)clks_per_msec * 1000));
        printf(7, 50, "%2i:%02i:%02i", s / 3600, s / 60 % 60, s % 60);
        if (now >= next_spin_time) {
            next_spin_time = now + (uint64_t)clks_per_msec * 100;
            advance_spinner();
        }
        seconds = (int32_t)(s % 60);
    } else {
        advance_spinner();
    }

    // A change of second is noticed at the end of a tick, so this work runs on the following tick,
    // once per change.
    if (!second_done) {
        int cpu = stack_canary_check();
        if (cpu >= 0 && cpu != last_stack_overflow_cpu) {
            last_stack_overflow_cpu = cpu;
            do_trace(cpu, "CPU stack overflow detected - test results are unreliable");
        }
        memctrl_poll_ecc();
        display_temperature();
        uint32_t period = tty_update_period != 0 ? tty_update_period : 1;
        // seconds is 0-59, so a period of 25 sends at 0, 25 and 50, then at 0 again.
        if (enable_tty && (uint32_t)seconds % period == 0) {
            tty_send_region(1, 34, 5, 79);
            tty_send_region(7, 0, 8, 79);
            if (enable_temp_cpu) {
                tty_send_region(1, 16, 1, 26);
            }
        }
        second_done = true;
    }
    if (seconds != last_second) {
        last_second = seconds;
        second_done = false;
    }
}

void check_input(void)
{
    uint8_t k = get_key();
    if (k == 0) {
        return;
    }
    // While the banner is up, a key only dismisses it: even Escape must be pressed again to
    // reboot.
    if (big_status_displayed) {
        restore_big_status();
        config_big_status_dismissed();
        return;
    }
    switch (k) {
    case 27:
        clear_message_area();
        prints(18, (80 - 12) / 2, "Rebooting...");
        reboot();
        break;
    case '1':
        config_menu(false);
        break;
    case ' ':
        set_scroll_lock(!scroll_lock);
        break;
    case '\n':
        scroll_wait = false;
        break;
    default:
        break;
    }
}
