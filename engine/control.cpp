// The control loop: passes, tests, stages and windows, in lock step on every
// enabled CPU.
//
// CPU 0 writes the run counters and the master writes the window, each only
// between two passages of start_barrier; every reader reads after the next
// passage. CPUs that sit a test out still pass every wait of the window loop,
// so start_barrier always counts all enabled CPUs.
#include "engine/control.h"

#include "config/keyboard.h"
#include "config/options.h"
#include "display/interrupt.h"
#include "display/layout.h"
#include "display/notes.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/dispatch.h"
#include "engine/placement.h"
#include "engine/test.h"
#include "engine/tick.h"
#include "engine/vmem.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "errors/error_data.h"
#include "errors/error_display.h"
#include "export/serial_log.h"
#include "hwinfo/cpuid.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"

const control_ops control_ops_default = {
    run_test, map_window, window_mappable, move_program, program_base, nullptr,
};

void window_bounds(int n, uint32_t *first_page, uint32_t *end_page)
{
    if (n <= 0) {
        *first_page = 0;
        *end_page = 0x400;
    } else if (n == 1) {
        *first_page = 0x400;
        *end_page = WINDOW_PAGES;
    } else {
        *first_page = (uint32_t)(n - 1) * WINDOW_PAGES;
        *end_page = (uint32_t)n * WINDOW_PAGES;
    }
}

void select_next_master(void)
{
    // CPU 0 is never disabled; the bound only guards against a table in
    // which every CPU is.
    for (int i = 0; i < num_available_cpus; i++) {
        master_cpu = (master_cpu + 1) % num_available_cpus;
        if (cpu_state[master_cpu] != CPU_STATE_DISABLED) return;
    }
    master_cpu = 0;
}

void number_enabled_cpus(void)
{
    num_enabled_cpus = 0;
    highest_enabled_cpu = 0;
    for (int d = 0; d < MAX_PROXIMITY_DOMAINS; d++) used_cpus_in_proximity_domain[d] = 0;
    for (int i = 0; i < num_available_cpus; i++) {
        if (cpu_state[i] != CPU_STATE_ENABLED) continue;
        if (enable_numa) {
            int d = smp_get_proximity_domain_idx(i);
            chunk_index[i] = used_cpus_in_proximity_domain[d]++;
        } else {
            chunk_index[i] = (uint16_t)num_enabled_cpus;
        }
        num_enabled_cpus++;
        highest_enabled_cpu = i;
    }
    numa_assign_domains();
}

bool start_other_cpus(void)
{
    startup_phase = 1;
    if (enable_trace && num_enabled_cpus > 1) {
        set_scroll_lock(false);
        do_trace(0, "starting other CPUs");
    }
    barrier_reset(start_barrier, num_enabled_cpus);
    int r = smp_start(cpu_state);
    if (r != 0) {
        printf(18, (80 - 55) / 2, "Failed to start CPU core %i. Press any key to reboot...", r);
        reboot_after_key(serial_log_fatal("Failed to start CPU core %i", r));
        return false;
    }
    if (enable_trace && num_enabled_cpus > 1) {
        do_trace(0, "all other CPUs started");
        set_scroll_lock(true);
    }
    startup_phase = 2;
    return true;
}

void ap_start(int my_cpu)
{
    if (enable_trace) do_trace(my_cpu, "AP started");
    config_cpu_arrived(my_cpu);
    if (cpuid_info.is_hybrid) {
        // An excluded efficiency core still runs the loop (it was counted),
        // but is never chosen as master.
        if (cpu_record_core_type(my_cpu) == HYBRID_ECORE && exclude_ecores) config_cpu_excluded(my_cpu);
        if (my_cpu == num_enabled_cpus - 1) display_cpu_topology();
    }
    while (*(volatile int *)&startup_phase != 2) usleep(100);
}

// The start of a real run on the screen: the error counts reset before the
// fields show them, the clock started, and the whole screen to the serial
// console.
static void start_run_display(void)
{
    error_init();
    display_start_run();
    display_error_count();
    if (clks_per_msec != 0) {
        run_start_time = tsc_read();
        next_spin_time = run_start_time + (uint64_t)clks_per_msec * 100;
    }
    if (enable_tty) tty_send_region(0, 0, SCREEN_ROWS - 1, SCREEN_COLS - 1);
}

// A logged run with a pass limit ("maxpasses") ends after that many passes.
static bool pass_limit_reached(void)
{
    return enable_tty_log && log_max_passes > 0 && pass_num + 1 >= log_max_passes;
}

// The log's verdict, time for it to leave the UART, and a reboot.
static void end_logged_run(void)
{
    serial_log_done();
    usleep(100000);
    reboot();
}

// What a user must know about a run, said once per run on the screen and in
// the log: a test list that selected nothing, memory left untested.
enum : uint32_t {
    NOTE_DEFAULT_TESTS = 1,
    NOTE_NOTHING_TESTED = 2,
    NOTE_UNREACHABLE = 4,
    NOTE_MAP_FULL = 8,
};
uint32_t run_notes_said = 0;
bool run_tests_defaulted = false;

#define RUN_NOTE(which, ...)                   \
    do {                                       \
        if (!(run_notes_said & (which))) {     \
            run_notes_said |= (which);         \
            do_trace(0, __VA_ARGS__);          \
            serial_log_warning(__VA_ARGS__);   \
        }                                      \
    } while (0)

static inline void wait_start(void)
{
    barrier_wait_at(start_barrier, 2);
}

// Window-step and move waits halt already at power_save 1.
static inline void wait_start_eager(void)
{
    barrier_wait_at(start_barrier, 1);
}

void control_loop(const control_ops *ops, int my_cpu)
{
    int m = 0;
    int iterations = 0;
    bool take_part = false;

L1:
    wait_start();
    if (ops->stop != nullptr && ops->stop()) return;
    if (my_cpu == 0) {
        if (start_run) {
            pass_num = 0;
            start_pass = true;
            if (dummy_run) {
                // Every run starts with the counting run; a run without a
                // single test would pass without testing anything.
                run_tests_defaulted = test_list_select_default_if_none();
            } else {
                start_run_display();
                badram_init();
                serial_log_run_start();
                run_notes_said = 0;
                run_pages_tested = 0;
                if (run_tests_defaulted) RUN_NOTE(NOTE_DEFAULT_TESTS, "No test selected: running the default tests");
                // What start-up already knows: memory the map leaves out, a cut
                // command line.
                // Static: this frame is on every CPU's stack, and an
                // application processor's has 2 KiB for the deepest test.
                static char notes[MAX_NOTES][NOTE_SIZE];
                int num_notes = startup_notes(notes);
                for (int i = 0; i < num_notes; i++) {
                    do_trace(0, "%s", notes[i]);
                    serial_log_warning("%s", notes[i]);
                }
            }
        }
        if (start_pass) {
            test_num = 0;
            start_test = true;
            if (dummy_run)
                ticks_per_pass[pass_num] = 0;
            else {
                pass_pages_tested = 0;
                display_start_pass();
                pass_ticks = 0;
                serial_log_event(SERIAL_LOG_PASS_START);
            }
        }
        if (start_test) {
            if (enable_trace) do_trace(0, "start test %i", test_num);
            test_stage = 0;
            start_stage = true;
            if (dummy_run)
                ticks_per_test[pass_num][test_num] = 0;
            else if (test_list[test_num].enabled) {
                display_start_test();
                test_ticks = 0;
                serial_log_event(SERIAL_LOG_TEST_START);
            }
            bail = false;
        }
        if (start_stage) {
            window_num = 0;
            window_start = 0;
            window_end = 0;
        }
        start_run = start_pass = start_test = start_stage = false;
    }

    // L2: test set-up.
    wait_start();
    if (!test_list[test_num].enabled) goto L4;
    {
        m = master_cpu;
        bool one_cpu = dummy_run || cpu_mode != 0 || test_list[test_num].cpu_mode != 0;
        take_part = one_cpu ? my_cpu == m : true;
        if (my_cpu == m) {
            stack_canary_disarm_all();
            num_active_cpus = 1;
            if (!dummy_run) {
                if (!one_cpu) {
                    num_active_cpus = num_enabled_cpus;
                    if (display_mode == 0) prints(TEST_CPUS_ROW, TEST_CPUS_COL, "All Cores");
                } else if (display_mode == 0) {
                    prints(TEST_CPUS_ROW, TEST_CPUS_COL, "Core #");
                    printi(TEST_CPUS_ROW, TEST_CPU_NUMBER_COL, my_cpu, 3, false, true);
                }
            }
            barrier_reset(run_barrier, num_active_cpus);
        }
        iterations = test_list[test_num].iterations;
        if (pass_num == 0) iterations /= 3;
    }

L3:
    wait_start_eager();
    if (bail) goto L4;
    if (my_cpu == m && window_num == 0 && (test_list[test_num].stages > 1 || pm_limit_lower > 0x3FFFFFu))
        window_num = 1;
    wait_start();
    if (!dummy_run) {
        uint32_t base = ops->program_base();
        if (window_num > 0 && base != low_load_addr) {
            ops->move_program(low_load_addr, my_cpu);
            goto L1;   // where the moved copy resumes
        }
        if (window_num == 0 && base != high_load_addr) {
            ops->move_program(high_load_addr, my_cpu);
            goto L1;
        }
    }
    if (my_cpu == m) {
        window_bounds(window_num, &window_start, &window_end);
        vm_map_build(window_start, window_end);
        if (vm_map_dropped_pages != 0 && !dummy_run)
            RUN_NOTE(NOTE_MAP_FULL, "Memory in more than %u pieces in a window: %u KiB not tested",
                     (uint32_t)VM_MAP_MAX, vm_map_dropped_pages * 4);
    }
    wait_start();
    if (num_mapped_pages == 0) {
        if (take_part && my_cpu == m) window_num++;
    } else if (dummy_run) {
        if (take_part && my_cpu == m) {
            int t = ops->run_test(-1, test_num, test_stage, iterations);
            ticks_per_test[pass_num][test_num] += t;
            window_num++;
        }
    } else if (take_part) {
        if (!ops->map_window(vm_map[0].pm_base_addr)) {
            if (my_cpu == m)
                RUN_NOTE(NOTE_UNREACHABLE, "Memory from %u GiB up cannot be mapped: not tested",
                         vm_map[0].pm_base_addr >> 18);
            goto L4;
        }
        ops->run_test(my_cpu, test_num, test_stage, iterations);
        if (my_cpu == m) {
            window_num++;
            pass_pages_tested += num_mapped_pages;
            run_pages_tested += num_mapped_pages;
        }
    } else if (!ops->window_mappable(vm_map[0].pm_base_addr)) {
        // The CPUs that test this window leave the stage here; so do we.
        goto L4;
    }
    {
        uint32_t last_end = pm_map_size > 0 ? pm_map[pm_map_size - 1].end : 0;
        if (window_end < last_end) goto L3;
    }

L4:
    wait_start();
    if (my_cpu != 0) goto L1;
    check_input();
    if (restart) {
        start_run = true;
        dummy_run = true;
        master_cpu = 0;
        restart = false;
        goto L1;
    }
    error_update();
    if (test_list[test_num].enabled) {
        test_stage++;
        if (test_stage < test_list[test_num].stages) {
            start_stage = true;
            goto L1;
        }
        test_stage = 0;
        if (cpu_mode == 1 || (cpu_mode == 0 && test_list[test_num].cpu_mode == 1)) {
            select_next_master();
            if (master_cpu != 0) {
                start_stage = true;
                goto L1;
            }
        }
        if (cpu_mode == 2) select_next_master();
    }
    if (dummy_run)
        ticks_per_pass[pass_num] += ticks_per_test[pass_num][test_num];
    else if (test_list[test_num].enabled)
        serial_log_event(SERIAL_LOG_TEST_END);
    start_test = true;
    test_num++;
    if (test_num <= NUM_TEST - 1) goto L1;

    if (!dummy_run) {
        if (pass_pages_tested == 0) RUN_NOTE(NOTE_NOTHING_TESTED, "Nothing was tested in this pass");
        serial_log_event(SERIAL_LOG_PASS_END);
        if (pass_limit_reached()) end_logged_run();
    }
    pass_num++;
    if (dummy_run) {
        if (pass_num == 2) {
            start_run = true;
            dummy_run = false;
        } else {
            start_pass = true;
        }
        goto L1;
    }
    start_pass = true;
    printi(PASS_COUNT_ROW, PASS_COUNT_COL, pass_num, 0, false, true);
    if (error_count != 0) {
        display_big_status(false);
    } else if (pass_pages_tested != 0) {
        prints(RUN_STATUS_ROW, RUN_STATUS_COL, "Pass   ");
        display_big_status(true);
    }
    goto L1;
}
