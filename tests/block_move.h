// Block move (test 8): long block copies within each share, then every pair
// of equal words compared.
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
int test_block_move(E &e, int my_cpu, int iterations)
{
    int ticks = 0;
    if (e.master(my_cpu)) e.show_text("block move");
    // Shares below 64 bytes are none; blocks whole 64-byte groups only (the
    // pair structure needs them; real segments are page multiples, so
    // nothing is left).
    // Fill: word pairs of l and NOT l, l rotating per 16-word group.
    if (!walk_shares_up(
            e, my_cpu, 64, ticks,
            [&](uint32_t *p, size_t n) { blk_fill_pairs(e, p, n / 16); },
            1, 64))
        return ticks;
    e.flush(my_cpu);
    // Move, once per iteration and block, with a tick after each.
    if (!walk_shares_up(
            e, my_cpu, 64, ticks,
            [&](uint32_t *m, size_t n) {
                size_t h = (n & ~(size_t)15) / 2;
                if (h < 8) return;
                uint32_t *mid = m + h;
                e.copy(mid, m, h);
                e.copy(m + 8, mid, h - 8);
                e.copy(m, mid + h - 8, 8);
            },
            iterations > 0 ? (size_t)iterations : 0, 64))
        return ticks;
    e.flush(my_cpu);
    walk_shares_up(
        e, my_cpu, 64, ticks,
        [&](uint32_t *p, size_t n) { blk_check_pairs(e, p, n & ~(size_t)15); },
        1, 64);
    return ticks;
}
