// The entry code's symbols that the test control uses, and the position of
// a CPU's local bytes (the barrier flags) in the running image.
#pragma once

#include <stdint.h>

#include "boot/boot.h"

static inline uintptr_t engine_local_bytes(int cpu)
{
    return cpu_local_bytes(cpu);
}
