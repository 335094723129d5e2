// Fault coverage of the twelve tests, and of one default pass, over a
// simulated memory.
//
// For every test (with the test table's iteration counts of a full pass) and
// for the default pass (the default tests one after the other over one
// memory) the bench runs over:
//   - a 2 MiB memory with many cell faults of every class at random places
//     (fixed seed): a cell fault counts as detected when an error is
//     reported at its (victim) word;
//   - one 2 MiB memory per address fault, and one module of several windows
//     (a machine of 8 GiB with a little RAM in each GiB) per decoder fault,
//     which the test sweeps window by window as the control loop does: such
//     a fault counts as detected when the test reports anything at all;
//   - both memories without faults, where every report is a false one.
// Then it runs rowhammer over the 2 MiB memory and over a window of 1 GiB,
// to show what share of a window it reaches. It prints Markdown tables; it
// asserts nothing.
//
//   build/host/coverage_bench [--mib N] [--faults PER_CLASS] [--addr-runs N] [--module-gib N] [--seed S]
//                             [--tests 0,1,...] [--threads N] [--no-window]

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

constexpr int NUM_TESTS = 12;
constexpr int PASS = NUM_TESTS;   // the default pass, as a thirteenth row
static const char *const TEST_NAMES[NUM_TESTS + 1] = {
    "Address test, walking ones", "Address test, own address", "Address test, own address + window",
    "Bus stress", "Moving inversions, 1s & 0s", "Moving inversions, random", "Moving inversions, 8 bit",
    "Modulo 20, random", "Block move", "Moving inversions, 32 bit", "Bit fade, 0s, 1s, random",
    "Rowhammer", "Default pass (0, 2-10)",
};
// The tests a pass runs by default: all but 1 and 11.
static const int DEFAULT_TESTS[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10};

static int stages_of(int test) { return test == 2 ? 2 : test == 10 ? 12 : 1; }

// One stage of a test over the current segments, as run_test dispatches it
// on one CPU in a later pass; it stops early once bail is set.
static void run_stage(sim_env &e, int test, int stage)
{
    e.pass_num = 1;
    switch (test) {
    case 0: test_addr_walk1(e, 0); break;
    case 1: test_own_addr1(e, 0); break;
    case 2: test_own_addr2(e, 0, stage); break;
    case 3:
        for (int r = 0; r < 32 && !e.bail_flag; r++) test_bus_stress(e, 0, r);
        break;
    case 4:
        test_mov_inv_fixed(e, 0, 6, 0, 0xFFFFFFFF);
        if (!e.bail_flag) test_mov_inv_fixed(e, 0, 6, 0xFFFFFFFF, 0);
        break;
    case 5:
        for (int i = 0; i < 128 && !e.bail_flag; i++) {
            e.seed_value = 0x9E3779B9u * (uint32_t)(i + 1);
            test_mov_inv_rng(e, 0, i % 4 == 3);
        }
        break;
    case 6:
        for (uint32_t p = 0x80808080u, k = 0; k < 8 && !e.bail_flag; k++, p >>= 1) {
            test_mov_inv_fixed(e, 0, 3, p, ~p);
            if (!e.bail_flag) test_mov_inv_fixed(e, 0, 3, ~p, p);
        }
        break;
    case 7: {
        uint32_t seed = e.time_seed() * 0x87654321u;
        for (int round = 0; round < 8; round++)
            for (int off = 0; off < 20 && !e.bail_flag; off++) {
                seed = xorshift32(seed);
                test_modulo_n(e, 0, 2, seed, ~seed, 20, off);
                if (!e.bail_flag) test_modulo_n(e, 0, 2, ~seed, seed, 20, off);
            }
        break;
    }
    case 8: test_block_move(e, 0, 81); break;
    case 9:
        for (int off = 0; off < 32 && !e.bail_flag; off++) {
            test_mov_inv_walk1(e, 0, 1, off, false);
            if (!e.bail_flag) test_mov_inv_walk1(e, 0, 1, off, true);
        }
        break;
    case 10: test_bit_fade(e, 0, stage, 120); break;
    case 11: test_rowhammer(e, 0, 24); break;
    }
}

// A whole test over a flat memory (one window), or the default pass.
static void run_flat(sim_env &e, int test)
{
    if (test == PASS) {
        for (int t : DEFAULT_TESTS)
            if (!e.bail_flag) run_flat(e, t);
        return;
    }
    for (int s = 0; s < stages_of(test) && !e.bail_flag; s++) run_stage(e, test, s);
}

// A whole test over a machine in windows, window by window as the control
// loop sweeps them: each stage over every window, and a test with more than
// one stage never in window 0.
static void run_windows(sim_env &e, int test)
{
    if (test == PASS) {
        for (int t : DEFAULT_TESTS)
            if (!e.bail_flag) run_windows(e, t);
        return;
    }
    for (int s = 0; s < stages_of(test); s++)
        for (int w = stages_of(test) > 1 ? 1 : 0; w < e.windows() && !e.bail_flag; w++)
            if (e.enter_window(w)) run_stage(e, test, s);
}

enum fault_class {
    // Cell faults, all in one memory.
    FC_STUCK, FC_TRANSITION, FC_CFIN_NEAR, FC_CFIN_FAR, FC_CFID_NEAR, FC_CFID_FAR, FC_RETENTION, FC_DISTURB,
    FC_CFIN_INTRA, FC_CFID_INTRA, FC_CFST_INTRA, FC_CFST_NEAR, FC_CFST_FAR, FC_NPSF, FC_INTERMITTENT, FC_WEAK,
    // One fault per memory: the flat memory's address lines ...
    FC_ADDR_STUCK0, FC_ADDR_STUCK1, FC_ADDR_SHORT, FC_ALIAS,
    // ... and the decoder of a module of several windows.
    FC_RANK, FC_BANK, FC_ROW_IN, FC_ROW_ACROSS, FC_COL_BIT,
    FC_COUNT
};
static const char *const CLASS_NAMES[FC_COUNT] = {
    "stuck-at", "transition", "CF inv near", "CF inv far", "CF idem near", "CF idem far", "retention",
    "disturb", "CF inv in word", "CF idem in word", "CF state in word", "CF state near", "CF state far",
    "NPSF", "intermittent read", "weak cell", "addr line 0", "addr line 1", "addr short", "alias window",
    "rank alias", "bank alias", "row bit in window", "row bit across windows", "column bit",
};
constexpr int FIRST_NEW_CELL_CLASS = FC_CFIN_INTRA;
constexpr int FIRST_ADDR_CLASS = FC_ADDR_STUCK0;
constexpr int FIRST_MODULE_CLASS = FC_RANK;
constexpr size_t DISTURB_ROW_BYTES = SIM_ROW_STRIDE;   // 32 KiB: the rows of one bank index
constexpr uintptr_t BASE = 0x10000000;
constexpr uint32_t INTERMITTENT_ONE_IN = 1000;
constexpr uint32_t WEAK_MIN = 1000, WEAK_MAX = 3500;

struct cell_fault_rec {
    fault_class cls;
    size_t word;   // the word whose report counts
};

// Cell faults of every class at distinct random words, none next to another.
static std::vector<cell_fault_rec> inject_cell_faults(sim_memory &m, int per_class, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::set<size_t> used;
    size_t words = m.words();
    const size_t stride = SIM_ROW_STRIDE / 4;
    auto free_at = [&](size_t w) { return !used.count(w) && !used.count(w - 1) && !used.count(w + 1); };
    auto pick = [&]() {
        for (;;) {
            size_t w = 2 + rng() % (words - 4);
            if (!free_at(w)) continue;
            used.insert(w);
            return w;
        }
    };
    auto two_bits = [&](int &a, int &b) {
        a = (int)(rng() % 32);
        do b = (int)(rng() % 32);
        while (b == a);
    };
    std::vector<cell_fault_rec> out;
    for (int i = 0; i < per_class; i++) {
        // The classes of the first table, drawn in the same order as ever,
        // so that its figures stay comparable from version to version.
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
        m.add_disturb(w, rng() % 32, 50000 + rng() % 150000, DISTURB_ROW_BYTES);
        out.push_back({FC_DISTURB, w});
    }
    for (int i = 0; i < per_class; i++) {
        // Two bits of one word: the aggressor above or below the victim.
        int a, b;
        size_t w = pick();
        two_bits(a, b);
        m.add_coupling(w, a, w, b, coupling_kind::INVERSION, rng() % 2, 0);
        out.push_back({FC_CFIN_INTRA, w});
        w = pick();
        two_bits(a, b);
        m.add_coupling(w, a, w, b, coupling_kind::IDEMPOTENT, rng() % 2, rng() % 2);
        out.push_back({FC_CFID_INTRA, w});
        w = pick();
        two_bits(a, b);
        m.add_state_coupling(w, a, rng() % 2, w, b, rng() % 2);
        out.push_back({FC_CFST_INTRA, w});
        // State coupling between words, near and far.
        size_t v = pick();
        size_t ag = rng() % 2 ? v + 1 : v - 1;
        used.insert(ag);
        m.add_state_coupling(ag, rng() % 32, rng() % 2, v, rng() % 32, rng() % 2);
        out.push_back({FC_CFST_NEAR, v});
        v = pick();
        ag = pick();
        m.add_state_coupling(ag, rng() % 32, rng() % 2, v, rng() % 32, rng() % 2);
        out.push_back({FC_CFST_FAR, v});
        // A cell with its four neighbours, none of them faulty.
        for (;;) {
            w = stride + 1 + rng() % (words - 2 * stride - 2);
            size_t col = w % SIM_ROW_WORDS;
            if (col < 2 || col + 2 >= SIM_ROW_WORDS) continue;
            if (!free_at(w) || !free_at(w - stride) || !free_at(w + stride) || !free_at(w - 1) || !free_at(w + 1))
                continue;
            break;
        }
        for (size_t n : {w, w - stride, w + stride, w - 1, w + 1}) used.insert(n);
        m.add_npsf(w, rng() % 32, rng() % 16, rng() % 2);
        out.push_back({FC_NPSF, w});
        w = pick();
        m.add_intermittent(w, rng() % 32, INTERMITTENT_ONE_IN);
        out.push_back({FC_INTERMITTENT, w});
        w = pick();
        m.add_weak(w, rng() % 32, WEAK_MIN + rng() % (WEAK_MAX - WEAK_MIN + 1));
        out.push_back({FC_WEAK, w});
    }
    return out;
}

// One address fault of the flat memory's class, chosen from the run index.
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

// The module: two ranks (the top address bit), four banks of 8 KiB rows
// (sim_memory.h), columns of 8 bytes. The machine keeps MODULE_PER_GIB of
// RAM at the start of every GiB, so the row bits within a window are bits
// 15 to 17 and those above (from 30 up to the rank bit) tell the windows
// apart; the row bits in between are the ones the small machine leaves out.
constexpr size_t MODULE_PER_GIB = 0x40000;
constexpr int MODULE_ROW_TOP = 18;   // log2(MODULE_PER_GIB)

static int rank_bit_of(int gib)
{
    int b = 30;
    while (((uint64_t)1 << (b + 1)) < ((uint64_t)gib << 30)) b++;
    return b;
}

static void inject_module_fault(sim_memory &m, int rank_bit, int cls, std::mt19937 &rng)
{
    switch (cls) {
    case FC_RANK:   // rank 1 answers for rank 0, or the other way round
        m.add_addr_stuck(rank_bit, rng() % 2);
        break;
    case FC_BANK: {
        uint64_t from = rng() % SIM_BANKS, to = (from + 1 + rng() % (SIM_BANKS - 1)) % SIM_BANKS;
        m.add_addr_remap(SIM_BANK_SHIFT, 2, from, to);
        break;
    }
    case FC_ROW_IN:
        m.add_addr_stuck(SIM_ROW_SHIFT + (int)(rng() % (MODULE_ROW_TOP - SIM_ROW_SHIFT)), rng() % 2);
        break;
    case FC_ROW_ACROSS:
        m.add_addr_stuck(30 + (int)(rng() % (uint32_t)(rank_bit - 30)), rng() % 2);
        break;
    case FC_COL_BIT:   // the column bits above a 64-byte burst
        m.add_addr_stuck(6 + (int)(rng() % 7), rng() % 2);
        break;
    }
}

static double thread_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct result {
    int detected[FC_COUNT] = {};
    int injected[FC_COUNT] = {};
    long false_flat = -1, false_module = -1;
    double seconds = 0;          // one run over the fault-free flat memory
    double reads_per_word = 0;   // loads of that run per word of the memory
};

// Rowhammer over one window: first over clean memory, marking every
// word the test reads (its victim checks, besides the few words it hammers
// and times), then with disturbance victims placed at random among those
// words; victims elsewhere it cannot find. The share of a window that a pass
// can find is the marked share times the share of the placed victims found.
// Untimed, every slice makes one attempt, as in the tables; timed, the clock
// of the simulation (3 GHz, 250 cycles per time-stamp read and 150 more per
// row activation, 50 ns) lets each slice repeat attempts for its 24 / 64 s.
struct window_figures {
    size_t words = 0, marked = 0, placed = 0, found = 0;
    int attempts = 0;   // of all slices (each fills its rows and writes back the caches once)
    double seconds = 0;
};

static window_figures rowhammer_window(uint32_t seed, int victims, size_t bytes, bool timed)
{
    window_figures r;
    double t0 = thread_cpu_seconds();
    auto run = [&](sim_memory &m, sim_env &e) {
        e.add_segment(0, m.words());
        if (timed) {
            e.rate = 3000000;
            e.tsc_step = 250;
            e.row_miss_cycles = 150;
        }
        // Activations counted (the clock needs them), never a flip.
        m.add_disturb(0, 0, ~0u, DISTURB_ROW_BYTES);
        run_flat(e, 11);
    };
    std::vector<bool> marks(bytes / 4);
    {
        sim_memory m(BASE, bytes);
        sim_env e(m);
        m.read_marks = &marks;
        run(m, e);
    }
    std::vector<size_t> checked;
    for (size_t w = 1; w < marks.size(); w++)
        if (marks[w]) checked.push_back(w);
    r.words = bytes / 4;
    r.marked = checked.size();
    std::mt19937 rng(seed);
    std::shuffle(checked.begin(), checked.end(), rng);
    if (checked.size() > (size_t)victims) checked.resize(victims);
    sim_memory m(BASE, bytes);
    sim_env e(m);
    for (size_t w : checked) m.add_disturb(w, rng() % 32, 50000 + rng() % 150000, DISTURB_ROW_BYTES);
    run(m, e);
    r.attempts = e.wbinvds;
    std::set<uintptr_t> hit;
    for (auto &x : e.errors) hit.insert(x.address);
    r.placed = checked.size();
    for (size_t w : checked) r.found += hit.count(m.addr_of(w));
    r.seconds = thread_cpu_seconds() - t0;
    return r;
}

static unsigned cpus_available()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return (unsigned)CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

enum extra_columns { EXTRA_FALSE_AND_TIME, EXTRA_READS, EXTRA_FALSE_MODULE };

static void print_table(const std::vector<int> &rows, const std::vector<result> &res, int first, int last,
                        extra_columns extra)
{
    printf("| # | test |");
    for (int c = first; c < last; c++) printf(" %s |", CLASS_NAMES[c]);
    switch (extra) {
    case EXTRA_FALSE_AND_TIME: printf(" false reports | CPU s |"); break;
    case EXTRA_READS: printf(" reads per word |"); break;
    case EXTRA_FALSE_MODULE: printf(" false reports in windows |"); break;
    }
    printf("\n|---|---|");
    for (int c = first; c < last; c++) printf("---:|");
    printf(extra == EXTRA_FALSE_AND_TIME ? "---:|---:|\n" : "---:|\n");
    for (int t : rows) {
        const result &r = res[t];
        if (t == PASS)
            printf("| | **%s** |", TEST_NAMES[t]);
        else
            printf("| %d | %s |", t, TEST_NAMES[t]);
        for (int c = first; c < last; c++)
            printf(t == PASS ? " **%d%%** |" : " %d%% |", r.injected[c] ? 100 * r.detected[c] / r.injected[c] : 0);
        switch (extra) {
        case EXTRA_FALSE_AND_TIME: printf(" %ld | %.1f |", r.false_flat, r.seconds); break;
        case EXTRA_READS:
            // Rowhammer's reads go to the few words it hammers.
            if (t == 11) printf(" - |");
            else printf(" %.0f |", r.reads_per_word);
            break;
        case EXTRA_FALSE_MODULE: printf(" %ld |", r.false_module); break;
        }
        printf("\n");
    }
    printf("\n");
}

int main(int argc, char **argv)
{
    size_t mib = 2;
    int per_class = 64, addr_runs = 6, module_gib = 8;
    uint32_t seed = 20261222;
    unsigned threads = cpus_available();
    bool window = true;
    std::vector<int> tests;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mib") && i + 1 < argc) mib = strtoul(argv[++i], 0, 0);
        else if (!strcmp(argv[i], "--faults") && i + 1 < argc) per_class = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--addr-runs") && i + 1 < argc) addr_runs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--module-gib") && i + 1 < argc) module_gib = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--seed") && i + 1 < argc) seed = strtoul(argv[++i], 0, 0);
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) threads = (unsigned)atoi(argv[++i]);
        else if (!strcmp(argv[i], "--no-window")) window = false;
        else if (!strcmp(argv[i], "--tests") && i + 1 < argc) {
            for (char *s = strtok(argv[++i], ","); s; s = strtok(0, ",")) tests.push_back(atoi(s));
        } else {
            fprintf(stderr,
                    "usage: %s [--mib N] [--faults PER_CLASS] [--addr-runs N] [--module-gib N] [--seed S]\n"
                    "       [--tests 0,1,...] [--threads N] [--no-window]\n",
                    argv[0]);
            return 2;
        }
    }
    if (module_gib < 4) module_gib = 4;
    if (threads < 1) threads = 1;
    if (tests.empty())
        for (int t = 0; t < NUM_TESTS; t++) tests.push_back(t);
    tests.push_back(PASS);
    const size_t bytes = mib << 20;
    int addr_bits = 0;
    while (((size_t)1 << addr_bits) < bytes) addr_bits++;
    const int rank_bit = rank_bit_of(module_gib);

    // One job per test (or the pass) and memory.
    enum { CELLS = -1, CLEAN_FLAT = -2, CLEAN_MODULE = -3, WINDOW = -4 };
    struct job {
        int test, kind;   // kind: one of the above, else the address fault's class
        int index;
    };
    std::vector<job> jobs;
    // The rowhammer windows: the table's memory, and 1 GiB without and with
    // the time budget.
    const size_t window_bytes[3] = {bytes, (size_t)1 << 30, (size_t)1 << 30};
    const bool window_timed[3] = {false, false, true};
    // Victims cost time at every activation of their neighbours: fewer in
    // the small window, whose rows each hold many of them.
    const int window_victims[3] = {256, 2048, 2048};
    if (window)
        for (int k : {2, 1, 0}) jobs.push_back({11, WINDOW, k});
    for (int t : tests) {   // the long runs first
        jobs.push_back({t, CELLS, 0});
        jobs.push_back({t, CLEAN_FLAT, 0});
        jobs.push_back({t, CLEAN_MODULE, 0});
    }
    for (int t : tests)
        for (int cls = FIRST_ADDR_CLASS; cls < FC_COUNT; cls++)
            for (int k = 0; k < addr_runs; k++) jobs.push_back({t, cls, k});
    std::stable_sort(jobs.begin(), jobs.end(), [](const job &a, const job &b) {
        return (a.test == PASS && a.kind < 0) > (b.test == PASS && b.kind < 0);
    });

    std::vector<result> res(NUM_TESTS + 1);
    window_figures wf[3];
    std::mutex lock;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t j; (j = next++) < jobs.size();) {
            const job &jb = jobs[j];
            if (jb.kind == WINDOW) {
                window_figures f =
                    rowhammer_window(seed, window_victims[jb.index], window_bytes[jb.index], window_timed[jb.index]);
                std::lock_guard<std::mutex> g(lock);
                wf[jb.index] = f;
                continue;
            }
            const bool windowed = jb.kind == CLEAN_MODULE || jb.kind >= FIRST_MODULE_CLASS;
            sim_memory m = windowed ? sim_memory(sim_windowed{}, (uint32_t)module_gib, MODULE_PER_GIB)
                                    : sim_memory(BASE, bytes);
            m.seed_random(seed);
            sim_env e(m);
            std::vector<cell_fault_rec> faults;
            if (jb.kind == CELLS) faults = inject_cell_faults(m, per_class, seed);
            if (jb.kind >= 0) {
                std::mt19937 rng(seed ^ (uint32_t)(jb.kind * 1000 + jb.index));
                if (windowed)
                    inject_module_fault(m, rank_bit, jb.kind, rng);
                else
                    inject_address_fault(m, jb.kind, jb.index, rng, addr_bits);
                e.error_cap = 1;
                e.bail_on_report = true;
            }
            if (jb.kind == CLEAN_FLAT || jb.kind == CLEAN_MODULE) e.error_cap = 16;
            double t0 = thread_cpu_seconds();
            if (windowed) {
                run_windows(e, jb.test);
            } else {
                e.add_segment(0, m.words());
                run_flat(e, jb.test);
            }
            double dt = thread_cpu_seconds() - t0;
            std::lock_guard<std::mutex> g(lock);
            result &r = res[jb.test];
            if (jb.kind == CELLS) {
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
            } else if (jb.kind == CLEAN_FLAT) {
                r.false_flat = (long)e.error_total + (long)m.out_of_range;
                r.seconds = dt;
                r.reads_per_word = (double)m.loads / (double)m.words();
            } else {
                r.false_module = (long)e.error_total + (long)m.out_of_range;
            }
        }
    };
    std::vector<std::thread> pool;
    timespec ts0, ts1;
    clock_gettime(CLOCK_MONOTONIC, &ts0);
    for (unsigned i = 0; i < threads; i++) pool.emplace_back(worker);
    for (auto &th : pool) th.join();
    clock_gettime(CLOCK_MONOTONIC, &ts1);
    timespec cpu;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);

    sim_memory machine(sim_windowed{}, (uint32_t)module_gib, MODULE_PER_GIB);
    printf("Fault coverage over %zu MiB of simulated memory, seed %u: %d faults per cell-fault class at random\n"
           "places (all in one memory), %d runs per address-fault class (one fault each, on the flat memory or\n"
           "on a machine of %d GiB in %d windows, %zu KiB of RAM in each GiB). Each cell shows the share of\n"
           "injected faults detected.\n\n",
           mib, seed, per_class, addr_runs, module_gib, sim_env(machine).windows(), MODULE_PER_GIB >> 10);
    std::vector<int> rows = tests;
    print_table(rows, res, 0, FIRST_NEW_CELL_CLASS, EXTRA_FALSE_AND_TIME);
    print_table(rows, res, FIRST_NEW_CELL_CLASS, FIRST_ADDR_CLASS, EXTRA_READS);
    print_table(rows, res, FIRST_ADDR_CLASS, FC_COUNT, EXTRA_FALSE_MODULE);
    if (window) {
        printf("Rowhammer over one window: the words it reads after hammering, the disturbance victims placed among\n"
               "them and found, the share of the window's cells found, and from it the chance that one pass flags a\n"
               "module with 1 to 10000 susceptible rows:\n\n"
               "| window | slices | attempts per slice | words read after hammering | victims placed | found |"
               " a cell of the window | 1 | 10 | 100 | 1000 | 10000 | CPU s |\n"
               "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
        for (int k = 0; k < 3; k++) {
            const window_figures &f = wf[k];
            double share = (double)f.marked / (double)f.words;
            double q = share * (f.placed ? (double)f.found / (double)f.placed : 0);
            printf("| %zu MiB | %s | %.1f | %zu (%.3f%%) | %zu | %zu (%.0f%%) | %.4f%% |", window_bytes[k] >> 20,
                   window_timed[k] ? "timed" : "one attempt each", f.attempts / (double)RH_SLICES, f.marked, 100 * share, f.placed,
                   f.found,
                   f.placed ? 100.0 * f.found / f.placed : 0.0, 100 * q);
            for (double n : {1.0, 10.0, 100.0, 1000.0, 10000.0}) printf(" %.1f%% |", 100 * (1 - std::pow(1 - q, n)));
            printf(" %.1f |\n", f.seconds);
        }
        printf("\n");
    }
    printf("Bench: %.1f s on %u threads, %.1f CPU s.\n", (ts1.tv_sec - ts0.tv_sec) + (ts1.tv_nsec - ts0.tv_nsec) * 1e-9,
           threads, cpu.tv_sec + cpu.tv_nsec * 1e-9);
    return 0;
}
