// Moving inversions (fixed patterns, walking one, random lanes): the write and
// check sequence, the faults each finds, shares, blocks, ticks and bail.
#include "test_util.h"
#include "tests/lanes.h"
#include "tests/mov_inv.h"

// The trace pins the order of a moving inversion: one upward fill, then an upward walk that reads
// each word and rewrites it at once with the other pattern, then the same downward. Reading and
// writing word by word matters, since coupling faults only show when a neighbour changes before
// the next word is read. The three ticks are the fill and the two walks.
TEST(MovInvFixed, WriteAndCheckSequence)
{
    sim_fixture f(16);
    f.whole();
    f.mem.trace = true;
    EXPECT_EQ(test_mov_inv_fixed(f.env, 0, 1, 0x11, 0x22), 3);
    std::vector<sim_access> want;
    for (size_t i = 0; i < 4; i++) want.push_back({true, i, 0x11});
    for (size_t i = 0; i < 4; i++) {
        want.push_back({false, i, 0x11});
        want.push_back({true, i, 0x22});
    }
    // The test runs before the decrement, so an unsigned i visits 3, 2, 1, 0 and the loop ends
    // without using a wrapped index.
    for (size_t i = 4; i-- > 0;) {
        want.push_back({false, i, 0x22});
        want.push_back({true, i, 0x11});
    }
    // The sizes have to agree first, because the loop below indexes both lists by the same i.
    ASSERT_EQ(f.mem.log.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(f.mem.log[i].write, want[i].write) << i;
        EXPECT_EQ(f.mem.log[i].word, want[i].word) << i;
        EXPECT_EQ(f.mem.log[i].value, want[i].value) << i;
    }
    EXPECT_EQ(f.env.flushes, 2);
    EXPECT_EQ(f.env.shown, std::vector<std::string>{"0x00000011"});
}

// With no iterations there is no check walk, so nothing is loaded or flushed and just the tick of
// the fill is counted. Other tests use this to look at the fill.
TEST(MovInvFixed, IterationsZeroOnlyFills)
{
    sim_fixture f(64);
    f.whole();
    EXPECT_EQ(test_mov_inv_fixed(f.env, 0, 0, 7, ~7u), 1);
    EXPECT_EQ(f.mem.loads, 0u);
    EXPECT_EQ(f.env.flushes, 0);
}

TEST(MovInvFixed, FindsStuckTransitionAndCouplingFaults)
{
    struct fcase {
        const char *name;
        std::function<void(sim_memory &)> inject;
        uint32_t p1;
        // A function of the fixture rather than a plain list, because the expected addresses come
        // from f.addr and each case gets its own fixture.
        std::vector<sim_error> (*want)(sim_fixture &);
    };
    // With p1 = 0 the upward walk expects 0 and writes ~0, and the downward walk expects ~0 and
    // writes 0. Two iterations run, so a fault seen in every upward or every downward walk is
    // reported twice. The bit that cannot fall is reported once: it rises in the first upward
    // walk, stays up after the downward write, and is caught by the second upward walk.
    std::vector<fcase> cases = {
        {"stuck-at-1 found upward", [](sim_memory &m) { m.add_stuck(10, 3, 1); }, 0,
         [](sim_fixture &f) { return std::vector<sim_error>{data_err(f.addr(10), 0, 8), data_err(f.addr(10), 0, 8)}; }},
        {"stuck-at-0 found downward", [](sim_memory &m) { m.add_stuck(10, 3, 0); }, 0,
         [](sim_fixture &f) {
             return std::vector<sim_error>{data_err(f.addr(10), ~0u, ~8u), data_err(f.addr(10), ~0u, ~8u)};
         }},
        {"cannot fall: found by the next upward walk", [](sim_memory &m) { m.add_transition(20, 0, false); }, 0,
         [](sim_fixture &f) { return std::vector<sim_error>{data_err(f.addr(20), 0, 1)}; }},
        {"coupling, aggressor below: upward walk", [](sim_memory &m) {
             // Word 5 rises in the upward walk and forces bit 4 of word 9 to 1 before the walk
             // gets there, so word 9 reads 0x10 instead of 0.
             m.add_coupling(5, 0, 9, 4, coupling_kind::IDEMPOTENT, true, 1); }, 0,
         [](sim_fixture &f) { return std::vector<sim_error>{data_err(f.addr(9), 0, 0x10), data_err(f.addr(9), 0, 0x10)}; }},
        {"coupling, aggressor above: downward walk", [](sim_memory &m) {
             // Word 3 has already been rewritten to ~0 when word 40 rises, so the upward walk
             // misses the damage and the downward walk finds bit 4 cleared.
             m.add_coupling(40, 0, 3, 4, coupling_kind::IDEMPOTENT, true, 0); }, 0,
         [](sim_fixture &f) {
             return std::vector<sim_error>{data_err(f.addr(3), ~0u, ~0x10u), data_err(f.addr(3), ~0u, ~0x10u)};
         }},
        {"inversion coupling, far apart", [](sim_memory &m) {
             m.add_coupling(1000, 31, 2, 0, coupling_kind::INVERSION, false, 0); }, 0,
         [](sim_fixture &f) {
             // Falls in each downward walk before that walk reaches word 2.
             return std::vector<sim_error>{data_err(f.addr(2), ~0u, ~1u), data_err(f.addr(2), ~0u, ~1u)};
         }},
    };
    for (auto &c : cases) {
        sim_fixture f(4096);
        f.whole();
        c.inject(f.mem);
        test_mov_inv_fixed(f.env, 0, 2, c.p1, ~c.p1);
        EXPECT_EQ(f.env.errors, c.want(f)) << c.name;
    }
}

// None of the segment lengths divides by 3, so the split between the CPUs has to deal with
// remainders. The out_of_range count catches a share that runs past the simulated memory, which an
// empty error list alone would not show.
TEST(MovInvFixed, NoReportsOnCleanMemoryWithSeveralCpusAndSegments)
{
    sim_fixture f(64 * 1024);
    f.env.add_segment(0, 1000);
    f.env.add_segment(1003, 5000);
    f.env.add_segment(9000, 7000);
    f.env.cpus = 3;
    for (int cpu = 0; cpu < 3; cpu++) {
        test_mov_inv_fixed(f.env, cpu, 2, 0x80808080, 0x7F7F7F7F);
        test_mov_inv_walk1(f.env, cpu, 1, 3, false);
        test_mov_inv_rng(f.env, cpu, false);
        test_mov_inv_rng(f.env, cpu, true);
    }
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.mem.out_of_range, 0u);
}

TEST(MovInvFixed, TicksBlocksBailAndEmptyShares)
{
    // Count only over 1.5 GiB: three blocks per phase.
    sim_memory mem(0x40000000, 4);
    sim_env env(mem);
    // The end pointer is the last word itself, not one past it, hence the - 4. The range may
    // exceed the tiny simulated memory because CPU -1 only counts and touches nothing.
    env.segs.push_back({0, (uint32_t *)0x40000000, (uint32_t *)(0x40000000u + 0x60000000u - 4), 0});
    // Three blocks for the fill, then two walks of three blocks in each of two iterations, 15 in
    // all.
    EXPECT_EQ(test_mov_inv_fixed(env, -1, 2, 0, ~0u), 3 + 2 * 6);
    EXPECT_EQ(test_mov_inv_walk1(env, -1, 1, 0, false), 9);
    EXPECT_EQ(test_mov_inv_rng(env, -1, false), 9);
    EXPECT_EQ(mem.loads + mem.stores, 0u);
    EXPECT_EQ(env.ticks, 0);

    // Bail after the third tick: three ticks returned.
    sim_fixture f(1024);
    f.env.add_segment(0, 64);
    f.env.add_segment(64, 64);
    // Each segment is one block, so the fill takes ticks 1 and 2 and the bail comes after the
    // first block of the upward walk. A full run would give 2 + 5 * 4 = 22.
    f.env.on_tick = [](sim_env &e) { e.bail_flag = e.ticks == 3; };
    EXPECT_EQ(test_mov_inv_fixed(f.env, 0, 5, 0, ~0u), 3);

    // A share of 0 bytes (8-byte segment over 4 CPUs) ticks once per phase
    // without counting.
    sim_fixture g(64);
    g.env.add_segment(0, 2);
    g.env.cpus = 4;
    EXPECT_EQ(test_mov_inv_fixed(g.env, 1, 1, 0, ~0u), 0);
    EXPECT_EQ(g.env.ticks, 3);
    EXPECT_EQ(g.mem.loads + g.mem.stores, 0u);
}

TEST(MovInvWalk1, PatternRotatesAcrossBlocksAndSegments)
{
    sim_fixture f(4096);
    f.env.add_segment(0, 20);
    f.env.add_segment(100, 30);
    test_mov_inv_walk1(f.env, 0, 0, 5, false);
    for (size_t k = 0; k < 20; k++) EXPECT_EQ(f.mem.cell(k), rotl32(1u << 5, (unsigned)k));
    // The rotation goes on from the 20 words of the first segment instead of starting again: cell
    // 107 is word 27 of the share, and bit 5 + 27 wraps round to bit 0.
    for (size_t k = 0; k < 30; k++) EXPECT_EQ(f.mem.cell(100 + k), rotl32(1u << 5, (unsigned)(20 + k)));
    sim_fixture g(256);
    g.whole();
    test_mov_inv_walk1(g.env, 0, 0, 33, true);   // offset mod 32
    EXPECT_EQ(g.mem.cell(0), ~2u);
    EXPECT_EQ(g.mem.cell(1), ~4u);
    EXPECT_EQ(g.env.shown, std::vector<std::string>{"0xfffffffd"});
}

TEST(MovInvWalk1, DownwardWalkReportsTheComplementWhenTheUpwardWriteDidNotStick)
{
    // Word 37 cannot rise in bit 10: the upward write of NOT o loses it.
    sim_fixture f(1024);
    f.whole();
    f.mem.add_transition(37, 10, true);
    test_mov_inv_walk1(f.env, 0, 1, 0, false);
    uint32_t o = rotl32(1, 37);   // bit 5: the fill itself sticks
    ASSERT_EQ(f.env.errors.size(), 1u);
    // Here o is 0x20, so the downward walk expects 0xFFFFFFDF and reads 0xFFFFFBDF. The upward
    // walk passes, since bit 10 is meant to be 0 there.
    EXPECT_EQ(f.env.errors[0], data_err(f.addr(37), ~o, ~o & ~(1u << 10)));
}

// The second argument is the address of the last word. The head runs up to the next 16-byte
// boundary, groups are four words, and the tail takes the rest: from 0x1008, two words reach
// 0x1010 and the other eight make two groups. A share too short for a group is all loose words.
TEST(MovInvRng, ShareSplitting)
{
    share_split a = split_share(0x1008, 0x1008 + 40 - 4);
    EXPECT_EQ((a.body - a.head) / 4, 2u);
    EXPECT_EQ(a.groups, 2u);
    EXPECT_EQ(a.end - a.tail, 0u);
    share_split b = split_share(0x2000, 0x2000 + 44 - 4);
    EXPECT_EQ(b.body - b.head, 0u);
    EXPECT_EQ(b.groups, 2u);
    EXPECT_EQ((b.end - b.tail) / 4, 3u);
    share_split c = split_share(0x3004, 0x3004 + 8 - 4);
    EXPECT_EQ(c.groups, 0u);
    EXPECT_EQ((c.body - c.head) / 4 + (c.end - c.tail) / 4, 2u);
}

TEST(MovInvRng, FillsTheLaneStreamAndLooseWordsWithBase)
{
    sim_fixture f(1024);
    f.env.add_segment(2, 100);   // head 2 words, 24 groups, tail 2 words
    f.env.seed_value = 0xABCDEF01;
    sim_fixture g(1024);
    g.env.add_segment(2, 100);
    g.env.seed_value = 0xABCDEF01;
    // Stop after the fill to look at memory.
    g.env.on_tick = [](sim_env &e) { e.bail_flag = e.ticks == 1; };
    test_mov_inv_rng(g.env, 0, false);
    lanes l;
    uint32_t seed = 0xABCDEF01u * 0x12345678u;
    seed_lanes(&l, seed, false);
    // Taken before lanes_forward changes the lanes: the loose words hold the first value of lane
    // 0.
    uint32_t base = l.v[0];
    EXPECT_EQ(g.mem.cell(2), base);
    EXPECT_EQ(g.mem.cell(3), base);
    for (size_t gi = 0; gi < 24; gi++) {
        for (int j = 0; j < 4; j++) ASSERT_EQ(g.mem.cell(4 + 4 * gi + j), l.v[j]) << gi;
        lanes_forward(&l);
    }
    EXPECT_EQ(g.mem.cell(100), base);
    EXPECT_EQ(g.mem.cell(101), base);
    // The whole test restores the fill and finds nothing.
    test_mov_inv_rng(f.env, 0, false);
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.mem.cell(4), g.mem.cell(4));
}

TEST(MovInvRng, FindsFaultsInBodyHeadAndTailExactly)
{
    sim_fixture f(1024);
    f.env.add_segment(1, 200);   // head 3 words, 49 groups, tail 1 word
    f.env.seed_value = 77;
    f.mem.add_stuck(0 + 1, 4, 1);      // head word
    f.mem.add_stuck(50, 31, 0);        // body word 50 (group 11, lane 2)
    f.mem.add_stuck(200, 0, 1);        // tail word
    test_mov_inv_rng(f.env, 0, false);
    lanes l;
    seed_lanes(&l, 77u * 0x12345678u, false);
    uint32_t base = l.v[0];
    // The body starts at word 4, so word 50 is 46 words in: group 11, lane 2. Eleven steps bring
    // the lanes there.
    for (int i = 0; i < 11; i++) lanes_forward(&l);
    uint32_t lane2 = l.v[2];
    std::vector<sim_error> want;
    // Upward walk: head, tail, then body; downward: tail, body, head.
    if ((base & 0x10) == 0) want.push_back(data_err(f.addr(1), base, base | 0x10));
    if ((base & 1) == 0) want.push_back(data_err(f.addr(200), base, base | 1));
    if (lane2 & 0x80000000u) want.push_back(data_err(f.addr(50), lane2, lane2 & 0x7FFFFFFF));
    // A bit stuck at 1 shows in the downward walk just when ~base has it clear, which is when base
    // has it set and the upward walk saw nothing wrong.
    if (~base & 1) {} else want.push_back(data_err(f.addr(200), ~base, ~base | 1));
    if (~lane2 & 0x80000000u) want.push_back(data_err(f.addr(50), ~lane2, ~lane2 & 0x7FFFFFFF));
    if ((~base & 0x10) == 0) want.push_back(data_err(f.addr(1), ~base, ~base | 0x10));
    EXPECT_EQ(f.env.errors, want);
    EXPECT_EQ(f.env.errors.size(), 3u);   // each stuck bit fails in exactly one sense
}

// Without a time stamp counter the seed comes from the pass number, here 4 giving the factor 5. In
// uniform mode the four lanes are equal, so loose words and groups alike hold one constant. The
// bail at the first tick leaves the fill in memory.
TEST(MovInvRng, UniformMakesOneConstantAndSeedWithoutTsc)
{
    sim_fixture f(256);
    f.whole();
    f.env.tsc_present = false;
    f.env.pass_num = 4;
    f.env.on_tick = [](sim_env &e) { e.bail_flag = true; };
    test_mov_inv_rng(f.env, 0, true);
    uint32_t want = xorshift32(5u * 0x12345678u);
    for (size_t i = 0; i < f.mem.words(); i++) ASSERT_EQ(f.mem.cell(i), want);
}
