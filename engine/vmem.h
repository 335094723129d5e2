// Memory windows and page mapping.
//
// Virtual layout, all 2 MiB pages: 0..2 GiB identity (pd0, pd1); 2..3 GiB the
// window area (pd2), pointed at one 1 GiB-aligned physical gigabyte;
// 3..3.5 GiB the region pool of map_region (pd3 entries 0..255); 3.5..4 GiB
// identity (pd3 entries 256..511).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VM_MAP_MAX 128
#define WINDOW_PAGES 0x40000u        // 1 GiB in 4 KiB pages
#define WINDOW_AREA 0x80000000u      // virtual start of the window area
#define REGION_POOL 0xC0000000u      // virtual start of the region pool
#define REGION_POOL_ENTRIES 256
#define PAGE_2M_FLAGS 0x83u          // present, writable, page size

struct vm_map_entry {
    uint32_t pm_base_addr;     // first physical page of the piece
    uint32_t *start;           // first word
    uint32_t *end;             // last word (inclusive)
    uint32_t proximity_domain;
};

extern vm_map_entry vm_map[VM_MAP_MAX];
extern int vm_map_size;
extern int current_window;   // window index the window area shows
extern int pd3_used;         // region pool entries handed out

uintptr_t first_word_mapping(uint32_t page);
uintptr_t last_word_mapping(uint32_t page, size_t word_size);
uint32_t page_of(const void *addr);

bool map_window(uint32_t start_page);
// Whether map_window would accept start_page, without changing anything.
bool window_mappable(uint32_t start_page);
// Virtual address of physical `base`, or 0 when the range cannot be mapped
// (no room left in the region pool, beyond 4 GiB without PAE or beyond the
// CPU's physical address width). `early` marks a start-up-only mapping.
uintptr_t map_region(uint32_t base, size_t size, bool early);
uintptr_t map_region64(uint64_t base, size_t size, bool early);
void load_page_table(void);

// The CPU's physical address width: CPUID leaf 0x80000008, else 36 bits for
// a CPU with PSE-36 and 32 bits for any other.
uint32_t cpu_phys_addr_bits(void);
// The byte address below which the windows can show memory: 3 GiB without
// PAE (paging off, the window area shows physical 2..3 GiB), 64 GiB with PAE
// but without long mode, and never beyond the physical address width.
uint64_t paging_reach_limit(void);

bool smp_narrow_to_proximity_domain(uint64_t start, uint64_t end, uint32_t *domain, uint64_t *new_start,
                                    uint64_t *new_end);

// Fills vm_map and num_mapped_pages with the usable memory of the pages
// [window_start, window_end), clipped to the test limits. Pieces beyond the
// VM_MAP_MAX that fit are counted in vm_map_dropped_pages (not tested).
void vm_map_build(uint32_t window_start, uint32_t window_end);
extern uint32_t vm_map_dropped_pages;
