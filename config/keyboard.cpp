// Keyboard input: serial VT100 keys, USB usage codes and PS/2 scancodes.
#include "config/keyboard.h"

#include "boot/boot_params.h"
#include "config/options.h"
#include "display/tty.h"
#include "platform/regs.h"

reg_io ps2_io = reg_io_port(PS2_DATA_PORT);
bool ps2_ignore_aux = false;
bool ps2_extended = false;

namespace {

void no_usb_find(bool) {}
uint8_t no_usb_key(void) { return 0; }

}  // namespace

// Image functions from the start, never null: the image's relocation records
// then cover the two pointers, and a program move adjusts whatever function
// the USB start-up put there. A pointer that starts null has no record and
// would keep pointing into the old copy of the program.
void (*keyboard_usb_find_hook)(bool usb_only) = no_usb_find;
uint8_t (*keyboard_usb_key_hook)(void) = no_usb_key;

namespace {

constexpr uint8_t ESC = 27;

// Scancode set 1 make codes 0x00-0x53.
constexpr uint8_t PS2_LAST_MAKE_CODE = 0x53;
constexpr uint8_t PS2_EXTENDED_PREFIX = 0xE0;

struct ps2_table {
    uint8_t key[PS2_LAST_MAKE_CODE + 1];
};

constexpr ps2_table make_ps2_table()
{
    ps2_table t{};
    auto run = [&t](int first, const char *keys) {
        for (int i = 0; keys[i]; i++) {
            t.key[first + i] = (uint8_t)keys[i];
        }
    };
    t.key[0x01] = ESC;
    run(0x02, "1234567890-+");
    t.key[0x0E] = '\b';
    t.key[0x0F] = '\t';
    run(0x10, "qwertyuiop[]");
    t.key[0x1C] = '\n';
    run(0x1E, "asdfghjkl;'`");
    run(0x2B, "\\zxcvbnm,./");
    t.key[0x37] = '*';
    t.key[0x39] = ' ';
    run(0x3B, "1234567890");   // F1-F10
    t.key[0x48] = 'u';
    t.key[0x4A] = '-';
    t.key[0x4B] = 'l';
    t.key[0x4D] = 'r';
    t.key[0x4E] = '+';
    t.key[0x50] = 'd';
    return t;
}
constexpr ps2_table PS2_KEYS = make_ps2_table();
static_assert(PS2_KEYS.key[0x0D] == '+' && PS2_KEYS.key[0x29] == '`' && PS2_KEYS.key[0x35] == '/');
static_assert(PS2_KEYS.key[0x44] == '0' && PS2_KEYS.key[0x1A] == '[');

// USB HID keyboard usage codes 0x01-0x64.
constexpr uint8_t USB_LAST_USAGE = 0x64;

struct usb_table {
    uint8_t key[USB_LAST_USAGE + 1];
};

constexpr usb_table make_usb_table()
{
    usb_table t{};
    auto run = [&t](int first, const char *keys) {
        for (int i = 0; keys[i]; i++) {
            t.key[first + i] = (uint8_t)keys[i];
        }
    };
    run(0x04, "abcdefghijklmnopqrstuvwxyz1234567890");
    t.key[0x28] = '\n';
    t.key[0x29] = ESC;
    t.key[0x2A] = '\b';
    t.key[0x2B] = '\t';
    run(0x2C, " -+[]\\#;'`,./");
    run(0x3A, "1234567890");   // F1-F10
    run(0x4F, "rldu");         // arrows right, left, down, up
    run(0x54, "/*-+\n");       // keypad / * - + Enter
    t.key[0x5A] = 'd';         // keypad 2
    t.key[0x5C] = 'l';         // keypad 4
    t.key[0x5E] = 'r';         // keypad 6
    t.key[0x60] = 'u';         // keypad 8
    t.key[0x64] = '\\';        // non-US backslash
    return t;
}
constexpr usb_table USB_KEYS = make_usb_table();
static_assert(USB_KEYS.key[0x1D] == 'z' && USB_KEYS.key[0x27] == '0' && USB_KEYS.key[0x38] == '/');
static_assert(USB_KEYS.key[0x43] == '0' && USB_KEYS.key[0x58] == '\n' && USB_KEYS.key[0x39] == 0);

// The arrows of VT52 (ESC A) and ANSI (ESC [ A) cursor keys.
uint8_t arrow_key(uint8_t c)
{
    switch (c) {
    case 'A': return 'u';
    case 'B': return 'd';
    case 'C': return 'r';
    case 'D': return 'l';
    default: return 0;
    }
}

// The rest of an ESC [ <digit> ... ~ sequence (function keys F1-F10 of the
// VT220 / xterm forms).
uint8_t decode_csi_digit(uint8_t first)
{
    uint8_t b = tty_get_char(2);
    if (b == '~') {
        return 0;   // Insert, Home, Delete, ...: no code
    }
    uint8_t key = 0;
    if (first == '1') {
        if (b >= '1' && b <= '5') {
            key = b;                          // F1-F5
        } else if (b >= '7' && b <= '9') {
            key = (uint8_t)(b - 1);           // F6-F8
        }
    } else if (first == '2') {
        if (b == '0') {
            key = '9';                        // F9
        } else if (b == '1') {
            key = '0';                        // F10
        }
    }
    return tty_get_char(2) == '~' ? key : 0;
}

// One key from the serial console; *got tells whether any byte came.
uint8_t serial_key(bool *got)
{
    uint8_t c = tty_get_char(0);
    *got = c != 0;
    if (c == '\r') {
        return '\n';
    }
    if (c != ESC) {
        return c;
    }
    uint8_t c2 = tty_get_char(2);
    if (c2 == 0) {
        return ESC;
    }
    if (uint8_t arrow = arrow_key(c2)) {
        return arrow;
    }
    if (c2 == 'O') {
        uint8_t c3 = tty_get_char(2);
        if (c3 >= 'P' && c3 <= 'X') {
            return (uint8_t)('1' + (c3 - 'P'));
        }
        return c3 == 'Y' ? '0' : 0;
    }
    if (c2 == '[') {
        uint8_t c3 = tty_get_char(2);
        if (uint8_t arrow = arrow_key(c3)) {
            return arrow;
        }
        if (c3 >= '1' && c3 <= '6') {
            return decode_csi_digit(c3);
        }
    }
    return 0;
}

// Waits for a status bit to be set or clear; false when the controller
// does not get there in time (or is not there at all).
bool ps2_wait(uint8_t mask, bool want_set)
{
    return reg_wait8(ps2_io, PS2_REG_STATUS, mask, want_set ? mask : 0, PS2_WAIT_US);
}

uint8_t ps2_key(void)
{
    uint8_t status = reg_read8(ps2_io, PS2_REG_STATUS);
    if (!(status & PS2_STATUS_OUTPUT_FULL)) {
        return 0;
    }
    uint8_t code = reg_read8(ps2_io, PS2_REG_DATA);
    if ((status & PS2_STATUS_AUX_DATA) && ps2_ignore_aux) {
        return 0;
    }
    if (ps2_extended) {
        ps2_extended = false;
        switch (code) {
        case 0x48: return 'u';
        case 0x50: return 'd';
        case 0x4D: return 'r';
        case 0x4B: return 'l';
        default: return 0;
        }
    }
    if (code <= PS2_LAST_MAKE_CODE) {
        return PS2_KEYS.key[code];
    }
    if (code == PS2_EXTENDED_PREFIX) {
        ps2_extended = true;
    }
    return 0;   // key releases and other prefixes
}

bool started_by_uefi(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    return bp && bp->efi_loader_signature != 0;
}

}  // namespace

uint8_t ps2_key_code(uint8_t scancode)
{
    return scancode <= PS2_LAST_MAKE_CODE ? PS2_KEYS.key[scancode] : 0;
}

uint8_t usb_key_code(uint8_t usage)
{
    return usage <= USB_LAST_USAGE ? USB_KEYS.key[usage] : 0;
}

void keyboard_init(void)
{
    if (keyboard_types == 0) {
        keyboard_types = started_by_uefi() ? KEYBOARD_LEGACY | KEYBOARD_USB : KEYBOARD_LEGACY;
    }
    if ((keyboard_types & KEYBOARD_USB) && keyboard_usb_find_hook) {
        keyboard_usb_find_hook(keyboard_types == KEYBOARD_USB);
    }
    if (keyboard_types & KEYBOARD_LEGACY) {
        if (!ps2_wait(PS2_STATUS_INPUT_FULL, false)) {
            return;
        }
        reg_write8(ps2_io, PS2_REG_STATUS, PS2_CMD_READ_CONFIG);
        if (!ps2_wait(PS2_STATUS_OUTPUT_FULL, true)) {
            return;
        }
        uint8_t config = reg_read8(ps2_io, PS2_REG_DATA);
        ps2_ignore_aux = !(config & PS2_CONFIG_AUX_DISABLED);
    }
}

uint8_t get_key(void)
{
    if (enable_tty) {
        bool got = false;
        uint8_t key = serial_key(&got);
        if (got) {
            return key;
        }
    }
    if ((keyboard_types & KEYBOARD_USB) && keyboard_usb_key_hook) {
        uint8_t usage = keyboard_usb_key_hook();
        if (usage >= 1 && usage <= USB_LAST_USAGE) {
            return USB_KEYS.key[usage];
        }
    }
    if (keyboard_types & KEYBOARD_LEGACY) {
        return ps2_key();
    }
    return 0;
}
