// Test dispatch: one stage of one test over the current window on the
// calling CPU, the per-CPU shares of a window segment, and the cache flushes
// between a test's write and read phases.
#pragma once

#include <stddef.h>
#include <stdint.h>

// my_cpu -1 only counts: the tests touch no memory and return the ticks the
// same call would make.
int run_test(int my_cpu, int test, int stage, int iterations);

// The calling CPU's share of vm_map[segment]: its first and last word
// (start above end when it has none). The CPUs sharing a segment get equal
// parts, aligned to chunk_align bytes (a power of two), and the last of them
// also the rest of the segment, so every byte is in some share. Returns the
// size of the equal part in bytes: the tests cut their blocks from it, the
// rest folded into the top block, and a CPU without a share ticks as often
// as walking that many bytes would make it tick, so that every CPU ticks
// equally often.
uintptr_t calculate_chunk(uintptr_t *start, uintptr_t *end, int my_cpu, int segment, size_t chunk_align);

// With NUMA awareness the CPUs of a node share its memory; numa_serving[d]
// names the node whose CPUs test node d (d itself when it has enabled CPUs,
// else the nearest node with some, -1 for all CPUs). numa_assign_domains
// fills it when the CPUs are numbered.
extern int16_t numa_serving[];
void numa_assign_domains(void);

// The arithmetic of a share: CPU `index` of `divisor` in the segment of
// words [first, last]. Returns the equal part's size (0 when the segment is
// too small to give every CPU an aligned part: then the last CPU takes it
// all).
static inline uintptr_t chunk_share(uintptr_t first, uintptr_t last, uintptr_t divisor, uintptr_t index,
                                    size_t chunk_align, uintptr_t *start, uintptr_t *end)
{
    uintptr_t size = last - first + 4;
    uintptr_t chunk = (size / divisor) & ~((uintptr_t)chunk_align - 1);
    if (index + 1 == divisor) {
        *start = first + index * chunk;
        *end = last;
    } else if (chunk == 0) {
        *start = 1;   // start above end: no share (a segment at 0 cannot wrap)
        *end = 0;
    } else {
        *start = first + index * chunk;
        *end = *start + chunk - 4;
    }
    return chunk;
}

void flush_caches(int my_cpu);
void flush_caches_all(int my_cpu);

