// SSE2 and AVX2 kernels of the test loops (see tests/wide.h) but the lane
// generator's (tests/wide_lanes.cpp). Every function is compiled for SSE2
// (or AVX2) on its own; the rest of the image stays free of SSE.
#include "tests/wide.h"

#include "lib/cpuid_bits.h"
#include "platform/hw.h"
#include "tests/wide_vec.h"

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

KV_SSE2 void wide_fill(uint32_t *p, size_t n, uint32_t v)
{
    v4 vv = {v, v, v, v};
    size_t i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 15); i++) ((volatile uint32_t *)p)[i] = v;
    if (n - i >= WIDE_STREAM_WORDS) {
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

KV_SSE2 size_t wide_check_up(uint32_t *p, size_t n, uint32_t expect, uint32_t write, uint32_t *seen)
{
    v4 e = {expect, expect, expect, expect}, w = {write, write, write, write};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        AHEAD_UP(p, i, n);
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
        AHEAD_DOWN(p, left);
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
        AHEAD_UP(p, i, n);
        CHECK_CHUNK(p + i, a0, a1, a2, a3);
        i += 16;
        if (i + 16 > n) break;
        AHEAD_UP(p, i, n);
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
        AHEAD_DOWN(p, left);
        CHECK_CHUNK(p + left - 16, a0, a1, a2, a3);
        left -= 16;
        if (left < 16) break;
        AHEAD_DOWN(p, left);
        CHECK_CHUNK(p + left - 16, b0, b1, b2, b3);
        left -= 16;
    }
    return n - left;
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
        AHEAD_UP(p, i, n);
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
        AHEAD_UP(p, i, n);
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
    if (wide_mode >= 2 && period >= 8 && skip < period && n - i >= 8) {
        // Word by word up to a 32-byte boundary, then whole 32-byte vectors
        // (the last few words are left to the loops below).
        for (; i < n && ((uintptr_t)(p + i) & 31); i++) {
            if (idx != skip) ((volatile uint32_t *)p)[i] = v;
            if (++idx == period) idx = 0;
        }
        const size_t done = avx2_fill_skip(p + i, n - i, v, (skip + period - idx) % period, period);
        i += done;
        idx = (idx + done) % period;
    }
    if (period % 4 == 0 && skip < period && n - i >= 4) {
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
// left with the compiler's emulation of it). FADE_MIX is fmix32 after its
// first step.
#define FADE_MIX(h)                               \
    ({                                            \
        __typeof__(h) t = (h) * 0x85EBCA6Bu;      \
        t ^= t >> 13;                             \
        t *= 0xC2B2AE35u;                         \
        t ^ (t >> 16);                            \
    })
#define FADE_V(x, vs, vb)                         \
    ({                                            \
        __typeof__(x) y = (vs) ^ (x);             \
        FADE_MIX(y ^ (y >> 16)) ^ (vb);           \
    })

static inline uint32_t fade_word(const uint32_t *p, uint32_t seed, uint32_t o, uint32_t base)
{
    return base ^ fmix32(seed ^ (o + (uint32_t)(uintptr_t)p));
}

// The first step of fmix32 over a run of lines: where the words' values
// z = o + address all have the same upper half, y ^ (y >> 16) with
// y = seed ^ z is z ^ k, one k for the run, k = seed ^ (seed >> 16) ^ (z >> 16).
// A run ends where z crosses 64 KiB: fade_run gives the units of `bytes`
// (a vector, a line) from z on whose words' values have z's upper half.
static inline size_t fade_run(uint32_t z, uint32_t bytes)
{
    const uint32_t room = 0xFFFFu - (z & 0xFFFFu);   // bytes above z with its upper half
    return room >= bytes - 4 ? (room - (bytes - 4)) / bytes + 1 : 0;
}

// The values z + 4j of a vector's eight words from z on, and the run's k.
KV_AVX2_INLINE static inline v8 fade_values(uint32_t z)
{
    return (v8){z, z, z, z, z, z, z, z} + (v8){0, 4, 8, 12, 16, 20, 24, 28};
}
KV_AVX2_INLINE static inline v8 fade_k(uint32_t seed, uint32_t z)
{
    const uint32_t k = seed ^ (seed >> 16) ^ (z >> 16);
    return (v8){k, k, k, k, k, k, k, k};
}

// From a 32-byte aligned p: whole vectors, stored non-temporal or not.
template <vec_store S>
KV_AVX2 static size_t avx2_fill_fade(uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base)
{
    const v8 step = {32, 32, 32, 32, 32, 32, 32, 32};
    const v8 vs = {seed, seed, seed, seed, seed, seed, seed, seed}, vb = {base, base, base, base, base, base, base, base};
    size_t i = 0;
    while (i + 8 <= n) {
        const uint32_t z = o + (uint32_t)(uintptr_t)(p + i);
        v8 x = fade_values(z);
        size_t vecs = fade_run(z, 32);
        if (vecs > (n - i) / 8) vecs = (n - i) / 8;
        if (vecs == 0) {
            // The vector where z crosses 64 KiB: the whole of fmix32.
            store8<S>(p + i, FADE_V(x, vs, vb));
            i += 8;
            continue;
        }
        const v8 k = fade_k(seed, z);
        for (const size_t end = i + 8 * vecs; i < end; i += 8, x += step) {
            store8<S>(p + i, FADE_MIX(x ^ k) ^ vb);
        }
    }
    if constexpr (S != vec_store::cached) __builtin_ia32_sfence();
    return i;
}

// B: base is 0 (1), all ones (2), anything else (0). A line matches when
// each word XOR its pattern without base is base: with 0 or all ones that
// is the OR or the AND of the two vectors, tested whole, one XOR a vector
// fewer.
template <int B>
KV_AVX2 static size_t avx2_check_fade(const uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base,
                                      uint32_t *seen)
{
    const v8 step = {32, 32, 32, 32, 32, 32, 32, 32};
    const v8 vs = {seed, seed, seed, seed, seed, seed, seed, seed}, vb = {base, base, base, base, base, base, base, base};
    size_t i = 0;
    while (i + 16 <= n) {
        const uint32_t z = o + (uint32_t)(uintptr_t)(p + i);
        v8 x = fade_values(z);
        size_t lines = fade_run(z, 64);
        if (lines > (n - i) / 16) lines = (n - i) / 16;
        if (lines == 0) {
            // The line where z crosses 64 KiB: the whole of fmix32.
            AHEAD_UP(p, i, n);
            v8 a0 = LD8(p + i), a1 = LD8(p + i + 8);
            if (!ZERO8((a0 ^ FADE_V(x, vs, vb)) | (a1 ^ FADE_V(x + step, vs, vb)))) {
                ST8(seen, a0);
                ST8(seen + 8, a1);
                return i;
            }
            i += 16;
            continue;
        }
        const v8 k = fade_k(seed, z);
        for (const size_t end = i + 16 * lines; i < end; i += 16) {
            AHEAD_UP(p, i, n);
            v8 a0 = LD8(p + i), a1 = LD8(p + i + 8);
            v8 d0 = a0 ^ FADE_MIX(x ^ k);
            x += step;
            v8 d1 = a1 ^ FADE_MIX(x ^ k);
            x += step;
            bool good;
            if constexpr (B == 1)
                good = ZERO8(d0 | d1);
            else if constexpr (B == 2)
                good = ONES8(d0 & d1, ((v8){~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}));
            else
                good = ZERO8((d0 ^ vb) | (d1 ^ vb));
            if (!good) {
                ST8(seen, a0);
                ST8(seen + 8, a1);
                return i;
            }
        }
    }
    return i;
}

KV_SSE2 void wide_fill_fade(uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base)
{
    size_t i = 0;
    if (wide_mode >= 2) {
        for (; i < n && ((uintptr_t)(p + i) & 31); i++) ((volatile uint32_t *)p)[i] = fade_word(p + i, seed, o, base);
        if (n - i >= WIDE_STREAM_WORDS)
            i += avx2_fill_fade<vec_store::nt32>(p + i, n - i, seed, o, base);
        else
            i += avx2_fill_fade<vec_store::cached>(p + i, n - i, seed, o, base);
    } else {
        for (; i < n && ((uintptr_t)(p + i) & 15); i++) ((volatile uint32_t *)p)[i] = fade_word(p + i, seed, o, base);
        uint32_t a = (uint32_t)(uintptr_t)(p + i) + o;
        v4 x = {a, a + 4, a + 8, a + 12};
        const v4 step = {16, 16, 16, 16}, vs = {seed, seed, seed, seed}, vb = {base, base, base, base};
        for (; i + 4 <= n; i += 4, x += step) ST(p + i, FADE_V(x, vs, vb));
    }
    for (; i < n; i++) ((volatile uint32_t *)p)[i] = fade_word(p + i, seed, o, base);
}

KV_SSE2 size_t wide_check_fade(const uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base, uint32_t *seen)
{
    if (wide_mode >= 2) {
        if (base == 0) return avx2_check_fade<1>(p, n, seed, o, base, seen);
        if (base == ~0u) return avx2_check_fade<2>(p, n, seed, o, base, seen);
        return avx2_check_fade<0>(p, n, seed, o, base, seen);
    }
    uint32_t a = (uint32_t)(uintptr_t)p + o;
    v4 x = {a, a + 4, a + 8, a + 12};
    const v4 step = {16, 16, 16, 16}, vs = {seed, seed, seed, seed}, vb = {base, base, base, base};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        AHEAD_UP(p, i, n);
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
        AHEAD_UP(p, i, n);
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
