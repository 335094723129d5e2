// Bit counts and the capped percentage of the progress displays.
#include <gtest/gtest.h>

#include "lib/bits.h"

namespace {

TEST(Bits, Popcount)
{
    EXPECT_EQ(0, popcount32(0));
    EXPECT_EQ(1, popcount32(0x80000000u));
    EXPECT_EQ(32, popcount32(0xFFFFFFFFu));
    EXPECT_EQ(8, popcount32(0x01010101u * 0x3));
    EXPECT_EQ(0, popcount64(0));
    EXPECT_EQ(64, popcount64(~0ull));
    EXPECT_EQ(2, popcount64(0x8000000000000001ull));
}

TEST(Bits, PercentIsCappedAndNeverDividesByZero)
{
    struct {
        int32_t done, expected, percent;
    } cases[] = {
        {1, 4, 25},
        {3, 4, 75},
        {7, 4, 100},                    // more than expected stays at 100
        {5, 0, 0},                      // nothing expected
        {5, -3, 0},
        {0, 10, 0},
        {-2, 10, 0},
        {2147483647, 2147483647, 100},  // no overflow on the way
        {1, 3, 33},                     // truncated
    };
    for (auto &c : cases) EXPECT_EQ(c.percent, percent_of(c.done, c.expected)) << c.done << "/" << c.expected;
}

}  // namespace
