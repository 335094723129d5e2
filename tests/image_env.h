// The environment of the tests in the image: plain 32-bit loads and stores,
// the engine's segment list, shares, barriers and ticks, and the error
// recorder. Everything is inline forwarding, so the instantiated tests are
// the loops they would be if written against the globals directly.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "display/layout.h"
#include "display/print.h"
#include "display/screen.h"
#include "engine/dispatch.h"
#include "engine/test.h"
#include "engine/tick.h"
#include "engine/vmem.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "lib/cpuid_bits.h"
#include "platform/hw.h"
#include "platform/timers.h"
#include "tests/wide.h"

// The previous stage of the bit fade test and the rowhammer engine mode.
extern int bit_fade_last_stage;
extern bool rh_precise;

// Ascending copy of n words between disjoint ranges.
static inline void blk_copy_raw(uint32_t *dst, const uint32_t *src, size_t n)
{
    if (wide_available()) {
        wide_copy(dst, src, n);
        return;
    }
    for (size_t i = 0; i < n; i++) ((volatile uint32_t *)dst)[i] = ((const volatile uint32_t *)src)[i];
}

struct image_env {
    static constexpr bool WIDE = true;

    uint32_t load(const uint32_t *p) { return *(const volatile uint32_t *)p; }
    void store(uint32_t *p, uint32_t v) { *(volatile uint32_t *)p = v; }

    int segments() { return vm_map_size; }
    vm_map_entry &segment(int i) { return vm_map[i]; }
    uintptr_t chunk(uintptr_t *s, uintptr_t *e, int my_cpu, int seg, size_t align)
    {
        return calculate_chunk(s, e, my_cpu, seg, align);
    }
    bool master(int my_cpu) { return my_cpu == master_cpu; }
    bool bailing() { return bail; }
    int pass() { return pass_num; }
    void tick(int my_cpu) { do_tick(my_cpu); }
    void flush(int my_cpu) { flush_caches(my_cpu); }
    void flush_all(int my_cpu) { flush_caches_all(my_cpu); }

    void report(uint32_t *a, uint32_t good, uint32_t bad, bool badram) { data_error(a, good, bad, badram); }
    void report_addr(uint32_t *a1, uint32_t *a2, uint32_t good, uint32_t bad) { addr_error(a1, a2, good, bad); }

    void show_hex(uint32_t v)
    {
        clear_screen_region(TEST_PATTERN_ROW, TEST_PATTERN_COL, TEST_PATTERN_ROW, TEST_PATTERN_LAST_COL);
        printf(TEST_PATTERN_ROW, TEST_PATTERN_COL, "0x%0*x", 8, v);
    }
    void show_text(const char *s)
    {
        clear_screen_region(TEST_PATTERN_ROW, TEST_PATTERN_COL, TEST_PATTERN_ROW, TEST_PATTERN_LAST_COL);
        prints(TEST_PATTERN_ROW, TEST_PATTERN_COL, s);
    }
    void show_hex_offset(uint32_t v, int offset)
    {
        clear_screen_region(TEST_PATTERN_ROW, TEST_PATTERN_COL, TEST_PATTERN_ROW, TEST_PATTERN_LAST_COL);
        printf(TEST_PATTERN_ROW, TEST_PATTERN_COL, "0x%0*x - %i", 8, v, offset);
    }
    void show_fade(int seconds)
    {
        clear_screen_region(TEST_RANGE_ROW, TEST_RANGE_COL, TEST_RANGE_ROW, TEST_RANGE_LAST_COL);
        printf(TEST_RANGE_ROW, TEST_RANGE_COL, "fade over %i seconds", seconds);
    }
    void show_rowhammer(const char *mode, int secs)
    {
        clear_screen_region(TEST_RANGE_ROW, TEST_RANGE_COL, TEST_RANGE_ROW, TEST_RANGE_LAST_COL);
        printf(TEST_RANGE_ROW, TEST_RANGE_COL, "Rowhammer %s, %is/window", mode, secs);
    }

    void copy(uint32_t *dst, const uint32_t *src, size_t n) { blk_copy_raw(dst, src, n); }
    int &fade_last_stage() { return bit_fade_last_stage; }
    void rh_set_precise(bool p) { rh_precise = p; }

    bool has_tsc() { return (cpuid_info.features_edx & CPUID_EDX_TSC) != 0; }
    // The seed of the random tests: the time-stamp counter, else the pass.
    uint32_t time_seed() { return has_tsc() ? (uint32_t)tsc_read() : (uint32_t)pass_num + 1; }
    void delay_us(uint32_t us) { usleep(us); }
    void delay_second() { sleep(1); }

    // Rowhammer primitives.
    bool has_clflush_sse2()
    {
        const uint32_t both = CPUID_EDX_CLFLUSH | CPUID_EDX_SSE2;
        return (cpuid_info.features_edx & both) == both;
    }
    uint32_t tsc_rate() { return clks_per_msec; }
    bool ddr5()
    {
        const char *t = imc.type;
        if (!t || !*t) return false;
        while (t[1]) t++;
        return *t == '5';
    }
    uint64_t tsc() { return tsc_read(); }
    void mfence() { fence_full(); }
    void lfence() { fence_load(); }
    void clflush(const uint32_t *p) { cache_line_flush(p); }
    void wbinvd() { cache_flush_all(); }
};
