// Stack-overflow guard: a canary word at the bottom of every CPU's stack block.
#pragma once

#include <stdint.h>

#define STACK_CANARY 0x65707A51u
// What the unused part of a block below the stack pointer is painted with,
// so that the deepest use can be read afterwards.
#define STACK_PAINT 0x5AC3F00Du

extern uint8_t canary_armed[512];
// Deepest use of each CPU's stack seen so far: bytes below its initial stack
// pointer, counted from the paint each arming leaves (0: not measured).
extern uint16_t stack_deepest[512];

// Writes the canary of `cpu` (below 512) and marks it armed. Called on that
// CPU's own stack, it also notes the depth reached since the last call and
// paints the block below the current frame again.
void stack_canary_arm(int cpu);
void stack_canary_disarm_all(void);
// First CPU below num_available_cpus whose armed canary was overwritten, or -1.
// Notes the depth every painted stack has reached so far.
int stack_canary_check(void);
