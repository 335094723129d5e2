// Serial console: UART set-up, sending strings and screen regions as VT100
// text, and polled reception.

#include "display/tty.h"

#include "config/options.h"
#include "display/screen.h"
#include "lib/string.h"
#include "platform/deadline.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/regs.h"

bool tty_ready = false;
bool tty_is_mmio = false;
uint32_t tty_reg_stride = 1;
uint32_t tty_clock = 1843200;
int32_t tty_char_time_us = 0;
reg_io tty_io = reg_io_none();
bool tty_tx_stalled = false;
bool tty_tx_cut = false;

#define UART_DATA 0          // receive/transmit buffer; divisor low byte
#define UART_IER 1           // interrupt enable; divisor high byte
#define UART_FCR 2
#define UART_LCR 3
#define UART_LSR 5
#define LCR_8N1 0x03
#define LCR_DLAB 0x80
#define IER_ALL 0x0F         // the four interrupt enables every 8250 has
#define LSR_DATA_READY 0x01
#define LSR_THR_EMPTY 0x20
#define LSR_TX_EMPTY 0x40
#define FCR_ENABLE_64 0x21
#define FCR_ENABLE_CLEAR 0x07   // FIFOs on, both cleared
#define PC_UART_CLOCK 1843200u
#define MMIO_UART_WINDOW 4096u
// How long one character may take to leave before the console counts as
// stalled: far beyond a character time at any speed the options offer (about
// a millisecond at 9600 baud) and beyond the hiccups of a virtual UART whose
// other side (a hypervisor, a BMC's serial-over-LAN) drains it late.
#define TX_STALL_US 500000u

uint8_t uart_read(int reg)
{
    return reg_read8(tty_io, (uint32_t)reg);
}

void uart_write(int reg, uint8_t value)
{
    reg_write8(tty_io, (uint32_t)reg, value);
}

// An 8250-family UART keeps the four low interrupt-enable bits as written.
// Nothing on the bus reads all ones, a mapped window with no device behind
// it reads 0 or drops the write: both fail one of the two read-backs. The
// register is left at 0 (polled operation).
static bool uart_answers(void)
{
    uart_write(UART_IER, 0);
    bool cleared = (uart_read(UART_IER) & IER_ALL) == 0;
    uart_write(UART_IER, IER_ALL);
    bool set = (uart_read(UART_IER) & IER_ALL) == IER_ALL;
    uart_write(UART_IER, 0);
    return cleared && set;
}

bool tty_attach(const reg_io &io, uint32_t clock)
{
    tty_ready = false;
    tty_tx_stalled = tty_tx_cut = false;
    tty_io = reg_io_none();
    if (tty_baud_rate == 0) {
        return false;
    }
    tty_clock = clock;
    tty_char_time_us = (int32_t)(10000000u / tty_baud_rate);
    tty_io = io;

    uint32_t divisor = (clock / tty_baud_rate) / 16;
    uart_write(UART_LCR, LCR_8N1);
    uart_write(UART_LCR, LCR_DLAB | LCR_8N1);
    uart_write(UART_DATA, (uint8_t)divisor);
    uart_write(UART_IER, (uint8_t)(divisor >> 8));
    uart_write(UART_LCR, LCR_8N1);

    (void)uart_read(UART_LSR);
    (void)uart_read(UART_DATA);
    if (!uart_answers()) {
        tty_io = reg_io_none();
        return false;
    }

    if (tty_is_mmio) {
        uart_write(UART_FCR, 0);
        uart_write(UART_FCR, FCR_ENABLE_64);
    } else {
        // The receive FIFO keeps a terminal's escape sequence together: a
        // UART without it takes one byte at a time, and a sequence whose
        // bytes arrive further apart than the key decoder waits would read
        // as a lone Escape, which reboots. An 8250 ignores the write.
        uart_write(UART_FCR, FCR_ENABLE_CLEAR);
    }
    tty_ready = true;
    if (enable_tty) {
        tty_send_string("\x1b[2J");
        tty_send_string("\x1b[?25l");
    }
    return true;
}

void tty_init(void)
{
    if (!enable_tty && !enable_tty_log) {
        return;
    }
    tty_is_mmio = tty_address > 0xFFFF;
    reg_io io;
    uint32_t clock;
    if (tty_is_mmio) {
        tty_reg_stride = tty_mmio_stride;
        uint8_t shift = 0;
        while (shift < 3 && (1u << (shift + 1)) <= tty_reg_stride) {
            shift++;
        }
        uintptr_t base = map_region(tty_address, MMIO_UART_WINDOW, false);
        if (base == 0) {
            return;   // not reachable: stay silent rather than write anywhere
        }
        io = reg_io_mmio(base, shift);
        clock = tty_mmio_ref_clk;
    } else {
        tty_reg_stride = 1;
        io = reg_io_port((uint16_t)tty_address);
        clock = PC_UART_CLOCK;
    }
    (void)tty_attach(io, clock);
}

static bool tx_empty(void)
{
    return (uart_read(UART_LSR) & (LSR_THR_EMPTY | LSR_TX_EMPTY)) == (LSR_THR_EMPTY | LSR_TX_EMPTY);
}

// Output is synchronous: each character waits until the previous one has
// left (holding and shift register both empty). A transmitter that stays
// busy for TX_STALL_US has stalled (a UART whose clock stopped, a virtual
// UART nobody drains): the rest of that string is dropped, and so is every
// later string, at the cost of one look at the line status, until the
// transmitter is found empty again. A broken UART so costs one limit, not
// one per character. The log's lines are whole strings: when one was cut,
// output resumes on a new line, so a reader loses that line and no other.
void tty_send_string(const char *s)
{
    if (!tty_ready || *s == '\0') {
        return;
    }
    if (tty_tx_stalled) {
        if (!tx_empty()) {
            return;
        }
        bool cut = tty_tx_cut;
        tty_tx_stalled = tty_tx_cut = false;
        if (cut && enable_tty_log) {
            tty_send_string("\r\n");
            if (tty_tx_stalled) {
                return;
            }
        }
    }
    for (const char *p = s; *p != '\0'; p++) {
        if (!reg_wait8(tty_io, UART_LSR, LSR_THR_EMPTY | LSR_TX_EMPTY, LSR_THR_EMPTY | LSR_TX_EMPTY, TX_STALL_US)) {
            tty_tx_stalled = true;
            tty_tx_cut = p != s;
            return;
        }
        uart_write(UART_DATA, (uint8_t)*p);
    }
}

// What a VT100 can show of a code page 437 character.
static char tty_translate(uint8_t ch)
{
    if (ch >= 0x20 && ch <= 0x7F) {
        return (char)ch;
    }
    switch (ch) {
    case 0xB3: return '|';
    case 0xC1:
    case 0xC2:
    case 0xC4: return '-';
    case 0xF8: return '*';
    default: return '?';
    }
}

void tty_send_region(int row1, int col1, int row2, int col2)
{
    if (row1 < 0 || col1 < 0 || row2 > SCREEN_ROWS - 1 || col2 > SCREEN_COLS - 1 || row1 > SCREEN_ROWS - 1 ||
        col1 > SCREEN_COLS - 1) {
        return;
    }
    enum { VIDEO_UNKNOWN, VIDEO_NORMAL, VIDEO_REVERSE } video = VIDEO_UNKNOWN;
    char number[12];
    char line[SCREEN_COLS + 1];
    for (int r = row1; r <= row2; r++) {
        tty_send_string("\x1b[");
        tty_send_string(itoa(r + 1, number));
        tty_send_string(";");
        tty_send_string(itoa(col1 + 1, number));
        tty_send_string("H");
        int n = 0;
        for (int c = col1; c <= col2; c++) {
            const screen_cell &cell = shadow_buffer[r][c];
            bool reverse_video = ((cell.attr >> 4) & 0x07) != palette[PAL_MAIN_BG];
            auto wanted = reverse_video ? VIDEO_REVERSE : VIDEO_NORMAL;
            if (wanted != video) {
                line[n] = '\0';
                tty_send_string(line);
                n = 0;
                tty_send_string(reverse_video ? "\x1b[7m" : "\x1b[0m");
                video = wanted;
            }
            line[n++] = tty_translate(cell.ch);
        }
        line[n] = '\0';
        tty_send_string(line);
    }
    if (tty_new_line) {
        tty_send_string("\n");
    }
}

uint8_t tty_get_char(int n)
{
    if (!tty_ready) {
        return 0;
    }
    int32_t t = n > 0 ? n * tty_char_time_us : 0;
    deadline d = deadline_after_us((uint32_t)t);
    for (;;) {
        if (uart_read(UART_LSR) & LSR_DATA_READY) {
            return uart_read(UART_DATA);
        }
        if (deadline_expired(d)) {
            return 0;
        }
        cpu_relax();
    }
}
