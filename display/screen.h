// The 80x25 cell grid: its shadow copy, the colours and the routines that put
// cells on VGA text memory or on a linear framebuffer (optionally rotated).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SCREEN_ROWS 25
#define SCREEN_COLS 80

struct screen_cell {
    uint8_t ch;
    uint8_t attr;
};
static_assert(sizeof(screen_cell) == 2);

// Standard VGA text colours.
enum : uint8_t {
    BLACK = 0, BLUE = 1, GREEN = 2, CYAN = 3, RED = 4, MAGENTA = 5, BROWN = 6, LIGHT_GREY = 7,
    DARK_GREY = 8, LIGHT_BLUE = 9, LIGHT_GREEN = 10, LIGHT_CYAN = 11, LIGHT_RED = 12,
    LIGHT_MAGENTA = 13, YELLOW = 14, WHITE = 15,
};

// Colour roles of `palette`.
enum : int {
    PAL_MAIN_BG = 0,
    PAL_MAIN_FG = 1,
    PAL_TITLE_BG = 2,
    PAL_TITLE_FG = 3,
    PAL_BOTTOM_BG = 4,
    PAL_BOTTOM_FG = 5,
    PAL_BANNER_BG = 6,
    PAL_ROLES = 7,
};

enum : int {
    ROTATION_NONE = 0,
    ROTATION_RHS_UP = 1,
    ROTATION_LHS_UP = 2,
};

// What the screen shows, always; read by region saves and the serial mirror.
extern screen_cell shadow_buffer[SCREEN_ROWS][SCREEN_COLS];
extern uint8_t current_attr;
extern uint8_t palette[PAL_ROLES];

// Draws one cell; the text routine, or a framebuffer routine after screen_init.
extern void (*screen_put_cell)(int row, int col, uint8_t ch, uint8_t attr);

// Mapped address of VGA text memory, or 0 when there is no visible text screen.
extern uintptr_t vga_text_buffer;

// Framebuffer state (valid when screen_put_cell is a framebuffer routine).
extern uintptr_t fb_base;
extern uint32_t fb_stride;     // pixels per line, or bytes per line with 3-byte pixels
extern int fb_bytes_per_pixel;
extern int screen_rotation;
extern uint32_t fb_colour[16];

extern const uint8_t font_data[256 * 16];

void screen_init(void);

// Cell routines of the four pixel sizes and of text mode; screen_init picks one.
void screen_put_cell_text(int row, int col, uint8_t ch, uint8_t attr);
void screen_put_cell_fb8(int row, int col, uint8_t ch, uint8_t attr);
void screen_put_cell_fb16(int row, int col, uint8_t ch, uint8_t attr);
void screen_put_cell_fb24(int row, int col, uint8_t ch, uint8_t attr);
void screen_put_cell_fb32(int row, int col, uint8_t ch, uint8_t attr);

// Builds fb_colour from the channel sizes and positions of the framebuffer.
void screen_build_colours(int red_size, int red_pos, int green_size, int green_pos, int blue_size,
                          int blue_pos);

void set_foreground_colour(int colour);
void set_background_colour(int colour);
void clear_screen(void);
void clear_screen_region(int row1, int col1, int row2, int col2);
void scroll_screen_region(int row1, int col1, int row2, int col2);
// Saved cells are 16-bit words as in VGA text memory: character in the low
// byte, attribute in the high byte.
void save_screen_region(int row1, int col1, int row2, int col2, uint16_t *buffer);
void restore_screen_region(int row1, int col1, int row2, int col2, const uint16_t *buffer);
void print_char(int row, int col, char ch);
