// The lane generator: four 32-bit xorshift generators side by side, one per
// word of every 16-byte group, so that memory holds one long reproducible
// pseudo-random stream that can be stepped forwards and exactly backwards.
#pragma once

#include <stdint.h>
#include <stddef.h>

struct lanes {
    uint32_t v[4];
};

constexpr uint32_t LANE_K[4] = {0x9E3779B9u, 0xBF58476Du, 0x94D049BBu, 0x2545F491u};

constexpr uint32_t xorshift32(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The exact inverse of xorshift32: undoes x ^= x << 5 (shifts 5, 10, 20),
// then x ^= x >> 17, then x ^= x << 13 (shifts 13, 26).
constexpr uint32_t xorshift32_back(uint32_t y)
{
    y ^= y << 5;
    y ^= y << 10;
    y ^= y << 20;
    y ^= y >> 17;
    y ^= y << 13;
    y ^= y << 26;
    return y;
}

// MurmurHash3's 32-bit finaliser, used to derive seeds and address patterns.
constexpr uint32_t fmix32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

constexpr uint32_t rotl32(uint32_t x, unsigned n) { return n % 32 ? (x << (n % 32)) | (x >> (32 - n % 32)) : x; }
constexpr uint32_t rotr32(uint32_t x, unsigned n) { return n % 32 ? (x >> (n % 32)) | (x << (32 - n % 32)) : x; }

void seed_lanes(lanes *l, uint32_t seed, bool uniform);

static inline void lanes_forward(lanes *l)
{
    for (int j = 0; j < 4; j++) l->v[j] = xorshift32(l->v[j]);
}
static inline void lanes_back(lanes *l)
{
    for (int j = 0; j < 4; j++) l->v[j] = xorshift32_back(l->v[j]);
}

// The image's lane loops over plain memory (tests/lanes.cpp); the templates in
// tests/mem_access.h run the same steps over any memory-access policy.
void vec_fill(lanes *l, uint32_t *addr, size_t groups, bool uniform);
void vec_check_fwd(lanes *l, uint32_t *addr, size_t groups, bool uniform, bool use_for_badram);
void vec_check_rev(lanes *l, uint32_t *addr, size_t groups, bool uniform, bool use_for_badram);
