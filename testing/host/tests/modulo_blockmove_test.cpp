// Modulo-n and block move.
#include "test_util.h"
#include "tests/block_move.h"
#include "tests/lanes.h"
#include "tests/modulo_n.h"
#include "tests/wide.h"

TEST(ModuloN, TargetsReachTheEndOfTheShare)
{
    // 100 words, offset 3: every 20th word from word 3 on, the last one 83.
    sim_fixture f(400);
    f.whole();
    f.mem.trace = true;
    EXPECT_EQ(test_modulo_n(f.env, 0, 0, 0xAAAA5555, 0x5555AAAA, 20, 3), 2);
    std::vector<size_t> stored, loaded;
    for (auto &a : f.mem.log) (a.write ? stored : loaded).push_back(a.word);
    EXPECT_EQ(stored, (std::vector<size_t>{3, 23, 43, 63, 83}));
    EXPECT_EQ(loaded, (std::vector<size_t>{3, 23, 43, 63, 83}));
    EXPECT_EQ(f.env.flushes, 1);
    EXPECT_EQ(f.env.shown, std::vector<std::string>{"0xaaaa5555 - 3"});
}

TEST(ModuloN, InterferenceWritesEveryOtherWord)
{
    sim_fixture f(400);
    f.whole();
    EXPECT_EQ(test_modulo_n(f.env, 0, 2, 7, 9, 20, 5), 4);
    for (size_t i = 0; i < 100; i++) EXPECT_EQ(f.mem.cell(i), i % 20 == 5 ? 7u : 9u) << i;
    EXPECT_TRUE(f.env.errors.empty());
}

TEST(ModuloN, InterferenceKernelsWriteExactlyTheWordsOfThePlainLoop)
{
    // The vector kernels of the interference writes against the plain loop,
    // for periods shorter and longer than a vector, every start within a
    // line, runs that end inside a vector, and every place of the first
    // skipped word (skip at or past the period skips nothing).
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 31, 40, 64, 101, 333, 1000};
    std::vector<uint32_t> got(1100), want(1100);
    for (int mode = 1; mode <= (__builtin_cpu_supports("avx2") ? 2 : 1); mode++)
        for (size_t period = 1; period <= 41; period++)
            for (size_t start = 0; start < 16; start++)
                for (size_t n : lengths)
                    for (size_t skip : {(size_t)0, period / 2, period - 1, period, period + 3})
                        for (size_t idx : {(size_t)0, (period * 3) / 4}) {
                            for (size_t i = 0; i < got.size(); i++) got[i] = want[i] = (uint32_t)i * 0x9E3779B9u;
                            // Line-aligned base, so that start places the run within a line.
                            uint32_t *g = got.data() + (16 - ((uintptr_t)got.data() / 4) % 16) % 16 + start;
                            uint32_t *w = want.data() + (g - got.data());
                            size_t k = idx;
                            for (size_t i = 0; i < n; i++) {
                                if (k != skip) w[i] = 0xC0FFEE00u;
                                if (++k == period) k = 0;
                            }
                            wide_mode = mode;
                            wide_fill_skip(g, n, 0xC0FFEE00u, idx, period, skip);
                            wide_mode = -1;
                            ASSERT_EQ(got, want) << "mode " << mode << ", period " << period << ", start " << start
                                                 << ", " << n << " words, idx " << idx << ", skip " << skip;
                        }
}

TEST(ModuloN, AStuckBitAnywhereInTheShareIsFound)
{
    // As run_test calls it: offsets 0 to 19, each with a pattern and its
    // complement. Words near the end of a share are targets too.
    for (size_t bad : {0, 500, 980, 998, 999}) {
        sim_fixture f(4000);
        f.whole();
        f.mem.add_stuck(bad, 7, 1);
        for (int off = 0; off < 20; off++) {
            test_modulo_n(f.env, 0, 2, 0, ~0u, 20, off);
            test_modulo_n(f.env, 0, 2, ~0u, 0, 20, off);
        }
        ASSERT_EQ(f.env.errors.size(), 1u) << bad;
        EXPECT_EQ(f.env.errors[0], data_err(f.addr(bad), 0, 0x80)) << bad;
    }
}

TEST(ModuloN, FindsCouplingFromTheNeighbourWrites)
{
    sim_fixture f(4096);
    f.whole();
    // Writing word 44 (index 4) pulls bit 6 of target word 43 up.
    f.mem.add_coupling(44, 0, 43, 6, coupling_kind::IDEMPOTENT, true, 1);
    test_modulo_n(f.env, 0, 2, 0x0, 0xFFFFFFFF, 20, 3);
    EXPECT_EQ(f.env.errors, std::vector<sim_error>{data_err(f.addr(43), 0, 0x40)});
    sim_fixture g(4096);
    g.whole();
    for (int off = 0; off < 20; off++) {
        test_modulo_n(g.env, 0, 2, 0x12345678, ~0x12345678u, 20, off);
        test_modulo_n(g.env, 0, 2, ~0x12345678u, 0x12345678, 20, off);
    }
    EXPECT_TRUE(g.env.errors.empty());
}

TEST(ModuloN, SharesShorterThanNWordsAreTestedToo)
{
    // 19 words: offset 0 has its target in word 0, offset 19 none (only the
    // interference writes); each phase one block.
    sim_fixture f(400);
    f.env.add_segment(0, 19);
    f.mem.trace = true;
    EXPECT_EQ(test_modulo_n(f.env, 0, 2, 1, 2, 20, 0), 4);
    EXPECT_EQ(f.env.ticks, 4);
    EXPECT_EQ(f.mem.cell(0), 1u);
    for (size_t i = 1; i < 19; i++) EXPECT_EQ(f.mem.cell(i), 2u) << i;
    sim_fixture g(400);
    g.env.add_segment(0, 19);
    g.mem.trace = true;
    EXPECT_EQ(test_modulo_n(g.env, 0, 0, 1, 2, 20, 19), 2);
    EXPECT_TRUE(g.mem.log.empty());
}

TEST(BlockMove, OneRepetitionRotatesTheLowerHalf)
{
    sim_fixture f(128);
    f.whole();
    // Stop after the move to see memory: fill tick, move tick.
    f.env.on_tick = [](sim_env &e) { e.bail_flag = e.ticks == 2; };
    std::vector<uint32_t> before;
    {
        sim_fixture g(128);
        g.whole();
        g.env.on_tick = [](sim_env &e) { e.bail_flag = true; };
        test_block_move(g.env, 0, 1);
        for (size_t i = 0; i < 32; i++) before.push_back(g.mem.cell(i));
    }
    uint32_t l = 1;
    EXPECT_EQ(before[0], l);
    EXPECT_EQ(before[4], ~l);
    EXPECT_EQ(before[16], rotl32(l, 1));
    EXPECT_EQ(before[30], ~rotl32(l, 1));
    test_block_move(f.env, 0, 1);
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(f.mem.cell(i), before[8 + i]);
    for (size_t i = 8; i < 16; i++) EXPECT_EQ(f.mem.cell(i), before[i - 8]);
    for (size_t i = 16; i < 32; i++) EXPECT_EQ(f.mem.cell(i), before[i - 16]);
}

TEST(BlockMove, PairMismatchReportsTheFirstWordAsExpected)
{
    sim_fixture f(4096);
    f.whole();
    f.mem.add_stuck(41, 12, 1);   // word 9 of group 2: l = 4, so 0x1004 against 4
    EXPECT_EQ(test_block_move(f.env, 0, 0), 2);
    EXPECT_EQ(f.env.errors, std::vector<sim_error>{data_err(f.addr(40), 4, 0x1004, false)});
    sim_fixture g(4096);
    g.whole();
    g.mem.add_stuck(700, 3, 0);
    test_block_move(g.env, 0, 27);
    EXPECT_FALSE(g.env.errors.empty());
    for (auto &e : g.env.errors) EXPECT_FALSE(e.badram);
    sim_fixture h(64 * 1024);
    h.env.add_segment(0, 4096);
    h.env.add_segment(5000, 9000);
    h.env.cpus = 3;
    for (int cpu = 0; cpu < 3; cpu++) test_block_move(h.env, cpu, 9);
    EXPECT_TRUE(h.env.errors.empty());
    EXPECT_EQ(h.mem.out_of_range, 0u);
}

TEST(BlockMove, TicksAndEmptyShares)
{
    sim_fixture f(4096);
    f.whole();
    EXPECT_EQ(test_block_move(f.env, 0, 5), 1 + 5 + 1);
    sim_fixture g(32);
    g.whole();   // 32 bytes: empty
    EXPECT_EQ(test_block_move(g.env, 0, 5), 0);
    EXPECT_EQ(g.env.ticks, 1 + 5 + 1);
    EXPECT_EQ(g.mem.loads + g.mem.stores, 0u);
    sim_memory mem(0x40000000, 4);
    sim_env env(mem);
    env.segs.push_back({0, (uint32_t *)0x40000000, (uint32_t *)(0x40000000u + 0x30000000u - 4), 0});
    EXPECT_EQ(test_block_move(env, -1, 27), 2 + 27 * 2 + 2);
}
