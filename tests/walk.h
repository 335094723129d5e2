// Shares, blocks and ticks: how every test walks the calling CPU's share of
// each segment.
#pragma once

#include <stdint.h>
#include <stddef.h>

// A block is at most 512 MiB (the top block of the share that holds a
// segment's rest a little more); the tests tick once per block.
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

// The calling CPU's share of segment i: [start, end] (start above end when
// it has none), and the size of the equal part that every CPU sharing the
// segment has (the last of them also holds the segment's rest beyond it).
// `first` is where the equal part begins: the share's start, or for a CPU
// without a share the segment's start, which has the same alignment.
struct test_share {
    uintptr_t start, end, equal, first;
    bool none() const { return end < start; }
};

template <class E>
static inline test_share share_of(E &e, int my_cpu, int seg, size_t align)
{
    test_share r;
    r.equal = e.chunk(&r.start, &r.end, my_cpu, seg, align);
    r.first = r.none() ? as_addr(e.segment(seg).start) : r.start;
    return r;
}

// Blocks are cut from the equal part of a share, so that every CPU of a
// segment makes the same number of them; the rest of the segment, which only
// the last CPU holds, goes into that CPU's top block. At least one block.
static inline size_t block_count(uintptr_t equal, uintptr_t per_block)
{
    return equal <= per_block ? 1 : (size_t)((equal - 1) / per_block + 1);
}

// Block k of n counted from the bottom (upward walks), as offsets [lo, hi)
// from the share's start in the unit of per_block (bytes or groups) of a
// share of `total` units with an equal part of `equal`.
static inline void block_up(size_t k, size_t n, uintptr_t total, uintptr_t per_block, uintptr_t *lo, uintptr_t *hi)
{
    *lo = (uintptr_t)k * per_block;
    *hi = k + 1 == n ? total : *lo + per_block;
}

// Block k of n counted from the top (downward walks): the top block reaches
// from one block below the equal part's top to the share's end.
static inline void block_down(size_t k, size_t n, uintptr_t total, uintptr_t equal, uintptr_t per_block,
                              uintptr_t *lo, uintptr_t *hi)
{
    *lo = k + 1 == n ? 0 : equal - (uintptr_t)(k + 1) * per_block;
    *hi = k == 0 ? total : equal - (uintptr_t)k * per_block;
}

// A CPU without a share ticks as often as one with a share would.
template <class E>
static inline bool test_idle_ticks(E &e, int my_cpu, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (test_idle_tick(e, my_cpu)) return true;
    return false;
}

// Calls body(p, words) for a block, or body(share, p, words) when it wants
// to know the share the block belongs to.
template <class F>
static inline auto call_block(F &body, const test_share &sh, uint32_t *p, size_t n)
{
    if constexpr (requires { body(sh, p, n); })
        return body(sh, p, n);
    else
        return body(p, n);
}

// Walks the calling CPU's share of every segment in blocks. The body runs on
// every block (never in count-only mode), `reps` times, with a tick after
// each; a share below min_bytes counts as none. Returns false on bail.
// Upward: segments in order, blocks from the bottom, ascending.
template <class E, class F>
static bool walk_shares_up(E &e, int my_cpu, size_t align, int &ticks, F &&body, size_t reps = 1,
                           uintptr_t min_bytes = 4)
{
    for (int i = 0; i < e.segments(); i++) {
        test_share sh = share_of(e, my_cpu, i, align);
        size_t n = block_count(sh.equal, TEST_BLOCK_BYTES);
        if (sh.none() || sh.end - sh.start + 4 < min_bytes) {
            if (test_idle_ticks(e, my_cpu, n * reps)) return false;
            continue;
        }
        uintptr_t total = sh.end - sh.start + 4;
        for (size_t k = 0; k < n; k++) {
            uintptr_t lo, hi;
            block_up(k, n, total, TEST_BLOCK_BYTES, &lo, &hi);
            for (size_t r = 0; r < reps; r++) {
                if (my_cpu >= 0) call_block(body, sh, as_word(sh.start + lo), (size_t)((hi - lo) / 4));
                if (test_tick(e, my_cpu, ticks)) return false;
            }
        }
    }
    return true;
}

// Downward: segments from the last, blocks from the top, descending.
template <class E, class F>
static bool walk_shares_down(E &e, int my_cpu, size_t align, int &ticks, F &&body)
{
    for (int i = e.segments() - 1; i >= 0; i--) {
        test_share sh = share_of(e, my_cpu, i, align);
        size_t n = block_count(sh.equal, TEST_BLOCK_BYTES);
        if (sh.none()) {
            if (test_idle_ticks(e, my_cpu, n)) return false;
            continue;
        }
        uintptr_t total = sh.end - sh.start + 4;
        for (size_t k = 0; k < n; k++) {
            uintptr_t lo, hi;
            block_down(k, n, total, sh.equal, TEST_BLOCK_BYTES, &lo, &hi);
            if (my_cpu >= 0) body(as_word(sh.start + lo), (size_t)((hi - lo) / 4));
            if (test_tick(e, my_cpu, ticks)) return false;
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

// The whole groups of the equal part of a share (see share_of).
static inline size_t equal_groups(const test_share &sh)
{
    return sh.equal < 4 ? 0 : split_share(sh.first, sh.first + sh.equal - 4).groups;
}
