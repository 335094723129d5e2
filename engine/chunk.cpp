// Per-CPU shares of a window segment and the test cache flushes.
#include "config/options.h"
#include "engine/barrier.h"
#include "engine/dispatch.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "platform/hw.h"
#include "platform/slit.h"
#include "platform/smp.h"

int16_t numa_serving[MAX_PROXIMITY_DOMAINS];

void numa_assign_domains(void)
{
    uint32_t n = 0;
    const uint8_t *m = enable_numa ? slit_matrix(&n) : nullptr;
    for (int d = 0; d < num_proximity_domains && d < MAX_PROXIMITY_DOMAINS; d++) {
        if (used_cpus_in_proximity_domain[d] > 0) {
            numa_serving[d] = (int16_t)d;
            continue;
        }
        // A node without an enabled CPU is tested by the CPUs of the
        // nearest node that has some (the first of equally near ones); when
        // the distances are not known, by every CPU.
        int best = -1, best_dist = 0x7FFFFFFF;
        uint32_t from = proximity_domains[d];
        for (int e = 0; e < num_proximity_domains && e < MAX_PROXIMITY_DOMAINS; e++) {
            uint32_t to = proximity_domains[e];
            if (used_cpus_in_proximity_domain[e] == 0 || m == nullptr || from >= n || to >= n) continue;
            int dist = m[from * n + to];
            if (dist < best_dist) {
                best_dist = dist;
                best = e;
            }
        }
        numa_serving[d] = (int16_t)best;
    }
}

uintptr_t calculate_chunk(uintptr_t *start, uintptr_t *end, int my_cpu, int segment, size_t chunk_align)
{
    const vm_map_entry &seg = vm_map[segment];
    const uintptr_t first = (uintptr_t)seg.start, last = (uintptr_t)seg.end;
    if (num_active_cpus == 1) {
        *start = first;
        *end = last;
        return last - first + 4;
    }
    int c = my_cpu < 0 ? 0 : my_cpu;
    uintptr_t divisor = (uintptr_t)num_active_cpus, index = chunk_index[c];
    bool mine = true;
    if (enable_numa) {
        uint32_t d = seg.proximity_domain;
        int serving = d < MAX_PROXIMITY_DOMAINS ? numa_serving[d] : -1;
        int my_domain = smp_get_proximity_domain_idx(c);
        if (serving >= 0) {
            divisor = used_cpus_in_proximity_domain[serving];
            mine = my_domain == serving;
        } else {
            // Every CPU: numbered domain by domain.
            for (int e = 0; e < my_domain && e < MAX_PROXIMITY_DOMAINS; e++) index += used_cpus_in_proximity_domain[e];
        }
    }
    if (divisor == 0 || !mine || index >= divisor) {
        *start = 1;   // start above end: no share
        *end = 0;
        if (divisor == 0) return 0;
        uintptr_t s, e;
        return chunk_share(first, last, divisor, 0, chunk_align, &s, &e);
    }
    return chunk_share(first, last, divisor, index, chunk_align, start, end);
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
