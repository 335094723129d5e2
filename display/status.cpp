// The status form and its fields, message-area scrolling, trace lines and
// the PASS/FAIL banner.

#include "display/status.h"

#include <stdarg.h>

#include "config/options.h"
#include "display/layout.h"
#include "display/memory_list.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/tty.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "hwinfo/temperature.h"
#include "lib/cpuid_bits.h"
#include "lib/string.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"
#include "version.h"

// Draws the status form at fixed grid positions, then updates its fields in place, runs the
// message area below it and overlays the PASS or FAIL banner. display_init comes first, since it
// fills the palette the other routines take their colours from; post_display_init then adds the
// start-up information and moves scroll_message_row below it. The start routines for a run, a pass
// and a test reset the fields that the progress routines later fill. Message writers call scroll
// to obtain a row, which may poll or wait for input through check_input_hook.
int scroll_message_row = 12;
bool scroll_lock = false;
// True while scroll is polling for input; scroll_release clears it to let one line through.
bool scroll_wait = false;
bool big_status_displayed = false;
// The cells under the banner, meaningful only while big_status_displayed is true.
uint16_t big_status_save[BIG_STATUS_ROWS * BIG_STATUS_COLS];
// Which timings row 8 shows: 2 for those in imc, 1 for those in ram, 0 for neither.
int display_mode = 0;
// While this is null, scroll neither polls for input nor waits.
void (*check_input_hook)(void) = nullptr;
// Highest reading so far; TEMP_INVALID also means that no valid reading has been seen yet.
int32_t max_cpu_temp = TEMP_INVALID;
// Bar lengths count the characters already drawn, not percent.
int32_t test_bar_length = 0;
int32_t pass_bar_length = 0;
int32_t spinner_state = 0;

#define CH_VLINE 0xB3
#define CH_HLINE 0xC4
#define CH_JUNCTION_UP 0xC1
#define CH_JUNCTION_DOWN 0xC2
#define CH_DEGREE 0xF8

static const char spinner_chars[4] = {'|', '/', '-', '\\'};

static constexpr uint8_t palette_normal[PAL_ROLES] = {BLUE, LIGHT_GREY, LIGHT_GREY, BLACK, LIGHT_GREY, BLUE, BLACK};
static constexpr uint8_t palette_dark[PAL_ROLES] = {BLACK, LIGHT_GREY, LIGHT_GREY, BLACK, LIGHT_GREY, BLACK, LIGHT_GREY};

static const char title_text[] = "      Korvandell v" KV_VERSION;
// Serves as both the index into title_text and the column on row 0, which works because the title
// is printed from column 0.
static const int TITLE_LAST_LETTER = 15;
static const char version_text[] = KV_VERSION_FULL;
static const char bottom_hint[] = " <ESC> Exit  <F1> Configuration  <Space> Scroll Lock";

// The index is the screen row. The null entries are row 0, which holds the title and processor
// model, and row 6, which is a horizontal line.
static const char *const form_labels[] = {
    nullptr,
    "CLK/Temp:   N/A             | Pass   %",
    "L1 Cache:   N/A             | Test   %",
    "L2 Cache:   N/A             | Test #",
    "L3 Cache:   N/A             | Testing:",
    "Memory  :   N/A             | Pattern:",
    nullptr,
    "CPU:                      SMP: N/A        | Time:           Status: Init.",
    "Using:                                    | Pass:           Errors:",
};

static const char *const pass_banner[7] = {
    "######      ##      #####    #####  ",
    "##   ##    ####    ##   ##  ##   ## ",
    "##   ##   ##  ##   ##       ##      ",
    "######   ##    ##   #####    #####  ",
    "##       ########       ##       ## ",
    "##       ##    ##  ##   ##  ##   ## ",
    "##       ##    ##   #####    #####  ",
};
static const char *const fail_banner[7] = {
    "#######     ##      ######   ##     ",
    "##         ####       ##     ##     ",
    "##        ##  ##      ##     ##     ",
    "#####    ##    ##     ##     ##     ",
    "##       ########     ##     ##     ",
    "##       ##    ##     ##     ##     ",
    "##       ##    ##   ######   ###### ",
};

// Changes the colours of later drawing only; cells already on the screen keep theirs.
static inline void use_main_colours(void)
{
    set_foreground_colour(palette[PAL_MAIN_FG]);
    set_background_colour(palette[PAL_MAIN_BG]);
}

static void draw_form_lines(void)
{
    for (int c = 0; c < SCREEN_COLS; c++) {
        print_char(6, c, (char)CH_HLINE);
        print_char(9, c, (char)CH_HLINE);
    }
    for (int r = 0; r <= 5; r++) {
        print_char(r, 28, (char)CH_VLINE);
    }
    for (int r = 7; r <= 9; r++) {
        print_char(r, 42, (char)CH_VLINE);
    }
    // The junctions go last, because they replace line characters drawn at the crossings above.
    print_char(6, 28, (char)CH_JUNCTION_UP);
    print_char(6, 42, (char)CH_JUNCTION_DOWN);
    print_char(9, 42, (char)CH_JUNCTION_UP);
}

void display_init(void)
{
    cursor_off();
    const uint8_t *table = dark_mode ? palette_dark : palette_normal;
    for (int i = 0; i < PAL_ROLES; i++) {
        palette[i] = table[i];
    }
    use_main_colours();
    clear_screen();

    set_foreground_colour(palette[PAL_TITLE_FG]);
    set_background_colour(palette[PAL_TITLE_BG]);
    // The clear is what paints the title's background, since print_char keeps the background of
    // the cell it draws on.
    clear_screen_region(0, 0, 0, 27);
    prints(0, 0, title_text);
    set_foreground_colour(RED);
    print_char(0, TITLE_LAST_LETTER, title_text[TITLE_LAST_LETTER]);
    use_main_colours();

    for (int r = 0; r < (int)(sizeof form_labels / sizeof form_labels[0]); r++) {
        if (form_labels[r] != nullptr) {
            prints(r, 0, form_labels[r]);
        }
    }
    if (ecc_status.enabled) {
        // The text covers columns 57-72, so its inner spaces wipe out the "Errors:" label that the
        // form has just drawn at column 60.
        prints(8, 57, "Err:        ECC:");
    }
    draw_form_lines();

    set_foreground_colour(palette[PAL_BOTTOM_FG]);
    set_background_colour(palette[PAL_BOTTOM_BG]);
    clear_screen_region(HINT_ROW, 0, HINT_ROW, SCREEN_COLS - 1);
    prints(HINT_ROW, 0, bottom_hint);
    prints(HINT_ROW, 64, version_text);
    prints(HINT_ROW, 74, ".x32");
    use_main_colours();

    if (cpu_model != nullptr && cpu_model[0] != '\0') {
        prints(0, 30, cpu_model);
    }
    if (clks_per_msec != 0) {
        // Clocks per millisecond divided by 1000 are MHz: 3600000 gives 3600.
        printf(1, 10, "%iMHz", clks_per_msec / 1000);
    }
    if (cpuid_info.ext_features_edx & CPUID_EXT_EDX_LM) {
        prints(4, 75, " [LM]");
    } else if (cpuid_info.features_edx & CPUID_EDX_PAE) {
        prints(4, 75, "[PAE]");
    }
    const int32_t sizes[3] = {l1_cache, l2_cache, l3_cache};
    const uint32_t speeds[4] = {l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed};
    for (int i = 0; i < 3; i++) {
        if (sizes[i] > 0) {
            printf(2 + i, 9, "%6kB", sizes[i]);
        }
    }
    for (int i = 0; i < 4; i++) {
        // The fourth row is main memory, which has no entry in sizes; the page count decides
        // whether it is shown.
        bool shown = i < 3 ? sizes[i] > 0 : num_pm_pages != 0;
        if (speeds[i] != 0) {
            printf(2 + i, 18, "%S6kB/s", speeds[i]);
        } else if (shown) {
            prints(2 + i, 24, "N/A");   // a level without a measured speed ("nobench", no clock)
        }
    }
    if (num_pm_pages != 0) {
        // Usable memory rounded to the nearest MB, in kB.
        uint64_t kb = ((uint64_t)num_pm_pages * 4 + 512) / 1024 * 1024;
        // Pages are 4 kB, so 1000 pages are 4000 kB and show as 4096. Amounts beyond 32 bits are
        // held at 0xFFFFFC00, the largest multiple of 1024 that fits.
        printf(5, 9, "%6kB", kb > 0xFFFFFFFFu ? 0xFFFFFC00u : (uint32_t)kb);
    }
    scroll_message_row = MESSAGE_SCROLL_ROW;
}

// Fills two fields of row 7: the threads in use with the CPU mode, and the cores and threads of
// the processor. When CPUID gave no counts, they are estimated from the number of enabled CPUs.
void display_cpu_topology(void)
{
    static const char *const mode_names[3] = {"PAR", "SEQ", "RR "};
    // The menu redraws this field after a change; a shorter text must not
    // leave the end of the longer one behind.
    clear_screen_region(7, 31, 7, 41);
    if (smp_enabled) {
        uint32_t threads = (uint32_t)num_enabled_cpus;
        // The E-cores are taken off only if some threads remain: 24 threads with 16 excluded
        // E-cores show as 8T.
        if (cpuid_info.is_hybrid && cpuid_info.ecore_count > 0 && exclude_ecores &&
            threads > (uint32_t)cpuid_info.ecore_count) {
            threads -= (uint32_t)cpuid_info.ecore_count;
        }
        printf(7, 31, "%uT (%s)", threads, mode_names[cpu_mode < 3 ? cpu_mode : 0]);
    } else {
        prints(7, 31, "Disabled");
    }

    bool htt = cpuid_info.features_edx & CPUID_EDX_HTT;
    int32_t cores = cpuid_info.core_count;
    int32_t threads = cpuid_info.thread_count;
    // Without a core count, each enabled CPU is taken as a thread. With the HTT flag and an even
    // number, two threads per core are assumed, so 8 CPUs become 4 cores.
    if (cores <= 0) {
        cores = threads = num_enabled_cpus;
        if (htt && cores > 1 && cores % 2 == 0) {
            cores /= 2;
        }
    }
    if (threads <= 0) {
        threads = cores;
    }
    int32_t sockets = 1;
    // Only an exact multiple counts as several sockets: 32 enabled CPUs with 16 threads each give
    // 2, while 20 stay at one socket.
    if (threads > 0 && threads < num_enabled_cpus && num_enabled_cpus % threads == 0) {
        sockets = num_enabled_cpus / threads;
    }

    if (cpuid_info.is_hybrid) {
        int32_t ecores = cpuid_info.ecore_count > 0 ? cpuid_info.ecore_count : 0;
        int32_t pcores = cpuid_info.pcore_count;
        if (pcores > 1) {
            // If pcore_count equals all threads that are not E-cores, it counts threads and is
            // halved. With 24 threads, 8 E-cores and a count of 16, the field reads "8P+8E-Cores
            // (24T)".
            if (htt && cpuid_info.threads_per_core > 1 && pcores == threads - ecores) {
                pcores /= 2;
            }
            clear_screen_region(7, 5, 7, 25);
            printf(7, 5, "%uP+%uE-Cores (%uT)", pcores, ecores, threads);
        } else {
            printf(7, 5, "%u Threads (Hybrid)", threads);
        }
    } else if (sockets > 1) {
        // cores and threads are per socket up to here, so both are multiplied to show totals.
        printf(7, 5, "%uS / %uC / %uT", sockets, cores * sockets, threads * sockets);
    } else if (threads <= 99) {
        // The SMP label starts at column 26, so larger thread counts switch to the shorter form,
        // such as "64 Cores (128T)".
        printf(7, 5, "%u Cores %u Threads", cores, threads);
    } else {
        printf(7, 5, "%u Cores (%uT)", cores, threads);
    }
}

// The timing line in the clock-rate form: "1600MHz (DDR4-3200) CAS 22-22-22-52".
static void print_clock_timings(uint32_t freq, const char *type, uint32_t tcl, bool half, uint32_t trcd,
                                uint32_t trp, uint32_t tras)
{
    // freq is the transfer rate, with two transfers per clock, hence the halving: 2666 shows as
    // 1333MHz. The ".5" applies to the first timing alone.
    printf(8, 5, "%uMHz (%s-%u) CAS %u%s-%u-%u-%u", freq / 2, type, freq, tcl, half ? ".5" : "", trcd, trp, tras);
}

void post_display_init(void)
{
    print_smbios_startup_info();
    // The DMI tables serve as the fallback when SPD printed nothing.
    if (print_spd_startup_info() == 0) {
        print_dmi_memory_info();
    }
    // The start-up information is drawn at fixed rows; the lines that
    // follow it (the run's notes, trace lines) go below its last row, not
    // over it.
    for (int r = MESSAGE_LAST_ROW - 1; r >= MESSAGE_FIRST_ROW; r--) {
        bool blank = true;
        for (int c = 0; c < SCREEN_COLS && blank; c++) {
            blank = shadow_buffer[r][c].ch == ' ';
        }
        if (!blank) {
            // The search runs upward, so the first row with text is the lowest one. The row is
            // only ever raised, and the next call of scroll steps past it.
            if (r > scroll_message_row) {
                scroll_message_row = r;
            }
            break;
        }
    }
    if (imc.freq != 0) {
        const char *type = imc.type ? imc.type : "";
        bool half = imc.tCL_dec != 0;
        prints(8, 0, "IMC: ");
        // Testing the characters in order stops at the end of a short string, so the fourth is
        // read only if it exists.
        if (type[0] != '\0' && type[1] != '\0' && type[2] != '\0' && type[3] == '5') {
            printf(8, 5, "%s-%u / CAS %u%s-%u-%u-%u", type, imc.freq, imc.tCL, half ? ".5" : "", imc.tRCD, imc.tRP,
                   imc.tRAS);
        } else {
            print_clock_timings(imc.freq, type, imc.tCL, half, imc.tRCD, imc.tRP, imc.tRAS);
        }
        display_mode = 2;
    } else if (ram.freq != 0 && ram.tCL != 0) {
        // The copy adds its own terminator, so printing does not depend on ram.type ending in a
        // NUL.
        char type[sizeof ram.type + 1];
        for (size_t i = 0; i < sizeof ram.type; i++) {
            type[i] = ram.type[i];
        }
        type[sizeof ram.type] = '\0';
        prints(8, 0, "RAM: ");
        // Up to 166 the rate is printed as the clock itself, without halving: 133 gives "133MHz"
        // and "PC133".
        if (ram.freq <= 166) {
            printf(8, 5, "%uMHz (%s PC%u) CAS %u-%u-%u-%u", ram.freq, type, ram.freq, ram.tCL, ram.tRCD, ram.tRP,
                   ram.tRAS);
        } else {
            print_clock_timings(ram.freq, type, ram.tCL, ram.tCL_half != 0, ram.tRCD, ram.tRP, ram.tRAS);
        }
        display_mode = 1;
    } else {
        display_mode = 0;
    }
}

void display_start_run(void)
{
    // With tracing or enable_sm on, the messages already shown are kept across the start of a run.
    if (!enable_trace && !enable_sm) {
        clear_message_area();
    }
    clear_screen_region(7, 49, 7, 57);
    // The ECC layout has two counters on row 8, so the cleared ranges differ in order to leave its
    // labels standing.
    if (ecc_status.enabled) {
        clear_screen_region(8, 49, 8, 53);
        clear_screen_region(8, 61, 8, 68);
        clear_screen_region(8, 74, 8, 79);
    } else {
        clear_screen_region(8, 49, 8, 59);
        clear_screen_region(8, 68, 8, 79);
    }
    printi(PASS_COUNT_ROW, PASS_COUNT_COL, 0, 0, false, true);
    print_char(SPINNER_ROW, SPINNER_COL, '-');
    prints(RUN_STATUS_ROW, RUN_STATUS_COL, "Testing");
}

void clear_message_area(void)
{
    clear_screen_region(MESSAGE_FIRST_ROW, 0, MESSAGE_LAST_ROW, SCREEN_COLS - 1);
    // scroll steps before a line is written, so the next message lands one row below this one.
    scroll_message_row = MESSAGE_FIRST_ROW + 1;
}

void display_start_pass(void)
{
    clear_screen_region(PASS_PROGRESS_ROW, PROGRESS_BAR_COL, PASS_PROGRESS_ROW, SCREEN_COLS - 1);
    printi(PASS_PROGRESS_ROW, PROGRESS_PERCENT_COL, 0, 3, false, false);
    // The length must return to 0 together with the clearing of the bar, because show_progress
    // draws only the part beyond it.
    pass_bar_length = 0;
}

void display_start_test(void)
{
    clear_screen_region(TEST_PROGRESS_ROW, PROGRESS_BAR_COL, TEST_PROGRESS_ROW, SCREEN_COLS - 1);
    clear_screen_region(TEST_RANGE_ROW, TEST_RANGE_COL, TEST_RANGE_ROW, TEST_RANGE_LAST_COL);
    clear_screen_region(TEST_PATTERN_ROW, TEST_PATTERN_COL, TEST_PATTERN_ROW, TEST_PATTERN_LAST_COL);
    clear_screen_region(TEST_NUMBER_ROW, TEST_NUMBER_COL, TEST_NUMBER_ROW, TEST_NUMBER_COL + 1);
    printi(TEST_PROGRESS_ROW, PROGRESS_PERCENT_COL, 0, 3, false, false);
    printi(TEST_NUMBER_ROW, TEST_NUMBER_COL, test_num, 2, false, true);
    // The range test guards the lookup in test_list; a number outside it is shown without a name.
    if (test_num >= 0 && test_num < NUM_TEST) {
        prints(TEST_NUMBER_ROW, TEST_NAME_COL, test_list[test_num].name);
    }
    test_bar_length = 0;
}

// The percentage, then the bar up to it; the bar only grows.
static void show_progress(int row, int32_t percent, int32_t &bar_length)
{
    printi(row, PROGRESS_PERCENT_COL, percent, 3, false, false);
    // The division rounds down, so a character appears once its share is fully reached; a bar 40
    // wide has 20 at 50 and at 52 percent. A smaller percent changes the number but removes
    // nothing from the bar.
    while (bar_length < percent * PROGRESS_BAR_WIDTH / 100) {
        print_char(row, PROGRESS_BAR_COL + bar_length, '#');
        bar_length++;
    }
}

void display_pass_progress(int32_t percent)
{
    show_progress(PASS_PROGRESS_ROW, percent, pass_bar_length);
}

void display_test_progress(int32_t percent)
{
    show_progress(TEST_PROGRESS_ROW, percent, test_bar_length);
}

void display_run_time(uint32_t seconds)
{
    // The units are split by division and remainder: 3725 seconds show as " 1:02:05".
    printf(RUN_TIME_ROW, RUN_TIME_COL, "%2i:%02i:%02i", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

void display_spin(void)
{
    spinner_state = (spinner_state + 1) % 4;
    print_char(SPINNER_ROW, SPINNER_COL, spinner_chars[spinner_state]);
}

void display_mirror_progress(void)
{
    // Sends two rectangles that enclose the changing fields, so the labels between them go along
    // too.
    tty_send_region(PASS_PROGRESS_ROW, PROGRESS_PERCENT_COL, TEST_PATTERN_ROW, SCREEN_COLS - 1);
    tty_send_region(RUN_TIME_ROW, 0, ERROR_COUNT_ROW, SCREEN_COLS - 1);
    if (enable_temp_cpu) {
        tty_send_region(1, 16, 1, 26);
    }
}

// Columns a temperature takes, as the field lays it out.
static int temp_width(int32_t t)
{
    // A minus sign takes a column as well, so -10 needs three and -5 needs two.
    if (t >= 100 || t <= -10) {
        return 3;
    }
    if (t >= 10 || t < 0) {
        return 2;
    }
    return 1;
}

void display_temperature(void)
{
    if (enable_temp_cpu) {
        int32_t t = get_cpu_temp();
        if (t == TEMP_INVALID) {
            // N/A appears only if there has never been a reading; after a good one, a failed
            // reading leaves the last values on the screen.
            if (max_cpu_temp == TEMP_INVALID) {
                config_cpu_temp_unavailable();
                prints(1, 24, "N/A");   // no sensor: where the reading would end
            }
            return;
        }
        if (max_cpu_temp == TEMP_INVALID || t > max_cpu_temp) {
            max_cpu_temp = t;
        }
        // The text is aligned to the right and its width varies, so the remains of a longer one
        // must go first.
        clear_screen_region(1, 18, 1, 27);
        // The 'C' ends in column 26.
        int width = temp_width(t) + 1 + temp_width(max_cpu_temp) + 2;
        // For 45 with a maximum of 100 the width is 2 + 1 + 3 + 2 = 8, so the text starts in
        // column 19 and ends in column 26.
        printf(1, 27 - width, "%i/%i%cC", t, max_cpu_temp, CH_DEGREE);
    }
    if (enable_temp_ram && dmi_memory_device_type == 0x22 && strstr(cpuid_info.brand_id, "Loongson") == nullptr) {
        for (int slot = 0; slot < 8; slot++) {
            const ram_slot_desc &d = ram_slot_info[slot];
            if (!d.valid || !d.has_hub) {
                continue;
            }
            int32_t t = get_ram_temp((uint8_t)slot);
            if (t != TEMP_INVALID) {
                printf(13 + d.display_index, 76, "%i%cC", t, CH_DEGREE);
            }
        }
    }
}

void display_big_status(bool pass)
{
    // A second call while the banner is up would save the banner over the cells it covers, and
    // they could not be restored.
    if (!enable_big_status || big_status_displayed) {
        return;
    }
    save_screen_region(BANNER_TOP, BANNER_LEFT, BANNER_BOTTOM, BANNER_RIGHT, big_status_save);
    // The background is set before the clear, because the letters take over whatever background
    // the cells have.
    set_background_colour(palette[PAL_BANNER_BG]);
    set_foreground_colour(pass ? GREEN : RED);
    clear_screen_region(BANNER_TOP, BANNER_LEFT, BANNER_BOTTOM, BANNER_RIGHT);
    const char *const *letters = pass ? pass_banner : fail_banner;
    for (int i = 0; i < 7; i++) {
        prints(13 + i, 23, letters[i]);
    }
    prints(20, 23, "                                    ");
    prints(21, 23, "Press any key to remove this banner ");
    use_main_colours();
    big_status_displayed = true;
    // Shown from the master's side only (the end of a pass, the refresh
    // after the first error), so the mirror never interleaves.
    if (enable_tty) {
        tty_send_region(BANNER_TOP, BANNER_LEFT, BANNER_BOTTOM, BANNER_RIGHT);
    }
}

void restore_big_status(void)
{
    if (!big_status_displayed) {
        return;
    }
    restore_screen_region(BANNER_TOP, BANNER_LEFT, BANNER_BOTTOM, BANNER_RIGHT, big_status_save);
    big_status_displayed = false;
}

void set_scroll_lock(bool on)
{
    scroll_lock = on;
    set_foreground_colour(palette[PAL_BOTTOM_FG]);
    // Both words are six characters wide, so each fully replaces the other in columns 48-53.
    prints(HINT_ROW, 48, on ? "unlock" : "lock  ");
    set_foreground_colour(palette[PAL_MAIN_FG]);
    if (enable_tty) {
        tty_send_region(HINT_ROW, 48, HINT_ROW, 53);
    }
}

void toggle_scroll_lock(void)
{
    set_scroll_lock(!scroll_lock);
}

// Makes scroll_message_row a row the caller can write on. While rows are left it just steps down;
// at the last row it lets the master CPU handle input, then shifts the area up by one.
void scroll(void)
{
    if (scroll_message_row < MESSAGE_LAST_ROW) {
        scroll_message_row++;
        return;
    }
    // Only the master CPU polls the input; another CPU scrolls at once, even with scroll_lock on.
    if (smp_my_cpu_num() == master_cpu && check_input_hook != nullptr) {
        if (scroll_lock) {
            set_foreground_colour(palette[PAL_BOTTOM_FG]);
            prints(HINT_ROW, 56, "<Enter> Single step     ");
            set_foreground_colour(palette[PAL_MAIN_FG]);
            // A serial user waited for must see the lines so far and why.
            if (enable_tty) {
                tty_send_region(MESSAGE_FIRST_ROW, 0, HINT_ROW, SCREEN_COLS - 1);
            }
        }
        // Set before polling, so that a scroll_release made from within the hook ends the loop.
        // The hook runs at least once even when unlocked, which lets keys be handled during steady
        // output; switching the lock off also ends the wait.
        scroll_wait = true;
        do {
            check_input_hook();
        } while (scroll_wait && scroll_lock);
        scroll_wait = false;
        // The hint row is cleared in its own colours, so current_attr is put back for the message
        // the caller is about to print.
        uint8_t saved = current_attr;
        set_background_colour(palette[PAL_BOTTOM_BG]);
        set_foreground_colour(palette[PAL_BOTTOM_FG]);
        clear_screen_region(HINT_ROW, 56, HINT_ROW, 79);
        current_attr = saved;
        if (enable_tty) {
            tty_send_region(HINT_ROW, 56, HINT_ROW, SCREEN_COLS - 1);
        }
    }
    // Rows above MESSAGE_SCROLL_ROW stay in place; the bottom row is left blank for the new line.
    scroll_screen_region(MESSAGE_SCROLL_ROW, 0, MESSAGE_LAST_ROW, SCREEN_COLS - 1);
    scroll_message_row = MESSAGE_LAST_ROW;
}

void scroll_release(void)
{
    // scroll_lock stays as it is, so the next line waits again, which gives the single step.
    scroll_wait = false;
}

void do_trace(int cpu, const char *fmt, ...)
{
    // The lock covers both the scrolling and the printing, so that another CPU taking the same
    // lock cannot move the row between them. While error_mutex is null, the line is printed
    // without it.
    if (error_mutex != nullptr) {
        spin_lock(error_mutex);
    }
    scroll();
    printi(scroll_message_row, 0, cpu, 2, false, false);
    va_list args;
    va_start(args, fmt);
    // The CPU number takes columns 0 and 1, and the text starts at column 4.
    vprintf(scroll_message_row, 4, fmt, args);
    va_end(args);
    if (error_mutex != nullptr) {
        spin_unlock(error_mutex);
    }
}
