// Simulated memory with injected faults (see sim_memory.h).
#include "support/sim_memory.h"

#include "engine/dispatch.h"

#include <stdio.h>

sim_memory::sim_memory(uintptr_t base, size_t bytes) : base_(base), cells_(bytes / 4, 0) {}

void sim_memory::flag(size_t cell)
{
    if (flagged_.empty()) flagged_.assign(cells_.size(), 0);
    flagged_[cell] = 1;
}

void sim_memory::clear_faults()
{
    faults_.clear();
    flagged_.clear();
    disturb_cells_.clear();
    aliases_.clear();
    shorts_.clear();
    and_mask_ = ~(size_t)0;
    or_mask_ = 0;
    written_us_.clear();
    row_bytes_ = 0;
}

void sim_memory::add_stuck(size_t word, int bit, int value)
{
    cell_fault f{};
    f.kind = cell_fault::STUCK;
    f.bit = bit;
    f.value = value;
    faults_[word].push_back(f);
    flag(word);
    uint32_t m = 1u << bit;
    cells_[word] = value ? cells_[word] | m : cells_[word] & ~m;
}

void sim_memory::add_transition(size_t word, int bit, bool rising)
{
    cell_fault f{};
    f.kind = cell_fault::TRANSITION;
    f.bit = bit;
    f.rising = rising;
    faults_[word].push_back(f);
    flag(word);
}

void sim_memory::add_coupling(size_t aggr_word, int aggr_bit, size_t victim_word, int victim_bit,
                              coupling_kind kind, bool on_rise, int value)
{
    cell_fault f{};
    f.kind = cell_fault::COUPLING_AGGR;
    f.bit = aggr_bit;
    f.rising = on_rise;
    f.ckind = kind;
    f.victim = victim_word;
    f.victim_bit = victim_bit;
    f.value = value;
    faults_[aggr_word].push_back(f);
    flag(aggr_word);
}

void sim_memory::add_retention(size_t word, int bit, uint64_t after_us, int value)
{
    cell_fault f{};
    f.kind = cell_fault::RETENTION;
    f.bit = bit;
    f.after_us = after_us;
    f.value = value;
    faults_[word].push_back(f);
    flag(word);
    if (written_us_.empty()) written_us_.assign(cells_.size(), 0);
    written_us_[word] = now_us_;
}

void sim_memory::add_disturb(size_t word, int bit, uint32_t threshold, size_t row_bytes)
{
    cell_fault f{};
    f.kind = cell_fault::DISTURB;
    f.bit = bit;
    f.threshold = threshold;
    f.row_bytes = row_bytes;
    f.armed = true;
    faults_[word].push_back(f);
    flag(word);
    disturb_cells_.push_back(word);
    row_bytes_ = row_bytes;
}

void sim_memory::add_addr_stuck(int addr_bit, int value)
{
    if (value)
        or_mask_ |= (size_t)1 << addr_bit;
    else
        and_mask_ &= ~((size_t)1 << addr_bit);
}

void sim_memory::add_addr_short(int bit_a, int bit_b, bool wired_or) { shorts_.push_back({bit_a, bit_b, wired_or}); }

void sim_memory::add_alias(size_t from_word, size_t to_word, size_t nwords)
{
    aliases_.push_back({from_word, to_word, nwords});
}

size_t sim_memory::decode(size_t word) const
{
    if (aliases_.empty() && shorts_.empty() && and_mask_ == ~(size_t)0 && or_mask_ == 0) return word;
    for (const alias &a : aliases_)
        if (word >= a.from && word < a.from + a.n) word = a.to + (word - a.from);
    size_t off = word * 4;
    off = (off & and_mask_) | or_mask_;
    for (const short_t &s : shorts_) {
        size_t ma = (size_t)1 << s.a, mb = (size_t)1 << s.b;
        bool v = s.wired_or ? (off & ma) || (off & mb) : (off & ma) && (off & mb);
        off &= ~(ma | mb);
        if (v) off |= ma | mb;
    }
    return (off / 4) % cells_.size();
}

// An access to a row other than the open one opens it: one activation, which
// disturbs the cells of the two neighbouring rows.
void sim_memory::activate(size_t cell)
{
    if (!row_bytes_) return;
    size_t row = cell * 4 / row_bytes_;
    if (row == open_row_) return;
    open_row_ = row;
    activations++;
    for (size_t w : disturb_cells_) {
        for (cell_fault &f : faults_[w]) {
            if (f.kind != cell_fault::DISTURB) continue;
            size_t vrow = w * 4 / f.row_bytes;
            if (row + 1 != vrow && row != vrow + 1) continue;
            if (f.armed && ++f.count >= f.threshold) {
                f.armed = false;
                cells_[w] ^= 1u << f.bit;
            }
        }
    }
}

void sim_memory::apply_store(size_t c, uint32_t v)
{
    uint32_t old = cells_[c];
    if (flagged_.empty() || !flagged_[c]) {
        cells_[c] = v;
        if (!written_us_.empty()) written_us_[c] = now_us_;
        return;
    }
    auto it = faults_.find(c);
    if (it != faults_.end()) {
        for (cell_fault &f : it->second) {
            uint32_t m = 1u << f.bit;
            switch (f.kind) {
            case cell_fault::STUCK: v = f.value ? v | m : v & ~m; break;
            case cell_fault::TRANSITION:
                if (f.rising && !(old & m) && (v & m)) v &= ~m;
                if (!f.rising && (old & m) && !(v & m)) v |= m;
                break;
            case cell_fault::DISTURB:
                f.count = 0;
                f.armed = true;
                break;
            default: break;
            }
        }
    }
    cells_[c] = v;
    if (!written_us_.empty()) written_us_[c] = now_us_;
    if (it != faults_.end()) {
        for (cell_fault &f : it->second) {
            if (f.kind != cell_fault::COUPLING_AGGR) continue;
            uint32_t m = 1u << f.bit;
            bool rose = !(old & m) && (v & m), fell = (old & m) && !(v & m);
            if (!(f.rising ? rose : fell)) continue;
            uint32_t vm = 1u << f.victim_bit;
            uint32_t &victim = cells_[f.victim];
            if (f.ckind == coupling_kind::INVERSION)
                victim ^= vm;
            else
                victim = f.value ? victim | vm : victim & ~vm;
            // A stuck victim bit stays stuck.
            auto vit = faults_.find(f.victim);
            if (vit != faults_.end())
                for (cell_fault &g : vit->second)
                    if (g.kind == cell_fault::STUCK)
                        victim = g.value ? victim | (1u << g.bit) : victim & ~(1u << g.bit);
        }
    }
}

uint32_t sim_memory::apply_load(size_t c)
{
    if (flagged_.empty() || !flagged_[c]) return cells_[c];
    auto it = faults_.find(c);
    if (it != faults_.end()) {
        for (cell_fault &f : it->second) {
            if (f.kind != cell_fault::RETENTION) continue;
            uint32_t m = 1u << f.bit;
            bool holds = (cells_[c] & m) != 0;
            if (holds != (f.value != 0) && now_us_ - written_us_[c] >= f.after_us)
                cells_[c] = f.value ? cells_[c] | m : cells_[c] & ~m;
        }
    }
    return cells_[c];
}

uint32_t sim_memory::load(uintptr_t addr)
{
    loads++;
    if (addr < base_ || (addr - base_) / 4 >= cells_.size() || (addr & 3)) {
        out_of_range++;
        return 0xDEADBEEF;
    }
    size_t w = word_of(addr), c = decode(w);
    activate(c);
    uint32_t v = apply_load(c);
    if (trace) log.push_back({false, w, v});
    return v;
}

void sim_memory::store(uintptr_t addr, uint32_t v)
{
    stores++;
    if (addr < base_ || (addr - base_) / 4 >= cells_.size() || (addr & 3)) {
        out_of_range++;
        return;
    }
    size_t w = word_of(addr), c = decode(w);
    activate(c);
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
