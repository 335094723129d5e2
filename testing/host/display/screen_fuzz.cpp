// libFuzzer target for the screen information a loader or the UEFI set-up
// hands over (video type, sizes, depth, line length, colour fields, a
// 64-bit base) and the command line's rotation word.
//
// The framebuffer the record describes (line length x height bytes) is host
// memory below 2 GiB that ends at a page the process may not touch, and the
// bytes before it on its first page are a known pattern: screen_init and
// drawing every cell must stay inside it (a write past its end faults, one
// before it changes the pattern). A framebuffer named above 4 GiB cannot be
// mapped on a CPU without PAE and must then be left alone.
//
// Input: the 64 bytes of the screen information, a byte of command line
// size, then the command line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "boot/boot_params.h"
#include "display/screen.h"
#include "hwinfo/cpuid.h"

namespace {

constexpr size_t MAX_FB = 8u << 20;   // larger framebuffers are skipped: clearing them is slow
constexpr size_t PAGE = 4096;

uint8_t *area;          // MAX_FB + PAGE readable and writable, then a guard page
boot_params *bp;
char *cmdline;          // 8 KiB: the parser reads at most 4096 bytes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!area) {
        area = (uint8_t *)mmap(nullptr, MAX_FB + 2 * PAGE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
        cmdline = (char *)mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                               -1, 0);
        if (area == MAP_FAILED || cmdline == MAP_FAILED) __builtin_trap();
        mprotect(area + MAX_FB + PAGE, PAGE, PROT_NONE);
        bp = new boot_params;
    }
    if (size < sizeof(boot_screen_info) + 1) return 0;
    memset(bp, 0, sizeof *bp);
    memcpy(&bp->screen_info, data, sizeof(boot_screen_info));
    boot_screen_info &si = bp->screen_info;
    size_t described = (size_t)si.lfb_linelength * si.lfb_height;
    if (described > MAX_FB) return 0;

    uint8_t *fb_end = area + MAX_FB + PAGE;
    uint8_t *fb = fb_end - described;
    uint8_t *first_page = area + ((fb - area) / PAGE) * PAGE;
    memset(first_page, 0xA5, fb - first_page);
    bool high = (si.capabilities & VIDEO_CAPABILITY_64BIT_BASE) && si.ext_lfb_base != 0;
    if (!high) {
        si.lfb_base = (uint32_t)(uintptr_t)fb;
        si.ext_lfb_base = 0;
    }

    uint8_t line_size = data[sizeof(boot_screen_info)];
    size_t n = size - sizeof(boot_screen_info) - 1;
    if (n > 2 * PAGE - 1) n = 2 * PAGE - 1;
    memset(cmdline, 0, 2 * PAGE);
    memcpy(cmdline, data + sizeof(boot_screen_info) + 1, n);
    bp->cmd_line_ptr = (uint32_t)(uintptr_t)cmdline;
    bp->cmdline_size = line_size;
    boot_params_addr = (uintptr_t)bp;

    cpuid_info = {};   // no PAE: nothing above 4 GiB can be mapped
    screen_put_cell = screen_put_cell_text;
    vga_text_buffer = fb_base = 0;
    screen_rotation = ROTATION_NONE;
    screen_init();
    if (high && fb_base != 0) __builtin_trap();   // mapped something it could not reach
    if (screen_put_cell != screen_put_cell_text) {
        if (fb_base < (uintptr_t)fb || fb_base >= (uintptr_t)fb_end) __builtin_trap();
        for (int pass = 0; pass < 2; pass++) {
            for (int r = 0; r < SCREEN_ROWS; r++) {
                for (int c = 0; c < SCREEN_COLS; c++) {
                    screen_put_cell(r, c, (uint8_t)(pass ? 0xDB : r * 80 + c), (uint8_t)(pass ? 0x7F : 0x1E));
                }
            }
        }
    }
    for (uint8_t *p = first_page; p < fb; p++) {
        if (*p != 0xA5) __builtin_trap();
    }
    vga_text_buffer = 0;
    return 0;
}
