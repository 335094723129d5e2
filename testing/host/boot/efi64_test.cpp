// The 64-bit UEFI entry's own decisions: whether the load options give the
// command line, the options file's text, where that file lies, and the
// check of the image it carries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/efi64.h"
#include "config/options.h"

namespace {

// Widens each byte to one 16-bit unit. The unsigned char keeps a byte above 127 from being
// sign-extended, and no NUL is added, so the byte count handed over with the options is what ends
// the text.
std::vector<uint16_t> ucs2(const std::string &s)
{
    std::vector<uint16_t> v;
    for (unsigned char c : s) v.push_back(c);
    return v;
}

TEST(Efi64LoadOptions, TextWithAWordBesidesTheProgramsName)
{
    // The NUL case and the binary case share the units 0xAC4E and 0x8108: after a NUL they do not
    // matter, while in front of one they make the whole text no command line.
    struct {
        const char *what;
        std::vector<uint16_t> options;
        bool gives;
    } cases[] = {
        {"none", {}, false},
        {"blanks only", ucs2("  \t "), false},
        {"options", ucs2("log=ttyS0,115200 maxpasses=1"), true},
        {"the shell's command: the name alone", ucs2("fs0:\\EFI\\BOOT\\BOOTX64.EFI"), false},
        {"the name in lower case, blanks after it", ucs2("bootx64.efi  "), false},
        {"the name and options", ucs2("BOOTX64.EFI nopause"), true},
        {"a name not ending in .efi counts as a word", ucs2("BOOTX64"), true},
        {"byte-order mark, then text", {0xFEFF, 'n', 'o', 's', 'm', 'p'}, true},
        {"text up to a NUL, anything after it", {'n', 'o', 's', 'm', 'p', 0, 0xAC4E, 0x8108}, true},
        // A firmware boot entry's binary data (here a GUID's bytes).
        {"binary data", {0xAC4E, 0x8108, 0x9F11, 0x4D59, 0x0E85, 0x1AE2, 0x2C52, 0xB259}, false},
        {"text with one character above 127", {'a', '=', 0xE9, 'b'}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The size is in bytes, hence two for each unit. The case without options goes in as a
        // null pointer with size 0.
        EXPECT_EQ(efi_load_options_give_cmdline(c.options.empty() ? nullptr : c.options.data(),
                                                (uint32_t)c.options.size() * 2),
                  c.gives);
    }
}

// Runs the conversion twice, once writing and once with a null output that only counts, and
// expects the same length from both. The buffer has room for the longest line and its NUL, and the
// '#' fill means that a NUL found at out[n] was written by the call.
std::string from_file(const std::string &bytes)
{
    std::vector<char> out(CMDLINE_MAX_CHARS + 1, '#');
    uint32_t n = efi_cmdline_from_file((const uint8_t *)bytes.data(), (uint32_t)bytes.size(), out.data());
    EXPECT_EQ(efi_cmdline_from_file((const uint8_t *)bytes.data(), (uint32_t)bytes.size(), nullptr), n)
        << "counting and writing agree";
    EXPECT_EQ(out[n], '\0');
    return std::string(out.data(), n);
}

TEST(Efi64OptionsFile, Text)
{
    // Texts with NULs inside need their length spelled out, or the string would stop at the first
    // one: 12 is the two mark bytes plus five two-byte characters. The control character case is
    // split into several literals because b and c are hex digits and would be read as part of the
    // escape before them.
    struct {
        const char *what;
        std::string bytes, cmdline;
    } cases[] = {
        {"empty", "", ""},
        {"one line", "log=ttyS0,115200 maxpasses=1\n", "log=ttyS0,115200 maxpasses=1"},
        {"lines, CR LF, tabs and runs of blanks", "  nopause\r\n\tsmp=1  \r\n\r\ntestlist=0,4\r\n",
         "nopause smp=1 testlist=0,4"},
        {"comment lines, indented ones too", "# options\n  # more\nnopause\n#last", "nopause"},
        {"a '#' inside a line is text", "a#b #c\n", "a#b #c"},
        {"any text in a comment", "# caf\xc3\xa9 \x01\nnosmp\n", "nosmp"},
        {"UTF-8 byte-order mark", "\xef\xbb\xbfnosmp", "nosmp"},
        {"UTF-16 with its byte-order mark", std::string("\xff\xfen\0o\0s\0m\0p\0", 12), "nosmp"},
        {"a NUL ends the text", std::string("nosmp\0numa", 10), "nosmp"},
        {"a character outside ASCII ends it", "nosmp caf\xc3\xa9 numa", "nosmp caf"},
        {"control characters separate words", "a\x01" "b\x7f" "c", "a b c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(from_file(c.bytes), c.cmdline);
    }
}

TEST(Efi64OptionsFile, LongerThanTheLongestLineIsCutThere)
{
    // The option parser tells a line of CMDLINE_MAX_CHARS characters as cut
    // and drops the word in progress.
    std::string words;
    while (words.size() < 2 * CMDLINE_MAX_CHARS) words += "abcdefgh\n";
    // Each line break comes out as one space, so every word takes 9 characters and the first 18
    // are two words with their spaces. The input is at least twice the limit, so the result must
    // stop at exactly CMDLINE_MAX_CHARS, even inside a word.
    std::string line = from_file(words);
    EXPECT_EQ(line.size(), CMDLINE_MAX_CHARS);
    EXPECT_EQ(line.substr(0, 18), "abcdefgh abcdefgh ");
    EXPECT_EQ(from_file(std::string(CMDLINE_MAX_CHARS - 1, 'x')).size(), CMDLINE_MAX_CHARS - 1);
}

// Device path nodes: (type, subtype, payload).
std::vector<uint8_t> node(uint8_t type, uint8_t sub, const std::vector<uint8_t> &payload)
{
    // The length field is little-endian and counts the four header bytes too: the path \A\B.EFI
    // has 8 characters and a NUL, so 18 payload bytes and a length of 22.
    std::vector<uint8_t> n = {type, sub, (uint8_t)(payload.size() + 4), (uint8_t)((payload.size() + 4) >> 8)};
    n.insert(n.end(), payload.begin(), payload.end());
    return n;
}

// Stores the path as two-byte little-endian characters with a closing NUL, in a file path node
// (type 4, subtype 4).
std::vector<uint8_t> file_node(const std::string &path)
{
    std::vector<uint8_t> p;
    for (unsigned char c : path) {
        p.push_back(c);
        p.push_back(0);
    }
    p.push_back(0);
    p.push_back(0);
    return node(4, 4, p);
}

// Joins the nodes in order and closes them with the end node, so even an empty list gives four
// bytes.
std::vector<uint8_t> path_of(std::initializer_list<std::vector<uint8_t>> nodes)
{
    std::vector<uint8_t> dp;
    for (const auto &n : nodes) dp.insert(dp.end(), n.begin(), n.end());
    std::vector<uint8_t> end = node(0x7F, 0xFF, {});
    dp.insert(dp.end(), end.begin(), end.end());
    return dp;
}

// Returns the path built beside the program's file, or an empty string when the call gives 0. The
// extra last element of the buffer is a guard that must keep its fill value.
std::string beside(const std::vector<uint8_t> &dp, uint32_t out_chars = 260, uint32_t max_bytes = 4096)
{
    std::vector<uint16_t> out(out_chars + 1, 0xAAAA);
    // The smaller of the two sizes is passed, so a test can shorten the readable bytes but never
    // extend them past the vector.
    uint32_t n = efi_path_beside(dp.empty() ? nullptr : dp.data(), std::min<uint32_t>(max_bytes, (uint32_t)dp.size()),
                                 "cmdline.txt", out.data(), out_chars);
    std::string s;
    for (uint32_t i = 0; i < n; i++) s += (char)out[i];
    if (n) EXPECT_EQ(out[n], 0) << "NUL-terminated";
    EXPECT_EQ(out[out_chars], 0xAAAA) << "nothing written past out_chars";
    return s;
}

TEST(Efi64OptionsFile, BesideTheProgramsFile)
{
    EXPECT_EQ(beside(path_of({file_node("\\EFI\\BOOT\\BOOTX64.EFI")})), "\\EFI\\BOOT\\cmdline.txt");
    // Several file path nodes are one path; separators are not doubled.
    EXPECT_EQ(beside(path_of({file_node("\\EFI"), file_node("KV\\"), file_node("\\KV.EFI")})),
              "\\EFI\\KV\\cmdline.txt");
    // Forward slashes become backslashes, and a path without a leading separator gets one.
    EXPECT_EQ(beside(path_of({file_node("EFI/KV/KV.EFI")})), "\\EFI\\KV\\cmdline.txt");
    // Other nodes (a hard drive node before the file) are passed over.
    EXPECT_EQ(beside(path_of({node(4, 1, std::vector<uint8_t>(38, 0)), file_node("\\K\\A.EFI")})),
              "\\K\\cmdline.txt");
    // No folder, no file path, or none at all: the root folder.
    EXPECT_EQ(beside(path_of({file_node("BOOTX64.EFI")})), "\\cmdline.txt");
    // Here there is an end node and nothing else; the next case passes a null pointer and size 0.
    EXPECT_EQ(beside(path_of({})), "\\cmdline.txt");
    EXPECT_EQ(beside({}), "\\cmdline.txt");
}

TEST(Efi64OptionsFile, MalformedPathsEndTheWalk)
{
    // A node length below the header, or beyond the bytes that may be
    // read, ends the walk (nothing is read past max_bytes).
    std::vector<uint8_t> bad = file_node("\\A\\B.EFI");
    // A length of 2 is less than the four-byte header, so only the node before it counts: \X\Y
    // loses its last part and leaves the folder \X.
    bad[2] = 2;
    bad[3] = 0;
    EXPECT_EQ(beside(path_of({file_node("\\X\\Y"), bad})), "\\X\\cmdline.txt");
    std::vector<uint8_t> dp = path_of({file_node("\\EFI\\BOOT\\BOOTX64.EFI")});
    // The file node takes 48 bytes (4 of header, 22 characters of two bytes), so a limit of 20
    // cuts it off and the root folder is used.
    EXPECT_EQ(beside(dp, 260, 20), "\\cmdline.txt");
    // A folder too long for the room: the root; not even the name: nothing.
    EXPECT_EQ(beside(path_of({file_node("\\" + std::string(300, 'd') + "\\A.EFI")})), "\\cmdline.txt");
    // \cmdline.txt is 12 characters and needs 13 with its NUL, so 13 just holds the root path and
    // 12 holds nothing.
    EXPECT_EQ(beside(path_of({file_node("\\EFI\\A.EFI")}), 13), "\\cmdline.txt");
    EXPECT_EQ(beside(path_of({file_node("\\EFI\\A.EFI")}), 12), "");
}

// Builds a zeroed file with the header fields the check needs. The body starts after setup_sects +
// 1 sectors, (7 + 1) * 512 = 0x1000, and syssize counts units of 16 bytes, so 0x100 means 0x1000
// bytes. file_size must cover the header, as the fields are written straight into the vector.
std::vector<uint8_t> kernel(uint32_t syssize, uint32_t init_size, size_t file_size)
{
    std::vector<uint8_t> img(file_size, 0);
    boot_params *h = (boot_params *)img.data();
    h->setup_sects = 7;
    h->boot_flag = 0xAA55;
    h->header = 0x53726448;
    h->version = 0x020C;
    h->syssize = syssize;
    h->init_size = init_size;
    return img;
}

TEST(Efi64Payload, HeaderAgainstTheFile)
{
    efi_payload p;
    // The body ends exactly at the end of the file, the largest that may pass.
    auto good = kernel(0x100, 0x20000, 0x1000 + 0x1000);
    ASSERT_TRUE(efi_payload_check(good.data(), good.size(), &p));
    EXPECT_EQ(p.body_offset, 0x1000u);
    EXPECT_EQ(p.body_size, 0x1000u);
    EXPECT_EQ(p.mem_size, 0x20000u);

    // One unit more, 0x1010 bytes, when only 0x1000 follow the setup part.
    auto cut = kernel(0x101, 0x20000, 0x2000);
    EXPECT_FALSE(efi_payload_check(cut.data(), cut.size(), &p)) << "body beyond the file";
    // 0xFFF is one byte less than the body.
    auto small = kernel(0x100, 0xFFF, 0x2000);
    EXPECT_FALSE(efi_payload_check(small.data(), small.size(), &p)) << "memory image smaller than the body";
    auto empty = kernel(0, 0x1000, 0x2000);
    EXPECT_FALSE(efi_payload_check(empty.data(), empty.size(), &p));
    auto old = kernel(0x100, 0x20000, 0x2000);
    ((boot_params *)old.data())->version = 0x0200;
    EXPECT_FALSE(efi_payload_check(old.data(), old.size(), &p)) << "protocol older than 2.12";
    auto other = kernel(0x100, 0x20000, 0x2000);
    // Overwrites the first byte of the header's signature.
    other[0x202] = 'X';
    EXPECT_FALSE(efi_payload_check(other.data(), other.size(), &p)) << "no HdrS";
    // The image itself is the good one; only the size given is short, ending before the signature
    // at 0x202.
    EXPECT_FALSE(efi_payload_check(good.data(), 0x200, &p)) << "shorter than the header";
}

}  // namespace
