// Cell grid: clamping, scrolling, region save/restore, colours, and where
// the framebuffer routines put each glyph pixel for every depth and rotation.

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "display/screen.h"
#include "doubles.h"

namespace {

// Checks the 25 by 80 cell grid by drawing cells and comparing shadow_buffer, a VGA text buffer or
// a framebuffer with expected values; the last two are vectors owned by the test. The code under
// test works on globals, so SetUp() resets them and each test then points them at its own memory.
// Start-up tests fill a boot parameter block, enter made-up physical addresses in
// doubles().regions and only then call screen_init(), which picks output routine, rotation and
// base address.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { display_test_reset(); }
    void fill(uint8_t attr)
    {
        for (int r = 0; r < SCREEN_ROWS; r++) {
            for (int c = 0; c < SCREEN_COLS; c++) {
                screen_put_cell(r, c, (uint8_t)('A' + (r + c) % 26), attr);
            }
        }
    }
};

TEST_F(ScreenTest, OffScreenCellsDrawNothingAndTouchNoMemory)
{
    // Row 25, column 0 would be index 25 * 80 = 2000, the first of the eight spare words, and row
    // 0, column 80 would be index 80, the start of row 1. Either stray write replaces a 0xBEEF.
    std::vector<uint16_t> vga(SCREEN_ROWS * SCREEN_COLS + 8, 0xBEEF);
    vga_text_buffer = (uintptr_t)vga.data();
    screen_cell before[SCREEN_ROWS][SCREEN_COLS];
    memcpy(before, shadow_buffer, sizeof before);
    print_char(25, 0, 'x');
    print_char(0, 80, 'x');
    print_char(-1, 5, 'x');
    print_char(3, -1, 'x');
    screen_put_cell(25, 0, 'x', 0x17);
    EXPECT_EQ(0, memcmp(before, shadow_buffer, sizeof before));
    for (uint16_t v : vga) {
        ASSERT_EQ(0xBEEF, v);
    }
}

TEST_F(ScreenTest, TextModeMirrorsCellsToVgaMemory)
{
    std::vector<uint16_t> vga(SCREEN_ROWS * SCREEN_COLS, 0);
    vga_text_buffer = (uintptr_t)vga.data();
    screen_put_cell(3, 7, 'Q', 0x4E);
    EXPECT_EQ(0x4E00 | 'Q', vga[3 * 80 + 7]);
    EXPECT_EQ('Q', shadow_buffer[3][7].ch);
    EXPECT_EQ(0x4E, shadow_buffer[3][7].attr);
}

TEST_F(ScreenTest, ClearRegionClampsToTheScreen)
{
    fill(0x70);
    current_attr = 0x1F;
    // Both ends are inclusive: rows 10 to 30 become 10 to 24 and columns 0 to 100 become 0 to 79.
    // The blanks take current_attr, and row 9 just above keeps its letters and 0x70.
    clear_screen_region(10, 0, 30, 100);
    EXPECT_EQ(std::string(80, ' '), screen_text(10));
    EXPECT_EQ(std::string(80, ' '), screen_text(24));
    EXPECT_EQ(0x1F, screen_attr(24, 79));
    EXPECT_EQ('A' + (9 + 0) % 26, shadow_buffer[9][0].ch);
    EXPECT_EQ(0x70, screen_attr(9, 79));

    clear_screen_region(-5, -5, 0, 0);
    EXPECT_EQ(' ', shadow_buffer[0][0].ch);
    EXPECT_EQ('B', shadow_buffer[0][1].ch);
}

TEST_F(ScreenTest, EmptyRectangleDoesNothing)
{
    fill(0x70);
    // Three ways to be empty: last row before the first, last column before the first, and wholly
    // below the screen. Clamping the start row 30 to 24 as well would make a one-row area of the
    // third and blank the bottom line.
    clear_screen_region(5, 10, 4, 20);
    clear_screen_region(5, 10, 5, 9);
    scroll_screen_region(30, 0, 40, 79);
    for (int r = 0; r < SCREEN_ROWS; r++) {
        for (int c = 0; c < SCREEN_COLS; c++) {
            ASSERT_EQ('A' + (r + c) % 26, shadow_buffer[r][c].ch);
        }
    }
}

TEST_F(ScreenTest, ScrollMovesRowsUpAndBlanksTheLast)
{
    fill(0x70);
    screen_cell row13[SCREEN_COLS];
    memcpy(row13, shadow_buffer[13], sizeof row13);
    std::string row23 = screen_text(23), row11 = screen_text(11), row24 = screen_text(24);
    current_attr = 0x1E;
    scroll_screen_region(12, 0, 23, 79);
    EXPECT_EQ(0, memcmp(row13, shadow_buffer[12], sizeof row13));
    EXPECT_EQ(row23, screen_text(22));
    EXPECT_EQ(std::string(80, ' '), screen_text(23));
    EXPECT_EQ(0x1E, screen_attr(23, 0));
    EXPECT_EQ(row11, screen_text(11));
    EXPECT_EQ(row24, screen_text(24));
}

TEST_F(ScreenTest, ScrollStaysWithinItsColumns)
{
    fill(0x70);
    std::string left = screen_text(5, 0, 9);
    std::string below = screen_text(6, 10, 19);
    scroll_screen_region(5, 10, 6, 19);
    EXPECT_EQ(left, screen_text(5, 0, 9));
    EXPECT_EQ(below, screen_text(5, 10, 19));
    EXPECT_EQ(std::string(10, ' '), screen_text(6, 10, 19));
}

TEST_F(ScreenTest, SaveAndRestoreUseTheClampedRectangle)
{
    fill(0x70);
    // Rows 20 to 24 and columns 70 to 79 remain after clamping, 5 * 10 = 50 words; the 51st is a
    // guard.
    std::vector<uint16_t> saved(5 * 10 + 1, 0xEE23);
    save_screen_region(20, 70, 30, 90, saved.data());
    EXPECT_EQ(0xEE23, saved[50]) << "wrote past rows x columns of the clamped area";
    EXPECT_EQ(shadow_buffer[20][70].ch | 0x70 << 8, saved[0]);
    // Index 49 is row 4, column 9 of the area at ten words a row. Packing by the requested width
    // of 21 columns would put this cell elsewhere.
    EXPECT_EQ(shadow_buffer[24][79].ch | 0x70 << 8, saved[49]);
    std::string bottom = screen_text(24, 70, 79);
    current_attr = 0x07;
    clear_screen();
    restore_screen_region(20, 70, 30, 90, saved.data());
    EXPECT_EQ(bottom, screen_text(24, 70, 79));
    EXPECT_EQ(0x70, screen_attr(22, 75));
    EXPECT_EQ(' ', shadow_buffer[22][69].ch);
}

TEST_F(ScreenTest, PrintCharKeepsTheCellBackground)
{
    current_attr = 0x71;   // bottom line: blue on grey
    clear_screen_region(24, 0, 24, 79);
    current_attr = 0x17;
    set_foreground_colour(4);
    // The foreground comes from current_attr (4) and the background from the cell already there
    // (7), which gives 0x74. Cell (0, 0) has background 0 after the reset, hence 0x04 below and
    // not 0x14.
    print_char(24, 3, 'x');
    EXPECT_EQ(0x74, screen_attr(24, 3));
    print_char(0, 0, 'y');
    EXPECT_EQ(0x04, screen_attr(0, 0));
}

TEST_F(ScreenTest, ColourSettersKeepTheOtherBits)
{
    current_attr = 0x97;
    set_foreground_colour(0x1C);
    EXPECT_EQ(0x9C, current_attr);
    set_background_colour(0x0A);   // only 3 bits of background; bit 7 stays
    // 0x0A & 7 is 2, so bits 4 to 6 become 0x20, next to the kept 0x80 and the foreground 0x0C.
    EXPECT_EQ(0xAC, current_attr);
    set_background_colour(0);
    EXPECT_EQ(0x8C, current_attr);
}

// A zeroed boot parameter block, so a test sets only the fields it needs. bytes points into the
// object itself: a copy would still point at the original, and the object must exist while
// screen_init() reads through boot_params_addr.
struct fake_boot {
    boot_params params{};
    uint8_t *bytes = (uint8_t *)&params;
    boot_screen_info &v() { return params.screen_info; }
};

TEST_F(ScreenTest, BootScreenTypeChoosesTheOutput)
{
    fake_boot bp;
    boot_params_addr = (uintptr_t)bp.bytes;
    bp.v().orig_video_isVGA = 0x01;
    screen_init();
    EXPECT_EQ(0xB8000u, vga_text_buffer);
    EXPECT_TRUE(screen_put_cell == screen_put_cell_text);

    vga_text_buffer = 0;
    bp.v().orig_video_isVGA = VIDEO_TYPE_NONE;
    screen_init();
    EXPECT_EQ(0u, vga_text_buffer);
    print_char(4, 4, 'z');
    EXPECT_EQ('z', shadow_buffer[4][4].ch) << "the shadow copy (and the serial mirror) still gets everything";
}

TEST_F(ScreenTest, ColourTableFromChannelLayout)
{
    // The arguments are size and bit position for red, green and blue in turn. A plain colour has
    // level 0xAA, a bright one adds 0x55 to every channel, and colour 6 has its green halved to
    // 0x55.
    screen_build_colours(8, 16, 8, 8, 8, 0);
    EXPECT_EQ(0x000000u, fb_colour[0]);
    EXPECT_EQ(0x0000AAu, fb_colour[1]);
    EXPECT_EQ(0xAA5500u, fb_colour[6]);
    EXPECT_EQ(0x5555FFu, fb_colour[9]);
    EXPECT_EQ(0xFFFFFFu, fb_colour[15]);
    screen_build_colours(5, 11, 6, 5, 5, 0);
    // Levels are scaled to the channel's range and rounded down, not shifted: 170 * 31 / 255 is
    // 20, where 170 >> 3 would be 21. Green with its six bits gets 170 * 63 / 255 = 42.
    EXPECT_EQ((20u << 11) | (42u << 5) | 20u, fb_colour[7]);
    EXPECT_EQ(0xFFFFu, fb_colour[15]);
    EXPECT_EQ((20u << 11) | (21u << 5) | 0u, fb_colour[6]);   // brown: 170, 85, 0
    screen_build_colours(8, 0, 8, 8, 8, 16);   // blue-green-red order
    EXPECT_EQ(0xAA0000u, fb_colour[1]);
}

struct fb_case {
    int depth;
    int rotation;
    const char *cmdline;
};

class FramebufferTest : public ScreenTest, public ::testing::WithParamInterface<fb_case> {};

// Every pixel of a small framebuffer after drawing two cells is compared with
// where the glyph table says its pixels belong.
TEST_P(FramebufferTest, GlyphPixelsLandWhereTheRotationPutsThem)
{
    const fb_case &tc = GetParam();
    // The text area is 640 by 400 pixels, or 400 by 640 when turned. Both fit with a margin on
    // every side, 40 and 130 pixels upright, 160 and 10 turned, so a missing offset cannot go
    // unnoticed.
    const uint32_t width = 720, height = 660;
    int bpp = tc.depth <= 8 ? 1 : tc.depth <= 16 ? 2 : tc.depth <= 24 ? 3 : 4;
    uint32_t line_bytes = width * bpp + 16;   // lines padded past the width
    std::vector<uint8_t> fb(line_bytes * height, 0x5A);
    std::vector<char> cmdline(300, 0);
    strcpy(cmdline.data(), tc.cmdline);

    fake_boot bp;
    boot_params_addr = (uintptr_t)bp.bytes;
    boot_screen_info &v = bp.v();
    v.orig_video_isVGA = VIDEO_TYPE_EFI;
    v.lfb_width = width;
    v.lfb_height = height;
    v.lfb_depth = tc.depth;
    v.lfb_base = 0xC0000000u;
    v.lfb_linelength = line_bytes;
    v.red_size = tc.depth == 16 ? 5 : 8;
    v.red_pos = tc.depth == 16 ? 11 : 16;
    v.green_size = tc.depth == 16 ? 6 : 8;
    v.green_pos = tc.depth == 16 ? 5 : 8;
    v.blue_size = tc.depth == 16 ? 5 : 8;
    v.blue_pos = 0;
    bp.params.cmd_line_ptr = 0x9000;
    // The size is left at 0 with a valid pointer, and the rotated cases still have to find their
    // word. The text sits in a longer buffer of zeros.
    bp.params.cmdline_size = 0;
    doubles().regions[0xC0000000u] = (uintptr_t)fb.data();
    doubles().regions[0x9000] = (uintptr_t)cmdline.data();

    screen_init();
    ASSERT_EQ(tc.rotation, screen_rotation);
    for (uint8_t b : fb) {
        ASSERT_EQ(0, b) << "framebuffer not cleared";
    }
    bool rotated = tc.rotation != ROTATION_NONE;
    uint32_t off_x = (width - (rotated ? 400 : 640)) / 2;
    uint32_t off_y = (height - (rotated ? 640 : 400)) / 2;
    EXPECT_EQ((uintptr_t)fb.data() + off_y * line_bytes + off_x * bpp, fb_base);

    struct drawn { int row, col; uint8_t ch, attr; };
    const drawn cells[] = {{0, 0, 'A', 0x1E}, {24, 79, 0xC2, 0x74}, {7, 33, 0xF8, 0x0F}};
    for (const drawn &d : cells) {
        screen_put_cell(d.row, d.col, d.ch, d.attr);
    }

    auto value_of = [&](uint8_t colour) -> uint32_t { return bpp == 1 ? colour : fb_colour[colour]; };
    std::vector<uint32_t> expected(width * height, 0);
    for (const drawn &d : cells) {
        for (uint32_t y = 0; y < 16; y++) {
            for (uint32_t x = 0; x < 8; x++) {
                uint32_t line, pixel;
                if (tc.rotation == ROTATION_RHS_UP) {
                    line = d.col * 8 + x;
                    pixel = (25 - d.row) * 16 - y - 1;
                } else if (tc.rotation == ROTATION_LHS_UP) {
                    line = (80 - d.col) * 8 - x - 1;
                    pixel = d.row * 16 + y;
                } else {
                    line = d.row * 16 + y;
                    pixel = d.col * 8 + x;
                }
                bool on = font_data[d.ch * 16 + y] & (0x80 >> x);
                expected[(off_y + line) * width + off_x + pixel] =
                    value_of(on ? d.attr & 15 : (d.attr >> 4) & 7);
            }
        }
    }
    int wrong = 0;
    for (uint32_t y = 0; y < height && wrong < 5; y++) {
        for (uint32_t x = 0; x < width && wrong < 5; x++) {
            const uint8_t *p = &fb[y * line_bytes + x * bpp];
            uint32_t got = 0;
            for (int i = 0; i < bpp; i++) {
                got |= (uint32_t)p[i] << (8 * i);
            }
            if (got != expected[y * width + x]) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << got << " expected "
                              << expected[y * width + x];
                wrong++;
            }
        }
    }
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t i = width * bpp; i < line_bytes; i++) {
            ASSERT_EQ(0, fb[y * line_bytes + i]) << "drawn past the line's width";
        }
    }
}

// The word has to match as a whole: screen.rhs-upx leaves the picture upright. The turned cases
// have the word alone, last, or followed by more text, and each turn runs at two depths.
INSTANTIATE_TEST_SUITE_P(DepthsAndRotations, FramebufferTest,
                         ::testing::Values(fb_case{8, 0, ""}, fb_case{16, 0, "quiet"}, fb_case{24, 0, ""},
                                           fb_case{32, 0, "a screen.rhs-upx b"},
                                           fb_case{32, 1, "nosmp screen.rhs-up"},
                                           fb_case{24, 1, "screen.rhs-up"},
                                           fb_case{16, 2, "screen.lhs-up dark"},
                                           fb_case{8, 2, "screen.lhs-up"}));

TEST_F(ScreenTest, FullHdFramebufferCentresTheTextArea)
{
    const uint32_t width = 1920, height = 1080;
    for (int rotation = 0; rotation < 2; rotation++) {
        display_test_reset();
        std::vector<uint32_t> fb(width * height, 0);
        char cmdline[] = "screen.rhs-up";
        fake_boot bp;
        boot_params_addr = (uintptr_t)bp.bytes;
        bp.v().orig_video_isVGA = VIDEO_TYPE_VLFB;
        bp.v().lfb_width = width;
        bp.v().lfb_height = height;
        bp.v().lfb_depth = 32;
        bp.v().lfb_base = 0xE0000000u;
        bp.v().lfb_linelength = width * 4;
        bp.v().red_size = bp.v().green_size = bp.v().blue_size = 8;
        bp.v().red_pos = 16;
        bp.v().green_pos = 8;
        if (rotation) {
            bp.params.cmd_line_ptr = 0x8000;
            bp.params.cmdline_size = sizeof cmdline;
            doubles().regions[0x8000] = (uintptr_t)cmdline;
        }
        doubles().regions[0xE0000000u] = (uintptr_t)fb.data();
        screen_init();
        uint32_t x = rotation ? 760 : 640, y = rotation ? 220 : 340;
        EXPECT_EQ((uintptr_t)&fb[y * width + x], fb_base) << "rotation " << rotation;
        // fb_stride counts pixels at this depth, 1920, and not the 7680 bytes of lfb_linelength.
        EXPECT_EQ(width, fb_stride);
    }
}

TEST_F(ScreenTest, FramebufferSkipsUnchangedCells)
{
    std::vector<uint32_t> fb(640 * 400, 0);
    fb_base = (uintptr_t)fb.data();
    fb_stride = 640;
    screen_build_colours(8, 16, 8, 8, 8, 0);
    screen_put_cell_fb32(0, 0, 'A', 0x17);
    // A mark in the cell's top left pixel, which survives only if the second, identical call draws
    // nothing. Changing the attribute alone, from 0x17 to 0x27, must draw again; that pixel is
    // background in 'A', so it takes colour 2.
    fb[0] = 0x123456;
    screen_put_cell_fb32(0, 0, 'A', 0x17);
    EXPECT_EQ(0x123456u, fb[0]) << "an unchanged cell was drawn again";
    screen_put_cell_fb32(0, 0, 'A', 0x27);
    EXPECT_EQ(fb_colour[2], fb[0]);
}

TEST_F(ScreenTest, FramebufferAbove4GiBIsMappedAtItsFullAddress)
{
    // A 64-bit BAR: the low half alone (0xE0000000) is unrelated memory and
    // must not be drawn into; with the capability bit the full address is.
    for (bool capability : {true, false}) {
        display_test_reset();
        std::vector<uint32_t> fb(640 * 400, 0x11111111), low(640 * 400, 0x22222222);
        fake_boot bp;
        boot_params_addr = (uintptr_t)bp.bytes;
        bp.v().orig_video_isVGA = VIDEO_TYPE_EFI;
        bp.v().lfb_width = 640;
        bp.v().lfb_height = 400;
        bp.v().lfb_depth = 32;
        bp.v().lfb_base = 0xE0000000u;
        bp.v().ext_lfb_base = 0x38;
        // ext_lfb_base stays 0x38 in both passes, so without the bit it has to be ignored. With it
        // the address is 0x38 << 32 | 0xE0000000 = 0x38E0000000.
        bp.v().capabilities = capability ? VIDEO_CAPABILITY_64BIT_BASE : 0;
        bp.v().lfb_linelength = 640 * 4;
        bp.v().red_size = bp.v().green_size = bp.v().blue_size = 8;
        doubles().regions[0x38E0000000ull] = (uintptr_t)fb.data();
        doubles().regions[0xE0000000u] = (uintptr_t)low.data();
        screen_init();
        EXPECT_EQ(fb_base, (uintptr_t)(capability ? fb.data() : low.data())) << capability;
        EXPECT_EQ(capability ? fb[0] : low[0], 0u) << "the mapped framebuffer is cleared";
        EXPECT_EQ(capability ? low[0] : fb[0], capability ? 0x22222222u : 0x11111111u) << "the other is untouched";
    }
}

TEST_F(ScreenTest, RotationWordAfterATab)
{
    char cmdline[] = "nosmp\tscreen.lhs-up\tdark";
    fake_boot bp;
    boot_params_addr = (uintptr_t)bp.bytes;
    bp.params.cmd_line_ptr = 0x8000;
    bp.params.cmdline_size = sizeof cmdline - 1;   // the characters, without the NUL
    doubles().regions[0x8000] = (uintptr_t)cmdline;
    // The screen type is still 0 and no framebuffer is described, yet the rotation word is read.
    screen_init();
    EXPECT_EQ(screen_rotation, ROTATION_LHS_UP);
}

TEST_F(ScreenTest, FramebufferTooSmallForTheTextAreaShowsNothing)
{
    std::vector<uint8_t> fb(320 * 200, 0x33);
    fake_boot bp;
    boot_params_addr = (uintptr_t)bp.bytes;
    bp.v().orig_video_isVGA = VIDEO_TYPE_VLFB;
    bp.v().lfb_width = 320;
    bp.v().lfb_height = 200;
    bp.v().lfb_depth = 8;
    bp.v().lfb_base = 0xA0000;
    bp.v().lfb_linelength = 320;
    doubles().regions[0xA0000] = (uintptr_t)fb.data();
    // 320 by 200 cannot hold 640 by 400, so screen_init() falls back to the text routine with no
    // VGA address. Cells then reach only the shadow buffer, and the framebuffer is not even
    // cleared.
    screen_init();
    screen_put_cell(24, 79, 'X', 0x1F);
    EXPECT_TRUE(screen_put_cell == screen_put_cell_text);
    EXPECT_EQ(0u, vga_text_buffer);
    for (uint8_t b : fb) {
        ASSERT_EQ(0x33, b);
    }
}

TEST(FontTest, LineDrawingGlyphsHaveTheirShapes)
{
    // Vertical line: the same pixels on every row; horizontal line: one row
    // of all eight pixels; junctions combine them.
    for (int y = 1; y < 16; y++) {
        EXPECT_EQ(font_data[0xB3 * 16], font_data[0xB3 * 16 + y]);
    }
    EXPECT_NE(0, font_data[0xB3 * 16]);
    int full_rows = 0;
    for (int y = 0; y < 16; y++) {
        full_rows += font_data[0xC4 * 16 + y] == 0xFF;
    }
    EXPECT_GE(full_rows, 1);
    // An upward junction starts with the vertical line's pixels in row 0 and is blank in row 15;
    // the downward one is the reverse.
    EXPECT_EQ(font_data[0xB3 * 16], font_data[0xC1 * 16]);        // up
    EXPECT_EQ(0, font_data[0xC1 * 16 + 15]);
    EXPECT_EQ(font_data[0xB3 * 16], font_data[0xC2 * 16 + 15]);   // down
    EXPECT_EQ(0, font_data[0xC2 * 16]);
    for (int ch : {0x18, 0x19, 0xF8, (int)'A', (int)'0', (int)'#'}) {
        int bits = 0;
        for (int y = 0; y < 16; y++) {
            bits += __builtin_popcount(font_data[ch * 16 + y]);
        }
        EXPECT_GT(bits, 4) << "glyph " << ch << " is blank";
    }
    for (int y = 0; y < 16; y++) {
        EXPECT_EQ(0, font_data[' ' * 16 + y]);
    }
}

}  // namespace
