#include "platform/stack_guard.h"

#include "boot/boot.h"
#include "platform/smp.h"

uint8_t canary_armed[512];

void stack_canary_arm(int cpu)
{
    if (cpu < 0 || cpu >= MAX_CPUS) return;
    *(volatile uint32_t *)cpu_stack_block(cpu) = STACK_CANARY;
    canary_armed[cpu] = 1;
}

void stack_canary_disarm_all(void)
{
    for (int i = 0; i < MAX_CPUS; i++) canary_armed[i] = 0;
}

int stack_canary_check(void)
{
    int n = num_available_cpus < MAX_CPUS ? num_available_cpus : MAX_CPUS;
    for (int i = 0; i < n; i++) {
        if (canary_armed[i] && *(volatile uint32_t *)cpu_stack_block(i) != STACK_CANARY) return i;
    }
    return -1;
}
