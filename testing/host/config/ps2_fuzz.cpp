// libFuzzer target for the PS/2 keyboard path: keyboard_init's controller
// set-up and get_key's scancode decoder, against a scripted controller whose
// every answer comes from the input.
//
// Input: byte 0 holds options (bit 0: the input also answers keyboard_init);
// then (status, data) pairs, one per look at the controller: a status read
// shows the pair's status, and takes the pair when it has no output for the
// program; with output, the data read takes it.
// Oracle: each get_key call takes exactly one pair, never reads data that the
// status did not offer, and gives only codes of the keyboard (or 0);
// keyboard_init comes to an end on any answers.
#include <stddef.h>
#include <stdint.h>

#include "config/keyboard.h"
#include "config/options.h"
#include "platform/regs.h"
#include "platform/timers.h"
#include "support/hw_host.h"

namespace {

struct fuzz_controller {
    const uint8_t *pairs;
    size_t left;          // pairs not taken yet
    bool offered;         // the last status read offered output
    bool data_unoffered;  // data was read without an offer
};

fuzz_controller ctl;

uint32_t ctl_read(void *, uint32_t reg, unsigned)
{
    if (ctl.left == 0) {
        ctl.offered = false;
        return 0x1C;   // idle: nothing to read, ready for commands
    }
    if (reg == PS2_REG_STATUS) {
        uint8_t status = ctl.pairs[0];
        ctl.offered = status & PS2_STATUS_OUTPUT_FULL;
        if (!ctl.offered) {
            ctl.pairs += 2;
            ctl.left--;
        }
        return status;
    }
    if (!ctl.offered) {
        ctl.data_unoffered = true;
    }
    uint8_t data = ctl.pairs[1];
    ctl.pairs += 2;
    ctl.left--;
    ctl.offered = false;
    return data;
}

void ctl_write(void *, uint32_t, unsigned, uint32_t) {}

const reg_hook_ops CTL_OPS = {ctl_read, ctl_write};

bool is_keyboard_code(uint8_t k)
{
    if (k == 0 || k == KEY_UP || k == KEY_DOWN || k == KEY_LEFT || k == KEY_RIGHT) {
        return true;
    }
    for (int code = 0; code < 0x100; code++) {
        if (ps2_key_code((uint8_t)code) == k) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // Waits on a clock that moves a millisecond per look, so a controller
    // that never gets ready costs a few reads, not ten real milliseconds.
    hw_host_reset();
    clks_per_msec = 1000;
    hw_host().tsc_step = 1000;
    enable_tty = false;
    keyboard_types = KEYBOARD_LEGACY;
    ps2_extended = false;
    ps2_io = reg_io_hook(&CTL_OPS, nullptr);
    ctl = fuzz_controller{data + 1, (size - 1) / 2, false, false};

    if (data[0] & 1) {
        keyboard_init();   // must end; it may take any number of pairs
        ctl.data_unoffered = false;
    }
    while (ctl.left != 0) {
        size_t before = ctl.left;
        uint8_t key = get_key();
        if (before - ctl.left != 1 || ctl.data_unoffered || !is_keyboard_code(key)) {
            __builtin_trap();
        }
    }
    ps2_io = reg_io_port(PS2_DATA_PORT);
    return 0;
}
