// Serial console: UART programming over the scripted ports, the VT100 region
// encoding and polled reception.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "display/print.h"
#include "display/screen.h"
#include "display/tty.h"
#include "doubles.h"
#include "support/hw_host.h"

namespace {

class TtyTest : public ::testing::Test {
protected:
    void SetUp() override { display_test_reset(); }
    std::vector<std::pair<uint16_t, uint32_t>> writes()
    {
        std::vector<std::pair<uint16_t, uint32_t>> w;
        for (const hw_port_access &a : hw_host().log) {
            if (a.write) {
                w.push_back({a.port, a.value});
            }
        }
        return w;
    }
    std::string sent(uint16_t port = 0x3F8)
    {
        std::string s;
        for (const hw_port_access &a : hw_host().log) {
            if (a.write && a.port == port) {
                s += (char)a.value;
            }
        }
        return s;
    }
};

struct divisor_case {
    uint32_t port;
    uint32_t baud;
    uint8_t divisor_low, divisor_high;
};

TEST_F(TtyTest, InitProgramsSpeedAndFormat)
{
    const divisor_case cases[] = {
        {0x3F8, 115200, 1, 0}, {0x2F8, 9600, 12, 0}, {0x3E8, 57600, 2, 0}, {0x2E8, 300, 0x80, 1},
    };
    for (const divisor_case &c : cases) {
        display_test_reset();
        enable_tty_log = true;
        tty_address = c.port;
        tty_baud_rate = c.baud;
        tty_init();
        EXPECT_TRUE(tty_ready);
        EXPECT_EQ((int32_t)(10000000 / c.baud), tty_char_time_us);
        std::vector<std::pair<uint16_t, uint32_t>> expected = {
            {c.port + 3, 0x03}, {c.port + 3, 0x83}, {c.port + 0, c.divisor_low},
            {c.port + 1, c.divisor_high}, {c.port + 3, 0x03}, {c.port + 1, 0x00}, {c.port + 2, 0x07},
        };
        EXPECT_EQ(expected, writes()) << "port " << std::hex << c.port;
        // Stale input is read away before use.
        int reads = 0;
        for (const hw_port_access &a : hw_host().log) {
            reads += !a.write && (a.port == c.port + 5 || a.port == c.port);
        }
        EXPECT_EQ(2, reads);
    }
}

TEST_F(TtyTest, InitClearsTheTerminalOnlyForTheMirror)
{
    enable_tty = true;
    tty_init();
    // The divisor's low byte shares the data port; the two escapes follow.
    EXPECT_EQ(std::string("\x01\x1b[2J\x1b[?25l"), sent());
}

TEST_F(TtyTest, NothingTouchedWhenSerialIsOff)
{
    tty_init();
    EXPECT_FALSE(tty_ready);
    EXPECT_TRUE(hw_host().log.empty());
    tty_send_string("x");
    tty_send_region(0, 0, 24, 79);
    EXPECT_EQ(0, tty_get_char(5));
    EXPECT_TRUE(hw_host().log.empty());
}

TEST_F(TtyTest, MemoryMappedUartUsesStrideAndItsClock)
{
    std::vector<uint8_t> regs(64, 0);
    regs[5 * 4] = 0x60;   // line status: transmitter empty
    doubles().regions[0xFEDC9000u] = (uintptr_t)regs.data();
    tty_address = 0xFEDC9000u;
    enable_tty_log = true;
    tty_init();
    EXPECT_TRUE(tty_is_mmio);
    EXPECT_EQ(4u, tty_reg_stride);
    EXPECT_EQ(48000000u, tty_clock);
    EXPECT_EQ(26, regs[0]) << "divisor low byte";
    EXPECT_EQ(0, regs[4]);
    EXPECT_EQ(0x21, regs[8]) << "FIFO control";
    EXPECT_EQ(0x03, regs[12]);
    EXPECT_TRUE(hw_host().log.empty()) << "a memory-mapped UART takes no port I/O";
    tty_send_string("Z");
    EXPECT_EQ('Z', regs[0]);
}

TEST_F(TtyTest, UnmappableUartStaysSilent)
{
    tty_address = 0xFEDC9000u;
    enable_tty = true;
    tty_init();
    EXPECT_FALSE(tty_ready);
}

TEST_F(TtyTest, SendWaitsForAnEmptyTransmitter)
{
    tty_ready = true;
    int polls = 0;
    hw_host().port_read = [&](uint16_t port, int) -> uint32_t {
        if (port == 0x3FD) {
            return ++polls % 3 == 0 ? 0x60 : 0x20;   // holding register empty is not enough
        }
        return 0;
    };
    tty_send_string("ab");
    EXPECT_EQ("ab", sent());
    EXPECT_EQ(6, polls);
}

class TtyRegionTest : public TtyTest {
protected:
    void SetUp() override
    {
        TtyTest::SetUp();
        tty_ready = true;
        current_attr = 0x17;
        clear_screen();
    }
};

TEST_F(TtyRegionTest, TitleBarInReverseVideoThenNormal)
{
    current_attr = 0x70;
    clear_screen_region(0, 0, 0, 27);
    prints(0, 0, "      Korvandell");
    current_attr = 0x17;
    print_char(0, 28, (char)0xB3);
    prints(0, 30, "CPU");
    tty_send_region(0, 0, 0, 40);
    std::string expected = "\x1b[1;1H\x1b[7m      Korvandell" + std::string(12, ' ') + "\x1b[0m| CPU" +
                           std::string(8, ' ');
    EXPECT_EQ(expected, sent());
}

TEST_F(TtyRegionTest, EveryRowGetsItsCursorEscape)
{
    prints(7, 34, "abc");
    prints(8, 34, "de");
    tty_send_region(7, 34, 8, 38);
    EXPECT_EQ("\x1b[8;35H\x1b[0mabc  \x1b[9;35Hde   ", sent());
}

TEST_F(TtyRegionTest, CharactersAreTranslated)
{
    const uint8_t cells[] = {0xB3, 0xC1, 0xC2, 0xC4, 0xF8, 0x01, 0x7F, 0xDB, 0x00, 'C', 0x20};
    for (int i = 0; i < (int)sizeof cells; i++) {
        screen_put_cell(3, i, cells[i], 0x17);
    }
    tty_send_region(3, 0, 3, (int)sizeof cells - 1);
    EXPECT_EQ(std::string("\x1b[4;1H\x1b[0m|---*?\x7f??C "), sent());
}

TEST_F(TtyRegionTest, ReverseFollowsTheMainBackgroundOfThePalette)
{
    palette[PAL_MAIN_BG] = 0;   // dark mode: black is the normal background
    current_attr = 0x07;
    clear_screen_region(2, 0, 2, 1);
    prints(2, 0, "ab");
    current_attr = 0x17;
    prints(2, 2, "cd");
    tty_send_region(2, 0, 2, 3);
    EXPECT_EQ("\x1b[3;1H\x1b[0mab\x1b[7mcd", sent());
}

TEST_F(TtyRegionTest, OutOfRangeRegionSendsNothing)
{
    tty_send_region(0, 0, 25, 79);
    tty_send_region(0, 0, 24, 80);
    tty_send_region(-1, 0, 3, 3);
    EXPECT_EQ("", sent());
}

TEST_F(TtyRegionTest, NewLineOption)
{
    tty_new_line = true;
    tty_send_region(1, 16, 1, 17);
    EXPECT_EQ("\x1b[2;17H\x1b[0m  \n", sent());
}

TEST_F(TtyRegionTest, FullScreenRepaint)
{
    tty_send_region(0, 0, 24, 79);
    std::string s = sent();
    EXPECT_NE(std::string::npos, s.find("\x1b[25;1H"));
    EXPECT_EQ(std::string::npos, s.find("\x1b[26;1H"));
    EXPECT_EQ(25u * 80u + 9u * 6u + 16u * 7u + 4u, s.size()) << "one video escape, one cursor escape a row";
}

TEST_F(TtyTest, GetCharReturnsReceivedByte)
{
    tty_ready = true;
    tty_char_time_us = 86;
    hw_host().port_read = [](uint16_t port, int) -> uint32_t { return port == 0x3FD ? 0x61 : 'q'; };
    EXPECT_EQ('q', tty_get_char(0));
}

TEST_F(TtyTest, GetCharGivesUpAfterNCharacterTimes)
{
    tty_ready = true;
    tty_char_time_us = 86;
    hw_host().port_read = [](uint16_t, int) -> uint32_t { return 0x60; };
    EXPECT_EQ(0, tty_get_char(3));
    EXPECT_GE(doubles().slept_us, 3u * 86u);
    EXPECT_LT(doubles().slept_us, 3u * 86u + 10u);
    doubles().slept_us = 0;
    EXPECT_EQ(0, tty_get_char(0));
    EXPECT_EQ(10u, doubles().slept_us);
}

TEST_F(TtyTest, AbsentUartNeverBlocks)
{
    enable_tty = true;
    tty_init();   // every port reads 0xFF
    tty_send_string("no uart here");
    EXPECT_EQ(0xFF, tty_get_char(0)) << "all ones reads as data ready";
}

}  // namespace
