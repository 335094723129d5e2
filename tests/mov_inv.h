// Moving inversions (tests 4, 5, 6, 9): fill, then walk up checking and
// writing the complement, then down checking it and restoring the fill, with
// fixed, walking-one and lane-generator patterns.
//
// Every test is written once over an environment E (tests/mem_access.h):
// tests/tests.cpp instantiates it for the image, the host tests run it over a
// simulated memory with injected faults. my_cpu -1 means count only: no
// memory access, no display, no tick, no flush; the function then returns the
// ticks the same call would make.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tests/lanes.h"
#include "tests/mem_access.h"
#include "tests/walk.h"

template <class E>
int test_mov_inv_fixed(E &e, int my_cpu, int iterations, uint32_t p1, uint32_t p2)
{
    int ticks = 0;
    if (e.master(my_cpu)) e.show_hex(p1);
    if (!walk_shares_up(e, my_cpu, 4, ticks, [&](uint32_t *p, size_t n) { blk_fill(e, p, n, p1); }))
        return ticks;
    for (int it = 0; it < iterations; it++) {
        e.flush(my_cpu);
        if (!walk_shares_up(e, my_cpu, 4, ticks,
                            [&](uint32_t *p, size_t n) { blk_check_up(e, p, n, p1, p2, true); }))
            return ticks;
        e.flush(my_cpu);
        if (!walk_shares_down(e, my_cpu, 4, ticks,
                              [&](uint32_t *p, size_t n) { blk_check_down(e, p, n, p2, p1, true); }))
            return ticks;
    }
    return ticks;
}

template <class E>
int test_mov_inv_walk1(E &e, int my_cpu, int iterations, int offset, bool inverse)
{
    int ticks = 0;
    uint32_t p0 = 1u << ((unsigned)offset % 32);
    if (inverse) p0 = ~p0;
    if (e.master(my_cpu)) e.show_hex(p0);
    uint32_t g = p0;
    if (!walk_shares_up(e, my_cpu, 4, ticks, [&](uint32_t *p, size_t n) { g = blk_fill_rot(e, p, n, g); }))
        return ticks;
    for (int it = 0; it < iterations; it++) {
        e.flush(my_cpu);
        uint32_t o = p0;
        if (!walk_shares_up(e, my_cpu, 4, ticks,
                            [&](uint32_t *p, size_t n) { o = blk_check_rot_up(e, p, n, o); }))
            return ticks;
        e.flush(my_cpu);
        o = ~o;
        if (!walk_shares_down(e, my_cpu, 4, ticks,
                              [&](uint32_t *p, size_t n) { o = blk_check_rot_down(e, p, n, o); }))
            return ticks;
    }
    return ticks;
}

// Body blocks of a share split by split_share, ascending or from the top;
// eq is the number of whole groups of the share's equal part, from which
// the blocks are cut (see walk.h).
template <class E, class F>
static bool walk_groups_up(E &e, int my_cpu, const share_split &sp, size_t eq, int &ticks, F &&body)
{
    size_t n = block_count(eq, TEST_BLOCK_GROUPS);
    for (size_t k = 0; k < n; k++) {
        uintptr_t lo, hi;
        block_up(k, n, sp.groups, TEST_BLOCK_GROUPS, &lo, &hi);
        if (my_cpu >= 0) body(as_word(sp.body) + 4 * lo, (size_t)(hi - lo));
        if (test_tick(e, my_cpu, ticks)) return false;
    }
    return true;
}

template <class E, class F>
static bool walk_groups_down(E &e, int my_cpu, const share_split &sp, size_t eq, int &ticks, F &&body)
{
    size_t n = block_count(eq, TEST_BLOCK_GROUPS);
    for (size_t k = 0; k < n; k++) {
        uintptr_t lo, hi;
        block_down(k, n, sp.groups, eq, TEST_BLOCK_GROUPS, &lo, &hi);
        if (my_cpu >= 0) body(as_word(sp.body) + 4 * lo, (size_t)(hi - lo));
        if (test_tick(e, my_cpu, ticks)) return false;
    }
    return true;
}

template <class E>
static void loose_words(E &e, uintptr_t from, uintptr_t to, uint32_t expect, uint32_t write, bool check)
{
    for (uintptr_t a = from; a < to; a += 4) {
        if (check) {
            uint32_t v = e.load(as_word(a));
            if (v != expect) e.report(as_word(a), expect, v, true);
        }
        e.store(as_word(a), write);
    }
}

template <class E>
int test_mov_inv_rng(E &e, int my_cpu, bool uniform)
{
    int ticks = 0;
    uint32_t seed = e.time_seed() * 0x12345678u;
    lanes l;
    lane_stop stop;
    seed_lanes(&l, seed, uniform);
    uint32_t base = l.v[0];
    if (e.master(my_cpu)) e.show_hex(base);

    // Fill.
    for (int i = 0; i < e.segments(); i++) {
        test_share sh = share_of(e, my_cpu, i, 16);
        size_t eq = equal_groups(sh);
        if (sh.none()) {
            if (test_idle_ticks(e, my_cpu, block_count(eq, TEST_BLOCK_GROUPS))) return ticks;
            continue;
        }
        share_split sp = split_share(sh.start, sh.end);
        if (my_cpu >= 0) {
            loose_words(e, sp.head, sp.body, 0, base, false);
            loose_words(e, sp.tail, sp.end, 0, base, false);
        }
        if (sp.groups == 0) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        if (!walk_groups_up(e, my_cpu, sp, eq, ticks,
                            [&](uint32_t *p, size_t n) { lanes_fill(e, &l, p, n, uniform); }))
            return ticks;
    }
    e.flush(my_cpu);
    seed_lanes(&l, seed, uniform);

    // Upward: check and write the complements.
    for (int i = 0; i < e.segments(); i++) {
        test_share sh = share_of(e, my_cpu, i, 16);
        size_t eq = equal_groups(sh);
        if (sh.none()) {
            if (test_idle_ticks(e, my_cpu, block_count(eq, TEST_BLOCK_GROUPS))) return ticks;
            continue;
        }
        share_split sp = split_share(sh.start, sh.end);
        if (my_cpu >= 0) {
            loose_words(e, sp.head, sp.body, base, ~base, true);
            loose_words(e, sp.tail, sp.end, base, ~base, true);
        }
        if (sp.groups == 0) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        if (!walk_groups_up(e, my_cpu, sp, eq, ticks,
                            [&](uint32_t *p, size_t n) { lanes_check_fwd(e, &l, p, n, uniform, true, &stop); }))
            return ticks;
    }
    e.flush(my_cpu);

    // Downward: step the lanes back and restore the fill.
    for (int i = e.segments() - 1; i >= 0; i--) {
        test_share sh = share_of(e, my_cpu, i, 16);
        size_t eq = equal_groups(sh);
        if (sh.none()) {
            if (test_idle_ticks(e, my_cpu, block_count(eq, TEST_BLOCK_GROUPS))) return ticks;
            continue;
        }
        share_split sp = split_share(sh.start, sh.end);
        if (my_cpu >= 0) loose_words(e, sp.tail, sp.end, ~base, base, true);
        if (sp.groups == 0) {
            if (my_cpu >= 0) loose_words(e, sp.head, sp.body, ~base, base, true);
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        if (!walk_groups_down(e, my_cpu, sp, eq, ticks,
                              [&](uint32_t *p, size_t n) { lanes_check_rev(e, &l, p, n, uniform, true, &stop); }))
            return ticks;
        if (my_cpu >= 0) loose_words(e, sp.head, sp.body, ~base, base, true);
    }
    return ticks;
}
