// The heartbeat and the key handling between test steps.
#include "engine/tick.h"

#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
#include "display/layout.h"
#include "display/print.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "errors/error.h"
#include "hwinfo/memctrl.h"
#include "lib/bits.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"

bool second_done = false;
int32_t last_second = -1;
int32_t last_stack_overflow_cpu = -1;

static void tick_wait(void)
{
    if (power_save <= 1) {
        barrier_spin_wait(run_barrier);
    } else {
        barrier_halt_wait(run_barrier);
    }
}

void do_tick(int my_cpu)
{
    tick_wait();
    if (my_cpu == master_cpu) {
        // The menu it may open is deeper than an application processor's
        // stack; the other CPUs wait in the barrier meanwhile.
        run_on_error_stack(check_input);
        error_update();
    }
    tick_wait();
    if (my_cpu != master_cpu) {
        return;
    }

    test_ticks++;
    pass_ticks++;
    int k = pass_num == 0 ? 0 : 1;
    int t = test_num >= 0 && test_num < NUM_TEST ? test_num : 0;
    display_test_progress(percent_of(test_ticks, ticks_per_test[k][t]));
    display_pass_progress(percent_of(pass_ticks, ticks_per_pass[k]));

    int32_t seconds = 0;
    if (clks_per_msec != 0) {
        uint64_t now = tsc_read();
        // Whole seconds; 32 bits of them last 136 years.
        uint32_t s = (uint32_t)((now - run_start_time) / ((uint64_t)clks_per_msec * 1000));
        display_run_time(s);
        if (now >= next_spin_time) {
            next_spin_time = now + (uint64_t)clks_per_msec * 100;
            display_spin();
        }
        seconds = (int32_t)(s % 60);
    } else {
        display_spin();
    }

    if (!second_done) {
        int cpu = stack_canary_check();
        if (cpu >= 0 && cpu != last_stack_overflow_cpu) {
            last_stack_overflow_cpu = cpu;
            do_trace(cpu, "CPU stack overflow detected - test results are unreliable");
        }
        memctrl_poll_ecc(ecc_error);
        display_temperature();
        uint32_t period = tty_update_period != 0 ? tty_update_period : 1;
        if (enable_tty && (uint32_t)seconds % period == 0) {
            display_mirror_progress();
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
    if (k == KEY_NONE) {
        return;
    }
    if (big_status_displayed) {
        // Any key removes the banner for the rest of the run. The menu key
        // also opens the menu: after a pass the first key a user presses
        // is most often F1, and it must not look as if it was lost. Every
        // other key only removes the banner (Escape must not reboot a
        // machine whose verdict the user just dismissed).
        restore_big_status();
        config_big_status_dismissed();
        if (enable_tty) {
            tty_send_region(BANNER_TOP, BANNER_LEFT, BANNER_BOTTOM, BANNER_RIGHT);
        }
        if (k != '1') {
            return;
        }
    }
    switch (k) {
    case KEY_ESCAPE:
        clear_message_area();
        prints(18, (80 - 12) / 2, "Rebooting...");
        reboot();
        break;
    case '1':
        config_menu(false);
        break;
    case ' ':
        toggle_scroll_lock();
        break;
    case KEY_ENTER:
        scroll_release();
        break;
    default:
        break;
    }
}
