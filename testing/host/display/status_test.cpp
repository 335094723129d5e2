// The status form cell by cell, its fields, the banner, scrolling and trace
// lines.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "doubles.h"
#include "engine/tick.h"
#include "errors/error_display.h"
#include "support/hw_host.h"

namespace {

// Fills globals and scripted doubles with the facts a status routine reads, calls it, and compares
// screen text and attributes with a form laid out here by hand. display_init() draws the form and
// later calls overwrite single fields of it, so it has to run before them. Keys, temperatures and
// a menu callback are placed in doubles() for the calls to use, and what goes to the serial mirror
// is read back from the logged port writes. State is global and lasts until display_test_reset(),
// so some steps build on values left by the step before.
std::string pad80(std::string s)
{
    s.resize(80, ' ');
    return s;
}

// The form as it must appear after display_init with no hardware facts,
// written out from the screen map; line characters are put in afterwards.
std::vector<std::string> expected_form()
{
    std::vector<std::string> rows(25, std::string(80, ' '));
    rows[0] = pad80("      Korvandell v9.00");
    rows[1] = pad80("CLK/Temp:   N/A             | Pass   %");
    rows[2] = pad80("L1 Cache:   N/A             | Test   %");
    rows[3] = pad80("L2 Cache:   N/A             | Test #");
    rows[4] = pad80("L3 Cache:   N/A             | Testing:");
    rows[5] = pad80("Memory  :   N/A             | Pattern:");
    rows[7] = pad80("CPU:                      SMP: N/A        | Time:           Status: Init.");
    rows[8] = pad80("Using:                                    | Pass:           Errors:");
    rows[24] = pad80(" <ESC> Exit  <F1> Configuration  <Space> Scroll Lock");
    rows[24].replace(64, 16, "9.00.5be27.x32  ");   // ".x32" covers the last two characters
    rows[6] = std::string(80, '\xC4');
    rows[9] = std::string(80, '\xC4');
    for (int r = 0; r <= 5; r++) {
        rows[r][28] = '\xB3';
    }
    for (int r = 7; r <= 9; r++) {
        rows[r][42] = '\xB3';
    }
    // The junctions go in last because they replace what the loops put there: row 9, column 42 is
    // first a horizontal line, then an upright, then 0xC1.
    rows[6][28] = '\xC1';
    rows[6][42] = '\xC2';
    rows[9][42] = '\xC1';
    return rows;
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override { display_test_reset(); }
    // Joins the bytes written to port 0x3F8 in the order they were logged. The log keeps growing,
    // so a test clears it just before the call whose output it wants.
    std::string tty_sent()
    {
        std::string s;
        for (const hw_port_access &a : hw_host().log) {
            if (a.write && a.port == 0x3F8) {
                s += (char)a.value;
            }
        }
        return s;
    }
};

void expect_form(uint8_t main, uint8_t title, uint8_t bottom)
{
    std::vector<std::string> rows = expected_form();
    for (int r = 0; r < 25; r++) {
        for (int c = 0; c < 80; c++) {
            uint8_t attr = main;
            if (r == 0 && c <= 27) {
                // Column 15 is the last letter of the name in row 0; it keeps the title's
                // background with foreground 4, so 0x70 gives 0x74.
                attr = c == 15 ? (uint8_t)((title & 0xF0) | 4) : title;
            }
            if (r == 24) {
                attr = bottom;
            }
            ASSERT_EQ((uint8_t)rows[r][c], shadow_buffer[r][c].ch) << "cell (" << r << ", " << c << ")";
            ASSERT_EQ(attr, shadow_buffer[r][c].attr) << "attribute of (" << r << ", " << c << ")";
        }
    }
}

TEST_F(StatusTest, FormCellByCell)
{
    display_init();
    expect_form(0x17, 0x70, 0x71);
    EXPECT_EQ(12, scroll_message_row);
    EXPECT_EQ(1, doubles().cursor_offs);
    EXPECT_EQ(0x17, current_attr);
}

TEST_F(StatusTest, DarkPalette)
{
    dark_mode = true;
    display_init();
    expect_form(0x07, 0x70, 0x70);
    const uint8_t dark[PAL_ROLES] = {0, 7, 7, 0, 7, 0, 7};
    EXPECT_EQ(0, memcmp(dark, palette, sizeof dark));
}

TEST_F(StatusTest, HardwareFacts)
{
    cpu_model = "Example CPU 9000";
    clks_per_msec = 3400000;
    cpuid_info.ext_features_edx = 1u << 29;
    // Cache sizes are in KB: 1280 / 1024 gives 1.25MB. Speeds are in KB/s and change unit in the
    // same way, so 204800 shows as 200 MB/s, 12800 as 12.5 MB/s, and 1000 stays in KB/s. The speed
    // of the second level is not set, which shows as N/A.
    l1_cache = 48;
    l2_cache = 1280;
    l3_cache = 24576;
    l1_cache_speed = 204800;
    l3_cache_speed = 12800;
    ram_speed = 1000;
    num_pm_pages = 262144 - 64;   // 1023.75 MB: rounds to 1024 MB
    display_init();
    EXPECT_EQ("Example CPU 9000", screen_text(0, 30, 45));
    EXPECT_EQ(0x17, screen_attr(0, 30));
    EXPECT_EQ("CLK/Temp: 3400MHz", screen_text(1, 0, 16));
    EXPECT_EQ("L1 Cache:   48KB   200 MB/s ", screen_text(2, 0, 27));
    EXPECT_EQ("L2 Cache: 1.25MB        N/A ", screen_text(3, 0, 27)) << "a level without a measured speed";
    EXPECT_EQ("L3 Cache:   24MB  12.5 MB/s ", screen_text(4, 0, 27));
    EXPECT_EQ("Memory  :    1GB  1000 KB/s ", screen_text(5, 0, 27));
    EXPECT_EQ(" [LM]", screen_text(4, 75, 79));

    display_test_reset();
    cpuid_info.features_edx = 1u << 6;
    num_pm_pages = 4096;
    display_init();
    EXPECT_EQ("[PAE]", screen_text(4, 75, 79));
    EXPECT_EQ("Memory  :   16MB        N/A ", screen_text(5, 0, 27));
}

TEST_F(StatusTest, EccLayoutOfRowEight)
{
    // Set before display_init(), which chooses between the two layouts of row 8.
    ecc_status.enabled = 1;
    display_init();
    std::string row8 = pad80("Using:                                    | Pass:        Err:        ECC:");
    row8[42] = '\xB3';
    EXPECT_EQ(row8, screen_text(8));
    // At the start of a run the engine resets the count (error_init) and has
    // the counters drawn after the fields are blanked; correctable ECC errors
    // are counted on across runs.
    error_count = 0;
    error_count_cecc = 3;
    display_start_run();
    display_error_count();
    EXPECT_EQ("0", screen_text(8, 62, 62));
    EXPECT_EQ("3", screen_text(8, 74, 74));
}

// One processor layout and the two texts it must give: smp_field from column 31 and topology from
// column 5 of row 7. A count of -1 stands for unknown.
struct topology_case {
    const char *name;
    int enabled;
    int32_t cores, threads, tpc, hybrid, pcores, ecores;
    bool htt;
    const char *smp_field;
    const char *topology;
};

TEST_F(StatusTest, CpuTopology)
{
    // Without counts, hyper-threading halves the 8 running CPUs to 4 cores, but an odd 3 is not
    // halved and shows as 3 cores. 16 CPUs at 8 threads a package make 2 sockets with 2 * 4 cores.
    // In the hybrid rows the SMP field agrees with all threads less the E-cores, 20 - 8 = 12 and 6
    // - 4 = 2, and 14 - 8 leaves 6 P-cores.
    const topology_case cases[] = {
        {"plain", 8, 4, 8, 2, 0, -1, -1, true, "8T (PAR)", "4 Cores 8 Threads"},
        {"unknown counts, HT", 8, -1, -1, 1, 0, -1, -1, true, "8T (PAR)", "4 Cores 8 Threads"},
        {"unknown counts, odd", 3, -1, -1, 1, 0, -1, -1, true, "3T (PAR)", "3 Cores 3 Threads"},
        {"two sockets", 16, 4, 8, 2, 0, -1, -1, true, "16T (PAR)", "2S / 8C / 16T"},
        {"many threads", 128, 64, 128, 2, 0, -1, -1, true, "128T (PAR)", "64 Cores (128T)"},
        {"hybrid", 20, 14, 20, 2, 1, 12, 8, true, "12T (PAR)", "6P+8E-Cores (20T)"},
        {"hybrid one P", 6, 5, 6, 2, 1, 1, 4, true, "2T (PAR)", "6 Threads (Hybrid)"},
    };
    for (const topology_case &c : cases) {
        display_test_reset();
        display_init();
        num_enabled_cpus = c.enabled;
        cpuid_info.core_count = c.cores;
        cpuid_info.thread_count = c.threads;
        cpuid_info.threads_per_core = c.tpc;
        cpuid_info.is_hybrid = c.hybrid;
        cpuid_info.pcore_count = c.pcores;
        cpuid_info.ecore_count = c.ecores;
        cpuid_info.features_edx = c.htt ? 1u << 28 : 0;
        display_cpu_topology();
        EXPECT_EQ(c.smp_field, screen_text(7, 31, 31 + (int)strlen(c.smp_field) - 1)) << c.name;
        EXPECT_EQ(c.topology, screen_text(7, 5, 5 + (int)strlen(c.topology) - 1)) << c.name;
    }
    display_test_reset();
    display_init();
    num_enabled_cpus = 128;
    display_cpu_topology();
    // The longest text fills columns 31 to 41, right up to the separator in column 42, so the
    // shorter ones that follow have to blank its tail.
    EXPECT_EQ("128T (PAR) ", screen_text(7, 31, 41));
    smp_enabled = false;
    cpu_mode = 2;
    display_cpu_topology();
    EXPECT_EQ("Disabled   ", screen_text(7, 31, 41)) << "nothing of the longer text left";
    EXPECT_EQ(0xB3, shadow_buffer[7][42].ch);
    num_enabled_cpus = 1;
    smp_enabled = true;
    display_cpu_topology();
    EXPECT_EQ("1T (RR )", screen_text(7, 31, 38));
}

TEST_F(StatusTest, MemoryLine)
{
    display_init();
    imc.type = "DDR5";
    imc.freq = 4800;
    imc.tCL = 40;
    imc.tRCD = 39;
    imc.tRP = 39;
    imc.tRAS = 77;
    post_display_init();
    EXPECT_EQ("IMC: DDR5-4800 / CAS 40-39-39-77", screen_text(8, 0, 31));
    EXPECT_EQ(2, display_mode);
    EXPECT_EQ((std::vector<std::string>{"smbios", "spd", "dmi"}), doubles().smbios_calls);

    // No reset here, so tRCD, tRP and tRAS keep 39, 39 and 77 from the step before. The clock
    // shown is half the transfer rate, 3200 / 2 = 1600, and tCL_dec set to 1 adds .5 to the 22.
    display_init();
    imc.type = "DDR4";
    imc.freq = 3200;
    imc.tCL = 22;
    imc.tCL_dec = 1;
    post_display_init();
    EXPECT_EQ("IMC: 1600MHz (DDR4-3200) CAS 22.5-39-39-77", screen_text(8, 0, 41));

    display_init();
    // With the controller's timings gone the module data is used, and display_mode becomes 1
    // instead of 2. 133 is shown as it is, whereas 6000 below is halved to 3000.
    memset(&imc, 0, sizeof imc);
    ram.freq = 133;
    ram.tCL = 3;
    ram.tRCD = 3;
    ram.tRP = 3;
    ram.tRAS = 6;
    memcpy(ram.type, "SDRAM", 6);
    post_display_init();
    EXPECT_EQ("RAM: 133MHz (SDRAM PC133) CAS 3-3-3-6", screen_text(8, 0, 36));
    EXPECT_EQ(1, display_mode);

    display_init();
    ram.freq = 6000;
    ram.tCL = 30;
    ram.tCL_half = 5;
    memcpy(ram.type, "DDR5\0", 6);
    post_display_init();
    EXPECT_EQ("RAM: 3000MHz (DDR5-6000) CAS 30.5-3-3-6", screen_text(8, 0, 38))
        << "module data always in the clock-rate form above 166";

    display_init();
    memset(&ram, 0, sizeof ram);
    post_display_init();
    EXPECT_EQ(0, display_mode);
    EXPECT_EQ(pad80("Using:                                    | Pass:           Errors:").substr(0, 42),
              screen_text(8, 0, 41));
}

// Lines after the start-up information (the run's notes, trace lines) go
// below its last row instead of over it.
TEST_F(StatusTest, LinesAfterTheStartupInformationGoBelowIt)
{
    display_init();
    scroll_message_row = 11;   // as the start-up leaves it
    // The start-up information is made to end in row 15. scroll_message_row has to follow it
    // there, because a trace line first moves on by one row and so lands in row 16.
    doubles().dmi_last_row = 15;
    post_display_init();
    EXPECT_EQ(15, scroll_message_row);
    do_trace(0, "a note that must be read");
    EXPECT_EQ(" 0  a note that must be read", screen_text(16, 0, 27));
    EXPECT_EQ(" - module line", screen_text(15, 0, 13));

    // Nothing shown: the lines start where they did.
    display_test_reset();
    display_init();
    scroll_message_row = 11;
    post_display_init();
    EXPECT_EQ(11, scroll_message_row);
}

TEST_F(StatusTest, StartOfRunPassAndTest)
{
    display_init();
    // Leftovers of an earlier run, put where display_start_run() must blank or redraw the fields;
    // row 15 is to survive as long as enable_sm is on.
    prints(15, 0, "start-up information");
    prints(7, 50, "12:34:56");
    prints(8, 51, "77");
    prints(8, 68, "1234");
    display_start_run();
    EXPECT_EQ("start-up information", screen_text(15, 0, 19)) << "kept while the module information is on";
    EXPECT_EQ("Time:           Status: Testing", screen_text(7, 44, 74));
    EXPECT_EQ('-', shadow_buffer[7][77].ch);
    EXPECT_EQ("Pass:  0        Errors:            ", screen_text(8, 44, 78))
        << "the error count is the error display's to draw";

    enable_sm = false;
    display_start_run();
    EXPECT_EQ(std::string(80, ' '), screen_text(15));
    // One row above the message area, because scroll() moves on before a line is printed: the
    // first one then goes to row 12.
    EXPECT_EQ(11, scroll_message_row);

    printf(1, 39, "%s", "########");
    display_start_pass();
    EXPECT_EQ("  0%", screen_text(1, 34, 37));
    EXPECT_EQ(std::string(41, ' '), screen_text(1, 39, 79));

    strcpy(test_list[7].name, "[Modulo 20, random pattern]            ");
    test_num = 7;
    prints(4, 39, "0x12345678 - 0x87654321 of 16GB");
    prints(4, 75, " [LM]");
    test_bar_length = 3;
    display_start_test();
    EXPECT_EQ("  0%", screen_text(2, 34, 37));
    EXPECT_EQ("7 ", screen_text(3, 36, 37));
    EXPECT_EQ("[Modulo 20, random pattern]            ", screen_text(3, 39, 77));
    EXPECT_EQ(std::string(36, ' '), screen_text(4, 39, 74));
    EXPECT_EQ(" [LM]", screen_text(4, 75, 79));
    EXPECT_EQ(0, test_bar_length);
}

TEST_F(StatusTest, CpuTemperatureEndsInColumn26)
{
    display_init();
    // Readings are taken one per call; the fourth call finds none left and counts as a failure.
    doubles().cpu_temps = {105, 5, -12};
    display_temperature();
    display_temperature();
    // The second reading, 5, is shown against the highest so far, 105. The literal is split after
    // \xF8 because C is a hex digit and would be taken into the escape.
    EXPECT_EQ("  5/105\xF8" "C ", screen_text(1, 18, 27));
    EXPECT_EQ(105, max_cpu_temp);
    max_cpu_temp = 40;
    display_temperature();
    EXPECT_EQ(" -12/40\xF8" "C ", screen_text(1, 18, 27));
    EXPECT_EQ('|', shadow_buffer[1][28].ch == 0xB3 ? '|' : '?');
    // A later failed reading leaves the field and the option alone.
    display_temperature();
    EXPECT_TRUE(enable_temp_cpu);
    EXPECT_EQ(" -12/40\xF8" "C ", screen_text(1, 18, 27));
}

TEST_F(StatusTest, CpuTemperatureNeverReadAfterAFirstFailure)
{
    display_init();
    display_temperature();
    EXPECT_FALSE(enable_temp_cpu);
    // A reading is available now, but the first failure has switched the option off, so it must
    // still be in the queue afterwards.
    doubles().cpu_temps = {50};
    display_temperature();
    EXPECT_EQ(1u, doubles().cpu_temps.size());
    EXPECT_EQ("CLK/Temp:   N/A         N/A ", screen_text(1, 0, 27)) << "no sensor";
}

TEST_F(StatusTest, ModuleTemperatures)
{
    display_init();
    enable_temp_cpu = false;
    dmi_memory_device_type = 0x22;
    // The second value picks the row, 13 + 0 here and 13 + 1 for slot 5. Slot 6 has 0 as its last
    // value, so its reading of 50 is not shown.
    ram_slot_info[2] = {2, 0, 1, 1};
    ram_slot_info[5] = {5, 1, 1, 1};
    ram_slot_info[6] = {6, 2, 1, 0};
    doubles().ram_temps = {{2, 41}, {5, 38}, {6, 50}};
    display_temperature();
    EXPECT_EQ("41\xF8" "C", screen_text(13, 76, 79));
    EXPECT_EQ("38\xF8" "C", screen_text(14, 76, 79));
    EXPECT_EQ("    ", screen_text(15, 76, 79)) << "no sensor hub";

    clear_screen_region(13, 0, 14, 79);
    strcpy(cpuid_info.brand_id, "Loongson-3A6000");
    display_temperature();
    EXPECT_EQ("    ", screen_text(13, 76, 79));
}

TEST_F(StatusTest, BannerSavesAndRestoresWhatWasUnderIt)
{
    display_init();
    for (int r = 12; r <= 22; r++) {
        printf(r, 0, "line %i of the message area, long enough to pass under the banner", r);
    }
    std::vector<std::string> before;
    for (int r = 0; r < 25; r++) {
        before.push_back(screen_text(r));
    }
    display_big_status(false);
    EXPECT_TRUE(big_status_displayed);
    EXPECT_EQ("#######     ##      ######   ##     ", screen_text(13, 23, 58));
    EXPECT_EQ("##       ##    ##   ######   ###### ", screen_text(19, 23, 58));
    EXPECT_EQ(std::string(36, ' '), screen_text(20, 23, 58));
    EXPECT_EQ("Press any key to remove this banner ", screen_text(21, 23, 58));
    // The banner covers rows 12 to 22 and columns 18 to 61, with a blank margin around the
    // letters. Column 62 is the first one outside it.
    EXPECT_EQ(std::string(44, ' '), screen_text(12, 18, 61));
    EXPECT_EQ(0x04, screen_attr(13, 23));
    EXPECT_EQ(0x04, screen_attr(22, 61));
    EXPECT_EQ(0x17, screen_attr(22, 62));
    EXPECT_EQ(0x17, current_attr);

    // A second banner is refused while one is up. Saving again would store the banner itself as
    // the text beneath it, and the message area would be lost on restore.
    display_big_status(true);   // one at a time
    EXPECT_EQ("#######     ##      ######   ##     ", screen_text(13, 23, 58));

    restore_big_status();
    EXPECT_FALSE(big_status_displayed);
    for (int r = 0; r < 25; r++) {
        EXPECT_EQ(before[r], screen_text(r)) << "row " << r;
    }
    EXPECT_EQ(0x17, screen_attr(13, 23));

    display_big_status(true);
    EXPECT_EQ("######      ##      #####    #####  ", screen_text(13, 23, 58));
    EXPECT_EQ(0x02, screen_attr(13, 23));
    restore_big_status();

    enable_big_status = false;
    display_big_status(true);
    EXPECT_FALSE(big_status_displayed);

    display_test_reset();
    dark_mode = true;
    display_init();
    display_big_status(true);
    EXPECT_EQ(0x72, screen_attr(13, 23)) << "dark mode: green on grey";
}

TEST_F(StatusTest, ScrollLockWordNamesWhatSpaceWillDo)
{
    display_init();
    set_scroll_lock(true);
    EXPECT_EQ("Scroll unlock", screen_text(24, 41, 53));
    EXPECT_EQ(0x71, screen_attr(24, 50));
    toggle_scroll_lock();
    EXPECT_FALSE(scroll_lock);
    // The shorter word is followed by two blanks, or the end of the longer one would stay behind.
    EXPECT_EQ("Scroll lock  ", screen_text(24, 41, 53));
    EXPECT_EQ(0x17, current_attr);
}

// What changes outside the periodic refresh reaches the serial mirror too:
// the banner, the scroll-lock word and, while the master waits for Enter,
// the message area with the single-step hint.
TEST_F(StatusTest, BannerScrollLockAndWaitsAreMirrored)
{
    display_init();
    // Switched on only after display_init(), and the log is cleared, so just the banner's own
    // output is looked at. Terminal positions count from 1: row 12, column 18 of the screen is
    // 13;19 in the escape sequence.
    enable_tty = true;
    tty_ready = true;
    hw_host().log.clear();
    display_big_status(true);
    std::string sent = tty_sent();
    EXPECT_NE(std::string::npos, sent.find("\x1b[13;19H")) << "from the banner's first row";
    EXPECT_NE(std::string::npos, sent.find("\x1b[23;19H")) << "to its last";
    EXPECT_NE(std::string::npos, sent.find("Press any key to remove this banner"));
    restore_big_status();

    hw_host().log.clear();
    set_scroll_lock(true);
    EXPECT_EQ("\x1b[25;49H\x1b[7munlock", tty_sent());
    hw_host().log.clear();
    set_scroll_lock(false);
    EXPECT_EQ("\x1b[25;49H\x1b[7mlock  ", tty_sent());

    set_scroll_lock(true);
    scroll_message_row = 23;
    prints(23, 0, "the last error line");
    hw_host().log.clear();
    std::string during;
    // Key '1' opens the menu while scroll() is waiting, and the callback copies the output at that
    // moment; once Enter has been taken the hint is gone.
    doubles().on_menu = [&] { during = tty_sent(); };
    doubles().keys = {'1', '\n'};
    scroll();
    EXPECT_NE(std::string::npos, during.find("\x1b[24;1Hthe last error line")) << during;
    EXPECT_NE(std::string::npos, during.find("<Enter> Single step")) << during;
    EXPECT_NE(std::string::npos, tty_sent().find("\x1b[25;57H\x1b[7m                        "))
        << "the hint's removal";

    // Without the console, nothing is sent.
    enable_tty = false;
    hw_host().log.clear();
    display_big_status(false);
    set_scroll_lock(false);
    EXPECT_EQ("", tty_sent());
}

TEST_F(StatusTest, ScrollAdvancesUntilTheAreaIsFull)
{
    display_init();
    scroll_message_row = 11;
    scroll();
    EXPECT_EQ(12, scroll_message_row);
    scroll_message_row = 22;
    scroll();
    EXPECT_EQ(23, scroll_message_row);
    for (int r = 10; r <= 23; r++) {
        printf(r, 0, "row %i", r);
    }
    doubles().my_cpu = 1;   // not the master: never waits
    scroll_lock = true;
    scroll();
    EXPECT_EQ(23, scroll_message_row);
    EXPECT_EQ("row 10", screen_text(10, 0, 5));
    EXPECT_EQ("row 11", screen_text(11, 0, 5));
    // At row 23 the area from row 12 down moves up by one: row 12 is lost, row 13 takes its place,
    // and rows 10 and 11 stay.
    EXPECT_EQ("row 13", screen_text(12, 0, 5));
    EXPECT_EQ("row 23", screen_text(22, 0, 5));
    EXPECT_EQ(std::string(80, ' '), screen_text(23));
    EXPECT_EQ(0x17, screen_attr(23, 0));
    EXPECT_EQ("9.00.5be27.x32", screen_text(24, 64, 77)) << "no hint for a CPU that does not wait";
}

TEST_F(StatusTest, MasterWaitsForEnterWithScrollLock)
{
    display_init();
    set_scroll_lock(true);
    scroll_message_row = 23;
    // 0 stands for no key yet and q means nothing here, so both are passed over. Enter lets one
    // line through, and z must stay in the queue, which shows that reading stops there.
    doubles().keys = {0, 0, 'q', '\n', 'z'};
    scroll();
    EXPECT_EQ((std::deque<uint8_t>{'z'}), doubles().keys) << "Enter releases exactly one line";
    EXPECT_FALSE(scroll_wait);
    EXPECT_EQ(std::string(24, ' '), screen_text(24, 56, 79)) << "hint and version text removed";
    EXPECT_EQ(0x71, screen_attr(24, 60));
    EXPECT_EQ(0x17, current_attr);

    // The lock is still on after Enter, so this call waits again, and space ends the wait by
    // switching the lock off.
    doubles().keys = {' '};
    scroll();
    EXPECT_FALSE(scroll_lock) << "space unlocks and lets the line through";
    EXPECT_TRUE(doubles().keys.empty());

    doubles().keys = {};
    scroll();   // lock off: one look at the keyboard, no waiting
    EXPECT_EQ(23, scroll_message_row);
}

TEST_F(StatusTest, HintShownWhileWaiting)
{
    display_init();
    set_scroll_lock(true);
    scroll_message_row = 23;
    std::string during;
    doubles().on_menu = [&] { during = screen_text(24, 56, 79); };
    doubles().keys = {'1', '\n'};
    scroll();
    EXPECT_EQ("<Enter> Single step     ", during);
    EXPECT_EQ(1, doubles().menus);
    EXPECT_EQ(std::string(24, ' '), screen_text(24, 56, 79));
}

TEST_F(StatusTest, TraceLines)
{
    display_init();
    spinlock_t lock = 0;
    error_mutex = &lock;
    scroll_message_row = 11;
    do_trace(3, "starting CPU %i of %i", 3, 8);
    // The CPU number is right-aligned in two columns and the text starts in column 4. The line
    // goes to row 12 because do_trace() moves on from row 11 first.
    EXPECT_EQ(" 3  starting CPU 3 of 8", screen_text(12, 0, 22));
    do_trace(12, "%s", "all other CPUs started");
    EXPECT_EQ("12  all other CPUs started", screen_text(13, 0, 25));
    EXPECT_EQ(0, lock) << "lock released";
    EXPECT_EQ(2, doubles().lock_takes) << "each trace line under the error lock";
}

}  // namespace
