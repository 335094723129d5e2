// Bus stress (test 3): short alternating bursts of lane-generator writes to
// one half of each share and checking reads of the other.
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
#include "tests/wide.h"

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
        test_share sh = share_of(e, my_cpu, i, 16);
        if (sh.none()) {
            if (test_idle_tick(e, my_cpu)) return ticks;
            continue;
        }
        share_split sp = split_share(sh.start, sh.end);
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
        lane_stop st;
        if constexpr (env_wide<E>()) {
            if (wide_available() && !checking && !pause) {
                // Nothing to check and no pauses: the bursts are one fill.
                lanes_fill(e, &a, fill_p, fill_n, false);
                fdone = fill_n;
            }
            // Whole steps (a burst filled, a burst checked) up to the next pause.
            while (wide_available() && checking) {
                size_t full = (fill_n - fdone < check_n - cdone ? fill_n - fdone : check_n - cdone) / (size_t)burst;
                if (pause && full > (size_t)(pause - steps)) full = (size_t)(pause - steps);
                if (full == 0) break;
                size_t done = wide_bus_steps(&a, fill_p + 4 * fdone, &b, check_p + 4 * cdone, full, (size_t)burst, &st);
                fdone += done * (size_t)burst;
                cdone += done * (size_t)burst;
                if (st.runs) {
                    // The fill of the next step is done, its check stopped.
                    fdone += (size_t)burst;
                    cdone += lanes_finish_fwd(e, &b, check_p + 4 * cdone, st, false, false);
                    done++;
                }
                steps += (int)done;
                if (pause && steps == pause) {
                    steps = 0;
                    e.delay_us(1500);
                }
            }
        }
        while (fdone < fill_n || cdone < check_n) {
            if (fdone < fill_n) {
                size_t n = fill_n - fdone < (size_t)burst ? fill_n - fdone : (size_t)burst;
                lanes_fill(e, &a, fill_p + 4 * fdone, n, false);
                fdone += n;
            }
            if (cdone < check_n) {
                size_t n = check_n - cdone < (size_t)burst ? check_n - cdone : (size_t)burst;
                lanes_check_fwd(e, &b, check_p + 4 * cdone, n, false, false, &st);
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
