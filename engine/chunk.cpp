// Per-CPU shares of a window segment and the test cache flushes.
#include "config/options.h"
#include "engine/barrier.h"
#include "engine/dispatch.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "platform/hw.h"
#include "platform/smp.h"

void calculate_chunk(uintptr_t *start, uintptr_t *end, int my_cpu, int segment, size_t chunk_align)
{
    const vm_map_entry &seg = vm_map[segment];
    if (num_active_cpus == 1) {
        *start = (uintptr_t)seg.start;
        *end = (uintptr_t)seg.end;
        return;
    }
    int c = my_cpu < 0 ? 0 : my_cpu;
    uintptr_t divisor;
    if (enable_numa) {
        int d = smp_get_proximity_domain_idx(c);
        if (seg.proximity_domain != (uint32_t)d) {
            *start = 1;   // start above end: an empty share
            *end = 0;
            return;
        }
        divisor = used_cpus_in_proximity_domain[d];
    } else {
        divisor = (uintptr_t)num_active_cpus;
    }
    if (divisor == 0) {
        *start = 1;
        *end = 0;
        return;
    }
    uintptr_t size = (uintptr_t)seg.end - (uintptr_t)seg.start + 4;
    uintptr_t chunk = (size / divisor) & ~((uintptr_t)chunk_align - 1);
    if (chunk == 0) {
        // Less than one aligned chunk per CPU: nobody gets a share. (Written
        // as start above end so a segment at address 0 cannot wrap.)
        *start = 1;
        *end = 0;
        return;
    }
    *start = (uintptr_t)seg.start + chunk_index[c] * chunk;
    *end = *start + chunk - 4;
    if (*end > (uintptr_t)seg.end) *end = (uintptr_t)seg.end;
}

void flush_caches(int my_cpu)
{
    if (my_cpu < 0) return;
    barrier_wait_at(run_barrier, 2);
    if (my_cpu == master_cpu) cache_flush_all();
    barrier_wait_at(run_barrier, 2);
}

void flush_caches_all(int my_cpu)
{
    if (my_cpu < 0) return;
    barrier_wait_at(run_barrier, 2);
    cache_flush_all();
    barrier_wait_at(run_barrier, 2);
}
