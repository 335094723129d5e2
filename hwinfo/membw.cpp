// Copy speeds of the caches and of RAM, measured once at start-up.
#include "hwinfo/membw.h"

#include "boot/boot.h"
#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "platform/hw.h"
#include "platform/quirks.h"
#include "platform/timers.h"

// Sizes a buffer for each cache level and for RAM, finds room for them in the memory map, then
// times the copies level by level with the time stamp counter. The levels reuse one source and
// destination. An early return leaves the speeds unmeasured.
uint32_t l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed;

namespace {

uint64_t tsc_clock(void) { return tsc_read(); }

void *at(uint64_t phys) { return (void *)(uintptr_t)phys; }

}  // namespace

void membw_init(void)
{
    // Comes before the option test, so this quirk runs even when the benchmark is off.
    if ((quirk.flags & QUIRK_BEFORE_BENCH) && quirk.process != nullptr) quirk.process();
    if (!enable_bench) return;
    membw_sizes s;
    if (!membw_plan_sizes(l1_cache, l2_cache, l3_cache, &s)) return;
    uint64_t src, dst;
    if (!membw_place(pm_map, pm_map_size, (uintptr_t)_start, (uintptr_t)_end, &s, &src, &dst)) return;
    uint32_t clks = clks_per_msec;
    if (s.l1) l1_cache_speed = bench_speed(at(src), at(dst), s.l1, 50, 2, clks, &tsc_clock);
    if (s.l2) l2_cache_speed = bench_speed(at(src), at(dst), s.l2, 100, 2, clks, &tsc_clock);
    if (s.l3) l3_cache_speed = bench_speed(at(src), at(dst), s.l3, 150, 3, clks, &tsc_clock);
    ram_speed = bench_speed(at(src), at(dst), s.ram, 200, 3, clks, &tsc_clock);
}
