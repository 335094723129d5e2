// The run's lists of failing cells and the folding behind every such list.
//
// Beside the table the screen shows (badram.h), the run keeps the same lists
// whatever error_mode is: one of BadRAM patterns and one of ranges (the
// memmap and the page list are two forms of the same ranges). The serial log
// and the results report give them, so that a user who watched another error
// mode, or no screen at all, still takes the lists away. Their texts come
// from one place (badram_entry_text), so the screen, the log and the report
// agree. Shared state like errors/error_data.h: it reaches nothing above
// lib/, and only error recording writes the run's lists.
#pragma once

#include <stdint.h>

constexpr int BADRAM_MAX_PATTERNS = 20;

// One entry; all values are physical byte addresses. In BadRAM mode
// (addr, mask): every x with (x & mask) == (addr & mask), addr stored with
// the masked-out bits clear. In memmap and pages modes (start, end): the
// first and last failing 32-bit word of a range, both inclusive.
struct badram_pattern {
    union {
        uint64_t addr;
        uint64_t start;
    };
    union {
        uint64_t mask;
        uint64_t end;
    };
};

// The mask of a single 32-bit word.
constexpr uint64_t BADRAM_WORD_MASK = 0xFFFFFFFFFFFFFFFCull;

// --- Any table, of masks or of ranges (the screen's table in badram.h, the
// run's lists below).

uint64_t badram_table_cost(bool masks, const badram_pattern &a, const badram_pattern &b);
badram_pattern badram_table_combine(bool masks, const badram_pattern &a, const badram_pattern &b);
// Folds one word into a table of *count entries (room for
// BADRAM_MAX_PATTERNS + 1); true when the table changed.
bool badram_table_insert(badram_pattern *entries, int32_t *count, bool masks, uint32_t page, uint32_t offset);
void badram_table_empty(badram_pattern *entries, int32_t *count);

// --- The run's lists, whatever error_mode shows.

struct badram_list {
    badram_pattern entries[BADRAM_MAX_PATTERNS + 1];
    int32_t count;
    bool masks;   // BadRAM (addr, mask) entries; else (start, end) ranges
};

// Folded exactly as the screen's table in the mode of the same kind, from
// every error that locates a faulty cell since the run started. Written by
// error recording (under the error lock); read by the log and the report.
extern badram_list badram_run_masks;
extern badram_list badram_run_ranges;

// Empties both run lists (at every run start).
void badram_run_init(void);
// Adds one word to both run lists.
void badram_run_insert(uint32_t page, uint32_t offset);

// The forms a list is written in.
enum badram_form {
    BADRAM_FORM_BADRAM,        // "0x1000,0xffffffffffffffec": a mask list
    BADRAM_FORM_MEMMAP,        // "0x8$0x1000": size and start of a range
    BADRAM_FORM_MEMMAP_GRUB,   // "0x8\$0x1000": the same for a grub.cfg line, where $ starts a variable
    BADRAM_FORM_PAGES,         // "0x1" or "0x1..0x2": first and last 4 KiB page of a range
};

// The longest entry text and its NUL.
constexpr int BADRAM_ENTRY_TEXT_SIZE = 40;

// The text of one entry in a form, written to out (BADRAM_ENTRY_TEXT_SIZE
// bytes) with its NUL; returns its length.
int badram_entry_text(badram_form form, const badram_pattern &p, char *out);

// A whole list in a form, entries separated by ',' and without a prefix,
// written to out (size bytes, at least 1) and cut there; returns the length
// of the whole text (which may exceed size - 1).
int badram_list_text(badram_form form, const badram_list &list, char *out, int size);
