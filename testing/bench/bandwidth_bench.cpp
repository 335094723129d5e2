// Memory traffic of the image's own test code, natively on the host.
//
// Each test runs over one buffer on one thread and on all cores (threads
// stand in for CPUs, with calculate_chunk's shares and real barriers at every
// tick and flush), and prints its traffic (bytes read + written per second)
// beside the host's own fill, read and read-compare-write loops measured in
// the same run, as ratios. The moving-inversions tests are run with the
// vector kernels chosen at run time and with the plain 32-bit loops.
//
// The figures that speak for the image come from testing/bench/run_bandwidth.sh,
// which builds this program with -m32 and the image's code generation for
// the test loops (and -O3 -march=native for the reference loops). The CMake
// build (64-bit, ordinary flags) is a quick look only.
//
//   bandwidth_bench [--mib N] [--threads N] [--reps N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bandwidth_env.h"
#include "tests/wide.h"

#ifndef KV_BENCH_SPLIT
#include "bandwidth_loops.cpp"
#include "bandwidth_ref.cpp"
#endif

const char *const bench_test_names[BT_COUNT] = {
    "own address (1)", "bus stress (3), 4 rounds", "mov. inv. 1s&0s (4), 2 iter", "mov. inv. random (5)",
    "mov. inv. 32 bit (9), 1 offset", "modulo 20 (7), 1 offset", "block move (8), 4 iter", "bit fade (10) fill+check",
};

double bench_test_traffic(int test, double b)
{
    switch (test) {
    case BT_OWN_ADDR: return 2 * b;
    case BT_BUS: return 2 * b + 3 * 3 * b;   // round 0 checks no upper half
    case BT_FIXED: return (1 + 4 * 2) * b;
    case BT_RNG: return 5 * b;
    case BT_WALK1: return 5 * b;
    case BT_MODULO: return b / 20 + 2 * b * 19 / 20 + b / 20;
    case BT_BLOCK_MOVE: return b + 4 * 2 * b + b;
    case BT_FADE: return 2 * b;
    }
    return 0;
}

int bench_threads = 1;
vm_map_entry bench_segment;
static std::atomic<long> bench_errors{0};

// Sense-reversing spin barrier for bench_threads threads.
static std::atomic<int> bar_count{0};
static std::atomic<int> bar_sense{0};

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

void bench_report(uint32_t *, uint32_t, uint32_t) { bench_errors++; }

using clk = std::chrono::steady_clock;

// Runs fn(cpu) on every thread between two barriers; returns seconds.
template <class F>
static double timed_run(int threads, F &&fn)
{
    bench_threads = threads;
    std::atomic<long long> t0{0}, t1{0};
    std::vector<std::thread> pool;
    for (int c = 0; c < threads; c++)
        pool.emplace_back([&, c] {
            bench_barrier();
            if (c == 0) t0 = clk::now().time_since_epoch().count();
            bench_barrier();
            fn(c);
            bench_barrier();
            if (c == 0) t1 = clk::now().time_since_epoch().count();
        });
    for (auto &t : pool) t.join();
    return (double)(t1 - t0) * clk::period::num / clk::period::den;
}

static void share_of(int cpu, uint32_t **p, size_t *n)
{
    bench_env e;
    uintptr_t s, t;
    e.chunk(&s, &t, cpu, 0, 16);
    *p = (uint32_t *)s;
    *n = t >= s ? (t - s) / 4 + 1 : 0;
}

int main(int argc, char **argv)
{
    size_t mib = 1024;
    int all = (int)std::thread::hardware_concurrency(), reps = 3;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--mib") && i + 1 < argc) mib = strtoul(argv[++i], 0, 0);
        else if (!strcmp(argv[i], "--threads") && i + 1 < argc) all = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc) reps = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--mib N (default 1024)] [--threads N] [--reps N]\n", argv[0]);
            return 2;
        }
    }
    if (all < 1) all = 1;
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
    printf("Buffer %zu MiB, %zu-bit code, best of %d runs; GB/s = 1e9 bytes read + written per second.\n", mib,
           sizeof(void *) * 8, reps);

    for (int threads : {1, all}) {
        if (threads == all && all == 1) break;
        double ref[4] = {0, 0, 0, 0};
        for (int r = 0; r < reps; r++) {
            double b = (double)bytes;
            double t = timed_run(threads, [](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                ref_fill(p, n, 0x5A5A5A5A);
            });
            ref[0] = std::max(ref[0], b / t);
            static std::atomic<uint32_t> sink;
            t = timed_run(threads, [](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                sink ^= ref_read(p, n);
            });
            ref[1] = std::max(ref[1], b / t);
            t = timed_run(threads, [](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                sink ^= (uint32_t)ref_read_compare_write(p, n, 0x5A5A5A5A, 0x5A5A5A5A);
            });
            ref[2] = std::max(ref[2], 2 * b / t);
            // Copy the lower half of each share to its upper half.
            t = timed_run(threads, [](int c) {
                uint32_t *p;
                size_t n;
                share_of(c, &p, &n);
                ref_copy(p + n / 2, p, n / 2);
            });
            ref[3] = std::max(ref[3], b / t);
        }
        printf("\n%d thread%s. Host loops: fill %.2f GB/s, read %.2f GB/s, read-compare-write %.2f GB/s, "
               "copy %.2f GB/s\n",
               threads, threads > 1 ? "s" : "", ref[0] / 1e9, ref[1] / 1e9, ref[2] / 1e9, ref[3] / 1e9);
        printf("| test | loops | GB/s | / fill | / read | / r-c-w | / copy |\n|---|---|---:|---:|---:|---:|---:|\n");
        for (int test = 0; test < BT_COUNT; test++) {
            bool simd_matters = test == BT_FIXED || test == BT_RNG || test == BT_WALK1 || test == BT_BUS ||
                                test == BT_BLOCK_MOVE;
            for (int mode = 1; mode >= 0; mode--) {
                if (mode == 0 && !simd_matters) continue;
                wide_mode = mode;
                double best = 0;
                for (int r = 0; r < reps; r++) {
                    double t = timed_run(threads, [test](int c) { bench_run_test(test, c); });
                    best = std::max(best, bench_test_traffic(test, (double)bytes) / t);
                }
                printf("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", bench_test_names[test],
                       mode ? "SSE2" : "32-bit", best / 1e9, best / ref[0], best / ref[1], best / ref[2],
                       best / ref[3]);
            }
        }
        wide_mode = -1;
    }
    if (bench_errors) printf("\n%ld errors reported (memory or code fault!)\n", (long)bench_errors);
    munmap(mem, bytes);
    return 0;
}
