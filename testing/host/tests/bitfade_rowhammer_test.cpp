// Bit fade (stages, last_stage, simulated waits) and rowhammer (patterns,
// schedules, victims, calibration, time budget, disturbance).
#include <set>
#include <string>

#include "test_util.h"
#include "tests/bit_fade.h"
#include "tests/mov_inv.h"
#include "tests/rowhammer.h"

static void run_fade_pass(sim_env &e, int seconds)
{
    for (int s = 0; s < 12; s++) test_bit_fade(e, 0, s, seconds);
}

TEST(BitFade, StagesFillWaitCheck)
{
    sim_fixture f(1024);
    f.whole();
    EXPECT_EQ(test_bit_fade(f.env, 0, 3, 40), 1);   // fill ones
    EXPECT_EQ(f.mem.cell(17), 0xFFFFFFFFu);
    EXPECT_EQ(f.env.flush_alls, 1);
    uint64_t t = f.mem.now_us();
    EXPECT_EQ(test_bit_fade(f.env, 0, 4, 40), 40);  // wait: 40 simulated seconds, 40 ticks
    EXPECT_EQ(f.mem.now_us() - t, 40000000u);
    EXPECT_EQ(f.env.ticks, 41);
    EXPECT_EQ(test_bit_fade(f.env, 0, 5, 40), 1);
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.env.shown, (std::vector<std::string>{"0xffffffff", "fade over 40 seconds"}));
}

TEST(BitFade, RandomRoundsDependOnAddressPassAndWindow)
{
    sim_fixture f(1024);
    f.whole(0x140000);   // window at 5 GiB: offset 3
    f.env.pass_num = 2;
    test_bit_fade(f.env, 0, 6, 1);
    uint32_t seed = fmix32(3u * 0x9E3779B9u);
    for (size_t i = 0; i < 256; i++) ASSERT_EQ(f.mem.cell(i), fmix32(seed ^ (3 + (uint32_t)f.addr(i))));
    test_bit_fade(f.env, 0, 9, 1);
    for (size_t i = 0; i < 256; i++) ASSERT_EQ(f.mem.cell(i), ~fmix32(seed ^ (3 + (uint32_t)f.addr(i))));
    EXPECT_EQ(f.env.shown[1], [&] {
        char b[16];
        snprintf(b, sizeof b, "0x%08x", ~seed);
        return std::string(b);
    }());
}

TEST(BitFade, FindsCellsThatDecayDuringTheWaitOnly)
{
    sim_fixture f(4096);
    f.whole();
    f.mem.add_retention(300, 17, 30000000, 0);   // a one fades after 30 s
    f.mem.add_retention(500, 2, 90000000, 1);    // a zero fades after 90 s: too slow for 40 s
    run_fade_pass(f.env, 40);
    // Round 1 (all ones) finds word 300; the random rounds find it when the
    // pattern holds a one in bit 17.
    ASSERT_FALSE(f.env.errors.empty());
    EXPECT_EQ(f.env.errors[0], data_err(f.addr(300), 0xFFFFFFFF, 0xFFFDFFFF));
    for (auto &e : f.env.errors) EXPECT_EQ(e.address, f.addr(300));
    // Moving inversions without a wait do not see it.
    sim_fixture g(4096);
    g.whole();
    g.mem.add_retention(300, 17, 30000000, 0);
    test_mov_inv_fixed(g.env, 0, 3, 0, ~0u);
    EXPECT_TRUE(g.env.errors.empty());
}

TEST(BitFade, RandomPatternKernelsMatchThePlainLoopsWhereOPlusAddressCrosses64KiB)
{
    // The vector kernels take the first step of fmix32 once for every run of
    // words whose o + address has the same upper half. Window offsets that
    // put that crossing at every place in a line (and o + address wrapping
    // past 2^32), starts off a line, runs that stream and runs that do not:
    // the fill must write the plain loop's words, and the check must report
    // exactly the words spoiled on both sides of each crossing and one pair
    // in the middle.
    constexpr size_t SPAN = 3 * 16384 + 7;
    std::vector<uint32_t> mem(SPAN + 64);
    uint32_t *line = mem.data() + (16 - (uintptr_t)mem.data() / 4 % 16) % 16;
    const uint32_t seed = fmix32(7 * 0x9E3779B9u);
    struct run {
        size_t start, n;
        uint32_t o;
        bool wrap;   // o such that o + address wraps past 2^32 at word 777
    };
    std::vector<run> runs;
    for (uint32_t o = 0; o < 64; o++) runs.push_back({0, SPAN, o, false});
    runs.push_back({0, SPAN, 0x10000u - 33, false});
    for (size_t start : {0, 4, 5})
        for (size_t n : {SPAN, (size_t)5000, (size_t)100}) {
            runs.push_back({start, n, 61, false});
            runs.push_back({start, n, 0, true});
        }
    for (const run &r : runs) {
        uint32_t *p = line + r.start;
        const size_t n = r.n;
        const uint32_t o = r.wrap ? 0u - (uint32_t)(uintptr_t)(p + 777) + 2 : r.o;
        for (uint32_t base : {0u, ~0u, 0x5A5A0F0Fu})
            for (int mode = 0; mode <= (__builtin_cpu_supports("avx2") ? 2 : 1); mode++) {
                const std::string what = "mode " + std::to_string(mode) + ", start " + std::to_string(r.start) + ", " +
                                         std::to_string(n) + " words, o " + std::to_string(o) + ", base " +
                                         std::to_string(base);
                std::fill(mem.begin(), mem.end(), 0xDEADBEEFu);
                host_raw_env e;
                wide_mode = mode;
                blk_fill_fade(e, p, n, seed, o, base);
                for (size_t i = 0; i < mem.size(); i++) {
                    const bool in = &mem[i] >= p && &mem[i] < p + n;
                    ASSERT_EQ(mem[i], in ? fade_pattern(&mem[i], seed, o, base) : 0xDEADBEEFu) << what << ", word " << i;
                }
                std::vector<sim_error> want;
                for (size_t i = 1; i < n; i++) {
                    const uint32_t z = o + (uint32_t)(uintptr_t)(p + i);
                    if ((z >> 16) == ((z - 4) >> 16) && i != n / 2) continue;
                    for (size_t k : {i - 1, i}) {
                        if (!want.empty() && want.back().address == (uintptr_t)(p + k)) continue;
                        const uint32_t flip = 1u << (k % 32);
                        want.push_back(data_err((uintptr_t)(p + k), p[k], p[k] ^ flip));
                        p[k] ^= flip;
                    }
                }
                blk_check_fade(e, p, n, seed, o, base, true);
                wide_mode = -1;
                ASSERT_EQ(e.errors, want) << what;
            }
    }
}

TEST(BitFade, WaitsOncePerStageAcrossWindows)
{
    sim_fixture f(1024);
    f.whole();
    f.env.last_stage = 11;   // as a restart or the tick-counting run leaves it
    EXPECT_EQ(test_bit_fade(f.env, -1, 1, 40), 40);   // counting waits too
    EXPECT_EQ(f.env.last_stage, 1);
    f.env.last_stage = 0;
    EXPECT_EQ(test_bit_fade(f.env, 0, 1, 3), 3);   // window 1
    EXPECT_EQ(test_bit_fade(f.env, 0, 1, 3), 0);   // windows 2 and 3
    EXPECT_EQ(test_bit_fade(f.env, 0, 1, 3), 0);
    EXPECT_EQ(f.mem.now_us(), 3000000u);
    EXPECT_EQ(test_bit_fade(f.env, 0, 0, 0), 1);
    EXPECT_EQ(test_bit_fade(f.env, 0, 1, 0), 0);   // under a second: no wait
    // Only the master sleeps; the others tick with it.
    sim_fixture g(1024);
    g.whole();
    g.env.master_id = 1;
    EXPECT_EQ(test_bit_fade(g.env, 0, 4, 5), 5);
    EXPECT_EQ(g.mem.now_us(), 0u);
    EXPECT_EQ(g.env.ticks, 5);
    // Bail during the wait returns the ticks made.
    sim_fixture h(1024);
    h.whole();
    h.env.on_tick = [](sim_env &e) { e.bail_flag = e.ticks == 2; };
    EXPECT_EQ(test_bit_fade(h.env, 0, 7, 9), 2);
    EXPECT_EQ(h.env.last_stage, 7);
}

TEST(Rowhammer, ScheduleDoubleSidedHammersBothRows)
{
    int8_t slots[128];
    rh_schedule(&rh_fixed_patterns[0], 64, slots);
    std::vector<int> taken;
    for (int s = 0; s < 64; s++)
        if (slots[s] >= 0) taken.push_back(s * 10 + slots[s]);
    // Aggressor 1 asks for slot 0, held by aggressor 0, and takes slot 1.
    EXPECT_EQ(taken, (std::vector<int>{0, 11}));
}

TEST(Rowhammer, ScheduleHalfDoubleAndVictims)
{
    int8_t slots[128];
    rh_schedule(&rh_fixed_patterns[3], 64, slots);
    std::vector<int> rows;
    for (int s = 0; s < 64; s++)
        if (slots[s] >= 0) rows.push_back(rh_fixed_patterns[3].rows[slots[s]]);
    // Slots 0, 2, 16, 18, 32, 33 (the near aggressor, moved on from 32), 34, 48, 50.
    EXPECT_EQ(rows, (std::vector<int>{0, 4, 0, 4, 0, 2, 4, 0, 4}));
    EXPECT_EQ(slots[33], 2);
    int v[32];
    int nv = rh_victims(&rh_fixed_patterns[3], v);
    EXPECT_EQ(std::vector<int>(v, v + nv), (std::vector<int>{1, 3, 5}));
    nv = rh_victims(&rh_fixed_patterns[2], v);
    EXPECT_EQ(nv, 8);   // rows 1, 3, ..., 15
    // Non-uniform: aggressors 0 and 2 both take two slots per activation.
    rh_schedule(&rh_fixed_patterns[4], 64, slots);
    int count[4] = {0, 0, 0, 0};
    for (int s = 0; s < 64; s++)
        if (slots[s] >= 0) count[slots[s]]++;
    EXPECT_EQ(count[0], 8);
    EXPECT_EQ(count[1], 2);
    EXPECT_EQ(count[2], 8);
    EXPECT_EQ(count[3], 2);
    // A full schedule stops instead of looking for a free slot forever.
    rh_pattern big = {"big", 2, {0, 2}, {64, 64}, {0, 0}, {2, 2}, 1};
    rh_schedule(&big, 8, slots);
    for (int s = 0; s < 8; s++) EXPECT_GE(slots[s], 0);
}

TEST(Rowhammer, FuzzPatternsFromASeed)
{
    uint32_t s1 = 12345, s2 = 12345;
    rh_pattern a, b;
    rh_fuzz_pattern(&s1, 64, &a);
    rh_fuzz_pattern(&s2, 64, &b);
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(memcmp(a.rows, b.rows, 16), 0);
    // The first value drawn gives the count, then four per aggressor.
    uint32_t x = xorshift32(12345);
    EXPECT_EQ(a.count, x % 15 + 2);
    x = xorshift32(x);
    EXPECT_EQ(a.rows[0], x % 2 + 2);
    x = xorshift32(x);
    EXPECT_EQ(a.freq[0], x % 4 + 1);
    x = xorshift32(x);
    EXPECT_EQ(a.phase[0], x % 64);
    x = xorshift32(x);
    EXPECT_EQ(a.amp[0], x % 2 + 1);
    EXPECT_STREQ(a.name, "fuzz");
    std::set<uint32_t> seeds;
    uint32_t s = 99;
    for (int i = 0; i < 200; i++) {
        rh_pattern p;
        rh_fuzz_pattern(&s, 40, &p);
        seeds.insert(s);
        ASSERT_GE(p.count, 2);
        ASSERT_LE(p.count, 16);
        ASSERT_GE(p.total_acts, 400000u);
        ASSERT_LT(p.total_acts, 1200000u);
        for (int k = 0; k < p.count; k++) {
            ASSERT_LT(p.phase[k], 40);
            int step = p.rows[k] - (k ? p.rows[k - 1] : 0);
            ASSERT_TRUE(step == 2 || step == 3);
        }
        EXPECT_EQ(p.total_acts, s % 800000 + 400000);
    }
    EXPECT_EQ(seeds.size(), 200u);
}

TEST(Rowhammer, BudgetAndActs)
{
    EXPECT_EQ(rh_slice_budget(24, 3000000), 1125000000u);
    EXPECT_EQ(rh_acts_per_refresh(3000000, false, 400), 58);
    EXPECT_EQ(rh_acts_per_refresh(3000000, true, 400), 29);
    EXPECT_EQ(rh_acts_per_refresh(3000000, false, 1), 128);
    EXPECT_EQ(rh_acts_per_refresh(3000000, false, 100000), 8);
}

TEST(Rowhammer, SmallWindowUsesDefaultDistancesAndStaysInside)
{
    sim_fixture f(8192);
    f.whole();
    f.env.row_miss_cycles = 300;
    EXPECT_EQ(rh_calibrate(f.env, f.word(0), f.addr(2047)), 0u);
    f.env.precise = false;
    EXPECT_EQ(test_rowhammer(f.env, 0, 24), 64);
    EXPECT_EQ(f.env.ticks, 64);
    EXPECT_EQ(f.mem.out_of_range, 0u);
    EXPECT_TRUE(f.env.errors.empty());
    EXPECT_EQ(f.env.shown, std::vector<std::string>{"Rowhammer coarse, 24s/window"});
    EXPECT_EQ(test_rowhammer(f.env, -1, 24), 64);
    sim_fixture g(64);
    EXPECT_EQ(test_rowhammer(g.env, 0, 24), 64);   // no segments: 64 ticks
    EXPECT_EQ(g.env.ticks, 64);
}

TEST(Rowhammer, CalibrationFindsTheRowConflictDistance)
{
    sim_fixture f(1 << 21);
    f.whole();
    f.mem.add_disturb(0, 0, 1u << 31, 0x10000);   // 64 KiB rows, never flips
    f.env.row_miss_cycles = 300;
    EXPECT_EQ(rh_calibrate(f.env, f.word(0), f.addr(f.mem.words() - 1)), 0x10000u);
}

TEST(Rowhammer, FindsDisturbedVictimAtItsAddress)
{
    // 4 MiB window, 32 KiB rows: slice 1 hammers rows at base + 0 and
    // base + 2 x 32 KiB ("double-sided"), base = 32 KiB; the victim row is
    // the one in between.
    sim_fixture f(4 << 20);
    f.whole();
    size_t victim = (0x10000 + 0x124) / 4;
    f.mem.add_disturb(victim, 9, 100000, 0x8000);
    f.env.on_tick = [](sim_env &e) { e.bail_flag = true; };
    EXPECT_EQ(test_rowhammer(f.env, 0, 24), 1);
    EXPECT_EQ(f.env.errors, std::vector<sim_error>{data_err(f.addr(victim), 0, 0x200, false)});
    EXPECT_GT(f.env.clflushes, 400000);
    EXPECT_EQ(f.env.shown, std::vector<std::string>{"Rowhammer hammer, 24s/window"});
}

TEST(Rowhammer, TimeBudgetRepeatsAttempts)
{
    auto wbinvds_of_first_slice = [](uint32_t rate) {
        sim_fixture f(1 << 20);
        f.whole();
        f.env.precise = false;
        f.env.rate = rate;
        f.env.tsc_step = 1000;
        f.env.on_tick = [](sim_env &e) { e.bail_flag = true; };
        test_rowhammer(f.env, 0, 1);
        return f.env.wbinvds;
    };
    int once = wbinvds_of_first_slice(0);
    EXPECT_EQ(once, 1 + 64);   // one attempt: the fill's WBINVD and 64 passes
    // 1 s over 64 slices at 1000 cycles/ms: 15625 cycles, 1000 per TSC read.
    int timed = wbinvds_of_first_slice(1000);
    EXPECT_GT(timed, 10 * once);
}

TEST(Rowhammer, FuzzSlicesHammerThePatternOfTheCarriedSeed)
{
    // Watch slice 33, the first fuzz slice, of CPU 2 in pass 3: its writes
    // are the aggressor rows (NOT fill) and victim rows (fill) of the first
    // fuzz pattern drawn from the test's seed.
    sim_fixture f(8 << 20);
    f.whole();
    f.env.precise = false;
    f.env.pass_num = 3;
    f.env.master_id = 2;
    f.env.on_tick = [](sim_env &e) {
        e.m.trace = e.ticks == 32;
        if (e.ticks == 33) e.bail_flag = true;
    };
    EXPECT_EQ(test_rowhammer(f.env, 2, 24), 33);
    uint32_t seed = (4u * 0x9E3779B1u) ^ (3u << 8);
    rh_pattern p;
    rh_fuzz_pattern(&seed, 64, &p);
    size_t total = 8 << 20;
    size_t base = 32 * (total >> 6) + (total >> 7);   // slice 33, already 64-byte aligned
    const size_t dk = 0x8000;                         // attempt 0, not calibrated
    std::set<size_t> agg_rows, victim_rows, want_agg, want_victims;
    for (auto &a : f.mem.log) {
        if (!a.write) continue;
        size_t row = (a.word * 4 - base) / dk;
        (a.value == 0xFFFFFFFFu ? agg_rows : victim_rows).insert(row);   // attempt 0: fill 0
    }
    for (int i = 0; i < p.count; i++) want_agg.insert(p.rows[i]);
    int v[32];
    int nv = rh_victims(&p, v);
    want_victims.insert(v, v + nv);
    ASSERT_GE(want_agg.size(), 2u);
    EXPECT_EQ(agg_rows, want_agg);
    EXPECT_EQ(victim_rows, want_victims);
    EXPECT_TRUE(f.env.errors.empty());
}
