// Serial console: UART set-up against a scripted UART, what happens without
// one, the VT100 region encoding and polled reception.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "display/print.h"
#include "display/screen.h"
#include "display/tty.h"
#include "doubles.h"
#include "support/hw_host.h"
#include "support/reg_script.h"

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

// A 16550 as far as the console uses it: the divisor latch behind DLAB,
// interrupt enables that keep their four low bits, a transmitter that is
// empty again after each character (or never, or only after a stall on the
// clock: busy from the character that makes tx stall_at long until
// stall_us later), a receive queue.
struct uart_model {
    uint8_t lcr = 0, ier = 0, dll = 0, dlm = 0, fcr = 0;
    bool tx_stuck = false;
    size_t stall_at = SIZE_MAX;
    uint64_t stall_us = 0;
    uint64_t busy_until = 0;   // TSC
    std::string tx;
    std::deque<uint8_t> rx;

    bool tx_busy() const { return tx_stuck || hw_host().tsc < busy_until; }

    uint32_t read(uint32_t reg)
    {
        bool dlab = lcr & 0x80;
        switch (reg) {
        case 0:
            if (dlab) return dll;
            if (rx.empty()) return 0;
            {
                uint8_t c = rx.front();
                rx.pop_front();
                return c;
            }
        case 1: return dlab ? dlm : ier;
        case 3: return lcr;
        case 5: return (tx_busy() ? 0x00 : 0x60) | (rx.empty() ? 0 : 0x01);
        default: return 0;
        }
    }
    void write(uint32_t reg, uint32_t v)
    {
        bool dlab = lcr & 0x80;
        switch (reg) {
        case 0:
            if (dlab) dll = (uint8_t)v;
            else {
                tx += (char)v;
                if (tx.size() == stall_at) {
                    busy_until = stall_us == UINT64_MAX ? UINT64_MAX
                                                        : hw_host().tsc + stall_us * clks_per_msec / 1000;
                }
            }
            break;
        case 1:
            if (dlab) dlm = (uint8_t)v;
            else ier = (uint8_t)(v & 0x0F);
            break;
        case 2: fcr = (uint8_t)v; break;
        case 3: lcr = (uint8_t)v; break;
        default: break;
        }
    }
    // Behind a scripted register block with byte offsets reg << shift.
    void serve(reg_script &dev, uint8_t shift = 0)
    {
        dev.on_read = [this, shift](uint32_t off, unsigned) { return read(off >> shift); };
        dev.on_write = [this, shift](uint32_t off, unsigned, uint32_t v) { write(off >> shift, v); };
    }
    // Behind the machine's ports base..base+7.
    void serve_ports(uint16_t base)
    {
        hw_host().port_read = [this, base](uint16_t port, int) -> uint32_t {
            return port - base < 8u ? read(port - base) : 0xFF;
        };
        hw_host().port_write = [this, base](uint16_t port, int, uint32_t v) {
            if (port - base < 8u) write(port - base, v);
        };
    }
};

struct divisor_case {
    uint32_t baud;
    uint32_t clock;
    uint8_t divisor_low, divisor_high;
};

// The whole set-up, register by register: speed and format, stale input read
// away, the interrupt-enable read-back that tells a UART from an empty bus,
// polled operation and the FIFOs.
TEST_F(TtyTest, AttachProgramsTheUartStepByStep)
{
    const divisor_case cases[] = {
        {115200, 1843200, 1, 0}, {9600, 1843200, 12, 0}, {57600, 1843200, 2, 0}, {300, 1843200, 0x80, 1},
        {115200, 48000000, 26, 0},
    };
    for (const divisor_case &c : cases) {
        display_test_reset();
        enable_tty_log = true;
        tty_baud_rate = c.baud;
        reg_script dev;
        dev.expect_write(3, 1, 0x03).expect_write(3, 1, 0x83).expect_write(0, 1, c.divisor_low)
            .expect_write(1, 1, c.divisor_high).expect_write(3, 1, 0x03)
            .expect_read(5, 1, 0x61).expect_read(0, 1, 'x')
            .expect_write(1, 1, 0x00).expect_read(1, 1, 0x00).expect_write(1, 1, 0x0F).expect_read(1, 1, 0x0F)
            .expect_write(1, 1, 0x00).expect_write(2, 1, 0x07);
        EXPECT_TRUE(tty_attach(dev.io(), c.clock));
        EXPECT_TRUE(dev.expectations_met()) << c.baud << " baud: " << testing::PrintToString(dev.mismatches);
        EXPECT_TRUE(tty_ready);
        EXPECT_EQ((int32_t)(10000000 / c.baud), tty_char_time_us);
        EXPECT_EQ(c.clock, tty_clock);
        EXPECT_TRUE(hw_host().log.empty()) << "only the attached UART is touched";
    }
}

TEST_F(TtyTest, InitUsesTheConfiguredPort)
{
    for (uint16_t port : {0x3F8, 0x2F8, 0x3E8, 0x2E8}) {
        display_test_reset();
        uart_model uart;
        uart.serve_ports(port);
        enable_tty = true;
        tty_address = port;
        tty_init();
        EXPECT_TRUE(tty_ready);
        EXPECT_FALSE(tty_is_mmio);
        EXPECT_EQ(1u, tty_reg_stride);
        EXPECT_EQ(1843200u, tty_clock);
        EXPECT_EQ(1, uart.dll);
        EXPECT_EQ(0x03, uart.lcr);
        EXPECT_EQ(0x00, uart.ier) << "polled";
        EXPECT_EQ(0x07, uart.fcr);
        // The mirror starts with a clean terminal without a cursor.
        EXPECT_EQ("\x1b[2J\x1b[?25l", uart.tx);
        for (const hw_port_access &a : hw_host().log) {
            EXPECT_LT((unsigned)(a.port - port), 8u) << "port " << std::hex << a.port;
        }
    }
}

TEST_F(TtyTest, LogAloneDoesNotClearTheTerminal)
{
    uart_model uart;
    uart.serve_ports(0x3F8);
    enable_tty_log = true;
    tty_init();
    EXPECT_TRUE(tty_ready);
    EXPECT_EQ("", uart.tx);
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
    struct stride_case {
        uint32_t stride;
        uint8_t divisor;   // register 0
    };
    for (stride_case c : {stride_case{4, 26}, stride_case{2, 26}, stride_case{1, 26}}) {
        display_test_reset();
        std::vector<uint8_t> regs(64, 0);
        regs[5 * c.stride] = 0x60;   // line status: transmitter empty
        doubles().regions[0xFEDC9000u] = (uintptr_t)regs.data();
        tty_address = 0xFEDC9000u;
        tty_mmio_stride = c.stride;
        enable_tty_log = true;
        tty_init();
        EXPECT_TRUE(tty_ready);
        EXPECT_TRUE(tty_is_mmio);
        EXPECT_EQ(c.stride, tty_reg_stride);
        EXPECT_EQ(48000000u, tty_clock);
        EXPECT_EQ(c.divisor, regs[0]) << "divisor low byte";
        EXPECT_EQ(0, regs[1 * c.stride]);
        EXPECT_EQ(0x21, regs[2 * c.stride]) << "FIFO control";
        EXPECT_EQ(0x03, regs[3 * c.stride]);
        EXPECT_TRUE(hw_host().log.empty()) << "a memory-mapped UART takes no port I/O";
        tty_send_string("Z");
        EXPECT_EQ('Z', regs[0]);
    }
}

TEST_F(TtyTest, UnmappableUartStaysSilent)
{
    tty_address = 0xFEDC9000u;
    enable_tty = true;
    tty_init();
    EXPECT_FALSE(tty_ready);
}

// No UART behind the configured address: the console stays off, so sending
// costs nothing and the key reader gives no key (other keyboards are read).
TEST_F(TtyTest, AbsentUartIsLeftAlone)
{
    struct absent_case {
        const char *what;
        uint32_t address;
    };
    const absent_case cases[] = {
        {"no COM1: the port reads all ones", 0x3F8},
        {"mapped window without a device: reads 0, writes dropped", 0xFEDC9000u},
    };
    std::vector<uint8_t> window(64, 0);
    for (const absent_case &c : cases) {
        display_test_reset();
        doubles().regions[0xFEDC9000u] = (uintptr_t)window.data();
        hw_host().mmio_read = [&](uintptr_t a, int, uint32_t &v) {
            if (a - (uintptr_t)window.data() >= window.size()) return false;
            v = 0;
            return true;
        };
        enable_tty = true;
        tty_address = c.address;
        tty_init();
        EXPECT_FALSE(tty_ready) << c.what;
        EXPECT_FALSE(reg_io_present(tty_io)) << c.what;
        size_t accesses = hw_host().log.size();
        tty_send_string("no uart here");
        tty_send_region(0, 0, 24, 79);
        EXPECT_EQ(0, tty_get_char(0)) << c.what;
        EXPECT_EQ(0, tty_get_char(2)) << c.what;
        EXPECT_EQ(accesses, hw_host().log.size()) << c.what << ": touched after it failed";
    }
}

TEST_F(TtyTest, UartThatDoesNotKeepItsInterruptEnablesIsAbsent)
{
    // A register file that answers but is not a UART: IER reads back as 0x03.
    reg_script dev;
    dev.on_read = [](uint32_t off, unsigned) -> uint32_t { return off == 1 ? 0x03 : 0x60; };
    dev.on_write = [](uint32_t, unsigned, uint32_t) {};
    enable_tty = true;
    EXPECT_FALSE(tty_attach(dev.io(), 1843200));
    EXPECT_FALSE(tty_ready);
    EXPECT_EQ(0u, dev.writes_of(2)) << "no FIFO set-up for a device that failed";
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

class TtyStallTest : public TtyTest {
protected:
    static constexpr uint64_t LIMIT_US = 500000;   // the console's limit for one character
    void SetUp() override
    {
        TtyTest::SetUp();
        clks_per_msec = 1000;   // 1 tick per microsecond
        hw_host().tsc_step = 10;
        uart.serve(dev);
        ASSERT_TRUE(tty_attach(dev.io(), 1843200));
    }
    // Microseconds that sending the strings took.
    uint64_t send(const std::vector<std::string> &strings)
    {
        uint64_t t0 = hw_host().tsc;
        for (const std::string &s : strings) {
            tty_send_string(s.c_str());
        }
        return hw_host().tsc - t0;
    }
    reg_script dev;
    uart_model uart;
};

const std::vector<std::string> LOG_LINES = {"KVLOG ts=0.0 ev=start\r\n", "KVLOG ts=0.1 ev=pass_start pass=0\r\n",
                                            "KVLOG ts=9.9 ev=test_start test=4 name=\"x\"\r\n"};

std::string joined(const std::vector<std::string> &strings)
{
    std::string all;
    for (const std::string &s : strings) all += s;
    return all;
}

// A consumer that stalls for a while (a virtual UART drained late by a busy
// host, a terminal server catching up), anywhere in a line and for up to
// nearly the limit, costs time but no character.
TEST_F(TtyStallTest, TransmitterBusyForAWhileLosesNothing)
{
    enable_tty_log = true;
    const uint64_t stalls_us[] = {100, 20000, 300000, LIMIT_US - 1000};
    const size_t positions[] = {1, 30, 57};
    for (uint64_t stall : stalls_us) {
        for (size_t at : positions) {
            uart.tx.clear();
            uart.stall_at = at;
            uart.stall_us = stall;
            uint64_t spent = send(LOG_LINES);
            EXPECT_EQ(joined(LOG_LINES), uart.tx) << "stall of " << stall << " us after character " << at;
            EXPECT_GE(spent, stall);
            EXPECT_FALSE(tty_tx_stalled);
        }
    }
}

// A transmitter that never empties (a UART stopped by its host side, a clock
// that is not running) costs one limit in all: the console is given up, and
// each later string costs one look at the line status.
TEST_F(TtyStallTest, StuckTransmitterCostsOneLimitInAll)
{
    uart.tx_stuck = true;
    std::vector<std::string> many(200, "KVLOG ts=1.0 ev=tick pass=0 pass_pct=1 test=0 test_pct=2 errors=0\r\n");
    size_t status_reads = dev.reads_of(5);
    uint64_t spent = send(many);
    EXPECT_GE(spent, LIMIT_US);
    EXPECT_LT(spent, LIMIT_US + LIMIT_US / 10);
    EXPECT_TRUE(tty_tx_stalled);
    EXPECT_EQ("", uart.tx);
    EXPECT_GT(dev.reads_of(5) - status_reads, many.size()) << "the first string polled";
    status_reads = dev.reads_of(5);
    send(many);
    EXPECT_EQ(many.size(), dev.reads_of(5) - status_reads) << "one look per string once stalled";
    tty_send_region(0, 0, 24, 79);
    EXPECT_EQ("", uart.tx);
    EXPECT_EQ(1u, dev.writes_of(0)) << "nothing written to the data register but the divisor's low byte";
}

struct recovery_case {
    const char *what;
    bool log;
    size_t stall_at;        // characters of LOG_LINES sent when it sticks
    std::string expected;   // what the terminal gets in all
};

// A transmitter stuck past the limit and drained later (a BMC that restarts
// its serial-over-LAN): what was sent meanwhile is lost, the rest arrives
// whole. A log line cut by the stall is ended before the next one, so only
// that line is lost to a reader; the mirror's repaints start with a cursor
// escape and need nothing.
TEST_F(TtyStallTest, StalledTransmitterIsUsedAgainOnceDrained)
{
    const std::string first = LOG_LINES[0], second = LOG_LINES[1], third = LOG_LINES[2];
    const recovery_case cases[] = {
        {"log line cut after 7 characters", true, first.size() + 7, first + second.substr(0, 7) + "\r\n" + third},
        {"log stuck between two lines", true, first.size(), first + third},
        {"mirror cut in a string", false, first.size() + 7, first + second.substr(0, 7) + third},
    };
    for (const recovery_case &c : cases) {
        enable_tty_log = c.log;
        enable_tty = !c.log;
        uart.tx.clear();
        uart.stall_at = c.stall_at;
        uart.stall_us = UINT64_MAX;
        send({first, second});
        EXPECT_TRUE(tty_tx_stalled) << c.what;
        send({"lost while stalled\r\n"});
        uart.busy_until = 0;   // drained
        send({third});
        EXPECT_EQ(c.expected, uart.tx) << c.what;
        EXPECT_FALSE(tty_tx_stalled) << c.what;
    }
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

TEST_F(TtyTest, GetCharReturnsReceivedBytes)
{
    reg_script dev;
    uart_model uart;
    uart.serve(dev);
    ASSERT_TRUE(tty_attach(dev.io(), 1843200));
    uart.rx = {'q', 0x1b};
    EXPECT_EQ('q', tty_get_char(0));
    EXPECT_EQ(0x1b, tty_get_char(2));
    EXPECT_EQ(0, tty_get_char(0));
}

TEST_F(TtyTest, GetCharGivesUpAfterNCharacterTimes)
{
    clks_per_msec = 1000;   // 1 tick per microsecond
    hw_host().tsc_step = 1;
    reg_script dev;
    uart_model uart;
    uart.serve(dev);
    ASSERT_TRUE(tty_attach(dev.io(), 1843200));
    ASSERT_EQ(86, tty_char_time_us);
    for (int n : {1, 3}) {
        uint64_t t0 = hw_host().tsc;
        EXPECT_EQ(0, tty_get_char(n));
        uint64_t spent = hw_host().tsc - t0;
        EXPECT_GE(spent, (uint64_t)n * 86);
        EXPECT_LT(spent, (uint64_t)n * 86 + 10);
    }
    // n = 0 is one look at the line status.
    size_t reads = dev.reads_of(5);
    EXPECT_EQ(0, tty_get_char(0));
    EXPECT_EQ(reads + 1, dev.reads_of(5));
}

}  // namespace
