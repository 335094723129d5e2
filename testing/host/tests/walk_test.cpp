// How the tests walk shares: every byte of a segment in exactly one block of
// one CPU, the same number of blocks (and so of ticks) on every CPU, and
// CPUs without a share ticking as often as those with one.
#include <algorithm>

#include "dispatch_like.h"

namespace {

struct walk_case {
    uintptr_t bytes;
    int cpus;
    size_t align;
};

// A segment of fake addresses: the walkers only compute blocks here, the
// bodies record them and touch no memory.
struct fake_segment {
    sim_memory mem{0x40000000, 4};
    sim_env env{mem};
    fake_segment(uintptr_t bytes, int cpus)
    {
        env.segs.push_back({0, (uint32_t *)0x40000000, (uint32_t *)(0x40000000 + bytes - 4), 0});
        env.cpus = cpus;
    }
};

}  // namespace

TEST(Walk, BlocksCoverTheSegmentOnceWithEqualCountsPerCpu)
{
    const walk_case cases[] = {
        {0x40000000, 15, 16},            // a window-area gigabyte over 15 CPUs: 64 bytes of rest
        {0x300000, 15, 64},              // [1 MiB, 4 MiB) over 15 CPUs
        {0x40000000 + 64, 2, 64},        // equal parts of exactly one block, 64 bytes of rest
        {0x40000000 - 0x400000, 1, 4},   // one CPU: two blocks
        {0x60000000, 2, 4},              // 768 MiB each: two blocks each
        {192, 15, 64},                   // smaller than an aligned part per CPU: the last takes it all
    };
    for (const walk_case &c : cases) {
        for (int down = 0; down < 2; down++) {
            fake_segment f(c.bytes, c.cpus);
            std::vector<std::pair<uintptr_t, uintptr_t>> blocks;   // [start, end) in bytes
            std::vector<int> ticks;
            for (int cpu = 0; cpu < c.cpus; cpu++) {
                int before = f.env.ticks, counted = 0;
                auto body = [&](uint32_t *p, size_t n) { blocks.push_back({(uintptr_t)p, (uintptr_t)(p + n)}); };
                if (down)
                    walk_shares_down(f.env, cpu, c.align, counted, body);
                else
                    walk_shares_up(f.env, cpu, c.align, counted, body);
                ticks.push_back(f.env.ticks - before);
            }
            for (int t : ticks) EXPECT_EQ(t, ticks[0]) << c.bytes << " over " << c.cpus;
            std::sort(blocks.begin(), blocks.end());
            uintptr_t at = 0x40000000;
            for (auto &b : blocks) {
                EXPECT_EQ(b.first, at) << c.bytes << " over " << c.cpus << (down ? " down" : " up");
                EXPECT_LE(b.second - b.first, TEST_BLOCK_BYTES + (uintptr_t)c.cpus * c.align);
                at = b.second;
            }
            EXPECT_EQ(at, 0x40000000 + c.bytes) << c.bytes << " over " << c.cpus;
        }
    }
}

TEST(Walk, BlockArithmetic)
{
    // Equal part 1.5 GiB and 64 bytes of rest: three blocks, the rest in the
    // top one whichever way they are taken.
    const uintptr_t B = TEST_BLOCK_BYTES, eq = 3 * B, total = eq + 64;
    EXPECT_EQ(block_count(eq, B), 3u);
    EXPECT_EQ(block_count(0, B), 1u);
    EXPECT_EQ(block_count(B, B), 1u);
    EXPECT_EQ(block_count(B + 4, B), 2u);
    uintptr_t lo, hi;
    block_up(0, 3, total, B, &lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, B);
    block_up(2, 3, total, B, &lo, &hi);
    EXPECT_EQ(lo, 2 * B);
    EXPECT_EQ(hi, total);
    block_down(0, 3, total, eq, B, &lo, &hi);
    EXPECT_EQ(lo, 2 * B);
    EXPECT_EQ(hi, total);
    block_down(2, 3, total, eq, B, &lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, B);
}

TEST(Walk, CpusWithoutAShareTickAsOftenAsTheOneThatTestsTheSegment)
{
    // With NUMA awareness a node's memory is tested by its own CPUs only. A
    // node with a single CPU and nearly 1 GiB in the window: that CPU makes
    // two blocks per walk, and the CPU of the other node, which has no share
    // here, must tick just as often or the barriers of the ticks drift
    // apart. The CPU without a share touches no memory, so the fake segment
    // costs nothing; the counting run gives the ticks of the CPU that owns
    // the whole segment.
    for (int test = 3; test <= 10; test++) {
        fake_segment owner(0x40000000 - 0x400000, 2), idle(0x40000000 - 0x400000, 2);
        owner.env.sharers = {{0}};
        idle.env.sharers = {{0}};
        int expected = run_like_dispatch(owner.env, test, -1);
        run_like_dispatch(idle.env, test, 1);
        EXPECT_EQ(idle.env.ticks, expected) << "test " << test;
        EXPECT_EQ(idle.mem.loads + idle.mem.stores, 0u) << "test " << test;
    }
}
