// Shares, blocks and ticks: how every test walks the calling CPU's share of
// each segment.
#pragma once

#include <stdint.h>
#include <stddef.h>


// A block is at most 512 MiB; the tests tick once per block.
constexpr uintptr_t TEST_BLOCK_BYTES = 0x20000000;
constexpr size_t TEST_BLOCK_WORDS = TEST_BLOCK_BYTES / 4;
constexpr size_t TEST_BLOCK_GROUPS = TEST_BLOCK_BYTES / 16;

static inline uint32_t *as_word(uintptr_t a) { return (uint32_t *)a; }
static inline uintptr_t as_addr(const uint32_t *p) { return (uintptr_t)p; }

// One counted tick after a block; true when the test must stop (bail).
template <class E>
static inline bool test_tick(E &e, int my_cpu, int &ticks)
{
    ticks++;
    if (my_cpu < 0) return false;
    e.tick(my_cpu);
    return e.bailing();
}

// The uncounted tick that an empty share makes so that every CPU ticks as
// often as the others; true when the test must stop.
template <class E>
static inline bool test_idle_tick(E &e, int my_cpu)
{
    if (my_cpu < 0) return false;
    e.tick(my_cpu);
    return e.bailing();
}

// Walks the calling CPU's share of every segment in blocks. `body(p, words)`
// runs on every block (never in count-only mode); returns false on bail.
// Upward: segments in order, blocks cut from the bottom, ascending.
template <class E, class F>
static bool walk_shares_up(E &e, int my_cpu, size_t align, int &ticks, F &&body)
{
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t s, t;
        e.chunk(&s, &t, my_cpu, i, align);
        if (t < s) {
            if (test_idle_tick(e, my_cpu)) return false;
            continue;
        }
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

// Downward: segments from the last, blocks cut from the top, descending.
template <class E, class F>
static bool walk_shares_down(E &e, int my_cpu, size_t align, int &ticks, F &&body)
{
    for (int i = e.segments() - 1; i >= 0; i--) {
        uintptr_t s, t;
        e.chunk(&s, &t, my_cpu, i, align);
        if (t < s) {
            if (test_idle_tick(e, my_cpu)) return false;
            continue;
        }
        for (uintptr_t bt = t;;) {
            uintptr_t bb = bt - s >= TEST_BLOCK_BYTES - 4 ? bt - (TEST_BLOCK_BYTES - 4) : s;
            if (my_cpu >= 0) body(as_word(bb), (size_t)((bt - bb) / 4 + 1));
            if (test_tick(e, my_cpu, ticks)) return false;
            if (bb == s) break;
            bt = bb - 4;
        }
    }
    return true;
}

// Window offset of the own-address and bit-fade patterns: 0 for the first
// 3 GiB, then one more per GiB, so windows sharing virtual addresses differ.
template <class E>
static inline uint32_t window_offset(E &e)
{
    if (e.segments() == 0) return 0;
    uint32_t w = e.segment(0).pm_base_addr >> 18;
    return (w > 2 ? w : 2) - 2;
}

// The words of a share around its whole 16-byte groups.
struct share_split {
    uintptr_t head, body, tail, end;   // [head, body) head words, [body, tail) groups, [tail, end) tail words
    size_t groups;
};

static inline share_split split_share(uintptr_t s, uintptr_t t)
{
    share_split r;
    uintptr_t end = t + 4;
    uintptr_t b = (s + 15) & ~(uintptr_t)15;
    if (b > end) b = end;
    r.head = s;
    r.body = b;
    r.groups = (size_t)((end - b) / 16);
    r.tail = b + r.groups * 16;
    r.end = end;
    return r;
}
