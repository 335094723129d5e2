// Simulated memory with injected faults, and the test environment over it.
//
// Loads and stores take fake addresses (never dereferenced). A flat memory
// is a range of `bytes` from `base` (physical address = address - base); its
// cells are kept in 4 KiB pages made on first use, so that a memory of a GiB
// costs only the pages a run touches. A machine in windows (sim_windowed)
// has several GiB, in the image's own layout of windows: below 2 GiB the
// address is the physical one, and the window area from 0x80000000 shows
// the gigabyte chosen with set_window(), as the paging window of the image
// does. To keep it small, its RAM is the first `per_gib` bytes of every
// GiB (one piece per window, contiguous, as the tests would see a larger
// one): the address bits between the piece's size and bit 30 are the ones
// it leaves out. The decoder works on the physical address; an access that
// it sends to a place without RAM reaches a cell kept aside.
//
// Every load and store goes through the address decoder (stuck or shorted
// address lines, aliasing windows, a field of the address decoded as another
// value: a rank or a bank answering for another) to a cell, and through the
// cell faults: stuck-at bits, transition faults, coupling between two bits
// (of one word or of two; on the aggressor's transition or while it holds a
// state), neighbourhood pattern sensitivity, cells that lose their value
// after a simulated delay, reads that fail now and then, weak cells that
// give way after many writes of the opposite value to their row, and
// disturbance (a victim bit flips after N activations of a neighbouring
// row). Time only advances through advance_us(), which the environment calls
// for the tests' sleeps, so nothing here really waits.
//
// The geometry of the simulated module, in physical byte addresses: a row of
// one bank is 8 KiB (2048 words; bits 0 to 12 address a byte in it), four
// banks follow each other (bits 13 and 14), and the row number starts at
// bit 15, so the next row of the same bank, the physical neighbour above,
// lies 32 KiB further. The cells next to a cell are the same bit of the
// words beside it in its row and of the same word in the rows of its bank
// above and below.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/vmem.h"
#include "platform/mapping.h"

constexpr size_t SIM_ROW_BYTES = 0x2000;      // one row of one bank
constexpr size_t SIM_ROW_WORDS = SIM_ROW_BYTES / 4;
constexpr int SIM_BANK_SHIFT = 13;            // bank bits 13 and 14
constexpr int SIM_BANKS = 4;
constexpr size_t SIM_ROW_STRIDE = SIM_ROW_BYTES * SIM_BANKS;   // next row of the same bank
constexpr int SIM_ROW_SHIFT = 15;

enum class coupling_kind { INVERSION, IDEMPOTENT };

// The four neighbours of a cell in a neighbourhood pattern, as bits of the
// pattern: the row above, the row below, the word before, the word after.
enum : unsigned { NPSF_ABOVE = 1, NPSF_BELOW = 2, NPSF_BEFORE = 4, NPSF_AFTER = 8 };

struct sim_access {
    bool write;
    size_t word;     // logical word index (as addressed)
    uint32_t value;  // value written, or value the load returned
};

struct sim_windowed {};

// A piece of RAM of a machine in windows, in physical bytes.
struct sim_piece {
    uint64_t phys, bytes;
};

class sim_memory {
public:
    sim_memory(uintptr_t base, size_t bytes);
    // The image's window layout over `bytes` of physical memory.
    // `gib` GiB in windows, with RAM in the first per_gib bytes of each (a
    // power of two of 4 KiB to 4 MiB).
    sim_memory(sim_windowed, uint32_t gib, size_t per_gib);

    uintptr_t base() const { return base_; }
    size_t words() const { return words_; }
    // Flat layout only: the address of a word, and the word of an address.
    uintptr_t addr_of(size_t word) const { return base_ + 4 * word; }
    size_t word_of(uintptr_t addr) const { return (addr - base_) / 4; }
    // Window layout: the physical gigabyte the window area shows, the
    // pieces of RAM, and the cell of a physical address (words() if none).
    void set_window(uint32_t gib) { window_gib_ = gib; }
    const std::vector<sim_piece> &ram() const { return ram_; }
    size_t cell_of(uint64_t phys) const;

    inline uint32_t load(uintptr_t addr);
    inline void store(uintptr_t addr, uint32_t v);
    // Direct cell access for test set-up and checks: no faults, no trace.
    uint32_t &cell(size_t word) { return page_for(word)->w[word % PAGE_WORDS]; }
    size_t pages_in_use() const { return pages_used_; }

    void advance_us(uint64_t us) { now_us_ += us; }
    uint64_t now_us() const { return now_us_; }
    // The generator behind the intermittent faults.
    void seed_random(uint64_t s) { rng_ = s ? s : 1; }

    // Cell faults; words are physical word indices, bits 0..31.
    void add_stuck(size_t word, int bit, int value);
    // rising: the cell cannot go from 0 to 1; otherwise not from 1 to 0.
    void add_transition(size_t word, int bit, bool rising);
    // A transition of the aggressor bit (0 to 1 when on_rise, else 1 to 0)
    // inverts the victim bit, or forces it to `value` (idempotent). The two
    // bits may be in one word: the write that makes the aggressor change
    // leaves the victim inverted or forced.
    void add_coupling(size_t aggr_word, int aggr_bit, size_t victim_word, int victim_bit, coupling_kind kind,
                      bool on_rise, int value);
    // While the aggressor bit holds `state`, the victim bit is forced to
    // `value`: when the aggressor takes that state and at every write of the
    // victim meanwhile. The two bits may be in one word.
    void add_state_coupling(size_t aggr_word, int aggr_bit, int state, size_t victim_word, int victim_bit,
                            int value);
    // The bit turns to `value` once it has held the other value for
    // `after_us` without being written.
    void add_retention(size_t word, int bit, uint64_t after_us, int value);
    // The bit inverts after `threshold` activations of the rows just above
    // and below its own row (rows of row_bytes, the same for all disturbance
    // faults of a memory); it flips once, and writing the word recharges it
    // and starts the count again.
    void add_disturb(size_t word, int bit, uint32_t threshold, size_t row_bytes);
    // Neighbourhood pattern sensitivity: whenever the same bit of its four
    // neighbours (see NPSF_ABOVE ...) holds `pattern` (a set bit: that
    // neighbour holds 1), the bit is forced to `value`, and it keeps that
    // value until it is written again. The word must have both neighbours
    // in its row and both rows of its bank: false otherwise.
    bool add_npsf(size_t word, int bit, unsigned pattern, int value);
    // The bit reads inverted with a chance of one in `one_in` per load; the
    // cell itself keeps its value.
    void add_intermittent(size_t word, int bit, uint32_t one_in);
    // A weak cell: after `threshold` writes to other words of its row that
    // give this bit's position the opposite of what the cell holds, the bit
    // gives way and takes that opposite value; once, until it is written.
    // The same bit given again replaces the earlier cell.
    void add_weak(size_t word, int bit, uint32_t threshold);

    // Address faults, on the physical byte address.
    void add_addr_stuck(int addr_bit, int value);
    // Two shorted lines both read as a OR b (wired_or) or as a AND b.
    void add_addr_short(int bit_a, int bit_b, bool wired_or);
    void add_alias(size_t from_word, size_t to_word, size_t nwords);
    // The field of `width` address bits from `shift` decodes the value
    // `from` as `to` (one rank or bank answering for another).
    void add_addr_remap(int shift, int width, uint64_t from, uint64_t to);

    void clear_faults();
    // The cell a word of a flat memory reaches.
    size_t decode(size_t word) const;

    bool trace = false;
    std::vector<sim_access> log;
    uint64_t loads = 0, stores = 0, out_of_range = 0, activations = 0;
    // When set, every load marks its (physical) word here.
    std::vector<bool> *read_marks = nullptr;

private:
    static constexpr size_t PAGE_WORDS = 1024;
    struct page {
        uint32_t w[PAGE_WORDS];
        std::unique_ptr<uint8_t[]> flags;   // per word: has faults_ entries
    };
    // One entry of a word's fault list. Each class sets the fields it uses
    // (by name, see add_fault's callers); the rest stay 0.
    struct cell_fault {
        enum kind_t {
            STUCK, TRANSITION, COUPLING_AGGR, STATE_AGGR, STATE_VICTIM, RETENTION, DISTURB, NPSF_BASE,
            NPSF_NEIGHBOUR, INTERMITTENT, WEAK
        } kind = STUCK;
        int bit = 0;
        int value = 0;                 // stuck value, forced value, decay value
        bool rising = false;           // transition / coupling trigger direction
        coupling_kind ckind = coupling_kind::INVERSION;
        size_t other = 0;              // coupling victim or aggressor, neighbourhood base
        int other_bit = 0;
        int state = 0;                 // state coupling: the aggressor's state
        unsigned pattern = 0;          // neighbourhood pattern
        uint64_t after_us = 0, written_us = 0;
        uint32_t threshold = 0;        // disturbance, weak: the count that gives way; intermittent: one in
        uint32_t count = 0;
        bool armed = false;            // a disturbed or weak cell gives way once until rewritten
    };
    page *page_for(size_t word)
    {
        page *p = pages_[word / PAGE_WORDS].get();
        return p ? p : new_page(word);
    }
    page *new_page(size_t word);
    bool flagged(size_t word);
    // A plain word: no decoder fault, no fault at the word, no new row
    // opened, nothing traced; null otherwise.
    uint32_t *plain(uintptr_t addr, bool write);
    uint32_t load_slow(uintptr_t addr);
    void store_slow(uintptr_t addr, uint32_t v);
    std::vector<cell_fault> &faults_at(size_t word);
    cell_fault &add_fault(size_t word, const cell_fault &f);
    void apply_store(size_t c, uint32_t v);
    uint32_t apply_load(size_t c);
    void force_bit(size_t c, int bit, int value);
    void check_npsf(size_t base, cell_fault &f);
    void weak_row_write(size_t c, uint32_t v);
    void activate(size_t c);
    bool phys_of(uintptr_t addr, uint64_t *phys) const;
    inline uint64_t decode_phys(uint64_t phys) const;
    size_t cell_for(uint64_t phys) const;
    uint32_t next_random();

    uintptr_t base_;
    bool windowed_ = false;
    uint32_t window_gib_ = 2;
    uint64_t bytes_;             // the physical address space
    size_t words_;               // cells
    size_t per_gib_ = 0;
    std::vector<sim_piece> ram_;
    std::unordered_map<uint64_t, uint32_t> aside_;   // decoded to no RAM
    std::vector<std::unique_ptr<page>> pages_;
    size_t pages_used_ = 0;
    std::unordered_map<size_t, std::vector<cell_fault>> faults_;
    // Rows (of row_bytes_) that hold disturbance victims, and the victims.
    std::vector<uint8_t> disturb_rows_;
    std::unordered_map<size_t, std::vector<size_t>> disturb_cells_;
    // Bank rows that hold weak cells, and the weak cells.
    std::vector<uint8_t> weak_rows_;
    std::unordered_map<size_t, std::vector<size_t>> weak_cells_;
    struct alias { size_t from, to, n; };
    std::vector<alias> aliases_;
    struct remap { int shift; uint64_t mask, from, to; };
    std::vector<remap> remaps_;
    uint64_t and_mask_ = ~(uint64_t)0, or_mask_ = 0;   // stuck address lines (byte address)
    struct short_t { int a, b; bool wired_or; };
    std::vector<short_t> shorts_;
    bool decoder_faults_ = false;
    uint64_t now_us_ = 0;
    uint64_t rng_ = 0x9E3779B97F4A7C15ull;
    size_t open_row_ = ~(size_t)0;
    size_t row_bytes_ = 0;
    int row_shift_ = -1;   // log2(row_bytes_) when it is a power of two
};

inline uint32_t *sim_memory::plain(uintptr_t addr, bool write)
{
    if (trace || read_marks || (addr & 3) || !aliases_.empty()) return nullptr;
    size_t w;
    if (!windowed_) {
        uintptr_t off = addr - base_;
        if (off >= bytes_) return nullptr;
        w = decoder_faults_ ? (size_t)((decode_phys(off) / 4) % words_) : off / 4;
    } else {
        uint64_t phys = addr < WINDOW_AREA    ? (uint64_t)addr
                        : addr < REGION_POOL ? ((uint64_t)window_gib_ << 30) + (addr - WINDOW_AREA)
                                             : bytes_;
        if (phys >= bytes_) return nullptr;
        if (decoder_faults_) phys = decode_phys(phys);
        uint64_t in = phys & ((1u << 30) - 1);
        if (phys >= bytes_ || in >= per_gib_) return nullptr;
        w = (size_t)(phys >> 30) * (per_gib_ / 4) + (size_t)(in / 4);
    }
    if (row_bytes_ && (row_shift_ < 0 || ((uint64_t)w * 4 >> row_shift_) != open_row_)) return nullptr;
    page *p = pages_[w / PAGE_WORDS].get();
    if (!p || (p->flags && p->flags[w % PAGE_WORDS])) return nullptr;
    if (write && !weak_rows_.empty() && weak_rows_[w / SIM_ROW_WORDS]) return nullptr;
    return &p->w[w % PAGE_WORDS];
}

// Remapped fields, stuck and shorted lines, on a byte address.
inline uint64_t sim_memory::decode_phys(uint64_t off) const
{
    for (const remap &r : remaps_)
        if (((off >> r.shift) & r.mask) == r.from) off = (off & ~(r.mask << r.shift)) | (r.to << r.shift);
    off = (off & and_mask_) | or_mask_;
    for (const short_t &s : shorts_) {
        uint64_t ma = (uint64_t)1 << s.a, mb = (uint64_t)1 << s.b;
        bool v = s.wired_or ? (off & ma) || (off & mb) : (off & ma) && (off & mb);
        off &= ~(ma | mb);
        if (v) off |= ma | mb;
    }
    return off;
}

inline uint32_t sim_memory::load(uintptr_t addr)
{
    if (uint32_t *c = plain(addr, false)) {
        loads++;
        return *c;
    }
    return load_slow(addr);
}

inline void sim_memory::store(uintptr_t addr, uint32_t v)
{
    if (uint32_t *c = plain(addr, true)) {
        stores++;
        *c = v;
        return;
    }
    store_slow(addr, v);
}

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
    // Set bail_flag at the first report, so that a test stops at its next
    // tick once anything at all has been found.
    bool bail_on_report = false;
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

    // Adds a segment of words [first, first + n) of a flat memory.
    void add_segment(size_t first_word, size_t nwords, uint32_t pm_base = 0);
    // The image's memory windows over a machine in windows: window 0 is 0 to
    // 4 MiB, window 1 4 MiB to 1 GiB, each further window one GiB more.
    // Lists the RAM of window w as the segments (with the virtual addresses
    // and first pages vm_map would give them) and points the memory's window
    // area at it; false when the window holds no RAM.
    bool enter_window(int w);
    // How many windows the control loop sweeps: up to the end of the RAM.
    int windows();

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
        if (bail_on_report) bail_flag = true;
    }
    void report_addr(uint32_t *a1, uint32_t *a2, uint32_t good, uint32_t bad)
    {
        if (error_total++ < error_cap) errors.push_back({true, (uintptr_t)a1, (uintptr_t)a2, good, bad, false});
        if (bail_on_report) bail_flag = true;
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
