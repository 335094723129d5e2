// Reaching physical memory that the identity map does not show: firmware
// tables and device registers above 2 GiB are mapped in place, never copied,
// through the region pool of the page tables (3..3.5 GiB virtual, pd3 entries
// 0..255, 2 MiB pages). Entries are handed out once and never taken back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define REGION_POOL 0xC0000000u      // virtual start of the region pool
#define REGION_POOL_ENTRIES 256
#define PAGE_2M_FLAGS 0x83u          // present, writable, page size

extern int pd3_used;   // region pool entries handed out

// Virtual address of physical `base`, with `size` bytes behind it reachable,
// or 0 when the pool is full. `early` marks a start-up-only mapping, which
// may also use the window area while that still shows physical 2..3 GiB.
uintptr_t map_region(uint32_t base, size_t size, bool early);

// Makes the CPU see page-table changes: reloads the root for the paging mode
// in use (long mode or PAE).
void load_page_table(void);
