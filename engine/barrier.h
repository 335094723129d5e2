// CPU synchronisation: barriers on which the CPUs meet, and the one-byte spin
// lock that serialises error reports and trace lines. The objects live in the
// low-memory page of the CPU start-up code, outside the image and outside
// tested memory, so they survive program moves.
#pragma once

#include <stdint.h>

struct barrier_t {
    int32_t flag_num;      // this barrier's byte in every CPU's local flag area
    int32_t num_threads;   // CPUs the barrier waits for
    int32_t count;         // CPUs still to arrive in this round (locked decrement)
};
static_assert(sizeof(barrier_t) == 12);

typedef uint8_t spinlock_t;   // 0 free, 1 held

#define NUM_LOCAL_FLAGS 16

extern int local_bytes_used;

int allocate_local_flag(void);
barrier_t *smp_alloc_barrier(int num_threads);
spinlock_t *smp_alloc_mutex(void);
void barrier_init(barrier_t *b, int num_threads);
void barrier_reset(barrier_t *b, int num_threads);
void barrier_spin_wait(barrier_t *b);
void barrier_halt_wait(barrier_t *b);

// The barrier wait a caller picks from power_save: halting from `halt_level`
// up, spinning below it.
void barrier_wait_at(barrier_t *b, uint32_t halt_level);

void spin_lock(spinlock_t *lock);
bool spin_try_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);

// Byte `flag` of CPU `cpu`'s local flag area in the running image.
volatile uint8_t *barrier_local_flag(int cpu, int flag);

// Locked decrement of *count; when it did not reach zero, halts until the
// next interrupt. Returns true for the last arriver (who does not halt).
// In the image this is a fixed instruction sequence that the NMI handler
// recognises (barrier_x86.cpp).
extern "C" bool barrier_dec_and_halt(volatile uint32_t *count, volatile uint8_t *my_flag);
