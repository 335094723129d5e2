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
#include "tests/walk.h"

template <class E>
int test_block_move(E &e, int my_cpu, int iterations)
{
    int ticks = 0;
    if (e.master(my_cpu)) e.show_text("block move");
    // Shares below 64 bytes are empty; blocks as in the other tests.
    auto shares = [&](int phase, auto &&body) -> bool {
        for (int i = 0; i < e.segments(); i++) {
            uintptr_t s, t;
            e.chunk(&s, &t, my_cpu, i, 64);
            if (t < s || t - s <= 56) {
                int idle = phase == 1 ? iterations : 1;
                for (int k = 0; k < idle; k++)
                    if (test_idle_tick(e, my_cpu)) return false;
                continue;
            }
            for (uintptr_t b = s;;) {
                uintptr_t be = t - b >= TEST_BLOCK_BYTES - 4 ? b + (TEST_BLOCK_BYTES - 4) : t;
                if (!body(as_word(b), (size_t)((be - b) / 4 + 1))) return false;
                if (be == t) break;
                b = be + 4;
            }
        }
        return true;
    };
    // Fill: word pairs of l and NOT l, l rotating per 16-word group.
    static constexpr uint8_t INV[16] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1};
    if (!shares(0, [&](uint32_t *p, size_t n) {
            if (my_cpu >= 0) {
                uint32_t l = 1;
                for (size_t g = 0; g + 16 <= n; g += 16, l = rotl32(l, 1))
                    for (int k = 0; k < 16; k++) e.store(p + g + k, INV[k] ? ~l : l);
            }
            return !test_tick(e, my_cpu, ticks);
        }))
        return ticks;
    e.flush(my_cpu);
    if (!shares(1, [&](uint32_t *m, size_t n) {
            size_t h = n / 2;
            uint32_t *mid = m + h;
            for (int it = 0; it < iterations; it++) {
                if (my_cpu >= 0) {
                    e.copy(mid, m, h);
                    e.copy(m + 8, mid, h - 8);
                    e.copy(m, mid + h - 8, 8);
                }
                if (test_tick(e, my_cpu, ticks)) return false;
            }
            return true;
        }))
        return ticks;
    e.flush(my_cpu);
    shares(2, [&](uint32_t *p, size_t n) {
        if (my_cpu >= 0) {
            for (size_t k = 0; k + 1 < n; k += 2) {
                uint32_t a = e.load(p + k), b = e.load(p + k + 1);
                if (a != b) e.report(p + k, a, b, false);
            }
        }
        return !test_tick(e, my_cpu, ticks);
    });
    return ticks;
}
