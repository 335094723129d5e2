// Running a function on another stack: the error report, which reaches the
// display and the serial line, runs on a stack of its own instead of on top
// of the test that found the error (an application processor has 2 KiB).
#pragma once

#include <stdint.h>

typedef void (*stack_fn)(void *arg);

#ifndef KV_HOST
// Calls fn(arg) with the stack pointer at top (16-byte aligned, the first
// byte above the stack) and returns on the caller's stack.
extern "C" void run_on_stack(stack_fn fn, void *arg, void *top);
#else
// The host tests run on their thread's own stack.
static inline void run_on_stack(stack_fn fn, void *arg, void *)
{
    fn(arg);
}
#endif
