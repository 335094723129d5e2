// The serial console: one 8250/16550 UART at an I/O port or memory-mapped,
// used as a VT100 mirror of the screen and as a key source.
#pragma once

#include <stdint.h>

extern bool tty_ready;
extern bool tty_is_mmio;
extern uint32_t tty_reg_stride;
extern uint32_t tty_clock;
extern int32_t tty_char_time_us;

void tty_init(void);
void tty_send_string(const char *s);
void tty_send_region(int row1, int col1, int row2, int col2);
uint8_t tty_get_char(int n);

// UART register access: a byte port or a byte of memory.
uint8_t uart_read(int reg);
void uart_write(int reg, uint8_t value);
