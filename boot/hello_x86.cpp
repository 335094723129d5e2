// First main: proves each boot path reaches C++ with its boot parameters,
// and shows the version, load address, paging mode and firmware memory map
// on the VGA text screen and COM1. Replaced by the control loop's main.
#include <stdint.h>

#include "boot/boot.h"
#include "platform/hw.h"

// Next VGA row for line(), which sends the same text to the screen and COM1. It stops at 24, so
// once the screen is full each new line overwrites the bottom row, while the serial output keeps
// them all.
static int hello_row;

static void com1_putc(char c)
{
    // The wait is bounded so a stuck port cannot hang the boot; a status of 0xFF means no UART
    // answers.
    for (int i = 0; i < 100000; i++) {
        uint8_t lsr = port_in8(0x3FD);
        if (lsr == 0xFF || (lsr & 0x60) == 0x60) break;
    }
    port_out8(0x3F8, (uint8_t)c);
}

static void line(const char *s)
{
    volatile uint16_t *vga = (volatile uint16_t *)0xB8000;
    int col = 0;
    for (; *s && col < 80; s++, col++) {
        vga[hello_row * 80 + col] = (uint16_t)(0x1700 | (uint8_t)*s);
        com1_putc(*s);
    }
    // Blanks the rest of the row, which clears whatever was there before.
    for (; col < 80; col++) vga[hello_row * 80 + col] = 0x1720;
    com1_putc('\r');
    com1_putc('\n');
    if (hello_row < 24) hello_row++;
}

// Writes exactly digits characters, dropping higher bits, and no NUL: 0x1F with 2 digits gives
// "1f". The caller ends the string at the returned pointer.
static char *put_hex(char *p, uint64_t v, int digits)
{
    for (int i = digits - 1; i >= 0; i--) *p++ = "0123456789abcdef"[(v >> (4 * i)) & 0xF];
    return p;
}

static char *put_str(char *p, const char *s)
{
    while (*s) *p++ = *s++;
    return p;
}

int main(void)
{
    // Setting bit 7 maps the divisor onto the first two ports; divisor 1 is 115200 baud. Writing
    // 0x03 restores the data port, with 8N1 framing.
    port_out8(0x3F8 + 3, 0x83);
    port_out8(0x3F8 + 0, 1);
    port_out8(0x3F8 + 1, 0);
    port_out8(0x3F8 + 3, 0x03);

    char buf[96];
    char *p;
    line("Korvandell v9.00");
    p = put_str(buf, "load address 0x");
    p = put_hex(p, (uintptr_t)_start, 8);
    // Long mode also has PAE set, so use_long_mode tells the two apart.
    p = put_str(p, (cr0_read() & 0x80000000u) ? ((cr4_read() & 0x20) ? (use_long_mode ? "  paging long-mode" : "  paging PAE") : "  paging ?")
                                              : "  paging off");
    *p = 0;
    line(buf);
    const boot_params *bp = (const boot_params *)boot_params_addr;
    if (bp->cmd_line_ptr) {
        p = put_str(buf, "cmdline: ");
        const char *c = (const char *)(uintptr_t)bp->cmd_line_ptr;
        // 9 characters of label plus 70 fit both the 80 columns and buf.
        for (int i = 0; c[i] && i < 70; i++) *p++ = c[i];
        *p = 0;
        line(buf);
    }
    p = put_str(buf, "e820 entries ");
    p = put_hex(p, bp->e820_entries, 2);
    *p = 0;
    line(buf);
    for (int i = 0; i < bp->e820_entries && i < E820_MAP_SIZE; i++) {
        const e820_entry &e = bp->e820_map[i];
        p = put_str(buf, "e820 ");
        p = put_hex(p, e.addr, 12);
        p = put_str(p, " - ");
        p = put_hex(p, e.addr + e.size, 12);
        p = put_str(p, " type ");
        p = put_hex(p, e.type, 2);
        *p = 0;
        line(buf);
    }
    line("hello done");
    for (;;) cpu_halt();
}
