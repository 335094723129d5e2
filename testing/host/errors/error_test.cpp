// Error recording and statistics, with the display, BadRAM and log routines
// it calls replaced by recorders.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "errors/error_display.h"
#include "export/serial_log.h"
#include "hwinfo/memctrl.h"

// ---- test doubles of the other areas ----
int scroll_message_row = 0;
// Input of ecc_error: the tests fill in a count and an address, then call it.
ecc_info ecc_status;

// The doubles append to one list, so a test can check the order of calls across different areas
// and not just that they happened.
static std::vector<std::string> calls;
static std::vector<error_report> drawn;
// The answer badram_insert gives back. The error code passes it on as badram_changed.
static bool badram_answer = true;
static std::vector<std::pair<uint32_t, uint32_t>> badram_inserted;

// With window 5 fixed, 0x80001000 gives 0x80001 % 0x40000 = 1, plus 0x140000, so page 0x140001.
uint32_t page_of(const void *addr)
{
    // A window at 5 GiB for addresses in the window area, identity below.
    uintptr_t a = (uintptr_t)addr;
    return a < 0x80000000u ? (uint32_t)(a >> 12) : (uint32_t)(((a >> 12) % 0x40000) + 5 * 0x40000);
}
void restore_big_status() { calls.push_back("restore_big_status"); }
void display_big_status(bool pass) { calls.push_back(pass ? "big PASS" : "big FAIL"); }
void clear_screen_region(int r1, int c1, int r2, int c2)
{
    calls.push_back("clear " + std::to_string(r1) + "," + std::to_string(c1) + "," + std::to_string(r2) + "," +
                    std::to_string(c2));
}
// The text is formatted before it is recorded, so tests compare what would stand on the screen,
// position included.
int printf(int row, int col, const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    calls.push_back("print " + std::to_string(row) + "," + std::to_string(col) + " " + buf);
    return col;
}
void tty_send_region(int, int, int, int) { calls.push_back("tty"); }
// Goes through the recorded clear, so a cleared message area shows up in the calls as "clear
// 10,0,23,79". The scroll row is set as well, because the first test reads it back.
void clear_message_area()
{
    clear_screen_region(10, 0, 23, 79);
    scroll_message_row = 11;
}
// Keeps a copy of the report, so it can still be examined after the routine that built it has
// returned.
void display_error(const error_report *r) { drawn.push_back(*r); }
void display_error_count() { calls.push_back("count"); }
void badram_init() { calls.push_back("badram_init"); }
bool badram_insert(uint32_t page, uint32_t offset)
{
    badram_inserted.push_back({page, offset});
    return badram_answer;
}
void serial_log_error(const char *type, uint32_t page, uint32_t offset, uint32_t good, uint32_t bad)
{
    char b[96];
    snprintf(b, sizeof b, "log %s %x %03x %08x %08x", type, page, offset, good, bad);
    calls.push_back(b);
}
void serial_log_tick() { calls.push_back("log tick"); }

class ErrorRecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        // error_init keeps last_error_mode, so it is set by hand to the mode used below. If the
        // two differed, the first error_update would take it for a mode change and redraw.
        error_stats.last_error_mode = ERROR_MODE_ADDRESS;
        error_init();
        // Not reset by error_init either, so a count from an earlier test would carry over.
        error_count_cecc = 0;
        for (auto &t : test_list) t.errors = 0;
        test_num = 4;
        error_mode = ERROR_MODE_ADDRESS;
        // The recorders are emptied after error_init, so that nothing it may have called shows up
        // in the test.
        calls.clear();
        drawn.clear();
        badram_inserted.clear();
        badram_answer = true;
        // A null pointer stands for no lock. The lock test sets its own, and this line takes it
        // away again for the tests that follow.
        error_mutex = nullptr;
        memset(&ecc_status, 0, sizeof ecc_status);
    }
    // Turns a number into an address to report. The tests never read or write through it.
    static uint32_t *at(uintptr_t a) { return (uint32_t *)a; }
    static bool called(const std::string &s)
    {
        for (auto &c : calls)
            if (c == s) return true;
        return false;
    }
};

TEST_F(ErrorRecording, FirstErrorClearsTheAreaAndResetsBadram)
{
    // Address 0x123454 splits into page 0x123 and offset 0x454, and the two values differ in one
    // bit, 0x80.
    data_error(at(0x123454), 0xFFFFFFFF, 0xFFFFFF7F, true);
    ASSERT_GE(calls.size(), 4u);
    // The order matters: the big status comes off before the area is cleared, and the BadRAM list
    // is reset before the first error is recorded.
    EXPECT_EQ(calls[0], "restore_big_status");
    EXPECT_EQ(calls[1], "clear 10,0,23,79");
    EXPECT_EQ(calls[2], "badram_init");
    EXPECT_EQ(scroll_message_row, 11);
    EXPECT_TRUE(called("log data 123 454 ffffffff ffffff7f"));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_TRUE(drawn[0].new_header);
    EXPECT_TRUE(drawn[0].update_stats);
    EXPECT_EQ(drawn[0].type, ERR_DATA);
    EXPECT_EQ(drawn[0].page, 0x123u);
    EXPECT_EQ(drawn[0].offset, 0x454u);
    EXPECT_EQ(drawn[0].xor_mask, 0x80u);
    EXPECT_FALSE(drawn[0].badram_changed);   // address mode feeds no BadRAM list
    EXPECT_EQ(error_count, 1u);
    EXPECT_EQ(test_list[4].errors, 1);
    // The second error draws no header.
    calls.clear();
    data_error(at(0x200000), 1, 3, true);
    EXPECT_FALSE(called("clear 10,0,23,79"));
    EXPECT_FALSE(drawn[1].new_header);
}

// Two single words are left out, not the range between them: 0x414 is next to the first and counts
// as usual. An ignored error must return before the counters, the statistics, the drawing and the
// log.
TEST_F(ErrorRecording, IgnoredAddressesLeaveNoTrace)
{
    data_error(at(0x410), 0, 1, true);
    data_error(at(0x4E0), 0, 1, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(error_count, 0u);
    EXPECT_EQ(error_stats.max_run, 0u);
    data_error(at(0x414), 0, 1, true);
    EXPECT_EQ(error_count, 1u);
}

TEST_F(ErrorRecording, StatisticsAndContiguousRuns)
{
    data_error(at(0x80001000), 0, 0x0F, true);   // window at 5 GiB: page 0x140001
    data_error(at(0x80001004), 0, 0x01, true);
    data_error(at(0x80001008), 0, 0x30000000, true);
    // Three words at a distance of 4 bytes make a run of 3. The jump to 0x00100000 starts again at
    // 1, while max_run keeps the longest run so far.
    EXPECT_EQ(error_stats.run_length, 3u);
    EXPECT_EQ(error_stats.max_run, 3u);
    data_error(at(0x00100000), 0xFF, 0x00, true);
    EXPECT_EQ(error_stats.run_length, 1u);
    EXPECT_EQ(error_stats.max_run, 3u);
    data_error(at(0x000FFFFC), 0xFF, 0x01, true);   // next to the previous one, downwards
    EXPECT_EQ(error_stats.run_length, 2u);
    // Page and offset are compared as one address. The low end is the error at 0x000FFFFC, the
    // high end is page 0x140001 with offset 8.
    EXPECT_EQ(error_stats.low_page, 0xFFu);
    EXPECT_EQ(error_stats.low_offset, 0xFFCu);
    EXPECT_EQ(error_stats.high_page, 0x140001u);
    EXPECT_EQ(error_stats.high_offset, 8u);
    // The OR of the five masks 0x0F, 0x01, 0x30000000, 0xFF and 0xFE. Their bit counts are 4, 1,
    // 2, 8 and 7, which gives the minimum 1, the maximum 8 and the sum 22 below.
    EXPECT_EQ(error_stats.ebits, 0x300000FFu);
    EXPECT_EQ(error_stats.min_bits, 1);
    EXPECT_EQ(error_stats.max_bits, 8);
    EXPECT_EQ(error_stats.total_bits, 4u + 1 + 2 + 8 + 7);
    EXPECT_EQ(error_stats.last_addr, (uintptr_t)0x000FFFFC);
    EXPECT_EQ(error_stats.last_xor, 0xFEu);
    EXPECT_EQ(error_count, 5u);
    // An error inside the known range with the full mask changes nothing shown.
    data_error(at(0x00200000), 0, 0x300000FF, true);
    EXPECT_TRUE(drawn.back().update_stats);   // 10 bits: a new maximum
    data_error(at(0x00300000), 0, 0x300000FF, true);
    // The same mask again raises no maximum, and page 0x300 lies between the lowest and highest
    // error, so the statistics on the screen need no redraw.
    EXPECT_FALSE(drawn.back().update_stats);
}

TEST_F(ErrorRecording, AddressErrorCountsWithoutBits)
{
    data_error(at(0x5000), 0, 3, true);
    addr_error(at(0x6000), at(0x6040), 0x6000, 0x1234);
    EXPECT_EQ(error_count, 2u);
    EXPECT_EQ(test_list[4].errors, 2);
    // An address error enters the bit statistics as 0 bits. The minimum drops to 0, while the mask
    // and the sum stay those of the data error before it.
    EXPECT_EQ(error_stats.min_bits, 0);
    EXPECT_EQ(error_stats.ebits, 3u);
    EXPECT_EQ(error_stats.total_bits, 2u);
    EXPECT_EQ(drawn.back().type, ERR_ADDR);
    EXPECT_TRUE(called("log addr 6 000 00006000 00001234"));
    EXPECT_TRUE(badram_inserted.empty());
}

TEST_F(ErrorRecording, BadramModesInsertOnlyLocatingErrors)
{
    error_mode = ERROR_MODE_PAGES;
    // The last argument tells whether the address really locates the fault. With false the error
    // is counted and drawn, but must not reach the BadRAM list.
    data_error(at(0x7000), 0, 1, false);
    EXPECT_TRUE(badram_inserted.empty());
    data_error(at(0x7008), 0, 1, true);
    ASSERT_EQ(badram_inserted.size(), 1u);
    EXPECT_EQ(badram_inserted[0], std::make_pair(7u, 8u));
    EXPECT_TRUE(drawn.back().badram_changed);
    badram_answer = false;
    data_error(at(0x700C), 0, 1, true);
    // The insertion was tried but changed nothing, so the report must not ask for the list to be
    // drawn again.
    EXPECT_FALSE(drawn.back().badram_changed);
}

TEST_F(ErrorRecording, CountersSaturate)
{
    error_count = ERROR_COUNT_MAX;
    test_list[4].errors = TEST_ERRORS_MAX;
    uint64_t bits = error_stats.total_bits;
    data_error(at(0x1000), 0, 0xFF, true);
    EXPECT_EQ(error_count, ERROR_COUNT_MAX);
    EXPECT_EQ(test_list[4].errors, TEST_ERRORS_MAX);
    // Once the count is full the bit sum stands still too, so that the average of bits per error
    // keeps matching its divisor.
    EXPECT_EQ(error_stats.total_bits, bits);
    // One below the limit: still counted, bits still added.
    error_count = ERROR_COUNT_MAX - 1;
    data_error(at(0x2000), 0, 0x3, true);
    EXPECT_EQ(error_count, ERROR_COUNT_MAX);
    EXPECT_EQ(error_stats.total_bits, bits + 2);
    // The saturated per-test count is shown with '>' in summary mode.
    error_mode = ERROR_MODE_SUMMARY;
    calls.clear();
    error_update();
    // The per-test count has been at its limit since the start of the test, and the sign shows
    // that the true number may be higher.
    EXPECT_TRUE(called("print 15,69 >2147483647"));
}

TEST_F(ErrorRecording, CorrectableEccCountsApartAndDropsOverflowingReports)
{
    ecc_status.count = 5;
    ecc_status.addr_high = 1;          // physical 0x1_2345_6789
    ecc_status.addr_low = 0x23456789;
    ecc_error();
    // One report can stand for several corrected errors, so the count grows by 5, yet a single
    // line is drawn.
    EXPECT_EQ(error_count_cecc, 5u);
    EXPECT_EQ(error_count, 0u);
    EXPECT_EQ(test_list[4].errors, 0);
    EXPECT_EQ(error_stats.max_run, 0u);
    // Corrected errors stay out of the address statistics and cannot break or extend a run of real
    // errors.
    EXPECT_EQ(error_stats.last_addr, (uintptr_t)0);
    ASSERT_EQ(drawn.size(), 1u);
    // The high word gives bits 32 and up: 0x1_2345_6789 >> 12 is 0x123456, and the low 12 bits are
    // 0x789.
    EXPECT_EQ(drawn[0].page, 0x123456u);
    EXPECT_EQ(drawn[0].offset, 0x789u);
    EXPECT_FALSE(called("print 7,68 Failed!"));
    EXPECT_TRUE(called("log ecc 123456 789 00000000 00000000"));
    error_count_cecc = ERROR_COUNT_CECC_MAX - 4;
    ecc_error();
    // 5 more would pass the limit by one, so the report adds nothing. The report of 4 below lands
    // exactly on the limit and is accepted.
    EXPECT_EQ(error_count_cecc, ERROR_COUNT_CECC_MAX - 4);   // dropped whole, not clamped
    ecc_status.count = 4;
    ecc_error();
    EXPECT_EQ(error_count_cecc, ERROR_COUNT_CECC_MAX);
}

TEST_F(ErrorRecording, UpdateShowsFailedBannerOnceAndRedrawsOnModeChange)
{
    error_update();
    // Without errors nothing is drawn, but the log still gets its tick with every update.
    EXPECT_EQ(calls, std::vector<std::string>{"log tick"});
    data_error(at(0x3000), 0, 1, true);
    calls.clear();
    enable_tty = true;
    error_update();
    // The full sequence is compared because the region must be sent to the terminal after it has
    // been drawn.
    EXPECT_EQ(calls, (std::vector<std::string>{"count", "print 7,68 Failed!", "big FAIL", "tty", "log tick"}));
    enable_tty = false;
    data_error(at(0x3010), 0, 1, true);
    calls.clear();
    error_update();
    // The big banner was shown by the first update after an error. A later error must not draw it
    // again.
    EXPECT_FALSE(called("big FAIL"));
    // A mode change redraws through record_error without counting.
    error_mode = ERROR_MODE_SUMMARY;
    calls.clear();
    drawn.clear();
    error_update();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].type, ERR_REDRAW);
    EXPECT_TRUE(drawn[0].new_header);
    EXPECT_TRUE(drawn[0].update_stats);
    EXPECT_EQ(error_count, 2u);
    // The redraw is no error at an address, so it leaves no last address from which a run could
    // continue.
    EXPECT_EQ(error_stats.last_addr, (uintptr_t)0);
    EXPECT_TRUE(called("clear 10,0,23,79"));
    EXPECT_TRUE(called("print 15,69  2"));
    EXPECT_EQ(error_stats.last_error_mode, (uint32_t)ERROR_MODE_SUMMARY);
}

TEST_F(ErrorRecording, InitKeepsTheLastModeAndEccCount)
{
    data_error(at(0x3000), 0, 1, true);
    error_count_cecc = 7;
    error_stats.last_error_mode = ERROR_MODE_BADRAM;
    error_init();
    EXPECT_EQ(error_count, 0u);
    EXPECT_EQ(error_count_cecc, 7u);
    EXPECT_EQ(error_stats.last_error_mode, (uint32_t)ERROR_MODE_BADRAM);
    // The lowest address and bit count start at the top of their range, so the first error
    // replaces them without a special case.
    EXPECT_EQ(error_stats.low_page, 0xFFFFFFFFu);
    EXPECT_EQ(error_stats.low_offset, 0xFFFu);
    EXPECT_EQ(error_stats.min_bits, 255);
    EXPECT_EQ(error_stats.max_run, 0u);
}

TEST_F(ErrorRecording, LockIsTakenAndReleased)
{
    // Static, because error_mutex still points at it when the test has ended.
    static spinlock_t lock = 0;
    error_mutex = &lock;
    data_error(at(0x3000), 0, 1, true);
    // Zero means free. A lock left taken would make the next report wait forever.
    EXPECT_EQ(lock, 0);
    // Reports from several threads all arrive, one at a time.
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([t] {
            // Each thread has its own 64 KiB block, as 499 * 8 stays well below 0x10000, so no
            // address is reported twice.
            for (int i = 0; i < 500; i++) data_error(at(0x100000 + t * 0x10000 + i * 8), 0, 1, true);
        });
    for (auto &x : th) x.join();
    // The one error above and 4 * 500 from the threads. The recorders have no lock of their own,
    // so both totals depend on the error lock covering the drawing too.
    EXPECT_EQ(error_count, 2001u);
    EXPECT_EQ(drawn.size(), 2001u);
}
