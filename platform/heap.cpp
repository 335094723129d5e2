/*
 * Hands out physical pages from the top of memory map segments by lowering the segment's `end` in
 * pm_map, so whoever reads the map afterwards no longer sees those pages. heap_init chooses the
 * segments and must run before the other calls, which otherwise return 0 or do nothing. Release is
 * stack-like, through heap_mark and heap_rewind.
 */
#include "platform/heap.h"

#include "boot/boot.h"
#include "platform/pmem.h"

// Initialised data: heap_init runs after the zero-initialised data is
// cleared, but the heaps must read as "no segment" before it too.
heap_segment heap_segments[2] = {{-1, 0, 0}, {-1, 0, 0}};

namespace {
constexpr uint32_t PAGE_4G = 0x100000;
constexpr uint32_t PAGE_1M = 0x100;

bool valid_heap(int heap)
{
    return (heap == HEAP_LOW || heap == HEAP_HIGH) && heap_segments[heap].segment >= 0 &&
           heap_segments[heap].segment < pm_map_size;
}
}  // namespace

void heap_init_for(uint32_t prog_start, uint32_t prog_end)
{
    heap_segments[HEAP_LOW] = {-1, 0, 0};
    heap_segments[HEAP_HIGH] = {-1, 0, 0};
    uint32_t largest = 0;
    for (int i = 0; i < pm_map_size; i++) {
        const pm_map_t &seg = pm_map[i];
        if (seg.end > PAGE_4G) break;
        uint32_t start = seg.start;
        // A segment that holds the program counts only from the program's end upwards.
        if (seg.start <= prog_start && prog_end <= seg.end) start = prog_end;
        uint32_t size = seg.end - start;
        if (size >= largest) {
            largest = size;
            heap_segments[HEAP_HIGH] = {i, start, seg.end};
            // With no later segment at least as large, both heaps share this one.
            if (seg.end <= PAGE_1M) heap_segments[HEAP_LOW] = {i, start, seg.end};
        }
    }
}

void heap_init(void)
{
    uint32_t prog_start = (uint32_t)((uintptr_t)_start >> 12);
    uint32_t prog_pages = (uint32_t)(((uintptr_t)_end - (uintptr_t)_start + 0xFFF) >> 12);
    heap_init_for(prog_start, prog_start + prog_pages);
}

uintptr_t heap_alloc(int heap, size_t size, size_t alignment)
{
    if (!valid_heap(heap)) return 0;
    heap_segment &h = heap_segments[heap];
    pm_map_t &seg = pm_map[h.segment];
    uint64_t pages = ((uint64_t)size >> 12) + ((size & 0xFFF) != 0);
    uint32_t align_mask = alignment > 4096 ? (uint32_t)((alignment - 1) >> 12) : 0;
    // Keeps the subtraction below from wrapping.
    if (pages > seg.end) return 0;
    // End 0x8000, 5 pages and 64 KiB alignment give 0x7FFB & ~0xF = 0x7FF0; the pages skipped stay
    // taken until a rewind.
    uint32_t top = (seg.end - (uint32_t)pages) & ~align_mask;
    if (top < h.start_page) return 0;
    seg.end = top;
    return (uintptr_t)top << 12;
}

uint32_t heap_mark(int heap)
{
    if (!valid_heap(heap)) return 0;
    return pm_map[heap_segments[heap].segment].end;
}

void heap_rewind(int heap, uint32_t mark)
{
    if (!valid_heap(heap)) return;
    pm_map_t &seg = pm_map[heap_segments[heap].segment];
    // A mark can only raise the top, and never beyond the segment's original end.
    if (seg.end < mark && mark <= heap_segments[heap].end_page) seg.end = mark;
}
