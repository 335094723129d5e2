// Bit counts and the capped percentage of the progress displays. Written
// out: the image has no run-time library for __builtin_popcount.
#pragma once

#include <stdint.h>

static inline int popcount32(uint32_t v)
{
    int n = 0;
    for (; v != 0; v &= v - 1) {
        n++;
    }
    return n;
}

static inline int popcount64(uint64_t v)
{
    int n = 0;
    for (; v != 0; v &= v - 1) {
        n++;
    }
    return n;
}

// done * 100 / expected, at most 100; 0 when nothing is expected or done.
static inline int32_t percent_of(int32_t done, int32_t expected)
{
    if (expected <= 0 || done <= 0) {
        return 0;
    }
    uint64_t p = (uint64_t)(uint32_t)done * 100 / (uint32_t)expected;
    return p > 100 ? 100 : (int32_t)p;
}
