// The vector types and access macros that the kernels of tests/wide.cpp and
// tests/wide_lanes.cpp share, written with the compiler's vector types so
// that no intrinsic header is needed in the freestanding image. Only those
// two files include it: every function that uses it is compiled for SSE2 (or
// AVX2) on its own, and the rest of the image stays free of SSE.
#pragma once

#include <stdint.h>
#include <stddef.h>

typedef uint32_t v4 __attribute__((vector_size(16)));
typedef uint32_t v4u __attribute__((vector_size(16), aligned(4)));
typedef char v16c __attribute__((vector_size(16)));
typedef long long v2di __attribute__((vector_size(16)));
typedef long long v4di __attribute__((vector_size(32)));

// The image's stacks are only 4-byte aligned; vector spills need 16, so each
// kernel realigns its own frame.
#define KV_SSE2 __attribute__((target("sse2"), force_align_arg_pointer))

#define LD(p) (*(const volatile v4u *)(p))
#define ST(p, v) (*(volatile v4u *)(p) = (v))
// True when every lane of x is zero.
#define ALL_ZERO(x) (__builtin_ia32_pmovmskb128((v16c)((x) == (v4){0, 0, 0, 0})) == 0xFFFF)
// Non-temporal 16-byte store.
#ifdef __clang__
#define NT(q, v) __builtin_nontemporal_store((v2di)(v), (v2di *)(q))
#else
#define NT(q, v) __builtin_ia32_movntdq((v2di *)(q), (v2di)(v))
#endif
// Large fills and copies stream past the caches (non-temporal stores, as a
// string store of the whole block does), which saves reading every line
// before it is overwritten; an SFENCE orders them before what follows.
constexpr size_t WIDE_STREAM_WORDS = 16384;
// The checks fetch the line this many words (2 KiB) ahead of the one they
// compare: behind a loop of a dozen instructions or more per line, the
// processor's own prefetchers keep too few lines in flight for one core to
// read at the memory's speed. Only lines of the run itself are fetched (past
// its end may lie another CPU's share, or no memory at all).
constexpr size_t WIDE_AHEAD_WORDS = 512;
// Going up p[0 .. n - 1], at word i; going down, below p + left.
#define AHEAD_UP(p, i, n)                                                                 \
    do {                                                                                  \
        if ((i) + WIDE_AHEAD_WORDS + 16 <= (n)) __builtin_prefetch((p) + (i) + WIDE_AHEAD_WORDS); \
    } while (0)
#define AHEAD_DOWN(p, left)                                                                   \
    do {                                                                                      \
        if ((left) >= WIDE_AHEAD_WORDS + 16) __builtin_prefetch((p) + (left) - WIDE_AHEAD_WORDS - 16); \
    } while (0)

#define ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define XS_FWD(x) ((x) ^= (x) << 13, (x) ^= (x) >> 17, (x) ^= (x) << 5)
#define XS_BACK(x) ((x) ^= (x) << 5, (x) ^= (x) << 10, (x) ^= (x) << 20, (x) ^= (x) >> 17, \
                    (x) ^= (x) << 13, (x) ^= (x) << 26)

// Hands the words of a chunk that did not match, as they were read, to the
// caller, which reports them from there: a second read could come out right.
#define SEEN(s, a0, a1, a2, a3) \
    do {                         \
        ST((s), a0);             \
        ST((s) + 4, a1);         \
        ST((s) + 8, a2);         \
        ST((s) + 12, a3);        \
    } while (0)

// AVX2: 32-byte vectors.
typedef uint32_t v8 __attribute__((vector_size(32)));
typedef uint32_t v8u __attribute__((vector_size(32), aligned(4)));
typedef char v32c __attribute__((vector_size(32)));
#define KV_AVX2 __attribute__((target("avx2"), force_align_arg_pointer, noinline))
// A helper of the AVX2 kernels, inlined into them.
#define KV_AVX2_INLINE __attribute__((target("avx2"), always_inline))
#define LD8(p) (*(const volatile v8u *)(p))
#define ST8(p, v) (*(volatile v8u *)(p) = (v))
#define ALL_ZERO8(x) (__builtin_ia32_pmovmskb256((v32c)((x) == (v8){0, 0, 0, 0, 0, 0, 0, 0})) == -1)
// The same with one VPTEST.
#define ZERO8(x) __builtin_ia32_ptestz256((v4di)(x), (v4di)(x))
// True when every bit of x is set (VPTEST's carry: no bit of ones clear in x).
#define ONES8(x, ones) __builtin_ia32_ptestc256((v4di)(x), (v4di)(ones))
#define LO4(x) __builtin_shufflevector((x), (x), 0, 1, 2, 3)
#define HI4(x) __builtin_shufflevector((x), (x), 4, 5, 6, 7)
// Two 16-byte vectors as one 32-byte one, low half first.
// Non-temporal 32-byte store (q 32-byte aligned).
#ifdef __clang__
#define NT8(q, v) __builtin_nontemporal_store((v4di)(v), (v4di *)(q))
#else
#define NT8(q, v) __builtin_ia32_movntdq256((v4di *)(q), (v4di)(v))
#endif
#define PAIR(a, b) __builtin_shufflevector((a), (b), 0, 1, 2, 3, 4, 5, 6, 7)

// How a kernel's stores go out: cached, non-temporal by 16 or by 32 bytes.
enum class vec_store { cached, nt16, nt32 };

template <vec_store S>
KV_AVX2_INLINE static inline void store8(uint32_t *q, v8 v)
{
    if constexpr (S == vec_store::nt32) {
        NT8(q, v);
    } else if constexpr (S == vec_store::nt16) {
        NT(q, LO4(v));
        NT(q + 4, HI4(v));
    } else {
        ST8(q, v);
    }
}

template <vec_store S>
KV_SSE2 static inline void store4(uint32_t *q, v4 v)
{
    if constexpr (S == vec_store::cached)
        ST(q, v);
    else
        NT(q, v);
}
