// Modulo-n (test 7): a pattern in every n-th word, the complement written
// around it over and over, then the pattern checked.
//
// Every test is written once over an environment E (tests/mem_access.h):
// tests/tests.cpp instantiates it for the image, the host tests run it over a
// simulated memory with injected faults. my_cpu -1 means count only: no
// memory access, no display, no tick, no flush; the function then returns the
// ticks the same call would make.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tests/mem_access.h"
#include "tests/walk.h"

template <class E>
int test_modulo_n(E &e, int my_cpu, int iterations, uint32_t p1, uint32_t p2, int n, int offset)
{
    int ticks = 0;
    if (e.master(my_cpu)) e.show_hex_offset(p1, offset);
    const uintptr_t span = 4 * (uintptr_t)n;
    for (int pass = 0; pass < iterations + 2; pass++) {
        // pass 0: target fill; 1..iterations: interference; last: check.
        // Targets: the words at start + 4 (offset + k n) of each share, up to
        // its end; the interference writes every other word.
        bool fill = pass == 0, verify = pass == iterations + 1;
        if (verify) e.flush(my_cpu);
        bool go = walk_shares_up(e, my_cpu, 4, ticks, [&](const test_share &sh, uint32_t *p, size_t words) {
            const uintptr_t first = sh.start + 4 * (uintptr_t)offset, b = as_addr(p), be = b + 4 * (words - 1);
            if (fill || verify) {
                // First target at or above b.
                uintptr_t a = first;
                if (b > first) a = first + (b - first + span - 1) / span * span;
                for (; a <= be && a >= first; a += span) {
                    if (fill) {
                        e.store(as_word(a), p1);
                    } else {
                        uint32_t v = e.load(as_word(a));
                        if (v != p1) e.report(as_word(a), p1, v, true);
                    }
                }
            } else {
                blk_fill_skip(e, p, words, p2, (size_t)(((b - sh.start) / 4) % (uintptr_t)n), (size_t)n, (size_t)offset);
            }
        });
        if (!go) return ticks;
    }
    return ticks;
}
