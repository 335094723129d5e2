// BadRAM patterns, Linux memmap ranges and bad page lists on the screen.
//
// In the BadRAM, memmap and pages error modes every error that locates a
// faulty cell is folded into a table of at most BADRAM_MAX_PATTERNS entries,
// shown as a boot argument for an operating system. Adjacent words join; when
// the table would overflow, the adjacent pair whose union covers the least
// extra memory is combined. The table is emptied whenever error_mode changes.
// The folding, the run's lists and the entries' texts are in badram_list.h.
#pragma once

#include <stdint.h>

#include "errors/badram_list.h"

// One spare slot holds the 21st entry during an insertion.
extern badram_pattern badram_patterns[BADRAM_MAX_PATTERNS + 1];
extern int32_t badram_count;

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
