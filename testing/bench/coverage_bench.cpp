// Fault coverage of the twelve tests over a simulated memory.
//
// For every test (with the test table's iteration counts of a full pass) the
// bench runs the test over a memory with many cell faults of every class at
// random places (fixed seed), over one memory per address fault, and over a
// fault-free memory. A cell fault counts as detected when an error is
// reported at its (victim) word; an address fault when the test reports
// anything at all (the fault-free run shows that the test is otherwise
// silent). It prints one Markdown table; it asserts nothing.
//
//   build/host/coverage_bench [--mib N] [--faults N] [--seed S] [--tests 0,1,...]

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_memory.h"
#include "tests/addr_tests.h"
#include "tests/bit_fade.h"
#include "tests/block_move.h"
#include "tests/bus_stress.h"
#include "tests/lanes.h"
#include "tests/modulo_n.h"
#include "tests/mov_inv.h"
#include "tests/rowhammer.h"

static const char *const TEST_NAMES[12] = {
    "Address test, walking ones", "Address test, own address", "Address test, own address + window",
    "Bus stress", "Moving inversions, 1s & 0s", "Moving inversions, random", "Moving inversions, 8 bit",
    "Modulo 20, random", "Block move", "Moving inversions, 32 bit", "Bit fade, 0s, 1s, random",
    "Rowhammer",
};

// Runs one test as run_test dispatches it, one CPU, in a later pass.
static void run_one(sim_env &e, int test)
{
    e.pass_num = 1;
    switch (test) {
    case 0: test_addr_walk1(e, 0); break;
    case 1: test_own_addr1(e, 0); break;
    case 2:
        test_own_addr2(e, 0, 0);
        test_own_addr2(e, 0, 1);
        break;
    case 3:
        for (int r = 0; r < 32; r++) test_bus_stress(e, 0, r);
        break;
    case 4:
        test_mov_inv_fixed(e, 0, 6, 0, 0xFFFFFFFF);
        test_mov_inv_fixed(e, 0, 6, 0xFFFFFFFF, 0);
        break;
    case 5:
        for (int i = 0; i < 128; i++) {
            e.seed_value = 0x9E3779B9u * (uint32_t)(i + 1);
            test_mov_inv_rng(e, 0, i % 4 == 3);
        }
        break;
    case 6:
        for (uint32_t p = 0x80808080u, k = 0; k < 8; k++, p >>= 1) {
            test_mov_inv_fixed(e, 0, 3, p, ~p);
            test_mov_inv_fixed(e, 0, 3, ~p, p);
        }
        break;
    case 7: {
        uint32_t seed = e.time_seed() * 0x87654321u;
        for (int round = 0; round < 8; round++)
            for (int off = 0; off < 20; off++) {
                seed = xorshift32(seed);
                test_modulo_n(e, 0, 2, seed, ~seed, 20, off);
                test_modulo_n(e, 0, 2, ~seed, seed, 20, off);
            }
        break;
    }
    case 8: test_block_move(e, 0, 81); break;
    case 9:
        for (int off = 0; off < 32; off++) {
            test_mov_inv_walk1(e, 0, 1, off, false);
            test_mov_inv_walk1(e, 0, 1, off, true);
        }
        break;
    case 10:
        for (int s = 0; s < 12; s++) test_bit_fade(e, 0, s, 120);
        break;
    case 11: test_rowhammer(e, 0, 24); break;
    }
}

enum fault_class {
    FC_STUCK, FC_TRANSITION, FC_CFIN_NEAR, FC_CFIN_FAR, FC_CFID_NEAR, FC_CFID_FAR, FC_RETENTION, FC_DISTURB,
    FC_ADDR_STUCK0, FC_ADDR_STUCK1, FC_ADDR_SHORT, FC_ALIAS, FC_COUNT
};
static const char *const CLASS_NAMES[FC_COUNT] = {
    "stuck-at", "transition", "CF inv near", "CF inv far", "CF idem near", "CF idem far", "retention",
    "disturb", "addr line 0", "addr line 1", "addr short", "alias window",
};
constexpr int FIRST_ADDR_CLASS = FC_ADDR_STUCK0;
constexpr size_t ROW_BYTES = 0x8000;
constexpr uintptr_t BASE = 0x10000000;

struct cell_fault_rec {
    fault_class cls;
    size_t word;   // the word whose report counts
};

// Cell faults of every class at distinct random words.
static std::vector<cell_fault_rec> inject_cell_faults(sim_memory &m, int per_class, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::set<size_t> used;
    size_t words = m.words();
    auto pick = [&](size_t lo = 2, size_t hi = 0) {
        if (!hi) hi = words - 2;
        for (;;) {
            size_t w = lo + rng() % (hi - lo);
            if (used.count(w) || used.count(w - 1) || used.count(w + 1)) continue;
            used.insert(w);
            return w;
        }
    };
    std::vector<cell_fault_rec> out;
    for (int i = 0; i < per_class; i++) {
        size_t w = pick();
        m.add_stuck(w, rng() % 32, rng() % 2);
        out.push_back({FC_STUCK, w});
        w = pick();
        m.add_transition(w, rng() % 32, rng() % 2);
        out.push_back({FC_TRANSITION, w});
        for (int kind = 0; kind < 2; kind++) {
            coupling_kind ck = kind ? coupling_kind::IDEMPOTENT : coupling_kind::INVERSION;
            // Near: the neighbouring word, above or below.
            size_t v = pick();
            size_t a = rng() % 2 ? v + 1 : v - 1;
            used.insert(a);
            m.add_coupling(a, rng() % 32, v, rng() % 32, ck, rng() % 2, rng() % 2);
            out.push_back({kind ? FC_CFID_NEAR : FC_CFIN_NEAR, v});
            // Far: anywhere else.
            v = pick();
            a = pick();
            m.add_coupling(a, rng() % 32, v, rng() % 32, ck, rng() % 2, rng() % 2);
            out.push_back({kind ? FC_CFID_FAR : FC_CFIN_FAR, v});
        }
        w = pick();
        m.add_retention(w, rng() % 32, 10000000 + rng() % 90000000, rng() % 2);
        out.push_back({FC_RETENTION, w});
        w = pick();
        m.add_disturb(w, rng() % 32, 50000 + rng() % 150000, ROW_BYTES);
        out.push_back({FC_DISTURB, w});
    }
    return out;
}

// One address fault of a class, chosen from the run index.
static void inject_address_fault(sim_memory &m, int cls, int idx, std::mt19937 &rng, int addr_bits)
{
    int b = 2 + (int)(rng() % (uint32_t)(addr_bits - 2));
    int c = 2 + (int)(rng() % (uint32_t)(addr_bits - 2));
    if (c == b) c = b == 2 ? 3 : b - 1;
    size_t words = m.words();
    switch (cls) {
    case FC_ADDR_STUCK0: m.add_addr_stuck(b, 0); break;
    case FC_ADDR_STUCK1: m.add_addr_stuck(b, 1); break;
    case FC_ADDR_SHORT: m.add_addr_short(b, c, idx % 2 == 0); break;
    case FC_ALIAS: {
        size_t n = (size_t)1 << (8 + rng() % 6);   // 1 KiB to 32 KiB of words x4
        size_t from = rng() % (words - n), to = rng() % (words - n);
        m.add_alias(from, to, n);
        break;
    }
    }
}

struct result {
    int detected[FC_COUNT] = {};
    int injected[FC_COUNT] = {};
    long false_reports = 0;
    double seconds = 0;
};

int main(int argc, char **argv)
{
    size_t mib = 2;
    int per_class = 16, addr_runs = 3;
    uint32_t seed = 20261222;
    std::vector<int> tests;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mib") && i + 1 < argc) mib = strtoul(argv[++i], 0, 0);
        else if (!strcmp(argv[i], "--faults") && i + 1 < argc) per_class = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--addr-runs") && i + 1 < argc) addr_runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc) seed = strtoul(argv[++i], 0, 0);
        else if (!strcmp(argv[i], "--tests") && i + 1 < argc) {
            for (char *s = strtok(argv[++i], ","); s; s = strtok(0, ",")) tests.push_back(atoi(s));
        } else {
            fprintf(stderr, "usage: %s [--mib N] [--faults PER_CLASS] [--addr-runs N] [--seed S] [--tests 0,1,...]\n",
                    argv[0]);
            return 2;
        }
    }
    if (tests.empty())
        for (int t = 0; t < 12; t++) tests.push_back(t);
    const size_t bytes = mib << 20;
    int addr_bits = 0;
    while (((size_t)1 << addr_bits) < bytes) addr_bits++;

    // One job per test and memory: the cell-fault memory, each address
    // fault's memory, and the fault-free memory.
    struct job {
        int test, kind;   // kind: -1 cell faults, -2 fault-free, else address class
        int index;
    };
    std::vector<job> jobs;
    for (int t : tests) {
        jobs.push_back({t, -1, 0});
        for (int cls = FIRST_ADDR_CLASS; cls < FC_COUNT; cls++)
            for (int k = 0; k < addr_runs; k++) jobs.push_back({t, cls, k});
        jobs.push_back({t, -2, 0});
    }
    std::vector<result> res(12);
    std::vector<double> secs(jobs.size());
    std::mutex lock;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t j; (j = next++) < jobs.size();) {
            const job &jb = jobs[j];
            auto t0 = std::chrono::steady_clock::now();
            sim_memory m(BASE, bytes);
            sim_env e(m);
            e.add_segment(0, m.words());
            std::vector<cell_fault_rec> faults;
            if (jb.kind == -1) faults = inject_cell_faults(m, per_class, seed);
            if (jb.kind >= 0) {
                std::mt19937 rng(seed ^ (uint32_t)(jb.kind * 1000 + jb.index));
                inject_address_fault(m, jb.kind, jb.index, rng, addr_bits);
                e.error_cap = 1;
            }
            if (jb.kind == -2) e.error_cap = 16;
            run_one(e, jb.test);
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::lock_guard<std::mutex> g(lock);
            result &r = res[jb.test];
            r.seconds += dt;
            if (jb.kind == -1) {
                // Block move reports the first word of a pair that differs,
                // so a report at either word of the pair counts there.
                uintptr_t mask = jb.test == 8 ? ~(uintptr_t)4 : ~(uintptr_t)0;
                std::set<uintptr_t> hit;
                for (auto &x : e.errors) hit.insert(x.address & mask);
                for (auto &f : faults) {
                    r.injected[f.cls]++;
                    if (hit.count(m.addr_of(f.word) & mask)) r.detected[f.cls]++;
                }
            } else if (jb.kind >= 0) {
                r.injected[jb.kind]++;
                if (e.error_total) r.detected[jb.kind]++;
            } else {
                r.false_reports = (long)e.error_total + (long)m.out_of_range;
            }
        }
    };
    unsigned n = std::thread::hardware_concurrency();
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < (n ? n : 2); i++) pool.emplace_back(worker);
    for (auto &th : pool) th.join();

    printf("Fault coverage over %zu MiB of simulated memory, seed %u: %d faults per cell-fault class at random\n"
           "places (all in one memory), %d runs per address-fault class (one fault each). Each cell shows the\n"
           "share of injected faults detected.\n\n",
           mib, seed, per_class, addr_runs);
    printf("| # | test |");
    for (int c = 0; c < FC_COUNT; c++) printf(" %s |", CLASS_NAMES[c]);
    printf(" false reports | CPU s |\n|---|---|");
    for (int c = 0; c < FC_COUNT; c++) printf("---:|");
    printf("---:|---:|\n");
    for (int t : tests) {
        printf("| %d | %s |", t, TEST_NAMES[t]);
        for (int c = 0; c < FC_COUNT; c++) {
            const result &r = res[t];
            printf(" %d%% |", r.injected[c] ? 100 * r.detected[c] / r.injected[c] : 0);
        }
        printf(" %ld | %.1f |\n", res[t].false_reports, res[t].seconds);
    }
    return 0;
}
