// BadRAM patterns, memmap ranges and bad pages: folding errors into a short
// table and showing it as a boot argument.
#include "errors/badram.h"

#include "config/options.h"
#include "display/print.h"
#include "display/status.h"
#include "errors/error_data.h"
#include "lib/bits.h"

// Folds faulty words into a short table and draws it as a boot argument. badram_insert first tries
// to absorb a word into an existing entry, else adds it in address order, and badram_fold joins
// two neighbours once the table is one entry too full. error_mode decides whether an entry is read
// as an address with a mask or as a first and last word. Entries carry no mark of which, so
// badram_init has to empty the table before entries of the other kind are added.
badram_pattern badram_patterns[BADRAM_MAX_PATTERNS + 1];
int32_t badram_count = 0;

namespace {

bool mask_mode(void)
{
    return error_mode == ERROR_MODE_BADRAM;
}

// A zero bit in a mask means that address bit is ignored, so a mask with n zero bits covers 2^n
// addresses.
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

void badram_insert_sorted(badram_pattern p)
{
    if (mask_mode()) {
        // Ignored bits are cleared so that the order depends only on bits the mask compares.
        p.addr &= p.mask;
    }
    int i = 0;
    while (i < badram_count && badram_patterns[i].addr <= p.addr) {
        i++;
    }
    // Shifts from the end down so that no entry is overwritten before it is copied; this needs a
    // free slot at badram_count.
    for (int k = badram_count; k > i; k--) {
        badram_patterns[k] = badram_patterns[k - 1];
    }
    badram_patterns[i] = p;
    badram_count++;
}

// The table is full by one: combine the cheapest adjacent pair (the last one
// among equals) so that it holds BADRAM_MAX_PATTERNS entries again.
void badram_fold(void)
{
    int best = 0;
    uint64_t best_cost = ~0ull;
    for (int k = 0; k + 1 < badram_count; k++) {
        uint64_t c = badram_merge_cost(badram_patterns[k], badram_patterns[k + 1]);
        if (c <= best_cost) {
            best_cost = c;
            best = k;
        }
    }
    // Joined before the shift below overwrites both entries.
    badram_pattern merged = badram_combine(badram_patterns[best], badram_patterns[best + 1]);
    for (int k = best; k + 2 < badram_count; k++) {
        badram_patterns[k] = badram_patterns[k + 2];
    }
    // Two entries leave and one returns, so 21 become 20. The joined entry is sorted in anew
    // because masking can lower its address below that of earlier entries.
    badram_count -= 2;
    badram_patterns[badram_count] = {};
    badram_patterns[badram_count + 1] = {};
    badram_insert_sorted(merged);
}

// Hexadecimal digits of v (1 for 0).
int hex_digits(uint64_t v)
{
    int n = 1;
    while (v >>= 4) {
        n++;
    }
    return n;
}

// Prints v as "0x" and its hexadecimal digits on the message row.
int print_hex64(int col, uint64_t v)
{
    char text[2 + 16 + 1];
    int n = hex_digits(v);
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < n; i++) {
        // Fills from the right: for 0x1a3, digit 0 is the 3 and lands at index 4.
        text[2 + n - 1 - i] = "0123456789abcdef"[(v >> (4 * i)) & 0xF];
    }
    text[2 + n] = '\0';
    return prints(scroll_message_row, col, text);
}

// Starts a new line of the list when needed columns no longer fit after col.
int fit(int col, int needed, int wrap_col)
{
    // An entry 12 columns wide still fits at column 68 and wraps from column 69.
    if (col > 80 - needed) {
        scroll();
        return wrap_col;
    }
    return col;
}

void display_title(const char *title)
{
    int col = prints(10, 0, title);
    for (int c = 0; c < col; c++) {
        prints(11, c, "-");
    }
    scroll();
}

}  // namespace

uint64_t badram_merge_cost(const badram_pattern &a, const badram_pattern &b)
{
    if (mask_mode()) {
        // A bit stays compared only if both masks compare it and both addresses agree on it. For
        // 0x1000 and 0x1004 with masks ignoring bits 0 and 1, bit 2 is dropped too, and the cost
        // is 8 - 4 = 4.
        uint64_t m = a.mask & b.mask & ~(a.addr ^ b.addr);
        return pow2(zero_bits(m)) - pow2(zero_bits(a.mask));
    }
    uint64_t lo = a.start < b.start ? a.start : b.start;
    uint64_t hi = a.end > b.end ? a.end : b.end;
    // Only the extent of a is subtracted, so the result is 0 exactly when b lies inside a, and the
    // order of the arguments matters.
    return (hi - lo) - (a.end - a.start);
}

badram_pattern badram_combine(const badram_pattern &a, const badram_pattern &b)
{
    badram_pattern r;
    if (mask_mode()) {
        r.mask = a.mask & b.mask & ~(a.addr ^ b.addr);
        // Under the joined mask both addresses have the same bits, so the OR yields just those.
        r.addr = (a.addr | b.addr) & r.mask;
    } else {
        r.start = a.start < b.start ? a.start : b.start;
        r.end = a.end > b.end ? a.end : b.end;
    }
    return r;
}

void badram_init(void)
{
    badram_count = 0;
    for (badram_pattern &p : badram_patterns) {
        p = {};
    }
}

bool badram_insert(uint32_t page, uint32_t offset)
{
    // Widened first, because the product exceeds 32 bits for pages at 4 GiB and above.
    uint64_t a = (uint64_t)page * 4096 + offset;
    badram_pattern n;
    n.addr = a;
    // In the range modes a single word is a range whose first and last word are the same address.
    n.mask = mask_mode() ? BADRAM_WORD_MASK : a;

    for (int i = 0; i < badram_count; i++) {
        uint64_t c = badram_merge_cost(badram_patterns[i], n);
        // Nothing would be added, so the word is already covered and no redraw is needed.
        if (c == 0) {
            return false;
        }
        // One more word is the least an entry can grow by, so the new word is a direct neighbour
        // and joins without using a slot: 0x1000 to 0x1000 and 0x1004 become 0x1000 to 0x1004.
        if (c == 4) {
            badram_patterns[i] = badram_combine(badram_patterns[i], n);
            return true;
        }
    }
    badram_insert_sorted(n);
    if (badram_count > BADRAM_MAX_PATTERNS) {
        badram_fold();
    }
    return true;
}

void badram_display(void)
{
    if (badram_count == 0) {
        return;
    }
    run_check_input_hook();
    clear_message_area();

    int col;
    switch (error_mode) {
    case ERROR_MODE_BADRAM:
        display_title("BadRAM Patterns (excludes tests 0, 3, 8, 11)");
        col = prints(scroll_message_row, 0, "badram=");
        for (int i = 0; i < badram_count; i++) {
            const badram_pattern &p = badram_patterns[i];
            if (i > 0) {
                col = prints(scroll_message_row, col, ",");
            }
            // The 5 extra columns hold two "0x" prefixes and the comma between the numbers. Column
            // 7 is the width of "badram=", which lines wrapped entries up under the first.
            col = fit(col, hex_digits(p.addr) + hex_digits(p.mask) + 5, 7);
            col = print_hex64(col, p.addr);
            col = prints(scroll_message_row, col, ",");
            col = print_hex64(col, p.mask);
        }
        break;
    case ERROR_MODE_MEMMAP:
        display_title("Linux memmap (excludes tests 0, 3, 8, 11)");
        col = prints(scroll_message_row, 0, "memmap=");
        for (int i = 0; i < badram_count; i++) {
            const badram_pattern &p = badram_patterns[i];
            // The end is the address of the last word, so its 4 bytes are added: 0x1000 to 0x1004
            // is 8 bytes, shown as 0x8$0x1000.
            uint64_t size = p.end + 4 - p.start;
            if (i > 0) {
                col = prints(scroll_message_row, col, ",");
            }
            col = fit(col, hex_digits(size) + hex_digits(p.start) + 5, 7);
            col = print_hex64(col, size);
            col = prints(scroll_message_row, col, "$");
            col = print_hex64(col, p.start);
        }
        break;
    case ERROR_MODE_PAGES:
        display_title("Bad pages (excludes tests 0, 3, 8, 11)");
        col = 0;
        for (int i = 0; i < badram_count; i++) {
            uint64_t first = badram_patterns[i].start >> 12;
            uint64_t last = badram_patterns[i].end >> 12;
            if (i > 0) {
                col = prints(scroll_message_row, col, ",");
            }
            // One page needs its digits and "0x"; a span needs two prefixes and the two dots,
            // hence 6.
            int needed = first == last ? hex_digits(first) + 2 : hex_digits(first) + hex_digits(last) + 6;
            col = fit(col, needed, 0);
            col = print_hex64(col, first);
            if (last != first) {
                col = prints(scroll_message_row, col, "..");
                col = print_hex64(col, last);
            }
        }
        break;
    default:
        break;
    }
}
