// libFuzzer target for the two parsers of outside input in config/: the boot
// command line and the serial key decoder, on the whole program with a
// scripted UART behind the console's register-access object.
//
// The first input byte picks the parser; the rest is the line or the bytes
// the terminal sends.
#include <stdint.h>
#include <stddef.h>

#include <vector>

#include "config/cmdline.h"
#include "config/keyboard.h"
#include "config/options.h"
#include "display/tty.h"
#include "platform/regs.h"

namespace {

// UART registers and line status bits.
constexpr uint32_t UART_DATA = 0, UART_IER = 1, UART_LSR = 5;
constexpr uint32_t LSR_DATA_READY = 0x01, LSR_IDLE = 0x60;

struct fuzz_uart {
    const uint8_t *data;
    size_t left;
    uint8_t ier;
};

uint32_t uart_read(void *ctx, uint32_t offset, unsigned)
{
    auto *u = static_cast<fuzz_uart *>(ctx);
    switch (offset) {
    case UART_DATA:
        if (!u->left) {
            return 0;
        }
        u->left--;
        return *u->data++;
    case UART_IER: return u->ier;
    case UART_LSR: return LSR_IDLE | (u->left ? LSR_DATA_READY : 0);
    default: return 0;
    }
}

void uart_write(void *ctx, uint32_t offset, unsigned, uint32_t value)
{
    if (offset == UART_IER) {
        static_cast<fuzz_uart *>(ctx)->ier = (uint8_t)value;
    }
}

const reg_hook_ops UART_OPS = {uart_read, uart_write};

// The console keeps its register-access object after the input is done.
fuzz_uart uart;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] & 1) {
        // The command line: scanned with the size limit the input gives (no
        // terminating zero), and the configuration must stay within its
        // value sets.
        std::vector<char> line(data + 1, data + size);
        config_parse_cmdline(line.data(), (uint32_t)line.size());
        if (error_mode > 5 || cpu_mode > 2 || power_save > 2 || keyboard_types > 3 ||
            (usb_init_options & ~0x3Fu) || tty_update_period < 2 || tty_update_period > 5) {
            __builtin_trap();
        }
        return 0;
    }
    // Serial keys: every call consumes at least one byte, so the loop ends.
    uart = fuzz_uart{nullptr, 0, 0};
    tty_baud_rate = 115200;
    enable_tty = false;   // no screen set-up sent to the scripted UART
    if (!tty_attach(reg_io_hook(&UART_OPS, &uart), 1843200)) {
        __builtin_trap();
    }
    enable_tty = true;
    keyboard_types = 0;
    uart.data = data + 1;
    uart.left = size - 1;
    size_t calls = 0;
    while (uart.left) {
        get_key();
        if (++calls > size) {
            __builtin_trap();
        }
    }
    return 0;
}
