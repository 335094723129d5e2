// SSE2 and AVX2 kernels of the test loops (see tests/wide.h), written with
// the compiler's vector types so that no intrinsic header is needed in the
// freestanding image. Every function is compiled for SSE2 (or AVX2) on its
// own; the rest of the image stays free of SSE.
#include "tests/wide.h"

#include "lib/cpuid_bits.h"
#include "platform/hw.h"

int wide_mode = -1;

int wide_detect()
{
#ifdef KV_HOST
    return __builtin_cpu_supports("avx2") ? 2 : 1;
#else
    // SSE2 and the operating system's SSE enable (CR4.OSFXSR, bit 9):
    // without it every SSE instruction faults.
    cpuid_regs r = cpuid_query(0, 0);
    uint32_t max_leaf = r.eax;
    if (max_leaf < 1) return 0;
    r = cpuid_query(1, 0);
    uint32_t cr4 = cr4_read();
    if (!(r.edx & CPUID_EDX_SSE2) || !(cr4 & (1u << 9))) return 0;
    // AVX2 with AVX, and the AVX state on: CR4.OSXSAVE (bit 18) and XCR0's
    // SSE and AVX bits, which the entry code sets where it can.
    bool avx = (r.ecx & CPUID_ECX_AVX) && (r.ecx & CPUID_ECX_OSXSAVE) && (cr4 & (1u << 18));
    if (!avx || max_leaf < 7) return 1;
    if (!(cpuid_query(7, 0).ebx & CPUID_7_EBX_AVX2)) return 1;
    return (xcr0_read() & 6) == 6 ? 2 : 1;
#endif
}

typedef uint32_t v4 __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16), aligned(4)));
typedef char v16c __attribute__((vector_size(16)));

// The image's stacks are only 4-byte aligned; vector spills need 16, so each
// kernel realigns its own frame.
#define KV_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))

#define LD(p) (*(const volatile v4u *)(p))
#define ST(p, v) (*(volatile v4u *)(p) = (v))
// True when every lane of x is zero.
#define ALL_ZERO(x) (__builtin_ia32_pmovmskb128((v16c)((x) == (v4){0, 0, 0, 0})) == 0xFFFF)
// Non-temporal 16-byte store (the caller declares v2di).
#ifdef __clang__
#define NT(q, v) __builtin_nontemporal_store((v2di)(v), (v2di *)(q))
#else
#define NT(q, v) __builtin_ia32_movntdq((v2di *)(q), (v2di)(v))
#endif
// Large fills and copies stream past the caches (non-temporal stores, as a
// string store of the whole block does), which saves reading every line
// before it is overwritten; an SFENCE orders them before what follows.
constexpr size_t WIDE_STREAM_WORDS = 16384;

#define ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define XS_FWD(x) ((x) ^= (x) << 13, (x) ^= (x) >> 17, (x) ^= (x) << 5)
#define XS_BACK(x) ((x) ^= (x) << 5, (x) ^= (x) << 10, (x) ^= (x) << 20, (x) ^= (x) >> 17, \
                    (x) ^= (x) << 13, (x) ^= (x) << 26)

KV_SSE2 void wide_fill(uint32_t *p, size_t n, uint32_t v)
{
    v4 vv = {v, v, v, v};
    size_t i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 15); i++) ((volatile uint32_t *)p)[i] = v;
    if (n - i >= WIDE_STREAM_WORDS) {
        typedef long long v2di __attribute__((vector_size(16)));
        v2di w = (v2di)vv;
        for (; i + 16 <= n; i += 16) {
#ifdef __clang__
            __builtin_nontemporal_store(w, (v2di *)(p + i));
            __builtin_nontemporal_store(w, (v2di *)(p + i + 4));
            __builtin_nontemporal_store(w, (v2di *)(p + i + 8));
            __builtin_nontemporal_store(w, (v2di *)(p + i + 12));
#else
            __builtin_ia32_movntdq((v2di *)(p + i), w);
            __builtin_ia32_movntdq((v2di *)(p + i + 4), w);
            __builtin_ia32_movntdq((v2di *)(p + i + 8), w);
            __builtin_ia32_movntdq((v2di *)(p + i + 12), w);
#endif
        }
        __builtin_ia32_sfence();
    }
    for (; i + 16 <= n; i += 16) {
        ST(p + i, vv);
        ST(p + i + 4, vv);
        ST(p + i + 8, vv);
        ST(p + i + 12, vv);
    }
    for (; i + 4 <= n; i += 4) ST(p + i, vv);
    for (; i < n; i++) ((volatile uint32_t *)p)[i] = v;
}


KV_SSE2 void wide_copy(uint32_t *dst, const uint32_t *src, size_t n)
{
    size_t i = 0;
    if (n >= WIDE_STREAM_WORDS && ((uintptr_t)dst & 15) == 0) {
        typedef long long v2di __attribute__((vector_size(16)));
        for (; i + 16 <= n; i += 16) {
            v4 a0 = LD(src + i), a1 = LD(src + i + 4), a2 = LD(src + i + 8), a3 = LD(src + i + 12);
            NT(dst + i, a0);
            NT(dst + i + 4, a1);
            NT(dst + i + 8, a2);
            NT(dst + i + 12, a3);
        }
        __builtin_ia32_sfence();
    }
    for (; i + 16 <= n; i += 16) {
        v4 a0 = LD(src + i), a1 = LD(src + i + 4), a2 = LD(src + i + 8), a3 = LD(src + i + 12);
        ST(dst + i, a0);
        ST(dst + i + 4, a1);
        ST(dst + i + 8, a2);
        ST(dst + i + 12, a3);
    }
    for (; i < n; i++) ((volatile uint32_t *)dst)[i] = ((const volatile uint32_t *)src)[i];
}

// Hands the words of a chunk that did not match, as they were read, to the
// caller, which reports them from there: a second read could come out right.
#define SEEN(s, a0, a1, a2, a3) \
    do {                         \
        ST((s), a0);             \
        ST((s) + 4, a1);         \
        ST((s) + 8, a2);         \
        ST((s) + 12, a3);        \
    } while (0)

KV_SSE2 size_t wide_check_up(uint32_t *p, size_t n, uint32_t expect, uint32_t write, uint32_t *seen)
{
    v4 e = {expect, expect, expect, expect}, w = {write, write, write, write};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4 a0 = LD(p + i), a1 = LD(p + i + 4), a2 = LD(p + i + 8), a3 = LD(p + i + 12);
        v4 x = ((a0 ^ e) | (a1 ^ e)) | ((a2 ^ e) | (a3 ^ e));
        if (!ALL_ZERO(x)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
        ST(p + i, w);
        ST(p + i + 4, w);
        ST(p + i + 8, w);
        ST(p + i + 12, w);
    }
    return i;
}

KV_SSE2 size_t wide_check_down(uint32_t *p, size_t n, uint32_t expect, uint32_t write, uint32_t *seen)
{
    v4 e = {expect, expect, expect, expect}, w = {write, write, write, write};
    size_t left = n;
    while (left >= 16) {
        uint32_t *q = p + left - 16;
        v4 a3 = LD(q + 12), a2 = LD(q + 8), a1 = LD(q + 4), a0 = LD(q);
        v4 x = ((a0 ^ e) | (a1 ^ e)) | ((a2 ^ e) | (a3 ^ e));
        if (!ALL_ZERO(x)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
        ST(q + 12, w);
        ST(q + 8, w);
        ST(q + 4, w);
        ST(q, w);
        left -= 16;
    }
    return n - left;
}

// The rotating patterns repeat after two chunks (16 words rotate by 16,
// twice by 32), so the loops alternate between two precomputed sets.
#define ROT_SETS(g)                                                       \
    v4 a0 = {g, rotl32(g, 1), rotl32(g, 2), rotl32(g, 3)};                \
    v4 a1 = ROTL(a0, 4), a2 = ROTL(a0, 8), a3 = ROTL(a0, 12);             \
    v4 b0 = ROTL(a0, 16), b1 = ROTL(a1, 16), b2 = ROTL(a2, 16), b3 = ROTL(a3, 16)

KV_SSE2 void wide_fill_rot(uint32_t *p, size_t n, uint32_t g)
{
    size_t i = 0;
    if (n >= 32) {
        ROT_SETS(g);
        if (((uintptr_t)p & 15) == 0 && n >= WIDE_STREAM_WORDS) {
            typedef long long v2di __attribute__((vector_size(16)));
            for (; i + 32 <= n; i += 32) {
                NT(p + i, a0);
                NT(p + i + 4, a1);
                NT(p + i + 8, a2);
                NT(p + i + 12, a3);
                NT(p + i + 16, b0);
                NT(p + i + 20, b1);
                NT(p + i + 24, b2);
                NT(p + i + 28, b3);
            }
            __builtin_ia32_sfence();
        }
        for (; i + 32 <= n; i += 32) {
            ST(p + i, a0);
            ST(p + i + 4, a1);
            ST(p + i + 8, a2);
            ST(p + i + 12, a3);
            ST(p + i + 16, b0);
            ST(p + i + 20, b1);
            ST(p + i + 24, b2);
            ST(p + i + 28, b3);
        }
    }
    g = rotl32(g, (unsigned)(i % 32));
    for (; i < n; i++) {
        ((volatile uint32_t *)p)[i] = g;
        g = rotl32(g, 1);
    }
}

// A chunk that matched holds exactly the expected words, so their
// complements are the complements of what was read: no extra registers.
#define CHECK_CHUNK(q, e0, e1, e2, e3)                                                   \
    {                                                                                   \
        v4 l0 = LD(q), l1 = LD((q) + 4), l2 = LD((q) + 8), l3 = LD((q) + 12);           \
        v4 x = ((l0 ^ e0) | (l1 ^ e1)) | ((l2 ^ e2) | (l3 ^ e3));                       \
        if (!ALL_ZERO(x)) {                                                             \
            SEEN(seen, l0, l1, l2, l3);                                                 \
            break;                                                                      \
        }                                                                               \
        ST(q, ~l0);                                                                     \
        ST((q) + 4, ~l1);                                                               \
        ST((q) + 8, ~l2);                                                               \
        ST((q) + 12, ~l3);                                                              \
    }

KV_SSE2 size_t wide_check_rot_up(uint32_t *p, size_t n, uint32_t o, uint32_t *seen)
{
    size_t i = 0;
    if (n < 16) return 0;
    ROT_SETS(o);
    for (;;) {
        if (i + 16 > n) break;
        CHECK_CHUNK(p + i, a0, a1, a2, a3);
        i += 16;
        if (i + 16 > n) break;
        CHECK_CHUNK(p + i, b0, b1, b2, b3);
        i += 16;
    }
    return i;
}

KV_SSE2 size_t wide_check_rot_down(uint32_t *p, size_t n, uint32_t o, uint32_t *seen)
{
    size_t left = n;
    if (n < 16) return 0;
    // The chunk below the top: word m of it must hold b rotated left by m,
    // with b = o rotated right by 16; the chunk below that one the same
    // rotated by 16 again.
    uint32_t b = rotr32(o, 16);
    ROT_SETS(b);
    for (;;) {
        if (left < 16) break;
        CHECK_CHUNK(p + left - 16, a0, a1, a2, a3);
        left -= 16;
        if (left < 16) break;
        CHECK_CHUNK(p + left - 16, b0, b1, b2, b3);
        left -= 16;
    }
    return n - left;
}

// The lane generator, several groups at a time. The state of a group is the
// xorshift step of the one before, so one chain of states steps no faster
// than the step's six dependent operations. The kernels therefore cut a
// window of 16 groups (one line per chain) into four chains of 4, whose
// first states are jumped to from the window's first state: the xorshift
// step is linear over GF(2), so k steps are a 32 x 32 bit matrix, applied to
// a lane as the XOR of one table entry per byte. One entry holds a byte's
// part of 4, 8, 12 and 16 steps at once, so four lookups per lane give every
// chain's start and the next window's. (The window's buffer stays small: it
// lives on the CPU's stack, 2 KiB on all but the boot CPU.) The chains fill a buffer with the window's states, each
// exactly the one the single chain gives; memory is then walked from it in
// its order, a line at a time.
namespace {

constexpr size_t LANE_CHAIN = 4;
constexpr size_t LANE_WINDOW = 4 * LANE_CHAIN;
// Shorter runs (bus stress's bursts of 8 and 16 groups) go faster on the
// single chain than through the jumps.
constexpr size_t LANE_WINDOWS_FROM = 2 * LANE_WINDOW;

struct lane_jumps {
    uint32_t t[4][256][4] __attribute__((aligned(16)));
};

// For each byte of a lane and each value of it: that byte's part of 1, 2, 3
// and 4 chains' steps forwards (dir 1) or backwards (dir -1).
constexpr lane_jumps make_jumps(int dir)
{
    uint32_t col[4][32] = {};
    for (int b = 0; b < 32; b++) {
        uint32_t x = 1u << b;
        for (int k = 0; k < 4; k++) {
            for (size_t i = 0; i < LANE_CHAIN; i++) x = dir > 0 ? xorshift32(x) : xorshift32_back(x);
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

// out[k] = the state (k + 1) chains of steps from s (forwards or backwards).
KV_SSE2 static inline void jump_states(const lane_jumps &j, const uint32_t *s, v4 out[4])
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

// The states of a whole window from its first one, s: buf[0..15]. Returns
// the state of the group after the window.
KV_SSE2 static inline v4 window_fwd(v4 s, v4 *buf)
{
    uint32_t sv[4] = {s[0], s[1], s[2], s[3]};
    v4 j[4];
    jump_states(JUMPS_FWD, sv, j);
    v4 c0 = s, c1 = j[0], c2 = j[1], c3 = j[2];
    for (size_t i = 0; i < LANE_CHAIN; i++) {
        buf[i] = c0;
        buf[LANE_CHAIN + i] = c1;
        buf[2 * LANE_CHAIN + i] = c2;
        buf[3 * LANE_CHAIN + i] = c3;
        XS_FWD(c0);
        XS_FWD(c1);
        XS_FWD(c2);
        XS_FWD(c3);
    }
    return j[3];
}

// The states of the window below the state t (the state of the group after
// the window's top): buf[0..15] from the bottom up. Returns the state of the
// window's bottom group.
KV_SSE2 static inline v4 window_back(v4 t, v4 *buf)
{
    uint32_t tv[4] = {t[0], t[1], t[2], t[3]};
    v4 j[4];
    jump_states(JUMPS_BACK, tv, j);
    v4 c0 = j[3], c1 = j[2], c2 = j[1], c3 = j[0];
    for (size_t i = 0; i < LANE_CHAIN; i++) {
        buf[i] = c0;
        buf[LANE_CHAIN + i] = c1;
        buf[2 * LANE_CHAIN + i] = c2;
        buf[3 * LANE_CHAIN + i] = c3;
        XS_FWD(c0);
        XS_FWD(c1);
        XS_FWD(c2);
        XS_FWD(c3);
    }
    return j[3];
}

static inline void lanes_store(lanes *l, v4 x)
{
    l->v[0] = x[0];
    l->v[1] = x[1];
    l->v[2] = x[2];
    l->v[3] = x[3];
}

// The same with AVX2: two chains to a register, half the operations.
typedef uint32_t v8 __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32), aligned(4)));
typedef char v32c __attribute__((vector_size(32)));
#define KV_AVX2 __attribute__((target("avx2"), force_align_arg_pointer, noinline))
#define LD8(p) (*(const volatile v8u *)(p))
#define ST8(p, v) (*(volatile v8u *)(p) = (v))
#define ALL_ZERO8(x) (__builtin_ia32_pmovmskb256((v32c)((x) == (v8){0, 0, 0, 0, 0, 0, 0, 0})) == -1)
#define LO4(x) __builtin_shufflevector((x), (x), 0, 1, 2, 3)
#define HI4(x) __builtin_shufflevector((x), (x), 4, 5, 6, 7)

// A window's states (buf: 16 groups of 4 words) from the first, s; s then
// holds the state of the group after the window. Backwards: from the state
// after the window's top; s then holds the window's bottom state.
KV_AVX2 static void window_avx2(uint32_t *s, uint32_t *buf, bool back)
{
    v4 j[4];
    jump_states(back ? JUMPS_BACK : JUMPS_FWD, s, j);
    v4 c0 = back ? j[3] : (v4){s[0], s[1], s[2], s[3]}, c1 = back ? j[2] : j[0], c2 = back ? j[1] : j[1],
       c3 = back ? j[0] : j[2];
    v8 r01 = __builtin_shufflevector(c0, c1, 0, 1, 2, 3, 4, 5, 6, 7);
    v8 r23 = __builtin_shufflevector(c2, c3, 0, 1, 2, 3, 4, 5, 6, 7);
    for (size_t i = 0; i < LANE_CHAIN; i++) {
        *(v4 *)(buf + 4 * i) = LO4(r01);
        *(v4 *)(buf + 4 * (LANE_CHAIN + i)) = HI4(r01);
        *(v4 *)(buf + 4 * (2 * LANE_CHAIN + i)) = LO4(r23);
        *(v4 *)(buf + 4 * (3 * LANE_CHAIN + i)) = HI4(r23);
        XS_FWD(r01);
        XS_FWD(r23);
    }
    v4 next = j[3];
    s[0] = next[0];
    s[1] = next[1];
    s[2] = next[2];
    s[3] = next[3];
}

// The fill stores each chain's states straight from the registers, the
// four chains' lines of a window side by side: every word gets the value
// the single chain gives it, and a fill reads nothing, so the order of its
// stores within a window's 256 bytes is not seen (the caches reorder them
// anyway).
KV_AVX2 static size_t avx2_lanes_fill(lanes *l, uint32_t *p, size_t groups)
{
    typedef long long v2di __attribute__((vector_size(16)));
    const bool stream = groups * 4 >= WIDE_STREAM_WORDS && ((uintptr_t)p & 15) == 0;
    size_t g = 0;
    for (; g + LANE_WINDOW <= groups; g += LANE_WINDOW) {
        v4 j[4];
        jump_states(JUMPS_FWD, l->v, j);
        v8 r01 = __builtin_shufflevector((v4){l->v[0], l->v[1], l->v[2], l->v[3]}, j[0], 0, 1, 2, 3, 4, 5, 6, 7);
        v8 r23 = __builtin_shufflevector(j[1], j[2], 0, 1, 2, 3, 4, 5, 6, 7);
        uint32_t *q = p + 4 * g;
        if (stream) {
            for (size_t i = 0; i < LANE_CHAIN; i++, q += 4) {
                NT(q, LO4(r01));
                NT(q + 4 * LANE_CHAIN, HI4(r01));
                NT(q + 8 * LANE_CHAIN, LO4(r23));
                NT(q + 12 * LANE_CHAIN, HI4(r23));
                XS_FWD(r01);
                XS_FWD(r23);
            }
        } else {
            for (size_t i = 0; i < LANE_CHAIN; i++, q += 4) {
                ST(q, LO4(r01));
                ST(q + 4 * LANE_CHAIN, HI4(r01));
                ST(q + 8 * LANE_CHAIN, LO4(r23));
                ST(q + 12 * LANE_CHAIN, HI4(r23));
                XS_FWD(r01);
                XS_FWD(r23);
            }
        }
        l->v[0] = j[3][0];
        l->v[1] = j[3][1];
        l->v[2] = j[3][2];
        l->v[3] = j[3][3];
    }
    if (stream) __builtin_ia32_sfence();
    return g;
}

KV_AVX2 static size_t avx2_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups, uint32_t *seen, bool *stopped)
{
    uint32_t buf[4 * LANE_WINDOW] __attribute__((aligned(32)));
    size_t g = 0;
    for (; g + LANE_WINDOW <= groups; g += LANE_WINDOW) {
        uint32_t s[4] = {l->v[0], l->v[1], l->v[2], l->v[3]};
        window_avx2(l->v, buf, false);
        uint32_t *q = p + 4 * g;
        for (size_t k = 0; k < 4 * LANE_WINDOW; k += 16, q += 16) {
            v8 a0 = LD8(q), a1 = LD8(q + 8);
            v8 d = (a0 ^ *(v8 *)(buf + k)) | (a1 ^ *(v8 *)(buf + k + 8));
            if (!ALL_ZERO8(d)) {
                ST8(seen, a0);
                ST8(seen + 8, a1);
                // In front of this line: its first group's state.
                for (int j = 0; j < 4; j++) l->v[j] = k ? buf[k + j] : s[j];
                *stopped = true;
                return g + k / 4;
            }
            ST8(q, ~a0);
            ST8(q + 8, ~a1);
        }
    }
    return g;
}

KV_AVX2 static size_t avx2_lanes_check_rev(lanes *l, uint32_t *p, size_t groups, uint32_t *seen, bool *stopped)
{
    uint32_t buf[4 * LANE_WINDOW] __attribute__((aligned(32)));
    size_t left = groups;
    while (left >= LANE_WINDOW) {
        uint32_t top[4] = {l->v[0], l->v[1], l->v[2], l->v[3]};
        window_avx2(l->v, buf, true);
        uint32_t *base = p + 4 * (left - LANE_WINDOW);
        for (size_t k = 4 * LANE_WINDOW; k > 0; k -= 16) {
            uint32_t *q = base + k - 16;
            v8 a1 = LD8(q + 8), a0 = LD8(q);
            v8 e0 = *(v8 *)(buf + k - 16), e1 = *(v8 *)(buf + k - 8);
            v8 d = (a0 ^ ~e0) | (a1 ^ ~e1);
            if (!ALL_ZERO8(d)) {
                ST8(seen, a0);
                ST8(seen + 8, a1);
                // The state above this line: the next group's.
                for (int j = 0; j < 4; j++) l->v[j] = k == 4 * LANE_WINDOW ? top[j] : buf[k + j];
                *stopped = true;
                return groups - (left - LANE_WINDOW + k / 4);
            }
            ST8(q + 8, e1);
            ST8(q, e0);
        }
        left -= LANE_WINDOW;
    }
    return groups - left;
}

// The window loops of the checks, each in a frame of its own: their buffer
// of states is the largest thing on a CPU's stack, and only one of them is
// ever live.
KV_SSE2 __attribute__((noinline)) static size_t sse2_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups,
                                                                     uint32_t *seen, bool *stopped)
{
    v4 buf[LANE_WINDOW];
    v4 x = {l->v[0], l->v[1], l->v[2], l->v[3]};
    size_t g = 0;
    for (; g + LANE_WINDOW <= groups; g += LANE_WINDOW) {
        v4 next = window_fwd(x, buf);
        uint32_t *q = p + 4 * g;
        for (size_t k = 0; k < LANE_WINDOW; k += 4, q += 16) {
            v4 a0 = LD(q), a1 = LD(q + 4), a2 = LD(q + 8), a3 = LD(q + 12);
            v4 d = ((a0 ^ buf[k]) | (a1 ^ buf[k + 1])) | ((a2 ^ buf[k + 2]) | (a3 ^ buf[k + 3]));
            if (!ALL_ZERO(d)) {
                SEEN(seen, a0, a1, a2, a3);
                lanes_store(l, buf[k]);
                *stopped = true;
                return g + k;
            }
            ST(q, ~a0);
            ST(q + 4, ~a1);
            ST(q + 8, ~a2);
            ST(q + 12, ~a3);
        }
        x = next;
    }
    lanes_store(l, x);
    return g;
}

KV_SSE2 __attribute__((noinline)) static size_t sse2_lanes_check_rev(lanes *l, uint32_t *p, size_t groups,
                                                                     uint32_t *seen, bool *stopped)
{
    v4 buf[LANE_WINDOW];
    v4 x = {l->v[0], l->v[1], l->v[2], l->v[3]};
    size_t left = groups;
    while (left >= LANE_WINDOW) {
        v4 bottom = window_back(x, buf);
        uint32_t *base = p + 4 * (left - LANE_WINDOW);
        // Lines from the top down; x is the state above the line.
        for (size_t k = LANE_WINDOW; k > 0; k -= 4) {
            uint32_t *q = base + 4 * (k - 4);
            v4 a3 = LD(q + 12), a2 = LD(q + 8), a1 = LD(q + 4), a0 = LD(q);
            v4 d = ((a0 ^ ~buf[k - 4]) | (a1 ^ ~buf[k - 3])) | ((a2 ^ ~buf[k - 2]) | (a3 ^ ~buf[k - 1]));
            if (!ALL_ZERO(d)) {
                SEEN(seen, a0, a1, a2, a3);
                lanes_store(l, x);
                *stopped = true;
                return groups - (left - LANE_WINDOW + k);
            }
            ST(q + 12, buf[k - 1]);
            ST(q + 8, buf[k - 2]);
            ST(q + 4, buf[k - 3]);
            ST(q, buf[k - 4]);
            x = buf[k - 4];
        }
        x = bottom;
        left -= LANE_WINDOW;
    }
    lanes_store(l, x);
    return groups - left;
}

KV_SSE2 void wide_lanes_fill(lanes *l, uint32_t *p, size_t groups, bool uniform)
{
    typedef long long v2di __attribute__((vector_size(16)));
    v4 x = {l->v[0], l->v[1], l->v[2], l->v[3]};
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
    if (groups >= LANE_WINDOWS_FROM && wide_mode >= 2) {
        g = avx2_lanes_fill(l, p, groups);
        x = (v4){l->v[0], l->v[1], l->v[2], l->v[3]};
    } else if (groups >= LANE_WINDOWS_FROM) {
        // As the AVX2 fill: the chains store straight from the registers.
        for (; g + LANE_WINDOW <= groups; g += LANE_WINDOW) {
            uint32_t sv[4] = {x[0], x[1], x[2], x[3]};
            v4 j[4];
            jump_states(JUMPS_FWD, sv, j);
            v4 c0 = x, c1 = j[0], c2 = j[1], c3 = j[2];
            uint32_t *q = p + 4 * g;
            for (size_t i = 0; i < LANE_CHAIN; i++, q += 4) {
                if (stream) {
                    NT(q, c0);
                    NT(q + 4 * LANE_CHAIN, c1);
                    NT(q + 8 * LANE_CHAIN, c2);
                    NT(q + 12 * LANE_CHAIN, c3);
                } else {
                    ST(q, c0);
                    ST(q + 4 * LANE_CHAIN, c1);
                    ST(q + 8 * LANE_CHAIN, c2);
                    ST(q + 12 * LANE_CHAIN, c3);
                }
                XS_FWD(c0);
                XS_FWD(c1);
                XS_FWD(c2);
                XS_FWD(c3);
            }
            x = j[3];
        }
        if (stream) __builtin_ia32_sfence();
    }
    for (; g < groups; g++) {
        ST(p + 4 * g, x);
        XS_FWD(x);
    }
    lanes_store(l, x);
}

KV_SSE2 size_t wide_lanes_check_fwd(lanes *l, uint32_t *p, size_t groups, bool uniform, uint32_t *seen)
{
    v4 x = {l->v[0], l->v[1], l->v[2], l->v[3]};
    size_t g = 0;
    if (uniform) {
        for (; g + 4 <= groups; g += 4) {
            uint32_t *q = p + 4 * g;
            v4 a0 = LD(q), a1 = LD(q + 4), a2 = LD(q + 8), a3 = LD(q + 12);
            v4 d = ((a0 ^ x) | (a1 ^ x)) | ((a2 ^ x) | (a3 ^ x));
            if (!ALL_ZERO(d)) {
                SEEN(seen, a0, a1, a2, a3);
                break;
            }
            ST(q, ~x);
            ST(q + 4, ~x);
            ST(q + 8, ~x);
            ST(q + 12, ~x);
        }
        return g;
    }
    if (groups >= LANE_WINDOWS_FROM && wide_mode >= 2) {
        bool stopped = false;
        size_t done = avx2_lanes_check_fwd(l, p, groups, seen, &stopped);
        if (stopped) return done;
        g = done;
        x = (v4){l->v[0], l->v[1], l->v[2], l->v[3]};
    } else if (groups >= LANE_WINDOWS_FROM) {
        bool stopped = false;
        size_t done = sse2_lanes_check_fwd(l, p, groups, seen, &stopped);
        if (stopped) return done;
        g = done;
        x = (v4){l->v[0], l->v[1], l->v[2], l->v[3]};
    }
    for (; g + 4 <= groups; g += 4) {
        uint32_t *q = p + 4 * g;
        v4 x1 = x;
        XS_FWD(x1);
        v4 x2 = x1;
        XS_FWD(x2);
        v4 x3 = x2;
        XS_FWD(x3);
        v4 a0 = LD(q), a1 = LD(q + 4), a2 = LD(q + 8), a3 = LD(q + 12);
        v4 d = ((a0 ^ x) | (a1 ^ x1)) | ((a2 ^ x2) | (a3 ^ x3));
        if (!ALL_ZERO(d)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
        ST(q, ~a0);
        ST(q + 4, ~a1);
        ST(q + 8, ~a2);
        ST(q + 12, ~a3);
        x = x3;
        XS_FWD(x);
    }
    lanes_store(l, x);
    return g;
}

KV_SSE2 size_t wide_lanes_check_rev(lanes *l, uint32_t *p, size_t groups, bool uniform, uint32_t *seen)
{
    v4 x = {l->v[0], l->v[1], l->v[2], l->v[3]};
    size_t left = groups;
    if (uniform) {
        v4 nx = ~x;
        while (left >= 4) {
            uint32_t *q = p + 4 * (left - 4);
            v4 a3 = LD(q + 12), a2 = LD(q + 8), a1 = LD(q + 4), a0 = LD(q);
            v4 d = ((a0 ^ nx) | (a1 ^ nx)) | ((a2 ^ nx) | (a3 ^ nx));
            if (!ALL_ZERO(d)) {
                SEEN(seen, a0, a1, a2, a3);
                break;
            }
            ST(q + 12, x);
            ST(q + 8, x);
            ST(q + 4, x);
            ST(q, x);
            left -= 4;
        }
        return groups - left;
    }
    if (left >= LANE_WINDOWS_FROM && wide_mode >= 2) {
        bool stopped = false;
        size_t done = avx2_lanes_check_rev(l, p, left, seen, &stopped);
        if (stopped) return done;
        left = groups - done;
        x = (v4){l->v[0], l->v[1], l->v[2], l->v[3]};
    } else if (left >= LANE_WINDOWS_FROM) {
        bool stopped = false;
        size_t done = sse2_lanes_check_rev(l, p, left, seen, &stopped);
        if (stopped) return done;
        left = groups - done;
        x = (v4){l->v[0], l->v[1], l->v[2], l->v[3]};
    }
    while (left >= 4) {
        uint32_t *q = p + 4 * (left - 4);
        v4 x3 = x;
        XS_BACK(x3);
        v4 x2 = x3;
        XS_BACK(x2);
        v4 x1 = x2;
        XS_BACK(x1);
        v4 x0 = x1;
        XS_BACK(x0);
        v4 a3 = LD(q + 12), a2 = LD(q + 8), a1 = LD(q + 4), a0 = LD(q);
        v4 d = ((a0 ^ ~x0) | (a1 ^ ~x1)) | ((a2 ^ ~x2) | (a3 ^ ~x3));
        if (!ALL_ZERO(d)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
        ST(q + 12, x3);
        ST(q + 8, x2);
        ST(q + 4, x1);
        ST(q, x0);
        x = x0;
        left -= 4;
    }
    lanes_store(l, x);
    return groups - left;
}

// Word i of p gets the low 32 bits of its own address plus offset.
KV_SSE2 void wide_fill_addr(uint32_t *p, size_t n, uint32_t offset)
{
    size_t i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 15); i++) ((volatile uint32_t *)p)[i] = (uint32_t)(uintptr_t)(p + i) + offset;
    uint32_t a = (uint32_t)(uintptr_t)(p + i) + offset;
    v4 x = {a, a + 4, a + 8, a + 12};
    const v4 s16 = {16, 16, 16, 16}, s32 = {32, 32, 32, 32}, s48 = {48, 48, 48, 48}, s64 = {64, 64, 64, 64};
    if (n - i >= WIDE_STREAM_WORDS) {
        typedef long long v2di __attribute__((vector_size(16)));
        for (; i + 16 <= n; i += 16) {
            NT(p + i, x);
            NT(p + i + 4, x + s16);
            NT(p + i + 8, x + s32);
            NT(p + i + 12, x + s48);
            x += s64;
        }
        __builtin_ia32_sfence();
    }
    for (; i + 4 <= n; i += 4) {
        ST(p + i, x);
        x += s16;
    }
    for (; i < n; i++) ((volatile uint32_t *)p)[i] = (uint32_t)(uintptr_t)(p + i) + offset;
}

// Read only: word i must hold its own address plus offset.
KV_SSE2 size_t wide_check_addr(const uint32_t *p, size_t n, uint32_t offset, uint32_t *seen)
{
    uint32_t a = (uint32_t)(uintptr_t)p + offset;
    v4 e0 = {a, a + 4, a + 8, a + 12};
    const v4 s16 = {16, 16, 16, 16}, s32 = {32, 32, 32, 32}, s48 = {48, 48, 48, 48}, s64 = {64, 64, 64, 64};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4 a0 = LD(p + i), a1 = LD(p + i + 4), a2 = LD(p + i + 8), a3 = LD(p + i + 12);
        v4 x = ((a0 ^ e0) | (a1 ^ (e0 + s16))) | ((a2 ^ (e0 + s32)) | (a3 ^ (e0 + s48)));
        if (!ALL_ZERO(x)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
        e0 += s64;
    }
    return i;
}

// Read only: every word must hold expect.
KV_SSE2 size_t wide_check_const(const uint32_t *p, size_t n, uint32_t expect, uint32_t *seen)
{
    v4 e = {expect, expect, expect, expect};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4 a0 = LD(p + i), a1 = LD(p + i + 4), a2 = LD(p + i + 8), a3 = LD(p + i + 12);
        v4 x = ((a0 ^ e) | (a1 ^ e)) | ((a2 ^ e) | (a3 ^ e));
        if (!ALL_ZERO(x)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
    }
    return i;
}

// The interference writes of modulo-n: word i of p has index (idx + i) mod
// period; every word whose index is not skip gets v. With a period of whole
// 16-byte vectors the skipped word falls into the same one of every
// period / 4 vectors, at the same place: that vector is written word by word
// around it, the others whole.
KV_SSE2 void wide_fill_skip(uint32_t *p, size_t n, uint32_t v, size_t idx, size_t period, size_t skip)
{
    size_t i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 15); i++) {
        if (idx != skip) ((volatile uint32_t *)p)[i] = v;
        if (++idx == period) idx = 0;
    }
    if (period % 4 == 0 && n - i >= 4) {
        const v4 vv = {v, v, v, v};
        const size_t nv = period / 4, d = (skip + period - idx) % period, tj = d / 4, tw = d % 4;
        size_t j = 0;
        const size_t start = i;
        for (; i + 4 <= n; i += 4) {
            if (j == tj) {
                for (size_t w = 0; w < 4; w++)
                    if (w != tw) ((volatile uint32_t *)p)[i + w] = v;
            } else {
                ST(p + i, vv);
            }
            if (++j == nv) j = 0;
        }
        idx = (idx + (i - start)) % period;
    }
    for (; i < n; i++) {
        if (idx != skip) ((volatile uint32_t *)p)[i] = v;
        if (++idx == period) idx = 0;
    }
}

// Bit fade's random pattern, base XOR fmix32(seed XOR (o + address)), 8
// words at a time with AVX2 (its 32-bit multiply; SSE2 has none and is
// left with the compiler's emulation of it).
#define FADE_V(x, vs, vb)                         \
    ({                                            \
        __typeof__(x) y = (vs) ^ (x);             \
        y ^= y >> 16;                             \
        y *= 0x85EBCA6Bu;                         \
        y ^= y >> 13;                             \
        y *= 0xC2B2AE35u;                         \
        y ^= y >> 16;                             \
        y ^ (vb);                                 \
    })

static inline uint32_t fade_word(const uint32_t *p, uint32_t seed, uint32_t o, uint32_t base)
{
    return base ^ fmix32(seed ^ (o + (uint32_t)(uintptr_t)p));
}

KV_AVX2 static size_t avx2_fill_fade(uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base)
{
    typedef long long v2di __attribute__((vector_size(16)));
    uint32_t a = (uint32_t)(uintptr_t)p + o;
    v8 x = {a, a + 4, a + 8, a + 12, a + 16, a + 20, a + 24, a + 28};
    const v8 step = {32, 32, 32, 32, 32, 32, 32, 32};
    const v8 vs = {seed, seed, seed, seed, seed, seed, seed, seed}, vb = {base, base, base, base, base, base, base, base};
    size_t i = 0;
    if (n >= WIDE_STREAM_WORDS) {
        for (; i + 8 <= n; i += 8, x += step) {
            v8 v = FADE_V(x, vs, vb);
            NT(p + i, LO4(v));
            NT(p + i + 4, HI4(v));
        }
        __builtin_ia32_sfence();
    }
    for (; i + 8 <= n; i += 8, x += step) ST8(p + i, FADE_V(x, vs, vb));
    return i;
}

KV_AVX2 static size_t avx2_check_fade(const uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base,
                                      uint32_t *seen)
{
    uint32_t a = (uint32_t)(uintptr_t)p + o;
    v8 x = {a, a + 4, a + 8, a + 12, a + 16, a + 20, a + 24, a + 28};
    const v8 step = {32, 32, 32, 32, 32, 32, 32, 32};
    const v8 vs = {seed, seed, seed, seed, seed, seed, seed, seed}, vb = {base, base, base, base, base, base, base, base};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v8 a0 = LD8(p + i), a1 = LD8(p + i + 8);
        v8 e0 = FADE_V(x, vs, vb);
        x += step;
        v8 e1 = FADE_V(x, vs, vb);
        x += step;
        if (!ALL_ZERO8((a0 ^ e0) | (a1 ^ e1))) {
            ST8(seen, a0);
            ST8(seen + 8, a1);
            break;
        }
    }
    return i;
}

KV_SSE2 void wide_fill_fade(uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base)
{
    size_t i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 15); i++) ((volatile uint32_t *)p)[i] = fade_word(p + i, seed, o, base);
    if (wide_mode >= 2) {
        i += avx2_fill_fade(p + i, n - i, seed, o, base);
    } else {
        uint32_t a = (uint32_t)(uintptr_t)(p + i) + o;
        v4 x = {a, a + 4, a + 8, a + 12};
        const v4 step = {16, 16, 16, 16}, vs = {seed, seed, seed, seed}, vb = {base, base, base, base};
        for (; i + 4 <= n; i += 4, x += step) ST(p + i, FADE_V(x, vs, vb));
    }
    for (; i < n; i++) ((volatile uint32_t *)p)[i] = fade_word(p + i, seed, o, base);
}

KV_SSE2 size_t wide_check_fade(const uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base, uint32_t *seen)
{
    if (wide_mode >= 2) return avx2_check_fade(p, n, seed, o, base, seen);
    uint32_t a = (uint32_t)(uintptr_t)p + o;
    v4 x = {a, a + 4, a + 8, a + 12};
    const v4 step = {16, 16, 16, 16}, vs = {seed, seed, seed, seed}, vb = {base, base, base, base};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4 a0 = LD(p + i), a1 = LD(p + i + 4), a2 = LD(p + i + 8), a3 = LD(p + i + 12);
        v4 e0 = FADE_V(x, vs, vb);
        x += step;
        v4 e1 = FADE_V(x, vs, vb);
        x += step;
        v4 e2 = FADE_V(x, vs, vb);
        x += step;
        v4 e3 = FADE_V(x, vs, vb);
        x += step;
        v4 d = ((a0 ^ e0) | (a1 ^ e1)) | ((a2 ^ e2) | (a3 ^ e3));
        if (!ALL_ZERO(d)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
    }
    return i;
}

// Block move's fill: every 16-word group holds l, l, l, l, ~l, ~l, l, l, l,
// l, ~l, ~l, l, l, ~l, ~l, with l from 1 rotated left by one per group.
KV_SSE2 void wide_fill_pairs(uint32_t *p, size_t groups)
{
    typedef long long v2di __attribute__((vector_size(16)));
    const v4 m1 = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, m2 = {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const bool stream = groups * 16 >= WIDE_STREAM_WORDS && ((uintptr_t)p & 15) == 0;
    uint32_t l = 1;
    for (size_t g = 0; g < groups; g++, p += 16, l = rotl32(l, 1)) {
        v4 x = {l, l, l, l};
        if (stream) {
            NT(p, x);
            NT(p + 4, x ^ m1);
            NT(p + 8, x ^ m2);
            NT(p + 12, x ^ m2);
        } else {
            ST(p, x);
            ST(p + 4, x ^ m1);
            ST(p + 8, x ^ m2);
            ST(p + 12, x ^ m2);
        }
    }
    if (stream) __builtin_ia32_sfence();
}

// Read only: words 2k and 2k + 1 must be equal, a line at a time.
KV_SSE2 size_t wide_check_pairs(const uint32_t *p, size_t n, uint32_t *seen)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v4 a0 = LD(p + i), a1 = LD(p + i + 4), a2 = LD(p + i + 8), a3 = LD(p + i + 12);
        v4 d = ((a0 ^ __builtin_shufflevector(a0, a0, 1, 0, 3, 2)) | (a1 ^ __builtin_shufflevector(a1, a1, 1, 0, 3, 2))) |
               ((a2 ^ __builtin_shufflevector(a2, a2, 1, 0, 3, 2)) | (a3 ^ __builtin_shufflevector(a3, a3, 1, 0, 3, 2)));
        if (!ALL_ZERO(d)) {
            SEEN(seen, a0, a1, a2, a3);
            break;
        }
    }
    return i;
}
