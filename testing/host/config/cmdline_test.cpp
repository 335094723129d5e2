// The boot command-line parser: every option, odd values, the console and
// log forms, word splitting and the size limit, and config_init.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>

#include "config/cmdline.h"
#include "doubles.h"

namespace {

// The globals as the program starts, captured before any test runs (they are
// constant-initialised data, so this dynamic initialiser sees the defaults).
struct defaults_snapshot {
    uint32_t tty_address, tty_baud_rate, tty_update_period, tty_mmio_stride, tty_mmio_ref_clk;
    bool enable_tty, enable_tty_log, tty_new_line;
    int32_t log_max_passes;
    uint32_t power_save;
    bool pause_at_start, enable_mch_read, enable_bench, enable_spd_crc, enable_sm, enable_temp_ram,
        enable_temp_cpu, enable_big_status, smp_enabled, exclude_ecores, dark_mode, enable_ecc_polling,
        enable_numa, enable_trace;
    uint32_t keyboard_types, usb_init_options, error_mode, cpu_mode;
};
// Values are matched to the fields by position, so a new setting must go at the same place in the
// struct and in this list. Two neighbouring bools swapped here would still compile and would only
// show up as a wrong default.
const defaults_snapshot at_start = {
    tty_address,      tty_baud_rate,    tty_update_period, tty_mmio_stride,   tty_mmio_ref_clk,
    enable_tty,       enable_tty_log,   tty_new_line,      log_max_passes,    power_save,
    pause_at_start,   enable_mch_read,  enable_bench,      enable_spd_crc,    enable_sm,
    enable_temp_ram,  enable_temp_cpu,  enable_big_status, smp_enabled,       exclude_ecores,
    dark_mode,        enable_ecc_polling, enable_numa,     enable_trace,      keyboard_types,
    usb_init_options, error_mode,       cpu_mode};

// Fixture for the parser tests. SetUp runs once per test, not once per table row, so the tests
// that loop over a table call config_doubles_reset() again for each row.
class Options : public ::testing::Test {
protected:
    void SetUp() override { config_doubles_reset(); }

    // Applies a NUL-terminated line the way config_init does.
    static void apply(const std::string &line)
    {
        // The added one brings the NUL inside the size limit. Without it the last word would have
        // no end within the limit and would be dropped, so a line such as "nosmp" would do
        // nothing.
        config_parse_cmdline(line.c_str(), (uint32_t)line.size() + 1);
    }

    // Collects the indices in ascending order whatever order the line named them in, so expected
    // lists have to be written ascending and without duplicates: "testlist=3,3,3" gives {3}.
    static std::vector<int> enabled_tests()
    {
        std::vector<int> v;
        for (int i = 0; i < NUM_TEST; i++) {
            if (test_list[i].enabled) {
                v.push_back(i);
            }
        }
        return v;
    }
};

// A plain TEST that reads the snapshot and not the live globals, so neither the fixture's reset
// nor an earlier test can influence what it sees.
TEST(OptionsDefaults, EveryGlobalStartsAtItsDefault)
{
    EXPECT_EQ(at_start.tty_address, 0x3F8u);
    EXPECT_EQ(at_start.tty_baud_rate, 115200u);
    EXPECT_EQ(at_start.tty_update_period, 2u);
    EXPECT_EQ(at_start.tty_mmio_stride, 4u);
    EXPECT_EQ(at_start.tty_mmio_ref_clk, 48000000u);
    EXPECT_FALSE(at_start.enable_tty);
    EXPECT_FALSE(at_start.enable_tty_log);
    EXPECT_FALSE(at_start.tty_new_line);
    EXPECT_EQ(at_start.log_max_passes, 0);
    EXPECT_EQ(at_start.power_save, 2u);
    EXPECT_TRUE(at_start.pause_at_start);
    EXPECT_TRUE(at_start.enable_mch_read);
    EXPECT_TRUE(at_start.enable_bench);
    EXPECT_TRUE(at_start.enable_spd_crc);
    EXPECT_TRUE(at_start.enable_sm);
    EXPECT_TRUE(at_start.enable_temp_ram);
    EXPECT_TRUE(at_start.enable_temp_cpu);
    EXPECT_TRUE(at_start.enable_big_status);
    EXPECT_TRUE(at_start.smp_enabled);
    EXPECT_TRUE(at_start.exclude_ecores);
    EXPECT_FALSE(at_start.dark_mode);
    EXPECT_FALSE(at_start.enable_ecc_polling);
    EXPECT_FALSE(at_start.enable_numa);
    EXPECT_FALSE(at_start.enable_trace);
    EXPECT_EQ(at_start.keyboard_types, 0u);
    EXPECT_EQ(at_start.usb_init_options, 0u);
    EXPECT_EQ(at_start.error_mode, 2u);
    EXPECT_EQ(at_start.cpu_mode, 0u);
}

// One line and a predicate over the globals. The predicate is called after the line has been
// applied, so it must read the globals at that moment and not capture their values when the table
// is built.
struct option_case {
    const char *line;
    std::function<bool()> holds;
    const char *what;
};

TEST_F(Options, EachOptionSetsItsGlobal)
{
    // Rows whose expected value is also the default start with a word that moves the global away
    // first, as in "numa nonuma" or "powersave=off powersave=high". The USB options set bits in
    // one word: noehci is 2, usbinit=2 is 1 and usbdebug=hub is 8 + 0x10, so the three together
    // give 0x1B.
    const option_case cases[] = {
        {"newline", [] { return tty_new_line; }, "newline"},
        {"ecc", [] { return enable_ecc_polling; }, "ecc"},
        {"dark", [] { return dark_mode; }, "dark"},
        {"nobench", [] { return !enable_bench; }, "nobench"},
        {"nobigstatus", [] { return !enable_big_status; }, "nobigstatus"},
        {"noehci", [] { return usb_init_options == 2; }, "noehci"},
        {"nomch", [] { return !enable_mch_read; }, "nomch"},
        {"nopause", [] { return !pause_at_start; }, "nopause"},
        {"nosm", [] { return !enable_sm; }, "nosm"},
        {"nosmp", [] { return !smp_enabled; }, "nosmp"},
        {"nospdcrc", [] { return !enable_spd_crc; }, "nospdcrc"},
        {"numa", [] { return enable_numa; }, "numa"},
        {"numa nonuma", [] { return !enable_numa; }, "nonuma after numa"},
        {"trace", [] { return enable_trace; }, "trace"},
        {"maxpasses=17", [] { return log_max_passes == 17; }, "maxpasses"},
        {"maxpasses=42x9", [] { return log_max_passes == 42; }, "maxpasses stops at non-digit"},
        {"maxpasses=\t42", [] { return log_max_passes == 0; }, "a tab ends the word: maxpasses= and 42"},
        {"maxpasses=abc", [] { return log_max_passes == 0; }, "maxpasses without digits"},
        {"maxpasses=99999999999", [] { return log_max_passes == 0x7FFFFFFF; }, "maxpasses huge"},
        {"cpuseqmode=par", [] { return cpu_mode == 0; }, "par"},
        {"cpuseqmode=seq", [] { return cpu_mode == 1; }, "seq"},
        {"cpuseqmode=rr", [] { return cpu_mode == 2; }, "rr"},
        {"cpuseqmode=one", [] { return cpu_mode == 2; }, "one"},
        {"cpuseqmode=seq cpuseqmode=bogus", [] { return cpu_mode == 1; }, "unknown mode ignored"},
        {"reportmode=none", [] { return error_mode == 0; }, "none"},
        {"reportmode=summary", [] { return error_mode == 1; }, "summary"},
        {"reportmode=address", [] { return error_mode == 2; }, "address"},
        {"reportmode=badram", [] { return error_mode == 3; }, "badram"},
        {"reportmode=memmap", [] { return error_mode == 4; }, "memmap"},
        {"reportmode=pages", [] { return error_mode == 5; }, "pages"},
        {"reportmode=PAGES", [] { return error_mode == 2; }, "values are case sensitive"},
        {"reportmode=pagesx", [] { return error_mode == 2; }, "longer value"},
        {"keyboard=legacy", [] { return keyboard_types == 1; }, "legacy"},
        {"keyboard=usb", [] { return keyboard_types == 2; }, "usb"},
        {"keyboard=both", [] { return keyboard_types == 3; }, "both"},
        {"keyboard=ps2", [] { return keyboard_types == 0; }, "unknown keyboard"},
        {"powersave=off", [] { return power_save == 0; }, "off"},
        {"powersave=low", [] { return power_save == 1; }, "low"},
        {"powersave=off powersave=high", [] { return power_save == 2; }, "high"},
        {"usbdebug", [] { return usb_init_options == 8; }, "usbdebug"},
        {"usbdebug=hub", [] { return usb_init_options == 0x18; }, "usbdebug=hub"},
        {"usbdebug=kbd", [] { return usb_init_options == 0x28; }, "usbdebug=kbd"},
        {"usbdebug=xyz", [] { return usb_init_options == 8; }, "usbdebug other"},
        {"usbinit=1", [] { return usb_init_options == 4; }, "usbinit=1"},
        {"usbinit=2", [] { return usb_init_options == 1; }, "usbinit=2"},
        {"usbinit=3", [] { return usb_init_options == 5; }, "usbinit=3"},
        {"usbinit=4", [] { return usb_init_options == 0; }, "usbinit=4"},
        {"noehci usbinit=2 usbdebug=hub", [] { return usb_init_options == 0x1B; }, "usb bits accumulate"},
        // Options without a value ignore one.
        {"nosmp=0", [] { return !smp_enabled; }, "nosmp=0"},
        {"dark=no", [] { return dark_mode; }, "dark=no"},
        // Names compare in full.
        {"newlines", [] { return !tty_new_line; }, "newlines is not newline"},
        {"newlin", [] { return !tty_new_line; }, "newlin is not newline"},
        {"NOSMP", [] { return smp_enabled; }, "names are case sensitive"},
        {"reportmode=pages nosmp dark",
         [] { return error_mode == 5 && !smp_enabled && dark_mode; },
         "three words"},
        {"  nosmp   dark  ", [] { return !smp_enabled && dark_mode; }, "extra spaces"},
        {"nosmp\tdark\t\treportmode=pages", [] { return !smp_enabled && dark_mode && error_mode == 5; },
         "tabs separate words"},
        {"=nosmp", [] { return smp_enabled; }, "empty name"},
        {"reportmode==pages", [] { return error_mode == 2; }, "value starting with '='"},
        {"screen.rhs-up nosmp", [] { return !smp_enabled; }, "rotation word ignored"},
    };
    for (const option_case &c : cases) {
        // Options only touch their own global, so without this reset "nosmp" would leave
        // smp_enabled false and the later "NOSMP" row, which expects it true, would fail.
        config_doubles_reset();
        apply(c.line);
        EXPECT_TRUE(c.holds()) << c.what << ": \"" << c.line << "\"";
    }
}

TEST_F(Options, UnknownWordsChangeNothing)
{
    // "console_x" and "log2" begin with real option names but must not match them, otherwise the
    // serial port would be turned on or its address changed.
    apply("foo bar=baz quiet splash root=/dev/sda1 console_x=ttyS1 log2=ttyS0");
    EXPECT_FALSE(enable_tty);
    EXPECT_EQ(tty_address, 0x3F8u);
    EXPECT_EQ(error_mode, 2u);
    EXPECT_TRUE(smp_enabled);
    // This is the selection the reset leaves: tests 1 and 11 are off. An unknown word must not
    // clear it the way a testlist option does.
    EXPECT_EQ(enabled_tests(), (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// What the start-up note is told: every word that changed nothing, kept as
// written up to four, counted beyond; the loaders' and the other set-ups'
// words are no mistakes.
TEST_F(Options, UnknownWordsAreKeptForTheStartupNote)
{
    // The kept text is a display form, not always the exact word. A long word becomes its first 20
    // characters and "...", so "reportmode=" followed by 300 v's keeps 11 + 9 characters. A double
    // quote or a control byte becomes '?', and an option with an empty value loses its '='.
    struct unknown_case {
        std::string line;
        uint32_t count;
        std::vector<std::string> kept;
    } cases[] = {
        {"nosmp dark testlist=4 reportmode=memmap console=ttyS1,9600 usbdebug=hub", 0, {}},
        {"BOOT_IMAGE=/boot/korvandell.bin initrd=/x screen.rhs-up screen.mode=800x600 efidebug", 0, {}},
        {"nosmpp", 1, {"nosmpp"}},
        {"reportmode=adress cpuseqmode=fast keyboard=ps2 powersave=max usbinit=9 usbdebug=all", 6,
         {"reportmode=adress", "cpuseqmode=fast", "keyboard=ps2", "powersave=max"}},
        {"reportmode= quiet splash", 3, {"reportmode", "quiet", "splash"}},
        {"= =x", 2, {"=", "=x"}},
        {"a-word-longer-than-what-is-kept=x", 1, {"a-word-longer-than-w..."}},
        {"quo\"te tab\x01" "ctrl", 2, {"quo?te", "tab?ctrl"}},
        {std::string(300, 'w') + " nosmp", 1, {std::string(20, 'w') + "..."}},
        {"BOOT_IMAGE=/" + std::string(3000, 'x') + "\tnosmp initrd=/" + std::string(300, 'y'), 0, {}},
        {"reportmode=" + std::string(300, 'v') + " nosmp", 1, {"reportmode=vvvvvvvvv..."}},
    };
    for (const unknown_case &c : cases) {
        config_doubles_reset();
        apply(c.line);
        EXPECT_EQ(cmdline_unknown_count, c.count) << c.line;
        // Compares just the slots the row lists. In the row with six bad values the count is 6,
        // but the kept words are the first four in line order.
        for (size_t i = 0; i < c.kept.size(); i++) EXPECT_EQ(std::string(cmdline_unknown[i]), c.kept[i]) << c.line;
    }
    // A new line starts a new count.
    apply("nosmp");
    // No reset comes before this line, so the count of 1 left by the last row has to be cleared by
    // config_parse_cmdline itself.
    EXPECT_EQ(cmdline_unknown_count, 0u);
}

// Expected serial state after one line. The period follows the baud rate in these rows: 5 at 9600,
// 4 at 19200 and 38400, 3 at 57600 and 76800, 2 at 115200 and above.
struct console_case {
    const char *line;
    bool tty, log;
    uint32_t address, baud, period, stride;
};

TEST_F(Options, ConsoleAndLogForms)
{
    // Settings that a word does not give keep their earlier value: in the last row the second
    // console word moves the address back to 0x3F8, but 9600 and its period 5 stay. The stride
    // follows the form, 4 for mmio32, 2 for mmio16 and 1 for mmio, and is stored even when the
    // address is then refused, as "mmio,0x3f8" shows. The memory-mapped rows accept 0x10000 and
    // refuse 0xffff.
    const console_case cases[] = {
        {"console=ttyS1,115200", true, false, 0x2F8, 115200, 2, 4},
        {"console=ttyS0,9600", true, false, 0x3F8, 9600, 5, 4},
        {"console=ttyS2,19200n8", true, false, 0x3E8, 19200, 4, 4},
        {"console=ttyS3,230400", true, false, 0x2E8, 230400, 2, 4},
        {"console=ttyS0,38400", true, false, 0x3F8, 38400, 4, 4},
        {"console=ttyS0,57600", true, false, 0x3F8, 57600, 3, 4},
        {"console=ttyS0,76800", true, false, 0x3F8, 76800, 3, 4},
        {"console=ttyS0,1", true, false, 0x3F8, 115200, 2, 4},
        {"console=ttyS1,4800", true, false, 0x2F8, 115200, 2, 4},   // '4': unchanged
        {"console=ttyS1,", true, false, 0x2F8, 115200, 2, 4},
        {"console=ttyS1", true, false, 0x2F8, 115200, 2, 4},
        {"console=ttyS4", true, false, 0x3F8, 115200, 2, 4},
        {"console=ttyS", true, false, 0x3F8, 115200, 2, 4},
        {"console", true, false, 0x3F8, 115200, 2, 4},
        {"console=tty0", true, false, 0x3F8, 115200, 2, 4},
        {"console=mmio32,0xfedc9000", true, false, 0xFEDC9000, 115200, 2, 4},
        {"console=mmio16,0xFEDC9000", true, false, 0xFEDC9000, 115200, 2, 2},
        {"console=mmio,0x10000", true, false, 0x10000, 115200, 2, 1},
        {"console=mmio,0x3f8", false, false, 0x3F8, 115200, 2, 1},
        {"console=mmio32,0xfedc9000,115200", false, false, 0x3F8, 115200, 2, 4},  // junk after digits
        {"console=mmio64,0xfedc9000", false, false, 0x3F8, 115200, 2, 4},
        {"console=mmio", false, false, 0x3F8, 115200, 2, 4},
        {"console=ttyAMA,0x9000000", true, false, 0x9000000, 115200, 2, 4},
        {"console=ttyAMA,0xffff", false, false, 0x3F8, 115200, 2, 4},
        {"console=ttyAMA0", true, false, 0x3F8, 115200, 2, 4},
        {"log=ttyS0,115200", true, true, 0x3F8, 115200, 2, 4},
        {"log=mmio,0x3f8", false, false, 0x3F8, 115200, 2, 1},
        {"console=ttyS1,9600 console=ttyS0", true, false, 0x3F8, 9600, 5, 4},
    };
    for (const console_case &c : cases) {
        config_doubles_reset();
        apply(c.line);
        // The trace names the line in each failure message, since the six checks below do not
        // print it themselves.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(enable_tty, c.tty);
        EXPECT_EQ(enable_tty_log, c.log);
        EXPECT_EQ(tty_address, c.address);
        EXPECT_EQ(tty_baud_rate, c.baud);
        EXPECT_EQ(tty_update_period, c.period);
        EXPECT_EQ(tty_mmio_stride, c.stride);
    }
}

struct testlist_case {
    const char *line;
    std::vector<int> enabled;
};

TEST_F(Options, TestList)
{
    // Each testlist starts from an empty selection, so the later of two wins. Empty items are
    // skipped, but the first item that is not a valid test number ends the list and keeps what
    // came before: "1,12,3" enables 1 and never gets to 3.
    const testlist_case cases[] = {
        {"testlist=1,3, 5", {1, 3}},   // the space ends the word on a command line
        {"testlist=1,12,3", {1}},
        {"testlist=", {}},
        {"testlist", {}},
        {"testlist=0,1,2,3,4,5,6,7,8,9,10,11", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"testlist=,,4,,7", {4, 7}},
        {"testlist=11\t,0", {11}},   // a tab ends the word as a space does
        {"testlist=4;5", {4}},
        {"testlist=4 5", {4}},   // the space ends the word: "5" is an unknown word
        {"testlist=9,x,3", {9}},
        {"testlist=x", {}},
        {"testlist=4294967307", {}},   // wraps to 11 in 32 bits unless saturated
        {"testlist=07", {7}},
        {"testlist=3,3,3", {3}},
        {"testlist=1,3 testlist=2", {2}},
    };
    for (const testlist_case &c : cases) {
        config_doubles_reset();
        apply(c.line);
        EXPECT_EQ(enabled_tests(), c.enabled) << c.line;
    }
}

TEST_F(Options, TestListValueWithBlanks)
{
    // A value may hold blanks when it reaches parse_option by another path
    // than the space-separated command line.
    parse_option("testlist", "1,3, 5");
    EXPECT_EQ(enabled_tests(), (std::vector<int>{1, 3, 5}));
    parse_option("testlist", " 2 ,\t4 , 6 ");
    EXPECT_EQ(enabled_tests(), (std::vector<int>{2, 4, 6}));
    // Blanks may surround a number but do not replace the comma. After 2 the next character that
    // is not blank is 4, so the list ends with {2}.
    parse_option("testlist", "2 4");
    EXPECT_EQ(enabled_tests(), (std::vector<int>{2}));
    // Leading blanks in a value are skipped here, while on a command line the same tab would have
    // ended the word and left maxpasses without a value.
    parse_option("maxpasses", "  \t 42x9");
    EXPECT_EQ(log_max_passes, 42);
}

// Reaching the size limit does not count as the end of a word, because the word may go on beyond
// it. A space or a NUL inside the limit does.
TEST_F(Options, LastWordWithoutNulWithinSizeIsDropped)
{
    std::string line = "nosmp dark";
    // The size is 10, exactly the visible characters. "nosmp" is ended by the space and applies,
    // while "dark" touches the limit and is dropped.
    config_parse_cmdline(line.data(), (uint32_t)line.size());   // no NUL inside the limit
    EXPECT_FALSE(smp_enabled);
    EXPECT_FALSE(dark_mode);

    config_doubles_reset();
    line = "nosmp dark ";   // a space ends the last word inside the limit
    config_parse_cmdline(line.data(), (uint32_t)line.size());
    EXPECT_TRUE(dark_mode);

    config_doubles_reset();
    line = "nosmp darkness";
    config_parse_cmdline(line.data(), 10);   // "dark" cut out of "darkness" must not apply
    EXPECT_FALSE(smp_enabled);
    EXPECT_FALSE(dark_mode);
}

TEST_F(Options, ScanningStopsAtNul)
{
    const char line[] = "nosmp\0dark";
    // The size is 11 and takes in "dark" with its own NUL, so the first NUL is the one thing that
    // keeps "dark" from being applied.
    config_parse_cmdline(line, sizeof line);
    EXPECT_FALSE(smp_enabled);
    EXPECT_FALSE(dark_mode);
}

TEST_F(Options, ScanningLeavesTheLineUntouched)
{
    // The untouched copy to compare with. It would differ if the parser split the line by writing
    // NULs over the spaces or the '='.
    const std::string original = "reportmode=pages console=ttyS1,9600 nosmp";
    std::string line = original;
    config_parse_cmdline(line.data(), (uint32_t)line.size() + 1);
    EXPECT_EQ(line, original);
    // Shows that the line really was parsed, as the comparison above would also hold for a parser
    // that did nothing.
    EXPECT_EQ(error_mode, 5u);
}

TEST_F(Options, OverlongWordIsIgnoredWholeAndParsingGoesOn)
{
    // This word is 411 characters long. If it were cut to fit instead of being ignored, what
    // remained would still read as "testlist=3" and would wrongly select test 3 alone.
    std::string line = "testlist=3" + std::string(400, ',') + "7 nosmp";
    apply(line);
    // The overlong word does not clear or change the selection.
    EXPECT_EQ(enabled_tests(), (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(smp_enabled);

    config_doubles_reset();
    // This word has 211 characters. The 7 after all the commas must still be read, which shows
    // that the word was not shortened.
    apply("testlist=3" + std::string(200, ',') + "7");   // long but within the word limit
    EXPECT_EQ(enabled_tests(), (std::vector<int>{3, 7}));
}

TEST_F(Options, RandomLinesNeverCrash)
{
    // The fixed seed gives the same 3000 lines on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789=, \t,xS";
    for (int round = 0; round < 3000; round++) {
        config_doubles_reset();
        std::string line;
        int len = (int)(rng() % 600);
        for (int i = 0; i < len; i++) {
            // About one character in four is any byte from 0 to 255, which brings in NULs, control
            // bytes and values above 127. The minus one keeps the alphabet's own terminator out of
            // the ordinary picks.
            line += (rng() % 4) ? alphabet[rng() % (sizeof alphabet - 1)] : (char)(rng() % 256);
        }
        // The size leaves out the NUL, so most lines end in the middle of a word at the limit, and
        // a length of 0 can occur too.
        config_parse_cmdline(line.data(), (uint32_t)line.size());
        // From here on the checks are ranges, not exact values: random text may happen to form a
        // real option, but no mode may go past its highest named value, and no USB bit may appear
        // outside the six that the options use (0x3F).
        EXPECT_LE(error_mode, 5u);
        EXPECT_LE(cpu_mode, 2u);
        EXPECT_LE(power_save, 2u);
        EXPECT_LE(keyboard_types, 3u);
        EXPECT_EQ(usb_init_options & ~0x3Fu, 0u);
    }
}

// Adds a memory map of three ranges and a boot command line to the parser fixture. A test that
// does not call set_cmdline runs config_init without a line.
class ConfigInit : public Options {
protected:
    void SetUp() override
    {
        // The base reset goes first so that nothing it puts back can overwrite the map filled in
        // below.
        Options::SetUp();
        // Ranges are in pages and their end is exclusive: this one holds 0x9F - 0x1 = 0x9E pages.
        pm_map[0] = {0x1, 0x9F};
        pm_map[1] = {0x100, 0x7FF00};
        pm_map[2] = {0x100000, 0x140000};
        pm_map_size = 3;
    }
    // The declared size is given apart from the text, so a test can claim fewer or more characters
    // than are stored. A NUL is added after the text in either case.
    void set_cmdline(const std::string &text, uint32_t size_field)
    {
        fake_cmdline_memory.assign(text.begin(), text.end());
        fake_cmdline_memory.push_back('\0');
        fake_boot_params_set_cmdline(0x90000, size_field);
    }
};

TEST_F(ConfigInit, SetsRangeModesAndCpuStates)
{
    // These three start away from the values expected below, so the test fails if config_init
    // merely leaves them alone.
    cpu_mode = 1;
    error_mode = 5;
    power_save = 0;
    config_init();
    EXPECT_EQ(pm_limit_lower, 0u);
    EXPECT_EQ(pm_limit_upper, 0x140000u);
    // The sum of the three ranges, 0x9E + 0x7FE00 + 0x40000 = 0xBFE9E pages. The holes between the
    // ranges are not counted, although the limits span them.
    EXPECT_EQ(num_pages_to_test, 0x9Eu + (0x7FF00u - 0x100u) + 0x40000u);
    EXPECT_EQ(cpu_mode, 0u);
    EXPECT_EQ(error_mode, 2u);
    EXPECT_EQ(power_save, 2u);
    for (int i = 0; i < MAX_CPUS; i++) {
        // ASSERT stops at the first wrong CPU, where EXPECT could print a failure for each of the
        // MAX_CPUS entries.
        ASSERT_EQ(cpu_state[i], 1) << i;
    }
}

TEST_F(ConfigInit, NoCommandLineMapsNothing)
{
    config_init();
    // The recorded size is still 0, so no region was mapped for a line that does not exist.
    EXPECT_EQ(fake_map_region_size, 0u);
    EXPECT_TRUE(smp_enabled);
}

TEST_F(ConfigInit, AppliesCommandLineWithDefaultSize)
{
    // A declared size of 0 means that the loader gave none, and config_init then falls back to a
    // limit of 255 characters.
    set_cmdline("reportmode=memmap nosmp cpuseqmode=rr powersave=low", 0);
    config_init();
    EXPECT_EQ(fake_map_region_base, 0x90000u);
    EXPECT_EQ(fake_map_region_size, 256u);   // 255 characters and the NUL
    EXPECT_EQ(error_mode, 4u);
    EXPECT_EQ(cpu_mode, 2u);
    EXPECT_EQ(power_save, 1u);
    EXPECT_FALSE(smp_enabled);
    EXPECT_EQ(cmdline_cut_at, 0u);
}

struct cut_case {
    const char *what;
    std::string line;
    uint32_t size_field;
    bool smp_enabled, dark_mode;   // after the line: "nosmp" and the last word "dark" applied or not
    // Zero for a whole line, otherwise the number of characters at which it was cut.
    uint32_t cut_at;
};

// cmdline_size counts the characters without their NUL: a line that fills
// it exactly is whole; one whose NUL lies beyond it, or one that fills the
// longest line the program takes, was cut, and its last word may be a
// fragment.
TEST_F(ConfigInit, CutLinesAreReportedAndTheirLastWordDropped)
{
    const std::string first_word(3000, 'x');
    // " nosmp dark" is 11 characters, so filler and words together make exactly 4095.
    const std::string filler(4095 - 11, 'y');
    // The NUL is looked for in one byte more than the declared size. With size 10 it is found
    // right after "nosmp dark"; with size 8 the nine bytes read are "nosmp dar", so the cut is at
    // 9. In the last row the 4096 bytes end in "darkz", again without a NUL. The row before it
    // does have its NUL, but is treated as cut because it fills the maximum of 4095.
    const cut_case cases[] = {
        {"exactly the declared size", "nosmp dark", 10, false, true, 0},
        {"NUL beyond the declared size", "nosmp dark", 8, false, false, 9},
        {"a 3000-character first word is read whole", first_word + " nosmp dark", 4095, false, true, 0},
        {"a line filling 4095 characters was cut by the loader", filler + " nosmp dark", 4095, false, false, 4095},
        {"no NUL within 4096 bytes", filler + " nosmp dark" + std::string(900, 'z'), 4095, false, false, 4096},
    };
    for (const cut_case &c : cases) {
        config_doubles_reset();
        // A value no row expects, so a 0 afterwards proves that config_init writes the field for
        // whole lines too.
        cmdline_cut_at = 12345;
        set_cmdline(c.line, c.size_field);
        config_init();
        EXPECT_EQ(smp_enabled, c.smp_enabled) << c.what;
        EXPECT_EQ(dark_mode, c.dark_mode) << c.what;
        EXPECT_EQ(cmdline_cut_at, c.cut_at) << c.what;
    }
}

TEST_F(ConfigInit, HugeSizeIsCapped)
{
    // With this size, adding one for the NUL in 32 bits would wrap to 0, so the cap has to take
    // effect before the size is used for mapping.
    set_cmdline("nosmp", 0xFFFFFFFF);
    config_init();
    EXPECT_EQ(fake_map_region_size, (size_t)CMDLINE_MAX_SIZE);
    EXPECT_FALSE(smp_enabled);
}

TEST_F(ConfigInit, UnmappableLineIsSkipped)
{
    set_cmdline("nosmp", 0);
    fake_map_region_fails = true;
    config_init();
    // smp_enabled keeps its default because "nosmp" was never read. The failed mapping must not
    // stop config_init.
    EXPECT_TRUE(smp_enabled);
}

TEST_F(ConfigInit, LogTurnsTheScreenMirrorOff)
{
    set_cmdline("log=ttyS0,115200", 0);
    config_init();
    EXPECT_TRUE(enable_tty_log);
    // Parsing "log=" alone leaves enable_tty true, as the ConsoleAndLogForms rows show, so
    // config_init has to clear it after the line has been parsed.
    EXPECT_FALSE(enable_tty);
}

TEST_F(ConfigInit, ConsoleAfterLogStillCarriesTheLog)
{
    // The two words name different ports on purpose: the log flag from the first must survive the
    // second, while the address comes from the last one, 0x3F8 and not 0x2F8.
    set_cmdline("log=ttyS1 console=ttyS0", 0);
    config_init();
    EXPECT_TRUE(enable_tty_log);
    EXPECT_FALSE(enable_tty);
    EXPECT_EQ(tty_address, 0x3F8u);
}

TEST_F(ConfigInit, EmptyMemoryMap)
{
    // Only the count is cleared and the three entries stay filled in, so reading an entry without
    // checking the count would give an upper limit other than 0.
    pm_map_size = 0;
    config_init();
    EXPECT_EQ(pm_limit_upper, 0u);
    EXPECT_EQ(num_pages_to_test, 0u);
}

// Limits in pages, with the upper one exclusive like the ends of the map ranges, and the page
// count expected between them.
struct count_case {
    uint32_t lower, upper, pages;
};

TEST_F(ConfigInit, CountTestPagesClipsToTheLimits)
{
    // A range counts only where it overlaps the limits. For 0x50 to 0x200 the first range gives
    // 0x9F - 0x50 = 0x4F and the second 0x200 - 0x100 = 0x100. Limits of 0x9F and 0x100 touch two
    // ranges but lie wholly in the hole between them, so they give 0. Reversed limits must also
    // give 0 and not an unsigned wrap of 0x400 - 0x500.
    const count_case cases[] = {
        {0, 0x140000, 0x9E + 0x7FE00 + 0x40000},
        {0x100, 0x140000, 0x7FE00 + 0x40000},
        {0x50, 0x200, 0x9F - 0x50 + 0x100},
        {0x9F, 0x100, 0},
        {0x120000, 0xFFFFFFFF, 0x20000},
        {0x200000, 0x300000, 0},
        {0x500, 0x400, 0},
    };
    for (const count_case &c : cases) {
        pm_limit_lower = c.lower;
        pm_limit_upper = c.upper;
        // Takes its input from the two limits and the map and leaves the result in
        // num_pages_to_test. Both limits are set anew for each row, so no reset is needed between
        // rows.
        count_test_pages();
        EXPECT_EQ(num_pages_to_test, c.pages) << std::hex << c.lower << ".." << c.upper;
    }
}

}  // namespace
