// The string helpers: conversions, copies that overlap, searches and the
// comparisons the parsers use.
#include <gtest/gtest.h>

#include <limits.h>

#include "lib/string.h"

namespace {

// One character that is no hex digit, be it the x of a prefix or a trailing space, turns the whole
// result into 0. Eight digits fill all 32 bits, so ffffffff comes back as -1.
TEST(StringTest, Hexstr2int)
{
    EXPECT_EQ(1016, hexstr2int("3F8"));
    EXPECT_EQ(0, hexstr2int("0x3f8"));
    EXPECT_EQ(0, hexstr2int(""));
    EXPECT_EQ(0xab, hexstr2int("aB"));
    EXPECT_EQ(-1, hexstr2int("ffffffff"));
    EXPECT_EQ(0, hexstr2int("12 "));
}

TEST(StringTest, ItoaAndReverse)
{
    // INT_MAX needs 11 bytes: ten digits and the terminator.
    char s[16];
    EXPECT_STREQ("0", itoa(0, s));
    EXPECT_STREQ("24", itoa(24, s));
    EXPECT_STREQ("2147483647", itoa(INT_MAX, s));
    char r[] = "abcd";
    reverse(r);
    EXPECT_STREQ("dcba", r);
    char one[] = "x";
    reverse(one);
    EXPECT_STREQ("x", one);
}

TEST(StringTest, MemmoveHandlesOverlapBothWays)
{
    char a[] = "0123456789";
    // The destination lies above the source, so a copy from the front would overwrite bytes 2 to 5
    // before reading them and repeat "01".
    EXPECT_EQ(a + 2, memmove(a + 2, a, 6));
    EXPECT_STREQ("0101234589", a);
    char b[] = "0123456789";
    // The opposite overlap needs a copy from the front. The last three characters are outside the
    // destination and stay "789".
    memmove(b, b + 3, 7);
    EXPECT_STREQ("3456789789", b);
    memmove(b, b, 10);
    EXPECT_STREQ("3456789789", b);
}

TEST(StringTest, Strstr)
{
    const char *h = "GenuineIntel Loongson-3A";
    EXPECT_EQ(h + 13, strstr(h, "Loongson"));
    EXPECT_EQ(nullptr, strstr(h, "AMD"));
    EXPECT_EQ(nullptr, strstr("ab", "abc"));
    // An empty needle matches at the start, while an empty haystack holds no other needle.
    EXPECT_EQ(h, strstr(h, ""));
    EXPECT_EQ(nullptr, strstr("", "a"));
    EXPECT_EQ(h + 22, strstr(h, "3A"));
}

TEST(StringTest, Comparisons)
{
    struct {
        const char *a, *b;
        bool equal, a_starts_with_b;
    } cases[] = {
        {"", "", true, true},
        {"nopause", "nopause", true, true},
        {"newlines", "newline", false, true},   // a longer word is not the option
        {"newline", "newlines", false, false},
        {"ttyS0,115200", "ttyS", false, true},
        {"AMD Ryzen 9", "", false, true},
        {"mmio", "mmio32,0x", false, false},
    };
    // Equality must work both ways, but the prefix test is one-sided: "newline" is a prefix of
    // "newlines", not the reverse.
    for (auto &c : cases) {
        EXPECT_EQ(c.equal, str_eq(c.a, c.b)) << c.a << " / " << c.b;
        EXPECT_EQ(c.a_starts_with_b, str_starts_with(c.a, c.b)) << c.a << " / " << c.b;
    }
    EXPECT_EQ(0u, str_len(""));
    EXPECT_EQ(7u, str_len("Korvand"));
    // Only the eight signature bytes count; the ninth differs. With a length of 0 nothing is
    // compared, so "a" and "b" are equal.
    EXPECT_TRUE(mem_eq("RSD PTR ", "RSD PTR x", 8));
    EXPECT_FALSE(mem_eq("RSD PTR ", "RSD PTr ", 8));
    EXPECT_TRUE(mem_eq("a", "b", 0));
}

}  // namespace
