// Keyboard input: one non-blocking call that merges the serial console, USB
// keyboards and the PS/2 controller into one small set of key codes.
//
// Codes: 0 no key; ASCII for ordinary keys (lower-case letters only); '\n'
// Enter; 27 Escape; '\b' Backspace; '\t' Tab; 'u' 'd' 'l' 'r' the arrows;
// '1'..'9', '0' also for F1..F9, F10. So every menu that says "<F1>" also
// answers to the digit key.
#pragma once

#include <stdint.h>

#include "platform/regs.h"

constexpr uint8_t KEY_NONE = 0;
constexpr uint8_t KEY_ENTER = '\n';
constexpr uint8_t KEY_ESCAPE = 27;
constexpr uint8_t KEY_BACKSPACE = '\b';
constexpr uint8_t KEY_TAB = '\t';
constexpr uint8_t KEY_UP = 'u';
constexpr uint8_t KEY_DOWN = 'd';
constexpr uint8_t KEY_LEFT = 'l';
constexpr uint8_t KEY_RIGHT = 'r';

// PS/2 controller ports and status bits.
constexpr uint16_t PS2_DATA_PORT = 0x60;
constexpr uint16_t PS2_STATUS_PORT = 0x64;   // reads status, writes commands
constexpr uint8_t PS2_STATUS_OUTPUT_FULL = 0x01;
constexpr uint8_t PS2_STATUS_INPUT_FULL = 0x02;
constexpr uint8_t PS2_STATUS_AUX_DATA = 0x20;
constexpr uint8_t PS2_CMD_READ_CONFIG = 0x20;
constexpr uint8_t PS2_CONFIG_AUX_DISABLED = 0x20;
// The controller as one register block from the data port on: register 0
// data, register 4 status (read) and command (write).
constexpr uint32_t PS2_REG_DATA = 0;
constexpr uint32_t PS2_REG_STATUS = PS2_STATUS_PORT - PS2_DATA_PORT;
// How long keyboard_init waits for the controller at each step.
constexpr uint32_t PS2_WAIT_US = 10000;

// The PS/2 controller's registers: the PC's fixed ports. Host tests put a
// scripted controller here.
extern reg_io ps2_io;

// Set by keyboard_init: data from the auxiliary (mouse) port is dropped.
extern bool ps2_ignore_aux;
// An 0xE0 prefix was read; the next byte is a grey (extended) key.
extern bool ps2_extended;

// Chooses the keyboard sources (keyboard_types) and reads the PS/2
// controller's configuration. Once, after the serial console and the USB host
// controllers can be used.
void keyboard_init(void);

// The next key, or 0. Never waits longer than a few serial character times.
uint8_t get_key(void);

// Translations of one scancode (set 1 make code) and one USB keyboard usage
// code; 0 for codes without a key.
uint8_t ps2_key_code(uint8_t scancode);
uint8_t usb_key_code(uint8_t usage);

// Hooks for the USB keyboard source. While the USB area is absent they find
// nothing and give no key, and get_key uses only the serial console and PS/2.
// The USB start-up sets them to find_usb_keyboards and get_usb_keycode
// (argument of the first: true when USB is the only keyboard source). Set
// them to image functions only (never null), so that program moves keep them
// right.
extern void (*keyboard_usb_find_hook)(bool usb_only);
extern uint8_t (*keyboard_usb_key_hook)(void);
