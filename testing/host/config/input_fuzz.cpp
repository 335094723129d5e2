// libFuzzer target for the two parsers of outside input in config/: the boot
// command line and the serial key decoder. Not part of the test binaries
// (the build takes only *_test.cpp); build and run by hand:
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DKV_HOST=1 \
//       -I. -Itesting/host testing/host/config/input_fuzz.cpp \
//       config/options.cpp config/config_data.cpp engine/test.cpp config/keyboard.cpp \
//       display/print.cpp display/screen.cpp \
//       display/font_data.cpp testing/host/support/hw_host.cpp \
//       -o build/input_fuzz && build/input_fuzz -max_total_time=60
//
// The first input byte picks the parser; the rest is the line or the bytes.
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "boot/boot_params.h"
#include "config/keyboard.h"
#include "config/options.h"
#include "display/tty.h"
#include "engine/test.h"
#include "platform/mapping.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"

// Doubles for what the two parsers reach in other areas (the configuration
// and the test table are the real data files).
pm_map_t pm_map[MAX_MEM_SEGMENTS];
int pm_map_size;
uintptr_t boot_params_addr;

uintptr_t map_region(uint32_t, size_t, bool) { return 0; }
void usleep(uint32_t) {}
void tty_send_region(int, int, int, int) {}

static const uint8_t *serial_data;
static size_t serial_left;

uint8_t tty_get_char(int)
{
    if (!serial_left) {
        return 0;
    }
    serial_left--;
    return *serial_data++;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] & 1) {
        // The command line: scanned with the size limit the input gives, and
        // the configuration must stay within its value sets.
        std::vector<char> line(data + 1, data + size);
        config_parse_cmdline(line.data(), (uint32_t)line.size());
        if (error_mode > 5 || cpu_mode > 2 || power_save > 2 || keyboard_types > 3 ||
            (usb_init_options & ~0x3Fu) || tty_update_period < 2 || tty_update_period > 5) {
            __builtin_trap();
        }
        return 0;
    }
    // Serial keys: every call consumes at least one byte, so the loop ends.
    enable_tty = true;
    keyboard_types = 0;
    serial_data = data + 1;
    serial_left = size - 1;
    size_t calls = 0;
    while (serial_left) {
        get_key();
        if (++calls > size) {
            __builtin_trap();
        }
    }
    return 0;
}
