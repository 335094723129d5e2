// The lane generator's vector kernels (see tests/wide.h): the fill and the
// two checks of the random moving inversions, and bus stress's alternating
// bursts.
//
// The state of a group is the xorshift step of the one before, so one chain
// of states steps no faster than the step's six dependent operations: one
// 16-byte group in six cycles, a third of what memory takes. The fill and
// the checks therefore cut memory into windows of a few runs of RUN groups
// each and walk the runs of a window side by side, each run its own chain of
// states in a register: step i does group i of every run. The runs' first
// states are jumped to: the xorshift step is linear over GF(2), so k steps
// are a 32 x 32 bit matrix, applied to a lane as the XOR of one table entry
// per byte, and one entry holds a byte's part of one to four runs of steps,
// so four lookups per lane give four runs' starts. A window's starts are
// jumped to while the window before is walked, and the checks prefetch a
// later window's lines a step at a time: the processor's own prefetchers
// follow one stream well but not several short ones side by side.
//
// Within a window (2 KiB at most) the words are visited run by run side by
// side instead of in address order; each word still gets exactly the plain
// loop's read, compare and write, and the window's lines are all in the
// cache at once, so memory sees the same line reads and write-backs. A check
// compares every run's group of a step before it writes any of them and
// stops at the first step that holds a mismatch, leaving what it read in a
// lane_stop; the caller then does the rest of that window in the plain
// loop's order (tests/mem_access.h), so errors are reported in that order,
// with the values the compare saw.
#include "tests/wide.h"

#include "tests/wide_vec.h"

namespace {

constexpr size_t RUN = 16;

struct lane_jumps {
    uint32_t t[4][256][4] __attribute__((aligned(16)));
};

// For each byte of a lane and each value of it: that byte's part of 1, 2, 3
// and 4 runs of steps forwards (dir 1) or backwards (dir -1).
constexpr lane_jumps make_jumps(int dir)
{
    uint32_t col[4][32] = {};
    for (int b = 0; b < 32; b++) {
        uint32_t x = 1u << b;
        for (int k = 0; k < 4; k++) {
            for (size_t i = 0; i < RUN; i++) x = dir > 0 ? xorshift32(x) : xorshift32_back(x);
            col[k][b] = x;
        }
    }
    lane_jumps j{};
    for (int byte = 0; byte < 4; byte++)
        for (int v = 0; v < 256; v++)
            for (int k = 0; k < 4; k++) {
                uint32_t x = 0;
                for (int bit = 0; bit < 8; bit++)
                    if (v & (1 << bit)) x ^= col[k][8 * byte + bit];
                j.t[byte][v][k] = x;
            }
    return j;
}

constexpr lane_jumps JUMPS_FWD = make_jumps(1), JUMPS_BACK = make_jumps(-1);

}  // namespace

#define LDA(p) (*(const v4 *)(p))
#define LANES(l) ((v4){(l)->v[0], (l)->v[1], (l)->v[2], (l)->v[3]})

static inline void lanes_store(lanes *l, v4 x)
{
    l->v[0] = x[0];
    l->v[1] = x[1];
    l->v[2] = x[2];
    l->v[3] = x[3];
}

// out[k] = the state (k + 1) runs of steps from s (forwards, or backwards
// with the back table).
KV_SSE2 static inline void jump4(const lane_jumps &j, v4 s, v4 *out)
{
    v4 r[4];
    for (int lane = 0; lane < 4; lane++) {
        uint32_t x = s[lane];
        r[lane] = (LDA(j.t[0][x & 255]) ^ LDA(j.t[1][(x >> 8) & 255])) ^
                  (LDA(j.t[2][(x >> 16) & 255]) ^ LDA(j.t[3][x >> 24]));
    }
    // r[lane][k] -> out[k][lane]
    v4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5), t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    v4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5), t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// st[k] = the state k runs of steps from s, for k = 0 .. 4 (n 4) or 0 .. 8.
KV_SSE2 static inline void run_starts(const lane_jumps &j, v4 s, v4 *st, int n)
{
    st[0] = s;
    jump4(j, s, st + 1);
    if (n > 4) jump4(j, st[4], st + 5);
}

// Step i's share of the lines of a window of w groups at pf (a macro: the
// prefetch instruction exists only in the vector kernels' code).
#define PREFETCH_PART(pf, w, i)                                                    \
    for (size_t c_ = (i) * (w) / 4 / RUN; c_ < ((i) + 1) * (w) / 4 / RUN; c_++) \
    __builtin_prefetch((pf) + 64 * c_)
// The same from the window's top line down (the downward check's next
// window: the prefetchers then see one stream going down).
#define PREFETCH_PART_DOWN(pf, w, i)                                               \
    for (size_t c_ = (i) * (w) / 4 / RUN; c_ < ((i) + 1) * (w) / 4 / RUN; c_++) \
    __builtin_prefetch((pf) + 64 * ((w) / 4 - 1 - c_))

static inline void stop_at(lane_stop *s, unsigned runs, unsigned seg, unsigned step, unsigned width)
{
    s->runs = runs;
    s->seg = seg;
    s->step = step;
    s->width = width;
}

// Run k's state and its group at the step as read.
KV_SSE2 static inline void stop_run(lane_stop *s, unsigned k, v4 state, v4 seen)
{
    lanes_store(&s->state[k], state);
    ST(s->seen + 4 * k, seen);
}

// ---- Fill ----
//
// The fill writes each line whole before the next: four steps of a run go
// out together, as two 32-byte stores with AVX2 (the two runs of a register
// taken apart by halves) or four 16-byte ones. Non-temporal stores gather a
// line in a write-combining buffer, and the processor has few of them: a
// fill that kept a part of eight lines open at once had them written out
// half full, which with every core filling cost five times the memory's time.

// Two runs' line at step i (a multiple of 4) from the register pair r:
// run 2k's four groups at q, then run 2k + 1's at q + 4 RUN, each line's
// stores one after the other.
template <vec_store S>
KV_AVX2_INLINE static inline v8 fill_line_pair(uint32_t *q, v8 r)
{
    v8 s1 = r;
    XS_FWD(s1);
    const v8 a01 = __builtin_shufflevector(r, s1, 0, 1, 2, 3, 8, 9, 10, 11);
    const v8 b01 = __builtin_shufflevector(r, s1, 4, 5, 6, 7, 12, 13, 14, 15);
    XS_FWD(s1);
    v8 s3 = s1;
    XS_FWD(s3);
    store8<S>(q, a01);
    store8<S>(q + 8, __builtin_shufflevector(s1, s3, 0, 1, 2, 3, 8, 9, 10, 11));
    store8<S>(q + 4 * RUN, b01);
    store8<S>(q + 4 * RUN + 8, __builtin_shufflevector(s1, s3, 4, 5, 6, 7, 12, 13, 14, 15));
    XS_FWD(s3);
    return s3;
}

// Eight runs, two to a register.
template <vec_store S>
KV_AVX2 static size_t avx2_lanes_fill(lanes *l, uint32_t *p, size_t groups)
{
    constexpr size_t W = 8 * RUN;
    if (groups < W) return 0;
    v4 st[9];
    run_starts(JUMPS_FWD, LANES(l), st, 8);
    size_t g = 0;
    for (; g + W <= groups; g += W) {
        v8 r0 = PAIR(st[0], st[1]), r1 = PAIR(st[2], st[3]), r2 = PAIR(st[4], st[5]), r3 = PAIR(st[6], st[7]);
        run_starts(JUMPS_FWD, st[8], st, 8);
        uint32_t *q = p + 4 * g;
        for (size_t i = 0; i < RUN; i += 4, q += 16) {
            r0 = fill_line_pair<S>(q, r0);
            r1 = fill_line_pair<S>(q + 8 * RUN, r1);
            r2 = fill_line_pair<S>(q + 16 * RUN, r2);
            r3 = fill_line_pair<S>(q + 24 * RUN, r3);
        }
    }
    lanes_store(l, st[0]);
    return g;
}

// One run's line at step i (a multiple of 4).
template <vec_store S>
KV_SSE2 static inline v4 fill_line(uint32_t *q, v4 r)
{
    for (int k = 0; k < 4; k++) {
        store4<S>(q + 4 * k, r);
        XS_FWD(r);
    }
    return r;
}

// Four runs, one to a register.
template <vec_store S>
KV_SSE2 __attribute__((noinline)) static size_t sse2_lanes_fill(lanes *l, uint32_t *p, size_t groups)
{
    constexpr size_t W = 4 * RUN;
    if (groups < W) return 0;
    v4 st[5];
    run_starts(JUMPS_FWD, LANES(l), st, 4);
    size_t g = 0;
    for (; g + W <= groups; g += W) {
        v4 r0 = st[0], r1 = st[1], r2 = st[2], r3 = st[3];
        run_starts(JUMPS_FWD, st[4], st, 4);
        uint32_t *q = p + 4 * g;
        for (size_t i = 0; i < RUN; i += 4, q += 16) {
            r0 = fill_line<S>(q, r0);
            r1 = fill_line<S>(q + 4 * RUN, r1);
            r2 = fill_line<S>(q + 8 * RUN, r2);
            r3 = fill_line<S>(q + 12 * RUN, r3);
        }
    }
    lanes_store(l, st[0]);
    return g;
}

KV_SSE2 void wide_lanes_fill(lanes *l, uint32_t *p, size_t groups, bool uniform)
{
    v4 x = LANES(l);
    const bool stream = groups * 4 >= WIDE_STREAM_WORDS && ((uintptr_t)p & 15) == 0;
    size_t g = 0;
    if (uniform) {
        if (stream) {
            for (; g < groups; g++) NT(p + 4 * g, x);
            __builtin_ia32_sfence();
        }
        for (; g < groups; g++) ST(p + 4 * g, x);
        return;
    }
    if (stream) {
        // The groups below the first line boundary first, so that each run
        // of the windows is whole lines: a line shared by two runs would be
        // written in two parts far apart, which write-combining cannot join.
        for (; g < groups && ((uintptr_t)(p + 4 * g) & 63); g++) {
            ST(p + 4 * g, x);
            XS_FWD(x);
        }
        lanes_store(l, x);
        g += wide_mode >= 2 ? avx2_lanes_fill<vec_store::nt32>(l, p + 4 * g, groups - g)
                            : sse2_lanes_fill<vec_store::nt16>(l, p + 4 * g, groups - g);
    } else {
        g = wide_mode >= 2 ? avx2_lanes_fill<vec_store::cached>(l, p, groups)
                           : sse2_lanes_fill<vec_store::cached>(l, p, groups);
    }
    if (stream) __builtin_ia32_sfence();
    x = LANES(l);
    for (; g < groups; g++) {
        ST(p + 4 * g, x);
        XS_FWD(x);
    }
    lanes_store(l, x);
}

// ---- Upward check ----
//
// With AVX2 a register holds two runs side by side, so that one xorshift
// step advances both; each pass of the loop takes two steps of two such
// registers, and the halves of the two steps are taken apart into each
// run's two groups, read, compared and written as one 32-byte vector. The
// work per group is then the step itself, a third of a shuffle, one load,
// compare and store: 16-byte halves, each its own load or store with an
// insert or extract, had left the checks bound by their own work, not by
// memory, on one core.

// Run 2k's groups i and i + 1 (lo) and run 2k + 1's (hi) from the register
// pair's states at steps i (r) and i + 1 (s).
#define RUN_LO(r, s) __builtin_shufflevector((r), (s), 0, 1, 2, 3, 8, 9, 10, 11)
#define RUN_HI(r, s) __builtin_shufflevector((r), (s), 4, 5, 6, 7, 12, 13, 14, 15)

// A stop of the four-run window at step i: run k's state there and its two
// groups as read, from x_k, what was read XOR what the run should hold.
KV_AVX2_INLINE static inline void stop_run2(lane_stop *s, unsigned k, v8 expect, v8 seen)
{
    lanes_store(&s->state[k], LO4(expect));
    ST8(s->seen + 8 * k, seen);
}
KV_AVX2_INLINE static inline void stop_four(lane_stop *s, unsigned i, v8 r0, v8 s0, v8 r1, v8 s1, v8 x0, v8 x1,
                                            v8 x2, v8 x3)
{
    stop_at(s, 4, RUN, i, 2);
    stop_run2(s, 0, RUN_LO(r0, s0), x0 ^ RUN_LO(r0, s0));
    stop_run2(s, 1, RUN_HI(r0, s0), x1 ^ RUN_HI(r0, s0));
    stop_run2(s, 2, RUN_LO(r1, s1), x2 ^ RUN_LO(r1, s1));
    stop_run2(s, 3, RUN_HI(r1, s1), x3 ^ RUN_HI(r1, s1));
}

// The AVX2 checks prefetch the window PF_WINDOWS ahead (6 KiB), a line a
// step: W / 4 lines in RUN steps. On one core two windows ahead left them
// at 0.85 of the host's own loops, four to eight at 0.9 to 0.95.
constexpr size_t PF_WINDOWS = 6;

// Four runs, two to a register, two steps a pass. The 32-bit code has
// eight vector registers: the states of the two steps, two runs'
// differences and their test. So the runs' groups are taken apart again
// for the stores rather than kept, and the two pairs of runs are tested one
// after the other (a pair that matched was read as it should be). The
// passes of a window are unrolled, and near the end the prefetch goes to
// the window itself, so that no pass tests or counts anything but its data.
KV_AVX2 static size_t avx2_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups, lane_stop *stop)
{
    constexpr size_t R = 4, W = R * RUN;
    static_assert(R <= LANE_STOP_RUNS && 2 * R <= LANE_STOP_SEEN && W / 4 == RUN);
    if (groups < W) return 0;
    v4 st[5];
    run_starts(JUMPS_FWD, LANES(l), st, 4);
    const v8 ones = ~(v8){}, zero = (v8){};
    size_t g = 0;
    for (; g + W <= groups; g += W) {
        v8 r0 = PAIR(st[0], st[1]), r1 = PAIR(st[2], st[3]);
        run_starts(JUMPS_FWD, st[4], st, 4);
        uint32_t *q = p + 4 * g;
        const char *pf = (const char *)(g + (PF_WINDOWS + 1) * W <= groups ? q + 4 * PF_WINDOWS * W : q);
#pragma GCC unroll 8
        for (unsigned i = 0; i < RUN; i += 2) {
            __builtin_prefetch(pf + 64 * i);
            __builtin_prefetch(pf + 64 * (i + 1));
            v8 s0 = r0, s1 = r1;
            XS_FWD(s0);
            XS_FWD(s1);
            uint32_t *c = q + 4 * i;
            const v8 d0 = LD8(c) ^ RUN_LO(r0, s0), d1 = LD8(c + 4 * RUN) ^ RUN_HI(r0, s0);
            if (!ZERO8(d0 | d1)) {
                const v8 d2 = LD8(c + 8 * RUN) ^ RUN_LO(r1, s1), d3 = LD8(c + 12 * RUN) ^ RUN_HI(r1, s1);
                stop_four(stop, i, r0, s0, r1, s1, d0, d1, d2, d3);
                return g;
            }
            const v8 d2 = LD8(c + 8 * RUN) ^ RUN_LO(r1, s1), d3 = LD8(c + 12 * RUN) ^ RUN_HI(r1, s1);
            if (!ZERO8(d2 | d3)) {
                stop_four(stop, i, r0, s0, r1, s1, zero, zero, d2, d3);
                return g;
            }
            ST8(c, RUN_LO(r0, s0) ^ ones);
            ST8(c + 4 * RUN, RUN_HI(r0, s0) ^ ones);
            ST8(c + 8 * RUN, RUN_LO(r1, s1) ^ ones);
            ST8(c + 12 * RUN, RUN_HI(r1, s1) ^ ones);
            r0 = s0;
            r1 = s1;
            XS_FWD(r0);
            XS_FWD(r1);
        }
        lanes_store(l, st[0]);
    }
    return g;
}

// Three runs (the eight registers of 32-bit code again).
KV_SSE2 __attribute__((noinline)) static size_t sse2_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups,
                                                                     lane_stop *stop)
{
    constexpr size_t R = 3, W = R * RUN;
    static_assert(R <= LANE_STOP_RUNS && R <= LANE_STOP_SEEN);
    if (groups < W) return 0;
    v4 st[5];
    run_starts(JUMPS_FWD, LANES(l), st, 4);
    const v4 ones = ~(v4){};
    size_t g = 0;
    for (; g + W <= groups; g += W) {
        v4 r0 = st[0], r1 = st[1], r2 = st[2];
        run_starts(JUMPS_FWD, st[3], st, 4);
        uint32_t *q = p + 4 * g;
        // The window above, a line a step.
        const char *pf = g + 2 * W <= groups ? (const char *)(q + 4 * W) : nullptr;
        for (size_t i = 0; i < RUN; i++, q += 4) {
            if (pf) PREFETCH_PART(pf, W, i);
            v4 d0 = LD(q) ^ r0, d1 = LD(q + 4 * RUN) ^ r1, d2 = LD(q + 8 * RUN) ^ r2;
            if (!ALL_ZERO((d0 | d1) | d2)) {
                stop_at(stop, R, RUN, (unsigned)i, 1);
                stop_run(stop, 0, r0, d0 ^ r0);
                stop_run(stop, 1, r1, d1 ^ r1);
                stop_run(stop, 2, r2, d2 ^ r2);
                return g;
            }
            ST(q, r0 ^ ones);
            ST(q + 4 * RUN, r1 ^ ones);
            ST(q + 8 * RUN, r2 ^ ones);
            XS_FWD(r0);
            XS_FWD(r1);
            XS_FWD(r2);
        }
        lanes_store(l, st[0]);
    }
    return g;
}

KV_SSE2 size_t wide_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups, bool uniform, lane_stop *stop)
{
    stop->runs = 0;
    size_t g = 0;
    if (!uniform) {
        g = wide_mode >= 2 ? avx2_lanes_check_fwd(l, p, groups, stop) : sse2_lanes_check_fwd(l, p, groups, stop);
        if (stop->runs) return g;
    }
    // The rest, a chunk of four groups at a time on one chain.
    v4 x = LANES(l);
    for (; g + 4 <= groups; g += 4) {
        uint32_t *q = p + 4 * g;
        v4 x1 = x, x2, x3;
        if (!uniform) XS_FWD(x1);
        x2 = x1;
        if (!uniform) XS_FWD(x2);
        x3 = x2;
        if (!uniform) XS_FWD(x3);
        v4 a0 = LD(q), a1 = LD(q + 4), a2 = LD(q + 8), a3 = LD(q + 12);
        v4 d = ((a0 ^ x) | (a1 ^ x1)) | ((a2 ^ x2) | (a3 ^ x3));
        if (!ALL_ZERO(d)) {
            stop_at(stop, 1, 4, 0, 4);
            lanes_store(&stop->state[0], x);
            SEEN(stop->seen, a0, a1, a2, a3);
            lanes_store(l, x);
            return g;
        }
        ST(q, ~x);
        ST(q + 4, ~x1);
        ST(q + 8, ~x2);
        ST(q + 12, ~x3);
        x = x3;
        if (!uniform) XS_FWD(x);
    }
    lanes_store(l, x);
    return g;
}

// ---- Downward check ----
//
// The windows go from the top down; the runs of a window are walked side
// by side from their bottoms up (forward steps are half the work of
// backward ones), so run k of a window above the state t starts at the
// state (R - k) runs of steps below t.

// Four runs, two to a register, two steps a pass, as the upward check.
// Memory holds the complements: a run's groups read XOR what they should
// hold is all ones where they match.
KV_AVX2 static size_t avx2_lanes_check_rev(lanes *l, uint32_t *p, size_t groups, lane_stop *stop)
{
    constexpr size_t R = 4, W = R * RUN;
    static_assert(R <= LANE_STOP_RUNS && 2 * R <= LANE_STOP_SEEN && W / 4 == RUN);
    if (groups < W) return 0;
    v4 st[5];
    run_starts(JUMPS_BACK, LANES(l), st, 4);
    const v8 ones = ~(v8){};
    size_t left = groups;
    for (; left >= W; left -= W) {
        v8 r0 = PAIR(st[4], st[3]), r1 = PAIR(st[2], st[1]);
        run_starts(JUMPS_BACK, st[4], st, 4);
        uint32_t *q = p + 4 * (left - W);
        // From the window's top line down, so that the prefetchers see one
        // stream going down.
        const char *pf = (const char *)(left >= (PF_WINDOWS + 1) * W ? q - 4 * PF_WINDOWS * W : q) + 64 * (W / 4 - 1);
#pragma GCC unroll 8
        for (unsigned i = 0; i < RUN; i += 2) {
            __builtin_prefetch(pf - 64 * i);
            __builtin_prefetch(pf - 64 * (i + 1));
            v8 s0 = r0, s1 = r1;
            XS_FWD(s0);
            XS_FWD(s1);
            uint32_t *c = q + 4 * i;
            const v8 x0 = LD8(c) ^ RUN_LO(r0, s0), x1 = LD8(c + 4 * RUN) ^ RUN_HI(r0, s0);
            if (!ONES8(x0 & x1, ones)) {
                const v8 x2 = LD8(c + 8 * RUN) ^ RUN_LO(r1, s1), x3 = LD8(c + 12 * RUN) ^ RUN_HI(r1, s1);
                stop_four(stop, i, r0, s0, r1, s1, x0, x1, x2, x3);
                return groups - left;
            }
            const v8 x2 = LD8(c + 8 * RUN) ^ RUN_LO(r1, s1), x3 = LD8(c + 12 * RUN) ^ RUN_HI(r1, s1);
            if (!ONES8(x2 & x3, ones)) {
                stop_four(stop, i, r0, s0, r1, s1, ones, ones, x2, x3);
                return groups - left;
            }
            ST8(c, RUN_LO(r0, s0));
            ST8(c + 4 * RUN, RUN_HI(r0, s0));
            ST8(c + 8 * RUN, RUN_LO(r1, s1));
            ST8(c + 12 * RUN, RUN_HI(r1, s1));
            r0 = s0;
            r1 = s1;
            XS_FWD(r0);
            XS_FWD(r1);
        }
        lanes_store(l, st[0]);
    }
    return groups - left;
}

KV_SSE2 __attribute__((noinline)) static size_t sse2_lanes_check_rev(lanes *l, uint32_t *p, size_t groups,
                                                                     lane_stop *stop)
{
    constexpr size_t R = 3, W = R * RUN;
    static_assert(R <= LANE_STOP_RUNS && R <= LANE_STOP_SEEN);
    if (groups < W) return 0;
    v4 st[5];
    run_starts(JUMPS_BACK, LANES(l), st, 4);
    const v4 ones = ~(v4){};
    size_t left = groups;
    for (; left >= W; left -= W) {
        v4 r0 = st[3], r1 = st[2], r2 = st[1];
        run_starts(JUMPS_BACK, st[3], st, 4);
        uint32_t *q = p + 4 * (left - W);
        // The window below the next, a line a step.
        const char *pf = left >= 3 * W ? (const char *)(q - 8 * W) : nullptr;
        for (size_t i = 0; i < RUN; i++, q += 4) {
            if (pf) PREFETCH_PART_DOWN(pf, W, i);
            v4 d0 = LD(q) ^ r0 ^ ones, d1 = LD(q + 4 * RUN) ^ r1 ^ ones, d2 = LD(q + 8 * RUN) ^ r2 ^ ones;
            if (!ALL_ZERO((d0 | d1) | d2)) {
                stop_at(stop, R, RUN, (unsigned)i, 1);
                stop_run(stop, 0, r0, d0 ^ r0 ^ ones);
                stop_run(stop, 1, r1, d1 ^ r1 ^ ones);
                stop_run(stop, 2, r2, d2 ^ r2 ^ ones);
                return groups - left;
            }
            ST(q, r0);
            ST(q + 4 * RUN, r1);
            ST(q + 8 * RUN, r2);
            XS_FWD(r0);
            XS_FWD(r1);
            XS_FWD(r2);
        }
        lanes_store(l, st[0]);
    }
    return groups - left;
}

KV_SSE2 size_t wide_lanes_check_rev(lanes *l, uint32_t *p, size_t groups, bool uniform, lane_stop *stop)
{
    stop->runs = 0;
    size_t left = groups;
    if (!uniform) {
        left -= wide_mode >= 2 ? avx2_lanes_check_rev(l, p, groups, stop) : sse2_lanes_check_rev(l, p, groups, stop);
        if (stop->runs) return groups - left;
    }
    // The rest, a chunk of four groups at a time from the top on one chain.
    v4 x = LANES(l);
    for (; left >= 4; left -= 4) {
        uint32_t *q = p + 4 * (left - 4);
        v4 x3 = x, x2, x1, x0;
        if (!uniform) XS_BACK(x3);
        x2 = x3;
        if (!uniform) XS_BACK(x2);
        x1 = x2;
        if (!uniform) XS_BACK(x1);
        x0 = x1;
        if (!uniform) XS_BACK(x0);
        v4 a3 = LD(q + 12), a2 = LD(q + 8), a1 = LD(q + 4), a0 = LD(q);
        v4 d = ((a0 ^ ~x0) | (a1 ^ ~x1)) | ((a2 ^ ~x2) | (a3 ^ ~x3));
        if (!ALL_ZERO(d)) {
            stop_at(stop, 1, 4, 0, 4);
            lanes_store(&stop->state[0], x0);
            SEEN(stop->seen, a0, a1, a2, a3);
            lanes_store(l, x);
            return groups - left;
        }
        ST(q + 12, x3);
        ST(q + 8, x2);
        ST(q + 4, x1);
        ST(q, x0);
        x = x0;
    }
    lanes_store(l, x);
    return groups - left;
}

// ---- Bus stress ----
//
// A step fills a burst from lanes A and then checks a burst against lanes B,
// in the plain loop's order. The two generators are independent, so they
// step together while the fill stores A's states (with AVX2 in one register:
// A in the low half, B in the high one). Of B only every other group's
// state is kept for the check (256 bytes, where all of a burst's states
// would take 512 of an application processor's 2 KiB stack), and the check
// steps each of them once for the group after it. Stepping B afresh in the
// check as one chain instead would leave it waiting on the step's six
// dependent operations per group: these single steps depend on nothing but
// the kept state, so the processor overlaps them.

template <vec_store S>
KV_AVX2 static size_t avx2_bus_steps(lanes *a, uint32_t *fill, lanes *b, uint32_t *check, size_t steps,
                                     size_t burst, lane_stop *stop)
{
    v8 kept[BUS_BURST_MAX / 4];
    v8 ab = PAIR(LANES(a), LANES(b));
    const v8 ones = ~(v8){};
    for (size_t s = 0; s < steps; s++, fill += 4 * burst, check += 4 * burst) {
        // Two groups of each generator at a time: A's to memory, the first
        // two of a chunk of B's kept.
        for (size_t i = 0; i < burst; i += 4) {
            for (size_t k = 0; k < 4; k += 2) {
                v8 ab1 = ab;
                XS_FWD(ab1);
                store8<S>(fill + 4 * (i + k), __builtin_shufflevector(ab, ab1, 0, 1, 2, 3, 8, 9, 10, 11));
                if (k == 0) kept[i / 4] = __builtin_shufflevector(ab, ab1, 4, 5, 6, 7, 12, 13, 14, 15);
                ab = ab1;
                XS_FWD(ab);
            }
        }
        // A chunk of four groups is two 32-byte vectors: its groups 0 and 1
        // as kept, and the same stepped twice.
        for (size_t i = 0; i < burst; i += 4) {
            uint32_t *q = check + 4 * i;
            const v8 r0 = kept[i / 4];
            v8 r1 = r0;
            XS_FWD(r1);
            XS_FWD(r1);
            const v8 x0 = LD8(q), x1 = LD8(q + 8);
            if (!ZERO8((x0 ^ r0) | (x1 ^ r1))) {
                stop_at(stop, 1, (unsigned)burst, (unsigned)i, 4);
                lanes_store(&stop->state[0], LO4(r0));
                ST8(stop->seen, x0);
                ST8(stop->seen + 8, x1);
                lanes_store(a, LO4(ab));
                return s;
            }
            ST8(q, r0 ^ ones);
            ST8(q + 8, r1 ^ ones);
        }
    }
    lanes_store(a, LO4(ab));
    lanes_store(b, HI4(ab));
    return steps;
}

template <vec_store S>
KV_SSE2 __attribute__((noinline)) static size_t sse2_bus_steps(lanes *a, uint32_t *fill, lanes *b,
                                                               uint32_t *check, size_t steps, size_t burst,
                                                               lane_stop *stop)
{
    v4 kept[BUS_BURST_MAX / 2];
    v4 x = LANES(a), y = LANES(b);
    for (size_t s = 0; s < steps; s++, fill += 4 * burst, check += 4 * burst) {
        for (size_t i = 0; i < burst; i += 2) {
            kept[i / 2] = y;
            for (size_t k = 0; k < 2; k++) {
                store4<S>(fill + 4 * (i + k), x);
                XS_FWD(x);
                XS_FWD(y);
            }
        }
        for (size_t i = 0; i < burst; i += 4) {
            uint32_t *q = check + 4 * i;
            v4 y0 = kept[i / 2], y1 = y0, y2 = kept[i / 2 + 1], y3 = y2;
            XS_FWD(y1);
            XS_FWD(y3);
            v4 a0 = LD(q), a1 = LD(q + 4), a2 = LD(q + 8), a3 = LD(q + 12);
            v4 d = ((a0 ^ y0) | (a1 ^ y1)) | ((a2 ^ y2) | (a3 ^ y3));
            if (!ALL_ZERO(d)) {
                stop_at(stop, 1, (unsigned)burst, (unsigned)i, 4);
                lanes_store(&stop->state[0], y0);
                SEEN(stop->seen, a0, a1, a2, a3);
                lanes_store(a, x);
                return s;
            }
            ST(q, ~y0);
            ST(q + 4, ~y1);
            ST(q + 8, ~y2);
            ST(q + 12, ~y3);
        }
    }
    lanes_store(a, x);
    lanes_store(b, y);
    return steps;
}

KV_SSE2 size_t wide_bus_steps(lanes *a, uint32_t *fill, lanes *b, uint32_t *check, size_t steps, size_t burst,
                              lane_stop *stop)
{
    stop->runs = 0;
    if (steps == 0) return 0;
    const bool stream = steps * burst * 4 >= WIDE_STREAM_WORDS && ((uintptr_t)fill & 15) == 0;
    size_t done;
    if (wide_mode >= 2)
        done = stream ? avx2_bus_steps<vec_store::nt16>(a, fill, b, check, steps, burst, stop)
                      : avx2_bus_steps<vec_store::cached>(a, fill, b, check, steps, burst, stop);
    else
        done = stream ? sse2_bus_steps<vec_store::nt16>(a, fill, b, check, steps, burst, stop)
                      : sse2_bus_steps<vec_store::cached>(a, fill, b, check, steps, burst, stop);
    if (stream) __builtin_ia32_sfence();
    return done;
}
