// printf conversions, printk scaling and number entry.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "display/print.h"
#include "display/tty.h"
#include "display/screen.h"
#include "doubles.h"
#include "support/hw_host.h"

namespace {

// Checks the printing routines by what they leave in the shadow buffer and by the column they
// return, and checks number entry by feeding it queued keys. The printing tests go through drawn,
// which clears the screen, runs a lambda that prints at row 5, column 10, and returns the text up
// to the returned column. The lambdas must keep to that position, because the checks on either
// side of the text are fixed to it. The read_value tests take their input from the doubles' key
// queue, which must hold an Enter that ends the entry.
class PrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display_test_reset();
        current_attr = 0x17;
        clear_screen();
    }
    // Text drawn at (5, 10) by `draw`, up to its returned column.
    std::string drawn(const std::function<int()> &draw)
    {
        // Cleared before drawing, so that a text left by an earlier case cannot pass for this one.
        clear_screen();
        int end = draw();
        EXPECT_EQ(' ', shadow_buffer[5][9].ch) << "drew left of the start column";
        // The column after the text can be looked at only when it is on the screen; an end at
        // SCREEN_COLS has no cell behind it.
        if (end > 10 && end <= SCREEN_COLS) {
            EXPECT_EQ(' ', end < SCREEN_COLS ? shadow_buffer[5][end].ch : ' ') << "drew past the returned column";
        }
        // The returned column is the first free one, while screen_text takes the last column as
        // inclusive, hence end - 1. An end at column 10 means that nothing was drawn.
        return end <= 10 ? std::string() : screen_text(5, 10, end - 1);
    }
};

struct printf_case {
    const char *name;
    std::function<int()> draw;
    const char *expected;
};

TEST_F(PrintTest, FormatConversions)
{
    // An unknown conversion is dropped without taking an argument, so "a%db%ic" with 5 gives
    // "ab5c". For %k the argument is in KiB: 12800 / 1024 is 12.5, and the S flag puts a space
    // before the unit. The width includes the unit letter but not the B that follows in the
    // format.
    const printf_case cases[] = {
        {"width", [] { return printf(5, 10, "%5i", 42); }, "   42"},
        {"left", [] { return printf(5, 10, "%-5i|", 42); }, "42   |"},
        {"zero negative", [] { return printf(5, 10, "%05i", -42); }, "-0042"},
        {"left beats zero", [] { return printf(5, 10, "%-05i|", 42); }, "42   |"},
        {"star negative", [] { return printf(5, 10, "%*i|", -4, 7); }, "7   |"},
        {"star", [] { return printf(5, 10, "%*u|", 4, 7u); }, "   7|"},
        {"zero star hex", [] { return printf(5, 10, "%0*x", 8, 0xffu); }, "000000ff"},
        {"unknown conversion", [] { return printf(5, 10, "a%db%ic", 5); }, "ab5c"},
        {"percent", [] { return printf(5, 10, "100%%"); }, "100%"},
        {"char", [] { return printf(5, 10, "[%3c]", 'Z'); }, "[  Z]"},
        {"string", [] { return printf(5, 10, "[%4s][%-4s]", "ab", "cd"); }, "[  ab][cd  ]"},
        {"string not truncated", [] { return printf(5, 10, "%2s", "long"); }, "long"},
        {"hex lower", [] { return printf(5, 10, "%x", 0xABCDEFu); }, "abcdef"},
        {"padded hex", [] { return printf(5, 10, "%08x", 0x1234u); }, "00001234"},
        {"unsigned max", [] { return printf(5, 10, "%u", 4294967295u); }, "4294967295"},
        {"int min", [] { return printf(5, 10, "%i", INT_MIN); }, "-2147483648"},
        {"wider number", [] { return printf(5, 10, "%2i", 12345); }, "12345"},
        {"zero", [] { return printf(5, 10, "%i|%x", 0, 0u); }, "0|0"},
        {"size", [] { return printf(5, 10, "%k", 1536u); }, "1.5M"},
        {"size rate", [] { return printf(5, 10, "%S6kB/s", 12800u); }, "12.5 MB/s"},
        {"size width", [] { return printf(5, 10, "%6kB", 524288u); }, "  512MB"},
        {"size left", [] { return printf(5, 10, "%-6k|", 33u); }, "33K   |"},
        {"address form", [] { return printf(5, 10, "%09x%03x", 0x12345u, 0xabu); }, "0000123450ab"},
        {"trailing percent", [] { return printf(5, 10, "ab%"); }, "ab"},
        {"flags then end", [] { return printf(5, 10, "ab%-0"); }, "ab"},
        {"control chars drawn", [] { return printf(5, 10, "a\nb"); }, "a\nb"},
    };
    for (const printf_case &c : cases) {
        EXPECT_EQ(c.expected, drawn(c.draw)) << c.name;
    }
}

TEST_F(PrintTest, NumberRoutines)
{
    // The sign takes one of the four columns, and with zero padding it comes before the zeros.
    EXPECT_EQ("-005", drawn([] { return printi(5, 10, -5, 4, true, false); }));
    EXPECT_EQ("  -5", drawn([] { return printi(5, 10, -5, 4, false, false); }));
    EXPECT_EQ("-5  ", drawn([] { return printi(5, 10, -5, 4, false, true); }));
    EXPECT_EQ("0042", drawn([] { return printu(5, 10, 42, 4, true, false); }));
    EXPECT_EQ("00ff", drawn([] { return printx(5, 10, 255, 4, true, false); }));
    EXPECT_EQ("7", drawn([] { return printi(5, 10, 7, 0, true, false); }));
    EXPECT_EQ(13, printc(5, 12, 'c'));
    EXPECT_EQ(10, prints(5, 10, ""));
}

TEST_F(PrintTest, SizeScaling)
{
    // Sizes show at most three significant digits, cut rather than rounded, with trailing zeros
    // dropped. 2047 KiB is 1.999 MiB and shows 1.99M; 1127 is 1.10 and shows 1.1M; 10291 is 10.04,
    // keeps one decimal, and shows 10M; 103936 is 101.5 and shows 101M.
    const struct {
        uint32_t kb;
        const char *text;
    } cases[] = {
        {1536, "1.5M"},       {2047, "1.99M"},   {10291, "10M"},       {524288, "512M"},
        {33, "33K"},          {16777216, "16G"}, {1023, "1023K"},      {1024, "1M"},
        {1073741824u, "1T"},  {4294967295u, "3.99T"}, {0, "0K"},        {1034, "1M"},
        {1035, "1.01M"},      {1126, "1.09M"},   {1127, "1.1M"},       {102400, "100M"},
        {103936, "101M"},     {12800, "12.5M"},  {5242880u, "5G"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.text, drawn([&] { return printk(5, 10, c.kb, 0, false, false, false); })) << c.kb;
    }
    // Zero padding applies to the integer digits only, to the width less the
    // columns of the decimals and the unit letter.
    EXPECT_EQ(" 01.5M", drawn([] { return printk(5, 10, 1536, 6, true, false, false); }));
    EXPECT_EQ("00033K", drawn([] { return printk(5, 10, 33, 6, true, false, false); }));
    // The space before the unit counts towards the width, so "12.5 M" fills the six columns
    // exactly.
    EXPECT_EQ("12.5 M", drawn([] { return printk(5, 10, 12800, 6, false, false, true); }));
    EXPECT_EQ("4K    ", drawn([] { return printk(5, 10, 4, 6, false, true, false); }));
}

TEST_F(PrintTest, LongFieldsStayInTheirBuffers)
{
    // These fields are wider than the 80-column screen. The returned column still counts the full
    // width, although the cells past the edge do not exist.
    EXPECT_EQ(10 + 200, printi(5, 10, -1, 200, true, false));
    EXPECT_EQ(10 + 300, printk(5, 10, 1536, 300, true, false, true));
    EXPECT_EQ(10 + 100, printf(5, 10, "%0100x", 1u));
    // A negative star width means left-justified, but INT_MIN has no positive counterpart in an
    // int. The returned column shows that the width is held to 10000.
    EXPECT_EQ(10 + 10000, printf(5, 10, "%*s", INT_MIN, "x"));
}

struct read_case {
    const char *keys;
    int width;
    // A negative shift moves the value right: "16k" with -12 is 16384 >> 12, which gives 4.
    int shift;
    uint32_t expected;
};

TEST_F(PrintTest, ReadValue)
{
    // The suffix p stands for 4 KiB pages, so "4p" is 16384. The shift is applied before the value
    // is cut to 32 bits: "1t" with -30 gives 1024, but with 0 gives 0. Enter on an empty field is
    // ignored, a backspace also takes back a suffix or the 0x prefix, and keys that do not fit the
    // number so far are dropped, as the x in "1x2" is.
    const read_case cases[] = {
        {"0x1f\n", 10, 0, 31},     {"16k\n", 10, -12, 4},    {"4p\n", 10, 0, 16384},
        {"\n7\n", 10, 0, 7},       {"12\b3\n", 10, 0, 13},   {"1k2\n", 10, 0, 1024},
        {"1x2\n", 10, 0, 12},      {"1a\n", 10, 0, 1},       {"12345\n", 3, 0, 123},
        {"12k\n", 2, 0, 12},       {"0xk1\n", 10, 0, 1},     {"0x\b5\n", 10, 0, 5},
        {"0x\ba\n", 10, 0, 0},     {"2g\n", 10, -20, 2048},  {"1t\n", 10, -30, 1024},
        {"3m\n", 10, 0, 3u << 20}, {"1k\bm\n", 10, 0, 1u << 20}, {"k5\n", 10, 0, 5},
        {"4294967296\n", 10, 0, 0}, {"0xFF\n", 10, 0, 0},    {"1t\n", 10, 0, 0},
        {"8\n", 10, -3, 1},        {"\b\b9\n", 10, 0, 9},
    };
    for (const read_case &c : cases) {
        display_test_reset();
        for (const char *k = c.keys; *k; k++) {
            doubles().keys.push_back((uint8_t)*k);
        }
        EXPECT_EQ(c.expected, read_value(19, 30, c.width, c.shift)) << "keys " << c.keys;
        // Keys left over would mean that the entry ended too early, for example at the first Enter
        // of "\n7\n".
        EXPECT_TRUE(doubles().keys.empty()) << "keys " << c.keys << " not all read";
    }
}

TEST_F(PrintTest, ReadValueShowsTheFieldAndWaitsBetweenPolls)
{
    for (char k : std::string("12")) {
        doubles().keys.push_back(k);
    }
    // A zero is a poll without a key. Two of them account for the 2000 us checked below, 1000 us
    // per empty poll.
    doubles().keys.push_back(0);
    doubles().keys.push_back(0);
    doubles().keys.push_back('\b');
    doubles().keys.push_back('\n');
    EXPECT_EQ(1u, read_value(19, 30, 4, 0));
    // The backspace has to blank the 2 on the screen as well as remove it from the value.
    EXPECT_EQ("1   ", screen_text(19, 30, 33));
    EXPECT_EQ(2000u, doubles().slept_us);
}

TEST_F(PrintTest, ReadValueMirrorsTheFieldOnTheSerialConsole)
{
    enable_tty = true;
    tty_ready = true;
    // The serial text must hold the whole four-column field, "5" and its padding, placed at 20;31
    // because terminal positions count from 1.
    doubles().keys = {'5', '\n'};
    EXPECT_EQ(5u, read_value(19, 30, 4, 0));
    std::string sent;
    for (const hw_port_access &a : hw_host().log) {
        if (a.write && a.port == 0x3F8) {
            sent += (char)a.value;
        }
    }
    EXPECT_NE(std::string::npos, sent.find("\x1b[20;31H")) << sent;
    EXPECT_NE(std::string::npos, sent.find("5   ")) << sent;
}

}  // namespace
