// Helpers of the memory-test host tests: a simulated memory with its
// environment, and a plain-memory environment that runs the image's own
// vector loops over a host buffer.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "support/sim_memory.h"
#include "tests/mem_access.h"
#include "tests/walk.h"
#include "tests/wide.h"

// Fake addresses of the simulated memory: aligned far beyond its size, so
// that OR-ing address bits into a segment start stays inside the segment.
constexpr uintptr_t SIM_BASE = 0x10000000;

// The environment works on the memory beside it, and members are constructed in declaration order,
// so mem must stay declared before env.
struct sim_fixture {
    sim_memory mem;
    sim_env env;
    explicit sim_fixture(size_t bytes, uintptr_t base = SIM_BASE) : mem(base, bytes), env(mem) {}
    // One segment over the whole memory.
    sim_fixture &whole(uint32_t pm_base = 0)
    {
        env.add_segment(0, mem.words(), pm_base);
        return *this;
    }
    // The index counts 32-bit words, so word(3) lies 12 bytes past the base. The result is a fake
    // address to hand to mem or env, not one to dereference.
    uint32_t *word(size_t i) { return (uint32_t *)mem.addr_of(i); }
    uintptr_t addr(size_t i) { return mem.addr_of(i); }
};

static inline void blk_copy_raw_host(uint32_t *dst, const uint32_t *src, size_t n)
{
    // n counts 32-bit words on both paths; without wide support they go over one at a time, in
    // ascending order.
    if (wide_available()) {
        wide_copy(dst, src, n);
        return;
    }
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
}

// Plain host memory; errors are collected, flushes can inject corruption.
struct host_raw_env {
    static constexpr bool WIDE = true;
    std::vector<vm_map_entry> segs;
    int cpus = 1;
    int pass_num = 0;
    bool bail_flag = false;
    uint32_t seed_value = 0xC0FFEE;
    int ticks = 0;
    std::vector<sim_error> errors;
    // Both hooks start empty, and calling an empty std::function throws, hence the test before
    // each call.
    std::function<void()> on_flush, on_tick;

    void add_segment(uint32_t *p, size_t nwords)
    {
        // The end is the address of the last word, not one past it: 4 words at p end at p + 3. So
        // nwords must be at least 1.
        segs.push_back({0, p, p + nwords - 1, 0});
    }
    // The volatile accesses keep the compiler from reusing a value it has just stored, so a later
    // check sees what a hook changed in the buffer.
    uint32_t load(const uint32_t *p) { return *(const volatile uint32_t *)p; }
    void store(uint32_t *p, uint32_t v) { *(volatile uint32_t *)p = v; }
    int segments() { return (int)segs.size(); }
    vm_map_entry &segment(int i) { return segs[i]; }
    // Whichever CPU asks, it gets the whole segment. *e is the last word, so its own 4 bytes are
    // added: 4 words give 12 + 4 = 16.
    uintptr_t chunk(uintptr_t *s, uintptr_t *e, int, int seg, size_t)
    {
        *s = (uintptr_t)segs[seg].start;
        *e = (uintptr_t)segs[seg].end;
        return *e - *s + 4;
    }
    bool master(int) { return false; }
    bool bailing() { return bail_flag; }
    int pass() { return pass_num; }
    void tick(int)
    {
        // Counted before the hook runs, so on_tick already sees the current tick in the count.
        ticks++;
        if (on_tick) on_tick();
    }
    void flush(int)
    {
        if (on_flush) on_flush();
    }
    void flush_all(int)
    {
        if (on_flush) on_flush();
    }
    void report(uint32_t *a, uint32_t good, uint32_t bad, bool badram)
    {
        errors.push_back({false, (uintptr_t)a, 0, good, bad, badram});
    }
    void report_addr(uint32_t *a1, uint32_t *a2, uint32_t good, uint32_t bad)
    {
        // An address error carries both addresses and never the badram mark; a data error leaves
        // the second address 0, as data_err does.
        errors.push_back({true, (uintptr_t)a1, (uintptr_t)a2, good, bad, false});
    }
    void show_hex(uint32_t) {}
    void show_text(const char *) {}
    void show_hex_offset(uint32_t, int) {}
    void show_fade(int) {}
    void show_rowhammer(const char *, int) {}
    void copy(uint32_t *dst, const uint32_t *src, size_t n) { blk_copy_raw_host(dst, src, n); }
    int last_stage = -1;
    int &fade_last_stage() { return last_stage; }
    void rh_set_precise(bool) {}
    bool has_tsc() { return true; }
    uint32_t time_seed() { return seed_value; }
    uint64_t delayed_us = 0;   // the pauses asked for (none is waited)
    void delay_us(uint32_t us) { delayed_us += us; }
    void delay_second() {}
    bool has_clflush_sse2() { return false; }
    uint32_t tsc_rate() { return 0; }
    bool ddr5() { return false; }
    uint64_t tsc() { return 0; }
    void mfence() {}
    void lfence() {}
    void clflush(const uint32_t *) {}
    void wbinvd() {}
};

// Lets gtest compare collected errors with expected ones; a difference in the badram mark alone
// makes them unequal.
static inline bool operator==(const sim_error &a, const sim_error &b)
{
    return a.addr == b.addr && a.address == b.address && a.address2 == b.address2 && a.good == b.good &&
           a.bad == b.bad && a.badram == b.badram;
}

static inline void PrintTo(const sim_error &e, std::ostream *os)
{
    *os << (e.addr ? "addr" : "data") << "@0x" << std::hex << e.address << " good=0x" << e.good << " bad=0x"
        << e.bad << (e.badram ? " badram" : "");
}

static inline sim_error data_err(uintptr_t a, uint32_t good, uint32_t bad, bool badram = true)
{
    return {false, a, 0, good, bad, badram};
}
