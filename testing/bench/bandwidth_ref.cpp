// The host's reference loops: what the compiler makes of a plain fill, read
// and read-compare-write at -O3 -march=native (run_bandwidth.sh compiles this
// file so; the CMake build includes it with its ordinary flags).
#include "bandwidth_env.h"

// In the CMake build this file is part of the benchmark's own unit; ask for
// what -O3 -march=native would give there too.
#if defined(KV_BENCH_SPLIT) || defined(__clang__)
#define REF_LOOP
#else
#define REF_LOOP __attribute__((optimize("O3"), target_clones("avx2", "default")))
#endif

REF_LOOP void ref_fill(uint32_t *p, size_t n, uint32_t v)
{
    for (size_t i = 0; i < n; i++) p[i] = v;
}

REF_LOOP uint32_t ref_read(const uint32_t *p, size_t n)
{
    uint32_t x = 0;
    for (size_t i = 0; i < n; i++) x ^= p[i];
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

REF_LOOP void ref_copy(uint32_t *dst, const uint32_t *src, size_t n)
{
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
}
