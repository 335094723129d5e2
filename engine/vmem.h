// Memory windows and page mapping.
//
// Virtual layout, all 2 MiB pages: 0..2 GiB identity (pd0, pd1); 2..3 GiB the
// window area (pd2), pointed at one 1 GiB-aligned physical gigabyte;
// 3..3.5 GiB the region pool of map_region (platform/mapping.h); 3.5..4 GiB
// identity (pd3 entries 256..511).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VM_MAP_MAX 128
#define WINDOW_PAGES 0x40000u        // 1 GiB in 4 KiB pages
#define WINDOW_AREA 0x80000000u      // virtual start of the window area

struct vm_map_entry {
    uint32_t pm_base_addr;     // first physical page of the piece
    uint32_t *start;           // first word
    uint32_t *end;             // last word (inclusive)
    uint32_t proximity_domain;
};

extern vm_map_entry vm_map[VM_MAP_MAX];
extern int vm_map_size;
extern int current_window;   // window index the window area shows

uintptr_t first_word_mapping(uint32_t page);
uintptr_t last_word_mapping(uint32_t page, size_t word_size);
uint32_t page_of(const void *addr);

bool map_window(uint32_t start_page);
// Whether map_window would accept start_page, without changing anything.
bool window_mappable(uint32_t start_page);

bool smp_narrow_to_proximity_domain(uint64_t start, uint64_t end, uint32_t *domain, uint64_t *new_start,
                                    uint64_t *new_end);

// Fills vm_map and num_mapped_pages with the usable memory of the pages
// [window_start, window_end), clipped to the test limits. Pieces beyond the
// VM_MAP_MAX that fit are counted in vm_map_dropped_pages (not tested).
void vm_map_build(uint32_t window_start, uint32_t window_end);
extern uint32_t vm_map_dropped_pages;
