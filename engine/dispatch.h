// Test dispatch: one stage of one test over the current window on the
// calling CPU, the per-CPU shares of a window segment, and the cache flushes
// between a test's write and read phases.
#pragma once

#include <stddef.h>
#include <stdint.h>

// my_cpu -1 only counts: the tests touch no memory and return the ticks the
// same call would make.
int run_test(int my_cpu, int test, int stage, int iterations);

void calculate_chunk(uintptr_t *start, uintptr_t *end, int my_cpu, int segment, size_t chunk_align);

void flush_caches(int my_cpu);
void flush_caches_all(int my_cpu);

