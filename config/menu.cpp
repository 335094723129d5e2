// The start prompt and the configuration menu.
#include "config/menu.h"

#include "boot/boot.h"
#include "config/cmdline.h"
#include "config/keyboard.h"
#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/test.h"
#include "export/report.h"
#include "hwinfo/cpuid.h"
#include "lib/string.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"
#include "usb/usb.h"

uint16_t menu_save[MENU_ROWS * MENU_COLS];

namespace {

constexpr int TITLE_ROW = 4;
constexpr int TEXT_COL = 24;   // titles, prompts and messages
constexpr int LINE_COL = 26;   // menu lines
constexpr int FIRST_LINE = 6;

constexpr int COLOUR_NORMAL = 7;
constexpr int COLOUR_ERROR = 6;
constexpr int COLOUR_DISABLED = 8;

// Selection grid: 32 marks a row, two rows shown.
constexpr int GRID_ROW = 15;
constexpr int GRID_COL = 24;
constexpr int GRID_WIDTH = 32;
constexpr int GRID_SHOWN = 64;
constexpr int HEADER_ROW = 13;
constexpr int RULER_ROW = 14;
constexpr int LOWER_RULER_ROW = 17;

constexpr int TEST_PROMPT_ROW = 17;
constexpr int RANGE_ROW = 11;
constexpr int LIMIT_PROMPT_ROW = 13;
constexpr int CPU_PROMPT_ROW = 19;

constexpr char CH_HLINE = (char)0xC4;
constexpr char CH_DOWN_JUNCTION = (char)0xC2;
constexpr char CH_UP_JUNCTION = (char)0xC1;
constexpr char CH_CORNER = (char)0xC0;
constexpr char CH_ARROW_UP = (char)0x18;
constexpr char CH_ARROW_DOWN = (char)0x19;

constexpr uint8_t CPU_DISABLED = CPU_STATE_DISABLED;
constexpr uint8_t CPU_ENABLED = CPU_STATE_ENABLED;

constexpr int LAST_TEST = NUM_TEST - 1;
constexpr uint32_t LAST_CPU_MODE = 2;
constexpr uint32_t LAST_ERROR_MODE = 5;

// Rows of the message area cleared for the reboot notice.
constexpr int MESSAGE_TOP = 10;
constexpr int MESSAGE_BOTTOM = 23;

// Polls of 1 ms in initial_config before testing starts by itself.
constexpr int START_WAIT_MS = 3000;
constexpr int PROMPT_ROW = 18;

void mirror_window(void)
{
    if (enable_tty) {
        tty_send_region(MENU_TOP, MENU_LEFT, MENU_BOTTOM, MENU_RIGHT);
    }
}

void menu_clear_window(void)
{
    clear_screen_region(MENU_TOP, MENU_LEFT, MENU_BOTTOM, MENU_RIGHT);
}

void menu_clear_line(int row)
{
    clear_screen_region(row, MENU_LEFT, row, MENU_RIGHT);
}

void menu_prompt(int row, const char *text)
{
    menu_clear_line(row);
    prints(row, TEXT_COL, text);
    mirror_window();
}

void menu_error(int row, const char *text)
{
    menu_clear_line(row);
    set_foreground_colour(COLOUR_ERROR);
    prints(row, TEXT_COL, text);
    set_foreground_colour(COLOUR_NORMAL);
    mirror_window();
}

// A key that does nothing, or none: wait a millisecond before the next poll.
void idle(void)
{
    usleep(1000);
}

// Draws a title and menu lines from FIRST_LINE down.
void draw_screen(const char *title, const char *const *lines, int count)
{
    menu_clear_window();
    prints(TITLE_ROW, TEXT_COL, title);
    for (int i = 0; i < count; i++) {
        prints(FIRST_LINE + i, LINE_COL, lines[i]);
    }
}

// --- selection grid ---

void menu_mark(int i, bool selected)
{
    printc(GRID_ROW + i / GRID_WIDTH, GRID_COL + i % GRID_WIDTH, selected ? '*' : '.');
}

void draw_ruler(int row, int first_index, int marks, int total, bool lower)
{
    int col;
    if (lower) {
        col = printc(row, GRID_COL, CH_CORNER);
    } else {
        col = printi(row, GRID_COL - 2, first_index, 3, false, false);
    }
    for (int j = 1; j < marks; j++) {
        bool junction = total > 16 && j % 8 == 0;
        char c = junction ? (lower ? CH_UP_JUNCTION : CH_DOWN_JUNCTION) : CH_HLINE;
        col = printc(row, GRID_COL + j, c);
    }
    printi(row, col, first_index + marks - 1, 0, false, true);
}

// The header and rulers of a grid of last + 1 items whose view starts at
// offset.
void menu_selection_header(int last, int offset)
{
    prints(HEADER_ROW, TEXT_COL, "Current selection:");
    if (last > GRID_SHOWN - 1) {
        prints(HEADER_ROW, 42, "  (scroll U D)");
        printc(HEADER_ROW, 52, CH_ARROW_UP);
        printc(HEADER_ROW, 54, CH_ARROW_DOWN);
    }
    int shown = last + 1 - offset;
    if (shown > GRID_SHOWN) {
        shown = GRID_SHOWN;
    }
    if (shown <= 0) {
        return;
    }
    int upper = shown < GRID_WIDTH ? shown : GRID_WIDTH;
    draw_ruler(RULER_ROW, offset, upper, last + 1, false);
    if (shown > GRID_WIDTH) {
        draw_ruler(LOWER_RULER_ROW, offset + GRID_WIDTH, shown - GRID_WIDTH, last + 1, true);
    }
}

// --- test selection ---

bool any_test_enabled(void)
{
    for (int i = 0; i < NUM_TEST; i++) {
        if (test_list[i].enabled) {
            return true;
        }
    }
    return false;
}

void draw_test_marks(void)
{
    for (int i = 0; i < NUM_TEST; i++) {
        menu_mark(i, test_list[i].enabled);
    }
}

void set_all_tests(bool flag)
{
    for (int i = 0; i < NUM_TEST; i++) {
        test_set_enabled(i, flag);
    }
    draw_test_marks();
    menu_clear_line(TEST_PROMPT_ROW);
    test_request_restart();
}

void select_one_test(bool flag)
{
    menu_prompt(TEST_PROMPT_ROW, "Enter test #");
    uint32_t n = read_value(TEST_PROMPT_ROW, 36, 2, 0);
    if (n > (uint32_t)LAST_TEST) {
        menu_error(TEST_PROMPT_ROW, "Invalid test number");
        return;
    }
    test_set_enabled((int)n, flag);
    menu_mark((int)n, flag);
    menu_clear_line(TEST_PROMPT_ROW);
    test_request_restart();
}

void select_test_range(void)
{
    menu_prompt(TEST_PROMPT_ROW, "Enter first test #");
    uint32_t first = read_value(TEST_PROMPT_ROW, 42, 2, 0);
    if (first > (uint32_t)LAST_TEST) {
        menu_error(TEST_PROMPT_ROW, "Invalid test number");
        return;
    }
    menu_prompt(TEST_PROMPT_ROW, "Enter last test #");
    uint32_t last = read_value(TEST_PROMPT_ROW, 41, 2, 0);
    if (first > last || last > (uint32_t)LAST_TEST) {
        menu_error(TEST_PROMPT_ROW, "Invalid test range");
        return;
    }
    for (uint32_t i = first; i <= last; i++) {
        test_set_enabled((int)i, true);
    }
    draw_test_marks();
    menu_clear_line(TEST_PROMPT_ROW);
    test_request_restart();
}

void test_selection_menu(void)
{
    static const char *const lines[] = {
        "<F1>  Clear selection", "<F2>  Remove one test", "<F3>  Add one test",
        "<F4>  Add test range",  "<F5>  Add all tests",   "<F10> Exit menu",
    };
    draw_screen("Test Selection:", lines, 6);
    menu_selection_header(LAST_TEST, 0);
    draw_test_marks();
    mirror_window();
    for (;;) {
        switch (get_key()) {
        case '1': set_all_tests(false); break;
        case '2': select_one_test(false); break;
        case '3': select_one_test(true); break;
        case '4': select_test_range(); break;
        case '5': set_all_tests(true); break;
        case '0':
            if (any_test_enabled()) {
                return;
            }
            menu_error(TEST_PROMPT_ROW, "You must select at least one test");
            continue;
        default: idle(); continue;
        }
        mirror_window();
    }
}

// --- address range ---

uint32_t memory_end_page(void)
{
    return pm_map_size > 0 ? pm_map[pm_map_size - 1].end : 0;
}

void show_range(void)
{
    printf(RANGE_ROW, TEXT_COL, "Current range: %kB - %kB", pm_limit_lower * 4, pm_limit_upper * 4);
}

void range_changed(void)
{
    menu_clear_line(RANGE_ROW);
    show_range();
    count_test_pages();
    test_request_restart();
}

void address_range_menu(void)
{
    static const char *const lines[] = {
        "<F1>  Set lower limit", "<F2>  Set upper limit", "<F3>  Test all memory", "<F10> Exit menu",
    };
    draw_screen("Address Range:", lines, 4);
    show_range();
    mirror_window();
    for (;;) {
        uint32_t v;
        switch (get_key()) {
        case '1':
            menu_prompt(LIMIT_PROMPT_ROW, "Enter lower limit: ");
            v = read_value(LIMIT_PROMPT_ROW, 43, 15, -12);
            if (v < pm_limit_upper) {
                pm_limit_lower = v;
                range_changed();
            } else {
                menu_error(LIMIT_PROMPT_ROW, "Lower must be less than upper");
            }
            break;
        case '2':
            menu_prompt(LIMIT_PROMPT_ROW, "Enter upper limit: ");
            v = read_value(LIMIT_PROMPT_ROW, 43, 15, -12);
            if (v > pm_limit_lower) {
                pm_limit_upper = v;
                range_changed();
            } else {
                menu_error(LIMIT_PROMPT_ROW, "Upper must be greater than lower");
            }
            break;
        case '3':
            pm_limit_lower = 0;
            pm_limit_upper = memory_end_page();
            range_changed();
            break;
        case '0': return;
        default: idle(); continue;
        }
        mirror_window();
    }
}

// --- one-of-n choices (CPU sequencing, error reporting) ---

// Lets the user pick a value 0..last with the F keys or the arrows; the
// choice is marked with '*' at the start of its line.
uint32_t choose(const char *title, const char *const *lines, int count, uint32_t value, uint32_t last)
{
    draw_screen(title, lines, count);
    printc(FIRST_LINE + (int)value, TEXT_COL, '*');
    mirror_window();
    for (;;) {
        uint8_t key = get_key();
        uint32_t next = value;
        if (key == '0') {
            return value;
        }
        if (key >= '1' && key <= (uint8_t)('1' + last)) {
            next = (uint32_t)(key - '1');
        } else if (key == 'd' && value < last) {
            next = value + 1;
        } else if (key == 'u' && value > 0) {
            next = value - 1;
        } else {
            idle();
            continue;
        }
        printc(FIRST_LINE + (int)value, TEXT_COL, ' ');
        printc(FIRST_LINE + (int)next, TEXT_COL, '*');
        value = next;
        mirror_window();
    }
}

void cpu_mode_menu(void)
{
    static const char *const lines[] = {
        "<F1>  Parallel    (PAR)", "<F2>  Sequential  (SEQ)", "<F3>  Round robin (RR)", "<F10> Exit menu",
    };
    uint32_t mode = cpu_mode <= LAST_CPU_MODE ? cpu_mode : 0;
    // Acted on when the whole menu is left.
    cpu_mode = choose("CPU Sequencing Mode:", lines, 4, mode, LAST_CPU_MODE);
}

void error_mode_menu(void)
{
    static const char *const lines[] = {
        "<F1>  Error counts only", "<F2>  Error summary", "<F3>  Individual errors",
        "<F4>  BadRAM patterns",   "<F5>  Linux memmap",  "<F6>  Bad pages",
        "<F10> Exit menu",
    };
    uint32_t mode = error_mode <= LAST_ERROR_MODE ? error_mode : 0;
    // Error recording notices the change at its next report or tick.
    error_mode = choose("Error Reporting Mode:", lines, 7, mode, LAST_ERROR_MODE);
}

// --- CPU selection ---

void show_cpu_selection(int offset)
{
    clear_screen_region(14, MENU_LEFT, 20, MENU_RIGHT);
    menu_selection_header(num_available_cpus - 1, offset);
    for (int i = 0; i < GRID_SHOWN && offset + i < num_available_cpus; i++) {
        int cpu = offset + i;
        if (cpu == 0) {
            printc(GRID_ROW, GRID_COL, 'B');
        } else {
            menu_mark(i, cpu_state[cpu] == CPU_ENABLED);
        }
    }
}

void set_all_cpus(bool flag, int offset)
{
    for (int cpu = 1; cpu < num_available_cpus && cpu < MAX_CPUS; cpu++) {
        cpu_state[cpu] = flag ? CPU_ENABLED : CPU_DISABLED;
    }
    show_cpu_selection(offset);
    menu_clear_line(CPU_PROMPT_ROW);
    test_request_restart();
}

bool valid_cpu(uint32_t n)
{
    return n >= 1 && n < (uint32_t)num_available_cpus && n < (uint32_t)MAX_CPUS;
}

void select_one_cpu(bool flag, int offset)
{
    menu_prompt(CPU_PROMPT_ROW, "Enter CPU #");
    uint32_t n = read_value(CPU_PROMPT_ROW, 35, 4, 0);
    if (!valid_cpu(n)) {
        menu_error(CPU_PROMPT_ROW, "Invalid CPU number");
        return;
    }
    cpu_state[n] = flag ? CPU_ENABLED : CPU_DISABLED;
    show_cpu_selection(offset);
    menu_clear_line(CPU_PROMPT_ROW);
    test_request_restart();
}

void select_cpu_range(int offset)
{
    menu_prompt(CPU_PROMPT_ROW, "Enter first CPU #");
    uint32_t first = read_value(CPU_PROMPT_ROW, 41, 4, 0);
    if (!valid_cpu(first)) {
        menu_error(CPU_PROMPT_ROW, "Invalid CPU number");
        return;
    }
    menu_prompt(CPU_PROMPT_ROW, "Enter last CPU #");
    uint32_t last = read_value(CPU_PROMPT_ROW, 40, 4, 0);
    if (last < first || !valid_cpu(last)) {
        menu_error(CPU_PROMPT_ROW, "Invalid CPU range");
        return;
    }
    for (uint32_t cpu = first; cpu <= last; cpu++) {
        cpu_state[cpu] = CPU_ENABLED;
    }
    show_cpu_selection(offset);
    menu_clear_line(CPU_PROMPT_ROW);
    test_request_restart();
}

void cpu_selection_menu(void)
{
    static const char *const lines[] = {
        "<F1>  Clear selection", "<F2>  Remove one CPU", "<F3>  Add one CPU",
        "<F4>  Add CPU range",   "<F5>  Add all CPUs",
    };
    bool hybrid = cpuid_info.is_hybrid != 0;
    draw_screen("CPU Selection:", lines, 5);
    if (hybrid) {
        prints(11, LINE_COL, exclude_ecores ? "<F6>  Include E-Cores" : "<F6>  Exclude E-Cores");
    }
    prints(12, LINE_COL, "<F10> Exit menu");
    int offset = 0;
    show_cpu_selection(offset);
    mirror_window();
    for (;;) {
        switch (get_key()) {
        case '1': set_all_cpus(false, offset); break;
        case '2': select_one_cpu(false, offset); break;
        case '3': select_one_cpu(true, offset); break;
        case '4': select_cpu_range(offset); break;
        case '5': set_all_cpus(true, offset); break;
        case '6':
            if (!hybrid) {
                idle();
                continue;
            }
            exclude_ecores = !exclude_ecores;
            prints(11, 32, exclude_ecores ? "Include" : "Exclude");
            break;
        case 'd':
            if (offset < num_available_cpus - GRID_SHOWN) {
                offset += GRID_WIDTH;
                show_cpu_selection(offset);
                break;
            }
            idle();
            continue;
        case 'u':
            if (offset >= GRID_WIDTH) {
                offset -= GRID_WIDTH;
                show_cpu_selection(offset);
                break;
            }
            idle();
            continue;
        case '0':
            menu_clear_line(LOWER_RULER_ROW);
            return;
        default: idle(); continue;
        }
        mirror_window();
    }
}

// --- boot options ---

void draw_boot_options(void)
{
    menu_clear_window();
    prints(TITLE_ROW, TEXT_COL, "Boot options:");
    printf(6, LINE_COL, "<F1>  Boot trace %s", enable_trace ? "disable" : "enable");
    printf(7, LINE_COL, "<F2>  ECC polling %s", enable_ecc_polling ? "disable" : "enable");
    prints(12, LINE_COL, "<F10> Exit menu");
    mirror_window();
}

void boot_options_menu(void)
{
    draw_boot_options();
    for (;;) {
        switch (get_key()) {
        case '1':
            enable_trace = !enable_trace;
            draw_boot_options();
            break;
        case '2':
            enable_ecc_polling = !enable_ecc_polling;
            draw_boot_options();
            break;
        case '0':
            menu_clear_window();
            return;
        default: idle(); break;
        }
    }
}

// --- main menu ---

void draw_main_menu(bool initial)
{
    static const char *const lines[] = {
        "<F1>  Test selection", "<F2>  Address range", "<F3>  CPU sequencing mode",
        "<F4>  Error reporting mode",
    };
    draw_screen("Settings:", lines, 4);
    int row = 10;
    if (initial) {
        if (!smp_enabled) {
            set_foreground_colour(COLOUR_DISABLED);
        }
        prints(row++, LINE_COL, "<F5>  CPU selection");
        set_foreground_colour(COLOUR_NORMAL);
        printf(row++, LINE_COL, "<F6>  CPU Temperature %s", enable_temp_cpu ? "disable" : "enable ");
        printf(row++, LINE_COL, "<F7>  RAM Temperature %s", enable_temp_ram ? "disable" : "enable ");
        prints(row++, LINE_COL, "<F8>  Boot options");
    } else {
        prints(row++, LINE_COL, "<F5>  Skip current test");
        if (usb_mass_storage_found && usb_msd_name[0] != '\0') {
            char name[20];
            int n = 0;
            for (; n < 19 && usb_msd_name[n] != '\0'; n++) name[n] = usb_msd_name[n];
            name[n] = '\0';
            // The name is followed by up to 11 blanks, but never past the
            // window: a long name would otherwise blank cells beside it.
            int col = printf(row, LINE_COL, "<F6>  Save to %s", name);
            for (int i = 0; i < 11 && col <= MENU_RIGHT; i++) col = printc(row, col, ' ');
            row++;
        } else if (usb_mass_storage_found || usb_hcd_available()) {
            prints(row++, LINE_COL, "<F6>  Save results to USB");
        }
    }
    prints(row, LINE_COL, "<F10> Exit menu");
    mirror_window();
}

void show_start_prompt(void)
{
    const char *text = smp_enabled
                           ? "Press <F1> to configure, <F2> to disable SMP, <Enter> to start testing"
                           : "Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing ";
    int len = (int)str_len(text);
    prints(PROMPT_ROW, (80 - len) / 2, text);
    // A serial-only user must see the prompt too.
    if (enable_tty) {
        tty_send_region(PROMPT_ROW, 0, PROMPT_ROW, 79);
    }
}

}  // namespace

void config_menu(bool initial)
{
    save_screen_region(MENU_TOP, MENU_LEFT, MENU_BOTTOM, MENU_RIGHT, menu_save);
    set_background_colour(0);
    uint32_t entry_cpu_mode = cpu_mode;

    bool open = true;
    while (open) {
        draw_main_menu(initial);
        bool redraw = false;
        while (!redraw && open) {
            switch (get_key()) {
            case '0': open = false; break;
            case '1': test_selection_menu(); redraw = true; break;
            case '2': address_range_menu(); redraw = true; break;
            case '3': cpu_mode_menu(); redraw = true; break;
            case '4': error_mode_menu(); redraw = true; break;
            case '5':
                if (!initial) {
                    test_request_skip();
                    open = false;
                } else if (smp_enabled) {
                    cpu_selection_menu();
                    redraw = true;
                } else {
                    idle();
                }
                break;
            case '6':
                if (initial) {
                    enable_temp_cpu = !enable_temp_cpu;
                    redraw = true;
                } else if (usb_mass_storage_found || usb_hcd_available()) {
                    save_results_to_usb();
                    redraw = true;
                } else {
                    idle();
                }
                break;
            case '7':
                if (initial) {
                    enable_temp_ram = !enable_temp_ram;
                    redraw = true;
                } else {
                    idle();
                }
                break;
            case '8':
                if (initial) {
                    boot_options_menu();
                    redraw = true;
                } else {
                    open = false;
                }
                break;
            default: idle(); break;
            }
        }
    }

    restore_screen_region(MENU_TOP, MENU_LEFT, MENU_BOTTOM, MENU_RIGHT, menu_save);
    set_background_colour(palette[PAL_MAIN_BG]);
    mirror_window();
    if (cpu_mode != entry_cpu_mode) {
        display_cpu_topology();
        test_request_restart();
    }
    // A restart, asked for now or at an earlier visit, ends the current test.
    if (restart) {
        test_request_skip();
    }
}

void initial_config(void)
{
    show_start_prompt();
    if (num_available_cpus <= 1) {
        smp_enabled = false;
    }
    if (!pause_at_start) {
        return;
    }
    for (int i = 0; i < START_WAIT_MS; i++) {
        usleep(1000);
        switch (get_key()) {
        case KEY_ESCAPE:
            clear_message_area();
            prints(PROMPT_ROW, (80 - 12) / 2, "Rebooting...");
            if (enable_tty) {
                tty_send_region(MESSAGE_TOP, 0, MESSAGE_BOTTOM, 79);
            }
            reboot();
            return;
        case ' ':
            toggle_scroll_lock();
            break;
        case '1':
            config_menu(true);
            return;
        case '\n':
            return;
        case '2':
            smp_enabled = !smp_enabled;
            show_start_prompt();
            i = -1;   // the count starts again
            break;
        default:
            break;
        }
    }
}
