// The memory-access layer of the test algorithms.
//
// Every test is a template over an environment E that supplies the word
// loads and stores, the segment list and shares, ticks, cache flushes, error
// reports and status output. The image instantiates the tests with
// `image_env` (tests/image_env.h), whose loads and stores are plain 32-bit
// accesses; the host tests instantiate them with a simulated memory that
// injects faults. The block loops below are the inner loops of all tests:
// over plain memory (E::WIDE) they hand whole runs of words to the vector
// kernels of tests/wide.h, which stop in front of the first chunk that does
// not match and hand back the words of that chunk as they read them; every
// word of the chunk is then checked and reported one by one from those
// values, so a failing word is reported exactly as the scalar loop would
// report it, with the value the compare saw (a second read of a cell that
// fails now and then may well come out right).
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "tests/lanes.h"
#include "tests/wide.h"

// The kernels start on a 64-byte line, so that no vector access splits a
// line; the scalar loop covers the words up to the next line boundary (the
// whole chunk after a mismatch).
static inline bool line_aligned(const uint32_t *p) { return ((uintptr_t)p & 63) == 0; }
static inline size_t up_to_line(const uint32_t *p, size_t i, size_t n)
{
    size_t stop = i + (WIDE_CHUNK_WORDS - ((uintptr_t)(p + i) / 4) % WIDE_CHUNK_WORDS);
    return stop < n ? stop : n;
}
static inline size_t down_to_line(const uint32_t *p, size_t left)
{
    size_t k = ((uintptr_t)(p + left) / 4) % WIDE_CHUNK_WORDS;
    if (k == 0) k = WIDE_CHUNK_WORDS;
    return left > k ? left - k : 0;
}

template <class E>
constexpr bool env_wide() { return E::WIDE; }

template <class E>
static inline void blk_fill(E &e, uint32_t *p, size_t n, uint32_t v)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_fill(p, n, v);
            return;
        }
    }
    for (size_t i = 0; i < n; i++) e.store(p + i, v);
}

// Ascending: every word must hold `expect`; it is then written with `write`.
template <class E>
static inline void blk_check_up(E &e, uint32_t *p, size_t n, uint32_t expect, uint32_t write, bool badram)
{
    size_t i = 0;
    while (i < n) {
        size_t stop = n;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                if (line_aligned(p + i)) {
                    uint32_t seen[WIDE_CHUNK_WORDS];
                    i += wide_check_up(p + i, n - i, expect, write, seen);
                    if (i == n) return;
                    if (n - i >= WIDE_CHUNK_WORDS) {
                        for (size_t k = 0; k < WIDE_CHUNK_WORDS; k++, i++) {
                            if (seen[k] != expect) e.report(p + i, expect, seen[k], badram);
                            e.store(p + i, write);
                        }
                        continue;
                    }
                }
                stop = up_to_line(p, i, n);
            }
        }
        for (; i < stop; i++) {
            uint32_t v = e.load(p + i);
            if (v != expect) e.report(p + i, expect, v, badram);
            e.store(p + i, write);
        }
    }
}

// Descending from the top word p[n - 1] to p[0].
template <class E>
static inline void blk_check_down(E &e, uint32_t *p, size_t n, uint32_t expect, uint32_t write, bool badram)
{
    size_t left = n;  // words p[0 .. left - 1] still to do
    while (left > 0) {
        size_t stop = 0;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                if (line_aligned(p + left)) {
                    uint32_t seen[WIDE_CHUNK_WORDS];
                    left -= wide_check_down(p, left, expect, write, seen);
                    if (left == 0) return;
                    if (left >= WIDE_CHUNK_WORDS) {
                        for (size_t k = WIDE_CHUNK_WORDS; k-- > 0;) {
                            left--;
                            if (seen[k] != expect) e.report(p + left, expect, seen[k], badram);
                            e.store(p + left, write);
                        }
                        continue;
                    }
                }
                stop = down_to_line(p, left);
            }
        }
        while (left > stop) {
            left--;
            uint32_t v = e.load(p + left);
            if (v != expect) e.report(p + left, expect, v, badram);
            e.store(p + left, write);
        }
    }
}

// Word i gets g rotated left by i; returns the pattern for the word after.
template <class E>
static inline uint32_t blk_fill_rot(E &e, uint32_t *p, size_t n, uint32_t g)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_fill_rot(p, n, g);
            return rotl32(g, (unsigned)(n % 32));
        }
    }
    for (size_t i = 0; i < n; i++) {
        e.store(p + i, g);
        g = rotl32(g, 1);
    }
    return g;
}

// Ascending: word i must hold o rotated left by i and gets its complement.
// Returns o for the word after.
template <class E>
static inline uint32_t blk_check_rot_up(E &e, uint32_t *p, size_t n, uint32_t o)
{
    size_t i = 0;
    while (i < n) {
        size_t stop = n;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                if (line_aligned(p + i)) {
                    uint32_t seen[WIDE_CHUNK_WORDS];
                    size_t done = wide_check_rot_up(p + i, n - i, o, seen);
                    o = rotl32(o, (unsigned)(done % 32));
                    i += done;
                    if (i == n) return o;
                    if (n - i >= WIDE_CHUNK_WORDS) {
                        for (size_t k = 0; k < WIDE_CHUNK_WORDS; k++, i++) {
                            if (seen[k] != o) e.report(p + i, o, seen[k], true);
                            e.store(p + i, ~o);
                            o = rotl32(o, 1);
                        }
                        continue;
                    }
                }
                stop = up_to_line(p, i, n);
            }
        }
        for (; i < stop; i++) {
            uint32_t v = e.load(p + i);
            if (v != o) e.report(p + i, o, v, true);
            e.store(p + i, ~o);
            o = rotl32(o, 1);
        }
    }
    return o;
}

// Descending from p[n - 1]: before each word o is rotated right by one, the
// word must hold o and gets its complement. Returns o as the walk leaves it.
template <class E>
static inline uint32_t blk_check_rot_down(E &e, uint32_t *p, size_t n, uint32_t o)
{
    size_t left = n;
    while (left > 0) {
        size_t stop = 0;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                if (line_aligned(p + left)) {
                    uint32_t seen[WIDE_CHUNK_WORDS];
                    size_t done = wide_check_rot_down(p, left, o, seen);
                    o = rotr32(o, (unsigned)(done % 32));
                    left -= done;
                    if (left == 0) return o;
                    if (left >= WIDE_CHUNK_WORDS) {
                        for (size_t k = WIDE_CHUNK_WORDS; k-- > 0;) {
                            left--;
                            o = rotr32(o, 1);
                            if (seen[k] != o) e.report(p + left, o, seen[k], true);
                            e.store(p + left, ~o);
                        }
                        continue;
                    }
                }
                stop = down_to_line(p, left);
            }
        }
        while (left > stop) {
            left--;
            o = rotr32(o, 1);
            uint32_t v = e.load(p + left);
            if (v != o) e.report(p + left, o, v, true);
            e.store(p + left, ~o);
        }
    }
    return o;
}

template <class E>
static inline void lanes_fill(E &e, lanes *l, uint32_t *p, size_t groups, bool uniform)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_lanes_fill(l, p, groups, uniform);
            return;
        }
    }
    for (size_t g = 0; g < groups; g++, p += 4) {
        for (int j = 0; j < 4; j++) e.store(p + j, l->v[j]);
        if (!uniform) lanes_forward(l);
    }
}

template <class E>
static inline void lanes_check_fwd(E &e, lanes *l, uint32_t *p, size_t groups, bool uniform, bool badram)
{
    constexpr size_t CHUNK_GROUPS = WIDE_CHUNK_WORDS / 4;
    size_t g = 0;
    while (g < groups) {
        size_t stop = groups;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                uint32_t seen[WIDE_CHUNK_WORDS];
                g += wide_lanes_check_fwd(l, p + 4 * g, groups - g, uniform, seen);
                if (g == groups) return;
                if (groups - g >= CHUNK_GROUPS) {
                    for (size_t c = 0; c < CHUNK_GROUPS; c++, g++) {
                        uint32_t *q = p + 4 * g;
                        for (int j = 0; j < 4; j++) {
                            uint32_t v = seen[4 * c + j];
                            if (v != l->v[j]) e.report(q + j, l->v[j], v, badram);
                            e.store(q + j, ~l->v[j]);
                        }
                        if (!uniform) lanes_forward(l);
                    }
                    continue;
                }
            }
        }
        for (; g < stop; g++) {
            uint32_t *q = p + 4 * g;
            for (int j = 0; j < 4; j++) {
                uint32_t v = e.load(q + j);
                if (v != l->v[j]) e.report(q + j, l->v[j], v, badram);
                e.store(q + j, ~l->v[j]);
            }
            if (!uniform) lanes_forward(l);
        }
    }
}

template <class E>
static inline void lanes_check_rev(E &e, lanes *l, uint32_t *p, size_t groups, bool uniform, bool badram)
{
    constexpr size_t CHUNK_GROUPS = WIDE_CHUNK_WORDS / 4;
    size_t left = groups;
    while (left > 0) {
        size_t stop = 0;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                uint32_t seen[WIDE_CHUNK_WORDS];
                left -= wide_lanes_check_rev(l, p, left, uniform, seen);
                if (left == 0) return;
                if (left >= CHUNK_GROUPS) {
                    for (size_t c = CHUNK_GROUPS; c-- > 0;) {
                        left--;
                        uint32_t *q = p + 4 * left;
                        if (!uniform) lanes_back(l);
                        for (int j = 0; j < 4; j++) {
                            uint32_t v = seen[4 * c + j];
                            if (v != ~l->v[j]) e.report(q + j, ~l->v[j], v, badram);
                            e.store(q + j, l->v[j]);
                        }
                    }
                    continue;
                }
            }
        }
        while (left > stop) {
            left--;
            uint32_t *q = p + 4 * left;
            if (!uniform) lanes_back(l);
            for (int j = 0; j < 4; j++) {
                uint32_t v = e.load(q + j);
                if (v != ~l->v[j]) e.report(q + j, ~l->v[j], v, badram);
                e.store(q + j, l->v[j]);
            }
        }
    }
}
