// The entry code's symbols that the test control uses. These repeat the
// declarations of boot/boot.h, which does not compile yet (FIXME: include
// boot/boot.h instead once it builds).
#pragma once

#include <stdint.h>

#ifdef KV_HOST
// The C run-time of the host owns _start.
#define _start kv_start
#endif

extern "C" char _start[], _stacks[];
extern "C" char startup[];
extern "C" uint32_t use_long_mode;
extern "C" uint64_t pml4[512];
extern "C" uint64_t pdp[512];
extern "C" uint64_t pd0[512], pd1[512], pd2[512], pd3[512];
extern "C" uintptr_t boot_params_addr;

#ifndef MAX_CPUS
#define MAX_CPUS 512
#endif
#ifndef BSP_STACK_SIZE
#define BSP_STACK_SIZE 0x4000u
#endif
#ifndef AP_STACK_SIZE
#define AP_STACK_SIZE 0x800u
#endif

// CPU n's 16 local bytes: the top of its stack block (CPU 0 owns 16 KiB,
// every further CPU 2 KiB).
static inline uintptr_t engine_local_bytes(int cpu)
{
    return (uintptr_t)_stacks + 0x3FF0u + (uintptr_t)cpu * AP_STACK_SIZE;
}
