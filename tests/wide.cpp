// SSE2 kernels of the test loops (see tests/wide.h), written with the
// compiler's vector types so that no intrinsic header is needed in the
// freestanding image. Every function is compiled for SSE2 on its own; the rest
// of the image stays free of SSE.
#include "tests/wide.h"

#include "lib/cpuid_bits.h"
#include "platform/hw.h"

int wide_mode = -1;

bool wide_detect()
{
#ifdef KV_HOST
    return true;
#else
    // SSE2 and the operating system's SSE enable (CR4.OSFXSR, bit 9):
    // without it every SSE instruction faults.
    cpuid_regs r = cpuid_query(0, 0);
    if (r.eax < 1) return false;
    r = cpuid_query(1, 0);
    return (r.edx & CPUID_EDX_SSE2) && (cr4_read() & (1u << 9));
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

KV_SSE2 void wide_lanes_fill(lanes *l, uint32_t *p, size_t groups, bool uniform)
{
    v4 x = {l->v[0], l->v[1], l->v[2], l->v[3]};
    if (uniform) {
        for (size_t g = 0; g < groups; g++) ST(p + 4 * g, x);
        return;
    }
    for (size_t g = 0; g < groups; g++) {
        ST(p + 4 * g, x);
        XS_FWD(x);
    }
    l->v[0] = x[0];
    l->v[1] = x[1];
    l->v[2] = x[2];
    l->v[3] = x[3];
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
    l->v[0] = x[0];
    l->v[1] = x[1];
    l->v[2] = x[2];
    l->v[3] = x[3];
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
    l->v[0] = x[0];
    l->v[1] = x[1];
    l->v[2] = x[2];
    l->v[3] = x[3];
    return groups - left;
}
