// BadRAM patterns, Linux memmap ranges and bad page lists.
//
// In the BadRAM, memmap and pages error modes every error that locates a
// faulty cell is folded into a table of at most BADRAM_MAX_PATTERNS entries,
// shown as a boot argument for an operating system. Adjacent words join; when
// the table would overflow, the adjacent pair whose union covers the least
// extra memory is combined. The table is emptied whenever error_mode changes.
//
// Beside the table the screen shows, the run keeps the same lists whatever
// error_mode is: one of BadRAM patterns and one of ranges (the memmap and the
// page list are two forms of the same ranges). The serial log and the results
// report give them, so that a user who watched another error mode, or no
// screen at all, still takes the lists away. Their texts come from one place
// (badram_entry_text), so the screen, the log and the report agree.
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

// One spare slot holds the 21st entry during an insertion.
extern badram_pattern badram_patterns[BADRAM_MAX_PATTERNS + 1];
extern int32_t badram_count;

// The mask of a single 32-bit word.
constexpr uint64_t BADRAM_WORD_MASK = 0xFFFFFFFFFFFFFFFCull;

// Empties the table.
void badram_init(void);

// Adds the 32-bit word at physical page * 4096 + offset in the current
// error_mode; true when the table changed and must be redrawn, false when the
// word was already covered.
bool badram_insert(uint32_t page, uint32_t offset);

// Redraws the message area with the list (nothing when the table is empty).
// The memmap list is followed by the same list in the form a grub.cfg line
// needs, when both fit in the message area, else by a line saying how to
// write it there.
void badram_display(void);

// How much more a would cover if b were joined to it, in addresses.
uint64_t badram_merge_cost(const badram_pattern &a, const badram_pattern &b);
// The smallest entry that covers both.
badram_pattern badram_combine(const badram_pattern &a, const badram_pattern &b);

// --- Any table, of masks or of ranges (the work of the functions above).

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
