// Rowhammer (test 11): hammering aggressor rows with fixed and fuzzed
// patterns and checking the rows around them.
//
// Every test is written once over an environment E (tests/mem_access.h):
// tests/tests.cpp instantiates it for the image, the host tests run it over a
// simulated memory with injected faults. my_cpu -1 means count only: no
// memory access, no display, no tick, no flush; the function then returns the
// ticks the same call would make.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tests/rowhammer_patterns.h"
#include "tests/walk.h"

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
