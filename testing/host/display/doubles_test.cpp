// Definitions of the other areas' globals and routines that the display code
// uses, as scriptable test doubles.

#include "doubles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "display/interrupt.h"
#include "display/print.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/tick.h"
#include "platform/mapping.h"
#include "support/hw_host.h"
#include "support/start_state.h"

// platform/
uint32_t clks_per_msec = 0;
int num_available_cpus = 1;
uint32_t num_pm_pages = 0;
uint64_t pm_pages_unreachable = 0, pm_pages_no_room = 0, pm_reach_limit = 0;
uintptr_t boot_params_addr = 0;

// hwinfo/
cpuid_info_t cpuid_info;
const char *cpu_model = "";
int l1_cache, l2_cache, l3_cache;
uint32_t l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed;
imc_info imc;
ecc_info ecc_status;
uint8_t dmi_memory_device_type;
ram_slot_desc ram_slot_info[8];
spd_record spd_slot_cache[8];
ram_info ram;

// One object holds every script and counter. The reset assigns a fresh value into it rather than
// replacing it, so a reference a test got from doubles() stays good across resets.
static display_doubles g_doubles;
display_doubles &doubles() { return g_doubles; }

// Plays the scripted keys in order, then answers 0. The idle count covers the whole test and does
// not restart when more keys are queued later: with the default limit, the 100001st empty poll
// aborts, which turns an endless wait for a key into a failure with a message.
uint8_t get_key(void)
{
    if (g_doubles.keys.empty()) {
        if (++g_doubles.idle_polls > g_doubles.idle_poll_limit) {
            fprintf(stderr, "get_key polled %d times with no key left: the code under test would hang\n",
                    g_doubles.idle_polls);
            abort();
        }
        return 0;
    }
    uint8_t k = g_doubles.keys.front();
    g_doubles.keys.pop_front();
    return k;
}
void config_menu(bool)
{
    // Counted before the hook runs, so on_menu already sees its own call in menus. The check is
    // needed because calling an empty std::function throws.
    g_doubles.menus++;
    if (g_doubles.on_menu) {
        g_doubles.on_menu();
    }
}
// Only adds up the requested time; it returns at once and moves no clock.
void usleep(uint32_t usec) { g_doubles.slept_us += usec; }
void reboot(void) { g_doubles.reboots++; }
void cursor_off(void) { g_doubles.cursor_offs++; }
int stack_canary_check(void) { return g_doubles.stack_overflow_cpu; }
int smp_my_cpu_num(void) { return g_doubles.my_cpu; }
// Matches the exact base only: with a region registered at 0x1000, asking for 0x1010 gives 0, the
// same answer as for an unknown address. The size plays no part.
uintptr_t map_region64(uint64_t base, size_t, bool)
{
    auto it = g_doubles.regions.find(base);
    return it == g_doubles.regions.end() ? 0 : it->second;
}
uintptr_t map_region(uint32_t base, size_t size, bool early) { return map_region64(base, size, early); }
// Both waits return at once and are only counted.
void barrier_spin_wait(barrier_t *) { g_doubles.spin_waits++; }
void barrier_halt_wait(barrier_t *) { g_doubles.halt_waits++; }
// A plain test and set, enough only while a single thread runs the tests. lock_takes counts
// successful takes, including those made through spin_lock, and leaves refused tries out.
bool spin_try_lock(spinlock_t *lock)
{
    if (*lock != 0) {
        return false;
    }
    *lock = 1;
    g_doubles.lock_takes++;
    return true;
}
void spin_lock(spinlock_t *lock)
{
    // With one thread nobody else could release the lock, so a held one means a deadlock.
    if (!spin_try_lock(lock)) {
        fprintf(stderr, "spin_lock on a held lock: the code under test would hang\n");
        abort();
    }
}
void spin_unlock(spinlock_t *lock) { *lock = 0; }
void memctrl_poll_ecc(void (*)(void)) { g_doubles.ecc_polls++; }
void ecc_error(void) {}   // handed to the ECC poll above, which reports nothing
int32_t get_cpu_temp(void)
{
    if (g_doubles.cpu_temps.empty()) {
        return TEMP_INVALID;
    }
    int32_t t = g_doubles.cpu_temps.front();
    g_doubles.cpu_temps.erase(g_doubles.cpu_temps.begin());
    return t;
}
int32_t get_ram_temp(uint8_t slot)
{
    // find, not operator[], so that asking about an unscripted slot adds no entry to the map.
    auto it = g_doubles.ram_temps.find(slot);
    return it == g_doubles.ram_temps.end() ? TEMP_INVALID : it->second;
}
bool smbios_read_board_info(const char **manufacturer, const char **product)
{
    g_doubles.smbios_calls.push_back("smbios");
    *manufacturer = *product = nullptr;
    return false;
}
// The pointer belongs to the string in the map and goes stale once that entry is changed or the
// doubles are reset.
const char *dmi_locator_for(uint64_t phys)
{
    auto it = g_doubles.locators.find(phys);
    return it == g_doubles.locators.end() ? nullptr : it->second.c_str();
}
int dmi_memory_groups(dmi_module_group *groups)
{
    g_doubles.smbios_calls.push_back("dmi");
    // The list begins on row 13, one module a row: a last row of 15 gives 15 - 12 = 3 groups, on
    // rows 13, 14 and 15. Anything below 13, such as the default -1, gives none. The caller's
    // array must have room for them all.
    int n = g_doubles.dmi_last_row >= 13 ? g_doubles.dmi_last_row - 12 : 0;
    for (int k = 0; k < n; k++) {
        groups[k] = dmi_module_group{};
        strcpy(groups[k].part, "module line");
        groups[k].count = 1;
    }
    return n;
}
const char *dmi_memory_type_name(uint8_t) { return nullptr; }
int spd_read_modules(void)
{
    g_doubles.smbios_calls.push_back("spd");
    return 0;
}
const char *get_jep106_name(uint16_t) { return nullptr; }
void error_update(void) { g_doubles.error_updates++; }
// The host runs everything on its thread's stack.
void run_on_error_stack(void (*fn)(void)) { fn(); }
void badram_display(void) { g_doubles.badram_displays++; }

// Call this before the first test too, as some values differ from the static initialisers:
// core_count starts at 0 but is -1 after a reset. A global added to the display code needs a line
// here, or its value leaks into the next test.
void display_test_reset()
{
    hw_host_reset();
    // Also drops on_menu, which may hold references to a finished test's locals.
    g_doubles = display_doubles();
    memset(shadow_buffer, 0, sizeof shadow_buffer);
    current_attr = 0x17;
    static const uint8_t normal[PAL_ROLES] = {1, 7, 7, 0, 7, 1, 0};
    memcpy(palette, normal, sizeof palette);
    screen_put_cell = screen_put_cell_text;
    vga_text_buffer = 0;
    fb_base = 0;
    fb_stride = 0;
    fb_bytes_per_pixel = 0;
    screen_rotation = ROTATION_NONE;
    tty_ready = false;
    tty_tx_stalled = tty_tx_cut = false;
    // Tests that turn the console on talk to COM1 through the scripted ports.
    tty_io = reg_io_port(0x3F8);
    tty_is_mmio = false;
    tty_reg_stride = 1;
    tty_clock = 1843200;
    tty_char_time_us = 0;
    config_reset();
    clks_per_msec = 0;
    num_available_cpus = 1;
    num_pm_pages = 0;
    pm_pages_unreachable = pm_pages_no_room = pm_reach_limit = 0;
    cmdline_cut_at = 0;
    cmdline_unknown_count = 0;
    boot_params_addr = 0;
    test_table_reset();
    pass_num = test_num = master_cpu = 0;
    num_enabled_cpus = 1;
    run_barrier = nullptr;
    error_mutex = nullptr;
    memset(ticks_per_test, 0, sizeof ticks_per_test);
    memset(ticks_per_pass, 0, sizeof ticks_per_pass);
    memset(&cpuid_info, 0, sizeof cpuid_info);
    // Must follow the memset, which would otherwise leave these counts at 0.
    cpuid_info.core_count = cpuid_info.thread_count = -1;
    cpuid_info.threads_per_core = 1;
    cpuid_info.ecore_count = cpuid_info.pcore_count = -1;
    cpu_model = "";
    l1_cache = l2_cache = l3_cache = 0;
    l1_cache_speed = l2_cache_speed = l3_cache_speed = ram_speed = 0;
    memset(&imc, 0, sizeof imc);
    memset(&ecc_status, 0, sizeof ecc_status);
    dmi_memory_device_type = 0;
    memset(ram_slot_info, 0, sizeof ram_slot_info);
    memset(&ram, 0, sizeof ram);
    error_count = error_count_cecc = 0;
    memset(&error_stats, 0, sizeof error_stats);

    scroll_message_row = 12;
    scroll_lock = scroll_wait = big_status_displayed = false;
    check_input_hook = check_input;   // as main fills it
    display_mode = 0;
    run_start_time = 0;
    max_cpu_temp = TEMP_INVALID;
    test_ticks = pass_ticks = test_bar_length = pass_bar_length = 0;
    next_spin_time = 0;
    spinner_state = 0;
    second_done = false;
    last_second = -1;
    // -1 stands for no CPU, since 0 is a valid number; it agrees with the default of
    // stack_overflow_cpu.
    last_stack_overflow_cpu = -1;
    interrupt_memory_base = 0;
}

// Both columns are included, so columns 24 to 28 give five characters. Cells not written since the
// reset come out as NUL characters, not spaces, and the result is not trimmed.
std::string screen_text(int row, int col1, int col2)
{
    std::string s;
    for (int c = col1; c <= col2; c++) {
        s += (char)shadow_buffer[row][c].ch;
    }
    return s;
}

uint8_t screen_attr(int row, int col) { return shadow_buffer[row][col].attr; }
