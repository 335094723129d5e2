// The report text: every line as it is composed from the run state, the
// lines that appear only with what the machine gave, the verdict, and the
// cut at the buffer's end.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "doubles.h"
#include "engine/test.h"
#include "errors/error.h"
#include "export/report.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/spd.h"
#include "platform/pmem.h"
#include "platform/timers.h"
#include "support/hw_host.h"

namespace {

// Runs report_compose on a buffer with 64 extra bytes of '#' behind the size it is told about. A
// write past the end changes one of them and fails the check. The returned length must index the
// terminating NUL and stay below size; the NUL is not part of the string handed back.
std::string compose(uint32_t size = REPORT_BUFFER_SIZE)
{
    std::vector<char> buf(size + 64, '#');
    uint32_t n = report_compose(buf.data(), size);
    EXPECT_EQ(buf[n], '\0');
    EXPECT_LT(n, size);
    for (uint32_t i = size; i < size + 64; i++) EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
    return std::string(buf.data(), n);
}

// The text as lines, each of which must have ended with CR LF.
std::vector<std::string> lines_of(const std::string &text)
{
    // Empty lines are kept, so "a\r\n\r\n" gives "a" and "". Tests can therefore address lines by
    // fixed index.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "text does not end with CR LF: " << text.substr(pos);
        // Without this, end + 2 would wrap around from npos and the loop would go on from a wrong
        // position.
        if (end == std::string::npos) break;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Builds a present SPD record with the ecc and crc_bad flags clear; a test sets those itself. The
// strings are copied with strcpy, so type and part must fit the record's arrays.
spd_record module(uint8_t slot, uint32_t size_mb, const char *type, uint16_t freq, uint16_t mfg, const char *part)
{
    spd_record r{};
    r.present = 1;
    r.slot = slot;
    r.size_mb = size_mb;
    strcpy(r.type, type);
    r.freq = freq;
    r.mfg_code = mfg;
    strcpy(r.part_number, part);
    return r;
}

// The report is composed from globals, so each test starts from the reset state, with the test
// table restored too. Tests may overwrite names, error counts and enabled flags without affecting
// the next one.
class Report : public ::testing::Test {
protected:
    void SetUp() override { report_doubles_reset(); }
};

// A machine that told everything, after two passes with errors in two tests.
TEST_F(Report, RunWithErrorsLineByLine)
{
    fake_rtc_ok = true;
    fake_rtc = rtc_time{2026, 3, 7, 9, 5, 2};
    cpu_model = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    fake_board_maker = "ACME";
    fake_board_product = "X570 PRO";
    fake_sys_serial = "SYS-0042";
    fake_board_serial = "BRD-77";
    num_pm_pages = 262144 * 4;   // 4 GiB
    // The third value is the transfer rate, shown halved as 1600MHz, and the fifth is CAS. The
    // sixth adds half a clock to CAS when set, as in imc_half_cas.
    imc = imc_info{"DDR4", 0, 3200, 0, 16, 0, 18, 18, 36};
    spd_slot_cache[0] = module(0, 8192, "DDR4", 3200, 0x0198, "KHX3200C16D4/8GX");
    spd_slot_cache[0].ecc = 1;
    // get_jep106_name has no name for this code, so the line shows the number in hex. Slot 5 has
    // code 0 and no part number, and its line ends after the speed.
    spd_slot_cache[2] = module(2, 8192, "DDR4", 3200, 0x0A7F, "");
    spd_slot_cache[2].crc_bad = 1;
    spd_slot_cache[5] = module(5, 4096, "DDR4", 2400, 0, "");
    test_list[4].errors = 3;
    // The largest signed 32-bit value, to show that a per-test count is printed in full.
    test_list[7].errors = 2147483647;
    test_list[1].enabled = true;
    test_list[1].errors = 1;
    // A disabled test gets no line, so the expected list stops at Test 09.
    test_list[10].enabled = false;
    pass_num = 2;
    // The sum of the three per-test counts, 3 + 2147483647 + 1. It is above the signed 32-bit
    // range and must not print as negative.
    error_count = 2147483651ull;
    error_count_cecc = 5;
    clks_per_msec = 3000000;
    run_start_time = 1000;
    // 3723 seconds at 3000000 ticks per ms, plus one tick less than a further millisecond. The run
    // time is rounded down, giving 01:02:03.
    hw_host().tsc = 1000 + 3000000ull * 1000 * (1 * 3600 + 2 * 60 + 3) + 2999999;

    std::vector<std::string> want = {
        "Korvandell v9.00 Report",
        "=======================",
        "",
        "Date: 2026-03-07 09:05:02",
        "",
        "CPU: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz",
        "Motherboard: ACME X570 PRO",
        "System Serial: SYS-0042",
        "Baseboard Serial: BRD-77",
        "Memory: 4096 MB",
        "IMC: 1600MHz (DDR4-3200) CAS 16-18-18-36",
        "",
        "Memory SPD Information:",
        "  Slot 0: 8192 MB DDR4-3200 ECC - Kingston KHX3200C16D4/8GX",
        "  Slot 2: 8192 MB DDR4-3200 [BAD CRC] - Unknown (0xa7f)",
        "  Slot 5: 4096 MB DDR4-2400",
        "",
        "Per-Test Results:",
        "  Test 00: [Address test, walking ones, no cache  ]  Errors: 0",
        "  Test 01: [Address test, own address in window   ]  Errors: 1",
        "  Test 02: [Address test, own address + window    ]  Errors: 0",
        "  Test 03: [Bus stress, R/W turnaround, random    ]  Errors: 0",
        "  Test 04: [Moving inversions, 1s & 0s            ]  Errors: 3",
        "  Test 05: [Moving inversions, random sequence    ]  Errors: 0",
        "  Test 06: [Moving inversions, 8 bit pattern      ]  Errors: 0",
        "  Test 07: [Modulo 20, random pattern             ]  Errors: 2147483647",
        "  Test 08: [Block move                            ]  Errors: 0",
        "  Test 09: [Moving inversions, 32 bit pattern     ]  Errors: 0",
        "",
        "Passes completed: 2",
        "Errors: 2147483651",
        "ECC Errors: 5",
        "",
        "Final Result: FAIL (running for 01:02:03)",
    };
    std::vector<std::string> got = lines_of(compose());
    // Stops the test on a length mismatch, since the loop indexes both lists by want's size.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
}

// A machine that told nothing: no Date, CPU, board, serial or speed lines.
TEST_F(Report, NothingKnown)
{
    // 16384 pages of 4 KiB are 64 MB.
    num_pm_pages = 16384;
    test_list[0].enabled = false;
    for (int i = 2; i < NUM_TEST; i++) test_list[i].enabled = false;
    test_list[1].enabled = true;
    std::string text = compose();
    EXPECT_EQ(text,
              "Korvandell v9.00 Report\r\n=======================\r\n\r\n"
              "Memory: 64 MB\r\n\r\nMemory SPD Information:\r\n  No SPD data available\r\n"
              "\r\nPer-Test Results:\r\n"
              "  Test 01: [Address test, own address in window   ]  Errors: 0\r\n"
              "\r\nPasses completed: 0\r\nErrors: 0\r\nECC Errors: 0\r\n\r\n"
              "Final Result: In progress (running for 00:00:00)\r\n");
}

// The lines that depend on one fact, with the line expected (empty: none).
struct fact_case {
    // Also becomes the test name suffix, so it may hold only letters, digits and underscores and
    // must be unique in its table.
    const char *what;
    // A plain function pointer, so the lambdas in FACTS cannot capture anything; they set the
    // globals directly.
    void (*set)();
    const char *line_after_memory;   // the line that follows "Memory: ..."
};

// Lets GoogleTest show the case by name in its output instead of dumping the bytes of the struct.
void PrintTo(const fact_case &c, std::ostream *os) { *os << c.what; }

// Covers the formats of the speed line. DDR rates are halved with integer division, so 1333 gives
// 666MHz, while SDRAM shows its 133 unhalved and DDR5 shows no MHz. A RAM entry with CAS 0 gives
// no line, and when both sources are filled in, the IMC is the one shown.
const fact_case FACTS[] = {
    {"imc_ddr5", [] { imc = imc_info{"DDR5", 0, 6000, 0, 30, 0, 36, 36, 76}; }, "IMC: DDR5-6000 / CAS 30-36-36-76"},
    {"imc_half_cas", [] { imc = imc_info{"DDR3", 0, 1333, 0, 9, 1, 9, 9, 24}; }, "IMC: 666MHz (DDR3-1333) CAS 9.5-9-9-24"},
    {"ram_ddr", [] { ram = ram_info{2666, 19, 1, 0, 19, 19, 43, "DDR4"}; }, "RAM: 1333MHz (DDR4-2666) CAS 19.5-19-19-43"},
    {"ram_sdr", [] { ram = ram_info{133, 3, 0, 0, 3, 3, 6, "SDRAM"}; }, "RAM: 133MHz (SDRAM PC133) CAS 3-3-3-6"},
    {"ram_without_cas", [] { ram = ram_info{2666, 0, 0, 0, 19, 19, 43, "DDR4"}; }, ""},
    {"imc_before_ram",
     [] {
         // The type comes first in imc_info but last in ram_info, so the two initialisers cannot
         // be swapped.
         imc = imc_info{"DDR4", 0, 2400, 0, 17, 0, 17, 17, 39};
         ram = ram_info{2666, 19, 0, 0, 19, 19, 43, "DDR4"};
     },
     "IMC: 1200MHz (DDR4-2400) CAS 17-17-17-39"},
};

// Report is not a parameterised fixture, so the parameter interface is added here; the reset in
// Report::SetUp still runs before each case.
class ReportFacts : public Report, public ::testing::WithParamInterface<fact_case> {};

TEST_P(ReportFacts, SpeedLine)
{
    GetParam().set();
    std::vector<std::string> lines = lines_of(compose());
    ASSERT_GE(lines.size(), 6u);
    // With nothing else known, title, underline and blank line take indexes 0 to 2, which puts
    // Memory at 3.
    EXPECT_EQ(lines[3], "Memory: 0 MB");
    EXPECT_EQ(lines[4], GetParam().line_after_memory);
    // With no speed line, index 4 is already the blank line and index 5 the SPD heading, so this
    // check applies only when a speed line is expected.
    if (GetParam().line_after_memory[0] != '\0') EXPECT_EQ(lines[5], "");
}

INSTANTIATE_TEST_SUITE_P(Facts, ReportFacts, ::testing::ValuesIn(FACTS),
                         [](const auto &info) { return std::string(info.param.what); });

// Half-known board and serial facts.
TEST_F(Report, BoardNeedsBothNamesSerialsStandAlone)
{
    fake_board_maker = "ACME";
    fake_board_serial = "BRD-77";
    // An empty serial is treated like a null one: no System Serial line appears.
    fake_sys_serial = "";
    std::vector<std::string> lines = lines_of(compose());
    // The maker without a product gives no Motherboard line, so the baseboard serial comes
    // directly after the header.
    EXPECT_EQ(lines[3], "Baseboard Serial: BRD-77");
    EXPECT_EQ(lines[4], "Memory: 0 MB");
}

// The verdict and the run time.
struct verdict_case {
    const char *what;
    int pass;
    uint64_t errors;
    uint32_t clks;
    uint64_t start;
    uint64_t now;
    const char *line;
};

void PrintTo(const verdict_case &c, std::ostream *os) { *os << c.what; }

// At 1000 ticks per ms a second is 1000000 ticks. Pass 0 reads "In progress" even with errors,
// hours run on past 24, and 1ull << 32 must still give FAIL although its low 32 bits are zero. A
// zero clock rate or a zero start time gives 00:00:00 whatever the TSC says, which is why the
// other cases start at 1.
const verdict_case VERDICTS[] = {
    {"first_pass", 0, 7, 1000, 1, 1 + 1000000ull * 59, "Final Result: In progress (running for 00:00:59)"},
    {"fail", 1, 1, 1000, 1, 1 + 1000000ull * 3600 * 30, "Final Result: FAIL (running for 30:00:00)"},
    {"fail_beyond_32_bits", 3, 1ull << 32, 1000, 1, 1, "Final Result: FAIL (running for 00:00:00)"},
    {"pass", 5, 0, 1000, 1, 1 + 1000000ull * 61, "Final Result: PASS (running for 00:01:01)"},
    {"clock_not_calibrated", 5, 0, 0, 1, 1ull << 40, "Final Result: PASS (running for 00:00:00)"},
    {"run_not_started", 5, 0, 1000, 0, 1ull << 40, "Final Result: PASS (running for 00:00:00)"},
};

class ReportVerdicts : public Report, public ::testing::WithParamInterface<verdict_case> {};

TEST_P(ReportVerdicts, FinalLine)
{
    const verdict_case &c = GetParam();
    pass_num = c.pass;
    error_count = c.errors;
    clks_per_msec = c.clks;
    run_start_time = c.start;
    hw_host().tsc = c.now;
    std::vector<std::string> lines = lines_of(compose());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.back(), c.line);
    // The report ends with Errors, ECC Errors, a blank line and the verdict, so Errors is fourth
    // from the end.
    EXPECT_EQ(lines[lines.size() - 4], "Errors: " + std::to_string((uint32_t)c.errors));
}

INSTANTIATE_TEST_SUITE_P(Verdicts, ReportVerdicts, ::testing::ValuesIn(VERDICTS),
                         [](const auto &info) { return std::string(info.param.what); });

// Names in the per-test lines: text between the brackets padded to 38
// columns; a longer name written whole with "]" right after it.
TEST_F(Report, TestNameColumn)
{
    // Three enabled tests give three lines, at indexes 9 to 11: header, Memory, the empty SPD
    // section and the Per-Test heading take 0 to 8.
    for (int i = 0; i < NUM_TEST; i++) test_list[i].enabled = i < 3;
    strcpy(test_list[0].name, "[Short]");
    strcpy(test_list[1].name, "Exactly thirty-eight characters long!!");
    // 39 characters, one more than the column, so nothing is padded or cut.
    strcpy(test_list[2].name, "An unbracketed name of 39 characters...");
    std::vector<std::string> lines = lines_of(compose());
    EXPECT_EQ(lines[9], "  Test 00: [Short                                 ]  Errors: 0");
    EXPECT_EQ(lines[10], "  Test 01: [Exactly thirty-eight characters long!!]  Errors: 0");
    EXPECT_EQ(lines[11], "  Test 02: [An unbracketed name of 39 characters...]  Errors: 0");
}

// Text beyond the buffer is cut: at most size - 1 characters and a NUL, and
// what is kept is the start of the whole text.
TEST_F(Report, LongTextIsCutAtTheBufferEnd)
{
    std::string long_name(20000, 'x');
    // Only the pointer is stored, so long_name has to live through every compose call below.
    cpu_model = long_name.c_str();
    std::string whole = compose(40000);
    // Makes sure the long model name got into the reference text whole before the cut text is
    // compared with it.
    ASSERT_GT(whole.size(), 20000u);
    std::string cut = compose();
    EXPECT_EQ(cut.size(), REPORT_BUFFER_SIZE - 1);
    EXPECT_EQ(cut, whole.substr(0, REPORT_BUFFER_SIZE - 1));
    // A size of 1 has room for the NUL alone, and a size of 10 keeps nine characters of the title.
    EXPECT_EQ(compose(1), "");
    EXPECT_EQ(compose(10), "Korvandel");
}

}  // namespace
