// The cell grid and its output: VGA text memory or a linear framebuffer.

#include "display/screen.h"

#include "boot/boot_params.h"
#include "config/options.h"
#include "platform/hw.h"
#include "platform/mapping.h"

// Turns cell writes into VGA text words or framebuffer pixels and keeps a shadow copy of the
// cells, so saves and scrolls read ordinary memory and not the display. Drawing passes through the
// screen_put_cell pointer, which starts at the text routine and moves to a framebuffer routine
// once screen_init has mapped a usable framebuffer. Clearing, scrolling, restoring and print_char
// all build on that pointer. Until screen_init has run, vga_text_buffer is 0 and cells reach the
// shadow copy but no display.
screen_cell shadow_buffer[SCREEN_ROWS][SCREEN_COLS];
// The low four bits are the foreground and bits 4-6 the background: 0x17 is light grey (7) on blue
// (1), the same pair the main colours of palette start with.
uint8_t current_attr = 0x17;
uint8_t palette[PAL_ROLES] = {BLUE, LIGHT_GREY, LIGHT_GREY, BLACK, LIGHT_GREY, BLUE, BLACK};

void (*screen_put_cell)(int row, int col, uint8_t ch, uint8_t attr) = screen_put_cell_text;

uintptr_t vga_text_buffer = 0;
uintptr_t fb_base = 0;
uint32_t fb_stride = 0;
int fb_bytes_per_pixel = 0;
int screen_rotation = ROTATION_NONE;
uint32_t fb_colour[16];

#define VGA_TEXT_ADDR 0xB8000u
#define TEXT_AREA_WIDTH 640u    // pixels across the 80 columns
#define TEXT_AREA_HEIGHT 400u   // pixel lines down the 25 rows
// The two limits bound the mapping that screen_init asks for: 32768 * 8192 is 256 MiB, which fits
// a 32-bit size.
#define MAX_LINE_BYTES 32768u
#define MAX_LINES 8192u

// Red, green and blue of the 16 text colours, each 0, 85, 170 or 255.
static constexpr uint8_t vga_rgb[16][3] = {
    {0, 0, 0},       {0, 0, 170},     {0, 170, 0},     {0, 170, 170},
    {170, 0, 0},     {170, 0, 170},   {170, 85, 0},    {170, 170, 170},
    {85, 85, 85},    {85, 85, 255},   {85, 255, 85},   {85, 255, 255},
    {255, 85, 85},   {255, 85, 255},  {255, 255, 85},  {255, 255, 255},
};

// The casts let one comparison cover both ends of a range, since a negative row becomes a huge
// unsigned number: -1 turns into 4294967295, which is not below 25.
static inline bool cell_on_screen(int row, int col)
{
    return (unsigned)row < SCREEN_ROWS && (unsigned)col < SCREEN_COLS;
}

void screen_put_cell_text(int row, int col, uint8_t ch, uint8_t attr)
{
    if (!cell_on_screen(row, col)) {
        return;
    }
    // The shadow is written even when there is no visible text screen, so region saves and
    // scrolling still work without a display.
    shadow_buffer[row][col].ch = ch;
    shadow_buffer[row][col].attr = attr;
    if (vga_text_buffer != 0) {
        // Cells are 16-bit words in row order, character low and attribute high. 'A' with
        // attribute 0x17 at row 1, column 2 is the word 0x1741 at byte offset (80 + 2) * 2 = 164.
        mmio_write16(vga_text_buffer + ((uintptr_t)row * SCREEN_COLS + col) * 2, (uint16_t)(ch | attr << 8));
    }
}

// The pixel size is a template argument, so the choice of write is settled at compile time and not
// in the innermost loop. With 3-byte pixels fb_stride counts bytes, because a line's length need
// not be a multiple of three; with the other sizes it counts pixels.
template <int BPP>
static inline void fb_put_pixel(uint32_t line, uint32_t pixel, uint32_t value)
{
    if constexpr (BPP == 3) {
        uintptr_t a = fb_base + (uintptr_t)line * fb_stride + (uintptr_t)pixel * 3;
        mmio_write8(a, (uint8_t)value);
        mmio_write8(a + 1, (uint8_t)(value >> 8));
        mmio_write8(a + 2, (uint8_t)(value >> 16));
    } else {
        uintptr_t a = fb_base + ((uintptr_t)line * fb_stride + pixel) * BPP;
        if constexpr (BPP == 1) {
            mmio_write8(a, (uint8_t)value);
        } else if constexpr (BPP == 2) {
            mmio_write16(a, (uint16_t)value);
        } else {
            mmio_write32(a, value);
        }
    }
}

// Draws one glyph; the shadow copy tells whether the cell changed at all, so
// the once-a-second refresh costs nothing on an unchanged screen.
template <int BPP>
static void fb_put_cell(int row, int col, uint8_t ch, uint8_t attr)
{
    if (!cell_on_screen(row, col)) {
        return;
    }
    screen_cell &cell = shadow_buffer[row][col];
    // This skip relies on the shadow matching the pixels. screen_init keeps that true by zeroing
    // both: a cell of character 0 and attribute 0 is black on black, which the cleared framebuffer
    // already shows.
    if (cell.ch == ch && cell.attr == attr) {
        return;
    }
    cell.ch = ch;
    cell.attr = attr;

    uint32_t fg = attr & 0x0F;
    // Bit 7 of the attribute is dropped here, so backgrounds come from the first eight colours
    // while the foreground can be any of the 16.
    uint32_t bg = (attr >> 4) & 0x07;
    // One-byte pixels receive the colour number itself; wider pixels need the channel values that
    // screen_build_colours prepared.
    if constexpr (BPP != 1) {
        fg = fb_colour[fg];
        bg = fb_colour[bg];
    }
    const uint8_t *glyph = &font_data[(unsigned)ch * 16];
    for (uint32_t y = 0; y < 16; y++) {
        uint8_t bits = glyph[y];
        for (uint32_t x = 0; x < 8; x++) {
            uint32_t value = (bits & (0x80u >> x)) ? fg : bg;
            uint32_t line, pixel;
            if (screen_rotation == ROTATION_RHS_UP) {
                line = (uint32_t)col * 8 + x;
                pixel = (uint32_t)(SCREEN_ROWS - row) * 16 - y - 1;
            } else if (screen_rotation == ROTATION_LHS_UP) {
                line = (uint32_t)(SCREEN_COLS - col) * 8 - x - 1;
                pixel = (uint32_t)row * 16 + y;
            } else {
                line = (uint32_t)row * 16 + y;
                pixel = (uint32_t)col * 8 + x;
            }
            fb_put_pixel<BPP>(line, pixel, value);
        }
    }
}

void screen_put_cell_fb8(int row, int col, uint8_t ch, uint8_t attr) { fb_put_cell<1>(row, col, ch, attr); }
void screen_put_cell_fb16(int row, int col, uint8_t ch, uint8_t attr) { fb_put_cell<2>(row, col, ch, attr); }
void screen_put_cell_fb24(int row, int col, uint8_t ch, uint8_t attr) { fb_put_cell<3>(row, col, ch, attr); }
void screen_put_cell_fb32(int row, int col, uint8_t ch, uint8_t attr) { fb_put_cell<4>(row, col, ch, attr); }

void screen_build_colours(int red_size, int red_pos, int green_size, int green_pos, int blue_size,
                          int blue_pos)
{
    const int size[3] = {red_size, green_size, blue_size};
    const int pos[3] = {red_pos, green_pos, blue_pos};
    for (int i = 0; i < 16; i++) {
        uint32_t v = 0;
        for (int c = 0; c < 3; c++) {
            // A channel with an impossible size or position adds nothing to the colour. The limits
            // also keep the shifts defined and the product below within 32 bits.
            if (size[c] <= 0 || size[c] > 16 || pos[c] < 0 || pos[c] > 31) {
                continue;
            }
            uint32_t max = (1u << size[c]) - 1;
            // Scales 0-255 to the channel's own range, rounding down, then moves it into place.
            // With 5 bits at position 11, 170 becomes 170 * 31 / 255 = 20, and 20 << 11 is 0xA000.
            v += (vga_rgb[i][c] * max / 255) << pos[c];
        }
        fb_colour[i] = v;
    }
}

// The rotation word is read before the option parser runs, straight from the
// boot command line: "screen.rhs-up" or "screen.lhs-up".
static void scan_rotation_option(const boot_params *bp)
{
    if (bp->cmd_line_ptr == 0) {
        return;
    }
    // The same bytes the option parser reads: the declared characters and
    // their NUL, never more than it takes.
    uint32_t size = bp->cmdline_size ? bp->cmdline_size : CMDLINE_DEFAULT_SIZE - 1;
    // Comparing before adding the byte for the NUL keeps a declared size of 0xFFFFFFFF from
    // wrapping to 0.
    size = size >= CMDLINE_MAX_SIZE - 1 ? CMDLINE_MAX_SIZE : size + 1;
    uintptr_t line = map_region(bp->cmd_line_ptr, size, true);
    if (line == 0) {
        return;
    }
    const char *s = (const char *)line;
    uint32_t i = 0;
    // Each round skips blanks and then takes one word. Trailing blanks yield an empty word, which
    // the length test rejects, and i never passes size even if no NUL is found.
    while (i < size && s[i] != '\0') {
        while (i < size && (s[i] == ' ' || s[i] == '\t')) {
            i++;
        }
        uint32_t start = i;
        while (i < size && s[i] != ' ' && s[i] != '\t' && s[i] != '\0') {
            i++;
        }
        const char *w = s + start;
        // The length is tested first, so w[0] to w[12] all lie inside the word. Position 7 is left
        // open and picks the direction; when both words are given, the later one wins.
        if (i - start == 13 && w[0] == 's' && w[1] == 'c' && w[2] == 'r' && w[3] == 'e' && w[4] == 'e' &&
            w[5] == 'n' && w[6] == '.' && w[8] == 'h' && w[9] == 's' && w[10] == '-' && w[11] == 'u' &&
            w[12] == 'p') {
            if (w[7] == 'r') {
                screen_rotation = ROTATION_RHS_UP;
            } else if (w[7] == 'l') {
                screen_rotation = ROTATION_LHS_UP;
            }
        }
    }
}

static void fb_clear(uintptr_t base, uint32_t line_bytes, uint32_t lines)
{
    for (uint32_t y = 0; y < lines; y++) {
        uintptr_t a = base + (uintptr_t)y * line_bytes;
        uint32_t x = 0;
        // Four-byte writes are used when both the address and the length are multiples of 4. With
        // a length of 10 the last such write would run past the line, so those lines are cleared
        // byte by byte.
        if ((line_bytes & 3) == 0 && (a & 3) == 0) {
            for (; x < line_bytes; x += 4) {
                mmio_write32(a + x, 0);
            }
        }
        for (; x < line_bytes; x++) {
            mmio_write8(a + x, 0);
        }
    }
}

// Chooses the output from the boot parameters. An early return leaves the text routine installed:
// with vga_text_buffer set it draws on the text screen, otherwise it records cells in the shadow
// copy alone. The rotation has to be known before the size checks, because it swaps the width and
// height the text area needs.
void screen_init(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    if (bp == nullptr) {
        vga_text_buffer = VGA_TEXT_ADDR;
        return;
    }
    scan_rotation_option(bp);

    const boot_screen_info &si = bp->screen_info;
    uint8_t type = si.orig_video_isVGA;
    if (type != VIDEO_TYPE_VLFB && type != VIDEO_TYPE_EFI) {
        if (type != VIDEO_TYPE_NONE) {
            vga_text_buffer = VGA_TEXT_ADDR;
        }
        return;
    }

    // Depths are rounded up to whole bytes, so 15 bits per pixel take 2 bytes.
    int bpp = si.lfb_depth <= 8 ? 1 : si.lfb_depth <= 16 ? 2 : si.lfb_depth <= 24 ? 3 : 4;
    uint32_t line_bytes = si.lfb_linelength;
    if (line_bytes > MAX_LINE_BYTES) {
        line_bytes = MAX_LINE_BYTES;
    }
    uint32_t width = si.lfb_width;
    // The cap keeps width * bpp from overflowing in the line length test below.
    if (width > MAX_LINE_BYTES / bpp) {
        width = MAX_LINE_BYTES / bpp;
    }
    uint32_t height = si.lfb_height;
    if (height > MAX_LINES) {
        height = MAX_LINES;
    }

    bool rotated = screen_rotation != ROTATION_NONE;
    uint32_t area_width = rotated ? TEXT_AREA_HEIGHT : TEXT_AREA_WIDTH;
    uint32_t area_height = rotated ? TEXT_AREA_WIDTH : TEXT_AREA_HEIGHT;
    // A framebuffer too small for the text area (or with lines shorter than
    // its width) would be drawn past its end: show nothing rather than
    // overwrite whatever memory follows it.
    if (width < area_width || height < area_height || line_bytes < width * (uint32_t)bpp) {
        return;
    }

    // A framebuffer above 4 GiB (a 64-bit BAR) carries its upper half
    // separately; its low half alone would name unrelated memory.
    uint64_t phys = si.lfb_base;
    if (si.capabilities & VIDEO_CAPABILITY_64BIT_BASE) {
        phys |= (uint64_t)si.ext_lfb_base << 32;
    }
    uintptr_t base = map_region64(phys, (size_t)line_bytes * height, false);
    if (base == 0) {
        return;
    }
    // Clearing comes before base is moved to the text area, so the margins around it turn black as
    // well.
    fb_clear(base, line_bytes, height);

    // Centres the text area. On 1024x768 with 4-byte pixels and no rotation, the left margin is
    // (1024 - 640) / 2 = 192 pixels, or 768 bytes, and the top margin is 184 lines.
    if (width > area_width) {
        base += (uintptr_t)bpp * ((width - area_width) / 2);
    }
    if (height > area_height) {
        base += (uintptr_t)line_bytes * ((height - area_height) / 2);
    }
    fb_base = base;
    fb_bytes_per_pixel = bpp;
    fb_stride = bpp == 3 ? line_bytes : line_bytes / bpp;
    screen_build_colours(si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos);

    // Cells already in the shadow copy are on the screen as far as the skip
    // test knows; forget them so that the first drawing paints every cell.
    for (int r = 0; r < SCREEN_ROWS; r++) {
        for (int c = 0; c < SCREEN_COLS; c++) {
            shadow_buffer[r][c].ch = 0;
            shadow_buffer[r][c].attr = 0;
        }
    }
    // The pointer is switched last, because the framebuffer routines use the base, stride and
    // colours from their first call.
    switch (bpp) {
    case 1: screen_put_cell = screen_put_cell_fb8; break;
    case 2: screen_put_cell = screen_put_cell_fb16; break;
    case 3: screen_put_cell = screen_put_cell_fb24; break;
    default: screen_put_cell = screen_put_cell_fb32; break;
    }
}

void set_foreground_colour(int colour)
{
    current_attr = (uint8_t)((current_attr & 0xF0) | (colour & 0x0F));
}

void set_background_colour(int colour)
{
    // The mask 0x8F keeps the foreground and bit 7: 0x17 with colour 4 becomes 0x47.
    current_attr = (uint8_t)((current_attr & 0x8F) | ((colour & 0x07) << 4));
}

// Trims the corners in place and returns false when nothing is left. A region wholly off the grid
// ends up with its first row or column past its last, so no separate test is needed.
static bool clamp_region(int &row1, int &col1, int &row2, int &col2)
{
    if (row1 < 0) {
        row1 = 0;
    }
    if (col1 < 0) {
        col1 = 0;
    }
    if (row2 > SCREEN_ROWS - 1) {
        row2 = SCREEN_ROWS - 1;
    }
    if (col2 > SCREEN_COLS - 1) {
        col2 = SCREEN_COLS - 1;
    }
    return row1 <= row2 && col1 <= col2;
}

void clear_screen(void)
{
    clear_screen_region(0, 0, SCREEN_ROWS - 1, SCREEN_COLS - 1);
}

void clear_screen_region(int row1, int col1, int row2, int col2)
{
    if (!clamp_region(row1, col1, row2, col2)) {
        return;
    }
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            screen_put_cell(r, c, ' ', current_attr);
        }
    }
}

void scroll_screen_region(int row1, int col1, int row2, int col2)
{
    if (!clamp_region(row1, col1, row2, col2)) {
        return;
    }
    for (int r = row1; r < row2; r++) {
        for (int c = col1; c <= col2; c++) {
            // Going from top to bottom, each row is read before the next round overwrites it. A
            // region of one row skips this loop and is just blanked below.
            screen_cell below = shadow_buffer[r + 1][c];
            screen_put_cell(r, c, below.ch, below.attr);
        }
    }
    for (int c = col1; c <= col2; c++) {
        screen_put_cell(row2, c, ' ', current_attr);
    }
}

// Packs the cells row by row without storing the coordinates, so buffer needs one word for each
// cell of the trimmed region, and restore_screen_region must be given the same corners.
void save_screen_region(int row1, int col1, int row2, int col2, uint16_t *buffer)
{
    if (!clamp_region(row1, col1, row2, col2)) {
        return;
    }
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            const screen_cell &cell = shadow_buffer[r][c];
            *buffer++ = (uint16_t)(cell.ch | cell.attr << 8);
        }
    }
}

void restore_screen_region(int row1, int col1, int row2, int col2, const uint16_t *buffer)
{
    if (!clamp_region(row1, col1, row2, col2)) {
        return;
    }
    for (int r = row1; r <= row2; r++) {
        for (int c = col1; c <= col2; c++) {
            uint16_t v = *buffer++;
            screen_put_cell(r, c, (uint8_t)v, (uint8_t)(v >> 8));
        }
    }
}

void print_char(int row, int col, char ch)
{
    if (!cell_on_screen(row, col)) {
        return;
    }
    // Only the foreground comes from current_attr; the background stays as the cell has it. A new
    // background therefore shows only after the region is cleared with it. Drawing in red (4) on a
    // cell with attribute 0x70 gives 0x74.
    uint8_t attr = (uint8_t)((shadow_buffer[row][col].attr & 0xF0) | (current_attr & 0x0F));
    screen_put_cell(row, col, (uint8_t)ch, attr);
}
