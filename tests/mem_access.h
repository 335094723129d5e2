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

// Read only, ascending: word i must hold expect_of(i). Over plain memory
// kernel(q, words, seen) checks whole lines from a line-aligned q, as the
// wide check kernels do.
template <class E, class X, class K>
static inline void blk_check_ro(E &e, uint32_t *p, size_t n, bool badram, X &&expect_of, K &&kernel)
{
    size_t i = 0;
    while (i < n) {
        size_t stop = n;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                if (line_aligned(p + i)) {
                    uint32_t seen[WIDE_CHUNK_WORDS];
                    i += kernel(p + i, n - i, seen);
                    if (i == n) return;
                    if (n - i >= WIDE_CHUNK_WORDS) {
                        for (size_t k = 0; k < WIDE_CHUNK_WORDS; k++, i++) {
                            uint32_t good = expect_of(i);
                            if (seen[k] != good) e.report(p + i, good, seen[k], badram);
                        }
                        continue;
                    }
                }
                stop = up_to_line(p, i, n);
            }
        }
        for (; i < stop; i++) {
            uint32_t good = expect_of(i), v = e.load(p + i);
            if (v != good) e.report(p + i, good, v, badram);
        }
    }
}

// Read only: every word must hold expect.
template <class E>
static inline void blk_check_const(E &e, uint32_t *p, size_t n, uint32_t expect, bool badram)
{
    blk_check_ro(
        e, p, n, badram, [&](size_t) { return expect; },
        [&](uint32_t *q, size_t m, uint32_t *seen) { return wide_check_const(q, m, expect, seen); });
}

// Word i gets the low 32 bits of its own address plus offset.
template <class E>
static inline void blk_fill_addr(E &e, uint32_t *p, size_t n, uint32_t offset)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_fill_addr(p, n, offset);
            return;
        }
    }
    for (size_t i = 0; i < n; i++) e.store(p + i, (uint32_t)(uintptr_t)(p + i) + offset);
}

// Read only: word i must hold its own address plus offset.
template <class E>
static inline void blk_check_addr(E &e, uint32_t *p, size_t n, uint32_t offset, bool badram)
{
    blk_check_ro(
        e, p, n, badram, [&](size_t i) { return (uint32_t)(uintptr_t)(p + i) + offset; },
        [&](uint32_t *q, size_t m, uint32_t *seen) { return wide_check_addr(q, m, offset, seen); });
}

// Block move's fill of whole 16-word groups: word pairs of l and NOT l, l
// from 1 rotating left by one per group.
template <class E>
static inline void blk_fill_pairs(E &e, uint32_t *p, size_t groups)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_fill_pairs(p, groups);
            return;
        }
    }
    static constexpr uint8_t INV[16] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1};
    uint32_t l = 1;
    for (size_t g = 0; g < groups; g++, l = rotl32(l, 1))
        for (int k = 0; k < 16; k++) e.store(p + 16 * g + k, INV[k] ? ~l : l);
}

// Read only, ascending: each pair (2k, 2k + 1) must hold two equal words; a
// differing pair is reported with the first as expected, the second as
// found.
template <class E>
static inline void blk_check_pairs(E &e, uint32_t *p, size_t n)
{
    size_t i = 0;
    while (i + 1 < n) {
        size_t stop = n;
        if constexpr (env_wide<E>()) {
            if (wide_available()) {
                if (line_aligned(p + i)) {
                    uint32_t seen[WIDE_CHUNK_WORDS];
                    i += wide_check_pairs(p + i, n - i, seen);
                    if (n - i >= WIDE_CHUNK_WORDS) {
                        for (size_t k = 0; k < WIDE_CHUNK_WORDS; k += 2, i += 2)
                            if (seen[k] != seen[k + 1]) e.report(p + i, seen[k], seen[k + 1], false);
                        continue;
                    }
                    if (i + 1 >= n) return;
                }
                stop = up_to_line(p, i, n);
                if (stop < i + 2) stop = i + 2;
            }
        }
        for (; i + 1 < n && i < stop; i += 2) {
            uint32_t a = e.load(p + i), b = e.load(p + i + 1);
            if (a != b) e.report(p + i, a, b, false);
        }
    }
}

// Bit fade's random pattern: word i holds base XOR fmix32(seed XOR (o + its
// address)).
static inline uint32_t fade_pattern(const uint32_t *p, uint32_t seed, uint32_t o, uint32_t base)
{
    return base ^ fmix32(seed ^ (o + (uint32_t)(uintptr_t)p));
}

template <class E>
static inline void blk_fill_fade(E &e, uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_fill_fade(p, n, seed, o, base);
            return;
        }
    }
    for (size_t i = 0; i < n; i++) e.store(p + i, fade_pattern(p + i, seed, o, base));
}

template <class E>
static inline void blk_check_fade(E &e, uint32_t *p, size_t n, uint32_t seed, uint32_t o, uint32_t base, bool badram)
{
    blk_check_ro(
        e, p, n, badram, [&](size_t i) { return fade_pattern(p + i, seed, o, base); },
        [&](uint32_t *q, size_t m, uint32_t *seen) { return wide_check_fade(q, m, seed, o, base, seen); });
}

// Word i has index (idx + i) mod period; all but the words of index skip
// get v.
template <class E>
static inline void blk_fill_skip(E &e, uint32_t *p, size_t n, uint32_t v, size_t idx, size_t period, size_t skip)
{
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            wide_fill_skip(p, n, v, idx, period, skip);
            return;
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (idx != skip) e.store(p + i, v);
        if (++idx == period) idx = 0;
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

// After a lane check stopped (see lane_stop in tests/wide.h): the groups of
// the window at base not yet done, in the plain loop's order, from the
// values the kernel read where it read them. Leaves l after the window and
// returns its groups.
template <class E>
static inline size_t lanes_finish_fwd(E &e, lanes *l, uint32_t *base, const lane_stop &s, bool uniform, bool badram)
{
    for (unsigned k = 0; k < s.runs; k++) {
        lanes cur = s.state[k];
        for (unsigned t = s.step; t < s.seg; t++) {
            uint32_t *q = base + 4 * (k * s.seg + t);
            const bool read = t - s.step < s.width;
            for (int j = 0; j < 4; j++) {
                uint32_t v = read ? s.seen[4 * (k * s.width + t - s.step) + j] : e.load(q + j);
                if (v != cur.v[j]) e.report(q + j, cur.v[j], v, badram);
                e.store(q + j, ~cur.v[j]);
            }
            if (!uniform) lanes_forward(&cur);
        }
        *l = cur;
    }
    return (size_t)s.runs * s.seg;
}

// The same for the downward check, base the window's bottom: its groups from
// the top down. Leaves l at the window's lowest group.
template <class E>
static inline size_t lanes_finish_rev(E &e, lanes *l, uint32_t *base, const lane_stop &s, bool uniform, bool badram)
{
    for (unsigned k = s.runs; k-- > 0;) {
        lanes cur = s.state[k];
        if (!uniform)
            for (unsigned t = s.step; t + 1 < s.seg; t++) lanes_forward(&cur);
        for (unsigned t = s.seg; t-- > s.step;) {
            uint32_t *q = base + 4 * (k * s.seg + t);
            const bool read = t - s.step < s.width;
            for (int j = 0; j < 4; j++) {
                uint32_t v = read ? s.seen[4 * (k * s.width + t - s.step) + j] : e.load(q + j);
                if (v != ~cur.v[j]) e.report(q + j, ~cur.v[j], v, badram);
                e.store(q + j, cur.v[j]);
            }
            if (t > s.step && !uniform) lanes_back(&cur);
        }
        if (k == 0) {
            if (!uniform)
                for (unsigned t = s.step; t > 0; t--) lanes_back(&cur);
            *l = cur;
        }
    }
    return (size_t)s.runs * s.seg;
}

// The lane checks. s is where the kernels leave a stop: the caller's, as a
// test that runs the kernels itself (bus stress) already keeps one, and an
// application processor's stack has no room for two.
template <class E>
static inline void lanes_check_fwd(E &e, lanes *l, uint32_t *p, size_t groups, bool uniform, bool badram,
                                   lane_stop *s)
{
    size_t g = 0;
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            while (g < groups) {
                g += wide_lanes_check_fwd(l, p + 4 * g, groups - g, uniform, s);
                if (!s->runs) break;
                g += lanes_finish_fwd(e, l, p + 4 * g, *s, uniform, badram);
            }
        }
    }
    for (; g < groups; g++) {
        uint32_t *q = p + 4 * g;
        for (int j = 0; j < 4; j++) {
            uint32_t v = e.load(q + j);
            if (v != l->v[j]) e.report(q + j, l->v[j], v, badram);
            e.store(q + j, ~l->v[j]);
        }
        if (!uniform) lanes_forward(l);
    }
}

template <class E>
static inline void lanes_check_rev(E &e, lanes *l, uint32_t *p, size_t groups, bool uniform, bool badram,
                                   lane_stop *s)
{
    size_t left = groups;
    if constexpr (env_wide<E>()) {
        if (wide_available()) {
            while (left > 0) {
                left -= wide_lanes_check_rev(l, p, left, uniform, s);
                if (!s->runs) break;
                size_t w = (size_t)s->runs * s->seg;
                lanes_finish_rev(e, l, p + 4 * (left - w), *s, uniform, badram);
                left -= w;
            }
        }
    }
    while (left > 0) {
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
