// The configuration globals.
//
// Every setting the user can change, from the boot command line or from the
// menu, is one of the globals below. They are constant-initialised data (the
// image runs no constructors), defined with their defaults in options.cpp;
// `config_init` (config/cmdline.h) sets the few that depend on the machine
// and then applies the command line.
//
// Only config/ writes them. Other areas that learn something the settings
// must follow call one of the config_* routines at the end of the globals.
#pragma once

#include <stdint.h>

#include "boot/boot.h"   // MAX_CPUS

// Serial console and serial log.
extern uint32_t tty_address;        // I/O port base (<= 0xFFFF) or physical address of an MMIO UART; 0x3F8
extern uint32_t tty_baud_rate;      // 115200
extern uint32_t tty_update_period;  // seconds between serial refreshes of the progress lines; 2
extern uint32_t tty_mmio_stride;    // byte distance between MMIO UART registers; 4
extern uint32_t tty_mmio_ref_clk;   // input clock of an MMIO UART in Hz; 48000000
extern bool enable_tty;             // mirror the screen on the serial console; false
extern bool enable_tty_log;         // write the machine-readable log instead; false
extern bool tty_new_line;           // line feed after each region sent; false
extern int32_t log_max_passes;      // pass limit of the serial log; 0

// Run behaviour.
extern uint32_t power_save;         // 0 off, 1 low, 2 high; 2
extern bool pause_at_start;         // wait for the user before testing; true
extern bool enable_mch_read;        // read memory-controller timings; true
extern bool enable_bench;           // measure cache and memory speeds; true
extern bool enable_spd_crc;         // verify SPD checksums; true
extern bool enable_sm;              // board and module information; true
extern bool enable_temp_ram;        // DDR5 module temperatures (menu only); true
extern bool enable_temp_cpu;        // CPU temperature (menu only); true
extern bool enable_big_status;      // PASS/FAIL banner; true
extern bool smp_enabled;            // use all CPUs; true
extern bool exclude_ecores;         // leave efficiency cores out (menu only); true
extern bool dark_mode;              // black instead of blue backgrounds; false
extern bool enable_ecc_polling;     // the user's request for ECC polling; false
extern bool enable_numa;            // place work by NUMA node; false
extern bool enable_trace;           // start-up trace lines; false
extern uint32_t keyboard_types;     // KEYBOARD_* bits; 0 lets keyboard_init choose
extern uint32_t usb_init_options;   // USB_OPT_* bits (below); 0
extern uint32_t error_mode;         // error display mode, ERROR_MODE_* of errors/; 2
extern uint32_t cpu_mode;           // 0 parallel, 1 sequential, 2 round robin; 0

// The CPUs to test, one CPU_STATE_* byte of platform/smp.h per CPU: chosen
// by config_init and the menu (ENABLED or DISABLED); each started CPU marks
// itself RUNNING, which the start-up of the other CPUs waits for.
extern volatile uint8_t cpu_state[MAX_CPUS];

// The address range to test, set by config_init and the menu, read by the
// control loop.
extern uint32_t pm_limit_lower;     // first page to test; 0
extern uint32_t pm_limit_upper;     // page one past the last to test; end of pm_map
extern uint32_t num_pages_to_test;  // pages of pm_map inside the limits

// 0, or the number of characters of the boot command line that were read
// when the line was cut (by the loader at the declared limit, or by the
// scan): set by config_init and shown as a start-up note.
extern uint32_t cmdline_cut_at;

// Run-time changes that other areas ask of the settings.
// The CPU temperature cannot be read on this machine: it is not shown, and
// not read again.
void config_cpu_temp_unavailable(void);
// The user dismissed the PASS/FAIL banner: it is not shown again in this run.
void config_big_status_dismissed(void);
// The firmware names no proximity domains: work is not placed by NUMA node.
void config_numa_unavailable(void);
// A start-up failure is shown in trace lines, whatever the options said.
void config_force_trace(void);
// A started CPU has arrived in main (CPU_STATE_RUNNING).
void config_cpu_arrived(int cpu);
// An efficiency core left out of testing at its start (CPU_STATE_DISABLED).
void config_cpu_excluded(int cpu);

// keyboard_types bits.
constexpr uint32_t KEYBOARD_LEGACY = 1;
constexpr uint32_t KEYBOARD_USB = 2;

// usb_init_options bits, set by the "usbinit", "noehci" and "usbdebug"
// options and read by the USB start-up.
constexpr uint32_t USB_OPT_RESET_AFTER_8 = 0x01;   // "usbinit=2": reset the port again after the 8-byte descriptor read
constexpr uint32_t USB_OPT_NO_EHCI = 0x02;         // "noehci": EHCI left alone, companions keep their devices
constexpr uint32_t USB_OPT_EARLY_8 = 0x04;         // "usbinit=1": the 8-byte read before SET_ADDRESS at every speed
constexpr uint32_t USB_OPT_DEBUG = 0x08;           // "usbdebug": wait for a key after probing
constexpr uint32_t USB_OPT_DEBUG_HUB = 0x10;       // "usbdebug=hub": show hub endpoint descriptors
constexpr uint32_t USB_OPT_DEBUG_KBD = 0x20;       // "usbdebug=kbd": show interface and endpoint descriptors
