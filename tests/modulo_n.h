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

#include "tests/walk.h"

// Blocks of [s, hi] ascending; body(block start, block end inclusive).
template <class E, class F>
static bool walk_range_up(E &e, int my_cpu, uintptr_t s, uintptr_t hi, int &ticks, F &&body)
{
    for (uintptr_t b = s;;) {
        uintptr_t be = hi - b >= TEST_BLOCK_BYTES - 4 ? b + (TEST_BLOCK_BYTES - 4) : hi;
        if (my_cpu >= 0) body(b, be);
        if (test_tick(e, my_cpu, ticks)) return false;
        if (be == hi) break;
        b = be + 4;
    }
    return true;
}

template <class E>
int test_modulo_n(E &e, int my_cpu, int iterations, uint32_t p1, uint32_t p2, int n, int offset)
{
    int ticks = 0;
    if (e.master(my_cpu)) e.show_hex_offset(p1, offset);
    const uintptr_t span = 4 * (uintptr_t)n;
    // Targets: start + 4 (offset + k n), k = 0 always, then while not beyond
    // end - 4n; their blocks run from the start to that limit.
    auto target_range = [&](uintptr_t s, uintptr_t t, uintptr_t *first, uintptr_t *limit, uintptr_t *hi) {
        *first = s + 4 * (uintptr_t)offset;
        *limit = t - span;
        *hi = *limit > *first ? *limit : *first;
    };
    for (int pass = 0; pass < iterations + 2; pass++) {
        // pass 0: target fill; 1..iterations: interference; last: check.
        bool fill = pass == 0, verify = pass == iterations + 1;
        if (verify) e.flush(my_cpu);
        for (int i = 0; i < e.segments(); i++) {
            uintptr_t s, t;
            e.chunk(&s, &t, my_cpu, i, 4);
            if (t < s || (t - s) / 4 + 1 < (uintptr_t)n) {
                if (test_idle_tick(e, my_cpu)) return ticks;
                continue;
            }
            uintptr_t first, limit, hi;
            target_range(s, t, &first, &limit, &hi);
            bool go;
            if (fill || verify) {
                go = walk_range_up(e, my_cpu, s, hi, ticks, [&](uintptr_t b, uintptr_t be) {
                    // First target at or above b.
                    uintptr_t a = first;
                    if (b > first) a = first + (b - first + span - 1) / span * span;
                    for (; a <= be; a += span) {
                        if (a != first && a > limit) break;
                        if (fill) {
                            e.store(as_word(a), p1);
                        } else {
                            uint32_t v = e.load(as_word(a));
                            if (v != p1) e.report(as_word(a), p1, v, true);
                        }
                    }
                });
            } else {
                go = walk_range_up(e, my_cpu, s, t, ticks, [&](uintptr_t b, uintptr_t be) {
                    size_t k = (size_t)(((b - s) / 4) % (uintptr_t)n);
                    for (uintptr_t a = b; a <= be; a += 4) {
                        if (k != (size_t)offset) e.store(as_word(a), p2);
                        if (++k == (size_t)n) k = 0;
                    }
                });
            }
            if (!go) return ticks;
        }
    }
    return ticks;
}
