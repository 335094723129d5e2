// Bit fade (test 10): fill, wait without touching memory, check.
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
static int bit_fade_stage(E &e, int my_cpu, int stage, int seconds)
{
    int r = stage / 3, phase = stage % 3;
    uint32_t base = r % 2 ? 0xFFFFFFFFu : 0;
    bool random = stage > 5;
    uint32_t seed = fmix32((uint32_t)(e.pass() + 1) * 0x9E3779B9u);
    uint32_t o = window_offset(e);
    int ticks = 0;
    switch (phase) {
    case 0:
        if (e.master(my_cpu)) e.show_hex(random ? seed ^ base : base);
        if (!walk_shares_up(e, my_cpu, 4, ticks, [&](uint32_t *p, size_t n) {
                if (random)
                    blk_fill_fade(e, p, n, seed, o, base);
                else
                    blk_fill(e, p, n, base);
            }))
            return ticks;
        e.flush_all(my_cpu);
        return ticks;
    case 1:
        if (stage == e.fade_last_stage()) return 0;
        if (e.master(my_cpu)) e.show_fade(seconds);
        if (seconds < 1) return 0;
        if (my_cpu < 0) return seconds;
        for (int i = 1; i <= seconds; i++) {
            if (e.master(my_cpu)) e.delay_second();
            e.tick(my_cpu);
            if (e.bailing()) return i;
        }
        return seconds;
    default:
        walk_shares_up(e, my_cpu, 4, ticks, [&](uint32_t *p, size_t n) {
            if (random)
                blk_check_fade(e, p, n, seed, o, base, true);
            else
                blk_check_const(e, p, n, base, true);
        });
        return ticks;
    }
}

template <class E>
int test_bit_fade(E &e, int my_cpu, int stage, int seconds)
{
    int ticks = bit_fade_stage(e, my_cpu, stage, seconds);
    e.fade_last_stage() = stage;
    return ticks;
}
