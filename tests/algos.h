// The memory test algorithms, written once over an environment E (see
// tests/mem_access.h). tests/tests.cpp instantiates them for the image; the
// host tests run them over a simulated memory with injected faults.
//
// my_cpu -1 means count only: no memory access, no display, no tick, no flush;
// every function then returns the ticks the same call would make.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "tests/algos_common.h"
#include "tests/lanes.h"
#include "tests/rowhammer.h"

// ---------------------------------------------------------------------------
// Address tests

template <class E>
static void addr_walk_sweep(E &e, uint32_t pattern)
{
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t b = as_addr(e.segment(i).start), end = as_addr(e.segment(i).end);
        for (int k = 0; k < 30; k++) {
            uintptr_t p1 = b | ((uintptr_t)4 << k);
            if (p1 > end) break;
            uint32_t good = (uint32_t)p1 ^ pattern;
            e.store(as_word(p1), good);
            for (int j = 0; j < 30; j++) {
                uintptr_t p2 = b | ((uintptr_t)4 << j);
                if (p2 == p1) continue;
                if (p2 > end) break;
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
        for (size_t i = 0; i < n; i++) e.store(p + i, (uint32_t)as_addr(p + i) + offset);
    });
    if (!done) return ticks;
    e.flush(my_cpu);
    return ticks;
}

template <class E>
int own_addr_check(E &e, int my_cpu, uint32_t offset)
{
    int ticks = 0;
    walk_segments_up(e, my_cpu, ticks, [&](uint32_t *p, size_t n) {
        for (size_t i = 0; i < n; i++) {
            uint32_t good = (uint32_t)as_addr(p + i) + offset;
            uint32_t v = e.load(p + i);
            if (v != good) e.report(p + i, good, v, true);
        }
    });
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

// ---------------------------------------------------------------------------
// Moving inversions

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

// Body blocks of a share split by split_share, ascending or from the top.
template <class E, class F>
static bool walk_groups_up(E &e, int my_cpu, const share_split &sp, int &ticks, F &&body)
{
    size_t left = sp.groups, at = 0;
    while (left > 0) {
        size_t n = left < TEST_BLOCK_GROUPS ? left : TEST_BLOCK_GROUPS;
        if (my_cpu >= 0) body(as_word(sp.body) + 4 * at, n);
        at += n;
        left -= n;
        if (test_tick(e, my_cpu, ticks)) return false;
    }
    return true;
}

template <class E, class F>
static bool walk_groups_down(E &e, int my_cpu, const share_split &sp, int &ticks, F &&body)
{
    size_t left = sp.groups;
    while (left > 0) {
        size_t n = left < TEST_BLOCK_GROUPS ? left : TEST_BLOCK_GROUPS;
        left -= n;
        if (my_cpu >= 0) body(as_word(sp.body) + 4 * left, n);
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
    seed_lanes(&l, seed, uniform);
    uint32_t base = l.v[0];
    if (e.master(my_cpu)) e.show_hex(base);

    // Fill.
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t s, t;
        e.chunk(&s, &t, my_cpu, i, 16);
        if (t < s) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        share_split sp = split_share(s, t);
        if (my_cpu >= 0) {
            loose_words(e, sp.head, sp.body, 0, base, false);
            loose_words(e, sp.tail, sp.end, 0, base, false);
        }
        if (sp.groups == 0) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        if (!walk_groups_up(e, my_cpu, sp, ticks,
                            [&](uint32_t *p, size_t n) { lanes_fill(e, &l, p, n, uniform); }))
            return ticks;
    }
    e.flush(my_cpu);
    seed_lanes(&l, seed, uniform);

    // Upward: check and write the complements.
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t s, t;
        e.chunk(&s, &t, my_cpu, i, 16);
        if (t < s) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        share_split sp = split_share(s, t);
        if (my_cpu >= 0) {
            loose_words(e, sp.head, sp.body, base, ~base, true);
            loose_words(e, sp.tail, sp.end, base, ~base, true);
        }
        if (sp.groups == 0) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        if (!walk_groups_up(e, my_cpu, sp, ticks,
                            [&](uint32_t *p, size_t n) { lanes_check_fwd(e, &l, p, n, uniform, true); }))
            return ticks;
    }
    e.flush(my_cpu);

    // Downward: step the lanes back and restore the fill.
    for (int i = e.segments() - 1; i >= 0; i--) {
        uintptr_t s, t;
        e.chunk(&s, &t, my_cpu, i, 16);
        if (t < s) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        share_split sp = split_share(s, t);
        if (my_cpu >= 0) loose_words(e, sp.tail, sp.end, ~base, base, true);
        if (sp.groups == 0) {
            if (my_cpu >= 0) loose_words(e, sp.head, sp.body, ~base, base, true);
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        if (!walk_groups_down(e, my_cpu, sp, ticks,
                              [&](uint32_t *p, size_t n) { lanes_check_rev(e, &l, p, n, uniform, true); }))
            return ticks;
        if (my_cpu >= 0) loose_words(e, sp.head, sp.body, ~base, base, true);
    }
    return ticks;
}

// ---------------------------------------------------------------------------
// Bus stress

constexpr uint32_t bus_x(int round, int pass) { return (uint32_t)(round + 1) * 0xBF58476Du + (uint32_t)(pass + 1) * 0x9E3779B9u; }
constexpr uint32_t bus_mix(int seg) { return 0x29A09376u - (uint32_t)seg * 0x418F22CFu; }
constexpr uint32_t bus_lower_seed(uint32_t x, int seg) { return fmix32(x + bus_mix(seg) + 0x6B2FB645u); }
constexpr uint32_t bus_upper_seed(uint32_t x, int seg) { return fmix32(x + bus_mix(seg)); }
constexpr uint32_t bus_loose_value(uint32_t x, int seg) { return fmix32(x + bus_mix(seg) - 0x6B2FB645u); }
constexpr int bus_burst(int round) { return 8 << (round % 3); }
constexpr int bus_pause(int round) { return round % 2 ? 0x400000 / (bus_burst(round) * 32) : 0; }

template <class E>
int bus_stress_round(E &e, int my_cpu, int round, bool check, int burst, int pause)
{
    int ticks = 0;
    uint32_t x = bus_x(round, e.pass()), xprev = x - 0xBF58476Du;
    for (int i = 0; i < e.segments(); i++) {
        uintptr_t s, t;
        e.chunk(&s, &t, my_cpu, i, 16);
        if (t < s) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        share_split sp = split_share(s, t);
        if (my_cpu >= 0 && !check) {
            uint32_t loose = bus_loose_value(x, i), prev = bus_loose_value(xprev, i);
            for (int part = 0; part < 2; part++) {
                uintptr_t a = part ? sp.tail : sp.head, end = part ? sp.end : sp.body;
                for (; a < end; a += 4) {
                    if (round > 0) {
                        uint32_t v = e.load(as_word(a));
                        if (v != prev) e.report(as_word(a), prev, v, false);
                    }
                    e.store(as_word(a), loose);
                }
            }
        }
        if (sp.groups == 0) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        ticks++;
        if (my_cpu < 0) continue;

        size_t lower_n = sp.groups / 2, upper_n = sp.groups - lower_n;
        uint32_t *lower = as_word(sp.body), *upper = lower + 4 * lower_n;
        // Write phase: fill the lower half, check last round's upper half.
        // Check phase: fill the upper half, check this round's lower half.
        uint32_t *fill_p = check ? upper : lower, *check_p = check ? lower : upper;
        size_t fill_n = check ? upper_n : lower_n, check_n = check ? lower_n : upper_n;
        lanes a, b;
        seed_lanes(&a, check ? bus_upper_seed(x, i) : bus_lower_seed(x, i), false);
        bool checking = check || round > 0;
        if (checking) seed_lanes(&b, check ? bus_lower_seed(x, i) : bus_upper_seed(xprev, i), false);
        if (!checking) check_n = 0;
        size_t fdone = 0, cdone = 0;
        int steps = 0;
        while (fdone < fill_n || cdone < check_n) {
            if (fdone < fill_n) {
                size_t n = fill_n - fdone < (size_t)burst ? fill_n - fdone : (size_t)burst;
                lanes_fill(e, &a, fill_p + 4 * fdone, n, false);
                fdone += n;
            }
            if (cdone < check_n) {
                size_t n = check_n - cdone < (size_t)burst ? check_n - cdone : (size_t)burst;
                lanes_check_fwd(e, &b, check_p + 4 * cdone, n, false, false);
                cdone += n;
            }
            if (pause && ++steps == pause) {
                steps = 0;
                e.delay_us(1500);
            }
        }
        e.tick(my_cpu);
        if (e.bailing()) return ticks;
    }
    return ticks;
}

template <class E>
int test_bus_stress(E &e, int my_cpu, int round)
{
    int burst = bus_burst(round), pause = bus_pause(round);
    if (e.master(my_cpu)) e.show_hex(fmix32(bus_x(round, e.pass()) + 0x94D049BBu));
    int t = bus_stress_round(e, my_cpu, round, false, burst, pause);
    if (my_cpu >= 0 && e.bailing()) return t;
    e.flush_all(my_cpu);
    t += bus_stress_round(e, my_cpu, round, true, burst, pause);
    if (!(my_cpu >= 0 && e.bailing())) e.flush_all(my_cpu);
    return t;
}

// ---------------------------------------------------------------------------
// Modulo-n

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

// ---------------------------------------------------------------------------
// Block move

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

// ---------------------------------------------------------------------------
// Bit fade

template <class E>
static int bit_fade_stage(E &e, int my_cpu, int stage, int seconds)
{
    int r = stage / 3, phase = stage % 3;
    uint32_t base = r % 2 ? 0xFFFFFFFFu : 0;
    bool random = stage > 5;
    uint32_t seed = fmix32((uint32_t)(e.pass() + 1) * 0x9E3779B9u);
    uint32_t o = window_offset(e);
    auto expected = [&](uintptr_t a) { return random ? base ^ fmix32(seed ^ (o + (uint32_t)a)) : base; };
    int ticks = 0;
    switch (phase) {
    case 0:
        if (e.master(my_cpu)) e.show_hex(random ? seed ^ base : base);
        if (!walk_shares_up(e, my_cpu, 4, ticks, [&](uint32_t *p, size_t n) {
                if (!random) {
                    blk_fill(e, p, n, base);
                    return;
                }
                for (size_t i = 0; i < n; i++) e.store(p + i, expected(as_addr(p + i)));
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
            for (size_t i = 0; i < n; i++) {
                uint32_t good = expected(as_addr(p + i)), v = e.load(p + i);
                if (v != good) e.report(p + i, good, v, true);
            }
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

// ---------------------------------------------------------------------------
// Rowhammer

template <class E>
void rh_hammer_seq(E &e, bool precise, uint32_t *addrs[], size_t n, uint64_t reps)
{
    if (n == 0 || reps == 0) return;
    for (uint64_t r = 0; r < reps; r++) {
        for (size_t i = 0; i < n; i++) {
            (void)e.load(addrs[i]);
            if (precise) e.clflush(addrs[i]);
        }
        if (!precise) e.wbinvd();
    }
    if (precise) e.mfence();
}

template <class E>
uint64_t rh_probe_cycles(E &e, bool precise, uint32_t *addr)
{
    if (!precise) return 0;
    e.mfence();
    e.lfence();
    uint64_t t0 = e.tsc();
    e.lfence();
    (void)e.load(addr);
    e.clflush(addr);
    e.lfence();
    uint64_t t1 = e.tsc();
    return t1 - t0;
}

// The calibrated row distance, or 0: the candidate distance whose two-row
// access takes clearly longest (a row conflict in the same bank).
template <class E>
uint32_t rh_calibrate(E &e, uint32_t *a, uintptr_t entry_end)
{
    uint64_t mmin = ~(uint64_t)0, mmax = 0;
    uint32_t best = 0;
    bool measured = false;
    for (uint32_t c : rh_calibration_distances) {
        if (entry_end < as_addr(a) || entry_end - as_addr(a) < c) continue;
        uint32_t *b = as_word(as_addr(a) + c);
        uint64_t m = ~(uint64_t)0;
        // One untimed pair first, so that the row the previous candidate
        // left open does not make this candidate's first trial look fast.
        (void)e.load(a);
        (void)e.load(b);
        e.clflush(a);
        e.clflush(b);
        for (int trial = 0; trial < 128; trial++) {
            e.mfence();
            e.lfence();
            uint64_t t0 = e.tsc();
            e.lfence();
            (void)e.load(a);
            (void)e.load(b);
            e.lfence();
            uint64_t t1 = e.tsc();
            e.clflush(a);
            e.clflush(b);
            if (t1 - t0 < m) m = t1 - t0;
        }
        measured = true;
        if (m < mmin) mmin = m;
        if (m > mmax) {
            mmax = m;
            best = c;
        }
    }
    if (measured && mmin + mmin / 3 < mmax) return best;
    return 0;
}

// One slice of hammering, in its own frame: the schedule and the address
// list take most of a kilobyte, and the tick that follows each slice may
// open the menu on a CPU with a 2 KiB stack.
template <class E>
__attribute__((noinline)) void rh_hammer_slice(E &e, bool precise, uintptr_t dist, int acts, uintptr_t base,
                                               uintptr_t hi, uint32_t &seed, int j, bool timed, uint64_t budget)
{
    uint64_t t0 = timed ? e.tsc() : 0;
    for (int k = 0;; k++) {
        uintptr_t dk = dist ? dist : rh_default_distances[k % 5];
        rh_pattern fz;
        const rh_pattern *pat = &rh_fixed_patterns[k % 5];
        if (j > RH_SLICES / 2) {
            rh_fuzz_pattern(&seed, acts, &fz);
            pat = &fz;
        }
        int8_t slots[RH_MAX_SLOTS];
        rh_schedule(pat, acts, slots);
        uint32_t *list[RH_MAX_SLOTS];
        size_t nlist = 0;
        for (int s = 0; s < acts; s++) {
            if (slots[s] < 0) continue;
            uintptr_t off = dk * pat->rows[slots[s]];
            if (hi - base >= off) list[nlist++] = as_word(base + off);
        }
        if (nlist > 0) {
            int victims[RH_MAX_VICTIMS];
            int nv = rh_victims(pat, victims);
            uint32_t fill = rh_fill_values[k % 4];
            // Row r's first `bytes` bytes, clipped to the entry.
            auto row_words = [&](int row, uintptr_t bytes, auto &&fn) {
                uintptr_t off = dk * (uintptr_t)row;
                if (hi - base < off) return;
                uintptr_t from = base + off;
                uintptr_t to = hi - from >= bytes - 4 ? from + bytes - 4 : hi;
                for (uintptr_t a = from; a <= to; a += 4) fn(as_word(a));
            };
            for (int g = 0; g < pat->count; g++)
                row_words(pat->rows[g], 64, [&](uint32_t *p) { e.store(p, ~fill); });
            for (int v = 0; v < nv; v++) row_words(victims[v], 4096, [&](uint32_t *p) { e.store(p, fill); });
            e.wbinvd();
            uint64_t reps = pat->total_acts / nlist;
            if (reps < 1) reps = 1;
            if (!precise && reps > 64) reps = 64;
            if (precise) {
                uint64_t sum = 0;
                for (int i = 0; i < 32; i++) sum += rh_probe_cycles(e, precise, as_word(base));
                uint64_t avg = sum / 32;
                for (int i = 0; i < 4096; i++)
                    if (rh_probe_cycles(e, precise, as_word(base)) > 2 * avg + 64) break;
            }
            rh_hammer_seq(e, precise, list, nlist, reps);
            for (int v = 0; v < nv; v++)
                row_words(victims[v], 4096, [&](uint32_t *p) {
                    uint32_t got = e.load(p);
                    if (got != fill) e.report(p, fill, got, false);
                });
        }
        if (e.bailing() || !timed) break;
        if (e.tsc() - t0 >= budget) break;
    }
}

template <class E>
int test_rowhammer(E &e, int my_cpu, int seconds)
{
    bool precise = e.has_clflush_sse2();
    e.rh_set_precise(precise);
    uint64_t total = 0;
    for (int i = 0; i < e.segments(); i++)
        total += (uint64_t)(as_addr(e.segment(i).end) - as_addr(e.segment(i).start)) + 4;
    if (e.segments() == 0 || total < 4) {
        if (my_cpu < 0) return RH_SLICES;
        for (int i = 1; i <= RH_SLICES; i++) {
            e.tick(my_cpu);
            if (e.bailing()) return i;
        }
        return RH_SLICES;
    }
    int secs = seconds < 1 ? 1 : seconds;
    if (e.master(my_cpu)) e.show_rowhammer(precise ? "hammer" : "coarse", secs);
    if (my_cpu < 0) return RH_SLICES;

    uint32_t *a0 = e.segment(0).start;
    uint32_t dist = precise ? rh_calibrate(e, a0, as_addr(e.segment(0).end)) : 0;
    int acts = 64;
    uint32_t rate = e.tsc_rate();
    if (precise && rate) {
        uint64_t sum = 0;
        for (int i = 0; i < 64; i++) sum += rh_probe_cycles(e, precise, a0);
        acts = rh_acts_per_refresh(rate, e.ddr5(), sum < 64 ? 1 : sum / 64);
    }
    uint64_t budget = rh_slice_budget(secs, rate);
    bool timed = e.has_tsc() && rate != 0 && budget != 0;
    uint32_t seed = ((uint32_t)(e.pass() + 1) * 0x9E3779B1u) ^ ((uint32_t)(my_cpu + 1) << 8);

    for (int j = 1; j <= RH_SLICES; j++) {
        uint64_t target = (uint64_t)(j - 1) * (total >> 6) + (total >> 7);
        int ent = 0;
        for (;; ent++) {
            uint64_t size = (uint64_t)(as_addr(e.segment(ent).end) - as_addr(e.segment(ent).start)) + 4;
            if (target < size || ent == e.segments() - 1) break;
            target -= size;
        }
        uintptr_t lo = as_addr(e.segment(ent).start), hi = as_addr(e.segment(ent).end);
        uintptr_t base = (lo + (uintptr_t)target) & ~(uintptr_t)63;
        if (base < lo) base = lo;
        rh_hammer_slice(e, precise, dist, acts, base, hi, seed, j, timed, budget);
        e.tick(my_cpu);
        if (e.bailing()) return j;
    }
    return RH_SLICES;
}
