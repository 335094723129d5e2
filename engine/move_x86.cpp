// Entering a moved copy of the program.
#include "boot/boot.h"
#include "engine/placement.h"

void program_enter(uint32_t target)
{
    uint32_t entry = target + (uint32_t)((uintptr_t)startup - (uintptr_t)_start);
    // The entry code expects its own run-time address in EDI; it sets up
    // this CPU's stack in the copy, applies the relocations and calls main.
    __asm__ __volatile__("jmp *%%edi" : : "D"(entry) : "memory");
    __builtin_unreachable();
}
