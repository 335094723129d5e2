// Memory traffic of the image's own test code, natively on the host.
//
// Each test runs over one buffer on one thread and on all allowed CPUs
// (threads stand in for CPUs, one pinned to each CPU, with calculate_chunk's
// shares and real barriers at every tick and flush), and its traffic (bytes
// read + written per second) is set against its limit: the time the host's
// best loop for each phase of the test (non-temporal fill, read,
// read-compare-write, copy, one word in 20 stored or read, each measured in
// the same run) would take for
// the test's own mix of phases, plus the pauses the test itself makes (bus
// stress waits 1.5 ms every 2 MiB per half in odd rounds). The moving
// inversions tests are also run with the plain 32-bit loops the image uses
// on a processor without SSE2.
//
// The figures that speak for the image come from testing/bench/run_bandwidth.sh,
// which builds this program with -m32 and the Makefile's code generation for
// the test loops (and -O3 -march=native for the reference loops). The CMake
// build (64-bit, ordinary flags) is a quick look only.
//
//   bandwidth_bench [--mib N] [--threads N] [--reps N] [--tests 3,5,...] [--phases]
//
// --phases also times the phases of the tests that list them (the time
// between the test's cache flushes, on the first thread), each against the
// host's loop for that phase alone.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bandwidth_env.h"
#include "tests/wide.h"

#ifndef KV_BENCH_SPLIT
#include "bandwidth_loops.cpp"
#include "bandwidth_ref.cpp"
#endif

namespace {

// The last two: one word in every MODULO_N stored or read, their rates in
// the buffer's bytes passed over per second.
enum phase { PH_FILL, PH_READ, PH_RCW, PH_COPY, PH_STORE_EVERY, PH_READ_EVERY, PH_COUNT };
const char *const PHASE_NAMES[PH_COUNT] = {"fill", "read", "read-compare-write", "copy", "one word in 20 stored",
                                           "one word in 20 read"};
constexpr size_t MODULO_N = 20;

// A phase of a test: from one cache flush of the test to the next (or from
// its start, or to its end), the host loop that is its limit and its
// traffic in buffer sizes.
struct test_phase {
    const char *name;
    phase loop;
    double mix;
};
const test_phase RNG_PHASES[] = {{"fill", PH_FILL, 1}, {"upward check", PH_RCW, 2}, {"downward check", PH_RCW, 2}};

struct bench_row {
    int number;               // the test's number (--tests)
    const char *name;
    bool has_scalar;          // also run with the 32-bit loops
    bool has_avx2;            // has AVX2 kernels besides the SSE2 ones
    double mix[PH_COUNT];     // bytes read + written per phase, in buffer sizes
    double cost[PH_COUNT];    // what each phase's loop moves for it, when that is not mix
    const test_phase *phases; // its phases between flushes (--phases), or none
    size_t phase_count;
};

// The traffic of each test over a buffer of b bytes, by phase, counted in
// the bytes the test reads and writes. Bus stress, rounds 0 to 3: every round
// fills both halves (b), round 0 checks one half (2 x b / 2 read and
// written), the others both (2 b). Block move: four moves of two half-block
// copies each. Modulo 20 writes and reads words scattered over the lines:
// the targets (b / 20) and twice the other 19 of every 20 words are written,
// the targets read.
//
// The limit of a phase is what the memory does for it: a store to part of
// a 64-byte line costs the read of the line and its write, as in the
// read-compare-write loop, so modulo 20's interference, which leaves a word
// in 4 of every 5 lines, costs two read-compare-writes of the buffer. Its
// targets, one word in 20, are not counted by lines: stored one in 80 bytes
// they took longer than a read-compare-write of every line, the prefetchers
// fetching the lines between them too, so the host's own loop over one word
// in 20 is their limit.
const bench_row ROWS[BT_COUNT] = {
    {1, "own address (1)", false, false, {1, 1, 0, 0}},
    {3, "bus stress (3), 4 rounds", true, true, {4, 0, 7, 0}},
    {4, "mov. inv. 1s&0s (4), 2 iter", true, false, {1, 0, 8, 0}},
    {5, "mov. inv. random (5)", true, true, {1, 0, 4, 0}, {}, RNG_PHASES, 3},
    {9, "mov. inv. 32 bit (9), 1 offset", true, false, {1, 0, 4, 0}},
    // Targets: one word in 20 stored over the buffer; interference: every
    // line read and written twice (2 x 2 b); check: one word in 20 read.
    {7, "modulo 20 (7), 1 offset", false, true, {1.0 / 20 + 2 * 19.0 / 20, 1.0 / 20, 0, 0}, {0, 0, 4, 0, 1, 1}},
    {8, "block move (8), 4 iter", true, false, {1, 1, 0, 8}},
    {10, "bit fade (10), 1s", false, false, {1, 1, 0, 0}},
    {10, "bit fade (10), random", false, true, {1, 1, 0, 0}},
};

double traffic(const bench_row &r)
{
    double t = 0;
    for (double m : r.mix) t += m;
    return t;
}

std::atomic<long> errors{0};
std::vector<int> allowed_cpus;

// Sense-reversing spin barrier for bench_threads threads.
std::atomic<int> bar_count{0};
std::atomic<int> bar_sense{0};

thread_local long delays_us = 0;
std::atomic<long> max_delays_us{0};

using clk = std::chrono::steady_clock;

// The first thread's times of the last timed run: its start, each flush
// (bench_phase_mark) and its end.
constexpr int MAX_MARKS = 16;
long long run_marks[MAX_MARKS + 2];
int run_mark_count = 0;

void pin_to(int c)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(allowed_cpus[(size_t)c % allowed_cpus.size()], &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs fn(cpu) on every thread, each pinned to its own CPU, between two
// barriers; returns seconds. max_delays_us holds the longest pause total of
// any thread afterwards.
template <class F>
double timed_run(int threads, F &&fn)
{
    bench_threads = threads;
    max_delays_us = 0;
    std::atomic<long long> t0{0}, t1{0};
    std::vector<std::thread> pool;
    for (int c = 0; c < threads; c++)
        pool.emplace_back([&, c] {
            pin_to(c);
            delays_us = 0;
            bench_barrier();
            if (c == 0) {
                t0 = clk::now().time_since_epoch().count();
                run_marks[0] = t0;
                run_mark_count = 1;
            }
            bench_barrier();
            fn(c);
            bench_barrier();
            if (c == 0) {
                t1 = clk::now().time_since_epoch().count();
                run_marks[run_mark_count++] = t1;
            }
            long d = delays_us, m = max_delays_us;
            while (d > m && !max_delays_us.compare_exchange_weak(m, d)) {
            }
        });
    for (auto &t : pool) t.join();
    return (double)(t1 - t0) * clk::period::num / clk::period::den;
}

void share_of(int cpu, uint32_t **p, size_t *n)
{
    bench_env e;
    uintptr_t s, t;
    e.chunk(&s, &t, cpu, 0, 64);
    *p = (uint32_t *)s;
    *n = t >= s ? (t - s) / 4 + 1 : 0;
}

// Best rate (bytes of traffic per second) of each phase's host loops.
void measure_limits(int threads, int reps, double bytes, double rate[PH_COUNT])
{
    static std::atomic<uint32_t> sink;
    for (int k = 0; k < PH_COUNT; k++) rate[k] = 0;
    for (int r = 0; r < reps; r++) {
        for (int variant = 0; variant < 2; variant++) {
            double t = timed_run(threads, [variant](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                (variant ? ref_fill_cached : ref_fill_stream)(p, n, 0x5A5A5A5A);
            });
            rate[PH_FILL] = std::max(rate[PH_FILL], bytes / t);
            t = timed_run(threads, [variant](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                (variant ? ref_copy_cached : ref_copy_stream)(p + n / 2, p, n / 2);
            });
            rate[PH_COPY] = std::max(rate[PH_COPY], bytes / t);
        }
        double t;
        for (int variant = 0; variant < 2; variant++) {
            t = timed_run(threads, [variant](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                sink ^= (variant ? ref_read_lines : ref_read)(p, n);
            });
            rate[PH_READ] = std::max(rate[PH_READ], bytes / t);
        }
        for (int variant = 0; variant < 2; variant++) {
            t = timed_run(threads, [variant](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                sink ^= (uint32_t)(variant ? ref_read_compare_write_lines : ref_read_compare_write)(p, n, 0x5A5A5A5A,
                                                                                                   0x5A5A5A5A);
            });
            rate[PH_RCW] = std::max(rate[PH_RCW], 2 * bytes / t);
        }
        t = timed_run(threads, [](int c) {
            uint32_t *p;
            size_t n;
            share_of(c, &p, &n);
            ref_store_every(p, n, MODULO_N, 0x5A5A5A5A);
        });
        rate[PH_STORE_EVERY] = std::max(rate[PH_STORE_EVERY], bytes / t);
        t = timed_run(threads, [](int c) {
            uint32_t *p;
            size_t n;
            share_of(c, &p, &n);
            sink ^= ref_read_every(p, n, MODULO_N);
        });
        rate[PH_READ_EVERY] = std::max(rate[PH_READ_EVERY], bytes / t);
    }
}

// The host's load average (other work on a shared machine), or nothing.
void print_load(const char *when)
{
    FILE *f = fopen("/proc/loadavg", "r");
    double one = 0;
    if (!f) return;
    if (fscanf(f, "%lf", &one) == 1) printf("Load average %s: %.1f.\n", when, one);
    fclose(f);
}

}  // namespace

int bench_threads = 1;
vm_map_entry bench_segment;

void bench_barrier()
{
    if (bench_threads == 1) return;
    int sense = bar_sense.load(std::memory_order_relaxed);
    if (bar_count.fetch_add(1, std::memory_order_acq_rel) == bench_threads - 1) {
        bar_count.store(0, std::memory_order_relaxed);
        bar_sense.store(sense ^ 1, std::memory_order_release);
    } else {
        while (bar_sense.load(std::memory_order_acquire) == sense) __builtin_ia32_pause();
    }
}

void bench_report(uint32_t *, uint32_t, uint32_t) { errors++; }

void bench_phase_mark(int cpu)
{
    if (cpu <= 0 && run_mark_count >= 1 && run_mark_count <= MAX_MARKS)
        run_marks[run_mark_count++] = clk::now().time_since_epoch().count();
}

void bench_delay_us(uint32_t us)
{
    delays_us += us;
    auto end = clk::now() + std::chrono::microseconds(us);
    while (clk::now() < end) __builtin_ia32_pause();
}

int main(int argc, char **argv)
{
    size_t mib = 1024;
    int reps = 3, all = 0;
    bool phases = false;
    std::vector<int> only;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mib") && i + 1 < argc) mib = strtoul(argv[++i], 0, 0);
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) all = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc) reps = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--phases")) phases = true;
        else if (!strcmp(argv[i], "--tests") && i + 1 < argc)
            for (char *t = strtok(argv[++i], ","); t; t = strtok(0, ",")) only.push_back(atoi(t));
        else {
            fprintf(stderr, "usage: %s [--mib N (default 1024)] [--threads N] [--reps N] [--tests 3,5,...] [--phases]\n",
                    argv[0]);
            return 2;
        }
    }
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) allowed_cpus.push_back(c);
    if (all < 1) all = (int)allowed_cpus.size();
    setvbuf(stdout, 0, _IOLBF, 0);
    size_t bytes = mib << 20;
    void *mem = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        fprintf(stderr, "cannot map %zu MiB\n", mib);
        return 1;
    }
    madvise(mem, bytes, MADV_HUGEPAGE);
    memset(mem, 0, bytes);
    uint32_t *buf = (uint32_t *)mem;
    bench_segment = {0, buf, buf + bytes / 4 - 1, 0};
    printf("Buffer %zu MiB, %zu-bit code, best of %d runs, threads pinned to CPUs", mib, sizeof(void *) * 8, reps);
    for (size_t i = 0; i < allowed_cpus.size() && i < (size_t)all; i++) printf("%s%d", i ? "," : " ", allowed_cpus[i]);
    printf(".\nGB/s = 1e9 bytes read + written per second. Limit: the host's best loop for each phase of the\n"
           "test, weighted by the test's own mix of phases, plus the test's own pauses.\n");

    const int tier = wide_detect();
    std::vector<int> thread_counts = {1};
    if (all > 1) thread_counts.push_back(all);
    for (int threads : thread_counts) {
        printf("\n");
        print_load("before");
        printf("%d thread%s. Limits measured before each run of a test; / limit: best rate against best limit,\n"
               "median: the median of the runs' rates each against the limit measured just before it.\n",
               threads, threads > 1 ? "s" : "");
        printf("| test | loops | GB/s | limit GB/s | / limit | median | pauses s |\n|---|---|---:|---:|---:|---:|---:|\n");
        double seen_rate[PH_COUNT] = {};
        for (int test = 0; test < BT_COUNT; test++) {
            const bench_row &row = ROWS[test];
            if (!only.empty() && std::find(only.begin(), only.end(), row.number) == only.end()) continue;
            double b = (double)bytes, moved = traffic(row) * b;
            bool by_lines = false;
            for (double c : row.cost) by_lines |= c != 0;
            // The loops the image would choose here first, then the others
            // it has for processors without AVX2 or without SSE2.
            for (int mode = tier; mode >= 0; mode--) {
                if (mode == 0 && !row.has_scalar) continue;
                if (mode == 1 && tier == 2 && !row.has_avx2) continue;
                double best = 0, best_limit = 0, pause = 0;
                std::vector<double> ratios;
                const size_t np = phases ? row.phase_count : 0;
                std::vector<double> ph_best(np), ph_limit(np);
                std::vector<std::vector<double>> ph_ratios(np);
                bool ph_seen = true;
                for (int r = 0; r < reps; r++) {
                    double rate[PH_COUNT];
                    measure_limits(threads, 1, b, rate);
                    for (int k = 0; k < PH_COUNT; k++) seen_rate[k] = std::max(seen_rate[k], rate[k]);
                    wide_mode = mode;
                    double t = timed_run(threads, [test](int c) { bench_run_test(test, c); });
                    wide_mode = -1;
                    if (np && run_mark_count == (int)np + 1) {
                        for (size_t k = 0; k < np; k++) {
                            const test_phase &ph = row.phases[k];
                            double secs = (double)(run_marks[k + 1] - run_marks[k]) * clk::period::num / clk::period::den;
                            double r = ph.mix * b / secs, lim = rate[ph.loop];
                            ph_best[k] = std::max(ph_best[k], r);
                            ph_limit[k] = std::max(ph_limit[k], lim);
                            ph_ratios[k].push_back(r / lim);
                        }
                    } else if (np) {
                        ph_seen = false;
                    }
                    double p = (double)max_delays_us.load() / 1e6, limit_time = p;
                    for (int k = 0; k < PH_COUNT; k++) limit_time += (by_lines ? row.cost[k] : row.mix[k]) * b / rate[k];
                    ratios.push_back((moved / t) / (moved / limit_time));
                    best_limit = std::max(best_limit, moved / limit_time);
                    if (moved / t > best) {
                        best = moved / t;
                        pause = p;
                    }
                }
                std::sort(ratios.begin(), ratios.end());
                const char *loops = mode == 2 ? (row.has_avx2 ? "AVX2" : "SSE2") : mode == 1 ? "SSE2" : "32-bit";
                printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", row.name, loops, best / 1e9,
                       best_limit / 1e9, best / best_limit, ratios[ratios.size() / 2], pause);
                if (np && !ph_seen) printf("| (phases: a run did not flush %zu times) | | | | | | |\n", np - 1);
                for (size_t k = 0; np && ph_seen && k < np; k++) {
                    std::sort(ph_ratios[k].begin(), ph_ratios[k].end());
                    printf("| - %s (against %s) | %s | %.2f | %.2f | %.2f | %.2f | |\n", row.phases[k].name,
                           PHASE_NAMES[row.phases[k].loop], loops, ph_best[k] / 1e9, ph_limit[k] / 1e9,
                           ph_best[k] / ph_limit[k], ph_ratios[k][ph_ratios[k].size() / 2]);
                }
            }
        }
        printf("Host loops, best seen:");
        for (int k = 0; k < PH_COUNT; k++) printf("%s %s %.2f GB/s", k ? "," : "", PHASE_NAMES[k], seen_rate[k] / 1e9);
        printf("\n");
        print_load("after");
    }
    if (errors) printf("\n%ld errors reported (memory or code fault!)\n", (long)errors);
    munmap(mem, bytes);
    return 0;
}
