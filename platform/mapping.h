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
// or 0 when the range cannot be mapped (no room left in the region pool,
// beyond 4 GiB without PAE or beyond the CPU's physical address width); a
// request the pool cannot hold leaves it as it was. `early` marks a
// start-up-only mapping, which may also use the window area while that still
// shows physical 2..3 GiB.
uintptr_t map_region(uint32_t base, size_t size, bool early);
uintptr_t map_region64(uint64_t base, size_t size, bool early);

// Makes the CPU see page-table changes: reloads the root for the paging mode
// in use (long mode or PAE).
void load_page_table(void);

// The CPU's physical address width: CPUID leaf 0x80000008, else 36 bits for
// a CPU with PSE-36 and 32 bits for any other.
uint32_t cpu_phys_addr_bits(void);
// The byte address below which the windows can show memory: 3 GiB without
// PAE (paging off, the window area shows physical 2..3 GiB), 64 GiB with PAE
// but without long mode, and never beyond the physical address width.
uint64_t paging_reach_limit(void);
