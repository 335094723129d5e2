// The handler of every exception vector and the NMI: resumes the two
// expected cases (NMI wake-up from a halting wait, RDMSR of a missing MSR)
// and reports anything else with the full register state.
#pragma once

#include <stdint.h>

#include "boot/boot.h"

extern const char *const exception_names[20];

// Without a key, an unattended run (one that ends by itself after
// maxpasses) reboots after this long from an interrupt report or a fatal
// start-up failure, so a rig sees the machine come back instead of one
// that stalls with nothing more on its log.
constexpr uint32_t UNATTENDED_REBOOT_WAIT_US = 10000000;

// Waits for a key and reboots; unattended, at the latest after
// UNATTENDED_REBOOT_WAIT_US. Returns only when reboot does (host tests).
void reboot_after_key(bool unattended);

// Where a report goes besides the screen: the serial log, while it runs,
// writes it as an event of its own (`type_name` the exception's name, null
// for vectors without one; `cr2` the faulting address of a page fault;
// `cpu` the reporting CPU) and answers true when the run ends on its own
// (maxpasses): then the report reboots after at most
// UNATTENDED_REBOOT_WAIT_US without a key.
typedef bool (*interrupt_log_fn)(const trap_regs *regs, const char *type_name, uint32_t cr2, int cpu);
void interrupt_set_log(interrupt_log_fn log);

#ifdef KV_HOST
// Host tests place the code and stack bytes that the handler inspects in a
// buffer; 32-bit addresses in the frame are offsets into it.
extern uintptr_t interrupt_memory_base;
#endif
