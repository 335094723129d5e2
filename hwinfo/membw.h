// Cache and memory copy speeds measured at start-up (kB/s, that is bytes
// per millisecond; 0 = not measured; 0xFFFFFFFF = does not fit 32 bits).
//
// The copy loop and its timing are also run natively by the host benchmark
// testing/bench/membw_bench.cpp, with the host's clock passed in, so the
// image's figures can be set beside the host's own copy.
#pragma once

#include <stdint.h>

#include "platform/pmem.h"

extern uint32_t l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed;

// Measures on the boot CPU after the timer calibration (unless "nobench").
void membw_init(void);

// Buffer sizes in bytes for each level (0 = level absent) and the RAM
// buffer; false when no cache size is known.
struct membw_sizes {
    uint32_t l1, l2, l3, ram;
};
bool membw_plan_sizes(int l1_kib, int l2_kib, int l3_kib, membw_sizes *s);

// Bytes of a cache level's buffer: two thirds of it, within `limit` and a
// little above the lower level, rounded down to half a multiple of 8.
uint32_t bench_buffer_size(uint32_t cache, uint32_t lower, uint32_t limit);

// Where the source and destination go: below 2 GiB, at or above 16 MiB,
// clear of the program image [image_start, image_end). The RAM buffer is
// halved until it fits (s->ram is updated); false when nothing fits.
bool membw_place(const pm_map_t *map, int count, uint64_t image_start, uint64_t image_end, membw_sizes *s,
                 uint64_t *src, uint64_t *dst);

typedef uint64_t (*membw_clock)(void);

// The measured copy: a forward dword string move (REP MOVSD) of bytes / 4
// dwords.
void membw_copy(void *dst, const void *src, uint32_t bytes);

// Clock ticks of n copies after one warm-up copy, less the ticks of n
// empty moves; 0 when the loop overhead is not below the copy time.
uint64_t bench_copy_ticks(void *dst, const void *src, uint32_t bytes, uint32_t n, membw_clock clock);

// kB/s of copying `bytes` for about `target_ms` with `clks_per_ms` ticks
// per millisecond; `factor` counts bus transfers per byte (2 for caches
// that keep the copy, 3 for L3 and RAM).
uint32_t bench_speed(void *src, void *dst, uint32_t bytes, uint32_t target_ms, uint32_t factor,
                     uint32_t clks_per_ms, membw_clock clock);
