// The AVX2 interference writes of modulo-n (see wide_fill_skip in
// tests/wide.cpp, which calls them).
//
// Every store that misses the caches holds an entry of the store queue until
// its line arrives, so the number of lines a store stream keeps in flight is
// bounded by the stores per line: whole 32-byte stores keep twice as many
// lines coming as 16-byte ones. A period of 8 words or more leaves at most one
// skipped word in any 32-byte vector; that vector is written as its whole
// 16-byte half and the other three words of the half that holds the skipped
// word. (VPMASKMOVD would write the vector in one instruction, but its masked
// stores run at under half the speed of this on the processors measured.)
#include "tests/wide.h"

#include "tests/wide_vec.h"

// p is 32-byte aligned; the next skipped word is p[next] (next < period).
// Writes the whole vectors of p[0 .. n - 1] and returns the words done.
KV_AVX2 size_t avx2_fill_skip(uint32_t *p, size_t n, uint32_t v, size_t next, size_t period)
{
    const v8 vv = {v, v, v, v, v, v, v, v};
    const v4 hv = {v, v, v, v};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (next >= 8) {
            ST8(p + i, vv);
            next -= 8;
            continue;
        }
        // The skipped word's half gets its other three words, the other half
        // a whole vector.
        uint32_t *half = p + i + (next & 4);
        ST(p + i + (4 - (next & 4)), hv);
        for (size_t w = 0; w < 4; w++)
            if (w != (next & 3)) ((volatile uint32_t *)half)[w] = v;
        next += period - 8;
    }
    return i;
}
