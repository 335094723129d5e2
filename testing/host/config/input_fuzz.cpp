// libFuzzer target for the two parsers of outside input in config/: the boot
// command line and the serial key decoder, on the whole program with the
// UART scripted through the host port substitute.
//
// The first input byte picks the parser; the rest is the line or the bytes
// the terminal sends.
#include <stdint.h>
#include <stddef.h>

#include <vector>

#include "config/keyboard.h"
#include "config/options.h"
#include "display/tty.h"
#include "support/hw_host.h"

namespace {

// UART registers (offsets from the base port) and line status bits.
constexpr uint16_t UART_DATA = 0, UART_LSR = 5;
constexpr uint32_t LSR_DATA_READY = 0x01, LSR_IDLE = 0x60;

const uint8_t *serial_data;
size_t serial_left;

void script_uart()
{
    hw_host_reset();
    hw_host().port_read = [](uint16_t port, int) -> uint32_t {
        if (port == tty_address + UART_LSR) {
            return LSR_IDLE | (serial_left ? LSR_DATA_READY : 0);
        }
        if (port == tty_address + UART_DATA && serial_left) {
            serial_left--;
            return *serial_data++;
        }
        return 0xFF;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    script_uart();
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
    tty_address = 0x3F8;
    tty_baud_rate = 115200;
    enable_tty = true;
    keyboard_types = 0;
    tty_init();
    serial_data = data + 1;
    serial_left = size - 1;
    size_t calls = 0;
    while (serial_left) {
        get_key();
        if (++calls > size) {
            __builtin_trap();
        }
    }
    hw_host().log.clear();
    return 0;
}
