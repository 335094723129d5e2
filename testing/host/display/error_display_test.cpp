// Error display modes: the address list, the summary and the row-8 counters.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "doubles.h"
#include "engine/tick.h"
#include "errors/error_display.h"

namespace {

// Hands hand-built error reports to display_error and reads the result back from the screen text,
// a cell's attribute, the message row and the doubles' call counts. SetUp gives a test a freshly
// drawn screen; the test then picks error_mode and fills the globals that the mode reads, such as
// error_count and error_stats, before it shows a report. Those globals matter as much as the
// report itself, so they must be set before the call. Address mode adds lines below a two-row
// header, summary mode redraws fixed fields, and the list modes pass the work on to the doubled
// list display.
class ErrorDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display_test_reset();
        display_init();
        display_start_run();
        scroll_message_row = 11;   // as error recording leaves it for a new header
    }
    // One data error as error recording would hand it over, after counting it.
    error_report data_error(uintptr_t addr, uint32_t page, uint32_t offset, uint32_t good, uint32_t bad,
                            bool new_header)
    {
        // Counted first, so the error being shown is already part of the total: the first one in a
        // test puts 1 on row 8.
        error_count++;
        // The error bits come from good ^ bad, so 0xFFFFFFFF against 0xFFFFFFFE gives 00000001.
        // The last two flags are fixed at true and false: the summary draws with them, while the
        // list modes redraw only when the last one is true.
        return error_report{ERR_DATA, addr, page, offset, good, bad, good ^ bad, new_header, true, false};
    }
    void show(const error_report &r) { display_error(&r); }
    void remember(const error_report &r)
    {
        // Call this after display_error. A report without a new header whose address and error
        // bits equal these two values counts as a repeat, so storing them earlier would make a
        // report match itself.
        error_stats.last_addr = r.addr;
        error_stats.last_xor = r.xor_mask;
    }
};

// Both header strings are 69 characters long and fill columns 0 to 68. The address starts at
// column 18, the expected value at 41, the found value at 51 and the error bits at 61.
const char header1[] = "pCPU  Pass  Test  Failing Address        Expected  Found     Err Bits";
const char header2[] = "----  ----  ----  ---------------------  --------  --------  --------";

TEST_F(ErrorDisplayTest, FirstAddressErrorShowsHeaderAndLineOnRow12)
{
    error_mode = ERROR_MODE_ADDRESS;
    doubles().my_cpu = 3;
    master_cpu = 0;
    pass_num = 1;
    test_num = 4;
    // Page and offset must agree with the address: page 0x12345 and offset 0x678 make 0x12345678,
    // which is 291 whole MiB.
    error_report r = data_error(0x12345678, 0x12345, 0x678, 0xFFFFFFFF, 0xFFFFFFFE, true);
    display_error(&r);
    EXPECT_EQ(header1, screen_text(10, 0, 68));
    EXPECT_EQ(header2, screen_text(11, 0, 68));
    std::string line = "  3      1    4   000012345678 (291MB)";
    line.resize(41, ' ');
    line += "ffffffff  fffffffe  00000001  1";
    EXPECT_EQ(line, screen_text(12, 0, (int)line.size() - 1));
    EXPECT_EQ(0x16, screen_attr(12, 18)) << "error lines in brown";
    // The brown of the error line must not stay behind as the drawing colour for later text.
    EXPECT_EQ(0x17, current_attr);
    EXPECT_EQ("1", screen_text(8, 68, 68));
    EXPECT_EQ(12, scroll_message_row);
}

TEST_F(ErrorDisplayTest, AddressLineNamesTheModuleWhereTheTablesTellIt)
{
    error_mode = ERROR_MODE_ADDRESS;
    doubles().locators[0x12345678] = "ChannelA-DIMM0";
    error_report r = data_error(0x12345678, 0x12345, 0x678, 0xFFFFFFFF, 0xFFFFFFFE, true);
    display_error(&r);
    // The count ends at column 71 and the name starts at 73, so seven columns are left and
    // "ChannelA-DIMM0" shows as "Channel".
    EXPECT_EQ("ffffffff  fffffffe  00000001  1 Channel", screen_text(12, 41, 79)) << "cut at the screen's edge";
    error_report other = data_error(0x2000, 2, 0, 0, 1, false);
    display_error(&other);
    EXPECT_EQ("00000000  00000001  00000001  2", screen_text(13, 41, 71));
    EXPECT_EQ(std::string(8, ' '), screen_text(13, 72, 79)) << "no module where the tables do not tell";
}

TEST_F(ErrorDisplayTest, SummaryNamesTheModulesOfTheLowestAndHighestAddress)
{
    error_mode = ERROR_MODE_SUMMARY;
    doubles().locators[0x40000000] = "DIMM_B1";
    doubles().locators[0x1000] = "DIMM_A1";
    error_stats = error_stats_t{};
    // The lowest and highest address as error recording leaves them.
    auto error_at = [&](uint32_t page, uint32_t offset, bool first) {
        // The page is widened before the shift, so the upper address bits survive; page 0x40000
        // with offset 0 becomes 0x40000000.
        uint64_t a = (uint64_t)page << 12 | offset, lo = (uint64_t)error_stats.low_page << 12 | error_stats.low_offset;
        if (first || a < lo) error_stats.low_page = page, error_stats.low_offset = offset;
        // The highest address is set by the first error alone, which is enough because the later
        // addresses in this test go down: 0x40000000, 0x1000, 0x800.
        if (first) error_stats.high_page = page, error_stats.high_offset = offset;
        show(data_error((uintptr_t)a, page, offset, 0, 1, first));
    };
    error_at(0x40000, 0, true);
    EXPECT_EQ("000040000000 (1GB) DIMM_B1", screen_text(10, 25, 50));
    EXPECT_EQ("000040000000 (1GB) DIMM_B1", screen_text(11, 25, 50));
    error_at(1, 0, false);
    EXPECT_EQ("000000001000 (4KB) DIMM_A1", screen_text(10, 25, 50));
    EXPECT_EQ("000040000000 (1GB) DIMM_B1", screen_text(11, 25, 50));
    // The size in brackets counts whole pages, so an offset of 0x800 on page 0 reads 0KB. No
    // module is known here, so the longer text of the previous address has to be blanked up to
    // column 62, short of the test table at 64.
    error_at(0, 0x800, false);
    EXPECT_EQ("000000000800 (0KB)", screen_text(10, 25, 42));
    EXPECT_EQ(std::string(20, ' '), screen_text(10, 43, 62)) << "the old module name is gone";
    EXPECT_EQ("Test  Errors", screen_text(10, 64, 75));
}

TEST_F(ErrorDisplayTest, RepeatedErrorIsNotListedAgain)
{
    error_mode = ERROR_MODE_ADDRESS;
    error_report r = data_error(0x1000, 1, 0, 0, 1, true);
    display_error(&r);
    remember(r);
    error_report again = data_error(0x1000, 1, 0, 0, 1, false);
    display_error(&again);
    EXPECT_EQ(12, scroll_message_row);
    EXPECT_EQ(std::string(80, ' '), screen_text(13));
    // Same address, but the error bits are now 3 instead of 1, which makes it a new line.
    error_report other_bits = data_error(0x1000, 1, 0, 0, 3, false);
    display_error(&other_bits);
    EXPECT_EQ(13, scroll_message_row);
    // The count is the total of errors, not of lines: this is the third error on the second line.
    EXPECT_EQ("3", screen_text(13, 71, 71));
}

TEST_F(ErrorDisplayTest, FullAreaScrollsBelowThePinnedHeader)
{
    error_mode = ERROR_MODE_ADDRESS;
    doubles().my_cpu = 1;   // not the master: no waiting, no key polling
    master_cpu = 0;
    // Rows 12 to 23 hold twelve lines, so the thirteenth error forces one scroll. Address 0x1000
    // leaves, 0x1008 (i = 1) moves up to row 12 and 0x1060 (i = 12) lands on row 23.
    for (uint32_t i = 0; i < 13; i++) {
        error_report r = data_error(0x1000 + 8 * i, 1, 8 * i, 0, i + 1, i == 0);
        display_error(&r);
        remember(r);
    }
    EXPECT_EQ(23, scroll_message_row);
    EXPECT_EQ(header1, screen_text(10, 0, 68));
    EXPECT_EQ(header2, screen_text(11, 0, 68));
    EXPECT_EQ("000000001008", screen_text(12, 18, 29)) << "the first line scrolled away";
    EXPECT_EQ("000000001060", screen_text(23, 18, 29));
    EXPECT_TRUE(doubles().keys.empty());
}

TEST_F(ErrorDisplayTest, MasterPollsTheKeyboardWhileErrorsStreamIn)
{
    error_mode = ERROR_MODE_ADDRESS;
    // Nothing else in this test reads keys, so scroll_lock can change only if display_error itself
    // polls.
    doubles().keys = {' '};
    show(data_error(0x1000, 1, 0, 0, 1, true));
    EXPECT_TRUE(scroll_lock);
}

TEST_F(ErrorDisplayTest, CorrectableEccLine)
{
    error_mode = ERROR_MODE_ADDRESS;
    // The first column shows this value in decimal, 0x1D as 29, where a data error shows the CPU
    // number.
    ecc_status.status = 0x1D;
    ecc_status.channel = 3;
    error_count_cecc = 1;
    // The address field stays 0 on purpose: the printed 000000100040 is built from page 0x100 and
    // offset 0x40.
    show(error_report{ERR_CECC, 0, 0x100, 0x40, 0, 0, 0, true, false, false});
    std::string line = " 29      0    0   000000100040 (1MB)";
    line.resize(41, ' ');
    line += "Correctable ECC Error - CH# 3";
    EXPECT_EQ(line, screen_text(12, 0, (int)line.size() - 1));
}

TEST_F(ErrorDisplayTest, RedrawInAddressModeShowsOnlyTheHeader)
{
    error_mode = ERROR_MODE_ADDRESS;
    error_count = 5;
    show(error_report{ERR_REDRAW, 0, 0, 0, 0, 0, 0, true, true, false});
    EXPECT_EQ(header1, screen_text(10, 0, 68));
    EXPECT_EQ(std::string(80, ' '), screen_text(12));
    // The row still points at the second header line, so the next error goes to row 12.
    EXPECT_EQ(11, scroll_message_row);
}

TEST_F(ErrorDisplayTest, SummaryShowsEveryStatistic)
{
    error_mode = ERROR_MODE_SUMMARY;
    error_count = 5;
    error_stats = error_stats_t{};
    error_stats.low_page = 0x100;
    error_stats.low_offset = 0x10;
    // Page 0x480000 is 18 GiB, an address that does not fit in 32 bits; it is carried by the page
    // and offset pair.
    error_stats.high_page = 0x480000;
    error_stats.high_offset = 0xFFC;
    // Eight bits are set in this mask, which gives the total of 8 below.
    error_stats.ebits = 0x00F0000F;
    error_stats.min_bits = 1;
    error_stats.max_bits = 8;
    // The average is whole-number division by error_count: 17 / 5 shows as 3.
    error_stats.total_bits = 17;
    error_stats.max_run = 3;
    test_list[4].errors = 3;
    // A count at the largest int is printed with a leading ">".
    test_list[7].errors = 2147483647;
    show(error_report{ERR_REDRAW, 0, 0, 0, 0, 0, 0, true, true, false});
    EXPECT_EQ("   Lowest Error Address: 000000100010 (1MB)", screen_text(10, 0, 42));
    EXPECT_EQ("  Highest Error Address: 000480000ffc (18GB)", screen_text(11, 0, 43));
    EXPECT_EQ("     Bits in Error Mask: 00f0000f", screen_text(12, 0, 32));
    EXPECT_EQ("  Bits in Error - Total:   8 Min:  1 Max:  8 Avg:  3", screen_text(13, 0, 51));
    EXPECT_EQ("  Max Contiguous Errors: 3", screen_text(14, 0, 25));
    EXPECT_EQ("Test  Errors", screen_text(10, 64, 75));
    // Test n stands on row 11 + n, so test 4 is on row 15 and test 11 on row 22.
    EXPECT_EQ(" 0:  0", screen_text(11, 65, 70));
    EXPECT_EQ(" 4:  3", screen_text(15, 65, 70));
    EXPECT_EQ(" 7: >2147483647", screen_text(18, 65, 79));
    EXPECT_EQ("11:  0", screen_text(22, 65, 70));
    EXPECT_EQ("5", screen_text(8, 68, 68));
}

TEST_F(ErrorDisplayTest, SummaryWithOnlyAddressErrors)
{
    error_mode = ERROR_MODE_SUMMARY;
    error_count = 2;
    error_stats = error_stats_t{};
    error_stats.min_bits = 0;
    error_stats.max_run = 1;
    show(error_report{ERR_ADDR, 0x2000, 2, 0, 0, 0, 0, true, true, false});
    EXPECT_EQ(" Bits in Error - Total:   0 Min:  0 Max:  0 Avg:  0", screen_text(13, 1, 51));
}

TEST_F(ErrorDisplayTest, SummaryUnchangedDrawsNothing)
{
    error_mode = ERROR_MODE_SUMMARY;
    error_count = 1;
    // With all three flags false the summary has nothing new to draw, even though an error has
    // been counted.
    show(error_report{ERR_DATA, 0, 0, 0, 0, 1, 1, false, false, false});
    for (int r = 10; r <= 23; r++) {
        EXPECT_EQ(std::string(80, ' '), screen_text(r)) << "row " << r;
    }
}

TEST_F(ErrorDisplayTest, ListModesRedrawOnlyWhenTheListChanged)
{
    for (uint32_t mode : {ERROR_MODE_BADRAM, ERROR_MODE_MEMMAP, ERROR_MODE_PAGES}) {
        error_mode = mode;
        // Cleared per mode, so that the 0 and 1 below hold for this mode alone.
        doubles().badram_displays = 0;
        show(error_report{ERR_DATA, 0, 0, 0, 0, 1, 1, false, true, false});
        EXPECT_EQ(0, doubles().badram_displays);
        show(error_report{ERR_DATA, 0, 0, 0, 0, 1, 1, false, true, true});
        EXPECT_EQ(1, doubles().badram_displays);
    }
    error_mode = ERROR_MODE_NONE;
    // All three flags ask for drawing, and the mode must still keep the area blank.
    show(error_report{ERR_DATA, 0, 0, 0, 0, 1, 1, true, true, true});
    EXPECT_EQ(std::string(80, ' '), screen_text(10));
}

TEST_F(ErrorDisplayTest, ErrorCountFields)
{
    error_count = 1000000000005ull;   // shows its low 32 bits
    display_error_count();
    // The low 32 bits are 3567587333, which reads as -727379963 when taken as a signed int.
    EXPECT_EQ("-727379963", screen_text(8, 68, 77));
    display_test_reset();
    // Set between the reset and display_init, so that the row is drawn with the ECC field. The
    // error count then starts at column 62 instead of 68.
    ecc_status.enabled = 1;
    display_init();
    error_count = 42;
    error_count_cecc = 7;
    display_error_count();
    EXPECT_EQ("Err: 42     ECC: 7", screen_text(8, 57, 74));
}

}  // namespace
