// Unexpected interrupt handler: the two resumed cases and the report text.

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "display/interrupt.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "doubles.h"
#include "support/hw_host.h"

namespace {

// Code and stack bytes of the interrupted program; frame addresses are
// offsets into this buffer.
class InterruptTest : public ::testing::Test {
protected:
    // The two areas lie far enough apart that neither the stack words nor the 64-bit frame below
    // STACK can overwrite the code bytes.
    static constexpr uint32_t CODE = 0x1000;
    static constexpr uint32_t STACK = 0x3000;
    // The fill value is the one-byte NOP, which is neither a halt nor an MSR read. Words that
    // nobody wrote read back as 0x90909090, and EarlyNmiStepsOverTheHalt relies on that.
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x4000, 0x90);
    trap_regs regs{};

    void SetUp() override
    {
        display_test_reset();
        display_init();
        // Lets the 32-bit eip and esp of the frame reach this host buffer. SetUp does not refill
        // the buffer, so a test that calls it again keeps the bytes written before.
        interrupt_memory_base = (uintptr_t)memory.data();
        regs.eip = CODE;
        regs.esp = STACK;
        regs.cs = 0x10;
        regs.ds = regs.es = regs.ss = 0x18;
        regs.eflags = 0x246;
    }
    void code(std::initializer_list<uint8_t> bytes, uint32_t at = CODE)
    {
        for (uint8_t b : bytes) {
            memory[at++] = b;
        }
    }
    // Puts the bytes together in little-endian order, matching what set_word copies in on an x86
    // host.
    uint32_t word(uint32_t at) { return memory[at] | memory[at + 1] << 8 | memory[at + 2] << 16 | memory[at + 3] << 24; }
    void set_word(uint32_t at, uint32_t v) { memcpy(&memory[at], &v, 4); }
    std::vector<std::string> snapshot()
    {
        std::vector<std::string> s;
        for (int r = 0; r < SCREEN_ROWS; r++) {
            s.push_back(screen_text(r));
        }
        return s;
    }
};

TEST_F(InterruptTest, NmiAfterHaltReturnsUntouched)
{
    regs.vect = 2;
    // The halt lies just before eip: the NMI woke the CPU after the HLT, so the frame already
    // points at the next instruction and must stay as it is.
    code({0xF4}, CODE - 1);
    std::vector<std::string> before = snapshot();
    trap_regs copy = regs;
    interrupt(&regs);
    // Compares the whole frame byte by byte, so a change to a register that no other check names
    // is caught too.
    EXPECT_EQ(0, memcmp(&copy, &regs, sizeof regs));
    EXPECT_EQ(before, snapshot());
    EXPECT_EQ(0, doubles().reboots);
}

struct nmi_case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t advance;
    bool long_mode;
};

TEST_F(InterruptTest, EarlyNmiStepsOverTheHalt)
{
    // A halt is one byte, so eip moves by 1. A short jump is two bytes, so stepping over the jump
    // and the halt behind it moves eip by 3. The third case has halts at both eip and eip + 2 and
    // expects 1: the byte at eip has to be tested first.
    const nmi_case cases[] = {
        {"at the halt", {0xF4, 0xC3}, 1, false},
        {"at the jump before the halt", {0x74, 0x05, 0xF4, 0xC3}, 3, false},
        {"halt followed by a halt two on", {0xF4, 0x90, 0xF4}, 1, false},
        {"long mode, at the halt", {0xF4, 0xC3}, 1, true},
        {"long mode, at the jump", {0x74, 0x05, 0xF4}, 3, true},
    };
    for (const nmi_case &c : cases) {
        // Restores the registers and the screen but not memory. The long mode cases write the word
        // at STACK - 40, so they must stay after the cases that expect the fill bytes there.
        SetUp();
        regs.vect = 2;
        for (size_t i = 0; i < c.bytes.size(); i++) {
            memory[CODE + i] = c.bytes[i];
        }
        if (c.long_mode) {
            // Bit 29 of this CPUID word reports long mode.
            cpuid_info.ext_features_edx = 1u << 29;
            // A 64-bit interrupt frame holds five 8-byte values, RIP lowest, so with its top at
            // STACK its RIP lies 40 bytes down.
            set_word(STACK - 40, CODE);   // RIP of the 64-bit frame
        }
        interrupt(&regs);
        EXPECT_EQ(CODE + c.advance, regs.eip) << c.name;
        if (c.long_mode) {
            EXPECT_EQ(CODE + c.advance, word(STACK - 40)) << c.name << ": the 64-bit frame's RIP must move";
        } else {
            // Without long mode there is no second frame, and the bytes below the stack must stay
            // untouched.
            EXPECT_EQ(0x90909090u, word(STACK - 40)) << c.name;
        }
        EXPECT_EQ(0, doubles().reboots) << c.name;
    }
}

TEST_F(InterruptTest, MissingMsrReadsAsZero)
{
    regs.vect = 13;
    regs.eax = 0x1234;
    regs.edx = 0x5678;
    regs.ecx = 0xC0010299;
    // The bytes 0F 32 are RDMSR, a two-byte instruction that returns its value in edx:eax. The
    // handler has to clear both and move eip by 2, leaving ecx with the register number.
    code({0x0F, 0x32});
    interrupt(&regs);
    EXPECT_EQ(CODE + 2, regs.eip);
    EXPECT_EQ(0u, regs.eax);
    EXPECT_EQ(0u, regs.edx);
    EXPECT_EQ(0xC0010299u, regs.ecx);
    EXPECT_EQ('*', shadow_buffer[0][79].ch);
    EXPECT_EQ(0, doubles().reboots);
}

TEST_F(InterruptTest, PageFaultReport)
{
    regs.vect = 14;
    regs.code = 2;
    regs.eax = 0x11111111;
    regs.ebx = 0x22222222;
    regs.ecx = 0x33333333;
    regs.edx = 0x44444444;
    regs.edi = 0x55555555;
    regs.esi = 0x66666666;
    regs.ebp = 0x77777777;
    hw_host().cr2 = 0xDEADB000;
    doubles().my_cpu = 7;
    // Twelve numbered words, so that a line shows which word it holds. The dump runs upwards from
    // row 22: word i is on row 22 - i, which puts word 5 (0x3014) on row 17 and word 11 (0x302c)
    // on row 11.
    for (uint32_t i = 0; i < 12; i++) {
        set_word(STACK + 4 * i, 0xA0000000 + i);
    }
    code({0x8B, 0x03, 0xC3, 0x00, 0xFF, 0x0F, 0x32, 0xF4, 0x74, 0x10, 0xAB, 0xCD});
    spinlock_t lock = 0;
    error_mutex = &lock;
    // The two zeros are polls without a key; the handler has to go on polling until 'x'.
    doubles().keys = {0, 0, 'x'};
    // At 47 characters this reaches column 46, past the registers that end at column 37, so what
    // is left of it would show in the gap before the stack dump.
    prints(15, 0, "an old message line that the report clears away");
    interrupt(&regs);

    EXPECT_EQ(1, doubles().reboots);
    EXPECT_TRUE(doubles().keys.empty());
    EXPECT_EQ(1, lock) << "the error lock stays taken";
    EXPECT_EQ(11, scroll_message_row);
    EXPECT_EQ("Unexpected interrupt on CPU 7", screen_text(10, 0, 28));
    EXPECT_EQ("Type: Page fault", screen_text(12, 0, 15));
    const char *left[] = {"  IP: 00001000", "  CS: 00000010", "Flag: 00000246", "Code: 00000002",
                          "  DS: 00000018", "  ES: 00000018", " Addr: deadb000"};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(left[i], screen_text(13 + i, 0, (int)strlen(left[i]) - 1));
    }
    const char *regs_text[] = {"eax: 11111111", "ebx: 22222222", "ecx: 33333333", "edx: 44444444",
                               "edi: 55555555", "esi: 66666666", "ebp: 77777777", "esp: 00003000"};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(regs_text[i], screen_text(12 + i, 25, 37));
    }
    EXPECT_EQ("Stack:", screen_text(10, 50, 55));
    EXPECT_EQ("00003000 a0000000", screen_text(22, 50, 66));
    EXPECT_EQ("0000302c a000000b", screen_text(11, 50, 66));
    EXPECT_EQ("00003014 a0000005", screen_text(17, 50, 66));
    EXPECT_EQ("CS:IP: 8b 03 c3 00 ff 0f 32 f4 74 10 ab cd", screen_text(21, 0, 41));
    EXPECT_EQ(std::string(12, ' '), screen_text(15, 38, 49)) << "the old message was cleared";
    EXPECT_EQ("Press any key to reboot...", screen_text(24, 0, 25));
    EXPECT_EQ(std::string(54, ' '), screen_text(24, 26, 79));
}

TEST_F(InterruptTest, OtherVectorsAreReported)
{
    const struct {
        uint32_t vect;
        const char *type;
    } cases[] = {
        {0, "Type: Divide by 0"}, {6, "Type: Invalid Op"}, {13, "Type: Gen prot."}, {19, "Type: SIMD FPE"},
        {2, "Type: NMI"},         {20, "Type: 20"},        {0x101, "Type: 257"},
    };
    // Vectors 2 and 13 are reported here because the code bytes are still the NOP fill. Vectors 20
    // and 0x101 have no name and show their number in decimal.
    for (const auto &c : cases) {
        SetUp();
        regs.vect = c.vect;
        doubles().keys = {'\n'};
        interrupt(&regs);
        EXPECT_EQ(c.type, screen_text(12, 0, (int)strlen(c.type) - 1));
        EXPECT_EQ("  SS: 00000018", screen_text(19, 0, 13)) << "only a page fault shows CR2";
        EXPECT_EQ(1, doubles().reboots);
    }
}

TEST_F(InterruptTest, ReportGoesOnWhenTheErrorLockIsHeld)
{
    // The lock is taken from the start and nobody releases it, so a handler that waited for it
    // without limit would hang this test.
    spinlock_t lock = 1;
    error_mutex = &lock;
    regs.vect = 8;
    doubles().keys = {'y'};
    interrupt(&regs);
    EXPECT_EQ("Type: Double fault", screen_text(12, 0, 17));
    EXPECT_EQ(1, doubles().reboots);
}

TEST_F(InterruptTest, ReportReachesTheSerialConsole)
{
    // Turned on only after SetUp has drawn the screen.
    enable_tty = true;
    tty_ready = true;
    regs.vect = 6;
    doubles().keys = {'y'};
    interrupt(&regs);
    std::string sent;
    for (const hw_port_access &a : hw_host().log) {
        // Port 0x3F8 is the data register of the first serial port; accesses to other ports are
        // not part of the text.
        if (a.write && a.port == 0x3F8) {
            sent += (char)a.value;
        }
    }
    // Terminal positions count from 1, so screen row 10, column 0 is sent as 11;1 and row 24 as
    // 25;1.
    EXPECT_NE(std::string::npos, sent.find("\x1b[11;1H\x1b[0mUnexpected interrupt on CPU 0")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\x1b[25;1HPress any key to reboot...")) << sent;
}

// What the serial log was handed, and what it answered.
struct logged_report {
    uint32_t vect, eip, cr2;
    std::string name;
    int cpu;
};
std::vector<logged_report> logged;
// Returned by fake_log. True makes the handler reboot after a bounded wait, false makes it wait
// for a key.
bool log_answer;
bool fake_log(const trap_regs *regs, const char *type_name, uint32_t cr2, int cpu)
{
    // Copies the values, so they can be checked after the handler has returned. A null name is
    // replaced because a std::string cannot be built from a null pointer.
    logged.push_back({regs->vect, regs->eip, cr2, type_name ? type_name : "(none)", cpu});
    return log_answer;
}

class InterruptLogTest : public InterruptTest {
protected:
    void SetUp() override
    {
        InterruptTest::SetUp();
        logged.clear();
        log_answer = false;
        // Setting the log also arms it for one report, so calling SetUp again within a test arms
        // it again.
        interrupt_set_log(fake_log);
    }
    // Takes the fake out again, so that tests without a log do not call it.
    void TearDown() override { interrupt_set_log(nullptr); }
};

TEST_F(InterruptLogTest, ReportGoesToTheLogOnceWithTheFaultingAddress)
{
    regs.vect = 14;
    hw_host().cr2 = 0xFFC00000u;
    doubles().my_cpu = 5;
    // One key for each of the two reports below.
    doubles().keys = {'x', 'y'};
    interrupt(&regs);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].vect, 14u);
    EXPECT_EQ(logged[0].eip, CODE);
    EXPECT_EQ(logged[0].cr2, 0xFFC00000u);
    EXPECT_EQ(logged[0].name, "Page fault");
    EXPECT_EQ(logged[0].cpu, 5);
    // Another CPU reporting too (or the same one again) paints the screen
    // but writes no second line.
    doubles().my_cpu = 6;
    interrupt(&regs);
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_EQ("Unexpected interrupt on CPU 6", screen_text(10, 0, 28));
    EXPECT_EQ(2, doubles().reboots);

    // Set again, the log takes the next report; a vector without a name
    // goes without one.
    interrupt_set_log(fake_log);
    regs.vect = 0x101;
    doubles().keys = {'z'};
    interrupt(&regs);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].name, "(none)");
}

// A run that ends by itself (maxpasses) reboots after a bounded wait; any
// other report waits for a key, however long that takes.
TEST_F(InterruptLogTest, UnattendedRunRebootsWithoutAKey)
{
    clks_per_msec = 1000;          // 1 ms per TSC read below
    hw_host().tsc_step = 1000;
    log_answer = true;
    regs.vect = 6;
    uint64_t t0 = hw_host().tsc;
    interrupt(&regs);
    // Converts clocks to microseconds: one TSC read adds 1000 clocks, and 1000 * 1000 / 1000 is
    // 1000 us.
    uint64_t waited_us = (hw_host().tsc - t0) * 1000 / clks_per_msec;
    EXPECT_EQ(1, doubles().reboots);
    EXPECT_GE(waited_us, UNATTENDED_REBOOT_WAIT_US);
    // The margin of 10 ms is ten TSC reads at this step.
    EXPECT_LT(waited_us, UNATTENDED_REBOOT_WAIT_US + 10000);
    EXPECT_EQ("Press any key to reboot...", screen_text(24, 0, 25));

    // A key still reboots at once.
    SetUp();
    clks_per_msec = 1000;
    hw_host().tsc_step = 1000;
    // SetUp has put the answer back to false, so it is given again here.
    log_answer = true;
    doubles().keys = {0, 'k'};
    interrupt(&regs);
    EXPECT_EQ(1, doubles().reboots);
    EXPECT_TRUE(doubles().keys.empty());
    EXPECT_EQ(doubles().idle_polls, 0);
}

TEST_F(InterruptLogTest, AttendedRunWaitsForAKey)
{
    clks_per_msec = 1000;
    hw_host().tsc_step = 1000;
    // This answer is what differs from the unattended run: the handler now has to outlast all the
    // empty polls and leave only on 'k'.
    log_answer = false;
    regs.vect = 6;
    doubles().keys = std::deque<uint8_t>(30000, 0);   // 30 s of polls without a key
    doubles().keys.push_back('k');
    interrupt(&regs);
    EXPECT_EQ(1, doubles().reboots);
    EXPECT_TRUE(doubles().keys.empty()) << "rebooted before the key came";
}

TEST(ExceptionNames, FitTheirField)
{
    for (const char *name : exception_names) {
        // "Double fault" is exactly 12 characters. After "Type: " it ends at column 17, before the
        // registers at column 25.
        EXPECT_LE(strlen(name), 12u) << name;
    }
}

}  // namespace
