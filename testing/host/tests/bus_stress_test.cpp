// Bus stress: halves chaining from phase to phase and round to round, loose
// words, bursts and pauses.
#include "test_util.h"
#include "tests/bus_stress.h"
#include "tests/lanes.h"

// The lane value of word w of group g of a stream seeded with seed.
static uint32_t lane_word(uint32_t seed, size_t g, int w)
{
    lanes l;
    seed_lanes(&l, seed, false);
    for (size_t i = 0; i < g; i++) lanes_forward(&l);
    return l.v[w];
}

TEST(BusStress, BurstsPausesAndSeeds)
{
    EXPECT_EQ(bus_burst(4), 16);
    EXPECT_EQ(bus_pause(4), 0);
    EXPECT_EQ(bus_burst(5), 32);
    EXPECT_EQ(bus_pause(5), 4096);
    EXPECT_EQ(bus_pause(1), 8192);
    EXPECT_EQ(bus_pause(3), 16384);
    uint32_t x = bus_x(2, 0);
    EXPECT_EQ(bus_lower_seed(x, 0), fmix32(x + 0x94D049BBu));
    EXPECT_EQ(bus_loose_value(x, 1), fmix32(x + 0x29A09376u - 0x418F22CFu - 0x6B2FB645u));
}

TEST(BusStress, HalvesChainAcrossPhasesAndRounds)
{
    // 1 loose word before the groups, 10 groups, 2 loose words after.
    sim_fixture f(4096);
    f.env.add_segment(3, 1 + 40 + 2);
    const size_t body = 4, upper = body + 5 * 4, tail = body + 40;
    const uint32_t x0 = bus_x(0, 0), x1 = bus_x(1, 0);
    // Round 0: nothing is checked in the write phase, whatever memory holds.
    f.mem.cell(upper + 3) = 0xBAD;
    f.mem.cell(3) = 0xBAD;
    bus_stress_round(f.env, 0, 0, false, 8, 0);
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.mem.cell(3), bus_loose_value(x0, 0));
    EXPECT_EQ(f.mem.cell(tail + 1), bus_loose_value(x0, 0));
    EXPECT_EQ(f.mem.cell(body + 4 * 2 + 1), lane_word(bus_lower_seed(x0, 0), 2, 1));
    // The check phase of round 0 checks the lower half written just before.
    f.mem.cell(body + 4 * 3 + 2) ^= 0x100;
    bus_stress_round(f.env, 0, 0, true, 8, 0);
    uint32_t good = lane_word(bus_lower_seed(x0, 0), 3, 2);
    ASSERT_EQ(f.env.errors.size(), 1u);
    EXPECT_EQ(f.env.errors[0], data_err(f.addr(body + 4 * 3 + 2), good, good ^ 0x100, false));
    EXPECT_EQ(f.mem.cell(body), ~lane_word(bus_lower_seed(x0, 0), 0, 0));
    EXPECT_EQ(f.mem.cell(upper + 5), lane_word(bus_upper_seed(x0, 0), 1, 1));
    // The write phase of round 1 checks the upper half and the loose words
    // of round 0.
    f.env.errors.clear();
    f.mem.cell(upper + 4 * 4 + 3) ^= 1;
    f.mem.cell(tail) ^= 0x80000000u;
    bus_stress_round(f.env, 0, 1, false, 16, 0);
    uint32_t ugood = lane_word(bus_upper_seed(x0, 0), 4, 3), loose = bus_loose_value(x0, 0);
    EXPECT_EQ(f.env.errors, (std::vector<sim_error>{data_err(f.addr(tail), loose, loose ^ 0x80000000u, false),
                                                   data_err(f.addr(upper + 19), ugood, ugood ^ 1, false)}));
    EXPECT_EQ(f.mem.cell(tail), bus_loose_value(x1, 0));
}

TEST(BusStress, CleanMemoryOverManyRoundsCpusAndSegments)
{
    sim_fixture f(64 * 1024);
    f.env.add_segment(1, 3000);
    f.env.add_segment(4000, 7 * 4);   // 7 groups: halves of 3 and 4
    f.env.add_segment(5000, 9000);
    f.env.cpus = 2;
    for (int r = 0; r < 7; r++)
        for (int cpu = 0; cpu < 2; cpu++) test_bus_stress(f.env, cpu, r);
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.mem.out_of_range, 0u);
    EXPECT_EQ(f.env.flush_alls, 7 * 2 * 2);
}

TEST(BusStress, SevenGroupsWriteOrder)
{
    sim_fixture f(1024);
    f.env.add_segment(0, 28);
    f.mem.trace = true;
    bus_stress_round(f.env, 0, 0, true, 8, 0);
    // Check phase: first fill the upper 4 groups, then check the lower 3.
    std::vector<size_t> order;
    for (auto &a : f.mem.log) order.push_back(a.word);
    ASSERT_EQ(order.size(), 16u + 2 * 12);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(order[i], 12 + i);
    for (size_t i = 0; i < 12; i++) {
        EXPECT_EQ(order[16 + 2 * i], i);
        EXPECT_TRUE(f.mem.log[16 + 2 * i + 1].write);
    }
}

TEST(BusStress, OddRoundsPauseEvery2MiBPerHalf)
{
    sim_fixture f(4 << 20);
    f.whole();
    test_bus_stress(f.env, 0, 0);
    EXPECT_EQ(f.mem.now_us(), 0u);
    test_bus_stress(f.env, 0, 1);   // 8192 steps of 16 groups per 2 MiB half
    EXPECT_EQ(f.mem.now_us(), 2u * 1500);
    EXPECT_TRUE(f.env.errors.empty());
}

TEST(BusStress, LooseWordsAndTicks)
{
    sim_fixture f(1024);
    f.env.add_segment(1, 20);   // starts 4 bytes after a boundary: 3 head words
    share_split sp = split_share(f.addr(1), f.addr(20));
    EXPECT_EQ((sp.body - sp.head) / 4, 3u);
    EXPECT_EQ(sp.groups, 4u);
    EXPECT_EQ((sp.end - sp.tail) / 4, 1u);
    sim_fixture g(1024);
    g.env.add_segment(0, 3);    // no whole group: an uncounted tick per phase
    g.env.add_segment(8, 8);
    EXPECT_EQ(test_bus_stress(g.env, 0, 2), 2);
    EXPECT_EQ(g.env.ticks, 4);
    EXPECT_EQ(test_bus_stress(g.env, -1, 2), 2);
}
