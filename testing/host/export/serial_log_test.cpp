// The serial event log: exact lines, which events are sent when, the
// formatter's limits, and the end of a logged run.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/options.h"
#include "display/tty.h"
#include "engine/test.h"
#include "errors/error.h"
#include "export/serial_log.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"
#include "support/hw_host.h"

// ---- doubles of the routines the log uses ----
static std::vector<std::string> sent;
// Calls are counted and nothing else happens, so a test can prove that the log itself neither
// waits nor restarts the machine.
static int reboots, usleeps;
static rtc_time rtc_value;
static const char *board_maker, *board_product, *sys_serial, *board_serial;

// Runs inside the next tty_send_string, after that line was taken.
static void (*during_send)(void);
// Records the line, then runs the hook once. The hook is cleared before it is called, because it
// sends lines itself and would otherwise call itself without end.
void tty_send_string(const char *s)
{
    sent.push_back(s);
    if (auto f = during_send) {
        during_send = nullptr;
        f();
    }
}
uint32_t clks_per_msec;
uint32_t num_pm_pages;
const char *cpu_model = "";
imc_info imc;
ram_info ram;
spd_record spd_slot_cache[8];
int num_available_cpus = 1;
// Appears as cpu=3 in the error lines. The interrupt report is given its CPU as an argument
// instead.
int smp_my_cpu_num(void) { return 3; }
void kv_usleep(uint32_t) { usleeps++; }
void kv_reboot(void) { reboots++; }
// While this is false the clock gives no valid time and the rtc line is left out.
static bool rtc_ok;
bool rtc_get_time(rtc_time *t)
{
    *t = rtc_value;
    return rtc_ok;
}
void get_smbios_board_info(const char **m, const char **p)
{
    *m = board_maker;
    *p = board_product;
}
void get_smbios_serial_info(const char **s, const char **b)
{
    *s = sys_serial;
    *b = board_serial;
}
static std::map<uint64_t, std::string> locators;
// Finds a module for the exact address entered by the test. Null means unknown, and the error line
// then has no dimm field.
const char *dmi_locator_for(uint64_t phys)
{
    auto it = locators.find(phys);
    return it == locators.end() ? nullptr : it->second.c_str();
}
// A code without a name gives null, which makes the log print the raw number as mfg_id.
const char *get_jep106_name(uint16_t code)
{
    if (code == 0x0001) return "AMD";
    if (code == 0x0198) return "Kingston";
    return nullptr;
}

namespace {

class SerialLog : public ::testing::Test {
protected:
    // Resets by hand what the log keeps between calls, since that state is global and outlives a
    // test. FatalLine calls this again for each of its rows. log_max_passes is not touched here,
    // so tests that depend on it set it themselves.
    void SetUp() override
    {
        hw_host_reset();
        // The time stands still unless a test moves it, which makes exact time stamps possible.
        hw_host().tsc_step = 0;
        sent.clear();
        reboots = usleeps = 0;
        during_send = nullptr;
        rtc_value = {2026, 10, 15, 11, 37, 28};
        rtc_ok = false;
        board_maker = board_product = sys_serial = board_serial = nullptr;
        locators.clear();
        // Zero means that the timer is not calibrated: time stamps read 0.0 and no ticks are sent.
        clks_per_msec = 0;
        error_count = 0;
        num_pm_pages = 0;
        enable_tty_log = true;
        cpu_model = "";
        memset(&imc, 0, sizeof imc);
        memset(&ram, 0, sizeof ram);
        memset(spd_slot_cache, 0, sizeof spd_slot_cache);
        log_active = false;
        log_error_sent = false;
        log_start_tsc = 0;
        log_next_tick_tsc = 0;
        log_pass_ticks = log_test_ticks = 0;
        pass_num = test_num = 0;
        memset(ticks_per_test, 0, sizeof ticks_per_test);
        memset(ticks_per_pass, 0, sizeof ticks_per_pass);
        for (auto &t : test_list) t.errors = 0;
    }
    // Starts the run and throws away its information lines, so that a test sees its own events
    // from index 0. The page counts must not be zero, otherwise a pass without errors ends as
    // untested and not as pass.
    void activate()
    {
        serial_log_run_start();
        sent.clear();
        pass_pages_tested = run_pages_tested = 1;
    }
};

TEST_F(SerialLog, StartLineAndTimestamps)
{
    // The start line is sent although the run is not active yet. It depends on the log option
    // alone.
    serial_log_start();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "KVLOG ts=0.0 ev=start version=9.00.5be27f0 arch=x32\r\n");

    // 2 GHz: the start is remembered, later lines show tenths since then.
    sent.clear();
    clks_per_msec = 2000000;
    hw_host().tsc = 5000000;
    serial_log_start();
    EXPECT_EQ(log_start_tsc, 5000000u);
    activate();
    // 2000000 clocks per millisecond times 12399 ms, counted from the remembered start and not
    // from 0.
    hw_host().tsc = 5000000 + 2000000ull * 12399;   // 12.399 s: truncated to 12.3
    serial_log_event(SERIAL_LOG_PASS_START);
    EXPECT_EQ(sent[0], "KVLOG ts=12.3 ev=pass_start pass=0\r\n");
}

TEST_F(SerialLog, NothingWithoutTheLogOption)
{
    enable_tty_log = false;
    serial_log_start();
    serial_log_run_start();
    serial_log_event(SERIAL_LOG_PASS_START);
    serial_log_error("data", 1, 2, 3, 4);
    // With a calibrated timer, the silence of the tick below can come from the log option alone.
    clks_per_msec = 1000;
    serial_log_tick();
    EXPECT_TRUE(sent.empty());
    // Even the run start leaves the log inactive, so later events need no further look at the
    // option.
    EXPECT_FALSE(log_active);
}

// The option is on here, but without serial_log_run_start the events and errors are dropped.
TEST_F(SerialLog, EventsAreIgnoredBeforeTheRunStart)
{
    serial_log_event(SERIAL_LOG_PASS_START);
    serial_log_event(SERIAL_LOG_TEST_START);
    serial_log_error("data", 1, 2, 3, 4);
    EXPECT_TRUE(sent.empty());
}

TEST_F(SerialLog, RunStartInfoLines)
{
    rtc_ok = true;
    rtc_value = {2026, 3, 7, 9, 5, 2};
    cpu_model = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    board_maker = "ACME";
    board_product = "X99 Pro";
    sys_serial = "SN123";
    // A missing string drops its line, so the list below has sys_serial but no board_serial.
    board_serial = nullptr;
    // 0x80000 pages of 4 KiB are 2048 MiB.
    num_pm_pages = 0x80000;   // 2 GiB
    imc.type = "DDR4";
    imc.freq = 3200;
    imc.tCL = 16;
    imc.tRCD = 18;
    imc.tRP = 18;
    imc.tRAS = 36;
    ram.freq = 2400;   // not used while the controller gave a frequency
    ram.tCL = 17;
    // A slot that is not present is skipped, and the lines carry the slot number of the record.
    spd_slot_cache[0] = {};
    spd_slot_cache[2].present = 1;
    spd_slot_cache[2].slot = 2;
    spd_slot_cache[2].size_mb = 16384;
    strcpy(spd_slot_cache[2].type, "DDR4");
    spd_slot_cache[2].freq = 3200;
    spd_slot_cache[2].ecc = 1;
    spd_slot_cache[2].mfg_code = 0x0198;
    strcpy(spd_slot_cache[2].part_number, "KHX3200C16D4/16GX");
    spd_slot_cache[5].present = 1;
    spd_slot_cache[5].slot = 5;
    spd_slot_cache[5].size_mb = 8192;
    strcpy(spd_slot_cache[5].type, "DDR4");
    spd_slot_cache[5].freq = 2666;
    // Printed as mfg_id=0xa7f, without the leading zero. Code 0 in slot 6 counts as no maker at
    // all, so neither field appears there.
    spd_slot_cache[5].mfg_code = 0x0A7F;   // not in the table
    spd_slot_cache[6].present = 1;
    spd_slot_cache[6].slot = 6;
    spd_slot_cache[6].size_mb = 4096;
    strcpy(spd_slot_cache[6].type, "DDR3");
    spd_slot_cache[6].freq = 1600;   // code 0, no part number
    serial_log_run_start();
    EXPECT_TRUE(log_active);
    // Compares the whole list, so the order of the lines is fixed along with their text. Programs
    // that read the log can rely on both.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "KVLOG ts=0.0 ev=info rtc=\"2026-03-07 09:05:02\"\r\n",
                        "KVLOG ts=0.0 ev=info cpu=\"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\"\r\n",
                        "KVLOG ts=0.0 ev=info board=\"ACME X99 Pro\"\r\n",
                        "KVLOG ts=0.0 ev=info sys_serial=\"SN123\"\r\n",
                        "KVLOG ts=0.0 ev=info mem_mb=2048\r\n",
                        "KVLOG ts=0.0 ev=info imc=DDR4-3200 cas=16-18-18-36\r\n",
                        "KVLOG ts=0.0 ev=spd slot=2 size_mb=16384 type=DDR4 freq=3200 ecc=1 mfg=\"Kingston\" "
                        "sku=\"KHX3200C16D4/16GX\"\r\n",
                        "KVLOG ts=0.0 ev=spd slot=5 size_mb=8192 type=DDR4 freq=2666 ecc=0 mfg_id=0xa7f\r\n",
                        "KVLOG ts=0.0 ev=spd slot=6 size_mb=4096 type=DDR3 freq=1600 ecc=0\r\n",
                    }));
}

TEST_F(SerialLog, RamLineWhenTheControllerGaveNothing)
{
    ram.freq = 2666;
    ram.tCL = 19;
    // The half-cycle digit is put after the CAS latency, so 19 and 5 read as 19.5. In the test
    // before, it was zero and the latency stood alone.
    ram.tCL_half = 5;
    ram.tRCD = 19;
    ram.tRP = 19;
    ram.tRAS = 43;
    // Copies 5 bytes, so the terminator comes along.
    memcpy(ram.type, "DDR4", 5);
    board_maker = "ACME";   // without a product: no board line
    board_serial = "B-7";
    serial_log_run_start();
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "KVLOG ts=0.0 ev=info board_serial=\"B-7\"\r\n",
                        "KVLOG ts=0.0 ev=info mem_mb=0\r\n",
                        "KVLOG ts=0.0 ev=info ram=DDR4-2666 cas=19.5-19-19-43\r\n",
                    }));
    // Module data without a CAS latency gives no line.
    sent.clear();
    ram.tCL = 0;
    serial_log_run_start();
    // What remains is the board serial and the memory size. A frequency alone is not enough for
    // the ram line.
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(SerialLog, PassAndTestEvents)
{
    activate();
    pass_num = 2;
    test_num = 8;
    serial_log_event(SERIAL_LOG_PASS_START);
    serial_log_event(SERIAL_LOG_TEST_START);
    test_list[8].errors = 5;
    error_count = 0x100000007ull;   // logged as its low word
    // errors in this line is the count of the test, while pass_end gives the total of the run, so
    // 5 and 7 do not contradict each other.
    serial_log_event(SERIAL_LOG_TEST_END);
    serial_log_event(SERIAL_LOG_PASS_END);
    test_num = 3;
    serial_log_event(SERIAL_LOG_TEST_START);
    // The names stand without brackets and padding, because they are put in quotes. A comma or
    // slash inside a name stays as it is.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "KVLOG ts=0.0 ev=pass_start pass=2\r\n",
                        "KVLOG ts=0.0 ev=test_start test=8 name=\"Block move\"\r\n",
                        "KVLOG ts=0.0 ev=test_end test=8 errors=5\r\n",
                        "KVLOG ts=0.0 ev=pass_end pass=2 errors=7 status=fail\r\n",
                        "KVLOG ts=0.0 ev=test_start test=3 name=\"Bus stress, R/W turnaround, random\"\r\n",
                    }));
    EXPECT_EQ(reboots, 0);
}

TEST_F(SerialLog, TestShortNames)
{
    EXPECT_STREQ(test_short_name(0), "Address test, walking ones, no cache");
    EXPECT_STREQ(test_short_name(8), "Block move");
    // The table is shared and SetUp restores its error counts but not its names, so the old name
    // has to be put back at the end.
    char saved[40];
    memcpy(saved, test_list[4].name, 40);
    test_set_name(test_list[4].name, "no brackets   ");
    // Trailing blanks go even when there are no brackets to remove.
    EXPECT_STREQ(test_short_name(4), "no brackets");
    memcpy(test_list[4].name, saved, 40);
}

TEST_F(SerialLog, DoneLineGivesPassesAndVerdict)
{
    // Before the run has started the log is silent.
    serial_log_done();
    EXPECT_TRUE(sent.empty());

    activate();
    pass_num = 0;
    serial_log_event(SERIAL_LOG_PASS_END);
    serial_log_done();
    pass_num = 2;
    error_count = 2;
    serial_log_event(SERIAL_LOG_PASS_END);
    serial_log_done();
    // passes is pass_num + 1, since passes are counted from 0: pass 0 gives 1 and pass 2 gives 3.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "KVLOG ts=0.0 ev=pass_end pass=0 errors=0 status=pass\r\n",
                        "KVLOG ts=0.0 ev=done passes=1 status=pass\r\n",
                        "KVLOG ts=0.0 ev=pass_end pass=2 errors=2 status=fail\r\n",
                        "KVLOG ts=0.0 ev=done passes=3 status=fail\r\n",
                    }));
    // Ending the run is the control loop's decision, not the log's.
    EXPECT_EQ(reboots, 0);
    EXPECT_EQ(usleeps, 0);

    // A pass, and a run, that tested nothing never pass.
    sent.clear();
    error_count = 0;
    pass_num = 0;
    // With no pages tested, zero errors prove nothing, so the status is neither pass nor fail.
    pass_pages_tested = run_pages_tested = 0;
    serial_log_event(SERIAL_LOG_PASS_END);
    serial_log_done();
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "KVLOG ts=0.0 ev=pass_end pass=0 errors=0 status=untested\r\n",
                        "KVLOG ts=0.0 ev=done passes=1 status=untested\r\n",
                    }));
}

TEST_F(SerialLog, OnlyTheFirstErrorOfEachTestIsLogged)
{
    activate();
    test_num = 4;
    serial_log_event(SERIAL_LOG_TEST_START);
    sent.clear();
    // A faulty module can produce errors far faster than a serial line can send them. The first
    // one is logged, the other 199 are dropped.
    for (int i = 0; i < 200; i++) serial_log_error("data", 0x123456, 0x890, 0xFFFFFFFF, 0xFFFFFFFE);
    EXPECT_EQ(sent, (std::vector<std::string>{"KVLOG ts=0.0 ev=error type=data test=4 cpu=3 addr=0x123456890 "
                                              "expect=0xffffffff actual=0xfffffffe\r\n"}));
    test_num = 5;
    // The start of a test opens the log for one more error. Without this event the error below
    // would be silent as well.
    serial_log_event(SERIAL_LOG_TEST_START);
    serial_log_error("addr", 0, 0x4, 0, 1);
    // The address is the page in hex followed by the offset in three digits, so page 0 and offset
    // 4 give 0x0004, and the page 0x123456 above gives 0x123456890.
    EXPECT_EQ(sent.back(), "KVLOG ts=0.0 ev=error type=addr test=5 cpu=3 addr=0x0004 expect=0x0 actual=0x1\r\n");
}

TEST_F(SerialLog, ErrorLineNamesTheModuleWhereTheTablesTellIt)
{
    activate();
    test_num = 6;
    // The key is the full physical address, page 0x123456 shifted up by 12 bits plus the offset
    // 0x890.
    locators[0x123456890] = "P1-DIMM1A";
    serial_log_event(SERIAL_LOG_TEST_START);
    serial_log_error("data", 0x123456, 0x890, 0x1, 0x3);
    EXPECT_EQ(sent.back(), "KVLOG ts=0.0 ev=error type=data test=6 cpu=3 addr=0x123456890 expect=0x1 actual=0x3 "
                           "dimm=\"P1-DIMM1A\"\r\n");
}

TEST_F(SerialLog, TicksEveryTenSecondsWithCappedPercentages)
{
    clks_per_msec = 1000;
    activate();
    pass_num = 1;
    test_num = 2;
    // The expected number of ticks in this pass, which is what the percentages are measured
    // against.
    ticks_per_pass[1] = 400;
    ticks_per_test[1][2] = 3;
    error_count = 9;
    hw_host().tsc = 100;
    serial_log_tick();   // the first tick is sent at once
    ASSERT_EQ(sent.size(), 1u);
    // One tick so far: 1 of 400 truncates to 0 %, and 1 of 3 to 33 %.
    EXPECT_EQ(sent[0], "KVLOG ts=0.0 ev=tick pass=1 pass_pct=0 test=2 test_pct=33 errors=9\r\n");
    // One clock short of ten seconds after the first line, at 1000 clocks per millisecond. These
    // four calls send nothing but still count as ticks.
    hw_host().tsc = 100 + 9999999;
    for (int i = 0; i < 4; i++) serial_log_tick();
    EXPECT_EQ(sent.size(), 1u);
    hw_host().tsc = 100 + 10000000;
    serial_log_tick();
    ASSERT_EQ(sent.size(), 2u);
    // This is the sixth tick. 6 of 400 is 1.5 %, shown as 1. 6 of 3 would be 200 %, so it is held
    // at 100.
    EXPECT_EQ(sent[1], "KVLOG ts=10.0 ev=tick pass=1 pass_pct=1 test=2 test_pct=100 errors=9\r\n");

    // First pass uses row 0; an expected count of 0 gives 0 %.
    pass_num = 0;
    // Row 0 was never filled in, so the division by the expected count has to be avoided.
    hw_host().tsc += 10000000;
    serial_log_tick();
    EXPECT_EQ(sent.back(), "KVLOG ts=20.0 ev=tick pass=0 pass_pct=0 test=2 test_pct=0 errors=9\r\n");
}

TEST_F(SerialLog, NoTicksWithoutTimer)
{
    activate();
    serial_log_tick();
    EXPECT_TRUE(sent.empty());
    // Without a timer the call returns before it counts, so the percentages do not advance either.
    EXPECT_EQ(log_test_ticks, 0);
}

TEST_F(SerialLog, FormatterConversions)
{
    char buf[64];
    // The formatter writes below this address only, so it must be set for the buffer at hand
    // before each direct use.
    log_limit = buf + sizeof buf;
    struct {
        const char *fmt;
        int32_t arg;
        const char *out;
    } cases[] = {
        {"%i", -42, "-42"},      {"%05i", -42, "-0042"}, {"%5i", 42, "42"},   {"%03x", 0x4, "004"},
        {"%x", 0xABCDEF, "abcdef"}, {"%u", -1, "4294967295"}, {"%02u", 7, "07"}, {"100%%", 0, "100%"},
        {"%d", 5, "d"},          {"%08x", 0x1234, "00001234"}, {"%i", INT32_MIN, "-2147483648"},
    };
    // A width works with a leading zero only: %5i gives plain 42, while %05i pads, and the sign
    // takes one of the five places in -0042. An unknown conversion such as %d prints its letter.
    // INT32_MIN is there because its positive value does not fit in 32 bits.
    for (auto &c : cases) {
        // Returns the end of the text and writes no terminator, so the caller has to add it before
        // the text is used as a string.
        char *end = log_sprintf(buf, c.fmt, c.arg);
        *end = '\0';
        EXPECT_STREQ(buf, c.out) << c.fmt;
    }
    char *end = log_sprintf(buf, "[%s|%5s]", "ab", "cd");
    *end = '\0';
    EXPECT_STREQ(buf, "[ab|cd]");
}

TEST_F(SerialLog, LongLinesAreCutAt253Characters)
{
    activate();
    std::string longname(300, 'x');
    board_serial = longname.c_str();
    // Without a clock, CPU name or board name the serial number is the first line sent, so it is
    // sent[0].
    serial_log_run_start();
    ASSERT_FALSE(sent.empty());
    // 253 characters of text plus the line end. The closing quote lies behind 300 letters and is
    // lost in the cut, but the line end has to survive, or the next event would run into this
    // line.
    EXPECT_EQ(sent[0].size(), 253u + 2u);
    EXPECT_EQ(sent[0].substr(0, 42), "KVLOG ts=0.0 ev=info board_serial=\"xxxxxxx");
    EXPECT_EQ(sent[0].substr(253), "\r\n");
}

TEST_F(SerialLog, FormatterKeepsCountingPastItsLimit)
{
    char buf[8];
    memset(buf, '#', sizeof buf);
    log_limit = buf + 4;
    // The full text abcdef-12345 has 12 characters. Four are stored, the bytes after them stay
    // untouched, and the result still points 12 further. It can lie outside the buffer, so compare
    // it with the limit before writing through it.
    char *end = log_sprintf(buf, "%s-%u", "abcdef", 12345u);
    EXPECT_EQ(end - buf, 12);
    EXPECT_EQ(std::string(buf, 8), "abcd####");
}

TEST_F(SerialLog, InterruptEvent)
{
    // One trap and the line expected for it. name may be null, which leaves the type field out.
    struct interrupt_case {
        uint32_t vect, code;
        const char *name;
        uint32_t cr2;
        int32_t max_passes;
        const char *line;
    };
    // The page fault, vector 14, prints cr2 as addr. Vector 6 is given the same cr2 and must not
    // show it, since the value has no meaning there. Vector 0x101 is printed in decimal as 257.
    const interrupt_case cases[] = {
        {14, 0x0A, "Page fault", 0xFFC00000u, 1,
         "KVLOG ts=1.5 ev=interrupt cpu=2 vector=14 type=\"Page fault\" code=0xa eip=0x1234 cs=0x10 "
         "eflags=0x10246 esp=0x8ff0 addr=0xffc00000\r\n"},
        {6, 0, "Invalid Op", 0xFFC00000u, 0,
         "KVLOG ts=1.5 ev=interrupt cpu=2 vector=6 type=\"Invalid Op\" code=0x0 eip=0x1234 cs=0x10 "
         "eflags=0x10246 esp=0x8ff0\r\n"},
        {0x101, 0, nullptr, 0, 3,
         "KVLOG ts=1.5 ev=interrupt cpu=2 vector=257 code=0x0 eip=0x1234 cs=0x10 eflags=0x10246 esp=0x8ff0\r\n"},
    };
    clks_per_msec = 1000;
    // Gives the time base but does not start the run, because a trap during start-up has to be
    // reported too.
    serial_log_start();
    for (const interrupt_case &c : cases) {
        sent.clear();
        log_max_passes = c.max_passes;
        hw_host().tsc = log_start_tsc + 1599000;   // 1.599 s
        trap_regs regs{};
        regs.vect = c.vect;
        regs.code = c.code;
        regs.eip = 0x1234;
        regs.cs = 0x10;
        regs.eflags = 0x10246;
        regs.esp = 0x8FF0;
        // The answer is true when a number of passes was set. The caller can then restart without
        // waiting for a key.
        bool unattended = serial_log_interrupt(&regs, c.name, c.cr2, 2);
        EXPECT_EQ(sent, std::vector<std::string>{c.line}) << "vector " << c.vect;
        EXPECT_EQ(unattended, c.max_passes > 0) << "only a run that ends by itself reboots without a key";
    }
    EXPECT_FALSE(log_active) << "sent before the run started, too";
    EXPECT_EQ(reboots, 0) << "the report reboots, not the log";

    // A fault while a line is on its way out: the report starts a line of
    // its own, and the next line starts clean again.
    activate();
    sent.clear();
    // Runs in the middle of the pass_start line, as a trap on a busy line would.
    during_send = [] {
        trap_regs r{};
        r.vect = 13;
        serial_log_interrupt(&r, "Gen prot.", 0, 1);
    };
    serial_log_event(SERIAL_LOG_PASS_START);
    // The interrupted line, a bare line end that closes it, and then the report.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], "\r\n");
    EXPECT_EQ(sent[2].rfind("KVLOG ts=1.5 ev=interrupt cpu=1 vector=13 type=\"Gen prot.\"", 0), 0u) << sent[2];
    sent.clear();
    trap_regs plain{};
    serial_log_interrupt(&plain, nullptr, 0, 0);
    // No extra line end this time: the mark for a line in progress must be gone once the outer
    // call has finished.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("KVLOG", 0), 0u);

    // Without the log option nothing is sent and the report waits for a key.
    enable_tty_log = false;
    // Even with a pass limit the answer is false while the log is off, so a person at the screen
    // has time to read the report.
    log_max_passes = 1;
    sent.clear();
    trap_regs regs{};
    EXPECT_FALSE(serial_log_interrupt(&regs, "Invalid Op", 0, 0));
    EXPECT_TRUE(sent.empty());
}

}  // namespace

TEST_F(SerialLog, WarningLine)
{
    serial_log_warning("Memory from %u GiB up cannot be mapped: not tested", 3u);
    // A warning needs an active run, in contrast to the fatal line and the interrupt report.
    EXPECT_TRUE(sent.empty());   // nothing before the run start
    activate();
    serial_log_warning("Memory from %u GiB up cannot be mapped: not tested", 3u);
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "KVLOG ts=0.0 ev=warning msg=\"Memory from 3 GiB up cannot be mapped: not tested\"\r\n"}));
}

// A start-up failure is logged before the run starts (nothing else would say
// why the machine went quiet); the answer says whether the run was to end by
// itself, so the caller does not wait for a key nobody presses.
TEST_F(SerialLog, FatalLine)
{
    // ends_run is the expected return value. It needs both the log option and a pass limit, as the
    // three rows show.
    struct fatal_case {
        bool log;
        int32_t max_passes;
        bool sent, ends_run;
    };
    const fatal_case cases[] = {
        {true, 0, true, false},
        {true, 2, true, true},
        {false, 2, false, false},
    };
    for (const fatal_case &c : cases) {
        // Each row starts from the state of a fresh test, so a start time or an active log from
        // the row before cannot help it.
        SetUp();
        clks_per_msec = 1000;
        enable_tty_log = c.log;
        log_max_passes = c.max_passes;
        serial_log_start();
        // Drops the start line, which is sent in the rows with the log on.
        sent.clear();
        hw_host().tsc = log_start_tsc + 10400000;   // 10.4 s
        EXPECT_EQ(serial_log_fatal("Failed to start CPU core %i", 7), c.ends_run);
        if (c.sent) {
            EXPECT_EQ(sent, (std::vector<std::string>{"KVLOG ts=10.4 ev=fatal msg=\"Failed to start CPU core 7\"\r\n"}));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        // Reporting a failure must not start the run as a side effect, or later events would be
        // logged for a run that never began.
        EXPECT_FALSE(log_active);
        EXPECT_EQ(reboots, 0) << "the caller reboots, not the log";
    }
}
