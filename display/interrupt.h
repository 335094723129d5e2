// The handler of every exception vector and the NMI: resumes the two
// expected cases (NMI wake-up from a halting wait, RDMSR of a missing MSR)
// and reports anything else with the full register state.
#pragma once

#include <stdint.h>

extern const char *const exception_names[20];

#ifdef KV_HOST
// Host tests place the code and stack bytes that the handler inspects in a
// buffer; 32-bit addresses in the frame are offsets into it.
extern uintptr_t interrupt_memory_base;
#endif
