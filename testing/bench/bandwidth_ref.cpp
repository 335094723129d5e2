// The host's reference loops: the best the host does for each phase of a
// test. run_bandwidth.sh compiles this file with -O3 -march=native; the CMake
// build includes it in the benchmark's own unit.
#include <string.h>

#include <immintrin.h>

#include "bandwidth_env.h"

#if defined(KV_BENCH_SPLIT) || defined(__clang__)
#define REF_LOOP
#else
#define REF_LOOP __attribute__((optimize("O3")))
#endif

// Non-temporal stores: the lines are written without being read first.
REF_LOOP void ref_fill_stream(uint32_t *p, size_t n, uint32_t v)
{
    size_t i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 15); i++) p[i] = v;
    __m128i x = _mm_set1_epi32((int)v);
    for (; i + 16 <= n; i += 16) {
        _mm_stream_si128((__m128i *)(p + i), x);
        _mm_stream_si128((__m128i *)(p + i + 4), x);
        _mm_stream_si128((__m128i *)(p + i + 8), x);
        _mm_stream_si128((__m128i *)(p + i + 12), x);
    }
    _mm_sfence();
    for (; i < n; i++) p[i] = v;
}

REF_LOOP void ref_fill_cached(uint32_t *p, size_t n, uint32_t v)
{
    for (size_t i = 0; i < n; i++) p[i] = v;
}

REF_LOOP uint32_t ref_read(const uint32_t *p, size_t n)
{
    uint32_t x = 0;
    for (size_t i = 0; i < n; i++) x ^= p[i];
    return x;
}

// A line at a time into four accumulators, as the check kernels read.
REF_LOOP uint32_t ref_read_lines(const uint32_t *p, size_t n)
{
    size_t i = 0;
    uint32_t x = 0;
    for (; i < n && ((uintptr_t)(p + i) & 63); i++) x ^= p[i];
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (; i + 16 <= n; i += 16) {
        a = _mm_xor_si128(a, _mm_load_si128((const __m128i *)(p + i)));
        b = _mm_xor_si128(b, _mm_load_si128((const __m128i *)(p + i + 4)));
        c = _mm_xor_si128(c, _mm_load_si128((const __m128i *)(p + i + 8)));
        d = _mm_xor_si128(d, _mm_load_si128((const __m128i *)(p + i + 12)));
    }
    a = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    x ^= (uint32_t)_mm_cvtsi128_si32(a);
    for (; i < n; i++) x ^= p[i];
    return x;
}

REF_LOOP size_t ref_read_compare_write(uint32_t *p, size_t n, uint32_t expect, uint32_t write)
{
    size_t bad = 0;
    for (size_t i = 0; i < n; i++) {
        bad += p[i] != expect;
        p[i] = write;
    }
    return bad;
}

// Read-compare-write a line at a time with vector registers.
REF_LOOP size_t ref_read_compare_write_lines(uint32_t *p, size_t n, uint32_t expect, uint32_t write)
{
    size_t i = 0, bad = 0;
    __m128i e = _mm_set1_epi32((int)expect), w = _mm_set1_epi32((int)write);
    for (; i < n && ((uintptr_t)(p + i) & 63); i++) {
        bad += p[i] != expect;
        p[i] = write;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_load_si128((const __m128i *)(p + i)), b = _mm_load_si128((const __m128i *)(p + i + 4)),
                c = _mm_load_si128((const __m128i *)(p + i + 8)), d = _mm_load_si128((const __m128i *)(p + i + 12));
        __m128i x = _mm_or_si128(_mm_or_si128(_mm_xor_si128(a, e), _mm_xor_si128(b, e)),
                                 _mm_or_si128(_mm_xor_si128(c, e), _mm_xor_si128(d, e)));
        bad += _mm_movemask_epi8(_mm_cmpeq_epi32(x, _mm_setzero_si128())) != 0xFFFF;
        _mm_store_si128((__m128i *)(p + i), w);
        _mm_store_si128((__m128i *)(p + i + 4), w);
        _mm_store_si128((__m128i *)(p + i + 8), w);
        _mm_store_si128((__m128i *)(p + i + 12), w);
    }
    for (; i < n; i++) {
        bad += p[i] != expect;
        p[i] = write;
    }
    return bad;
}

REF_LOOP void ref_copy_stream(uint32_t *dst, const uint32_t *src, size_t n)
{
    size_t i = 0;
    for (; i < n && ((uintptr_t)(dst + i) & 15); i++) dst[i] = src[i];
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128((const __m128i *)(src + i)), b = _mm_loadu_si128((const __m128i *)(src + i + 4)),
                c = _mm_loadu_si128((const __m128i *)(src + i + 8)),
                d = _mm_loadu_si128((const __m128i *)(src + i + 12));
        _mm_stream_si128((__m128i *)(dst + i), a);
        _mm_stream_si128((__m128i *)(dst + i + 4), b);
        _mm_stream_si128((__m128i *)(dst + i + 8), c);
        _mm_stream_si128((__m128i *)(dst + i + 12), d);
    }
    _mm_sfence();
    for (; i < n; i++) dst[i] = src[i];
}

REF_LOOP void ref_copy_cached(uint32_t *dst, const uint32_t *src, size_t n)
{
    memcpy(dst, src, n * 4);
}

// One word in every `every`, stored or read, as modulo-n's targets are: the
// memory moves whole lines for them, and its prefetchers fetch lines beside
// them too, so their time is measured rather than counted by lines.
REF_LOOP void ref_store_every(uint32_t *p, size_t n, size_t every, uint32_t v)
{
    for (size_t i = 0; i < n; i += every) ((volatile uint32_t *)p)[i] = v;
}

REF_LOOP uint32_t ref_read_every(const uint32_t *p, size_t n, size_t every)
{
    uint32_t x = 0;
    for (size_t i = 0; i < n; i += every) x ^= ((const volatile uint32_t *)p)[i];
    return x;
}
