// Routines and globals that the platform code and CPU identification use but
// other areas define. The integrator reconciles these with the owners' headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// engine/ (memory windows): virtual address of physical `base`, or 0 when it
// cannot be mapped. `early` marks a start-up-only mapping.
uintptr_t map_region(uint32_t base, size_t size, bool early);

// boot/ (entry code): the program's main GDT, which the CPU start-up code
// loads before entering `startup` in protected mode.
extern "C" char gdt[];

