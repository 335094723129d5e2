#include "platform/stack_guard.h"

#include "boot/boot.h"
#include "platform/smp.h"

uint8_t canary_armed[512];
uint16_t stack_deepest[512];
// The block each CPU painted (0: none); a moved program has new, unpainted
// blocks.
static uintptr_t painted_block[512];

static uint32_t block_size(int cpu)
{
    return cpu == 0 ? BSP_STACK_SIZE : AP_STACK_SIZE;
}

// Bytes below the initial stack pointer down to the lowest word that is no
// longer paint.
static void note_depth(int cpu)
{
    uintptr_t block = cpu_stack_block(cpu);
    if (painted_block[cpu] != block) return;
    const volatile uint32_t *w = (const volatile uint32_t *)block;
    uint32_t top = block_size(cpu) - LOCALS_SIZE;
    uint32_t i = 1;
    while (i < top / 4 && w[i] == STACK_PAINT) i++;
    uint32_t depth = top - i * 4;
    if (depth > stack_deepest[cpu]) stack_deepest[cpu] = (uint16_t)depth;
}

void stack_canary_arm(int cpu)
{
    if (cpu < 0 || cpu >= MAX_CPUS) return;
    uintptr_t block = cpu_stack_block(cpu);
    *(volatile uint32_t *)block = STACK_CANARY;
    canary_armed[cpu] = 1;

    // Only on the CPU's own stack: this frame and what it calls stay above
    // the paint.
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
    if (sp <= block || sp > block + block_size(cpu)) return;
    note_depth(cpu);
    volatile uint32_t *w = (volatile uint32_t *)block;
    for (uint32_t i = 1; block + i * 4 + 128 < sp; i++) w[i] = STACK_PAINT;
    painted_block[cpu] = block;
}

void stack_canary_disarm_all(void)
{
    for (int i = 0; i < MAX_CPUS; i++) canary_armed[i] = 0;
}

int stack_canary_check(void)
{
    int n = num_available_cpus < MAX_CPUS ? num_available_cpus : MAX_CPUS;
    int hit = -1;
    for (int i = 0; i < n; i++) {
        note_depth(i);
        if (hit < 0 && canary_armed[i] && *(volatile uint32_t *)cpu_stack_block(i) != STACK_CANARY) hit = i;
    }
    return hit;
}
