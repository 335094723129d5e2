// The serial console: one 8250/16550 UART at an I/O port or memory-mapped,
// used as a VT100 mirror of the screen and as a key source.
#pragma once

#include <stdint.h>

#include "platform/regs.h"

extern bool tty_ready;
extern bool tty_is_mmio;
extern uint32_t tty_reg_stride;
extern uint32_t tty_clock;
extern int32_t tty_char_time_us;
// The console UART's registers, chosen once by tty_init: I/O ports, or
// memory-mapped bytes tty_reg_stride apart. No device until then, and when
// nothing answered at the configured address.
extern reg_io tty_io;
// The transmitter stayed busy past the limit of one character: sending is
// dropped until it is found empty again. tty_tx_cut: a string was cut in the
// middle when it stalled.
extern bool tty_tx_stalled;
extern bool tty_tx_cut;

// Sets up the configured UART, once at start-up after config_init. Without
// an answering UART (no COM1 behind the port, a mapped address with nothing
// behind it) the console stays off: nothing is sent and no key is read.
void tty_init(void);
// Programs the UART behind `io` (input clock `clock` Hz) at tty_baud_rate,
// 8N1, polled, and makes it the console; false, with the console off, when
// the registers do not behave like an 8250/16550's.
bool tty_attach(const reg_io &io, uint32_t clock);
// Sends a NUL-terminated string, waiting for the transmitter before each
// character; gives up on a stalled transmitter (see tty_tx_stalled).
void tty_send_string(const char *s);
void tty_send_region(int row1, int col1, int row2, int col2);
uint8_t tty_get_char(int n);

// One byte register of the console UART, through tty_io.
uint8_t uart_read(int reg);
void uart_write(int reg, uint8_t value);
