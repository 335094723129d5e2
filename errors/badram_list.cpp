// BadRAM patterns, memmap ranges and bad pages: folding errors into short
// tables and writing their entries as boot-argument text. No drawing here
// (badram.cpp draws the screen's table), so the log and the report can use
// the texts without the screen.
#include "errors/badram_list.h"

#include "lib/bits.h"

badram_list badram_run_masks = {{}, 0, true};
badram_list badram_run_ranges = {{}, 0, false};

namespace {

int zero_bits(uint64_t v)
{
    return 64 - popcount64(v);
}

// 2^n; 2^64 does not fit and saturates, which only matters for a pattern
// that would cover all of memory and is then never the cheapest choice.
uint64_t pow2(int n)
{
    return n >= 64 ? ~0ull : 1ull << n;
}

}  // namespace

uint64_t badram_table_cost(bool masks, const badram_pattern &a, const badram_pattern &b)
{
    if (masks) {
        uint64_t m = a.mask & b.mask & ~(a.addr ^ b.addr);
        return pow2(zero_bits(m)) - pow2(zero_bits(a.mask));
    }
    uint64_t lo = a.start < b.start ? a.start : b.start;
    uint64_t hi = a.end > b.end ? a.end : b.end;
    return (hi - lo) - (a.end - a.start);
}

badram_pattern badram_table_combine(bool masks, const badram_pattern &a, const badram_pattern &b)
{
    badram_pattern r;
    if (masks) {
        r.mask = a.mask & b.mask & ~(a.addr ^ b.addr);
        r.addr = (a.addr | b.addr) & r.mask;
    } else {
        r.start = a.start < b.start ? a.start : b.start;
        r.end = a.end > b.end ? a.end : b.end;
    }
    return r;
}

namespace {

struct table {
    badram_pattern *entries;
    int32_t &count;
    bool masks;
};

void insert_sorted(table &t, badram_pattern p)
{
    if (t.masks) {
        p.addr &= p.mask;
    }
    int i = 0;
    while (i < t.count && t.entries[i].addr <= p.addr) {
        i++;
    }
    for (int k = t.count; k > i; k--) {
        t.entries[k] = t.entries[k - 1];
    }
    t.entries[i] = p;
    t.count++;
}

// The table is full by one: combine the cheapest adjacent pair (the last one
// among equals) so that it holds BADRAM_MAX_PATTERNS entries again.
void fold(table &t)
{
    int best = 0;
    uint64_t best_cost = ~0ull;
    for (int k = 0; k + 1 < t.count; k++) {
        uint64_t c = badram_table_cost(t.masks, t.entries[k], t.entries[k + 1]);
        if (c <= best_cost) {
            best_cost = c;
            best = k;
        }
    }
    badram_pattern merged = badram_table_combine(t.masks, t.entries[best], t.entries[best + 1]);
    for (int k = best; k + 2 < t.count; k++) {
        t.entries[k] = t.entries[k + 2];
    }
    t.count -= 2;
    t.entries[t.count] = {};
    t.entries[t.count + 1] = {};
    insert_sorted(t, merged);
}

}  // namespace

bool badram_table_insert(badram_pattern *entries, int32_t *count, bool masks, uint32_t page, uint32_t offset)
{
    table t{entries, *count, masks};
    uint64_t a = (uint64_t)page * 4096 + offset;
    badram_pattern n;
    n.addr = a;
    n.mask = t.masks ? BADRAM_WORD_MASK : a;

    for (int i = 0; i < t.count; i++) {
        uint64_t c = badram_table_cost(t.masks, t.entries[i], n);
        if (c == 0) {
            return false;
        }
        if (c == 4) {
            t.entries[i] = badram_table_combine(t.masks, t.entries[i], n);
            return true;
        }
    }
    insert_sorted(t, n);
    if (t.count > BADRAM_MAX_PATTERNS) {
        fold(t);
    }
    return true;
}

void badram_table_empty(badram_pattern *entries, int32_t *count)
{
    *count = 0;
    for (int i = 0; i <= BADRAM_MAX_PATTERNS; i++) {
        entries[i] = {};
    }
}

namespace {

// "0x" and the hexadecimal digits of v, without padding; returns the end.
char *put_hex(char *out, uint64_t v)
{
    int n = 1;
    for (uint64_t rest = v >> 4; rest != 0; rest >>= 4) {
        n++;
    }
    *out++ = '0';
    *out++ = 'x';
    for (int i = n - 1; i >= 0; i--) {
        *out++ = "0123456789abcdef"[(v >> (4 * i)) & 0xF];
    }
    return out;
}

char *put_text(char *out, const char *s)
{
    while (*s) {
        *out++ = *s++;
    }
    return out;
}

}  // namespace

void badram_run_init(void)
{
    badram_table_empty(badram_run_masks.entries, &badram_run_masks.count);
    badram_table_empty(badram_run_ranges.entries, &badram_run_ranges.count);
}

void badram_run_insert(uint32_t page, uint32_t offset)
{
    badram_table_insert(badram_run_masks.entries, &badram_run_masks.count, true, page, offset);
    badram_table_insert(badram_run_ranges.entries, &badram_run_ranges.count, false, page, offset);
}

int badram_entry_text(badram_form form, const badram_pattern &p, char *out)
{
    char *e = out;
    switch (form) {
    case BADRAM_FORM_BADRAM:
        e = put_hex(e, p.addr);
        *e++ = ',';
        e = put_hex(e, p.mask);
        break;
    case BADRAM_FORM_MEMMAP:
    case BADRAM_FORM_MEMMAP_GRUB:
        e = put_hex(e, p.end + 4 - p.start);
        e = put_text(e, form == BADRAM_FORM_MEMMAP ? "$" : "\\$");
        e = put_hex(e, p.start);
        break;
    case BADRAM_FORM_PAGES:
        e = put_hex(e, p.start >> 12);
        if (p.end >> 12 != p.start >> 12) {
            e = put_text(e, "..");
            e = put_hex(e, p.end >> 12);
        }
        break;
    }
    *e = '\0';
    return (int)(e - out);
}

int badram_list_text(badram_form form, const badram_list &list, char *out, int size)
{
    int len = 0;
    char text[BADRAM_ENTRY_TEXT_SIZE];
    for (int i = 0; i < list.count && i < BADRAM_MAX_PATTERNS; i++) {
        if (i > 0) {
            if (len < size - 1) {
                out[len] = ',';
            }
            len++;
        }
        int n = badram_entry_text(form, list.entries[i], text);
        for (int k = 0; k < n; k++, len++) {
            if (len < size - 1) {
                out[len] = text[k];
            }
        }
    }
    out[len < size - 1 ? len : size - 1] = '\0';
    return len;
}

