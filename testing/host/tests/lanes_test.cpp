// The lane generator: the exact backward step, seeding, and the vector
// kernels of the image against the scalar loops.
#include <algorithm>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "dispatch_like.h"
#include "test_util.h"
#include "tests/bus_stress.h"
#include "tests/lanes.h"
#include "tests/mov_inv.h"

TEST(Lanes, BackwardStepUndoesForwardOverLongRuns)
{
    uint32_t x = 0x510C4619;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 200000; i++) {
        seen.push_back(x);
        x = xorshift32(x);
    }
    for (int i = 199999; i >= 0; i--) {
        x = xorshift32_back(x);
        ASSERT_EQ(x, seen[i]) << i;
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; i++) {
        uint32_t v = rng();
        ASSERT_EQ(xorshift32_back(xorshift32(v)), v);
        ASSERT_EQ(xorshift32(xorshift32_back(v)), v);
    }
}

TEST(Lanes, Seeding)
{
    lanes l;
    seed_lanes(&l, 0, false);
    EXPECT_EQ(l.v[0], 0x510C4619u);
    EXPECT_EQ(l.v[0], xorshift32(LANE_K[0]));
    seed_lanes(&l, LANE_K[1], false);
    EXPECT_EQ(l.v[1], 0x41022A57u);
    EXPECT_EQ(l.v[2], 0x6009A41Fu);
    EXPECT_EQ(l.v[0], xorshift32(LANE_K[1] ^ LANE_K[0]));
    seed_lanes(&l, 0, true);
    for (int j = 0; j < 4; j++) EXPECT_EQ(l.v[j], 0x510C4619u);
    seed_lanes(&l, 12345, true);
    for (int j = 0; j < 4; j++) EXPECT_EQ(l.v[j], xorshift32(12345));
    EXPECT_EQ(fmix32(0), 0u);
    EXPECT_EQ(fmix32(1), 0x514E28B7u);
}

// Runs one moving-inversions test twice over the same host buffer, once with
// the scalar loops and once with the vector kernels, corrupting the same words
// at every flush: the reported errors and the final memory must be identical.
template <class F>
static void same_with_and_without_kernels(size_t words, size_t offset_words, F &&run)
{
    std::vector<uint32_t> buf[2];
    std::vector<sim_error> errs[2];
    for (int mode = 0; mode < 2; mode++) {
        buf[mode].assign(words + 64, 0);
        host_raw_env e;
        uint32_t *p = buf[mode].data() + offset_words;
        e.add_segment(p, words);
        std::mt19937 rng(99);
        e.on_flush = [&] {
            for (int k = 0; k < 12; k++) p[rng() % words] ^= 1u << (rng() % 32);
            // A run of adjacent bad words inside one chunk and across two.
            size_t at = rng() % (words - 40);
            for (size_t i = 0; i < 20; i++) p[at + i] ^= 0x10u;
        };
        wide_mode = mode;
        run(e);
        errs[mode] = e.errors;
        for (sim_error &x : errs[mode]) x.address -= (uintptr_t)p;
    }
    wide_mode = -1;
    EXPECT_GT(errs[0].size(), 0u);
    ASSERT_EQ(errs[0].size(), errs[1].size());
    for (size_t i = 0; i < errs[0].size(); i++) ASSERT_EQ(errs[0][i], errs[1][i]) << i;
    EXPECT_TRUE(buf[0] == buf[1]);
}

TEST(WideKernels, MovInvFixedReportsExactlyLikeScalar)
{
    for (size_t off : {0, 1, 3})
        for (size_t words : {1000, 1023, 4096 + 7, 40000 + 3})
            same_with_and_without_kernels(words, off, [](host_raw_env &e) { test_mov_inv_fixed(e, 0, 2, 0x5A5A5A5A, 0xA5A5A5A5); });
}

TEST(WideKernels, MovInvWalk1ReportsExactlyLikeScalar)
{
    for (size_t off : {0, 2})
        for (size_t words : {999, 2048 + 5, 40000 + 1})
            for (int offset : {0, 7, 31})
                same_with_and_without_kernels(words, off, [&](host_raw_env &e) {
                    test_mov_inv_walk1(e, 0, 1, offset, false);
                    test_mov_inv_walk1(e, 0, 1, offset, true);
                });
}

TEST(WideKernels, MovInvRngReportsExactlyLikeScalar)
{
    for (size_t off : {0, 1, 2, 3})
        for (size_t words : {1000, 1021, 4096 + 9})
            same_with_and_without_kernels(words, off, [](host_raw_env &e) {
                test_mov_inv_rng(e, 0, false);
                test_mov_inv_rng(e, 0, true);
            });
}

TEST(WideKernels, StreamingFillAndCopyMatchScalar)
{
    for (size_t off : {0, 1, 2, 3}) {
        std::vector<uint32_t> a(70000), b(70000);
        wide_fill(a.data() + off, 60000 + off, 0xDEADBEEF);
        for (size_t i = 0; i < a.size(); i++)
            ASSERT_EQ(a[i], i >= off && i < 60000 + 2 * off ? 0xDEADBEEFu : 0u) << i;
        wide_fill_rot(b.data() + off, 50001, 0x80000001);
        for (size_t i = 0; i < 50001; i++) ASSERT_EQ(b[off + i], rotl32(0x80000001, (unsigned)(i % 32))) << i;
        for (size_t to : {3, 4}) {   // unaligned, and aligned (streaming) destination
            std::vector<uint32_t> c(70000, 0);
            wide_copy(c.data() + to, b.data() + off, 50001);
            for (size_t i = 0; i < 50001; i++) ASSERT_EQ(c[to + i], b[off + i]);
            EXPECT_EQ(c[to - 1], 0u);
            EXPECT_EQ(c[to + 50001], 0u);
        }
    }
}

TEST(WideKernels, CleanMemoryGivesNoReports)
{
    std::vector<uint32_t> buf(100003);
    host_raw_env e;
    e.add_segment(buf.data() + 1, buf.size() - 1);
    wide_mode = 1;
    test_mov_inv_fixed(e, 0, 3, 0, 0xFFFFFFFF);
    test_mov_inv_walk1(e, 0, 2, 5, true);
    for (int i = 0; i < 4; i++) test_mov_inv_rng(e, 0, i == 3);
    wide_mode = -1;
    EXPECT_TRUE(e.errors.empty());
}

namespace {

// Plain memory in which a few cells read wrong once: the first read (the
// vector compare) sees the bad value, every later read through the
// environment finds the right one again, as an intermittent fault would.
struct flaky_env : host_raw_env {
    std::vector<std::pair<uint32_t *, uint32_t>> flaky;   // cell, its right value
    uint32_t load(const uint32_t *p)
    {
        for (auto &[cell, good] : flaky)
            if (p == cell) *cell = good;
        return *(const volatile uint32_t *)p;
    }
};

}  // namespace

TEST(WideKernels, ReportWhatTheCompareSawWhenTheCellReadsRightTheSecondTime)
{
    // Cells in the first run of a window, in the third, and in both at the
    // same step (the AVX2 checks test their runs by pairs).
    constexpr size_t N = 256;
    const std::vector<std::vector<size_t>> bad_sets = {{37}, {170}, {37, 165}};
    const uint32_t x = 0x5A5A5A5A, flip = 0x100;
    struct kcase {
        const char *name;
        std::function<uint32_t(size_t)> word;         // what word k holds before the check
        std::function<void(flaky_env &, uint32_t *)> check;
    };
    auto lane = [](size_t k, bool inverted) {
        lanes l;
        seed_lanes(&l, 99, false);
        for (size_t g = 0; g < k / 4; g++) lanes_forward(&l);
        return inverted ? ~l.v[k % 4] : l.v[k % 4];
    };
    std::vector<kcase> cases = {
        {"fixed, upward", [&](size_t) { return x; },
         [&](flaky_env &e, uint32_t *p) { blk_check_up(e, p, N, x, ~x, true); }},
        {"fixed, downward", [&](size_t) { return x; },
         [&](flaky_env &e, uint32_t *p) { blk_check_down(e, p, N, x, ~x, true); }},
        {"walking one, upward", [&](size_t k) { return rotl32(0x80000001u, (unsigned)(k % 32)); },
         [&](flaky_env &e, uint32_t *p) { blk_check_rot_up(e, p, N, 0x80000001u); }},
        {"walking one, downward", [&](size_t k) { return rotr32(0x80000001u, (unsigned)((N - k) % 32)); },
         [&](flaky_env &e, uint32_t *p) { blk_check_rot_down(e, p, N, 0x80000001u); }},
        {"lanes, upward", [&](size_t k) { return lane(k, false); },
         [&](flaky_env &e, uint32_t *p) {
             lanes l;
             lane_stop s;
             seed_lanes(&l, 99, false);
             lanes_check_fwd(e, &l, p, N / 4, false, true, &s);
         }},
        {"lanes, downward", [&](size_t k) { return lane(k, true); },
         [&](flaky_env &e, uint32_t *p) {
             lanes l;
             seed_lanes(&l, 99, false);
             for (size_t g = 0; g < N / 4; g++) lanes_forward(&l);
             lane_stop s;
             lanes_check_rev(e, &l, p, N / 4, false, true, &s);
         }},
    };
    for (int mode = 1; mode <= (__builtin_cpu_supports("avx2") ? 2 : 1); mode++) {
        for (const auto &bads : bad_sets) {
            for (auto &c : cases) {
                alignas(64) static uint32_t buf[N];
                for (size_t k = 0; k < N; k++) buf[k] = c.word(k);
                flaky_env e;
                std::vector<sim_error> want;
                for (size_t bad : bads) {
                    e.flaky.push_back({&buf[bad], buf[bad]});
                    want.push_back(data_err((uintptr_t)&buf[bad], buf[bad], buf[bad] ^ flip));
                    buf[bad] ^= flip;
                }
                wide_mode = mode;
                c.check(e, buf);
                wide_mode = -1;
                std::vector<sim_error> got = e.errors;
                std::sort(got.begin(), got.end(), [](const sim_error &a, const sim_error &b) { return a.address < b.address; });
                EXPECT_EQ(got, want) << c.name << ", mode " << mode << ", word " << bads[0];
            }
        }
    }
}

TEST(WideKernels, BusStressReportsWhatTheCompareSaw)
{
    // The check phase of a round over the lower half its write phase has
    // just filled (256 groups), with cells that read wrong once: in the
    // first chunk of a burst, in a later chunk, two in one chunk, and in two
    // bursts (the kernels stop, the rest of the burst is done word by word,
    // then the kernels go on).
    constexpr size_t N = 2048;
    const std::vector<std::vector<size_t>> bad_sets = {{5}, {165}, {130, 141}, {9, 700}};
    const uint32_t flip = 0x4000;
    for (int mode = 1; mode <= (__builtin_cpu_supports("avx2") ? 2 : 1); mode++) {
        for (int burst : {8, 32}) {
            for (const auto &bads : bad_sets) {
                alignas(64) static uint32_t buf[N];
                flaky_env e;
                e.add_segment(buf, N);
                wide_mode = mode;
                bus_stress_round(e, 0, 0, false, burst, 0);
                std::vector<sim_error> want;
                for (size_t bad : bads) {
                    e.flaky.push_back({&buf[bad], buf[bad]});
                    want.push_back(data_err((uintptr_t)&buf[bad], buf[bad], buf[bad] ^ flip, false));
                    buf[bad] ^= flip;
                }
                bus_stress_round(e, 0, 0, true, burst, 0);
                wide_mode = -1;
                EXPECT_EQ(e.errors, want) << "mode " << mode << ", burst " << burst << ", word " << bads[0];
            }
        }
    }
}

TEST(WideKernels, EveryTestWritesReadsAndReportsAsTheScalarLoops)
{
    // Every test as run_test calls it, over segments of plain memory (one
    // past the size from which fills and copies stream, odd sizes and
    // starts), once with the plain 32-bit loops and once with the vector
    // kernels. At every tick and flush the memory is compared between the
    // two and then corrupted the same way in both (single bits, and a run of
    // adjacent words across a chunk boundary): memory after every phase and
    // every report must be the same.
    struct layout {
        size_t offset, words;
    };
    const std::vector<std::vector<layout>> layouts = {
        {{0, 20000}},
        {{1, 1021}, {3000, 16384 + 80}},
        {{16, 40000 + 3}},
        {{4, 20000}},
    };
    // One buffer for both runs: the address tests write addresses. It starts
    // on a line, so that the streaming fills see a start on 32 bytes (0, 16,
    // 3000 words) and one on 16 bytes only (4 words) wherever it lies.
    std::vector<uint32_t> mem(70000 + 16);
    std::span<uint32_t> buf(mem.data() + (16 - (uintptr_t)mem.data() / 4 % 16) % 16, 70000);
    for (int test = 1; test <= 10; test++) {
        for (const auto &segs : layouts) {
            std::vector<uint64_t> snaps[3];
            std::vector<sim_error> errs[3];
            for (int mode = 0; mode < 3; mode++) {
                if (mode == 2 && !__builtin_cpu_supports("avx2")) continue;
                std::fill(buf.begin(), buf.end(), 0x12345678u);
                host_raw_env e;
                uint32_t *base = buf.data();
                for (const layout &l : segs) e.add_segment(base + l.offset, l.words);
                std::mt19937 rng(1234 + test);
                auto step = [&] {
                    uint64_t h = 1469598103934665603ull;
                    for (uint32_t w : buf) h = (h ^ w) * 1099511628211ull;
                    snaps[mode].push_back(h);
                    const layout &l = segs[rng() % segs.size()];
                    uint32_t *p = base + l.offset;
                    for (int k = 0; k < 3; k++) p[rng() % l.words] ^= 1u << (rng() % 32);
                    size_t at = rng() % (l.words - 24);
                    for (size_t i = 0; i < 20; i++) p[at + i] ^= 0x10u;
                };
                e.on_flush = step;
                e.on_tick = step;
                wide_mode = mode;
                run_like_dispatch(e, test, 0);
                wide_mode = -1;
                errs[mode] = e.errors;
                for (sim_error &x : errs[mode]) x.address -= (uintptr_t)base, x.address2 = 0;
                uint64_t h = 1469598103934665603ull;
                for (uint32_t w : buf) h = (h ^ w) * 1099511628211ull;
                snaps[mode].push_back(h);
            }
            EXPECT_GT(errs[0].size(), 0u) << "test " << test;
            for (int mode = 1; mode < 3; mode++) {
                if (snaps[mode].empty()) continue;
                ASSERT_EQ(snaps[0], snaps[mode]) << "test " << test << ", " << segs.size() << " segments, mode " << mode;
                ASSERT_EQ(errs[0].size(), errs[mode].size()) << "test " << test << ", mode " << mode;
                for (size_t i = 0; i < errs[0].size(); i++)
                    ASSERT_EQ(errs[0][i], errs[mode][i]) << "test " << test << " #" << i << ", mode " << mode;
            }
        }
    }
}

TEST(WideKernels, BusStressPausesWhereTheScalarLoopsPause)
{
    // Halves of a little over 2 MiB, so that the odd rounds pause in the
    // middle of each half; bits flipped at every flush put stops next to
    // the pauses. The pauses asked for up to every tick and flush, the
    // reports and the memory must be those of the plain loops.
    constexpr size_t WORDS = (4u << 20) / 4 + 5000;
    std::vector<uint32_t> buf(WORDS + 16);
    std::vector<uint64_t> trace[3];
    std::vector<sim_error> errs[3];
    for (int mode = 0; mode < 3; mode++) {
        if (mode == 2 && !__builtin_cpu_supports("avx2")) continue;
        std::fill(buf.begin(), buf.end(), 0u);
        host_raw_env e;
        uint32_t *p = buf.data() + 4;
        e.add_segment(p, WORDS);
        std::mt19937 rng(77);
        e.on_tick = [&] { trace[mode].push_back(e.delayed_us); };
        e.on_flush = [&] {
            trace[mode].push_back(e.delayed_us);
            for (int k = 0; k < 8; k++) p[rng() % WORDS] ^= 1u << (rng() % 32);
        };
        wide_mode = mode;
        for (int r = 0; r < 4; r++) test_bus_stress(e, 0, r);
        wide_mode = -1;
        uint64_t h = 1469598103934665603ull;
        for (uint32_t w : buf) h = (h ^ w) * 1099511628211ull;
        trace[mode].push_back(h);
        errs[mode] = e.errors;
    }
    EXPECT_GT(trace[0][trace[0].size() - 2], 0u);   // the odd rounds did pause
    EXPECT_GT(errs[0].size(), 0u);
    for (int mode = 1; mode < 3; mode++) {
        if (trace[mode].empty()) continue;
        EXPECT_EQ(trace[0], trace[mode]) << "mode " << mode;
        EXPECT_TRUE(errs[0] == errs[mode]) << "mode " << mode;
    }
}
