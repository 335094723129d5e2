// The simulated memory itself: each injected fault behaves as its class says,
// so that the tests' results over it mean what they claim.

#include "test_util.h"

TEST(SimMemory, FaultFreeCellsHoldTheirValues)
{
    sim_fixture f(4096);
    for (size_t i = 0; i < f.mem.words(); i++) f.mem.store(f.addr(i), (uint32_t)(i * 2654435761u));
    for (size_t i = 0; i < f.mem.words(); i++) EXPECT_EQ(f.mem.load(f.addr(i)), (uint32_t)(i * 2654435761u));
    EXPECT_EQ(f.mem.out_of_range, 0u);
    f.mem.load(SIM_BASE + 4096);
    EXPECT_EQ(f.mem.out_of_range, 1u);
}

TEST(SimMemory, StuckAndTransitionFaults)
{
    sim_fixture f(256);
    f.mem.add_stuck(3, 7, 1);
    f.mem.store(f.addr(3), 0);
    EXPECT_EQ(f.mem.load(f.addr(3)), 0x80u);
    f.mem.add_transition(5, 0, true);   // cannot rise
    f.mem.store(f.addr(5), 1);
    EXPECT_EQ(f.mem.load(f.addr(5)), 0u);
    f.mem.add_transition(6, 1, false);  // cannot fall
    f.mem.store(f.addr(6), 2);
    f.mem.store(f.addr(6), 0);
    EXPECT_EQ(f.mem.load(f.addr(6)), 2u);
}

TEST(SimMemory, CouplingFaultsTriggerOnTheirTransitionOnly)
{
    sim_fixture f(256);
    f.mem.add_coupling(10, 0, 2, 5, coupling_kind::INVERSION, true, 0);
    f.mem.add_coupling(11, 0, 20, 5, coupling_kind::IDEMPOTENT, false, 1);
    f.mem.store(f.addr(10), 0);   // no transition
    EXPECT_EQ(f.mem.load(f.addr(2)), 0u);
    f.mem.store(f.addr(10), 1);   // rises: victim inverts
    EXPECT_EQ(f.mem.load(f.addr(2)), 0x20u);
    f.mem.store(f.addr(10), 0);   // falls: nothing
    EXPECT_EQ(f.mem.load(f.addr(2)), 0x20u);
    f.mem.store(f.addr(11), 1);
    EXPECT_EQ(f.mem.load(f.addr(20)), 0u);
    f.mem.store(f.addr(11), 0);   // falls: victim forced to 1
    EXPECT_EQ(f.mem.load(f.addr(20)), 0x20u);
}

TEST(SimMemory, AddressFaultsAliasCells)
{
    sim_fixture f(4096);
    f.mem.add_addr_short(4, 6, true);   // wired OR
    f.mem.store(f.addr(0x10 / 4), 1);
    EXPECT_EQ(f.mem.load(f.addr(0x40 / 4)), 1u);
    EXPECT_EQ(f.mem.load(f.addr(0x50 / 4)), 1u);
    sim_fixture g(4096);
    g.mem.add_addr_stuck(9, 0);
    g.mem.store(g.addr(0x200 / 4), 7);
    EXPECT_EQ(g.mem.load(g.addr(0)), 7u);
    sim_fixture h(4096);
    h.mem.add_alias(512, 0, 256);
    h.mem.store(h.addr(512 + 3), 9);
    EXPECT_EQ(h.mem.load(h.addr(3)), 9u);
}

TEST(SimMemory, RetentionNeedsSimulatedTime)
{
    sim_fixture f(256);
    f.mem.add_retention(4, 2, 5000000, 0);
    f.mem.store(f.addr(4), 0xFF);
    f.mem.advance_us(4999999);
    EXPECT_EQ(f.mem.load(f.addr(4)), 0xFFu);
    f.mem.advance_us(1);
    EXPECT_EQ(f.mem.load(f.addr(4)), 0xFBu);
    f.mem.store(f.addr(4), 0xFF);   // a write recharges
    EXPECT_EQ(f.mem.load(f.addr(4)), 0xFFu);
}

TEST(SimMemory, DisturbanceCountsActivationsOfNeighbourRows)
{
    sim_fixture f(64 * 1024);
    const size_t row = 8192;
    size_t victim = (3 * row + 64) / 4;
    f.mem.add_disturb(victim, 9, 100, row);
    f.mem.store(f.addr(victim), 0);
    // Reading the same row again and again opens it once.
    for (int i = 0; i < 1000; i++) f.mem.load(f.addr(2 * row / 4));
    EXPECT_EQ(f.mem.cell(victim), 0u);
    // Alternating rows 2 and 4 (both neighbours of row 3) activates both.
    for (int i = 0; i < 49; i++) {
        f.mem.load(f.addr(2 * row / 4));
        f.mem.load(f.addr(4 * row / 4));
    }
    EXPECT_EQ(f.mem.cell(victim), 0u);
    f.mem.load(f.addr(2 * row / 4));
    f.mem.load(f.addr(4 * row / 4));
    EXPECT_EQ(f.mem.cell(victim), 0x200u);
}

TEST(SimMemory, CouplingBetweenBitsOfOneWord)
{
    // The write that makes the aggressor bit change leaves the victim bit
    // inverted or forced; aggressor below or above the victim.
    struct {
        coupling_kind kind;
        bool on_rise;
        int value;
        int aggr, victim;
        uint32_t before, written, expect;
    } cases[] = {
        {coupling_kind::INVERSION, true, 0, 3, 17, 0, 1u << 3, 1u << 3 | 1u << 17},
        {coupling_kind::INVERSION, false, 0, 20, 2, 1u << 20, 0, 1u << 2},
        {coupling_kind::INVERSION, true, 0, 3, 17, 1u << 3, 1u << 3, 1u << 3},   // no transition
        {coupling_kind::INVERSION, true, 0, 3, 17, 1u << 3, 0, 0},               // the other transition
        {coupling_kind::IDEMPOTENT, true, 0, 9, 30, 0, 0xFFFFFFFF, ~(1u << 30)},
        {coupling_kind::IDEMPOTENT, false, 1, 30, 9, 0xFFFFFFFF, 0, 1u << 9},
        {coupling_kind::IDEMPOTENT, true, 1, 9, 30, 0, 0xFFFFFFFF, 0xFFFFFFFF},  // forced as written
    };
    for (auto &c : cases) {
        sim_fixture f(64);
        f.mem.cell(5) = c.before;
        f.mem.add_coupling(5, c.aggr, 5, c.victim, c.kind, c.on_rise, c.value);
        f.mem.store(f.addr(5), c.written);
        EXPECT_EQ(f.mem.load(f.addr(5)), c.expect) << "aggressor " << c.aggr << ", victim " << c.victim;
    }
}

TEST(SimMemory, StateCouplingForcesTheVictimWhileTheAggressorHoldsItsState)
{
    sim_fixture f(256);
    f.mem.add_state_coupling(10, 4, 1, 40, 9, 0);   // bit 4 of word 10 at 1: bit 9 of word 40 reads 0
    f.mem.store(f.addr(40), 0xFFFFFFFF);
    EXPECT_EQ(f.mem.load(f.addr(40)), 0xFFFFFFFFu);
    f.mem.store(f.addr(10), 1u << 4);               // takes the state: forced at once
    EXPECT_EQ(f.mem.load(f.addr(40)), ~(1u << 9));
    f.mem.store(f.addr(40), 0xFFFFFFFF);            // and at every write meanwhile
    EXPECT_EQ(f.mem.load(f.addr(40)), ~(1u << 9));
    f.mem.store(f.addr(10), 1u << 4 | 1);           // still in the state
    f.mem.store(f.addr(40), 0xFFFFFFFF);
    EXPECT_EQ(f.mem.load(f.addr(40)), ~(1u << 9));
    f.mem.store(f.addr(10), 0);                     // released: no transition effect
    EXPECT_EQ(f.mem.load(f.addr(40)), ~(1u << 9));
    f.mem.store(f.addr(40), 0xFFFFFFFF);
    EXPECT_EQ(f.mem.load(f.addr(40)), 0xFFFFFFFFu);

    // Within one word; cells start at 0, so a state of 0 holds at once.
    sim_fixture g(64);
    g.mem.add_state_coupling(3, 0, 0, 3, 31, 1);
    EXPECT_EQ(g.mem.load(g.addr(3)), 0x80000000u);
    g.mem.store(g.addr(3), 0x10);
    EXPECT_EQ(g.mem.load(g.addr(3)), 0x80000010u);
    g.mem.store(g.addr(3), 1);
    EXPECT_EQ(g.mem.load(g.addr(3)), 1u);
}

TEST(SimMemory, NeighbourhoodPatternForcesTheCell)
{
    sim_fixture f(4 * SIM_ROW_STRIDE);
    const size_t stride = SIM_ROW_STRIDE / 4;
    const size_t base = 2 * stride + 100;   // row 2 of bank 0, column 100
    const size_t above = base - stride, below = base + stride, before = base - 1, after = base + 1;
    ASSERT_TRUE(f.mem.add_npsf(base, 5, NPSF_ABOVE | NPSF_AFTER, 1));
    const uint32_t b5 = 1u << 5;
    f.mem.store(f.addr(above), b5);
    EXPECT_EQ(f.mem.load(f.addr(base)), 0u);   // half the pattern
    f.mem.store(f.addr(after), b5 | 0x40);
    EXPECT_EQ(f.mem.load(f.addr(base)), b5);   // the whole pattern
    f.mem.store(f.addr(above), 0);
    EXPECT_EQ(f.mem.load(f.addr(base)), b5);   // kept until written
    f.mem.store(f.addr(base), 0);
    EXPECT_EQ(f.mem.load(f.addr(base)), 0u);
    f.mem.store(f.addr(before), 0xFFFFFFFF);   // a neighbour that must hold 0
    f.mem.store(f.addr(above), b5);
    EXPECT_EQ(f.mem.load(f.addr(base)), 0u);
    f.mem.store(f.addr(before), ~b5);          // other bits do not matter
    EXPECT_EQ(f.mem.load(f.addr(base)), b5);
    f.mem.store(f.addr(base), 0);              // a write under the pattern is forced
    EXPECT_EQ(f.mem.load(f.addr(base)), b5);
    // Two rows up, or the next bank's row, are no neighbours.
    f.mem.store(f.addr(below), b5);
    f.mem.store(f.addr(after), 0);
    f.mem.store(f.addr(base), 0);
    f.mem.store(f.addr(base - 2 * stride), b5);
    f.mem.store(f.addr(base + SIM_ROW_WORDS), b5);
    EXPECT_EQ(f.mem.load(f.addr(base)), 0u);
    // A cell without both neighbours in its row and bank.
    EXPECT_FALSE(f.mem.add_npsf(2 * stride, 0, 0, 1));
    EXPECT_FALSE(f.mem.add_npsf(2 * stride + SIM_ROW_WORDS - 1, 0, 0, 1));
    EXPECT_FALSE(f.mem.add_npsf(100, 0, 0, 1));
    EXPECT_FALSE(f.mem.add_npsf(3 * stride + 100, 0, 0, 1));
}

TEST(SimMemory, IntermittentReadsFailAtTheirRate)
{
    auto wrong_reads = [](uint64_t seed) {
        sim_fixture f(64);
        f.mem.seed_random(seed);
        f.mem.add_intermittent(7, 12, 1000);
        f.mem.store(f.addr(7), 0x5A5A5A5A);
        int wrong = 0;
        for (int i = 0; i < 100000; i++) {
            uint32_t v = f.mem.load(f.addr(7));
            if (v == 0x5A5A5A5A) continue;
            EXPECT_EQ(v, 0x5A5A5A5Au ^ (1u << 12));
            wrong++;
        }
        EXPECT_EQ(f.mem.cell(7), 0x5A5A5A5Au);   // the cell itself holds
        return wrong;
    };
    int a = wrong_reads(1), b = wrong_reads(99);
    EXPECT_GT(a, 50);
    EXPECT_LT(a, 150);
    EXPECT_GT(b, 50);
    EXPECT_LT(b, 150);
    EXPECT_NE(a, b);
    EXPECT_EQ(wrong_reads(1), a);
}

TEST(SimMemory, WeakCellGivesWayAfterManyOppositeWritesToItsRow)
{
    sim_fixture f(4 * SIM_ROW_BYTES);
    const size_t weak = SIM_ROW_WORDS + 600;   // row 1 (bank 1)
    const uint32_t b3 = 1u << 3;
    f.mem.add_weak(weak, 3, 100);
    for (int i = 0; i < 50; i++) f.mem.store(f.addr(SIM_ROW_WORDS + i), ~b3);        // same value: no count
    for (int i = 0; i < 50; i++) f.mem.store(f.addr(2 * SIM_ROW_WORDS + i), b3);     // another row
    f.mem.store(f.addr(SIM_ROW_WORDS - 1), b3);                                      // the word just before the row
    for (int i = 0; i < 99; i++) f.mem.store(f.addr(SIM_ROW_WORDS + i % 7), b3);
    EXPECT_EQ(f.mem.load(f.addr(weak)), 0u);
    f.mem.store(f.addr(2 * SIM_ROW_WORDS - 1), b3);   // the 100th, at the row's last word
    EXPECT_EQ(f.mem.load(f.addr(weak)), b3);
    for (int i = 0; i < 200; i++) f.mem.store(f.addr(SIM_ROW_WORDS), 0);   // once until rewritten
    EXPECT_EQ(f.mem.load(f.addr(weak)), b3);
    // A write recharges it; it now holds 1 and gives way to zeros.
    f.mem.store(f.addr(weak), b3);
    for (int i = 0; i < 99; i++) f.mem.store(f.addr(SIM_ROW_WORDS), 0);
    EXPECT_EQ(f.mem.load(f.addr(weak)), b3);
    f.mem.store(f.addr(SIM_ROW_WORDS), 0);
    EXPECT_EQ(f.mem.load(f.addr(weak)), 0u);
}

// Weak cells given more than once on one word: the same bit again replaces
// the earlier cell, another bit is a cell of its own; each counts every
// write of the row once.
TEST(SimMemory, WeakCellsGivenTwiceOnOneWord)
{
    struct weak {
        int bit;
        uint32_t threshold;
    };
    struct {
        const char *what;
        std::vector<weak> adds;
        std::vector<weak> gives_way;   // the bit and the write it gives way at
    } cases[] = {
        {"once", {{3, 100}}, {{3, 100}}},
        {"the same twice", {{3, 100}, {3, 100}}, {{3, 100}}},
        {"a lower threshold replaces", {{3, 100}, {3, 40}}, {{3, 40}}},
        {"a higher threshold replaces", {{3, 40}, {3, 100}}, {{3, 100}}},
        {"two bits", {{3, 100}, {5, 30}}, {{3, 100}, {5, 30}}},
    };
    for (const auto &c : cases) {
        sim_fixture f(4 * SIM_ROW_BYTES);
        const size_t word = SIM_ROW_WORDS + 600;
        for (const weak &w : c.adds) f.mem.add_weak(word, w.bit, w.threshold);
        uint32_t expected = 0;
        for (int n = 1; n <= 150; n++) {
            f.mem.store(f.addr(SIM_ROW_WORDS + n % 7), ~0u);   // opposite of every bit the cell holds
            for (const weak &g : c.gives_way)
                if ((uint32_t)n == g.threshold) expected |= 1u << g.bit;
            ASSERT_EQ(f.mem.load(f.addr(word)), expected) << c.what << ", write " << n;
        }
    }
}

TEST(SimMemory, MachineInWindowsDecodesRanksAndBanks)
{
    // 8 GiB with 64 KiB of RAM at the start of every GiB.
    const uint64_t GIB = (uint64_t)1 << 30;
    sim_memory m(sim_windowed{}, 8, 0x10000);
    EXPECT_EQ(m.words(), (size_t)8 * 0x4000);
    m.store(0x40000100, 11);   // below 2 GiB: the physical address
    EXPECT_EQ(m.cell(0x4000 + 0x40), 11u);
    EXPECT_EQ(m.cell_of(GIB + 0x100), (size_t)0x4040);
    m.set_window(5);           // the window area shows 5 GiB
    m.store(0x80000100, 55);
    EXPECT_EQ(m.cell(5 * 0x4000 + 0x40), 55u);
    m.set_window(2);
    EXPECT_EQ(m.load(0x80000100), 0u);
    m.set_window(5);
    EXPECT_EQ(m.load(0x80000100), 55u);
    EXPECT_EQ(m.load(0xC0000000), 0xDEADBEEFu);   // beyond the window area
    EXPECT_EQ(m.out_of_range, 1u);
    EXPECT_EQ(m.cell_of(GIB + 0x10000), m.words());   // no RAM there

    // Rank bit 32 stuck at 0: rank 1 (from 4 GiB) answers for rank 0.
    sim_memory r(sim_windowed{}, 8, 0x10000);
    r.add_addr_stuck(32, 0);
    r.set_window(5);
    r.store(0x80000100, 7);
    EXPECT_EQ(r.load(0x40000100), 7u);
    EXPECT_EQ(r.cell(5 * 0x4000 + 0x40), 0u);
    // Bank 3 decoded as bank 1: bits 13 and 14.
    sim_memory b(sim_windowed{}, 2, 0x10000);
    b.add_addr_remap(SIM_BANK_SHIFT, 2, 3, 1);
    b.store(0x40000000 + 3 * SIM_ROW_BYTES + 8, 9);
    EXPECT_EQ(b.load(0x40000000 + 1 * SIM_ROW_BYTES + 8), 9u);
    EXPECT_EQ(b.load(0x40000000 + 2 * SIM_ROW_BYTES + 8), 0u);
    // A line stuck at 1 above the RAM of a GiB leads where there is none:
    // such cells keep their values aside, and the pieces stay untouched.
    sim_memory h(sim_windowed{}, 2, 0x10000);
    h.add_addr_stuck(20, 1);
    h.store(0x40000010, 5);
    EXPECT_EQ(h.load(0x40000010), 5u);
    EXPECT_EQ(h.cell(0x4000 + 4), 0u);
    EXPECT_EQ(h.out_of_range, 0u);
}

TEST(SimMemory, WindowsListTheirRamAsTheControlLoopDoes)
{
    const uint64_t MIB = 1 << 20, GIB = (uint64_t)1 << 30;
    sim_memory m(sim_windowed{}, 7, MIB);
    sim_env e(m);
    EXPECT_EQ(e.windows(), 8);   // 0, 1, and one GiB each up to 7 GiB
    ASSERT_TRUE(e.enter_window(0));
    ASSERT_EQ(e.segs.size(), 1u);
    EXPECT_EQ(e.segs[0].pm_base_addr, 0u);
    EXPECT_EQ((uintptr_t)e.segs[0].start, 0u);
    EXPECT_EQ((uintptr_t)e.segs[0].end, MIB - 4);
    EXPECT_FALSE(e.enter_window(1));   // 4 MiB to 1 GiB: no RAM
    ASSERT_TRUE(e.enter_window(2));
    EXPECT_EQ(e.segs[0].pm_base_addr, 0x40000u);
    EXPECT_EQ((uintptr_t)e.segs[0].start, GIB);
    EXPECT_EQ((uintptr_t)e.segs[0].end, GIB + MIB - 4);
    ASSERT_TRUE(e.enter_window(7));    // 6 to 7 GiB, through the window area
    ASSERT_EQ(e.segs.size(), 1u);
    EXPECT_EQ(e.segs[0].pm_base_addr, (uint32_t)((6 * GIB) >> 12));
    EXPECT_EQ((uintptr_t)e.segs[0].start, 0x80000000u);
    EXPECT_EQ((uintptr_t)e.segs[0].end, 0x80000000u + MIB - 4);
    e.store(e.segs[0].start + 3, 3);
    EXPECT_EQ(m.cell(6 * MIB / 4 + 3), 3u);
    EXPECT_FALSE(e.enter_window(8));
}
