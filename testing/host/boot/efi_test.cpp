// The decisions of the UEFI set-up: options, command line, mode choice,
// framebuffer description and memory map conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/efi.h"

namespace {

// Checks the decisions of the UEFI set-up as plain functions, without a firmware: input goes in as
// values or raw bytes, and the results are compared with worked examples. The tests follow the
// order of the set-up, from command line words and UCS-2 load options through mode choice and the
// screen record to the memory map. Many start from outputs filled with a marker value, which shows
// whether a function wrote them or left them alone. The memory map tests build firmware
// descriptors byte by byte with memory_map and read back e820 records.
efi_options parse(const std::string &cmdline)
{
    efi_options o;
    efi_options_defaults(&o);
    efi_parse_cmdline(cmdline.c_str(), (uint32_t)cmdline.size() + 1, &o);
    return o;
}

TEST(EfiOptions, ScreenWords)
{
    // A size of -1 means nothing was requested, and 0 is what "bios" gives. Words must match
    // whole, so a longer word such as efidebugx has no effect, and a malformed size leaves both
    // numbers at -1 rather than setting one of them.
    struct {
        const char *cmdline;
        bool debug, rotated;
        int32_t w, h;
    } cases[] = {
        {"", false, false, -1, -1},
        {"efidebug", true, false, -1, -1},
        {"efidebugx screen.x", false, false, -1, -1},
        {"screen.mode=1024x768", false, false, 1024, 768},
        {"a screen.mode=800x600 b", false, false, 800, 600},
        {"screen.mode=bios", false, false, 0, 0},
        {"screen.mode=1024x", false, false, -1, -1},
        {"screen.mode=abc", false, false, -1, -1},
        {"screen.mode=x768", false, false, -1, -1},
        {"screen.mode=10a4x768", false, false, -1, -1},
        {"screen.rhs-up", false, true, -1, -1},
        {"screen.lhs-up screen.mode=640x480", false, true, 640, 480},
        {"screen.rhs-upx", false, false, -1, -1},
        {"screen.mode=99999999999x1", false, false, -1, -1},
        {"efidebug\tscreen.rhs-up", true, true, -1, -1},   // tabs separate words too
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        efi_options o = parse(c.cmdline);
        EXPECT_EQ(o.debug, c.debug);
        EXPECT_EQ(o.screen_rotated, c.rotated);
        EXPECT_EQ(o.req_width, c.w);
        EXPECT_EQ(o.req_height, c.h);
    }
}

TEST(EfiOptions, ParsingStopsAtTheSizeOrTheFirstNul)
{
    // The literal holds a NUL in the middle, and sizeof counts past it, so the size alone would
    // let the parser reach the second word. It has to stop at the NUL.
    const char text[] = "screen.mode=800x600\0screen.rhs-up";
    efi_options o;
    efi_options_defaults(&o);
    efi_parse_cmdline(text, sizeof text, &o);
    EXPECT_EQ(o.req_width, 800);
    EXPECT_FALSE(o.screen_rotated);
    efi_options_defaults(&o);
    efi_parse_cmdline(text, 15, &o);  // "screen.mode=800" alone matches nothing
    EXPECT_EQ(o.req_width, -1);
}

// Copies unit by unit, because the functions under test take uint16_t and char16_t is a distinct
// type. The result has no terminating NUL, so the size passed along is the sole end mark.
std::vector<uint16_t> ucs2(const std::u16string &s) { return std::vector<uint16_t>(s.begin(), s.end()); }

TEST(EfiCmdline, ByteOrderMarkAndCharactersAbove127)
{
    // The literal is in two pieces because a hex escape takes in all hex digits that follow, and
    // the 'a' would become part of it.
    auto with_bom = ucs2(u"\xFEFF" u"a b");
    char out[16];
    EXPECT_EQ(efi_cmdline_length(with_bom.data(), (uint32_t)with_bom.size() * 2), 3u);
    efi_cmdline_copy(with_bom.data(), (uint32_t)with_bom.size() * 2, out);
    EXPECT_STREQ(out, "a b");

    // The first character above 127 ends the line: the text after it is dropped, not joined to
    // "abc".
    auto wide = ucs2(u"abc\u00e9def");
    EXPECT_EQ(efi_cmdline_length(wide.data(), (uint32_t)wide.size() * 2), 3u);
    efi_cmdline_copy(wide.data(), (uint32_t)wide.size() * 2, out);
    EXPECT_STREQ(out, "abc");

    // The length is given because a string built from the pointer alone would end at the NUL. Five
    // units are 10 bytes.
    auto nul = ucs2(std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(efi_cmdline_length(nul.data(), 10), 2u);

    // Empty options come as a null pointer with size 0, and the copy still has to write the NUL.
    EXPECT_EQ(efi_cmdline_length(nullptr, 0), 0u);
    efi_cmdline_copy(nullptr, 0, out);
    EXPECT_STREQ(out, "");
    // An odd size counts whole characters only.
    EXPECT_EQ(efi_cmdline_length(wide.data(), 5), 2u);
}

TEST(EfiCmdline, LongestLineTheParserReads)
{
    // Longer than the limit of 4095 characters, so both length and copy must cut. The '#' filling
    // below shows that nothing is written past the NUL at index 4095.
    std::vector<uint16_t> opts(6000, 'a');
    EXPECT_EQ(efi_cmdline_length(opts.data(), (uint32_t)opts.size() * 2), 4095u);
    std::vector<char> out(6000, '#');
    efi_cmdline_copy(opts.data(), (uint32_t)opts.size() * 2, out.data());
    EXPECT_EQ(out[4094], 'a');
    EXPECT_EQ(out[4095], '\0');
    EXPECT_EQ(out[4096], '#');
}

// The position is the lowest set bit and the size is the run of ones from there. 0xF800 has 11
// zeros below five ones, giving 11 and 5. In 0x0F0F the run ends after four bits and the upper
// group is ignored, while 0x80000000 checks that the count stops at bit 31.
TEST(EfiMask, FieldFromMask)
{
    struct {
        uint32_t mask;
        uint8_t pos, size;
    } cases[] = {{0, 0, 0}, {0xFF, 0, 8}, {0xFF00, 8, 8}, {0xF800, 11, 5}, {0x7E0, 5, 6}, {0xFF000000, 24, 8},
                 {0x80000000, 31, 1}, {0x0F0F, 0, 4}};
    for (const auto &c : cases) {
        // The marker 99 shows that both outputs are written even for an empty mask, which must
        // give 0 and 0.
        uint8_t pos = 99, size = 99;
        mask_to_field(c.mask, &pos, &size);
        EXPECT_EQ(pos, c.pos) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

TEST(EfiMode, Choice)
{
    // Not in order of size, so the position in the list cannot stand in for the comparison.
    // 600x800 is too narrow for the upright rule but fits the rotated one.
    const efi_mode modes[] = {{640, 480}, {800, 600}, {1024, 768}, {320, 200}, {480, 640}, {600, 800}};
    EXPECT_EQ(efi_choose_mode(modes, 6, 1024, 768, false), 2);
    EXPECT_EQ(efi_choose_mode(modes, 6, 1280, 1024, false), 0);  // smallest width of at least 640x400
    EXPECT_EQ(efi_choose_mode(modes, 6, -1, -1, false), 0);
    EXPECT_EQ(efi_choose_mode(modes, 6, -1, -1, true), 4);       // smallest height of at least 640, width 400
    // An exact request is compared as given: rotation does not swap width and height. The
    // automatic choice would have been index 4.
    EXPECT_EQ(efi_choose_mode(modes, 6, 600, 800, true), 5);
    const efi_mode small[] = {{320, 200}, {640, 350}};
    EXPECT_EQ(efi_choose_mode(small, 2, -1, -1, false), -1);
    // Equal widths: the first stays.
    const efi_mode twins[] = {{1024, 768}, {800, 600}, {800, 480}};
    // Both 800 pixel modes qualify, and the later one does not replace the first although it is
    // lower.
    EXPECT_EQ(efi_choose_mode(twins, 3, -1, -1, false), 1);
}

// The firmware's record: version, width, height, pixel format, the four
// masks, pixels per scan line; each field a little-endian 32-bit word.
TEST(EfiScreen, ModeInformationFieldsFromTheFirmwareRecord)
{
    // Each field has a value of its own, so a swapped or shifted offset shows up. The leading
    // version word must be skipped, and the scan line length differs from the width.
    const uint32_t words[9] = {0x11111111, 1920, 1080, EFI_PIXEL_BITMASK, 0x00FF0000, 0x0000FF00, 0x000000FF,
                               0xFF000000, 2048};
    uint8_t rec[36];
    // Written byte by byte, lowest first, so the record is little-endian whatever the byte order
    // of the host.
    for (int i = 0; i < 9; i++)
        for (int b = 0; b < 4; b++) rec[i * 4 + b] = (uint8_t)(words[i] >> (8 * b));
    efi_mode_info mi = efi_read_mode_info(rec);
    EXPECT_EQ(mi.width, 1920u);
    EXPECT_EQ(mi.height, 1080u);
    EXPECT_EQ(mi.pixel_format, EFI_PIXEL_BITMASK);
    EXPECT_EQ(mi.red_mask, 0x00FF0000u);
    EXPECT_EQ(mi.green_mask, 0x0000FF00u);
    EXPECT_EQ(mi.blue_mask, 0x000000FFu);
    EXPECT_EQ(mi.reserved_mask, 0xFF000000u);
    EXPECT_EQ(mi.pixels_per_scan_line, 2048u);
}

TEST(EfiScreen, PixelFormats)
{
    boot_screen_info si;
    memset(&si, 0, sizeof si);
    // 1056 pixels per line for 1024 visible ones: the line length is 1056 * 4 = 4224 bytes, and
    // the size follows from that, not from the width.
    efi_mode_info bgr = {1024, 768, EFI_PIXEL_BGR32, 0, 0, 0, 0, 1056};
    efi_fill_screen_info(&si, &bgr, 0x80000000);
    EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);
    EXPECT_EQ(si.lfb_depth, 32);
    EXPECT_EQ(si.lfb_linelength, 1056 * 4);
    EXPECT_EQ(si.lfb_size, 768u * 1056 * 4);
    EXPECT_EQ(si.red_pos, 16);
    EXPECT_EQ(si.blue_pos, 0);
    EXPECT_EQ(si.lfb_base, 0x80000000u);

    // The masks together cover 16 bits, so the depth is 16 and a line takes 800 * 2 = 1600 bytes.
    efi_mode_info rgb565 = {800, 600, EFI_PIXEL_BITMASK, 0xF800, 0x07E0, 0x001F, 0, 800};
    efi_fill_screen_info(&si, &rgb565, 0);
    EXPECT_EQ(si.lfb_depth, 16);
    EXPECT_EQ(si.lfb_linelength, 1600);
    EXPECT_EQ(si.red_pos, 11);
    EXPECT_EQ(si.red_size, 5);
    EXPECT_EQ(si.green_size, 6);
    EXPECT_EQ(si.rsvd_size, 0);

    // An unknown pixel format gives depth 4, so a line is 640 * 4 / 8 = 320 bytes. The record
    // still holds the 5-bit red of the call before, so red_size 0 also shows that old fields are
    // overwritten.
    efi_mode_info odd = {640, 480, 7, 0, 0, 0, 0, 640};
    efi_fill_screen_info(&si, &odd, 0);
    EXPECT_EQ(si.lfb_depth, 4);
    EXPECT_EQ(si.lfb_linelength, 320);
    EXPECT_EQ(si.red_size, 0);
}

TEST(EfiScreen, ModesTooLargeForTheRecordAreRefused)
{
    // The line length, width and height are 16-bit fields: a cut value
    // would draw every row askew, so such a mode is not described at all.
    struct {
        efi_mode_info mode;
        bool fits;
    } cases[] = {
        {{3840, 2160, EFI_PIXEL_BGR32, 0, 0, 0, 0, 3840}, true},
        {{16383, 100, EFI_PIXEL_BGR32, 0, 0, 0, 0, 16383}, true},       // 65532 bytes a line
        {{16384, 100, EFI_PIXEL_RGB32, 0, 0, 0, 0, 16384}, false},      // 65536
        {{800, 600, EFI_PIXEL_BGR32, 0, 0, 0, 0, 0x40000000}, false},   // line length beyond 32 bits
        {{70000, 10, EFI_PIXEL_BITMASK, 0xE0, 0x1C, 0x3, 0, 70000}, false},
        {{640, 70000, EFI_PIXEL_BGR32, 0, 0, 0, 0, 640}, false},
        {{65535, 480, 7, 0, 0, 0, 0, 65535}, true},
    };
    for (const auto &c : cases) {
        boot_screen_info si;
        // A pattern rather than zeros, so any write to a refused record shows up in the byte
        // comparison with the copy taken here. The 0x40000000 row would give 4 * 2^30 = 2^32,
        // which is 0 in 32 bits and would seem to fit.
        memset(&si, 0xA5, sizeof si);
        boot_screen_info before = si;
        EXPECT_EQ(efi_mode_fits(&c.mode), c.fits) << c.mode.width << "x" << c.mode.height;
        EXPECT_EQ(efi_fill_screen_info(&si, &c.mode, 0x80000000), c.fits);
        if (c.fits) {
            EXPECT_EQ(si.lfb_linelength, efi_mode_line_length(&c.mode));
            EXPECT_EQ(si.lfb_size, c.mode.height * efi_mode_line_length(&c.mode));
        } else {
            EXPECT_EQ(memcmp(&si, &before, sizeof si), 0) << "a refused mode leaves the record alone";
        }
    }
    const efi_mode modes[] = {{1024, 768}, {800, 600}};
    EXPECT_EQ(efi_choose_mode(modes, 2, -1, -1, false), 1);
}

TEST(EfiScreen, FramebufferAbove4GiBKeepsItsUpperHalf)
{
    boot_screen_info si;
    memset(&si, 0, sizeof si);
    efi_mode_info m = {1024, 768, EFI_PIXEL_BGR32, 0, 0, 0, 0, 1024};
    ASSERT_TRUE(efi_fill_screen_info(&si, &m, 0x3800000000ull));
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(si.ext_lfb_base, 0x38u);
    EXPECT_TRUE(si.capabilities & VIDEO_CAPABILITY_64BIT_BASE);
    // The same record is filled a second time, so the upper half and its flag must be cleared, not
    // just left unset.
    ASSERT_TRUE(efi_fill_screen_info(&si, &m, 0xC0000000u));
    EXPECT_EQ(si.lfb_base, 0xC0000000u);
    EXPECT_EQ(si.ext_lfb_base, 0u);
    EXPECT_FALSE(si.capabilities & VIDEO_CAPABILITY_64BIT_BASE);
}

struct descriptor {
    uint32_t type;
    uint64_t start, pages;
};

// The filling of 0xCC makes a read at a wrong offset, or one that ignores the stride, give obvious
// nonsense. A stride must be at least 32 to hold the page count; 40 is the plain UEFI descriptor,
// and 48 leaves room after it as firmware may do.
std::vector<uint8_t> memory_map(const std::vector<descriptor> &ds, uint32_t stride)
{
    std::vector<uint8_t> map(ds.size() * stride, 0xCC);
    for (size_t i = 0; i < ds.size(); i++) {
        uint8_t *p = map.data() + i * stride;
        memcpy(p, &ds[i].type, 4);
        memcpy(p + 8, &ds[i].start, 8);
        memcpy(p + 24, &ds[i].pages, 8);
    }
    return map;
}

TEST(EfiMemoryMap, TypesMergesAndLimit)
{
    // Conventional memory followed by adjacent boot services data merges;
    // ACPI reclaimable next to RAM stays apart; MMIO (11) is left out and
    // breaks nothing; a loader-code region after a gap starts a new record.
    auto map = memory_map({{7, 0x0, 0xA0},
                           {4, 0xA0000, 0x10},
                           {9, 0xB0000, 1},
                           {11, 0xFEC00000, 1},
                           {1, 0x100000, 0x100},
                           {3, 0x200000, 0x80},
                           {0, 0x300000, 1}},
                          48);
    e820_entry out[8];
    // The first two regions join: 0xA0 + 0x10 pages are 0xB0000 bytes. The loader code and the
    // data after it make 0x100000 + 0x80000 = 0x180000 bytes. The reserved region at the end
    // yields no record.
    int n = efi_convert_memory_map(map.data(), (uint32_t)map.size(), 48, out, 8, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(out[0].addr, 0u);
    EXPECT_EQ(out[0].size, 0xB0000u);
    EXPECT_EQ(out[0].type, (uint32_t)E820_RAM);
    EXPECT_EQ(out[1].type, (uint32_t)E820_ACPI);
    EXPECT_EQ(out[1].size, 0x1000u);
    EXPECT_EQ(out[2].addr, 0x100000u);
    EXPECT_EQ(out[2].size, 0x180000u);

    std::vector<descriptor> many;
    // One in three is MMIO, and starts are 16 MiB apart, so 200 separate RAM ranges compete for
    // 128 records.
    for (int i = 0; i < 300; i++) many.push_back({i % 3 == 2 ? 11u : 7u, (uint64_t)i << 24, 1});
    auto big = memory_map(many, 40);
    e820_entry records[128];
    EXPECT_EQ(efi_convert_memory_map(big.data(), (uint32_t)big.size(), 40, records, 128, nullptr), 128);
    // Above 4 GiB with a 64-bit size.
    auto high = memory_map({{7, 0x100000000ull, 0x400000}}, 48);
    EXPECT_EQ(efi_convert_memory_map(high.data(), 48, 48, records, 128, nullptr), 1);
    // 0x400000 pages of 0x1000 bytes are 16 GiB, a size that 32 bits cannot hold.
    EXPECT_EQ(records[0].size, 0x400000000ull);
    // A descriptor size too small to hold a descriptor gives nothing.
    EXPECT_EQ(efi_convert_memory_map(high.data(), 48, 16, records, 128, nullptr), 0);
}

// The records are expected in ascending order whatever the order of the map. left_out counts pages
// of usable memory given up for want of records, not bytes or ranges.
struct convert_case {
    const char *what;
    std::vector<descriptor> map;
    std::vector<e820_entry> records;
    uint64_t left_out;
};

void PrintTo(const convert_case &c, std::ostream *os) { *os << c.what; }

class EfiConvert : public ::testing::TestWithParam<convert_case> {};

TEST_P(EfiConvert, Records)
{
    const convert_case &c = GetParam();
    auto map = memory_map(c.map, 40);
    // Four slots are few enough for a handful of descriptors to reach the limit. The marker in
    // left_out below shows that the count is written even when it is 0.
    e820_entry out[4];
    uint64_t left_out = 99;
    int n = efi_convert_memory_map(map.data(), (uint32_t)map.size(), 40, out, 4, &left_out);
    std::vector<e820_entry> got(out, out + n);
    // ASSERT, because the loop below indexes the expected records by the length of the result.
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].addr, c.records[i].addr) << i;
        EXPECT_EQ(got[i].size, c.records[i].size) << i;
        EXPECT_EQ(got[i].type, c.records[i].type) << i;
    }
    EXPECT_EQ(left_out, c.left_out);
}

// Addresses end at 2^52: ranges that cross it are cut there, and ranges that start at or above it
// vanish.
constexpr uint64_t CLIP = 1ull << 52;

// The large page count is 2^52 + 1, which times 4096 is 2^64 + 4096 and would wrap to a single
// page; the record must run up to CLIP instead. In the last row four RAM ranges fill all records,
// so the reserved page at 0x402000 cannot get one, and the 0x10 pages of RAM around it are dropped
// and counted.
INSTANTIATE_TEST_SUITE_P(
    Maps, EfiConvert,
    ::testing::Values(
        convert_case{"firmware order does not matter",
                     {{7, 0x200000, 0x100}, {4, 0x100000, 0x100}, {7, 0x0, 0xA0}},
                     {{0, 0xA0000, 1}, {0x100000, 0x200000, 1}},
                     0},
        // NumberOfPages x 4096 beyond 2^64, and a start that would wrap.
        convert_case{"page count overflowing 64 bits is clipped",
                     {{7, 0x100000000ull, 0x0010000000000001ull}},
                     {{0x100000000ull, CLIP - 0x100000000ull, 1}},
                     0},
        convert_case{"joining up to the clip does not wrap",
                     {{7, CLIP - 0x2000, 1}, {7, CLIP - 0x1000, 0xFFFFFFFFFFFFFull}, {7, 0x100000, 1}},
                     {{0x100000, 0x1000, 1}, {CLIP - 0x2000, 0x2000, 1}},
                     0},
        convert_case{"nothing at or above the clip", {{7, CLIP, 1}, {7, 0xFFFFFFFFFFFFF000ull, 1}}, {}, 0},
        convert_case{"zero pages leave no record", {{7, 0x100000, 0}}, {}, 0},
        // Five RAM ranges for four records: the highest gives way, counted.
        convert_case{"more usable ranges than records: the lowest are kept",
                     {{7, 0x500000, 5}, {7, 0x100000, 1}, {7, 0x300000, 3}, {7, 0x400000, 4}, {7, 0x200000, 2}},
                     {{0x100000, 0x1000, 1}, {0x200000, 0x2000, 1}, {0x300000, 0x3000, 1}, {0x400000, 0x4000, 1}},
                     5},
        // Firmware must not overlap descriptors; if it does, the page the
        // other type claims is kept from testing by an unusable record.
        convert_case{"reserved descriptor inside RAM",
                     {{7, 0x100000, 0x100}, {0, 0x150000, 1}, {11, 0xFEC00000, 1}},
                     {{0x100000, 0x100000, 1}, {0x150000, 0x1000, E820_UNUSABLE}},
                     0},
        convert_case{"no room for the unusable record: the RAM under it is given up",
                     {{7, 0x100000, 1}, {7, 0x200000, 1}, {7, 0x300000, 1}, {7, 0x400000, 0x10}, {6, 0x402000, 1}},
                     {{0x100000, 0x1000, 1}, {0x200000, 0x1000, 1}, {0x300000, 0x1000, 1}},
                     0x10}),
    [](const ::testing::TestParamInfo<convert_case> &i) {
        std::string n;
        // googletest accepts just letters, digits and underscores in a test name, so other
        // characters become underscores. The cast matters because isalnum is undefined for a
        // negative char. The descriptions must still differ after this, as names in a suite have
        // to be unique.
        for (const char *p = i.param.what; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
        return n;
    });

}  // namespace
