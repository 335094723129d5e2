// The one-byte spin lock (error_mutex).
#include "engine/barrier.h"

#include "platform/hw.h"

bool spin_try_lock(spinlock_t *lock)
{
    // The byte lock shares its 32-bit word with neighbours carved from the
    // same area, so the exchange works on the byte alone.
    return atomic_xchg8((volatile uint8_t *)lock, 1) == 0;
}

void spin_lock(spinlock_t *lock)
{
    while (!spin_try_lock(lock)) {
        while (*(volatile spinlock_t *)lock != 0) cpu_relax();
    }
}

void spin_unlock(spinlock_t *lock)
{
    fence_full();
    *(volatile spinlock_t *)lock = 0;
}
