// The physical memory map: the RAM that may be tested, as sorted, disjoint
// page segments built once from the firmware's E820 table.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

#define MAX_MEM_SEGMENTS 128

// Page numbers are 32 bits: the end page of a segment is at most this, so
// nothing at or above 16 TiB - 4 KiB is ever listed.
#define PM_MAX_END_PAGE 0xFFFFFFFFu
#define PM_MAX_REACH ((uint64_t)PM_MAX_END_PAGE << 12)

// One segment of usable RAM, in 4 KiB page numbers; `end` is exclusive.
// The heap lowers `end` of the segment it borrows from.
struct pm_map_t {
    uint32_t start;
    uint32_t end;
};

extern pm_map_t pm_map[MAX_MEM_SEGMENTS];
extern int pm_map_size;
extern uint32_t num_pm_pages;   // total when the map was built; not updated by the heap

// Usable RAM the firmware reported that the map leaves out, in pages (both
// 0 when nothing was left out); shown to the user as start-up notes.
extern uint64_t pm_pages_unreachable;   // at or above pm_reach_limit
extern uint64_t pm_pages_no_room;       // more separate ranges than the map (or the E820 table) holds
// The byte address below which the map lists memory (from the paging mode
// and the CPU's physical address width).
extern uint64_t pm_reach_limit;

// Builds the map from the E820 table of the boot parameters record at
// `boot_params_addr` (already mapped by the caller), keeping below the
// reach of the program's paging.
void pmem_init(void);

// The same, from any table of `count` records (the first 128 are read),
// keeping below `reach` (a byte address, rounded down to a page).
void pmem_build(const e820_entry *table, int count, uint64_t reach = PM_MAX_REACH);
