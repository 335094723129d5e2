// BadRAM folding: merges of adjacent words, the overflow fold that picks the
// cheapest adjacent pair, and the exact "badram=", "memmap=" and page texts.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "errors/badram.h"
#include "errors/error.h"

// Doubles: a character screen with the message area's scrolling (rows 12-23
// scroll, 10 and 11 stay).
int scroll_message_row;
static char screen[25][81];
static int check_input_calls;

int prints(int row, int col, const char *s)
{
    for (; *s; s++, col++) {
        if (row >= 0 && row < 25 && col >= 0 && col < 80) {
            screen[row][col] = *s;
        }
    }
    return col;
}
void clear_screen_region(int row1, int col1, int row2, int col2)
{
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            screen[r][c] = ' ';
        }
    }
}
void clear_message_area(void)
{
    clear_screen_region(10, 0, 23, 79);
    scroll_message_row = 11;
}
void scroll(void)
{
    if (scroll_message_row < 23) {
        scroll_message_row++;
        return;
    }
    for (int r = 12; r < 23; r++) {
        for (int c = 0; c < 80; c++) {
            screen[r][c] = screen[r + 1][c];
        }
    }
    for (int c = 0; c < 80; c++) {
        screen[23][c] = ' ';
    }
}
static void count_check_input(void)
{
    check_input_calls++;
}
void (*check_input_hook)(void) = count_check_input;

namespace {

std::string row_text(int r)
{
    std::string s(screen[r], 80);
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

class Badram : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &row : screen) {
            for (int c = 0; c < 80; c++) {
                row[c] = ' ';
            }
            row[80] = '\0';
        }
        scroll_message_row = 0;
        check_input_calls = 0;
        error_mode = ERROR_MODE_BADRAM;
        badram_init();
    }
    static bool insert(uint64_t addr)
    {
        return badram_insert((uint32_t)(addr >> 12), (uint32_t)(addr & 0xFFF));
    }
    // The list lines from row 12 on, joined as one argument.
    static std::string shown()
    {
        badram_display();
        std::string s;
        for (int r = 12; r <= scroll_message_row; r++) {
            std::string t = row_text(r);
            size_t first = t.find_first_not_of(' ');
            s += first == std::string::npos ? "" : t.substr(first);
        }
        return s;
    }
};

TEST_F(Badram, MemmapAdjacentWordsJoin)
{
    error_mode = ERROR_MODE_MEMMAP;
    EXPECT_TRUE(insert(0x1000));
    EXPECT_TRUE(insert(0x1004));
    EXPECT_EQ(badram_count, 1);
    badram_display();
    EXPECT_EQ(row_text(10), "Linux memmap (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(row_text(11), "-----------------------------------------");
    EXPECT_EQ(row_text(12), "memmap=0x8$0x1000");
    EXPECT_EQ(scroll_message_row, 12);
    EXPECT_EQ(check_input_calls, 1);
}

TEST_F(Badram, MemmapGapKeepsTwoRanges)
{
    error_mode = ERROR_MODE_MEMMAP;
    insert(0x1000);
    insert(0x1008);
    EXPECT_EQ(shown(), "memmap=0x4$0x1000,0x4$0x1008");
}

TEST_F(Badram, MemmapGrowsDownwardsAndCoversInside)
{
    error_mode = ERROR_MODE_MEMMAP;
    insert(0x2010);
    EXPECT_TRUE(insert(0x200C));
    EXPECT_TRUE(insert(0x2014));
    EXPECT_FALSE(insert(0x2010));
    EXPECT_EQ(badram_count, 1);
    EXPECT_EQ(badram_patterns[0].start, 0x200Cu);
    EXPECT_EQ(badram_patterns[0].end, 0x2014u);
    EXPECT_EQ(shown(), "memmap=0xc$0x200c");
}

TEST_F(Badram, BadramOneBitApartMakesATwoWordPattern)
{
    EXPECT_TRUE(insert(0x1000));
    EXPECT_TRUE(insert(0x1010));
    EXPECT_EQ(badram_count, 1);
    badram_display();
    EXPECT_EQ(row_text(10), "BadRAM Patterns (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(row_text(11), "--------------------------------------------");
    EXPECT_EQ(row_text(12), "badram=0x1000,0xffffffffffffffec");

    // Joining 0x1020 to the two-word pattern would cover 16 addresses more.
    EXPECT_TRUE(insert(0x1020));
    EXPECT_EQ(badram_count, 2);
    EXPECT_EQ(shown(), "badram=0x1000,0xffffffffffffffec,0x1020,0xfffffffffffffffc");
}

TEST_F(Badram, RepeatedErrorIsAlreadyCovered)
{
    const int modes[] = {ERROR_MODE_BADRAM, ERROR_MODE_MEMMAP, ERROR_MODE_PAGES};
    for (int mode : modes) {
        SetUp();
        error_mode = mode;
        EXPECT_TRUE(insert(0x5000));
        EXPECT_TRUE(insert(0x5004));
        EXPECT_FALSE(insert(0x5000)) << mode;
        EXPECT_FALSE(insert(0x5004)) << mode;
        EXPECT_EQ(badram_count, 1);
    }
}

TEST_F(Badram, BadramCoveredByAWiderPattern)
{
    insert(0x1000);
    insert(0x1010);   // pattern 0x1000 / ...ec covers 0x1000-0x1003 and 0x1010-0x1013
    EXPECT_FALSE(insert(0x1000));
    EXPECT_FALSE(insert(0x1010));
    EXPECT_TRUE(insert(0x1004));
}

TEST_F(Badram, PagesListsPageNumbers)
{
    error_mode = ERROR_MODE_PAGES;
    insert(0x12345000);
    insert(0x12346000);
    badram_display();
    EXPECT_EQ(row_text(10), "Bad pages (excludes tests 0, 3, 8, 11)");
    EXPECT_EQ(row_text(11), "--------------------------------------");
    EXPECT_EQ(row_text(12), "0x12345,0x12346");

    SetUp();
    error_mode = ERROR_MODE_PAGES;
    insert(0x12345010);
    insert(0x12345F00);   // same page, far apart: two entries
    EXPECT_EQ(shown(), "0x12345,0x12345");

    SetUp();
    error_mode = ERROR_MODE_PAGES;
    for (uint64_t a = 0x12345FF8; a <= 0x12347004; a += 4) {
        insert(a);
    }
    EXPECT_EQ(badram_count, 1);
    EXPECT_EQ(shown(), "0x12345..0x12347");
}

TEST_F(Badram, AddressesAbove4GPrintInFull)
{
    error_mode = ERROR_MODE_MEMMAP;
    insert(0x1000000a0);
    EXPECT_EQ(shown(), "memmap=0x4$0x1000000a0");

    SetUp();
    error_mode = ERROR_MODE_PAGES;
    insert(0xFFFFFFFF010ull);   // the last page a 32-bit page number reaches
    EXPECT_EQ(shown(), "0xffffffff");

    SetUp();
    error_mode = ERROR_MODE_MEMMAP;
    insert(0xFFFFFFFF010ull);
    insert(0x200000004ull);   // low half with leading zeros
    EXPECT_EQ(shown(), "memmap=0x4$0x200000004,0x4$0xffffffff010");

    SetUp();
    insert(0x923400010ull);
    EXPECT_EQ(shown(), "badram=0x923400010,0xfffffffffffffffc");

    SetUp();
    insert(0x80000000ull);   // high half zero: no padding
    EXPECT_EQ(shown(), "badram=0x80000000,0xfffffffffffffffc");
}

TEST_F(Badram, MergeCosts)
{
    badram_pattern a, b;
    a.addr = 0x1000;
    a.mask = BADRAM_WORD_MASK;
    b.addr = 0x1010;
    b.mask = BADRAM_WORD_MASK;
    EXPECT_EQ(badram_merge_cost(a, b), 4u);
    b.addr = 0x1030;
    EXPECT_EQ(badram_merge_cost(a, b), 12u);
    b.addr = 0x1000;
    EXPECT_EQ(badram_merge_cost(a, b), 0u);
    // Two patterns that differ in every bit: everything, saturated.
    a.addr = 0;
    b.addr = ~0ull & BADRAM_WORD_MASK;
    EXPECT_EQ(badram_merge_cost(a, b), ~0ull - 4);
    badram_pattern all = badram_combine(a, b);
    EXPECT_EQ(all.mask, 0u);
    EXPECT_EQ(all.addr, 0u);

    error_mode = ERROR_MODE_MEMMAP;
    a.start = 0x100;
    a.end = 0x10C;
    b.start = b.end = 0x120;
    EXPECT_EQ(badram_merge_cost(a, b), 0x14u);
    EXPECT_EQ(badram_merge_cost(b, a), 0x20u);
    b.start = b.end = 0x104;
    EXPECT_EQ(badram_merge_cost(a, b), 0u);
}

TEST_F(Badram, OverflowCombinesTheCheapestAdjacentPair)
{
    error_mode = ERROR_MODE_MEMMAP;
    // 21 single words 0x100 apart, except that words 13 and 14 are only 0x10
    // apart: that pair is the cheapest and must be the one combined.
    std::vector<uint64_t> addrs;
    uint64_t a = 0x100000;
    for (int i = 0; i < 21; i++) {
        addrs.push_back(a);
        a += (i == 13) ? 0x10 : 0x100;
    }
    for (int i = 20; i >= 0; i--) {   // out of order on purpose
        EXPECT_TRUE(insert(addrs[i]));
        EXPECT_LE(badram_count, 20);
    }
    ASSERT_EQ(badram_count, 20);
    for (int i = 0; i < 20; i++) {
        uint64_t want_start = i <= 13 ? addrs[i] : addrs[i + 1];
        uint64_t want_end = i == 13 ? addrs[14] : want_start;
        EXPECT_EQ(badram_patterns[i].start, want_start) << i;
        EXPECT_EQ(badram_patterns[i].end, want_end) << i;
    }
    EXPECT_EQ(badram_patterns[20].start, 0u);
    EXPECT_EQ(badram_patterns[20].end, 0u);
}

TEST_F(Badram, OverflowTieTakesTheHighestPair)
{
    error_mode = ERROR_MODE_MEMMAP;
    for (int i = 0; i < 21; i++) {
        insert(0x100000 + (uint64_t)i * 0x100);   // all gaps equal
    }
    ASSERT_EQ(badram_count, 20);
    EXPECT_EQ(badram_patterns[19].start, 0x100000u + 19 * 0x100);
    EXPECT_EQ(badram_patterns[19].end, 0x100000u + 20 * 0x100);
    EXPECT_EQ(badram_patterns[18].end, badram_patterns[18].start);
}

TEST_F(Badram, BadramOverflowPicksTheSmallestUnion)
{
    // 20 words that differ pairwise in at least four address bits (i
    // repeated in four bytes), then one word two bits off word 5, so that it
    // needs a new entry; folding must join it to word 5 (cost 12) and not
    // any other pair.
    auto word = [](uint64_t i) { return i * 0x0101010100ull; };
    for (int i = 1; i <= 20; i++) {
        insert(word(i));
    }
    ASSERT_EQ(badram_count, 20);
    uint64_t w5 = word(5);
    EXPECT_TRUE(insert(w5 + 0x30));
    ASSERT_EQ(badram_count, 20);
    bool found = false;
    for (int i = 0; i < badram_count; i++) {
        if (badram_patterns[i].addr == w5) {
            EXPECT_EQ(badram_patterns[i].mask, 0xFFFFFFFFFFFFFFCCull);
            found = true;
        } else {
            EXPECT_EQ(badram_patterns[i].mask, BADRAM_WORD_MASK);
        }
    }
    EXPECT_TRUE(found);
}

// Every word ever inserted stays covered, whatever folding happened, and the
// table stays sorted and within its size.
TEST_F(Badram, RandomErrorsStayCovered)
{
    const int modes[] = {ERROR_MODE_BADRAM, ERROR_MODE_MEMMAP, ERROR_MODE_PAGES};
    std::mt19937_64 rng(99);
    for (int mode : modes) {
        for (int round = 0; round < 40; round++) {
            SetUp();
            error_mode = mode;
            std::vector<uint64_t> seen;
            uint64_t base = (rng() % 0x1000000) << 12;
            for (int i = 0; i < 200; i++) {
                uint64_t a = (rng() % 4 == 0) ? (rng() % (1ull << 40)) & ~3ull
                                              : base + ((rng() % 0x4000) & ~3ull);
                insert(a);
                seen.push_back(a);
                ASSERT_LE(badram_count, 20);
            }
            if (mode != ERROR_MODE_BADRAM) {
                for (int i = 1; i < badram_count; i++) {
                    ASSERT_LT(badram_patterns[i - 1].end, badram_patterns[i].start) << i;
                }
            }
            for (uint64_t a : seen) {
                bool covered = false;
                for (int i = 0; i < badram_count && !covered; i++) {
                    const badram_pattern &p = badram_patterns[i];
                    covered = mode == ERROR_MODE_BADRAM ? (a & p.mask) == (p.addr & p.mask)
                                                        : a >= p.start && a <= p.end;
                }
                ASSERT_TRUE(covered) << "mode " << mode << " lost 0x" << std::hex << a;
            }
        }
    }
}

TEST_F(Badram, EmptyTableDrawsNothing)
{
    badram_display();
    EXPECT_EQ(check_input_calls, 0);
    EXPECT_EQ(row_text(10), "");
}

TEST_F(Badram, InitEmptiesTheTable)
{
    insert(0x1000);
    insert(0x9000);
    badram_init();
    EXPECT_EQ(badram_count, 0);
    for (const badram_pattern &p : badram_patterns) {
        EXPECT_EQ(p.addr, 0u);
        EXPECT_EQ(p.mask, 0u);
    }
}

TEST_F(Badram, LongListsWrapWithinEightyColumns)
{
    // Twenty single words with 9-digit addresses that differ in at least
    // three bits from each other: each entry needs 9 + 16 + 5 columns, so
    // two fit on a line.
    for (int i = 1; i <= 20; i++) {
        insert(0x100000000ull + (uint64_t)i * 0x1010100);
    }
    ASSERT_EQ(badram_count, 20);
    badram_display();
    EXPECT_EQ(row_text(12), "badram=0x101010100,0xfffffffffffffffc,0x102020200,0xfffffffffffffffc,");
    EXPECT_EQ(row_text(13), "       0x103030300,0xfffffffffffffffc,0x104040400,0xfffffffffffffffc,");
    EXPECT_EQ(scroll_message_row, 21);
    EXPECT_EQ(row_text(21), "       0x113131300,0xfffffffffffffffc,0x114141400,0xfffffffffffffffc");
    for (int r = 12; r <= 21; r++) {
        EXPECT_LE(row_text(r).size(), 80u) << r;
    }
}

TEST_F(Badram, PagesWrapAtColumnZero)
{
    error_mode = ERROR_MODE_PAGES;
    for (int i = 0; i < 20; i++) {
        insert(((uint64_t)0x1000000 + (uint64_t)i * 2) << 12);   // single pages 0x1000000, 0x1000002, ...
    }
    badram_display();
    // "0x1000000," is 10 columns; the eighth entry needs 9 and would end at 79.
    EXPECT_EQ(row_text(12),
              "0x1000000,0x1000002,0x1000004,0x1000006,0x1000008,0x100000a,0x100000c,0x100000e,");
    EXPECT_EQ(row_text(13).substr(0, 10), "0x1000010,");
    EXPECT_EQ(scroll_message_row, 14);
    EXPECT_EQ(row_text(14), "0x1000020,0x1000022,0x1000024,0x1000026");
}

TEST_F(Badram, MemmapWrapTest)
{
    error_mode = ERROR_MODE_MEMMAP;
    for (int i = 0; i < 6; i++) {
        insert(0x10000000ull * (uint64_t)(i + 1));
    }
    badram_display();
    // Each range "0x4$0x10000000" is 14 columns wide, plus its comma.
    EXPECT_EQ(row_text(12), "memmap=0x4$0x10000000,0x4$0x20000000,0x4$0x30000000,0x4$0x40000000,");
    EXPECT_EQ(row_text(13), "       0x4$0x50000000,0x4$0x60000000");
}

}  // namespace
