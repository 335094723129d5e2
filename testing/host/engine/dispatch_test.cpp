// run_test's calls into the tests, the per-CPU shares and the cache flushes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "engine/barrier.h"
#include "engine/control.h"
#include "engine/dispatch.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "engine_world.h"
#include "lib/cpuid_bits.h"
#include "platform/smp.h"
#include "tests/lanes.h"
#include "support/hw_host.h"
#include "tests/lanes.h"

namespace {

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_reset();
        // A barrier of one thread lets each wait through at once. Cases that need real waiting set
        // a larger size themselves.
        run_barrier = smp_alloc_barrier(1);
        vm_map_size = 1;
        // The fields are first page, first word, last word and proximity domain index. The end is
        // the address of the last word itself, not one past it, so a segment up to 0x8000000 ends
        // at 0x7FFFFFC.
        vm_map[0] = {0x400, (uint32_t *)0x400000, (uint32_t *)0x7FFFFFC, 0};
        // Window 1 keeps run_test from trimming low memory and showing the range, which the master
        // does for window 0.
        window_num = 1;
        num_pages_to_test = 0x1000;
        master_cpu = 0;
    }
    std::vector<std::string> &calls() { return world().test_calls; }
};

TEST_F(Dispatch, SimpleTestsPassTheirArguments)
{
    struct {
        int test, stage, iterations;
        const char *call;
    } cases[] = {{1, 0, 2, "own_addr1 0"},      {2, 1, 2, "own_addr2 0 1"},   {8, 0, 27, "block_move 0 27"},
                 {10, 3, 40, "bit_fade 0 3 40"}, {11, 0, 8, "rowhammer 0 8"}};
    for (auto &c : cases) {
        calls().clear();
        EXPECT_EQ(run_test(0, c.test, c.stage, c.iterations), 1) << c.test;
        EXPECT_EQ(calls(), (std::vector<std::string>{c.call})) << c.test;
    }
    calls().clear();
    // A test number without a dispatch case gives 0 ticks and calls nothing.
    EXPECT_EQ(run_test(0, 12, 0, 1), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Dispatch, TestZeroRunsWithCachesOff)
{
    uint32_t cr0_inside = 0;
    int wbinvd_inside = 0;
    world().on_test = [&] {
        cr0_inside = hw_host().cr0;
        wbinvd_inside = hw_host().wbinvds;
    };
    hw_host().cr0 = 0x80000011u | 0x20000000u;   // NW set by someone: cleared afterwards
    run_test(0, 0, 0, 2);
    // Bit 30 of CR0 is CD, cache disable. The single WBINVD must have come before the test
    // started, or dirty lines would still be in the cache while it ran.
    EXPECT_EQ(cr0_inside & 0x40000000u, 0x40000000u);
    EXPECT_EQ(wbinvd_inside, 1);
    EXPECT_EQ(hw_host().cr0, 0x80000011u);

    // Counting touches neither CR0 nor the caches.
    hw_host().cr0 = 0x80000011u;
    hw_host().wbinvds = 0;
    run_test(-1, 0, 0, 2);
    // The value changed from the one seen with CD set, which shows that the counting call still
    // reaches the test and only leaves the hardware alone.
    EXPECT_EQ(cr0_inside, 0x80000011u);
    EXPECT_EQ(hw_host().wbinvds, 0);
}

TEST_F(Dispatch, BusStressRunsAtLeastOneRound)
{
    // An iteration count of 0 still makes one call. With 3 there are three calls, numbered 0 to 2
    // in the last argument, and the ticks add up to 3.
    run_test(0, 3, 0, 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"bus_stress 0 0"}));
    calls().clear();
    EXPECT_EQ(run_test(0, 3, 0, 3), 3);
    EXPECT_EQ(calls(), (std::vector<std::string>{"bus_stress 0 0", "bus_stress 0 1", "bus_stress 0 2"}));
}

TEST_F(Dispatch, MovingInversionsFixedPatterns)
{
    // The iteration count is handed to the test instead of repeating the call here. The dispatch
    // makes two calls, the second with pattern and complement swapped.
    run_test(0, 4, 0, 2);
    EXPECT_EQ(calls(), (std::vector<std::string>{"mov_inv_fixed 0 2 00000000 ffffffff", "mov_inv_fixed 0 2 ffffffff 00000000"}));
    calls().clear();
    // Eight patterns, one bit per byte moving down from 0x80 to 0x01, each followed by its
    // complement: 8 x 2 = 16 calls of one tick.
    EXPECT_EQ(run_test(0, 6, 0, 1), 16);
    std::vector<std::string> expect;
    for (uint32_t p : {0x80808080u, 0x40404040u, 0x20202020u, 0x10101010u, 0x08080808u, 0x04040404u, 0x02020202u,
                       0x01010101u}) {
        char a[64], b[64];
        snprintf(a, sizeof a, "mov_inv_fixed 0 1 %08x %08x", p, ~p);
        snprintf(b, sizeof b, "mov_inv_fixed 0 1 %08x %08x", ~p, p);
        expect.push_back(a);
        expect.push_back(b);
    }
    EXPECT_EQ(calls(), expect);
}

TEST_F(Dispatch, RandomSequenceAsksForUniformLanesEveryFourthRound)
{
    EXPECT_EQ(run_test(0, 5, 0, 0), 0);
    EXPECT_TRUE(calls().empty());
    // Rounds count from 0, so among five rounds only round 3 asks for uniform lanes.
    run_test(0, 5, 0, 5);
    EXPECT_EQ(calls(), (std::vector<std::string>{"mov_inv_rng 0 lanes", "mov_inv_rng 0 lanes", "mov_inv_rng 0 lanes",
                                                 "mov_inv_rng 0 uniform", "mov_inv_rng 0 lanes"}));
}

TEST_F(Dispatch, ModuloTwentySeedsWithoutTsc)
{
    EXPECT_EQ(run_test(0, 7, 0, 0), 0);
    EXPECT_TRUE(calls().empty());
    pass_num = 4;
    run_test(0, 7, 0, 1);
    ASSERT_EQ(calls().size(), 40u);
    // Without a TSC the seed comes from the pass number, here factor 5 for pass 4, and the product
    // wraps at 32 bits. It is stepped before each offset, so offset 0 already uses the stepped
    // value, and both calls of an offset share one seed.
    uint32_t seed = 5u * 0x87654321u;
    for (int offset = 0; offset < 20; offset++) {
        seed = xorshift32(seed);
        char a[80], b[80];
        snprintf(a, sizeof a, "modulo_n 0 2 %08x %08x 20 %d", seed, ~seed, offset);
        snprintf(b, sizeof b, "modulo_n 0 2 %08x %08x 20 %d", ~seed, seed, offset);
        EXPECT_EQ(calls()[2 * offset], a);
        EXPECT_EQ(calls()[2 * offset + 1], b);
    }
    // Pins the generator itself, since the expected seeds above come from the same function. With
    // the usual shifts 13, 17 and 5: 1 becomes 0x2001, the right shift changes nothing, and the
    // last step gives 0x42021, which is 270369.
    EXPECT_EQ(xorshift32(1), 270369u);
}

TEST_F(Dispatch, ModuloTwentySeedsFromTscWhenPresent)
{
    cpuid_info.features_edx = CPUID_EDX_TSC;
    // Each simulated read advances the counter by 1000, so the seed must come from the first read.
    // Only the low half, 0x45000000, enters the product; 0x1234 is dropped.
    hw_host().tsc = 0x123445000000ull - 1000;   // the next read returns 0x1234_45000000
    run_test(0, 7, 0, 1);
    ASSERT_EQ(calls().size(), 40u);
    uint32_t seed = xorshift32(0x45000000u * 0x87654321u);
    char a[80];
    snprintf(a, sizeof a, "modulo_n 0 2 %08x %08x 20 0", seed, ~seed);
    EXPECT_EQ(calls()[0], a);
}

TEST_F(Dispatch, WalkingOnesOffsetsHalvedInFirstPass)
{
    pass_num = 0;
    run_test(0, 9, 0, 0);
    // Pass 0 takes every second offset: 16 offsets times two senses is 32 calls, the last at
    // offset 30. Later passes take all 32 offsets, hence 64 calls.
    ASSERT_EQ(calls().size(), 32u);
    EXPECT_EQ(calls()[0], "mov_inv_walk1 0 1 0 fwd");
    EXPECT_EQ(calls()[1], "mov_inv_walk1 0 1 0 inv");
    EXPECT_EQ(calls()[2], "mov_inv_walk1 0 1 2 fwd");
    EXPECT_EQ(calls()[31], "mov_inv_walk1 0 1 30 inv");
    calls().clear();
    pass_num = 1;
    run_test(0, 9, 0, 1);
    ASSERT_EQ(calls().size(), 64u);
    EXPECT_EQ(calls()[63], "mov_inv_walk1 0 1 31 inv");
}

TEST_F(Dispatch, BailStopsAfterTheCurrentCall)
{
    // Setting bail inside the first call stands for a key press or error in mid-test. Each listed
    // test would otherwise make several calls; it must stop after one and still return that call's
    // 3 ticks.
    world().on_test = [] { bail = true; };
    world().test_ticks = 3;
    for (int t : {3, 4, 5, 6, 7, 9}) {
        calls().clear();
        bail = false;
        EXPECT_EQ(run_test(0, t, 0, 6), 3) << t;
        EXPECT_EQ(calls().size(), 1u) << t;
    }
}

TEST_F(Dispatch, TicksAreSummedOverCalls)
{
    world().test_ticks = 2;
    // 16 calls of 2 ticks each.
    EXPECT_EQ(run_test(0, 6, 0, 1), 32);
    EXPECT_EQ(run_test(0, 9, 1, 1), 64 * 2 / 2);   // pass 0: 16 offsets x 2 senses x 2 ticks
}

TEST_F(Dispatch, MasterShowsTheWindowAndSkipsLowMemory)
{
    window_num = 0;
    vm_map_size = 2;
    vm_map[0] = {0, (uint32_t *)0, (uint32_t *)0x9EFFC, 0};
    vm_map[1] = {0x100, (uint32_t *)0x100000, (uint32_t *)0x3FFFFC, 0};
    run_test(0, 1, 0, 1);
    // The first 0x500 bytes are taken out of the segment by moving its start in vm_map, so every
    // CPU sharing the list sees the shorter segment.
    EXPECT_EQ((uintptr_t)vm_map[0].start, 0x500u);
    ASSERT_FALSE(world().texts.empty());
    EXPECT_EQ(world().texts.back(), "4,39: %kB - %kB [%kB of %kB]");
    // The size counts the two pieces (159 + 768 pages), not the hole between them.
    EXPECT_EQ(world().printf_args, (std::vector<uint32_t>{0, 4096, (159 + 768) * 4, 0x1000 * 4}));
    EXPECT_TRUE(called("clear 4,39,4,74"));

    // Other CPUs and later windows leave the list alone.
    world().texts.clear();
    // Put back to 0 so that a wrong trim by CPU 1, or by the master in window 1, would show.
    vm_map[0].start = (uint32_t *)0;
    run_test(1, 1, 0, 1);
    EXPECT_EQ((uintptr_t)vm_map[0].start, 0u);
    EXPECT_TRUE(world().texts.empty());
    window_num = 1;
    run_test(0, 1, 0, 1);
    EXPECT_EQ((uintptr_t)vm_map[0].start, 0u);
}

TEST_F(Dispatch, ArmsTheCanaryOfTheCallingCpu)
{
    run_test(3, 1, 0, 1);
    run_test(-1, 1, 0, 1);
    EXPECT_EQ(world().canary_armed, (std::vector<int>{3, -1}));
}

TEST_F(Dispatch, CountingNeverWaitsAtTheRunBarrier)
{
    // A run barrier of two with nobody else: any wait would hang, so the
    // calls run on a thread that the test gives up on after a while.
    num_available_cpus = 2;
    barrier_reset(run_barrier, 2);
    // Shared ownership, because the detached thread may outlive this function if it hangs.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> f = done->get_future();
    std::thread([done] {
        host_cpu = 0;
        int t = 0;
        for (int test = 0; test < NUM_TEST; test++) t += run_test(-1, test, 0, 3);
        done->set_value(t);
    }).detach();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        fprintf(stderr, "run_test(-1) waited at the run barrier\n");
        // A stuck thread cannot be stopped and would go on using the engine's globals under later
        // tests, so the whole program ends here.
        std::abort();
    }
    EXPECT_GT(f.get(), 0);
}

TEST_F(Dispatch, ParallelCpusMakeTheSameWaits)
{
    num_available_cpus = 3;
    barrier_reset(run_barrier, 3);
    auto run_all = [](int cpu) {
        host_cpu = cpu;
        for (int test = 3; test <= 9; test++) run_test(cpu, test, 0, 2);
    };
    // All three CPUs must pass the run barrier equally often over tests 3 to 9. One wait too many
    // or too few on any of them would leave a thread stuck and the joins would not return.
    std::thread a(run_all, 1), b(run_all, 2);
    run_all(0);
    a.join();
    b.join();
    host_cpu = 0;
    // Back at the full count: nobody is part-way through a wait.
    EXPECT_EQ(run_barrier->count, 3);
}

// ---- shares ----

TEST(Chunk, OneCpuGetsTheWholeSegment)
{
    engine_reset();
    vm_map[0] = {0x400, (uint32_t *)0x400000, (uint32_t *)0x400FFC, 0};
    num_active_cpus = 1;
    // The segment is one page, so a 1 MiB alignment would round any share down to nothing. A
    // single active CPU gets it undivided, and CPU number 5 needs no chunk_index.
    for (size_t align : {4u, 4096u, 1u << 20}) {
        uintptr_t s, e;
        calculate_chunk(&s, &e, 5, 0, align);
        EXPECT_EQ(s, 0x400000u);
        EXPECT_EQ(e, 0x400FFCu);
    }
}

TEST(Chunk, EqualAlignedSharesAndTheRestToTheLastCpu)
{
    engine_reset();
    // 0x10000 + 0x123 * 4 bytes over three CPUs, 4 KiB aligned shares.
    const uintptr_t last = 0x400000 + 0x10000 + 0x123 * 4 - 4;
    vm_map[0] = {0x400, (uint32_t *)0x400000, (uint32_t *)last, 0};
    num_active_cpus = 3;
    for (int c = 0; c < 3; c++) chunk_index[c] = (uint16_t)c;
    uintptr_t s[3], e[3];
    // (0x10000 + 0x48C) / 3 = 0x5617, rounded down to 0x5000: the equal
    // part; the last CPU also takes the 0x148C bytes after the third part.
    for (int c = 0; c < 3; c++) EXPECT_EQ(calculate_chunk(&s[c], &e[c], c, 0, 4096), 0x5000u) << c;
    for (int c = 0; c < 3; c++) EXPECT_EQ(s[c], 0x400000u + c * 0x5000u) << c;
    EXPECT_EQ(e[0], s[0] + 0x5000u - 4);
    EXPECT_EQ(e[1], s[1] + 0x5000u - 4);
    // The last share is 0x5000 + 0x148C = 0x648C bytes, yet the return value checked above is the
    // equal part for this CPU too.
    EXPECT_EQ(e[2], last);
    // Word alignment: the same, with nearly equal parts.
    for (int c = 0; c < 3; c++) calculate_chunk(&s[c], &e[c], c, 0, 4);
    // Neighbouring shares must meet without gap or overlap: 66700 bytes over three is 22233,
    // rounded down to 22232 for the first two, leaving 22236 for the last.
    EXPECT_EQ(s[1], e[0] + 4);
    EXPECT_EQ(s[2], e[1] + 4);
    EXPECT_EQ(e[2], last);
    // CPU number -1 counts as CPU 0.
    uintptr_t s0, e0;
    calculate_chunk(&s0, &e0, -1, 0, 4096);
    EXPECT_EQ(s0, 0x400000u);
}

TEST(Chunk, TooSmallForEveryCpuGoesWholeToTheLast)
{
    engine_reset();
    vm_map[0] = {0, (uint32_t *)0, (uint32_t *)0xFFC, 0};   // one page at address 0
    num_active_cpus = 4;
    for (int c = 0; c < 4; c++) chunk_index[c] = (uint16_t)c;
    for (int c = 0; c < 3; c++) {
        uintptr_t s, e;
        // 0x1000 / 4 = 0x400, which rounds down to 0 at 4 KiB alignment.
        EXPECT_EQ(calculate_chunk(&s, &e, c, 0, 4096), 0u);
        // An empty share is told by start above end. At address 0 this needs care: an end of start
        // minus 4 would wrap to a huge address and look like a large share.
        EXPECT_GT(s, e) << c;
    }
    uintptr_t s, e;
    EXPECT_EQ(calculate_chunk(&s, &e, 3, 0, 4096), 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0xFFCu);
}

namespace {

// Four CPUs: 0 and 1 in domain index 0, 2 and 3 in domain index 1; domain
// index 2 has memory but no CPU. The SRAT's domain numbers are 4, 5 and 6.
void numa_world(const std::vector<uint8_t> &slit = {}, int slit_n = 0)
{
    engine_reset();
    enable_numa = true;
    num_available_cpus = 4;
    num_active_cpus = 4;
    num_proximity_domains = 3;
    proximity_domains[0] = 4;
    proximity_domains[1] = 5;
    proximity_domains[2] = 6;
    cpu_proximity_domain_idx[2] = cpu_proximity_domain_idx[3] = 1;
    world().slit = slit;
    world().slit_n = slit_n;
    // Has to come last: it works out chunk_index, the CPUs used per domain and numa_serving from
    // the domain indexes and the SLIT set above.
    number_enabled_cpus();
}

// An n x n SLIT with 10 on the diagonal and `far` elsewhere.
std::vector<uint8_t> slit_of(int n, uint8_t far)
{
    std::vector<uint8_t> m((size_t)(n * n), far);
    for (int i = 0; i < n; i++) m[(size_t)(i * n + i)] = 10;
    return m;
}

// Every CPU's share of vm_map[0]: start and end, or none.
std::vector<std::pair<uintptr_t, uintptr_t>> shares_of_all()
{
    std::vector<std::pair<uintptr_t, uintptr_t>> r;
    for (int c = 0; c < 4; c++) {
        uintptr_t s, e;
        calculate_chunk(&s, &e, c, 0, 4096);
        // Empty shares become {0, 0}, so the comparisons do not depend on which start and end mark
        // them.
        r.push_back(s > e ? std::make_pair((uintptr_t)0, (uintptr_t)0) : std::make_pair(s, e));
    }
    return r;
}

}  // namespace

TEST(Chunk, NumaSharesWithinTheDomain)
{
    numa_world();
    EXPECT_EQ(used_cpus_in_proximity_domain[0], 2);
    EXPECT_EQ(used_cpus_in_proximity_domain[1], 2);
    vm_map[0] = {0x80000, (uint32_t *)0x80000000u, (uint32_t *)0x9FFFFFFCu, 1};
    using P = std::pair<uintptr_t, uintptr_t>;
    EXPECT_EQ(shares_of_all(), (std::vector<P>{{0, 0}, {0, 0}, {0x80000000u, 0x8FFFFFFCu}, {0x90000000u, 0x9FFFFFFCu}}));
    // A CPU without a share learns how much the others walk.
    uintptr_t s, e;
    // CPU 0 is in another domain and gets no memory, but the return value is still the 0x10000000
    // bytes that CPUs 2 and 3 each cover.
    EXPECT_EQ(calculate_chunk(&s, &e, 0, 0, 4096), 0x10000000u);
}

TEST(Chunk, NumaNodeWithoutCpusIsTestedByTheNearestOrByAll)
{
    using P = std::pair<uintptr_t, uintptr_t>;
    // No distances known: every CPU shares it, node by node.
    numa_world();
    vm_map[0] = {0x80000, (uint32_t *)0x80000000u, (uint32_t *)0x9FFFFFFCu, 2};
    EXPECT_EQ(shares_of_all(), (std::vector<P>{{0x80000000u, 0x87FFFFFCu},
                                              {0x88000000u, 0x8FFFFFFCu},
                                              {0x90000000u, 0x97FFFFFCu},
                                              {0x98000000u, 0x9FFFFFFCu}}));
    // A SLIT over the domain numbers 0 to 6: from 6, domain 5 is nearer than 4.
    std::vector<uint8_t> m = slit_of(7, 40);
    // The SLIT is indexed by domain number, not by domain index: row 6 is the node without CPUs,
    // columns 4 and 5 the two with them. Distance 21 beats 31, so domain 5, index 1, serves it and
    // CPUs 2 and 3 take half each.
    m[6 * 7 + 4] = 31;
    m[6 * 7 + 5] = 21;
    numa_world(m, 7);
    EXPECT_EQ(numa_serving[2], 1);
    vm_map[0] = {0x80000, (uint32_t *)0x80000000u, (uint32_t *)0x9FFFFFFCu, 2};
    EXPECT_EQ(shares_of_all(), (std::vector<P>{{0, 0}, {0, 0}, {0x80000000u, 0x8FFFFFFCu}, {0x90000000u, 0x9FFFFFFCu}}));
    // Domains the SLIT does not cover count as unknown.
    numa_world(slit_of(5, 20), 5);
    // A 5 x 5 table ends at domain 4, so it has no row for domain 6.
    EXPECT_EQ(numa_serving[2], -1);
}

TEST(Flush, MasterFlushesOnceAllCpusEach)
{
    engine_reset();
    run_barrier = smp_alloc_barrier(1);
    master_cpu = 0;
    // CPU -1 is the counting run and flushes nothing. The counter adds up over the calls:
    // flush_caches counts only for the master, CPU 0, while flush_caches_all also flushes on CPU
    // 1.
    flush_caches(-1);
    flush_caches_all(-1);
    EXPECT_EQ(hw_host().wbinvds, 0);
    flush_caches(1);
    EXPECT_EQ(hw_host().wbinvds, 0);
    flush_caches(0);
    EXPECT_EQ(hw_host().wbinvds, 1);
    flush_caches_all(1);
    EXPECT_EQ(hw_host().wbinvds, 2);
}

}  // namespace
