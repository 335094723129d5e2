// Keyboard input: the VT100 decoder over a timed serial line, the PS/2
// scancode path and controller set-up, the USB usage table and the choice
// of sources.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/keyboard.h"
#include "platform/timers.h"
#include "doubles.h"
#include "serial_double.h"
#include "support/hw_host.h"
#include "support/reg_script.h"

namespace {

// Feeds get_key and keyboard_init from doubles and checks which key comes out, how many device
// accesses it took and how much simulated time passed. The fixtures build on one another: this one
// resets the shared state and offers the serial helpers, Ps2 puts a byte queue behind ps2_io,
// Ps2Init puts a scripted controller there with a running clock, and Sources adds the USB hooks on
// top of Ps2. Configuration, serial line, hooks and ps2_io are globals, so each SetUp must run its
// base first, and several tests call SetUp again between cases.
class Keyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_doubles_reset();
        hw_host_reset();
        fake_serial.reset();
        fake_usleep_total = 0;
        fake_usleep_calls = 0;
        ps2_ignore_aux = false;
        ps2_extended = false;
        keyboard_usb_find_hook = nullptr;
        keyboard_usb_key_hook = nullptr;
    }
    void TearDown() override
    {
        // The hooks are globals that Sources points at its own fakes; left in place they would
        // feed USB keys to tests of other fixtures.
        keyboard_usb_find_hook = nullptr;
        keyboard_usb_key_hook = nullptr;
    }

    // Keys get_key returns for the serial bytes, polling until the line is
    // drained (and a few idle polls after), with a bound so a hang fails.
    static std::string serial_keys(const std::string &bytes)
    {
        // With keyboard_types at 0 the serial line is the only source, so a key in the result can
        // come from nowhere else.
        enable_tty = true;
        keyboard_types = 0;
        fake_serial.send(bytes);
        return drain();
    }
    static std::string drain()
    {
        // Collects the nonzero results of get_key; a 0 means "no key" and leaves no trace in the
        // string, so a sequence that is swallowed shows up as missing text.
        std::string keys;
        for (int polls = 0; polls < 100000 && !fake_serial.pending.empty(); polls++) {
            uint8_t k = get_key();
            if (k) {
                keys += (char)k;
            } else {
                // A check without waiting does not move the fake clock. Without this step a byte
                // due later would never arrive and the loop would run to its bound of 100000
                // polls.
                fake_serial.now++;   // idle poll: time goes on
            }
        }
        EXPECT_TRUE(fake_serial.pending.empty()) << "bytes left unread";
        return keys;
    }
};

// One line of input and the keys it must give in order. A sequence that yields no key adds nothing
// to keys, so an empty string means that the bytes were consumed silently.
struct vt_case {
    std::string bytes;
    std::string keys;
    const char *what;
};

TEST_F(Keyboard, SerialSequences)
{
    // The VT52 arrows are written as separate literals because a hex escape takes every hex digit
    // that follows: "\x1bA" in one piece would be read as a single, too large character.
    const vt_case cases[] = {
        {"\x1b[11~", "1", "F1 (VT220)"},
        {"\x1b[12~\x1b[13~\x1b[14~\x1b[15~", "2345", "F2-F5"},
        {"\x1b[17~\x1b[18~\x1b[19~", "678", "F6-F8"},
        {"\x1b[20~", "9", "F9"},
        {"\x1b[21~", "0", "F10"},
        {"\x1b[2~", "", "Insert"},
        {"\x1b[3~\x1b[5~\x1b[6~", "", "Delete, Page up/down"},
        {"\x1b[16~", "", "ESC [ 1 6 ~ (no F key)"},
        {"\x1b[22~", "", "ESC [ 2 2 ~"},
        {"\x1b[31~", "", "ESC [ 3 1 ~"},
        {"\x1b[11x", "", "F1 without its '~'"},
        {"\x1bOP\x1bOQ\x1bOR\x1bOS", "1234", "F1-F4 (SS3)"},
        {"\x1bOT\x1bOX\x1bOY", "590", "SS3 P..Y range"},
        {"\x1bOZ", "", "SS3 past Y"},
        {"\x1bOA", "", "SS3 cursor key"},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", "udrl", "ANSI arrows"},
        {"\x1b" "A\x1b" "B\x1b" "C\x1b" "D", "udrl", "VT52 arrows"},
        {"\x1b[Z", "", "back-tab"},
        {"\x1b[7", "", "ESC [ 7"},
        {"\x1bx", "", "ESC and a letter"},
        {"\r", "\n", "carriage return"},
        {"\n", "\n", "line feed"},
        {"abc 1+\t\b", "abc 1+\t\b", "plain bytes"},
        {"\x80\xff", "\x80\xff", "high bytes pass unchanged"},
        {"q\x1b[12~w", "q2w", "sequence between letters"},
    };
    for (const vt_case &c : cases) {
        // Starts each case with an empty line and a fresh clock, so bytes left by a failing case
        // cannot spoil the next one.
        SetUp();
        EXPECT_EQ(serial_keys(c.bytes), c.keys) << c.what;
    }
}

TEST_F(Keyboard, LoneEscapeIsEscape)
{
    // Nothing follows within the wait, so the ESC byte (27) is handed on as the Escape key itself.
    EXPECT_EQ(serial_keys("\x1b"), "\x1b");
}

TEST_F(Keyboard, SequenceSplitWithinTheWaitIsOneKey)
{
    // Each later byte arrives within two character times of the one before:
    // the decoder waits for it.
    enable_tty = true;
    fake_serial.send("\x1b");
    fake_serial.send_after(2, '[');
    fake_serial.send_after(1, '2');
    fake_serial.send_after(2, '1');
    fake_serial.send_after(2, '~');
    // The five bytes ESC [ 2 1 ~ are F10, which is reported as '0'. One call must take them all,
    // pauses included.
    EXPECT_EQ(get_key(), '0');
    EXPECT_TRUE(fake_serial.pending.empty());
}

TEST_F(Keyboard, SequenceSplitPastTheWaitFallsApart)
{
    // The '[' comes too late to belong to the Escape: Escape, then the rest
    // as plain keys.
    enable_tty = true;
    fake_serial.send("\x1b");
    fake_serial.send_after(10, '[');
    fake_serial.send_after(0, 'A');
    // The first call gives up waiting and returns Escape. The idle polls in drain then move the
    // clock on to the late bytes, which no longer have an Escape before them.
    EXPECT_EQ(drain(), "\x1b[A");
}

// Once the wait for the final byte has run out, the partial F1 sequence is gone: no '1' is
// reported, and the '~' that arrives 20 character times later is an ordinary key.
TEST_F(Keyboard, LateFinalByteDropsTheKey)
{
    enable_tty = true;
    fake_serial.send("\x1b[1");
    fake_serial.send_after(1, '1');
    fake_serial.send_after(20, '~');
    EXPECT_EQ(drain(), "~");
}

TEST_F(Keyboard, SerialWaitsAreShort)
{
    // No key costs more than one check plus four waits of two character times.
    enable_tty = true;
    fake_serial.send("\x1b[1");   // then silence
    EXPECT_EQ(get_key(), 0);
    // waited grows only when tty_get_char moves the clock, so bytes already on the line cost
    // nothing and this bounds the time spent on the silence after them.
    EXPECT_LE(fake_serial.waited, 2u * 2);
    EXPECT_LE(fake_serial.calls, 5);
}

TEST_F(Keyboard, RandomFloodNeverHangsAndYieldsOnlyItsBytes)
{
    // The fixed seed makes every run use the same floods, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        SetUp();
        enable_tty = true;
        std::string bytes;
        int n = 1 + (int)(rng() % 400);
        const char special[] = "\x1b[O~0123456789ABCDPQRSY";
        for (int i = 0; i < n; i++) {
            // Half of the bytes come from the characters that escape sequences are made of, so
            // that the decoder's branches are reached often. The size less one leaves out the
            // literal's terminating zero, and 1 + rng() % 255 gives 1 to 255: a zero byte could
            // not be told from "nothing received".
            bytes += (rng() % 2) ? special[rng() % (sizeof special - 1)] : (char)(1 + rng() % 255);
        }
        fake_serial.send(bytes);
        int calls = 0;
        std::string keys;
        // The bound of ten calls per byte turns a decoder that stops consuming into a failed
        // assertion instead of an endless loop.
        while (!fake_serial.pending.empty() && calls < 10 * n) {
            uint8_t k = get_key();
            calls++;
            if (k) {
                keys += (char)k;
            }
        }
        ASSERT_TRUE(fake_serial.pending.empty()) << "stuck after " << calls << " calls";
        EXPECT_LE(calls, n);   // each call takes at least one byte
        EXPECT_LE(keys.size(), bytes.size());
        // Outside escape sequences each byte is its own key.
        std::string plain;
        for (char c : bytes) {
            if (c != 0x1b) {
                plain += c == '\r' ? '\n' : c;
            }
        }
        // Only a flood without any ESC can be predicted byte for byte; there the sole change is
        // carriage return to line feed. With an ESC present just the weaker checks around this one
        // apply.
        if (bytes.find('\x1b') == std::string::npos) {
            EXPECT_EQ(keys, plain);
        }
        for (char c : keys) {
            // Only an ESC byte can become Escape.
            if (c == 0x1b) {
                EXPECT_NE(bytes.find('\x1b'), std::string::npos);
            }
        }
    }
}

TEST_F(Keyboard, EscapePairsCancelAndALastEscapeStays)
{
    // ESC ESC: the second ESC is "anything else" after the first, so each
    // pair gives 0, and a trailing single ESC gives Escape.
    EXPECT_EQ(serial_keys("\x1b\x1b\x1b\x1b\x1b"), "\x1b");
}

// --- PS/2 ---

struct ps2_byte {
    // Status register value shown while this byte is at the head of the queue. Bit 0 says that
    // output is waiting and bit 5 that it came from the auxiliary device, so 0x1D marks a keyboard
    // byte and 0x21 an auxiliary one.
    uint8_t status;
    uint8_t data;
};

// A PS/2 controller with bytes waiting in its output buffer: the status
// register shows the first one's status, reading the data register takes it.
class Ps2 : public Keyboard {
protected:
    reg_script dev;
    std::deque<ps2_byte> queue;
    // Byte remembered at the last status read that found output. A data read removes the queue's
    // head and returns this value, so the status has to be read first to get the right byte.
    uint8_t latched_data = 0;

    void SetUp() override
    {
        Keyboard::SetUp();
        // Must follow the base SetUp, which puts the configuration globals back to their start-up
        // values.
        keyboard_types = KEYBOARD_LEGACY;
        queue.clear();
        dev.log.clear();
        // Any register other than the status register is treated as the data register. Reading the
        // status changes nothing in the queue, so it can be polled repeatedly.
        dev.on_read = [this](uint32_t reg, unsigned) -> uint32_t {
            if (reg == PS2_REG_STATUS) {
                if (queue.empty()) {
                    return 0x1C;   // idle: no output, input buffer empty
                }
                latched_data = queue.front().data;
                return queue.front().status;
            }
            if (!queue.empty()) {
                queue.pop_front();
            }
            return latched_data;
        };
        ps2_io = dev.io();
    }
    void TearDown() override
    {
        // dev ends with the fixture, so ps2_io goes back to the real port object before that.
        ps2_io = reg_io_port(PS2_DATA_PORT);
        Keyboard::TearDown();
    }
    size_t data_reads() const { return dev.reads_of(PS2_REG_DATA); }
    void keys(std::initializer_list<uint8_t> codes, uint8_t status = 0x1D)
    {
        for (uint8_t c : codes) {
            queue.push_back({status, c});
        }
    }
    std::vector<uint8_t> read_all(int polls)
    {
        // Keeps the zeros too, one entry per poll, so the result shows which poll gave which key.
        std::vector<uint8_t> out;
        for (int i = 0; i < polls; i++) {
            out.push_back(get_key());
        }
        return out;
    }
};

TEST_F(Ps2, ScancodeTable)
{
    struct entry {
        uint8_t code;
        uint8_t key;
    };
    const entry listed[] = {
        {0x01, 27},  {0x02, '1'}, {0x0A, '9'}, {0x0B, '0'}, {0x0C, '-'}, {0x0D, '+'},  {0x0E, '\b'},
        {0x0F, '\t'}, {0x10, 'q'}, {0x19, 'p'}, {0x1A, '['}, {0x1B, ']'}, {0x1C, '\n'}, {0x1E, 'a'},
        {0x26, 'l'}, {0x27, ';'}, {0x28, '\''}, {0x29, '`'}, {0x2B, '\\'}, {0x2C, 'z'}, {0x32, 'm'},
        {0x33, ','}, {0x34, '.'}, {0x35, '/'}, {0x37, '*'}, {0x39, ' '},  {0x3B, '1'}, {0x43, '9'},
        {0x44, '0'}, {0x48, 'u'}, {0x4A, '-'}, {0x4B, 'l'}, {0x4D, 'r'},  {0x4E, '+'}, {0x50, 'd'},
    };
    const std::string qwerty = "qwertyuiop", home = "asdfghjkl", bottom = "zxcvbnm";
    // Collects every code checked below, whether from the list or from a run. Codes in both are
    // harmless in a set; what is missing from it at the end must map to 0.
    std::set<int> seen;
    for (const entry &e : listed) {
        EXPECT_EQ(ps2_key_code(e.code), e.key) << std::hex << (int)e.code;
        seen.insert(e.code);
    }
    // Runs of ten: 0x10 to 0x19 are the top letter row, 0x3B to 0x44 F1 to F10, and 0x02 to 0x0B
    // the digits. With i = 9 they give 'p', '0' and '0'.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(ps2_key_code((uint8_t)(0x10 + i)), qwerty[i]);
        EXPECT_EQ(ps2_key_code((uint8_t)(0x3B + i)), "1234567890"[i]);
        EXPECT_EQ(ps2_key_code((uint8_t)(0x02 + i)), "1234567890"[i]);
        seen.insert(0x10 + i);
        seen.insert(0x3B + i);
        seen.insert(0x02 + i);
    }
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(ps2_key_code((uint8_t)(0x1E + i)), home[i]);
        seen.insert(0x1E + i);
    }
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(ps2_key_code((uint8_t)(0x2C + i)), bottom[i]);
        seen.insert(0x2C + i);
    }
    // Everything unlisted, the modifiers and every release code give 0.
    for (int c = 0; c < 256; c++) {
        if (!seen.count(c)) {
            EXPECT_EQ(ps2_key_code((uint8_t)c), 0) << std::hex << c;
        }
    }
}

TEST_F(Ps2, MakeCodesThroughGetKey)
{
    // A release code is the make code plus 0x80, so 0x9E and 0xBB release 'a' and F1 and give 0.
    // The seventh poll finds the queue empty.
    keys({0x1E, 0x9E, 0x3B, 0xBB, 0x1C, 0x01});
    EXPECT_EQ(read_all(7), (std::vector<uint8_t>{'a', 0, '1', 0, '\n', 27, 0}));
}

TEST_F(Ps2, GreyArrowAndItsRelease)
{
    // Each poll takes one byte, so the 0xE0 prefix gives 0 and must be remembered in ps2_extended
    // until the next call. The release 0xC8 has to clear it as well, or the next plain key would
    // be taken for an extended one.
    keys({0xE0, 0x48, 0xE0, 0xC8});
    EXPECT_EQ(read_all(4), (std::vector<uint8_t>{0, 'u', 0, 0}));
    EXPECT_FALSE(ps2_extended);
    // After the prefix only the arrows count: 0x1C alone is Enter, but 0xE0 0x1C gives 0.
    keys({0xE0, 0x50, 0xE0, 0x4D, 0xE0, 0x4B, 0xE0, 0x1C});
    EXPECT_EQ(read_all(8), (std::vector<uint8_t>{0, 'd', 0, 'r', 0, 'l', 0, 0}));
}

TEST_F(Ps2, NoDataReadsNothing)
{
    EXPECT_EQ(get_key(), 0);
    EXPECT_EQ(data_reads(), 0u);
}

TEST_F(Ps2, AuxiliaryDataIsDroppedWhenIgnored)
{
    ps2_ignore_aux = true;
    // The same byte is queued both times, so the different results come from ps2_ignore_aux alone.
    keys({0x1E}, 0x21);   // output full + auxiliary data
    EXPECT_EQ(get_key(), 0);
    EXPECT_EQ(data_reads(), 1u);   // still read, so the controller can go on
    ps2_ignore_aux = false;
    keys({0x1E}, 0x21);
    EXPECT_EQ(get_key(), 'a');
}

TEST_F(Ps2, KeyboardUsbNeverReadsTheController)
{
    keyboard_types = KEYBOARD_USB;
    keys({0x1E});
    EXPECT_EQ(get_key(), 0);
    keyboard_init();
    // An empty log means that not even the status register was touched, by get_key or by
    // keyboard_init. The USB hooks are null here, which both must cope with.
    EXPECT_TRUE(dev.log.empty());
}

TEST_F(Ps2, NoSourceGivesNothing)
{
    // keyboard_init is left out on purpose of the case: it would replace the 0 by a default choice
    // of sources.
    keyboard_types = 0;
    keys({0x1E});
    EXPECT_EQ(get_key(), 0);
    EXPECT_TRUE(dev.log.empty());
}

TEST_F(Ps2, SerialComesFirstThenPs2)
{
    enable_tty = true;
    fake_serial.send("x");
    keys({0x1E});
    EXPECT_EQ(get_key(), 'x');
    EXPECT_EQ(get_key(), 'a');
}

TEST_F(Ps2, SerialSequenceWithoutKeyDoesNotFallThrough)
{
    enable_tty = true;
    fake_serial.send("\x1b[2~");
    keys({0x1E});
    // The Insert sequence uses up this call although it has no key. The PS/2 byte stays in the
    // controller and is delivered by the next call.
    EXPECT_EQ(get_key(), 0);
    EXPECT_EQ(data_reads(), 0u);
    EXPECT_EQ(get_key(), 'a');
}

// keyboard_init's controller set-up against a scripted controller; the
// waits run on a clock of one TSC tick per microsecond.
class Ps2Init : public Keyboard {
protected:
    reg_script dev;

    void SetUp() override
    {
        Keyboard::SetUp();
        keyboard_types = KEYBOARD_LEGACY;
        // 1000 ticks per millisecond is one tick per microsecond, so TSC differences can be
        // compared with PS2_WAIT_US directly. Both clock settings must come after the base SetUp,
        // which resets them.
        clks_per_msec = 1000;
        hw_host().tsc_step = 1;
        ps2_io = dev.io();
    }
    void TearDown() override
    {
        ps2_io = reg_io_port(PS2_DATA_PORT);
        Keyboard::TearDown();
    }
    // Microseconds keyboard_init took.
    uint64_t timed_init()
    {
        uint64_t t0 = hw_host().tsc;
        keyboard_init();
        return hw_host().tsc - t0;
    }
};

TEST_F(Ps2Init, ReadsTheConfigurationByte)
{
    // Input buffer empty, command 0x20, output buffer full, the byte.
    dev.expect_read(PS2_REG_STATUS, 1, 0x1C)
        .expect_write(PS2_REG_STATUS, 1, PS2_CMD_READ_CONFIG)
        .expect_read(PS2_REG_STATUS, 1, 0x1D)
        .expect_read(PS2_REG_DATA, 1, 0x47);   // aux port enabled (bit 5 clear)
    keyboard_init();
    // Accesses that differ from the script are collected in mismatches, which is printed on
    // failure.
    EXPECT_TRUE(dev.expectations_met()) << testing::PrintToString(dev.mismatches);
    EXPECT_TRUE(ps2_ignore_aux);

    reg_script disabled;
    // Status values of 0x00 and 0x01 here, against 0x1C and 0x1D above, show that only the buffer
    // bits decide. In 0x65 bit 5 is set, so the auxiliary port is off.
    disabled.expect_read(PS2_REG_STATUS, 1, 0x00)
        .expect_write(PS2_REG_STATUS, 1, PS2_CMD_READ_CONFIG)
        .expect_read(PS2_REG_STATUS, 1, 0x01)
        .expect_read(PS2_REG_DATA, 1, 0x65);   // aux port disabled
    ps2_io = disabled.io();
    // Starts from true so that the false expected below must have been written by keyboard_init.
    ps2_ignore_aux = true;
    keyboard_init();
    EXPECT_TRUE(disabled.expectations_met()) << testing::PrintToString(disabled.mismatches);
    EXPECT_FALSE(ps2_ignore_aux);
}

// A controller that takes its time: busy for a while, then slow to answer.
TEST_F(Ps2Init, WaitsForASlowController)
{
    int status_reads = 0;
    bool command_sent = false;
    // The input buffer looks full for 40 status reads and the 41st lets the command through. The
    // answer is then held back until status read 81, so both waits have to poll more than once.
    dev.on_read = [&](uint32_t reg, unsigned) -> uint32_t {
        if (reg == PS2_REG_DATA) return 0x47;
        status_reads++;
        if (!command_sent) return status_reads <= 40 ? PS2_STATUS_INPUT_FULL : 0;
        return status_reads <= 80 ? 0 : PS2_STATUS_OUTPUT_FULL;
    };
    dev.on_write = [&](uint32_t reg, unsigned, uint32_t v) {
        command_sent |= reg == PS2_REG_STATUS && v == PS2_CMD_READ_CONFIG;
    };
    EXPECT_LT(timed_init(), PS2_WAIT_US);
    EXPECT_TRUE(command_sent);
    EXPECT_EQ(dev.reads_of(PS2_REG_DATA), 1u);
    EXPECT_TRUE(ps2_ignore_aux);
}

// A wait that is not met ends after PS2_WAIT_US; the set-up is then given up
// silently and the configuration stays as it was.
TEST_F(Ps2Init, GivesUpSilentlyOnADeadController)
{
    struct dead_case {
        const char *what;
        uint8_t status_before, status_after;   // before and after the command
        bool command_sent;
    };
    const dead_case cases[] = {
        {"input buffer never empties", PS2_STATUS_INPUT_FULL, PS2_STATUS_INPUT_FULL, false},
        {"no answer to the command", 0, 0, true},
        {"nothing there: all ones", 0xFF, 0xFF, false},
    };
    for (const dead_case &c : cases) {
        // Brings back the clock and ps2_ignore_aux for each case; the log belongs to dev, which
        // SetUp leaves alone here, so it is cleared separately.
        SetUp();
        bool sent = false;
        dev.log.clear();
        // Both handlers are replaced in each round because they refer to that round's locals.
        dev.on_read = [&](uint32_t, unsigned) -> uint32_t { return sent ? c.status_after : c.status_before; };
        dev.on_write = [&](uint32_t, unsigned, uint32_t) { sent = true; };
        uint64_t took = timed_init();
        EXPECT_EQ(sent, c.command_sent) << c.what;
        EXPECT_EQ(dev.reads_of(PS2_REG_DATA), 0u) << c.what;
        EXPECT_FALSE(ps2_ignore_aux) << c.what;
        // The two bounds together allow for exactly one full wait: a set-up that went on to its
        // second wait after the first had failed would take about twice as long.
        EXPECT_GE(took, PS2_WAIT_US) << c.what;
        EXPECT_LT(took, PS2_WAIT_US + 100) << c.what;
    }
}

TEST_F(Ps2Init, NoControllerOnThePortsDoesNotHang)
{
    // The real ports with nothing behind them: every read gives 0xFF, the
    // input buffer never looks empty.
    ps2_io = reg_io_port(PS2_DATA_PORT);
    EXPECT_LT(timed_init(), PS2_WAIT_US + 100);
    for (const hw_port_access &a : hw_host().log) {
        EXPECT_FALSE(a.write) << "no command for a controller that never got ready";
        EXPECT_EQ(a.port, PS2_STATUS_PORT);
    }
    // Without this the loop above would also pass if keyboard_init had made no access at all.
    EXPECT_FALSE(hw_host().log.empty());
}

// --- sources and USB ---

int usb_find_calls;
bool usb_find_only;
std::deque<uint8_t> usb_codes;

void fake_find_usb(bool only)
{
    usb_find_calls++;
    usb_find_only = only;
}
// Hands out one queued usage code per call; 0 stands for no key pressed.
uint8_t fake_usb_key()
{
    if (usb_codes.empty()) {
        return 0;
    }
    uint8_t c = usb_codes.front();
    usb_codes.pop_front();
    return c;
}

// All three sources are within reach here: the serial line, the Ps2 queue and the USB fakes. The
// hooks are set after the base SetUp because that one clears them.
class Sources : public Ps2 {
protected:
    void SetUp() override
    {
        Ps2::SetUp();
        usb_find_calls = 0;
        usb_find_only = false;
        usb_codes.clear();
        keyboard_usb_find_hook = fake_find_usb;
        keyboard_usb_key_hook = fake_usb_key;
    }
};

TEST_F(Sources, DefaultChoiceByFirmware)
{
    // 0 means that no source was chosen, which leaves the choice to keyboard_init. It has to be
    // set after SetUp, which selects KEYBOARD_LEGACY.
    keyboard_types = 0;
    keyboard_init();
    EXPECT_EQ(keyboard_types, KEYBOARD_LEGACY);
    EXPECT_EQ(usb_find_calls, 0);

    SetUp();
    keyboard_types = 0;
    const uint32_t el32 = 0x32334C45;
    // With this signature in the boot parameters record both sources become the default; the
    // record is all zero after SetUp, which gives the PS/2 keyboard alone.
    memcpy(&fake_boot_params[0x1C0], &el32, 4);
    keyboard_init();
    EXPECT_EQ(keyboard_types, KEYBOARD_LEGACY | KEYBOARD_USB);
    EXPECT_EQ(usb_find_calls, 1);
    EXPECT_FALSE(usb_find_only);
}

TEST_F(Sources, UsbOnlyTellsTheScan)
{
    keyboard_types = KEYBOARD_USB;
    keyboard_init();
    EXPECT_EQ(usb_find_calls, 1);
    // The flag is true only when USB is the sole source, compare the false in the test above,
    // where PS/2 is selected as well.
    EXPECT_TRUE(usb_find_only);
}

TEST_F(Sources, ChosenSourcesAreKept)
{
    keyboard_types = KEYBOARD_LEGACY | KEYBOARD_USB;
    keyboard_init();
    EXPECT_EQ(keyboard_types, 3u);
    EXPECT_EQ(usb_find_calls, 1);
}

TEST_F(Sources, UsbKeyBeforePs2AndOutOfRangeFallsThrough)
{
    keyboard_types = KEYBOARD_LEGACY | KEYBOARD_USB;
    // One usage code is used per call: 0x04 is 'a', 0x65 lies past the table and 0x00 is no key,
    // so the second and third calls go on to the PS/2 codes 0x1F and 0x20.
    usb_codes = {0x04, 0x65, 0x00};
    keys({0x1F, 0x20});
    EXPECT_EQ(get_key(), 'a');   // USB 'a'
    EXPECT_EQ(get_key(), 's');   // usage 0x65 is past the table: PS/2 answers
    EXPECT_EQ(get_key(), 'd');   // no USB key
}

TEST_F(Sources, UnlistedUsbUsageGivesZeroWithoutPs2)
{
    keyboard_types = KEYBOARD_LEGACY | KEYBOARD_USB;
    usb_codes = {0x39};   // Caps Lock: in range, no key
    keys({0x1F});
    // A usage inside the table ends the call even when it has no key, unlike 0x65 in the test
    // before; the waiting PS/2 byte is not touched.
    EXPECT_EQ(get_key(), 0);
    EXPECT_EQ(data_reads(), 0u);
}

TEST_F(Sources, UsbTable)
{
    std::set<int> seen;
    // Checks one usage and notes it, so that the last loop can require 0 from every usage not
    // named here.
    auto expect = [&seen](int usage, uint8_t key) {
        EXPECT_EQ(usb_key_code((uint8_t)usage), key) << std::hex << usage;
        seen.insert(usage);
    };
    // Letters take 0x04 to 0x1D, digits 0x1E to 0x27 and F1 to F10 0x3A to 0x43.
    for (int i = 0; i < 26; i++) {
        expect(0x04 + i, (uint8_t)('a' + i));
    }
    for (int i = 0; i < 10; i++) {
        expect(0x1E + i, (uint8_t)"1234567890"[i]);
        expect(0x3A + i, (uint8_t)"1234567890"[i]);
    }
    const std::pair<int, uint8_t> others[] = {
        {0x28, '\n'}, {0x29, 27},   {0x2A, '\b'}, {0x2B, '\t'}, {0x2C, ' '}, {0x2D, '-'},
        {0x2E, '+'},  {0x2F, '['},  {0x30, ']'},  {0x31, '\\'}, {0x32, '#'}, {0x33, ';'},
        {0x34, '\''}, {0x35, '`'},  {0x36, ','},  {0x37, '.'},  {0x38, '/'}, {0x4F, 'r'},
        {0x50, 'l'},  {0x51, 'd'},  {0x52, 'u'},  {0x54, '/'},  {0x55, '*'}, {0x56, '-'},
        {0x57, '+'},  {0x58, '\n'}, {0x5A, 'd'},  {0x5C, 'l'},  {0x5E, 'r'}, {0x60, 'u'},
        {0x64, '\\'},
    };
    for (auto [usage, key] : others) {
        expect(usage, key);
    }
    for (int c = 0; c < 256; c++) {
        if (!seen.count(c)) {
            EXPECT_EQ(usb_key_code((uint8_t)c), 0) << std::hex << c;
        }
    }
}

TEST_F(Sources, F1AndOneAreTheSameKey)
{
    keyboard_types = KEYBOARD_LEGACY | KEYBOARD_USB;
    enable_tty = true;
    fake_serial.send("\x1b[11~1\x1bOP");
    usb_codes = {0x3A, 0x1E};
    keys({0x3B, 0x02});
    std::vector<uint8_t> got;
    // Seven polls: three keys from the serial line (two forms of F1 and a plain '1'), then two
    // from USB and two from PS/2, all of them '1'.
    for (int i = 0; i < 7; i++) {
        got.push_back(get_key());
    }
    EXPECT_EQ(got, std::vector<uint8_t>(7, '1'));
}

}  // namespace
