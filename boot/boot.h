// What the entry code offers the rest of the program: the image's own
// symbols, the initial page tables, per-CPU stack layout and the frame that
// the common interrupt entry hands to `interrupt`.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

// Image symbols (run-time addresses; the image is linked at 0).
extern "C" char _start[], _etext[], _edata[], _bss[], _stacks[], _end[];
extern "C" char startup[];                    // common 32-bit entry: EDI = its own address
extern "C" char ap_trampoline[], ap_trampoline_end[];
// The main GDT, which the CPU start-up code loads before entering `startup`
// in protected mode.
extern "C" char gdt[];

// Entry state words.
extern "C" uint32_t startup_lock;
extern "C" uint32_t first_boot;
extern "C" uint32_t use_long_mode;

// Initial page tables, 4 KiB each. pdp entries 0..3 point at pd0..pd3; each
// page directory maps 1 GiB with 2 MiB pages (identity 0..4 GiB).
extern "C" uint64_t pml4[512];
extern "C" uint64_t pdp[512];
extern "C" uint64_t pd0[512], pd1[512], pd2[512], pd3[512];

// Per-CPU stacks: CPU 0 owns the first 16 KiB, CPU n > 0 the 2 KiB block at
// _stacks + 0x3800 + n * 0x800. The initial stack pointer leaves 16 local
// bytes at the top of each block; the block's first word is the canary.
#define BSP_STACK_SIZE 0x4000u
#define AP_STACK_SIZE 0x800u
#define MAX_CPUS 512
#define LOCALS_SIZE 16u
static inline uintptr_t cpu_stack_block(int cpu)
{
    return cpu == 0 ? (uintptr_t)_stacks : (uintptr_t)_stacks + 0x3800u + (uintptr_t)cpu * AP_STACK_SIZE;
}
static inline uintptr_t cpu_local_bytes(int cpu)
{
    return (uintptr_t)_stacks + 0x3FF0u + (uintptr_t)cpu * AP_STACK_SIZE;
}

// What the common interrupt entry passes to `interrupt`, lowest address first.
struct trap_regs {
    uint32_t ds, es, ss;
    uint32_t eax, ebx, ecx, edx, edi, esi;
    uint32_t reti, retcs;     // return EIP and CS of the internal far call
    uint32_t esp;             // interrupted stack pointer (just above the CPU's frame)
    uint32_t ebp;
    uint32_t vect;
    uint32_t code;            // error code, 0 when the vector has none
    uint32_t eip, cs, eflags;
};
static_assert(sizeof(trap_regs) == 18 * 4);

// Vector number used when `main` returns (which it never should).
#define TRAP_MAIN_RETURNED 0x101

// Called by the entry code for every exception and the NMI.
extern "C" void interrupt(trap_regs *regs);

// UEFI set-up: returns the boot parameters record to start with; does not
// return on failure.
extern "C" boot_params *efi_setup(uintptr_t image_handle, uintptr_t system_table, boot_params *bp);

// Self-relocation: applies the image's R_386_RELATIVE records for the
// current load address; does nothing when the image has not moved.
extern "C" void reloc(void);
