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
