// The physical memory map: the RAM that may be tested, as sorted, disjoint
// page segments built once from the firmware's E820 table.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

#define MAX_MEM_SEGMENTS 128

// One segment of usable RAM, in 4 KiB page numbers; `end` is exclusive.
// The heap lowers `end` of the segment it borrows from.
struct pm_map_t {
    uint32_t start;
    uint32_t end;
};

extern pm_map_t pm_map[MAX_MEM_SEGMENTS];
extern int pm_map_size;
extern uint32_t num_pm_pages;   // total when the map was built; not updated by the heap

// Builds the map from the E820 table of the boot parameters record at
// `boot_params_addr` (already mapped by the caller).
void pmem_init(void);

// The same, from any table of `count` records (the first 128 are read).
void pmem_build(const e820_entry *table, int count);
