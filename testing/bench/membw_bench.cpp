// The start-up copy-speed measurement of the image (hwinfo/membw.cpp: its
// buffer sizes, its REP MOVSD copy and its timing) run natively on this
// host, beside the host's own memcpy over the same buffers, so the figures
// the image shows can be judged against what the machine can do.
//
//   membw_bench [--l1 KiB --l2 KiB --l3 KiB]     (default: this host's caches)
//
// The time-stamp counter is the clock, as in the image; its rate is measured
// against the host's steady clock first. Figures are kB/s (bytes per
// millisecond) counted the image's way: 2 transfers per copied byte for L1
// and L2, 3 for L3 and RAM.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <x86intrin.h>

#include <chrono>
#include <thread>
#include <vector>

#include "hwinfo/membw.h"

namespace {

uint64_t host_tsc(void) { return __rdtsc(); }

uint32_t tsc_per_ms(void)
{
    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    uint64_t c0 = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t c1 = __rdtsc();
    double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    return (uint32_t)((c1 - c0) / ms);
}

int cache_kib(int name)
{
    long v = sysconf(name);
    return v > 0 ? (int)(v / 1024) : 0;
}

// memcpy of the same bytes for about target_ms, in the image's units.
double memcpy_kbs(void *dst, const void *src, uint32_t bytes, uint32_t target_ms, uint32_t factor)
{
    using clk = std::chrono::steady_clock;
    memcpy(dst, src, bytes);
    uint64_t n = 0;
    auto t0 = clk::now();
    double ms;
    do {
        for (int i = 0; i < 8; i++) memcpy(dst, src, bytes);
        n += 8;
        ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    } while (ms < target_ms);
    return (double)bytes * factor * n / ms;
}

}  // namespace

int main(int argc, char **argv)
{
    int l1 = cache_kib(_SC_LEVEL1_DCACHE_SIZE), l2 = cache_kib(_SC_LEVEL2_CACHE_SIZE);
    int l3 = cache_kib(_SC_LEVEL3_CACHE_SIZE);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--l1")) l1 = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--l2")) l2 = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--l3")) l3 = atoi(argv[i + 1]);
    }
    membw_sizes s;
    if (!membw_plan_sizes(l1, l2, l3, &s)) {
        fprintf(stderr, "no cache sizes known: give --l1/--l2/--l3\n");
        return 1;
    }
    uint32_t clks = tsc_per_ms();
    uint32_t m = s.ram;
    for (uint32_t v : {s.l1, s.l2, s.l3}) m = v > m ? v : m;
    // Source and destination 64-byte aligned, as the image places them.
    std::vector<uint8_t> area(2 * (size_t)m + 128, 0x5A);
    uint8_t *src = (uint8_t *)(((uintptr_t)area.data() + 63) & ~(uintptr_t)63);
    uint8_t *dst = (uint8_t *)(((uintptr_t)src + m + 63) & ~(uintptr_t)63);

    printf("caches L1 %d KiB, L2 %d KiB, L3 %d KiB; TSC %u kHz\n", l1, l2, l3, clks);
    printf("%-6s %12s %16s %16s %7s\n", "level", "buffer", "image kB/s", "memcpy kB/s", "ratio");
    struct {
        const char *name;
        uint32_t bytes, target, factor;
    } levels[] = {{"L1", s.l1, 50, 2}, {"L2", s.l2, 100, 2}, {"L3", s.l3, 150, 3}, {"RAM", s.ram, 200, 3}};
    for (auto &l : levels) {
        if (l.bytes == 0) continue;
        uint32_t image = bench_speed(src, dst, l.bytes, l.target, l.factor, clks, &host_tsc);
        double ref = memcpy_kbs(dst, src, l.bytes, l.target, l.factor);
        printf("%-6s %12u %16u %16.0f %7.2f\n", l.name, l.bytes, image, ref, ref > 0 ? image / ref : 0.0);
    }
    return 0;
}
