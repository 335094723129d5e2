#include "platform/dma.h"

#include "platform/heap.h"
#include "platform/mapping.h"

#ifdef KV_HOST
#include <sys/mman.h>
#endif

namespace {

struct dma_pool {
    uint8_t *virt;
    uint32_t phys;
    size_t size;
};

dma_pool pools[DMA_MAX_POOLS];
int pool_count;     // pools owned, in the order they were added
int current;        // the pool allocations come from
size_t pool_used;   // bytes handed out of pools[current]

void zero(void *p, size_t n)
{
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; i++) b[i] = 0;
}

// One more pool from the heap (the image) or from the test process's low
// memory (host tests), so that a driver needs no set-up call of its own.
bool grow(void)
{
    if (pool_count == DMA_MAX_POOLS) return false;
#ifdef KV_HOST
    void *m = mmap(nullptr, DMA_POOL_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) return false;
    return dma_add_pool(m, (uint32_t)(uintptr_t)m, DMA_POOL_BYTES);
#else
    uintptr_t phys = heap_alloc(HEAP_HIGH, DMA_POOL_BYTES, DMA_POOL_BYTES);
    if (phys == 0) phys = heap_alloc(HEAP_HIGH, DMA_POOL_BYTES, 4096);
    if (phys == 0) return false;
    uintptr_t virt = map_region((uint32_t)phys, DMA_POOL_BYTES, false);
    if (virt == 0) return false;
    return dma_add_pool((void *)virt, (uint32_t)phys, DMA_POOL_BYTES);
#endif
}

}  // namespace

bool dma_add_pool(void *virt, uint32_t phys, size_t size)
{
    if (pool_count == DMA_MAX_POOLS || virt == nullptr || size == 0) return false;
    pools[pool_count] = {(uint8_t *)virt, phys, size};
    current = pool_count++;
    pool_used = 0;
    return true;
}

void dma_reset(void)
{
    pool_count = 0;
    current = 0;
    pool_used = 0;
}

void *dma_alloc(size_t size, size_t alignment)
{
    if (size == 0) size = 1;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = 16;
    if (alignment > 4096) alignment = 4096;
    for (;;) {
        if (pool_count > 0) {
            dma_pool &p = pools[current];
            size_t at = (pool_used + alignment - 1) & ~(alignment - 1);
            // Small structures stay inside one page.
            if (size <= 4096 && (at >> 12) != ((at + size - 1) >> 12)) at = (at + 4095) & ~(size_t)4095;
            if (at <= p.size && size <= p.size - at) {
                pool_used = at + size;
                zero(p.virt + at, size);
                return p.virt + at;
            }
            if (current + 1 < pool_count) {
                // A pool given back by a rewind.
                current++;
                pool_used = 0;
                continue;
            }
        }
        if (size > DMA_POOL_BYTES || !grow()) return nullptr;
    }
}

uint32_t dma_phys(const void *ptr)
{
    const uint8_t *b = (const uint8_t *)ptr;
    for (int i = 0; i < pool_count; i++) {
        if (b >= pools[i].virt && b < pools[i].virt + pools[i].size) {
            return pools[i].phys + (uint32_t)(b - pools[i].virt);
        }
    }
    return 0;
}

void *dma_virt(uint32_t phys)
{
    for (int i = 0; i < pool_count; i++) {
        if (phys >= pools[i].phys && phys - pools[i].phys < pools[i].size) {
            return pools[i].virt + (phys - pools[i].phys);
        }
    }
    return nullptr;
}

dma_mark_t dma_mark(void) { return dma_mark_t{current, pool_used}; }

// Pools stay with the allocator once added (their heap pages and mappings
// cannot be handed back); a rewind only makes their bytes reusable.
void dma_rewind(dma_mark_t mark)
{
    if (pool_count == 0 || mark.pool < 0 || mark.pool >= pool_count) return;
    if (mark.pool > current || (mark.pool == current && mark.used > pool_used)) return;
    current = mark.pool;
    pool_used = mark.used;
}
