// Address tests (walking ones, own address): exact access sequences, the
// faults they exist for, and silence on fault-free memory.
#include "test_util.h"
#include "tests/addr_tests.h"

TEST(AddrWalk1, VisitsSingleBitAddressesInOrder)
{
    // 16 words at 0x10000000: bits 2, 3, 4, 5 give addresses inside, bits 6
    // to 27 lie beyond the end and are skipped, and bit 28, set in the
    // start, gives the start word itself.
    sim_fixture f(64);
    f.whole();
    f.mem.trace = true;
    EXPECT_EQ(test_addr_walk1(f.env, 0), 2);
    const size_t visited[] = {1, 2, 4, 8, 0};   // words, in the order of the bits
    std::vector<sim_access> want;
    for (uint32_t pattern : {0u, 0xFFFFFFFFu}) {
        for (size_t w1 : visited) {
            uint32_t p1 = (uint32_t)f.addr(w1);
            want.push_back({true, w1, p1 ^ pattern});
            for (size_t w2 : visited) {
                if (w2 == w1) continue;
                want.push_back({true, w2, ~((uint32_t)f.addr(w2) ^ pattern)});
                want.push_back({false, w1, p1 ^ pattern});
            }
        }
    }
    ASSERT_EQ(f.mem.log.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(f.mem.log[i].write, want[i].write) << i;
        EXPECT_EQ(f.mem.log[i].word, want[i].word) << i;
        EXPECT_EQ(f.mem.log[i].value, want[i].value) << i;
    }
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.env.ticks, 2);
    EXPECT_EQ(f.env.shown, (std::vector<std::string>{"0x00000000", "0xffffffff"}));
}

TEST(AddrWalk1, VisitsTheStartWordOfSegmentsSmallerThanItsLowestSetBit)
{
    // Segments at a start whose lowest set bit lies far above their size: the
    // bits in between lead beyond the end, the start's own bit gives the start
    // word. An address line stuck at 0 that folds a single-bit address onto
    // the start is seen only there.
    struct {
        uintptr_t base;
        size_t bytes;
        int inside_bits;   // bits 2 .. 2 + inside_bits - 1 lie inside
    } cases[] = {
        {0x100000, 4096, 10},        // 4 KiB at 1 MiB
        {0x80000000, 65536, 14},     // the window area, 64 KiB of it
    };
    for (auto &c : cases) {
        sim_memory mem(c.base, c.bytes);
        sim_env env(mem);
        env.add_segment(0, c.bytes / 4);
        mem.trace = true;
        test_addr_walk1(env, 0);
        size_t n = (size_t)c.inside_bits + 1;   // and the start word
        EXPECT_EQ(mem.stores, 2u * (n + n * (n - 1))) << c.base;
        bool wrote_start = false;
        for (auto &a : mem.log) wrote_start |= a.write && a.word == 0 && a.value == (uint32_t)c.base;
        EXPECT_TRUE(wrote_start) << c.base;
        EXPECT_EQ(mem.out_of_range, 0u);
        EXPECT_TRUE(env.errors.empty());

        sim_memory bad(c.base, c.bytes);
        sim_env be(bad);
        be.add_segment(0, c.bytes / 4);
        bad.add_addr_stuck(4, 0);   // 0x10 past the start reaches the start word
        test_addr_walk1(be, 0);
        ASSERT_FALSE(be.errors.empty()) << c.base;
        for (auto &e : be.errors) {
            EXPECT_TRUE(e.addr);
            EXPECT_TRUE((e.address == c.base && e.address2 == c.base + 0x10) ||
                        (e.address == c.base + 0x10 && e.address2 == c.base))
                << std::hex << e.address << " " << e.address2;
        }
    }
}

TEST(AddrWalk1, StartWithBitSetWritesTheStartWord)
{
    // Segment starting at 0x100010 (bit 4 set): bit 4 gives the start itself.
    sim_memory m2(0x100000, 4096);
    sim_env e2(m2);
    e2.add_segment(4, 1020);
    m2.trace = true;
    test_addr_walk1(e2, 0);
    bool wrote_start = false;
    for (auto &a : m2.log) wrote_start |= a.write && a.word == 4 && a.value == 0x100010u;
    EXPECT_TRUE(wrote_start);
    EXPECT_EQ(m2.out_of_range, 0u);
    EXPECT_TRUE(e2.errors.empty());
}

TEST(AddrWalk1, FindsShortedAddressLinesExactly)
{
    sim_fixture f(4096);
    f.whole();
    f.mem.add_addr_short(4, 6, true);
    test_addr_walk1(f.env, 0);
    uintptr_t a = f.addr(0x10 / 4), b = f.addr(0x40 / 4);
    std::vector<sim_error> want = {
        {true, a, b, (uint32_t)a, ~(uint32_t)b, false},
        {true, b, a, (uint32_t)b, ~(uint32_t)a, false},
        {true, a, b, ~(uint32_t)a, (uint32_t)b, false},
        {true, b, a, ~(uint32_t)b, (uint32_t)a, false},
    };
    EXPECT_EQ(f.env.errors, want);
}

TEST(AddrWalk1, BailAfterFirstSweepAndCountOnly)
{
    sim_fixture f(256);
    f.whole();
    f.env.on_tick = [](sim_env &e) { e.bail_flag = true; };
    EXPECT_EQ(test_addr_walk1(f.env, 0), 1);
    sim_fixture g(256);
    g.whole();
    EXPECT_EQ(test_addr_walk1(g.env, -1), 2);
    EXPECT_EQ(g.mem.loads + g.mem.stores, 0u);
    EXPECT_EQ(g.env.ticks, 0);
}

TEST(OwnAddr, WritesAddressPlusOffsetAndFindsStuckBits)
{
    sim_fixture f(4096);
    f.whole();
    f.mem.add_stuck(100, 31, 1);
    f.mem.add_stuck(7, 2, 0);
    EXPECT_EQ(test_own_addr1(f.env, 0), 2);
    EXPECT_EQ(f.env.flushes, 1);
    uint32_t a100 = (uint32_t)f.addr(100), a7 = (uint32_t)f.addr(7);
    EXPECT_EQ(f.env.errors, (std::vector<sim_error>{data_err(f.addr(7), a7, a7 & ~4u), data_err(f.addr(100), a100, a100 | 0x80000000u)}));
    EXPECT_EQ(f.env.shown, std::vector<std::string>{"own address"});
}

TEST(OwnAddr, StageSplitAndWindowOffset)
{
    // Window 4 GiB to 5 GiB: pm_base 0x100000, offset 2.
    sim_fixture f(1024);
    f.whole(0x100000);
    EXPECT_EQ(test_own_addr2(f.env, 0, 0), 1);
    for (size_t i = 0; i < f.mem.words(); i++) ASSERT_EQ(f.mem.cell(i), (uint32_t)f.addr(i) + 2);
    EXPECT_EQ(f.env.errors.size(), 0u);
    EXPECT_EQ(test_own_addr2(f.env, 0, 1), 1);
    EXPECT_TRUE(f.env.errors.empty());
    uint64_t accesses = f.mem.loads + f.mem.stores;
    EXPECT_EQ(test_own_addr2(f.env, 0, 2), 0);
    EXPECT_EQ(f.mem.loads + f.mem.stores, accesses);
    // Below 3 GiB the offset is 0.
    sim_fixture g(64);
    g.whole(0x80000);
    test_own_addr2(g.env, 0, 0);
    EXPECT_EQ(g.mem.cell(3), (uint32_t)g.addr(3));
}

TEST(OwnAddr, FindsAliasedAddressLines)
{
    sim_fixture f(8192);
    f.whole();
    f.mem.add_addr_stuck(12, 0);   // the upper 4 KiB alias onto the lower
    test_own_addr1(f.env, 0);
    ASSERT_EQ(f.env.errors.size(), 1024u);
    EXPECT_EQ(f.env.errors[0], data_err(f.addr(0), (uint32_t)f.addr(0), (uint32_t)f.addr(1024)));
    // The walk sees it only through the start word (0x10000000 has bit 28
    // set), where the single-bit address 0x10001000 lands.
    sim_fixture g(8192);
    g.whole();
    g.mem.add_addr_stuck(12, 0);
    test_addr_walk1(g.env, 0);
    ASSERT_FALSE(g.env.errors.empty());
    for (auto &e : g.env.errors) {
        EXPECT_TRUE(e.addr);
        EXPECT_TRUE(e.address == g.addr(0) || e.address2 == g.addr(0));
    }
}

TEST(OwnAddr, CountsBlocksOf512MiB)
{
    // 768 MiB (never touched in count-only mode): two blocks per phase.
    sim_memory mem(0x40000000, 4);
    sim_env env(mem);
    env.segs.push_back({0, (uint32_t *)0x40000000, (uint32_t *)(0x40000000u + 0x30000000u - 4), 0});
    EXPECT_EQ(test_own_addr1(env, -1), 4);
    EXPECT_EQ(test_own_addr2(env, -1, 0), 2);
    EXPECT_EQ(mem.loads + mem.stores, 0u);
}

TEST(OwnAddr, WindowOffsetTellsWindowsOfAliasedRanksApart)
{
    // 8 GiB in two ranks with the rank bit (32) stuck at 0: the windows from
    // 4 GiB up show the cells of those below. 4 KiB of RAM in each GiB.
    auto sweep = [](int test) {
        sim_memory m(sim_windowed{}, 8, 4096);
        m.add_addr_stuck(32, 0);
        sim_env e(m);
        if (test == 1) {
            for (int w = 0; w < e.windows(); w++)
                if (e.enter_window(w)) test_own_addr1(e, 0);
        } else {
            for (int stage = 0; stage < 2; stage++)   // never window 0
                for (int w = 1; w < e.windows(); w++)
                    if (e.enter_window(w)) test_own_addr2(e, 0, stage);
        }
        return e.errors;
    };
    // Test 1 writes and checks one window at a time: nothing to see.
    EXPECT_TRUE(sweep(1).empty());
    // Test 2 writes every window before it checks any, each with its own
    // offset (0 below 3 GiB, then one more per GiB): the checks of the
    // windows from 1, 2 and 3 GiB find the values of those 4 GiB higher.
    std::vector<sim_error> errs = sweep(2);
    ASSERT_EQ(errs.size(), 3 * 1024u);
    EXPECT_EQ(errs[0], data_err(0x40000000, 0x40000000, 0x80000003));      // 1 GiB, by 5 GiB
    EXPECT_EQ(errs[1024], data_err(0x80000000, 0x80000000, 0x80000004));   // 2 GiB, by 6 GiB
    EXPECT_EQ(errs[3071], data_err(0x80000ffc, 0x80000ffd, 0x80001001));   // 3 GiB, by 7 GiB
}
