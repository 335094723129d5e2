// Memory for device data structures (USB descriptors, queue heads, rings,
// sector buffers): zeroed, physically contiguous, below 4 GiB, and reachable
// by the CPU at a fixed virtual address.
//
// Pages come from HEAP_HIGH in pools of DMA_POOL_BYTES, each mapped once; the
// pages are thereby excluded from testing. Drivers take a mark before probing
// a controller and rewind to it when they give it up, as with the heaps.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t DMA_POOL_BYTES = 0x200000;   // one 2 MiB page of the region pool
constexpr int DMA_MAX_POOLS = 4;

struct dma_mark_t {
    int pool;        // the pool allocations came from at the mark
    size_t used;     // bytes handed out of it
};

// `size` bytes aligned to `alignment` (a power of two, at most 4096; larger
// values are rounded down to a page), zero-filled; null when no memory is
// left. Allocations never cross a 4 KiB boundary unless they are larger than
// a page (controllers forbid that for many structures).
void *dma_alloc(size_t size, size_t alignment);

// The bus address of memory from dma_alloc (0 for any other pointer), and
// the pointer back from a bus address (null when not ours).
uint32_t dma_phys(const void *p);
void *dma_virt(uint32_t phys);

dma_mark_t dma_mark(void);
void dma_rewind(dma_mark_t mark);

// Hands a pool to the allocator: `size` bytes at virtual `virt`, bus address
// `phys`. dma_alloc adds pools from the heap by itself; host tests add their
// own memory (below 4 GiB of the test process) instead.
bool dma_add_pool(void *virt, uint32_t phys, size_t size);

// Forgets every pool (host tests between cases).
void dma_reset(void);
