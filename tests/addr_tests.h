// The address tests (0, 1, 2): a single one bit walked through the address,
// and every word's own address written and checked.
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
static void addr_walk_sweep(E &e, uint32_t pattern)
{
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t b = as_addr(e.segment(i).start), end = as_addr(e.segment(i).end);
        // An address bit that leads beyond the segment is skipped, not the
        // end of the walk: a higher bit that is set in the start gives the
        // start word itself (a segment at 0x80000000, or 4 KiB at 1 MiB).
        for (int k = 0; k < 30; k++) {
            uintptr_t p1 = b | ((uintptr_t)4 << k);
            if (p1 > end) continue;
            uint32_t good = (uint32_t)p1 ^ pattern;
            e.store(as_word(p1), good);
            for (int j = 0; j < 30; j++) {
                uintptr_t p2 = b | ((uintptr_t)4 << j);
                if (p2 == p1 || p2 > end) continue;
                e.store(as_word(p2), ~((uint32_t)p2 ^ pattern));
                uint32_t v = e.load(as_word(p1));
                if (v != good) {
                    e.report_addr(as_word(p1), as_word(p2), good, v);
                    e.store(as_word(p1), good);
                }
            }
        }
    }
}

template <class E>
int test_addr_walk1(E &e, int my_cpu)
{
    if (my_cpu < 0) return 2;
    uint32_t pattern = 0;
    for (int sweep = 1; sweep <= 2; sweep++) {
        if (e.master(my_cpu)) e.show_hex(pattern);
        addr_walk_sweep(e, pattern);
        e.tick(my_cpu);
        if (e.bailing()) return sweep;
        pattern = 0xFFFFFFFFu;
    }
    return 2;
}

// Whole segments (the address tests run on one CPU), in blocks, ascending.
template <class E, class F>
static bool walk_segments_up(E &e, int my_cpu, int &ticks, F &&body)
{
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t s = as_addr(e.segment(i).start), t = as_addr(e.segment(i).end);
        if (t < s) continue;
        for (uintptr_t b = s;;) {
            uintptr_t be = t - b >= TEST_BLOCK_BYTES - 4 ? b + (TEST_BLOCK_BYTES - 4) : t;
            if (my_cpu >= 0) body(as_word(b), (size_t)((be - b) / 4 + 1));
            if (test_tick(e, my_cpu, ticks)) return false;
            if (be == t) break;
            b = be + 4;
        }
    }
    return true;
}

template <class E>
int own_addr_write(E &e, int my_cpu, uint32_t offset)
{
    int ticks = 0;
    if (e.master(my_cpu)) e.show_text("own address");
    bool done = walk_segments_up(e, my_cpu, ticks, [&](uint32_t *p, size_t n) {
        blk_fill_addr(e, p, n, offset);
    });
    if (!done) return ticks;
    e.flush(my_cpu);
    return ticks;
}

template <class E>
int own_addr_check(E &e, int my_cpu, uint32_t offset)
{
    int ticks = 0;
    walk_segments_up(e, my_cpu, ticks, [&](uint32_t *p, size_t n) { blk_check_addr(e, p, n, offset, true); });
    return ticks;
}

template <class E>
int test_own_addr1(E &e, int my_cpu)
{
    int ticks = own_addr_write(e, my_cpu, 0);
    if (my_cpu >= 0 && e.bailing()) return ticks;
    return ticks + own_addr_check(e, my_cpu, 0);
}

template <class E>
int test_own_addr2(E &e, int my_cpu, int stage)
{
    uint32_t o = window_offset(e);
    if (stage == 0) return own_addr_write(e, my_cpu, o);
    if (stage == 1) return own_addr_check(e, my_cpu, o);
    return 0;
}
