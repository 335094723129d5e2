// Stack-overflow guard: a canary word at the bottom of every CPU's stack block.
#pragma once

#include <stdint.h>

#define STACK_CANARY 0x65707A51u

extern uint8_t canary_armed[512];

// Writes the canary of `cpu` (below 512) and marks it armed.
void stack_canary_arm(int cpu);
void stack_canary_disarm_all(void);
// First CPU below num_available_cpus whose armed canary was overwritten, or -1.
int stack_canary_check(void);
