// The environment of the bandwidth benchmark: the image's plain-memory
// accesses and vector kernels, with threads standing in for CPUs. Shares
// are calculate_chunk's; ticks and cache flushes meet at a real barrier, and
// the tests' pauses really wait.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "engine/dispatch.h"
#include "engine/vmem.h"

// Defined in bandwidth_bench.cpp (compiled with the host's normal flags).
void bench_barrier();
void bench_report(uint32_t *addr, uint32_t good, uint32_t bad);
// Busy-waits as the image's usleep does, and counts the wait.
void bench_delay_us(uint32_t us);
// Notes the time at a test's cache flush (the end of one of its phases).
void bench_phase_mark(int cpu);
extern int bench_threads;
extern vm_map_entry bench_segment;

struct bench_env {
    static constexpr bool WIDE = true;
    // The address tests walk whole segments on one CPU; here each thread
    // walks its share as its own segment.
    vm_map_entry own = {0, nullptr, nullptr, 0};
    bool own_segment = false;

    uint32_t load(const uint32_t *p) { return *(const volatile uint32_t *)p; }
    void store(uint32_t *p, uint32_t v) { *(volatile uint32_t *)p = v; }
    int segments() { return 1; }
    vm_map_entry &segment(int) { return own_segment ? own : bench_segment; }
    uintptr_t chunk(uintptr_t *s, uintptr_t *e, int my_cpu, int, size_t align)
    {
        const vm_map_entry &v = bench_segment;
        if (bench_threads == 1) {
            *s = (uintptr_t)v.start;
            *e = (uintptr_t)v.end;
            return *e - *s + 4;
        }
        return chunk_share((uintptr_t)v.start, (uintptr_t)v.end, (uintptr_t)bench_threads,
                           (uintptr_t)(my_cpu < 0 ? 0 : my_cpu), align, s, e);
    }
    bool master(int) { return false; }
    bool bailing() { return false; }
    int pass() { return 1; }
    // A tick is two barrier waits; a flush is two as well (the host cannot
    // write back its caches, so the flush itself is left out).
    void tick(int)
    {
        bench_barrier();
        bench_barrier();
    }
    void flush(int cpu)
    {
        bench_barrier();
        bench_barrier();
        bench_phase_mark(cpu);
    }
    void flush_all(int cpu) { flush(cpu); }
    void report(uint32_t *a, uint32_t good, uint32_t bad, bool) { bench_report(a, good, bad); }
    void report_addr(uint32_t *a, uint32_t *, uint32_t good, uint32_t bad) { bench_report(a, good, bad); }
    void show_hex(uint32_t) {}
    void show_text(const char *) {}
    void show_hex_offset(uint32_t, int) {}
    void show_fade(int) {}
    void show_rowhammer(const char *, int) {}
    bool has_tsc() { return true; }
    uint32_t time_seed() { return 0x2545F491; }
    void delay_us(uint32_t us) { bench_delay_us(us); }
    void delay_second() {}
    void copy(uint32_t *dst, const uint32_t *src, size_t n);
    int last_stage = -1;
    int &fade_last_stage() { return last_stage; }
    void rh_set_precise(bool) {}
    bool has_clflush_sse2() { return false; }
    uint32_t tsc_rate() { return 0; }
    bool ddr5() { return false; }
    uint64_t tsc() { return 0; }
    void mfence() {}
    void lfence() {}
    void clflush(const uint32_t *) {}
    void wbinvd() {}
};

// The tests as the benchmark runs them, compiled as the image compiles its
// test loops.
enum bench_test {
    BT_OWN_ADDR,
    BT_BUS,
    BT_FIXED,
    BT_RNG,
    BT_WALK1,
    BT_MODULO,
    BT_BLOCK_MOVE,
    BT_FADE,
    BT_FADE_RANDOM,
    BT_COUNT
};
void bench_run_test(int test, int cpu);

// The host's own loops (bandwidth_ref.cpp, compiled -O3 -march=native). Each
// phase has its variants; the best of them is the limit of that phase.
void ref_fill_stream(uint32_t *p, size_t n, uint32_t v);   // non-temporal stores
void ref_fill_cached(uint32_t *p, size_t n, uint32_t v);
uint32_t ref_read(const uint32_t *p, size_t n);
uint32_t ref_read_lines(const uint32_t *p, size_t n);
size_t ref_read_compare_write(uint32_t *p, size_t n, uint32_t expect, uint32_t write);
size_t ref_read_compare_write_lines(uint32_t *p, size_t n, uint32_t expect, uint32_t write);
void ref_copy_stream(uint32_t *dst, const uint32_t *src, size_t n);
void ref_copy_cached(uint32_t *dst, const uint32_t *src, size_t n);
void ref_store_every(uint32_t *p, size_t n, size_t every, uint32_t v);
uint32_t ref_read_every(const uint32_t *p, size_t n, size_t every);
