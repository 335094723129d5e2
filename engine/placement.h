// Program placement: the two homes of the program (below and at or above
// 4 MiB) and the moves between them, so that neither part of memory is
// tested while the program sits in it.
#pragma once

#include <stdint.h>

#define LOW_HOME_MIN 0x1000u
#define LOW_HOME_MAX 0x400000u
#define HIGH_HOME_MIN 0x400000u
#define HIGH_HOME_MAX 0x80000000u

// Highest CPU number counted as enabled at start-up (its stack block is the
// last one the program needs).
extern int highest_enabled_cpu;

// Image plus a 16 KiB stack for CPU 0 and 2 KiB for every further CPU up to
// highest_enabled_cpu.
uint32_t program_size(void);
// Where the image runs now.
uint32_t program_base(void);

bool is_usable_range(uint32_t addr, uint32_t size);
bool find_load_addr(uint32_t *load_addr, uint32_t size, uint32_t min, uint32_t max);

// Chooses low_load_addr and high_load_addr and traces them; false when no
// home fits (the failure has already been traced).
bool choose_load_addrs(void);

// Start-up placement: chooses the homes; when none fits, shows why (on the
// screen and in the log), waits for a key and reboots. Returns false only if
// the reboot failed.
bool place_program(void);

// Where the early move goes: the low home, or the high one if the low home
// overlaps the running image.
uint32_t early_move_target(uint32_t size);

// Copies the image to target. With keep_flags every CPU's local flag area is
// copied to the same place relative to the copy, otherwise it is cleared
// there.
void program_copy(uint32_t target, bool keep_flags);
// The same for an image of `image` bytes at src, its stacks following it.
void program_copy_to(uint8_t *dst, const uint8_t *src, uint32_t image, bool keep_flags);

// The start-up move, made before the other CPUs start when the firmware
// loaded the program outside usable RAM. Does not return.
[[noreturn]] void early_move(void);

// Every CPU of the control loop calls this together. Does not return: all
// CPUs continue in the copy at `startup`.
[[noreturn]] void move_program(uint32_t target, int my_cpu);

// Jumps to the entry `startup` of the copy at target with that address in
// EDI (move_x86.cpp).
[[noreturn]] void program_enter(uint32_t target);
