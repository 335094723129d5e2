// Simulated memory with injected faults, and the test environment over it.
//
// The memory covers a range of fake addresses (never dereferenced) starting at
// `base`. Every load and store goes through the address decoder (stuck or
// shorted address lines, aliasing windows) to a cell, and through the cell
// faults: stuck-at bits, transition faults, coupling faults between two cells,
// cells that lose their value after a simulated delay, and disturbance (a
// victim bit flips after N activations of a neighbouring row). Time only
// advances through advance_us(), which the environment calls for the tests'
// sleeps, so nothing here really waits.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/vmem.h"

enum class coupling_kind { INVERSION, IDEMPOTENT };

struct sim_access {
    bool write;
    size_t word;     // logical word index (as addressed)
    uint32_t value;  // value written, or value the load returned
};

class sim_memory {
public:
    sim_memory(uintptr_t base, size_t bytes);

    uintptr_t base() const { return base_; }
    size_t words() const { return cells_.size(); }
    uintptr_t addr_of(size_t word) const { return base_ + 4 * word; }
    size_t word_of(uintptr_t addr) const { return (addr - base_) / 4; }

    uint32_t load(uintptr_t addr);
    void store(uintptr_t addr, uint32_t v);
    // Direct cell access for test set-up and checks: no faults, no trace.
    uint32_t &cell(size_t word) { return cells_[word]; }

    void advance_us(uint64_t us) { now_us_ += us; }
    uint64_t now_us() const { return now_us_; }

    // Cell faults; words are logical word indices, bits 0..31.
    void add_stuck(size_t word, int bit, int value);
    // rising: the cell cannot go from 0 to 1; otherwise not from 1 to 0.
    void add_transition(size_t word, int bit, bool rising);
    // A transition of the aggressor bit (0 to 1 when on_rise, else 1 to 0)
    // inverts the victim bit, or forces it to `value` (idempotent).
    void add_coupling(size_t aggr_word, int aggr_bit, size_t victim_word, int victim_bit, coupling_kind kind,
                      bool on_rise, int value);
    // The bit turns to `value` once it has held the other value for
    // `after_us` without being written.
    void add_retention(size_t word, int bit, uint64_t after_us, int value);
    // The bit inverts after `threshold` activations of the rows just above
    // and below its own row (rows of row_bytes); it flips once, and writing
    // the word recharges it and starts the count again.
    void add_disturb(size_t word, int bit, uint32_t threshold, size_t row_bytes);

    // Address faults, on the byte offset from base.
    void add_addr_stuck(int addr_bit, int value);
    // Two shorted lines both read as a OR b (wired_or) or as a AND b.
    void add_addr_short(int bit_a, int bit_b, bool wired_or);
    void add_alias(size_t from_word, size_t to_word, size_t nwords);

    void clear_faults();
    size_t decode(size_t word) const;

    bool trace = false;
    std::vector<sim_access> log;
    uint64_t loads = 0, stores = 0, out_of_range = 0, activations = 0;

private:
    struct cell_fault {
        enum kind_t { STUCK, TRANSITION, COUPLING_AGGR, RETENTION, DISTURB } kind;
        int bit;
        int value;                // stuck value, forced value, decay value
        bool rising;              // transition / coupling trigger direction
        coupling_kind ckind;
        size_t victim;            // coupling victim cell
        int victim_bit;
        uint64_t after_us;
        uint32_t threshold, count;
        bool armed;                // a disturbed cell flips once until rewritten
        size_t row_bytes;
    };
    void flag(size_t cell);
    void apply_store(size_t cell, uint32_t v);
    uint32_t apply_load(size_t cell);
    void activate(size_t cell);

    uintptr_t base_;
    std::vector<uint32_t> cells_;
    std::vector<uint64_t> written_us_;   // per cell, last write (only cells with retention faults)
    std::unordered_map<size_t, std::vector<cell_fault>> faults_;
    std::vector<uint8_t> flagged_;   // per cell: has faults_ entries
    std::vector<size_t> disturb_cells_;
    struct alias { size_t from, to, n; };
    std::vector<alias> aliases_;
    size_t and_mask_ = ~(size_t)0, or_mask_ = 0;   // stuck address lines (byte offset)
    struct short_t { int a, b; bool wired_or; };
    std::vector<short_t> shorts_;
    uint64_t now_us_ = 0;
    size_t open_row_ = ~(size_t)0;
    size_t row_bytes_ = 0;
};

struct sim_error {
    bool addr;          // address error (addr_error) rather than data error
    uintptr_t address;
    uintptr_t address2;
    uint32_t good, bad;
    bool badram;
};

// The environment of the test templates over a simulated memory. One CPU
// runs at a time; `cpus` and `cpu_index` give calculate_chunk's division so
// that shares of several CPUs can be run one after the other.
struct sim_env {
    static constexpr bool WIDE = false;

    explicit sim_env(sim_memory &mem) : m(mem) {}
    sim_memory &m;
    std::vector<vm_map_entry> segs;
    int cpus = 1;
    int master_id = 0;
    bool bail_flag = false;
    int pass_num = 0;
    uint32_t seed_value = 0x1234;   // what the time-stamp counter seed reads
    bool tsc_present = true;
    bool precise = true;            // CLFLUSH and SSE2 present
    uint32_t rate = 0;              // clks_per_msec
    bool is_ddr5 = false;
    uint64_t tsc_value = 0, tsc_step = 100;

    int ticks = 0, flushes = 0, flush_alls = 0, clflushes = 0, wbinvds = 0;
    std::function<void(sim_env &)> on_tick;
    std::vector<sim_error> errors;
    std::vector<std::string> shown;

    // Adds a segment of words [first, first + n) of the memory.
    void add_segment(size_t first_word, size_t nwords, uint32_t pm_base = 0);

    uint32_t load(const uint32_t *p) { return m.load((uintptr_t)p); }
    void store(uint32_t *p, uint32_t v) { m.store((uintptr_t)p, v); }

    int segments() { return (int)segs.size(); }
    vm_map_entry &segment(int i) { return segs[i]; }
    // calculate_chunk's division among `cpus` CPUs; when sharers[seg] is set,
    // only the CPUs it lists share that segment, in that order (as the CPUs
    // of one NUMA node do), and the others have no share of it.
    std::vector<std::vector<int>> sharers;
    uintptr_t chunk(uintptr_t *s, uintptr_t *e, int my_cpu, int seg, size_t align);
    bool master(int my_cpu) { return my_cpu == master_id; }
    bool bailing() { return bail_flag; }
    int pass() { return pass_num; }
    void tick(int)
    {
        ticks++;
        if (on_tick) on_tick(*this);
    }
    void flush(int my_cpu)
    {
        if (my_cpu >= 0) flushes++;
    }
    void flush_all(int my_cpu)
    {
        if (my_cpu >= 0) flush_alls++;
    }
    // Reports beyond error_cap are counted in error_total but not kept.
    size_t error_cap = ~(size_t)0, error_total = 0;
    void report(uint32_t *a, uint32_t good, uint32_t bad, bool badram)
    {
        if (error_total++ < error_cap) errors.push_back({false, (uintptr_t)a, 0, good, bad, badram});
    }
    void report_addr(uint32_t *a1, uint32_t *a2, uint32_t good, uint32_t bad)
    {
        if (error_total++ < error_cap) errors.push_back({true, (uintptr_t)a1, (uintptr_t)a2, good, bad, false});
    }
    void show_hex(uint32_t v);
    void show_text(const char *s) { shown.push_back(s); }
    void show_hex_offset(uint32_t v, int offset);
    void show_fade(int seconds);
    void show_rowhammer(const char *mode, int secs);

    void copy(uint32_t *dst, const uint32_t *src, size_t n)
    {
        for (size_t i = 0; i < n; i++) store(dst + i, load(src + i));
    }
    int last_stage = -1;
    int &fade_last_stage() { return last_stage; }
    bool precise_used = false;
    void rh_set_precise(bool p) { precise_used = p; }

    bool has_tsc() { return tsc_present; }
    uint32_t time_seed() { return tsc_present ? seed_value : (uint32_t)pass_num + 1; }
    void delay_us(uint32_t us) { m.advance_us(us); }
    void delay_second() { m.advance_us(1000000); }

    bool has_clflush_sse2() { return precise; }
    uint32_t tsc_rate() { return rate; }
    bool ddr5() { return is_ddr5; }
    // Each read advances by tsc_step, plus row_miss_cycles for every row
    // activation since the previous read, so row conflicts take longer.
    uint64_t row_miss_cycles = 0;
    uint64_t acts_seen = 0;
    uint64_t tsc()
    {
        tsc_value += tsc_step + row_miss_cycles * (m.activations - acts_seen);
        acts_seen = m.activations;
        return tsc_value;
    }
    void mfence() {}
    void lfence() {}
    void clflush(const uint32_t *) { clflushes++; }
    void wbinvd() { wbinvds++; }
};
