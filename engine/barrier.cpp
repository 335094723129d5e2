// Barriers.
//
// Each waiter spins (or halts) on its own byte in its own CPU's local flag
// area, the topmost 16 bytes of its stack, so that waiting CPUs do not all
// hammer one cache line. The last arriver restores the count before it
// releases anybody, so a released CPU may enter the next round at once.
#include "engine/barrier.h"

#include "boot/boot.h"
#include "config/options.h"
#include "platform/hw.h"
#include "platform/smp.h"

int local_bytes_used = 0;

volatile uint8_t *barrier_local_flag(int cpu, int flag)
{
    return (volatile uint8_t *)(cpu_local_bytes(cpu) + (uintptr_t)flag);
}

int allocate_local_flag(void)
{
    if (local_bytes_used >= NUM_LOCAL_FLAGS) return -1;
    return local_bytes_used++;
}

void barrier_init(barrier_t *b, int num_threads)
{
    b->flag_num = allocate_local_flag();
    if (b->flag_num < 0) {
        // More barriers than flag bytes is a programming error; stop here.
#ifdef KV_HOST
        __builtin_trap();
#else
        __asm__ __volatile__("int3");
#endif
    }
    barrier_reset(b, num_threads);
}

barrier_t *smp_alloc_barrier(int num_threads)
{
    barrier_t *b = (barrier_t *)smp_alloc(sizeof(barrier_t));
    if (b == nullptr) return nullptr;
    barrier_init(b, num_threads);
    return b;
}

spinlock_t *smp_alloc_mutex(void)
{
    spinlock_t *p = (spinlock_t *)smp_alloc(sizeof(spinlock_t));
    if (p == nullptr) return nullptr;
    fence_full();
    *(volatile spinlock_t *)p = 0;
    return p;
}

void barrier_reset(barrier_t *b, int num_threads)
{
    if (b == nullptr) return;
    b->num_threads = num_threads;
    b->count = num_threads;
    for (int i = 0; i < num_available_cpus; i++) *barrier_local_flag(i, b->flag_num) = 0;
}

void barrier_spin_wait(barrier_t *b)
{
    if (b == nullptr || b->num_threads <= 1) return;
    volatile uint8_t *f = barrier_local_flag(smp_my_cpu_num(), b->flag_num);
    *f = 1;
    if (!atomic_dec_and_test((volatile uint32_t *)&b->count)) {
        while (*f != 0) cpu_relax();
        fence_load();
        return;
    }
    *(volatile int32_t *)&b->count = b->num_threads;
    fence_full();
    for (int i = 0; i < num_available_cpus; i++) *barrier_local_flag(i, b->flag_num) = 0;
}

void barrier_halt_wait(barrier_t *b)
{
    if (b == nullptr || b->num_threads <= 1) return;
    volatile uint8_t *f = barrier_local_flag(smp_my_cpu_num(), b->flag_num);
    *f = 1;
    // A halted waiter does not look at its flag again: the NMI that wakes it
    // ends its wait.
    if (!barrier_dec_and_halt((volatile uint32_t *)&b->count, f)) return;
    *(volatile int32_t *)&b->count = b->num_threads;
    fence_full();
    *f = 0;
    for (int i = 0; i < num_available_cpus; i++) {
        volatile uint8_t *g = barrier_local_flag(i, b->flag_num);
        if (*g == 1) {
            *g = 0;
            smp_send_nmi(i);
        }
    }
}

void barrier_wait_at(barrier_t *b, uint32_t halt_level)
{
    if (power_save >= halt_level)
        barrier_halt_wait(b);
    else
        barrier_spin_wait(b);
}

#ifdef KV_HOST
// On the host a "halted" waiter sleeps until the last arriver has cleared its
// flag, which is exactly what precedes the wake-up NMI in the image.
extern "C" bool barrier_dec_and_halt(volatile uint32_t *count, volatile uint8_t *my_flag)
{
    if (atomic_dec_and_test(count)) return true;
    cpu_halt();
    while (*my_flag != 0) cpu_relax();
    fence_load();
    return false;
}
#endif
