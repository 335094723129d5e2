// Simulated memory with injected faults (see sim_memory.h).
#include "support/sim_memory.h"

#include "engine/dispatch.h"

#include <stdio.h>
#include <string.h>

// `v` with its bit `bit` set to `value` (0 or not).
static uint32_t with_bit(uint32_t v, int bit, int value) { return value ? v | (1u << bit) : v & ~(1u << bit); }

sim_memory::sim_memory(uintptr_t base, size_t bytes)
    : base_(base), bytes_(bytes), words_(bytes / 4), pages_((words_ + PAGE_WORDS - 1) / PAGE_WORDS)
{
}

sim_memory::sim_memory(sim_windowed, uint32_t gib, size_t per_gib)
    : base_(0), windowed_(true), bytes_((uint64_t)gib << 30), words_(gib * (per_gib / 4)), per_gib_(per_gib),
      pages_((words_ + PAGE_WORDS - 1) / PAGE_WORDS)
{
    for (uint32_t g = 0; g < gib; g++) ram_.push_back({(uint64_t)g << 30, per_gib});
}

size_t sim_memory::cell_of(uint64_t phys) const
{
    if (!windowed_) return phys < bytes_ ? (size_t)(phys / 4) : words_;
    uint64_t in = phys & ((1u << 30) - 1);
    if (phys >= bytes_ || in >= per_gib_) return words_;
    return (size_t)(phys >> 30) * (per_gib_ / 4) + (size_t)(in / 4);
}

sim_memory::page *sim_memory::new_page(size_t word)
{
    std::unique_ptr<page> &p = pages_[word / PAGE_WORDS];
    p.reset(new page);
    memset(p->w, 0, sizeof p->w);
    pages_used_++;
    return p.get();
}

bool sim_memory::flagged(size_t word)
{
    const std::unique_ptr<page> &p = pages_[word / PAGE_WORDS];
    return p && p->flags && p->flags[word % PAGE_WORDS];
}

// The fault list of a word, which is flagged from now on.
std::vector<sim_memory::cell_fault> &sim_memory::faults_at(size_t word)
{
    page *p = page_for(word);
    if (!p->flags) {
        p->flags.reset(new uint8_t[PAGE_WORDS]);
        memset(p->flags.get(), 0, PAGE_WORDS);
    }
    p->flags[word % PAGE_WORDS] = 1;
    return faults_[word];
}

void sim_memory::clear_faults()
{
    for (auto &kv : faults_) {
        std::unique_ptr<page> &p = pages_[kv.first / PAGE_WORDS];
        if (p) p->flags.reset();
    }
    faults_.clear();
    disturb_rows_.clear();
    disturb_cells_.clear();
    weak_rows_.clear();
    weak_cells_.clear();
    aliases_.clear();
    remaps_.clear();
    shorts_.clear();
    and_mask_ = ~(uint64_t)0;
    or_mask_ = 0;
    decoder_faults_ = false;
    row_bytes_ = 0;
    row_shift_ = -1;
}

// Every cell fault is placed the same way: an entry on its word's list.
// The entry stays where it is while other words' lists grow.
sim_memory::cell_fault &sim_memory::add_fault(size_t word, const cell_fault &f)
{
    std::vector<cell_fault> &list = faults_at(word);
    list.push_back(f);
    return list.back();
}

void sim_memory::add_stuck(size_t word, int bit, int value)
{
    add_fault(word, {.kind = cell_fault::STUCK, .bit = bit, .value = value});
    uint32_t &c = cell(word);
    c = with_bit(c, bit, value);
}

void sim_memory::add_transition(size_t word, int bit, bool rising)
{
    add_fault(word, {.kind = cell_fault::TRANSITION, .bit = bit, .rising = rising});
}

void sim_memory::add_coupling(size_t aggr_word, int aggr_bit, size_t victim_word, int victim_bit,
                              coupling_kind kind, bool on_rise, int value)
{
    add_fault(aggr_word, {.kind = cell_fault::COUPLING_AGGR, .bit = aggr_bit, .value = value, .rising = on_rise,
                          .ckind = kind, .other = victim_word, .other_bit = victim_bit});
}

void sim_memory::add_state_coupling(size_t aggr_word, int aggr_bit, int state, size_t victim_word, int victim_bit,
                                    int value)
{
    add_fault(aggr_word, {.kind = cell_fault::STATE_AGGR, .bit = aggr_bit, .value = value, .other = victim_word,
                          .other_bit = victim_bit, .state = state});
    if (victim_word != aggr_word)
        add_fault(victim_word, {.kind = cell_fault::STATE_VICTIM, .bit = victim_bit, .value = value,
                                .other = aggr_word, .other_bit = aggr_bit, .state = state});
    if (((cell(aggr_word) >> aggr_bit) & 1) == (uint32_t)state) force_bit(victim_word, victim_bit, value);
}

void sim_memory::add_retention(size_t word, int bit, uint64_t after_us, int value)
{
    add_fault(word, {.kind = cell_fault::RETENTION, .bit = bit, .value = value, .after_us = after_us,
                     .written_us = now_us_});
}

void sim_memory::add_disturb(size_t word, int bit, uint32_t threshold, size_t row_bytes)
{
    add_fault(word, {.kind = cell_fault::DISTURB, .bit = bit, .threshold = threshold, .armed = true});
    if (row_bytes_ != row_bytes) {
        // One row size for all: index the victims again by it.
        std::vector<size_t> cells;
        for (auto &kv : disturb_cells_) cells.insert(cells.end(), kv.second.begin(), kv.second.end());
        disturb_cells_.clear();
        row_bytes_ = row_bytes;
        row_shift_ = -1;
        for (int k = 0; k < 48; k++)
            if ((size_t)1 << k == row_bytes) row_shift_ = k;
        disturb_rows_.assign(words_ * 4 / row_bytes + 1, 0);
        for (size_t w : cells) {
            size_t r = w * 4 / row_bytes_;
            disturb_rows_[r] = 1;
            disturb_cells_[r].push_back(w);
        }
    }
    size_t r = word * 4 / row_bytes_;
    std::vector<size_t> &v = disturb_cells_[r];
    for (size_t w : v)
        if (w == word) return;
    disturb_rows_[r] = 1;
    v.push_back(word);
}

bool sim_memory::add_npsf(size_t word, int bit, unsigned pattern, int value)
{
    const size_t stride = SIM_ROW_STRIDE / 4;
    size_t col = word % SIM_ROW_WORDS;
    if (col == 0 || col + 1 == SIM_ROW_WORDS || word < stride || word + stride >= words_) return false;
    cell_fault &f = add_fault(word, {.kind = cell_fault::NPSF_BASE, .bit = bit, .value = value,
                                     .pattern = pattern & 15});
    const size_t around[4] = {word - stride, word + stride, word - 1, word + 1};
    for (size_t n : around) add_fault(n, {.kind = cell_fault::NPSF_NEIGHBOUR, .other = word});
    check_npsf(word, f);
    return true;
}

void sim_memory::add_intermittent(size_t word, int bit, uint32_t one_in)
{
    add_fault(word, {.kind = cell_fault::INTERMITTENT, .bit = bit, .threshold = one_in ? one_in : 1});
}

void sim_memory::add_weak(size_t word, int bit, uint32_t threshold)
{
    const cell_fault weak = {.kind = cell_fault::WEAK, .bit = bit, .threshold = threshold, .armed = true};
    if (weak_rows_.empty()) weak_rows_.assign(words_ / SIM_ROW_WORDS + 1, 0);
    size_t r = word / SIM_ROW_WORDS;
    std::vector<size_t> &cells = weak_cells_[r];
    for (size_t w : cells) {
        if (w != word) continue;
        // The word is listed once, or a row write would count twice for
        // each of its weak bits. The same bit again replaces the cell given
        // before; another bit is a second cell of the word.
        for (cell_fault &f : faults_[word]) {
            if (f.kind != cell_fault::WEAK || f.bit != bit) continue;
            f = weak;
            return;
        }
        add_fault(word, weak);
        return;
    }
    add_fault(word, weak);
    weak_rows_[r] = 1;
    cells.push_back(word);
}

void sim_memory::add_addr_stuck(int addr_bit, int value)
{
    if (value)
        or_mask_ |= (uint64_t)1 << addr_bit;
    else
        and_mask_ &= ~((uint64_t)1 << addr_bit);
    decoder_faults_ = true;
}

void sim_memory::add_addr_short(int bit_a, int bit_b, bool wired_or)
{
    shorts_.push_back({bit_a, bit_b, wired_or});
    decoder_faults_ = true;
}

void sim_memory::add_alias(size_t from_word, size_t to_word, size_t nwords)
{
    aliases_.push_back({from_word, to_word, nwords});
    decoder_faults_ = true;
}

void sim_memory::add_addr_remap(int shift, int width, uint64_t from, uint64_t to)
{
    remaps_.push_back({shift, ((uint64_t)1 << width) - 1, from, to});
    decoder_faults_ = true;
}

size_t sim_memory::decode(size_t word) const
{
    if (!decoder_faults_) return word;
    for (const alias &a : aliases_)
        if (word >= a.from && word < a.from + a.n) word = a.to + (word - a.from);
    return (size_t)((decode_phys((uint64_t)word * 4) / 4) % words_);
}

// The cell behind a physical address, through the decoder; words_ when the
// decoder sends a machine in windows to a place without RAM.
size_t sim_memory::cell_for(uint64_t phys) const
{
    if (!windowed_) return decode((size_t)(phys / 4));
    return cell_of(decoder_faults_ ? decode_phys(phys) : phys);
}

// xorshift64*: the intermittent faults' draws, reproducible from the seed.
uint32_t sim_memory::next_random()
{
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return (uint32_t)((rng_ * 0x2545F4914F6CDD1Dull) >> 32);
}

// An access to a row other than the open one opens it: one activation, which
// disturbs the cells of the two neighbouring rows.
void sim_memory::activate(size_t c)
{
    size_t row = row_shift_ >= 0 ? (c * 4) >> row_shift_ : c * 4 / row_bytes_;
    if (row == open_row_) return;
    open_row_ = row;
    activations++;
    for (size_t vrow : {row - 1, row + 1}) {
        if (vrow >= disturb_rows_.size() || !disturb_rows_[vrow]) continue;
        for (size_t w : disturb_cells_[vrow]) {
            for (cell_fault &f : faults_[w]) {
                if (f.kind != cell_fault::DISTURB) continue;
                if (f.armed && ++f.count >= f.threshold) {
                    f.armed = false;
                    cell(w) ^= 1u << f.bit;
                }
            }
        }
    }
}

// Sets a victim's bit; a stuck bit of the victim stays stuck.
void sim_memory::force_bit(size_t c, int bit, int value)
{
    uint32_t &v = cell(c);
    v = with_bit(v, bit, value);
    if (!flagged(c)) return;
    for (cell_fault &g : faults_[c])
        if (g.kind == cell_fault::STUCK) v = with_bit(v, g.bit, g.value);
}

void sim_memory::check_npsf(size_t base, cell_fault &f)
{
    const size_t stride = SIM_ROW_STRIDE / 4;
    const size_t around[4] = {base - stride, base + stride, base - 1, base + 1};
    unsigned seen = 0;
    for (int k = 0; k < 4; k++)
        if ((cell(around[k]) >> f.bit) & 1) seen |= 1u << k;
    if (seen == f.pattern) force_bit(base, f.bit, f.value);
}

// A write to a bank row with weak cells: each weak cell of the row (but the
// written word) counts the write when it gives its bit the opposite value.
void sim_memory::weak_row_write(size_t c, uint32_t v)
{
    for (size_t w : weak_cells_[c / SIM_ROW_WORDS]) {
        if (w == c) continue;
        for (cell_fault &f : faults_[w]) {
            if (f.kind != cell_fault::WEAK || !f.armed) continue;
            uint32_t m = 1u << f.bit;
            uint32_t &held = cell(w);
            if ((held & m) == (v & m)) continue;
            if (++f.count >= f.threshold) {
                f.armed = false;
                force_bit(w, f.bit, (v & m) != 0);
            }
        }
    }
}

void sim_memory::apply_store(size_t c, uint32_t v)
{
    page *p = page_for(c);
    uint32_t &cv = p->w[c % PAGE_WORDS];
    uint32_t old = cv;
    if (!p->flags || !p->flags[c % PAGE_WORDS]) {
        cv = v;
        if (!weak_rows_.empty() && weak_rows_[c / SIM_ROW_WORDS]) weak_row_write(c, v);
        return;
    }
    std::vector<cell_fault> &fl = faults_[c];
    for (cell_fault &f : fl) {
        uint32_t m = 1u << f.bit;
        switch (f.kind) {
        case cell_fault::STUCK: v = with_bit(v, f.bit, f.value); break;
        case cell_fault::TRANSITION:
            if (f.rising && !(old & m) && (v & m)) v &= ~m;
            if (!f.rising && (old & m) && !(v & m)) v |= m;
            break;
        case cell_fault::DISTURB:
        case cell_fault::WEAK:
            f.count = 0;
            f.armed = true;
            break;
        case cell_fault::RETENTION: f.written_us = now_us_; break;
        default: break;
        }
    }
    cv = v;
    // The effects of the new contents, in the order of the fault list; the
    // list itself does not change here, but cells (and so pages) may be made.
    for (size_t i = 0; i < fl.size(); i++) {
        cell_fault &f = fl[i];
        uint32_t m = 1u << f.bit;
        switch (f.kind) {
        case cell_fault::COUPLING_AGGR: {
            bool rose = !(old & m) && (v & m), fell = (old & m) && !(v & m);
            if (!(f.rising ? rose : fell)) break;
            if (f.ckind == coupling_kind::INVERSION)
                force_bit(f.other, f.other_bit, !((cell(f.other) >> f.other_bit) & 1));
            else
                force_bit(f.other, f.other_bit, f.value);
            break;
        }
        case cell_fault::STATE_AGGR:
            if (((cell(c) >> f.bit) & 1) == (uint32_t)f.state) force_bit(f.other, f.other_bit, f.value);
            break;
        case cell_fault::STATE_VICTIM:
            if (((cell(f.other) >> f.other_bit) & 1) == (uint32_t)f.state) force_bit(c, f.bit, f.value);
            break;
        case cell_fault::NPSF_BASE: check_npsf(c, f); break;
        case cell_fault::NPSF_NEIGHBOUR:
            for (cell_fault &g : faults_[f.other])
                if (g.kind == cell_fault::NPSF_BASE) check_npsf(f.other, g);
            break;
        default: break;
        }
    }
    if (!weak_rows_.empty() && weak_rows_[c / SIM_ROW_WORDS]) weak_row_write(c, v);
}

uint32_t sim_memory::apply_load(size_t c)
{
    page *p = page_for(c);
    uint32_t &cv = p->w[c % PAGE_WORDS];
    if (!p->flags || !p->flags[c % PAGE_WORDS]) return cv;
    uint32_t seen = 0;
    for (cell_fault &f : faults_[c]) {
        uint32_t m = 1u << f.bit;
        switch (f.kind) {
        case cell_fault::RETENTION:
            if (((cv & m) != 0) != (f.value != 0) && now_us_ - f.written_us >= f.after_us)
                cv = with_bit(cv, f.bit, f.value);
            break;
        case cell_fault::INTERMITTENT:
            if (next_random() % f.threshold == 0) seen ^= m;
            break;
        default: break;
        }
    }
    return cv ^ seen;
}

bool sim_memory::phys_of(uintptr_t addr, uint64_t *phys) const
{
    if (addr & 3) return false;
    uint64_t p;
    if (!windowed_) {
        if (addr < base_) return false;
        p = addr - base_;
    } else if (addr < WINDOW_AREA) {
        p = addr;
    } else if (addr < REGION_POOL) {
        p = ((uint64_t)window_gib_ << 30) + (addr - WINDOW_AREA);
    } else {
        return false;
    }
    if (p >= bytes_) return false;
    *phys = p;
    return true;
}

uint32_t sim_memory::load_slow(uintptr_t addr)
{
    loads++;
    uint64_t phys;
    if (!phys_of(addr, &phys)) {
        out_of_range++;
        return 0xDEADBEEF;
    }
    size_t w = (size_t)(phys / 4), c = cell_for(phys);
    if (c == words_) {
        uint32_t v = aside_[decode_phys(phys)];
        if (trace) log.push_back({false, w, v});
        return v;
    }
    if (row_bytes_) activate(c);
    uint32_t v = apply_load(c);
    if (read_marks) (*read_marks)[w] = true;
    if (trace) log.push_back({false, w, v});
    return v;
}

void sim_memory::store_slow(uintptr_t addr, uint32_t v)
{
    stores++;
    uint64_t phys;
    if (!phys_of(addr, &phys)) {
        out_of_range++;
        return;
    }
    size_t w = (size_t)(phys / 4), c = cell_for(phys);
    if (c == words_) {
        aside_[decode_phys(phys)] = v;
        if (trace) log.push_back({true, w, v});
        return;
    }
    if (row_bytes_) activate(c);
    apply_store(c, v);
    if (trace) log.push_back({true, w, v});
}

void sim_env::add_segment(size_t first_word, size_t nwords, uint32_t pm_base)
{
    vm_map_entry e;
    e.pm_base_addr = pm_base;
    e.start = (uint32_t *)m.addr_of(first_word);
    e.end = (uint32_t *)m.addr_of(first_word + nwords - 1);
    e.proximity_domain = 0;
    segs.push_back(e);
}

// Window bounds in bytes, as the control loop's window table gives them.
static void window_bounds(int w, uint64_t *lo, uint64_t *hi)
{
    const uint64_t GIB = (uint64_t)1 << 30;
    if (w == 0) {
        *lo = 0;
        *hi = 4 << 20;
    } else if (w == 1) {
        *lo = 4 << 20;
        *hi = GIB;
    } else {
        *lo = (uint64_t)(w - 1) * GIB;
        *hi = (uint64_t)w * GIB;
    }
}

int sim_env::windows()
{
    uint64_t top = 0;
    for (const sim_piece &p : m.ram()) top = p.phys + p.bytes > top ? p.phys + p.bytes : top;
    int w = 0;
    for (uint64_t lo, hi;; w++) {
        window_bounds(w, &lo, &hi);
        if (hi >= top) return w + 1;
    }
}

// The virtual address of a physical byte while its window is shown: the
// identity below 2 GiB, the window area above (first_word_mapping's rule).
static uintptr_t window_virtual(uint64_t phys)
{
    if (phys < WINDOW_AREA) return (uintptr_t)phys;
    return WINDOW_AREA + (uintptr_t)(phys % ((uint64_t)WINDOW_PAGES * 4096));
}

bool sim_env::enter_window(int w)
{
    uint64_t lo, hi;
    window_bounds(w, &lo, &hi);
    segs.clear();
    for (const sim_piece &p : m.ram()) {
        uint64_t s = p.phys > lo ? p.phys : lo, e = p.phys + p.bytes < hi ? p.phys + p.bytes : hi;
        if (s >= e) continue;
        vm_map_entry v;
        v.pm_base_addr = (uint32_t)(s >> 12);
        v.start = (uint32_t *)window_virtual(s);
        v.end = (uint32_t *)(window_virtual(s) + (uintptr_t)(e - s) - 4);
        v.proximity_domain = 0;
        segs.push_back(v);
    }
    m.set_window((uint32_t)(lo >> 30));
    return !segs.empty();
}

// calculate_chunk's division (the shared arithmetic of engine/dispatch.h).
uintptr_t sim_env::chunk(uintptr_t *s, uintptr_t *e, int my_cpu, int seg, size_t align)
{
    const vm_map_entry &v = segs[seg];
    if (cpus == 1) {
        *s = (uintptr_t)v.start;
        *e = (uintptr_t)v.end;
        return *e - *s + 4;
    }
    int c = my_cpu < 0 ? 0 : my_cpu;
    uintptr_t divisor = (uintptr_t)cpus, index = (uintptr_t)c;
    if (seg < (int)sharers.size() && !sharers[seg].empty()) {
        const std::vector<int> &who = sharers[seg];
        divisor = who.size();
        index = divisor;
        for (size_t k = 0; k < who.size(); k++)
            if (who[k] == c) index = k;
        if (index == divisor) {
            uintptr_t t0, t1;
            *s = 1;
            *e = 0;
            return chunk_share((uintptr_t)v.start, (uintptr_t)v.end, divisor, 0, align, &t0, &t1);
        }
    }
    return chunk_share((uintptr_t)v.start, (uintptr_t)v.end, divisor, index, align, s, e);
}

void sim_env::show_hex(uint32_t v)
{
    char b[32];
    snprintf(b, sizeof b, "0x%08x", v);
    shown.push_back(b);
}

void sim_env::show_hex_offset(uint32_t v, int offset)
{
    char b[48];
    snprintf(b, sizeof b, "0x%08x - %i", v, offset);
    shown.push_back(b);
}

void sim_env::show_fade(int seconds)
{
    char b[48];
    snprintf(b, sizeof b, "fade over %i seconds", seconds);
    shown.push_back(b);
}

void sim_env::show_rowhammer(const char *mode, int secs)
{
    char b[64];
    snprintf(b, sizeof b, "Rowhammer %s, %is/window", mode, secs);
    shown.push_back(b);
}
