// Page heaps borrowed from the top of physical memory map segments.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HEAP_LOW 0    // a segment ending at or below 1 MiB (CPU start-up page)
#define HEAP_HIGH 1   // the largest segment below 4 GiB

// A heap owns the top part of its pm_map segment: allocations lower that
// segment's `end`, which is the heap's current top.
struct heap_segment {
    int segment;          // index into pm_map, -1 when the heap has none
    uint32_t start_page;  // lowest page the heap may hand out
    uint32_t end_page;    // the segment's end when the heap was set up
};

extern heap_segment heap_segments[2];

void heap_init(void);

// As heap_init, for a program image occupying pages [prog_start, prog_end).
void heap_init_for(uint32_t prog_start, uint32_t prog_end);

// Physical address of `size` bytes (rounded up to pages) aligned to
// `alignment` (a power of two; below 4096 means page alignment), or 0.
uintptr_t heap_alloc(int heap, size_t size, size_t alignment);

// The heap's current top page (0 without a segment), and the release of
// everything allocated since that mark.
uint32_t heap_mark(int heap);
void heap_rewind(int heap, uint32_t mark);
