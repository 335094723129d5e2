// The test table's initial contents and the tier rename of test 5.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/test.h"
#include "engine_world.h"

namespace {

TEST(TestTable, InitialRows)
{
    engine_reset();
    struct row {
        bool enabled;
        int cpu_mode, stages, iterations;
        const char *name;
    } rows[NUM_TEST] = {
        {true, 2, 1, 6, "[Address test, walking ones, no cache]"},
        {false, 2, 1, 6, "[Address test, own address in window]"},
        {true, 2, 2, 6, "[Address test, own address + window]"},
        {true, 0, 1, 32, "[Bus stress, R/W turnaround, random]"},
        {true, 0, 1, 6, "[Moving inversions, 1s & 0s]"},
        {true, 0, 1, 128, "[Moving inversions, random sequence]"},
        {true, 0, 1, 3, "[Moving inversions, 8 bit pattern]"},
        {true, 0, 1, 8, "[Modulo 20, random pattern]"},
        {true, 0, 1, 81, "[Block move]"},
        {true, 0, 1, 1, "[Moving inversions, 32 bit pattern]"},
        {true, 0, 12, 120, "[Bit fade test, 0s, 1s, random]"},
        {false, 2, 1, 24, "[Rowhammer, Blacksmith-style]"},
    };
    // The rows above are compared by index, so a test inserted or moved in the table shifts each
    // later row. The index printed after a mismatch names the first row that moved.
    for (int i = 0; i < NUM_TEST; i++) {
        const test_entry &e = test_list[i];
        EXPECT_EQ(e.enabled, rows[i].enabled) << i;
        EXPECT_EQ(e.cpu_mode, rows[i].cpu_mode) << i;
        EXPECT_EQ(e.stages, rows[i].stages) << i;
        EXPECT_EQ(e.iterations, rows[i].iterations) << i;
        EXPECT_EQ(e.errors, 0) << i;
        std::string padded = rows[i].name;
        // Names are kept at a fixed width of 39 characters, filled with blanks, with the
        // terminator in byte 39 of the 40-byte field.
        padded.resize(39, ' ');
        EXPECT_EQ(std::string(e.name), padded) << i;
        EXPECT_EQ(e.name[39], '\0') << i;
    }
    // The same rule with literal numbers, independent of the resize above: 12 characters of text
    // plus 27 blanks make 39.
    EXPECT_EQ(std::string(test_list[8].name), "[Block move]" + std::string(27, ' '));
}

TEST(TestTable, SimdInitChoosesNoTierAndLeavesNames)
{
    engine_reset();
    simd_init();
    EXPECT_EQ(simd_tier, 0);
    // The rename is done here, from the value of simd_tier, and tier 0 must leave the name alone.
    test_list_init();
    EXPECT_EQ(std::string(test_list[5].name).substr(0, 36), "[Moving inversions, random sequence]");
}

TEST(TestTable, TierNamesAreAlwaysThirtyNineCharacters)
{
    struct {
        int tier;
        const char *text;
    } cases[] = {{1, "[Moving inversions, random (SSE2)]"}, {2, "[Moving inversions, random (AVX2)]"},
                 {3, "[Moving inversions, random (NEON)]"}, {4, "[Moving inversions, random (SVE)]"},
                 {5, "[Moving inversions, random (LASX)]"}};
    for (auto &c : cases) {
        engine_reset();
        // Filling all 40 bytes with Z exposes any byte the rename fails to write, the terminator
        // included.
        memset(test_list[5].name, 'Z', sizeof test_list[5].name);
        simd_tier = c.tier;
        test_list_init();
        std::string expect = c.text;
        expect.resize(39, ' ');
        // The length of 40 makes the string take in the terminator too, so padding and final zero
        // are checked in one comparison.
        EXPECT_EQ(std::string(test_list[5].name, 40), expect + '\0') << c.tier;
    }
    // Values just outside 1 to 5, and a negative one, must not touch a single byte of the name.
    for (int bad : {0, 6, -1}) {
        engine_reset();
        char before[40];
        memcpy(before, test_list[5].name, 40);
        simd_tier = bad;
        test_list_init();
        EXPECT_EQ(memcmp(before, test_list[5].name, 40), 0) << bad;
    }
}

TEST(TestTable, SetNameCutsLongText)
{
    char name[40];
    // The text has 48 characters. The first 39 stay, which are the bracket and 38 digits, so the
    // closing bracket is lost and the terminator still fits in byte 39.
    test_set_name(name, "[0123456789012345678901234567890123456789012345]");
    EXPECT_EQ(strlen(name), 39u);
    EXPECT_EQ(std::string(name), "[01234567890123456789012345678901234567");
}

}  // namespace
