// The decisions of the UEFI set-up: options, command line, mode choice,
// framebuffer description and memory map conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/efi.h"

namespace {

efi_options parse(const std::string &cmdline)
{
    efi_options o;
    efi_options_defaults(&o);
    efi_parse_cmdline(cmdline.c_str(), (uint32_t)cmdline.size() + 1, &o);
    return o;
}

TEST(EfiOptions, ScreenWords)
{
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

std::vector<uint16_t> ucs2(const std::u16string &s) { return std::vector<uint16_t>(s.begin(), s.end()); }

TEST(EfiCmdline, ByteOrderMarkAndCharactersAbove127)
{
    auto with_bom = ucs2(u"\xFEFF" u"a b");
    char out[16];
    EXPECT_EQ(efi_cmdline_length(with_bom.data(), (uint32_t)with_bom.size() * 2), 3u);
    efi_cmdline_copy(with_bom.data(), (uint32_t)with_bom.size() * 2, out);
    EXPECT_STREQ(out, "a b");

    auto wide = ucs2(u"abc\u00e9def");
    EXPECT_EQ(efi_cmdline_length(wide.data(), (uint32_t)wide.size() * 2), 3u);
    efi_cmdline_copy(wide.data(), (uint32_t)wide.size() * 2, out);
    EXPECT_STREQ(out, "abc");

    auto nul = ucs2(std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(efi_cmdline_length(nul.data(), 10), 2u);

    EXPECT_EQ(efi_cmdline_length(nullptr, 0), 0u);
    efi_cmdline_copy(nullptr, 0, out);
    EXPECT_STREQ(out, "");
    // An odd size counts whole characters only.
    EXPECT_EQ(efi_cmdline_length(wide.data(), 5), 2u);
}

TEST(EfiMask, FieldFromMask)
{
    struct {
        uint32_t mask;
        uint8_t pos, size;
    } cases[] = {{0, 0, 0}, {0xFF, 0, 8}, {0xFF00, 8, 8}, {0xF800, 11, 5}, {0x7E0, 5, 6}, {0xFF000000, 24, 8},
                 {0x80000000, 31, 1}, {0x0F0F, 0, 4}};
    for (const auto &c : cases) {
        uint8_t pos = 99, size = 99;
        mask_to_field(c.mask, &pos, &size);
        EXPECT_EQ(pos, c.pos) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

TEST(EfiMode, Choice)
{
    const efi_mode modes[] = {{640, 480}, {800, 600}, {1024, 768}, {320, 200}, {480, 640}, {600, 800}};
    EXPECT_EQ(efi_choose_mode(modes, 6, 1024, 768, false), 2);
    EXPECT_EQ(efi_choose_mode(modes, 6, 1280, 1024, false), 0);  // smallest width of at least 640x400
    EXPECT_EQ(efi_choose_mode(modes, 6, -1, -1, false), 0);
    EXPECT_EQ(efi_choose_mode(modes, 6, -1, -1, true), 4);       // smallest height of at least 640, width 400
    EXPECT_EQ(efi_choose_mode(modes, 6, 600, 800, true), 5);
    const efi_mode small[] = {{320, 200}, {640, 350}};
    EXPECT_EQ(efi_choose_mode(small, 2, -1, -1, false), -1);
    // Equal widths: the first stays.
    const efi_mode twins[] = {{1024, 768}, {800, 600}, {800, 480}};
    EXPECT_EQ(efi_choose_mode(twins, 3, -1, -1, false), 1);
}

TEST(EfiScreen, PixelFormats)
{
    boot_screen_info si;
    memset(&si, 0, sizeof si);
    efi_mode_info bgr = {1024, 768, EFI_PIXEL_BGR32, 0, 0, 0, 0, 1056};
    efi_fill_screen_info(&si, &bgr, 0x80000000);
    EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_EFI);
    EXPECT_EQ(si.lfb_depth, 32);
    EXPECT_EQ(si.lfb_linelength, 1056 * 4);
    EXPECT_EQ(si.lfb_size, 768u * 1056 * 4);
    EXPECT_EQ(si.red_pos, 16);
    EXPECT_EQ(si.blue_pos, 0);
    EXPECT_EQ(si.lfb_base, 0x80000000u);

    efi_mode_info rgb565 = {800, 600, EFI_PIXEL_BITMASK, 0xF800, 0x07E0, 0x001F, 0, 800};
    efi_fill_screen_info(&si, &rgb565, 0);
    EXPECT_EQ(si.lfb_depth, 16);
    EXPECT_EQ(si.lfb_linelength, 1600);
    EXPECT_EQ(si.red_pos, 11);
    EXPECT_EQ(si.red_size, 5);
    EXPECT_EQ(si.green_size, 6);
    EXPECT_EQ(si.rsvd_size, 0);

    efi_mode_info odd = {640, 480, 7, 0, 0, 0, 0, 640};
    efi_fill_screen_info(&si, &odd, 0);
    EXPECT_EQ(si.lfb_depth, 4);
    EXPECT_EQ(si.lfb_linelength, 320);
    EXPECT_EQ(si.red_size, 0);
}

struct descriptor {
    uint32_t type;
    uint64_t start, pages;
};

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
    for (int i = 0; i < 300; i++) many.push_back({i % 3 == 2 ? 11u : 7u, (uint64_t)i << 24, 1});
    auto big = memory_map(many, 40);
    e820_entry records[128];
    EXPECT_EQ(efi_convert_memory_map(big.data(), (uint32_t)big.size(), 40, records, 128, nullptr), 128);
    // Above 4 GiB with a 64-bit size.
    auto high = memory_map({{7, 0x100000000ull, 0x400000}}, 48);
    EXPECT_EQ(efi_convert_memory_map(high.data(), 48, 48, records, 128, nullptr), 1);
    EXPECT_EQ(records[0].size, 0x400000000ull);
    // A descriptor size too small to hold a descriptor gives nothing.
    EXPECT_EQ(efi_convert_memory_map(high.data(), 48, 16, records, 128, nullptr), 0);
}

}  // namespace
