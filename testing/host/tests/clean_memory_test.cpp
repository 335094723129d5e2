// No test reports anything on fault-free memory: all twelve, as run_test
// calls them (iteration counts reduced), over several segments and shares of
// three CPUs run one after the other.
#include "test_util.h"
#include "tests/addr_tests.h"
#include "tests/bit_fade.h"
#include "tests/block_move.h"
#include "tests/bus_stress.h"
#include "tests/modulo_n.h"
#include "tests/mov_inv.h"
#include "tests/rowhammer.h"

static void run_like_dispatch(sim_env &e, int test, int cpu)
{
    switch (test) {
    case 0: test_addr_walk1(e, cpu); break;
    case 1: test_own_addr1(e, cpu); break;
    case 2:
        test_own_addr2(e, cpu, 0);
        test_own_addr2(e, cpu, 1);
        break;
    case 3:
        for (int r = 0; r < 4; r++) test_bus_stress(e, cpu, r);
        break;
    case 4:
        test_mov_inv_fixed(e, cpu, 2, 0, ~0u);
        test_mov_inv_fixed(e, cpu, 2, ~0u, 0);
        break;
    case 5:
        for (int i = 0; i < 4; i++) test_mov_inv_rng(e, cpu, i % 4 == 3);
        break;
    case 6:
        for (uint32_t p = 0x80808080u; p; p >>= 1) test_mov_inv_fixed(e, cpu, 1, p, ~p);
        break;
    case 7:
        for (int off = 0; off < 20; off += 7) test_modulo_n(e, cpu, 2, 0x1234, ~0x1234u, 20, off);
        break;
    case 8: test_block_move(e, cpu, 3); break;
    case 9:
        for (int off = 0; off < 32; off += 5) test_mov_inv_walk1(e, cpu, 1, off, off % 2);
        break;
    case 10:
        for (int s = 0; s < 12; s++) test_bit_fade(e, cpu, s, 2);
        break;
    case 11: test_rowhammer(e, cpu, 1); break;
    }
}

TEST(CleanMemory, NoTestReportsAnything)
{
    for (int test = 0; test < 12; test++) {
        sim_fixture f(512 * 1024);
        f.env.add_segment(0x500 / 4, 20000);
        f.env.add_segment(30000, 4099);
        f.env.add_segment(35000, 5);   // shares of 0 words for three CPUs
        f.env.add_segment(40000, 80000);
        bool one_cpu = test <= 2 || test == 11;
        f.env.cpus = one_cpu ? 1 : 3;
        std::vector<int> ticks;
        for (int cpu = 0; cpu < f.env.cpus; cpu++) {
            int before = f.env.ticks;
            run_like_dispatch(f.env, test, cpu);
            ticks.push_back(f.env.ticks - before);
        }
        // Every CPU meets the others at every tick: equal counts, whatever
        // its share (the segments' sizes do not divide evenly).
        for (int t : ticks) EXPECT_EQ(t, ticks[0]) << "test " << test;
        EXPECT_TRUE(f.env.errors.empty()) << "test " << test << ": " << f.env.errors.size() << " reports";
        EXPECT_EQ(f.mem.out_of_range, 0u) << "test " << test;
        EXPECT_GT(f.mem.stores, 0u) << "test " << test;
    }
}
