// Copy-speed measurement: buffer sizes from the cache sizes, placement in
// the memory map, and the arithmetic of a measurement over a scripted clock
// (the copies themselves run for real on small host buffers).
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"

namespace {

TEST(Membw, BufferSizesFromTheCaches)
{
    membw_sizes s;
    ASSERT_TRUE(membw_plan_sizes(32, 1024, 32768, &s));
    EXPECT_EQ(s.l1, 10920u);      // (21845 / 8) x 4
    EXPECT_EQ(s.l2, 349524u);
    EXPECT_EQ(s.l3, 8388608u);    // the 16 MiB limit, halved
    EXPECT_EQ(s.ram, 100663296u); // 6 x 32 MiB / 2

    ASSERT_TRUE(membw_plan_sizes(64, 512, 0, &s));
    EXPECT_EQ(s.l3, 0u);
    EXPECT_EQ(s.l2, bench_buffer_size(512 * 1024, 64 * 1024, 2 << 20));
    EXPECT_EQ(s.ram, 4u << 20) << "at least 8 MiB, halved";
    ASSERT_TRUE(membw_plan_sizes(0, 256, 0, &s));
    EXPECT_EQ(s.l1, 0u);
    EXPECT_EQ(s.l2, bench_buffer_size(256 * 1024, 0, 2 << 20));
    ASSERT_TRUE(membw_plan_sizes(16, 0, 0, &s));
    EXPECT_EQ(s.l1, bench_buffer_size(16 * 1024, 0, 0));
    EXPECT_FALSE(membw_plan_sizes(0, 0, 0, &s)) << "no cache sizes: nothing to measure";

    // Two times the lower level bounds a level a little above it, and the
    // largest caches do not overflow the arithmetic.
    EXPECT_EQ(bench_buffer_size(96 * 1024, 64 * 1024, 0), 84 * 1024 / 2);
    EXPECT_EQ(bench_buffer_size(1152u << 20, 1 << 20, 16 << 20), 8u << 20);
    EXPECT_EQ(bench_buffer_size(7, 0, 0), 0u);
}

TEST(Membw, PlacementBelow2GiBClearOfTheProgram)
{
    membw_sizes s{10920, 349524, 8388608, 100663296};
    uint64_t src, dst;
    const uint64_t MB = 1 << 20;
    // Low memory, then 1 MiB .. 2 GiB with the program at 16 MiB.
    pm_map_t map[] = {{0, 0x9F}, {0x100, 0x80000}};
    ASSERT_TRUE(membw_place(map, 2, 16 * MB, 16 * MB + 0x30000, &s, &src, &dst));
    EXPECT_EQ(src, 16 * MB + 0x30000);
    EXPECT_EQ(dst, src + 100663296);
    EXPECT_EQ(src % 64, 0u);

    // Only memory above 2 GiB: nothing measured.
    pm_map_t high[] = {{0, 0x9F}, {0x100000, 0x200000}};
    EXPECT_FALSE(membw_place(high, 2, 1 * MB, 2 * MB, &s, &src, &dst));

    // 64 MiB of RAM: the RAM buffer halves until the area fits above 16 MiB.
    membw_sizes small{10920, 349524, 8388608, 100663296};
    pm_map_t little[] = {{0, 0x9F}, {0x100, 0x4000}};
    ASSERT_TRUE(membw_place(little, 2, 1 * MB, 2 * MB, &small, &src, &dst));
    EXPECT_EQ(small.ram, 100663296u / 8);
    EXPECT_EQ(src, 16 * MB);
    EXPECT_LE(dst + small.ram, 64 * MB);

    // 24 MiB: even 256 KiB buffers do not fit with an 8 MiB L3 buffer.
    membw_sizes none{10920, 349524, 8388608, 100663296};
    pm_map_t tiny[] = {{0x100, 0x1800}};
    EXPECT_FALSE(membw_place(tiny, 1, 1 * MB, 2 * MB, &none, &src, &dst));
    EXPECT_LE(none.ram, 256u * 1024);
}

// A clock that answers from a script: each bench_copy_ticks reads it four
// times (before and after the empty moves, after the warm-up, after the
// copies).
std::deque<uint64_t> ticks;
uint64_t scripted_clock()
{
    uint64_t v = ticks.front();
    ticks.pop_front();
    return v;
}
void script(uint64_t overhead, uint64_t copy)
{
    for (uint64_t v : {uint64_t{0}, overhead, overhead + 1, overhead + 1 + copy}) ticks.push_back(v);
}

TEST(Membw, SpeedFromTheTimedCopies)
{
    std::vector<uint32_t> a(4096, 0x5A5A5A5A), b(4096, 0);
    ticks.clear();
    script(5, 100);       // first warm-up
    script(60, 6060);     // 6 copies (64 KiB / 10920): 6000 ticks net, 1000 each
    script(5, 100);
    script(500, 50000500);   // 1e6 x 50 / 1000 = 50000 copies
    uint32_t kbs = bench_speed(a.data(), b.data(), 10920, 50, 2, 1000000, &scripted_clock);
    EXPECT_EQ(kbs, 21840000u);   // 10920 x 2 x 1e6 x 50000 / 5e7
    EXPECT_TRUE(ticks.empty());
    EXPECT_EQ(b[0], 0x5A5A5A5Au);
    EXPECT_EQ(b[10920 / 4 - 1], 0x5A5A5A5Au);
    EXPECT_EQ(b[10920 / 4], 0u) << "bytes / 4 dwords, no more";

    // Loop overhead not below the copy time: no figure.
    ticks.clear();
    script(5, 100);
    script(100, 50);
    EXPECT_EQ(bench_speed(a.data(), b.data(), 10920, 50, 2, 1000000, &scripted_clock), 0u);

    // Without a calibrated clock: 16 copies, and no figure to give.
    ticks.clear();
    script(5, 100), script(60, 6060), script(5, 100), script(10, 1610);
    EXPECT_EQ(bench_speed(a.data(), b.data(), 10920, 50, 2, 0, &scripted_clock), 0u);

    // A figure beyond 32 bits (ten million copies of 64 bytes in 3 ticks).
    ticks.clear();
    script(0, 2), script(0, 7), script(0, 2), script(0, 3);
    EXPECT_EQ(bench_speed(a.data(), b.data(), 64, 200, 3, 4000000, &scripted_clock), 0xFFFFFFFFu);
    EXPECT_EQ(bench_speed(a.data(), b.data(), 3, 200, 3, 4000000, &scripted_clock), 0u) << "less than a dword";
}

TEST(Membw, IterationLimits)
{
    std::vector<uint32_t> a(4096), b(4096);
    // A copy that takes longer than the target: three copies at least...
    ticks.clear();
    script(0, 10), script(0, 1000000000), script(0, 10), script(0, 3000);
    EXPECT_EQ(bench_speed(a.data(), b.data(), 16000, 50, 2, 1000, &scripted_clock), 32000u);   // 16000x2x1000x3 / 3000
    // ...and at most ten million (64 copies timed at 4 ticks: one tick each).
    ticks.clear();
    script(0, 10), script(0, 4), script(0, 10), script(0, 200000000000000ull);
    EXPECT_EQ(bench_speed(a.data(), b.data(), 64, 200, 2, 4000000, &scripted_clock), 25u);   // 64x2x4e6 x 1e7 / 2e14
}

TEST(Membw, NoBenchOrNoCachesMeasuresNothing)
{
    l1_cache_speed = l2_cache_speed = l3_cache_speed = ram_speed = 0;
    enable_bench = false;
    l1_cache = 32, l2_cache = 1024, l3_cache = 0;
    membw_init();
    EXPECT_EQ(l1_cache_speed, 0u);
    EXPECT_EQ(ram_speed, 0u);
    enable_bench = true;
    l1_cache = l2_cache = l3_cache = 0;
    membw_init();
    EXPECT_EQ(ram_speed, 0u);
}

}  // namespace
