// main: entered by every CPU from the entry code, on the boot CPU at
// start-up, on every other CPU once started, and on every CPU again after
// each program move. All run state is static, so a re-entry continues where
// the run stood.
#include "boot/boot_params.h"
#include "config/cmdline.h"
#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
#include "display/interrupt.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/control.h"
#include "engine/placement.h"
#include "engine/test.h"
#include "engine/tick.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "export/serial_log.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/temperature.h"
#include "platform/acpi.h"
#include "platform/heap.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/pci.h"
#include "platform/pmem.h"
#include "platform/quirks.h"
#include "platform/smp.h"
#include "platform/timers.h"
#include "usb/usb.h"

[[noreturn]] static void halt_forever(void)
{
    for (;;) cpu_halt();
}

// The boot CPU's first entry: the whole system set-up, in this order.
static void boot_cpu_init(void)
{
    floppy_off();
    cpuid_init();
    simd_init();
    test_list_init();

    boot_params_map();

    hwctrl_init();
    screen_init();
    cpuinfo_init();
    pmem_init();
    heap_init();
    pci_init();
    quirks_init();
    acpi_init();
    timers_init();
    smbios_init();
    badram_init();
    config_init();
    // After the options: "nobench" skips the measurement.
    membw_init();
    memctrl_init();
    tty_init();
    serial_log_start();
    if (enable_tty_log) interrupt_set_log(serial_log_interrupt);

    smp_init(smp_enabled);
    if (num_proximity_domains == 0) config_numa_unavailable();

    keyboard_init();
    display_init();
    error_init();
    cpu_temp_init();
    initial_config();

    clear_message_area();

    if (!smp_enabled) smp_limit_to_boot_cpu();
    number_enabled_cpus();

    display_cpu_topology();
    master_cpu = 0;
    display_temperature();

    if (enable_trace) {
        prints(10, 0, "CPU Trace");
        prints(11, 0, "--- ----------------------------------------------------------------------------");
        set_scroll_lock(true);
    } else if (enable_sm) {
        post_display_init();
    }

    if (!place_program()) halt_forever();

    start_barrier = smp_alloc_barrier(1);
    run_barrier = smp_alloc_barrier(1);
    error_mutex = smp_alloc_mutex();

    start_run = true;
    dummy_run = true;
    restart = false;
    init_done = true;

    // Loaded outside usable RAM: move before any other CPU uses the image.
    if (!is_usable_range(program_base(), program_size())) early_move();
}

// The lower areas' hooks hold run-time addresses, which the relocation of a
// program move does not adjust: every entry fills them again, so that the
// moved copy calls its own code and not the one left behind in memory under
// test. The interrupt report's log is known once the options are read.
static void fill_hooks(void)
{
    check_input_hook = check_input;
    // USB keyboards are a source of get_key (config/keyboard.h).
    keyboard_usb_find_hook = find_usb_keyboards;
    keyboard_usb_key_hook = get_usb_keycode;
    if (enable_tty_log) interrupt_set_log(serial_log_interrupt);
}

// C linkage: the entry code calls it by name, and a freestanding clang
// build would otherwise mangle it like any function.
extern "C" int main(void)
{
    fill_hooks();
    int my_cpu = startup_phase == 0 ? 0 : smp_my_cpu_num();
    if (startup_phase != 2) {
        cache_enable();
        if (my_cpu != 0) {
            ap_start(my_cpu);
        } else {
            if (!init_done) boot_cpu_init();
            if (!start_other_cpus()) halt_forever();
        }
    }
    control_loop(&control_ops_default, my_cpu);
    halt_forever();
}
