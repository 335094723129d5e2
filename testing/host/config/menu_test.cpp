// The start prompt and the configuration menu: exact screens, key handling,
// number entry, refusals and the bail / restart rules.
#include <gtest/gtest.h>
#include <setjmp.h>

#include <string.h>

#include <functional>
#include <ostream>
#include <string>

#include "config/cmdline.h"
#include "config/menu.h"
#include "display_double.h"
#include "doubles.h"
#include "report_double.h"
#include "serial_double.h"
#include "support/hw_host.h"
#include "usb/usb.h"

namespace {

// Drives initial_config and config_menu with scripted keys and compares screen cells,
// configuration globals and recorded serial regions with exact expectations. Menu::run queues the
// keys on the fake serial line and calls the code under setjmp; the doubles jump back out when no
// key is left or reboot is called, so a menu that waits for input can be examined while still
// open. The screen starts filled with '#', which makes a cell drawn outside its area show up. '1'
// to '9' stand for F1 to F9 and '0' for F10, except while a number is being typed, when they are
// digits.
const std::string H(1, (char)0xC4);     // horizontal line
const std::string DJ(1, (char)0xC2);    // down junction
const std::string UJ(1, (char)0xC1);    // up junction
const std::string CORNER(1, (char)0xC0);

std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++) {
        r += s;
    }
    return r;
}

class Menu : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_doubles_reset();
        fake_report_reset();
        // Also sets num_available_cpus to 1 and clears cpuid_info, so the CPU count below, and
        // whatever a test changes in either, must come after it.
        fake_screen_reset('#', 0x17);
        fake_serial.reset();
        fake_usleep_total = 0;
        fake_usleep_calls = 0;
        enable_tty = true;   // keys come over the serial line
        keyboard_types = 0;
        num_available_cpus = 4;
        for (int i = 0; i < MAX_CPUS; i++) {
            cpu_state[i] = 1;
        }
        // Page numbers of 4 KB: 0 to 640 KB, then 1 MB to 4 GB. The hole between 0xA0 and 0x100 is
        // what the page counts in the address range tests leave out.
        pm_map[0] = {0, 0xA0};
        pm_map[1] = {0x100, 0x100000};
        pm_map_size = 2;
        pm_limit_lower = 0;
        pm_limit_upper = 0x100000;
        // Comes last because the count depends on the map and the limits set just above.
        count_test_pages();
    }

    // Runs f with the keys waiting on the serial line; with freeze, the run
    // stops at the first poll that finds no key left, so that the screen
    // shows what the menu shows while it waits.
    int run(const std::string &keys, const std::function<void()> &f, bool freeze = true)
    {
        // The keys are queued before f starts, so f finds them without waiting.
        fake_serial.send(keys);
        fake_freeze_when_idle = freeze;
        jmp_buf env;
        // Gives tty_get_char, usleep and reboot a way out of f. Even without freeze a loop that
        // sleeps for ever ends here, with RUN_WAITING after a million sleeps.
        fake_escape = &env;
        // The first pass gives 0 and runs f; a jump from a double arrives here again with its own
        // code and skips f. If f returns normally the 0 stays, which the tests know as
        // RUN_RETURNED.
        int result = setjmp(env);
        if (result == 0) {
            f();
        }
        // env ends with this function, so no double may jump to it afterwards.
        fake_escape = nullptr;
        fake_freeze_when_idle = false;
        return result;
    }
    int menu(const std::string &keys, bool initial = true)
    {
        // initial selects the menu shown before testing; false gives the one shown while tests
        // run, with fewer entries.
        return run(keys, [initial] { config_menu(initial); });
    }

    static std::string win(int row)
    {
        // Text of one window row without its trailing blanks, so an empty row compares equal to
        // "". Leading blanks stay and fix the column of each text.
        return fake_row_trimmed(row, MENU_LEFT, MENU_RIGHT);
    }
    static int fg(int row, int col)
    {
        // The low four bits are the foreground colour. The tests expect 7 for normal text, 8 for
        // an entry that is switched off and 6 for a refusal.
        return shadow_buffer[row][col].attr & 0x0F;
    }
};

// --- initial_config ---

TEST_F(Menu, StartPromptTexts)
{
    // Without the pause initial_config draws the prompt and returns, so it can be called directly
    // instead of through run.
    pause_at_start = false;
    initial_config();
    EXPECT_EQ(fake_row(18, 5, 74), "Press <F1> to configure, <F2> to disable SMP, <Enter> to start testing");
    EXPECT_EQ(fake_row(18, 0, 4), "#####");
    EXPECT_EQ(fake_row(18, 75, 79), "#####");

    fake_screen_reset('#');
    // fake_screen_reset has put the count back to 1, and with one CPU initial_config would switch
    // SMP off by itself.
    num_available_cpus = 4;
    smp_enabled = false;
    initial_config();
    // "enable" is one letter shorter than "disable", so the text must end in a blank that covers
    // the last letter of the longer prompt.
    EXPECT_EQ(fake_row(18, 5, 74), "Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing ");
}

TEST_F(Menu, StartPromptReachesTheSerialConsole)
{
    pause_at_start = false;
    initial_config();
    ASSERT_EQ(fake_tty_regions.size(), 1u);
    EXPECT_EQ(fake_tty_regions[0].row1, 18);
    EXPECT_EQ(fake_tty_regions[0].col1, 0);
    EXPECT_EQ(fake_tty_regions[0].row2, 18);
    EXPECT_EQ(fake_tty_regions[0].col2, 79);

    fake_tty_regions.clear();
    enable_tty = false;
    initial_config();
    EXPECT_TRUE(fake_tty_regions.empty());
}

TEST_F(Menu, NopauseStartsAtOnce)
{
    pause_at_start = false;
    fake_serial.send("1");
    initial_config();
    EXPECT_EQ(fake_usleep_calls, 0);
    EXPECT_EQ(fake_serial.pending.size(), 1u);   // no key was read
}

TEST_F(Menu, WithoutAKeyTestingStartsAfterThreeSeconds)
{
    // freeze is off here: with it the run would stop at the first poll without a key and the
    // countdown would never be seen.
    EXPECT_EQ(run("", [] { initial_config(); }, false), RUN_RETURNED);
    EXPECT_EQ(fake_usleep_calls, 3000);
    // 3000 sleeps of 1000 microseconds make the three seconds.
    EXPECT_EQ(fake_usleep_total, 3000000u);
}

TEST_F(Menu, EnterStartsAtOnce)
{
    EXPECT_EQ(run("\r", [] { initial_config(); }, false), RUN_RETURNED);
    EXPECT_EQ(fake_usleep_calls, 1);
}

TEST_F(Menu, OneCpuDisablesSmp)
{
    num_available_cpus = 1;
    pause_at_start = false;
    initial_config();
    EXPECT_FALSE(smp_enabled);
}

TEST_F(Menu, F2TogglesSmpAndRestartsTheWait)
{
    fake_serial.send_after(5000, '2');   // half a second after the prompt
    // The key comes after roughly 500 of the one-millisecond sleeps. Had the countdown simply gone
    // on, the total would be 3000, hence the check for more than that.
    EXPECT_EQ(run("", [] { initial_config(); }, false), RUN_RETURNED);
    EXPECT_FALSE(smp_enabled);
    EXPECT_EQ(fake_row(18, 5, 74), "Press <F1> to configure, <F2> to enable SMP, <Enter> to start testing ");
    EXPECT_GT(fake_usleep_calls, 3000);   // the count began again after the key
}

TEST_F(Menu, SpaceTogglesTheScrollLock)
{
    // The Enter after the space ends the prompt, as the space itself does not start the tests.
    run(" \r", [] { initial_config(); }, false);
    EXPECT_EQ(fake_scroll_lock_toggles, 1);
}

TEST_F(Menu, EscapeReboots)
{
    // A value other than 11 shows that the message area was really cleared, since
    // clear_message_area sets it to 11.
    scroll_message_row = 17;
    // The reboot double leaves through longjmp, as a real reboot does not return to its caller.
    EXPECT_EQ(run("\x1b", [] { initial_config(); }, false), RUN_REBOOTED);
    EXPECT_EQ(fake_reboots, 1);
    EXPECT_EQ(scroll_message_row, 11);
    EXPECT_EQ(fake_row_trimmed(18), "                                  Rebooting...");
    for (int r = 10; r <= 23; r++) {
        if (r != 18) {
            EXPECT_EQ(fake_row_trimmed(r), "") << r;
        }
    }
    // Row 9 keeps its fill, so the clearing began at row 10 and not above it.
    EXPECT_EQ(fake_row(9, 0, 3), "####");
    ASSERT_FALSE(fake_tty_regions.empty());
    EXPECT_EQ(fake_tty_regions.back().row1, 10);
    EXPECT_EQ(fake_tty_regions.back().row2, 23);
}

TEST_F(Menu, F1OpensTheMenuBeforeTesting)
{
    EXPECT_EQ(run("1", [] { initial_config(); }), RUN_WAITING);
    EXPECT_EQ(win(4), "   Settings:");
    EXPECT_EQ(win(13), "     <F8>  Boot options");
}

// --- main menu ---

TEST_F(Menu, MainMenuBeforeTesting)
{
    EXPECT_EQ(menu(""), RUN_WAITING);
    const char *expected[] = {
        "",
        "   Settings:",
        "",
        "     <F1>  Test selection",
        "     <F2>  Address range",
        "     <F3>  CPU sequencing mode",
        "     <F4>  Error reporting mode",
        "     <F5>  CPU selection",
        "     <F6>  CPU Temperature disable",
        "     <F7>  RAM Temperature disable",
        "     <F8>  Boot options",
        "     <F10> Exit menu",
        "", "", "", "", "", "",
    };
    // The array holds one text for each of the 18 rows from 3 to 20, so the index is the row less
    // 3. The empty entries at the end check that the unused part of the window is blank.
    for (int r = 3; r <= 20; r++) {
        EXPECT_EQ(win(r), expected[r - 3]) << "row " << r;
    }
    // The window is black; outside it nothing changed.
    EXPECT_EQ(shadow_buffer[3][21].attr >> 4, 0);
    EXPECT_EQ(shadow_buffer[20][58].attr >> 4, 0);
    // The window covers columns 21 to 58, 38 in all; the fill must be intact on its four sides.
    EXPECT_EQ(fake_row(3, 0, 20), std::string(21, '#'));
    EXPECT_EQ(fake_row(20, 59, 79), std::string(21, '#'));
    EXPECT_EQ(fake_row(2, 21, 58), std::string(38, '#'));
    EXPECT_EQ(fake_row(21, 21, 58), std::string(38, '#'));
    EXPECT_EQ(fg(10, 26), 7);
}

TEST_F(Menu, MainMenuDuringTesting)
{
    menu("", false);
    EXPECT_EQ(win(10), "     <F5>  Skip current test");
    // No USB drive or controller is known after SetUp, so the F6 line is left out and F10 moves up
    // to row 11.
    EXPECT_EQ(win(11), "     <F10> Exit menu");
    EXPECT_EQ(win(12), "");
}

// The F6 line during testing: the drive's name (cut to 19 characters) when
// a named drive is known, a plain line for an unnamed drive or a host
// controller alone, nothing without either.
struct f6_case {
    // Becomes the name of the test instance, so it may hold only letters, digits and underscores
    // and must differ from case to case.
    const char *what;
    bool drive;
    // Copied to usb_msd_name. An empty string stands for a drive that gave no name, which selects
    // the plain line.
    const char *name;
    bool hcd;
    const char *line;   // row 11; null: no F6 line, F10 on row 11
};

// googletest calls this to print the parameter, which otherwise would appear as raw bytes.
void PrintTo(const f6_case &c, std::ostream *os) { *os << c.what; }

class MenuF6 : public Menu, public ::testing::WithParamInterface<f6_case> {};

TEST_P(MenuF6, SaveLine)
{
    const f6_case &c = GetParam();
    usb_mass_storage_found = c.drive;
    strcpy(usb_msd_name, c.name);
    fake_hcd_available = c.hcd;
    menu("", false);
    // Without a save line F10 takes its row; with one F10 is pushed down to row 12.
    if (c.line == nullptr) {
        EXPECT_EQ(win(11), "     <F10> Exit menu");
        EXPECT_EQ(win(12), "");
    } else {
        EXPECT_EQ(win(11), c.line);
        EXPECT_EQ(win(12), "     <F10> Exit menu");
    }
    // Nothing is drawn outside the window.
    EXPECT_EQ(fake_row(11, 59, 79), std::string(21, '#'));
}

const f6_case F6_CASES[] = {
    {"named_drive", true, "QEMU HARDDISK", true, "     <F6>  Save to QEMU HARDDISK"},
    {"long_name_cut", true, "SanDisk Ultra Fit USB 3.1", true, "     <F6>  Save to SanDisk Ultra Fit U"},
    {"unnamed_drive", true, "", false, "     <F6>  Save results to USB"},
    {"controller_only", false, "", true, "     <F6>  Save results to USB"},
    {"neither", false, "", false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Usb, MenuF6, ::testing::ValuesIn(F6_CASES),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Menu, F6SavesAndRedrawsTheMenu)
{
    fake_hcd_available = true;
    // The run ends at the poll after the save, so the menu seen below is the one drawn again.
    menu("6", false);
    EXPECT_EQ(fake_saves, 1);
    EXPECT_EQ(win(11), "     <F6>  Save results to USB");
    EXPECT_EQ(win(17), "") << "the menu is drawn again after the save";
    EXPECT_FALSE(bail);
    EXPECT_FALSE(restart);
}

TEST_F(Menu, F6WithoutUsbDoesNothing)
{
    menu("6", false);
    EXPECT_EQ(fake_saves, 0);
    // The same key on the menu before testing toggles a setting, so no save may be counted there
    // either.
    menu("6", true);   // before testing F6 is the CPU temperature switch
    EXPECT_EQ(fake_saves, 0);
}

TEST_F(Menu, CpuSelectionGreyWithoutSmp)
{
    smp_enabled = false;
    // The key is ignored, so the run stops in the main menu with its title still in row 4; the
    // entry stays visible in grey.
    menu("5");   // does nothing while SMP is off
    EXPECT_EQ(win(10), "     <F5>  CPU selection");
    EXPECT_EQ(fg(10, 26), 8);
    EXPECT_EQ(fg(11, 26), 7);
    EXPECT_EQ(win(4), "   Settings:");
}

TEST_F(Menu, TemperatureLinesNameWhatTheKeyWillDo)
{
    menu("6");
    EXPECT_FALSE(enable_temp_cpu);
    EXPECT_EQ(win(11), "     <F6>  CPU Temperature enable");
    EXPECT_EQ(shadow_buffer[11][55].ch, ' ');
    SetUp();
    // Two presses bring the setting back to its start value, and the text has to follow. Neither
    // switch asks for a restart.
    menu("77");
    EXPECT_TRUE(enable_temp_ram);
    EXPECT_EQ(win(12), "     <F7>  RAM Temperature disable");
    EXPECT_FALSE(restart);
}

TEST_F(Menu, LeavingRestoresTheWindow)
{
    for (int r = 0; r < 25; r++) {
        for (int c = 0; c < 80; c++) {
            // Gives neighbouring cells different characters and colours, so that a window restored
            // one cell off, or without its attributes, would be noticed.
            shadow_buffer[r][c] = {(uint8_t)('A' + (r + c) % 26), (uint8_t)(0x10 | (c % 16))};
        }
    }
    screen_cell before[25][80];
    memcpy(before, shadow_buffer, sizeof before);
    current_attr = 0x17;
    // F1 opens the test selection, the first F10 leaves it and the second leaves the main menu.
    EXPECT_EQ(menu("1" "0" "0"), RUN_RETURNED);
    EXPECT_EQ(memcmp(before, shadow_buffer, sizeof before), 0);
    EXPECT_EQ(current_attr >> 4, palette[0]);
    EXPECT_FALSE(restart);
    EXPECT_FALSE(bail);
    ASSERT_FALSE(fake_tty_regions.empty());
    // The last region sent is the whole window, so the serial console gets the restored screen as
    // well.
    const region_call &last = fake_tty_regions.back();
    EXPECT_EQ(last.row1, 3);
    EXPECT_EQ(last.col1, 21);
    EXPECT_EQ(last.row2, 20);
    EXPECT_EQ(last.col2, 58);
}

TEST_F(Menu, DarkModeBackgroundComesBackOnLeaving)
{
    // The background on leaving must come from the palette as it is at that time: 0 gives black,
    // and the second run with 1 gives blue again.
    palette[0] = 0;
    menu("0");
    EXPECT_EQ(current_attr >> 4, 0);
    palette[0] = 1;
    menu("0");
    EXPECT_EQ(current_attr >> 4, 1);
}

TEST_F(Menu, SkipCurrentTestBailsWithoutRestart)
{
    // The key leaves the menu at once, without F10. bail alone ends the current test; restart
    // would begin the whole run again.
    EXPECT_EQ(menu("5", false), RUN_RETURNED);
    EXPECT_TRUE(bail);
    EXPECT_FALSE(restart);
}

TEST_F(Menu, F8DuringTestingLeaves)
{
    EXPECT_EQ(menu("8", false), RUN_RETURNED);
    EXPECT_FALSE(bail);
}

TEST_F(Menu, EarlierRestartStillBails)
{
    // A restart that was already pending must set bail on the way out even though nothing was
    // changed in this visit.
    restart = true;
    menu("0", false);
    EXPECT_TRUE(bail);
}

TEST_F(Menu, KeysThatDoNothingWaitAMillisecond)
{
    menu("9xz");
    // One sleep for each of the three keys; the fourth poll finds the line empty and ends the run
    // before another sleep.
    EXPECT_EQ(fake_usleep_calls, 3);
}

TEST_F(Menu, EveryKeyIsMirrored)
{
    menu("1");
    size_t after_one = fake_tty_regions.size();
    EXPECT_GE(after_one, 2u);   // main menu, then the test selection
    for (const region_call &r : fake_tty_regions) {
        EXPECT_EQ(r.row1, 3);
        EXPECT_EQ(r.col2, 58);
    }
}

// --- test selection ---

TEST_F(Menu, TestSelectionScreen)
{
    menu("1");
    EXPECT_EQ(win(4), "   Test Selection:");
    EXPECT_EQ(win(6), "     <F1>  Clear selection");
    EXPECT_EQ(win(7), "     <F2>  Remove one test");
    EXPECT_EQ(win(8), "     <F3>  Add one test");
    EXPECT_EQ(win(9), "     <F4>  Add test range");
    EXPECT_EQ(win(10), "     <F5>  Add all tests");
    EXPECT_EQ(win(11), "     <F10> Exit menu");
    EXPECT_EQ(win(13), "   Current selection:");
    // One column for each test: "0" stands above test 0, eleven line characters above tests 1 to
    // 11, and the closing "11" lies past the marks. Tests 1 and 11 are off at the start.
    EXPECT_EQ(win(14), "   0" + repeat(H, 11) + "11");
    EXPECT_EQ(win(15), "   *.*********.");
    EXPECT_EQ(win(16), "");
    EXPECT_EQ(win(17), "");
}

TEST_F(Menu, ClearingAllTestsCannotBeLeft)
{
    // Clears the list and then tries to leave. F10 is refused, so the selection is still open when
    // the keys run out.
    EXPECT_EQ(menu("1" "1" "0"), RUN_WAITING);
    EXPECT_EQ(win(15), "   ............");
    EXPECT_EQ(win(17), "   You must select at least one test");
    EXPECT_EQ(fg(17, 24), 6);
    EXPECT_EQ(win(4), "   Test Selection:");

    // Adds all tests and leaves both menus. The empty selection from the first run is kept, as
    // SetUp is not called in between.
    fake_serial.send("1" "5" "0" "0");
    jmp_buf env;
    fake_escape = &env;
    fake_freeze_when_idle = true;
    int result = setjmp(env);
    if (result == 0) {
        config_menu(true);   // a fresh menu: the keys above go on from here
    }
    fake_escape = nullptr;
    EXPECT_EQ(result, RUN_RETURNED);
    for (int i = 0; i < NUM_TEST; i++) {
        EXPECT_TRUE(test_list[i].enabled);
    }
    EXPECT_TRUE(restart);
    EXPECT_TRUE(bail);
}

TEST_F(Menu, RemoveAndAddOneTest)
{
    // Three steps: open the selection, choose "Remove one test", then type 5 and Enter. Inside the
    // entry the 5 is a digit and not F5.
    menu("1" "2" "5\r");
    EXPECT_FALSE(test_list[5].enabled);
    EXPECT_EQ(win(15), "   *.***.*****.");
    EXPECT_EQ(win(17), "");
    EXPECT_TRUE(restart);

    SetUp();
    menu("1" "3" "11\r");
    EXPECT_TRUE(test_list[11].enabled);
    EXPECT_EQ(win(15), "   *.**********");
}

TEST_F(Menu, NumberEntryShowsThePromptAndTheTypedDigits)
{
    // The line ends after one digit without Enter, so the entry is frozen while it waits for more.
    menu("1" "2" "1");
    EXPECT_EQ(win(17), "   Enter test #1");
    // The prompt's 12 characters fill columns 24 to 35, the digit stands in 36 and column 37 is
    // still blank.
    EXPECT_EQ(fake_row(17, 24, 37), "Enter test #1 ");
}

TEST_F(Menu, InvalidTestNumberChangesNothing)
{
    // Tests run from 0 to 11, so 12 is the first number past the end.
    menu("1" "2" "12\r");
    EXPECT_EQ(win(17), "   Invalid test number");
    EXPECT_EQ(fg(17, 24), 6);
    EXPECT_FALSE(restart);
    EXPECT_TRUE(test_list[0].enabled);
    EXPECT_EQ(win(15), "   *.*********.");
}

TEST_F(Menu, TestRange)
{
    // Clears first, so that the five marks for 3 to 7, both ends included, come from the range
    // alone.
    menu("1" "1" "4" "3\r" "7\r");
    EXPECT_EQ(win(15), "   ...*****....");
    EXPECT_EQ(win(17), "");
    EXPECT_TRUE(restart);
}

// Keys typed after the one that opens the selection, and the refusal they must cause. The CPU
// selection test uses it too.
struct range_case {
    const char *keys;
    const char *message;
};

TEST_F(Menu, TestRangeRefusals)
{
    // A first number past the end is refused on its own, before the last one is asked for. A last
    // number below the first or past the end makes the range invalid.
    const range_case cases[] = {
        {"4" "12\r", "   Invalid test number"},
        {"4" "7\r" "3\r", "   Invalid test range"},
        {"4" "3\r" "12\r", "   Invalid test range"},
    };
    for (const range_case &c : cases) {
        SetUp();
        menu(std::string("1") + c.keys);
        EXPECT_EQ(win(17), c.message) << c.keys;
        EXPECT_FALSE(restart) << c.keys;
        EXPECT_EQ(win(15), "   *.*********.") << c.keys;
    }
}

TEST_F(Menu, RangeEntryPromptsAtTheirColumns)
{
    menu("1" "4" "3");
    EXPECT_EQ(win(17), "   Enter first test #3");
    SetUp();
    // The second prompt takes the row of the first and is one character shorter, so nothing of the
    // old text may remain.
    menu("1" "4" "3\r" "9");
    EXPECT_EQ(win(17), "   Enter last test #9");
}

// --- address range ---

TEST_F(Menu, AddressRangeScreen)
{
    menu("2");
    EXPECT_EQ(win(4), "   Address Range:");
    EXPECT_EQ(win(6), "     <F1>  Set lower limit");
    EXPECT_EQ(win(7), "     <F2>  Set upper limit");
    EXPECT_EQ(win(8), "     <F3>  Test all memory");
    EXPECT_EQ(win(9), "     <F10> Exit menu");
    EXPECT_EQ(win(11), "   Current range: 0KB - 4GB");
}

TEST_F(Menu, UpperLimitOneGigabyte)
{
    menu("2" "2" "1g\r");
    // The limits count 4 KB pages: 2^30 / 2^12 = 262144.
    EXPECT_EQ(pm_limit_upper, 262144u);
    EXPECT_EQ(win(11), "   Current range: 0KB - 1GB");
    // 160 pages below the hole and 262144 - 256 above it, 262048 in all.
    EXPECT_EQ(num_pages_to_test, 0xA0u + (262144u - 0x100u));
    EXPECT_TRUE(restart);
}

TEST_F(Menu, LowerLimitInHex)
{
    menu("2" "1" "0x100000\r");
    // The typed value is in bytes: 0x100000 is 1 MB, or 256 pages. In pm_limit_upper the same
    // number counts pages and means 4 GB. The first segment ends at page 0xA0 and drops out of the
    // count.
    EXPECT_EQ(pm_limit_lower, 256u);
    EXPECT_EQ(win(11), "   Current range: 1MB - 4GB");
    EXPECT_EQ(num_pages_to_test, 0x100000u - 0x100u);
    EXPECT_EQ(win(13), "   Enter lower limit: 0x100000");
}

TEST_F(Menu, LimitRefusals)
{
    // 0x40000 pages are 1 GB, the very limit typed next, so equal limits are refused too and not
    // just reversed ones.
    pm_limit_upper = 0x40000;
    menu("2" "1" "1g\r");
    EXPECT_EQ(win(13), "   Lower must be less than upper");
    EXPECT_EQ(pm_limit_lower, 0u);
    EXPECT_FALSE(restart);

    SetUp();
    pm_limit_lower = 0x40000;
    menu("2" "2" "512m\r");
    EXPECT_EQ(win(13), "   Upper must be greater than lower");
    EXPECT_EQ(pm_limit_upper, 0x100000u);
    EXPECT_FALSE(restart);
}

TEST_F(Menu, TestAllMemory)
{
    pm_limit_lower = 0x500;
    pm_limit_upper = 0x600;
    // Makes the page count match the narrow range first, so the full count expected below shows
    // that the menu counted again.
    count_test_pages();
    menu("2" "3");
    EXPECT_EQ(pm_limit_lower, 0u);
    EXPECT_EQ(pm_limit_upper, 0x100000u);
    EXPECT_EQ(num_pages_to_test, 0xA0u + 0x100000u - 0x100u);
    EXPECT_EQ(win(11), "   Current range: 0KB - 4GB");
    EXPECT_TRUE(restart);
}

// --- CPU sequencing and error reporting ---

TEST_F(Menu, CpuSequencingScreenAndMarks)
{
    menu("3");
    EXPECT_EQ(win(4), "   CPU Sequencing Mode:");
    EXPECT_EQ(win(6), "   * <F1>  Parallel    (PAR)");
    EXPECT_EQ(win(7), "     <F2>  Sequential  (SEQ)");
    EXPECT_EQ(win(8), "     <F3>  Round robin (RR)");
    EXPECT_EQ(win(9), "     <F10> Exit menu");

    SetUp();
    menu("3" "3");
    EXPECT_EQ(win(6), "     <F1>  Parallel    (PAR)");
    EXPECT_EQ(win(8), "   * <F3>  Round robin (RR)");
    SetUp();
    // From parallel two steps reach round robin, and the third must stay there instead of wrapping
    // round to the top.
    menu("3" "ddd");   // stops at round robin
    EXPECT_EQ(win(8), "   * <F3>  Round robin (RR)");
    SetUp();
    menu("3" "u");   // stays at parallel
    EXPECT_EQ(win(6), "   * <F1>  Parallel    (PAR)");
}

TEST_F(Menu, ChangingCpuModeRestarts)
{
    // F2 picks sequential, then F10 twice leaves both menus; bail is only looked at after the last
    // of these.
    EXPECT_EQ(menu("3" "2" "0" "0", false), RUN_RETURNED);
    EXPECT_EQ(cpu_mode, 1u);
    EXPECT_EQ(fake_topology_redraws, 1);
    EXPECT_TRUE(restart);
    EXPECT_TRUE(bail);
}

TEST_F(Menu, SameCpuModeDoesNotRestart)
{
    cpu_mode = 1;
    // Goes to round robin and back to sequential. What counts is the mode on leaving compared with
    // the one on entry, so a detour causes neither a redraw nor a restart.
    menu("3" "3" "2" "0" "0", false);
    EXPECT_EQ(cpu_mode, 1u);
    EXPECT_EQ(fake_topology_redraws, 0);
    EXPECT_FALSE(restart);
    EXPECT_FALSE(bail);
}

TEST_F(Menu, ErrorReportingScreen)
{
    menu("4");
    const char *lines[] = {"     <F1>  Error counts only", "     <F2>  Error summary",
                           "     <F3>  Individual errors", "     <F4>  BadRAM patterns",
                           "     <F5>  Linux memmap",      "     <F6>  Bad pages",
                           "     <F10> Exit menu"};
    EXPECT_EQ(win(4), "   Error Reporting Mode:");
    for (int i = 0; i < 7; i++) {
        std::string want = lines[i];
        if (i == 2) {
            // The mark replaces the blank in column 3 of the window; individual errors, mode 2, is
            // the start setting.
            want[3] = '*';
        }
        EXPECT_EQ(win(6 + i), want) << i;
    }
}

TEST_F(Menu, ErrorModeChangeNeitherSkipsNorRestarts)
{
    // The modes count from 0, one less than the key. From mode 2 the arrow keys stop at 5 and at
    // 0, "6u" goes to 5 and back to 4, and "7" has no entry and changes nothing.
    const std::pair<const char *, uint32_t> cases[] = {
        {"1", 0}, {"2", 1}, {"4", 3}, {"5", 4}, {"6", 5}, {"dddddd", 5}, {"uuu", 0}, {"6u", 4}, {"7", 2},
    };
    for (auto [keys, mode] : cases) {
        SetUp();
        EXPECT_EQ(menu(std::string("4") + keys + "0" "0", false), RUN_RETURNED);
        EXPECT_EQ(error_mode, mode) << keys;
        EXPECT_FALSE(restart);
        EXPECT_FALSE(bail);
    }
}

// --- CPU selection ---

TEST_F(Menu, CpuSelectionScreenFewCpus)
{
    menu("5");
    EXPECT_EQ(win(4), "   CPU Selection:");
    EXPECT_EQ(win(6), "     <F1>  Clear selection");
    EXPECT_EQ(win(7), "     <F2>  Remove one CPU");
    EXPECT_EQ(win(8), "     <F3>  Add one CPU");
    EXPECT_EQ(win(9), "     <F4>  Add CPU range");
    EXPECT_EQ(win(10), "     <F5>  Add all CPUs");
    EXPECT_EQ(win(11), "");
    EXPECT_EQ(win(12), "     <F10> Exit menu");
    EXPECT_EQ(win(13), "   Current selection:");
    EXPECT_EQ(win(14), "   0" + repeat(H, 3) + "3");
    // "B" is the first CPU, which cannot be taken out of the selection.
    EXPECT_EQ(win(15), "   B***");
}

TEST_F(Menu, HundredCpusScrollByThirtyTwo)
{
    num_available_cpus = 100;
    cpu_state[5] = 0;
    menu("5");
    EXPECT_EQ(fake_row(13, 24, 55), "Current selection:  (scroll \x18 \x19)");
    // 7 + 1 + 7 + 1 + 7 + 1 + 7 = 31 characters, which with the digit before them span the 32 CPUs
    // of a row. The junctions stand above the ninth, 17th and 25th.
    std::string ruler = repeat(H, 7) + DJ + repeat(H, 7) + DJ + repeat(H, 7) + DJ + repeat(H, 7);
    EXPECT_EQ(win(14), "   0" + ruler + "31");
    EXPECT_EQ(win(15), "   B****.**************************");
    EXPECT_EQ(win(16), "   " + std::string(32, '*'));
    std::string lower = CORNER + repeat(H, 7) + UJ + repeat(H, 7) + UJ + repeat(H, 7) + UJ + repeat(H, 7);
    EXPECT_EQ(win(17), "   " + lower + "63");

    SetUp();
    num_available_cpus = 100;
    cpu_state[37] = 0;
    menu("5" "d");
    // The first number is set so that its last digit stands above the first CPU of the row, hence
    // two blanks before "32" and three before "0".
    EXPECT_EQ(win(14), "  32" + ruler + "63");
    // CPU 37 is the sixth of the view that starts at 32. CPU 0 is out of view, so no "B" appears.
    EXPECT_EQ(win(15), "   *****." + std::string(26, '*'));
    EXPECT_EQ(win(17), "   " + lower + "95");

    SetUp();
    num_available_cpus = 100;
    menu("5" "ddd");   // 64 is the last view: 64..99
    EXPECT_EQ(win(14), "  64" + ruler + "95");
    // The second row holds CPUs 96 to 99 only, and the lower ruler shrinks with it to four
    // columns.
    EXPECT_EQ(win(16), "   ****");
    EXPECT_EQ(win(17), "   " + CORNER + repeat(H, 3) + "99");

    SetUp();
    num_available_cpus = 100;
    menu("5" "ddu");
    EXPECT_EQ(win(14), "  32" + ruler + "63");
    SetUp();
    num_available_cpus = 100;
    menu("5" "u");
    EXPECT_EQ(win(15).substr(0, 4), "   B");
}

TEST_F(Menu, RemoveAndAddCpus)
{
    num_available_cpus = 8;
    menu("5" "2" "5\r");
    EXPECT_EQ(cpu_state[5], 0);
    EXPECT_EQ(win(15), "   B****.**");
    EXPECT_EQ(win(19), "");
    EXPECT_TRUE(restart);

    SetUp();
    num_available_cpus = 8;
    menu("5" "1");
    EXPECT_EQ(win(15), "   B.......");
    // Clearing leaves the first CPU enabled, the others that are available go to 0.
    EXPECT_EQ(cpu_state[0], 1);
    for (int i = 1; i < 8; i++) {
        EXPECT_EQ(cpu_state[i], 0);
    }

    SetUp();
    num_available_cpus = 8;
    menu("5" "1" "5");
    EXPECT_EQ(win(15), "   B*******");
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(cpu_state[i], 1);
    }
    EXPECT_EQ(cpu_state[8], 1);   // beyond the available CPUs: untouched
}

TEST_F(Menu, CpuRangeAndRefusals)
{
    num_available_cpus = 8;
    // Clears, then adds 2 to 5 with both ends, which leaves 1, 6 and 7 off.
    menu("5" "1" "4" "2\r" "5\r");
    EXPECT_EQ(win(15), "   B.****..");

    const range_case cases[] = {
        {"2" "0\r", "   Invalid CPU number"},
        {"3" "8\r", "   Invalid CPU number"},
        {"4" "0\r", "   Invalid CPU number"},
        {"4" "3\r" "2\r", "   Invalid CPU range"},
        {"4" "3\r" "8\r", "   Invalid CPU range"},
    };
    for (const range_case &c : cases) {
        SetUp();
        // SetUp has put the count back to 4, with which the numbers tried here would be judged
        // differently.
        num_available_cpus = 8;
        menu(std::string("5") + c.keys);
        EXPECT_EQ(win(19), c.message) << c.keys;
        EXPECT_FALSE(restart) << c.keys;
        EXPECT_EQ(win(15), "   B*******") << c.keys;
    }
}

TEST_F(Menu, HybridEcoreSwitch)
{
    cpuid_info.is_hybrid = 1;
    menu("5");
    EXPECT_EQ(win(11), "     <F6>  Include E-Cores");
    SetUp();
    // SetUp clears cpuid_info, so the flag has to be set again before each menu.
    cpuid_info.is_hybrid = 1;
    menu("5" "6");
    EXPECT_FALSE(exclude_ecores);
    EXPECT_EQ(win(11), "     <F6>  Exclude E-Cores");
    EXPECT_FALSE(restart);
    SetUp();
    cpuid_info.is_hybrid = 1;
    menu("5" "66");
    EXPECT_TRUE(exclude_ecores);
    EXPECT_EQ(win(11), "     <F6>  Include E-Cores");
}

TEST_F(Menu, NoEcoreSwitchOnOtherCpus)
{
    menu("5" "6");
    // On a CPU that is not hybrid the key must be ignored as well, not just its line left out.
    EXPECT_TRUE(exclude_ecores);
    EXPECT_EQ(win(11), "");
}

// --- boot options ---

TEST_F(Menu, BootOptions)
{
    menu("8");
    EXPECT_EQ(win(4), "   Boot options:");
    EXPECT_EQ(win(6), "     <F1>  Boot trace enable");
    EXPECT_EQ(win(7), "     <F2>  ECC polling enable");
    EXPECT_EQ(win(12), "     <F10> Exit menu");
    SetUp();
    menu("8" "1" "2");
    EXPECT_TRUE(enable_trace);
    EXPECT_TRUE(enable_ecc_polling);
    EXPECT_EQ(win(6), "     <F1>  Boot trace disable");
    EXPECT_EQ(win(7), "     <F2>  ECC polling disable");
    SetUp();
    // Pressed twice the switch is back where it began; the text names what the next press will do.
    menu("8" "11");
    EXPECT_FALSE(enable_trace);
    EXPECT_EQ(win(6), "     <F1>  Boot trace enable");
    EXPECT_FALSE(restart);
    SetUp();
    menu("8" "0");
    EXPECT_EQ(win(4), "   Settings:");
}

TEST_F(Menu, WithoutSerialConsoleNothingIsMirrored)
{
    // Keys from PS/2 this time: F10 (0x44) then its release.
    enable_tty = false;
    keyboard_types = KEYBOARD_LEGACY;
    int step = 0;
    hw_host_reset();
    // Shows one waiting byte on port 0x64 until the data port has been read once, and after that
    // an empty controller.
    hw_host().port_read = [&step](uint16_t port, int) -> uint32_t {
        if (port == 0x64) {
            return step == 0 ? 0x1D : 0x1C;
        }
        step++;
        return 0x44;
    };
    EXPECT_EQ(menu(""), RUN_RETURNED);
    EXPECT_TRUE(fake_tty_regions.empty());
    // Removes the port handler, which refers to the local step.
    hw_host_reset();
}

}  // namespace
