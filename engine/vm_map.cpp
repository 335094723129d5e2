// Building the current window's list of usable memory, split by NUMA
// proximity domain when NUMA awareness is on.
#include "config/options.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "platform/pmem.h"
#include "platform/smp.h"

// Turns a window of physical pages into the list of pieces to test. vm_map_build clips each usable
// range to the window and the test limits, and with NUMA on calls smp_narrow_to_proximity_domain
// repeatedly, each call cutting the leading single-domain piece off what remains. For 0x1000 to
// 0x5000 and a domain starting at 0x3000, the first call returns 0x1000 to 0x3000 and the second
// starts at 0x3000. Every piece goes through vm_map_append, which keeps the page counts.
bool smp_narrow_to_proximity_domain(uint64_t start, uint64_t end, uint32_t *domain, uint64_t *new_start,
                                    uint64_t *new_end)
{
    for (int i = 0; i < num_memory_affinity_ranges; i++) {
        const memory_affinity_range &r = memory_affinity_ranges[i];
        if (start < r.start) {
            if (end < r.start) continue;
            // Memory just below a range is counted as that range's domain.
            *domain = (uint32_t)r.proximity_domain_idx;
            *new_start = start;
            *new_end = r.start;
            return true;
        }
        // Here start is not below r.start. The piece ends with the range at the latest, and the
        // caller returns for the rest.
        if (start < r.end) {
            *domain = (uint32_t)r.proximity_domain_idx;
            *new_start = start;
            *new_end = end < r.end ? end : r.end;
            return true;
        }
    }
    return false;
}

uint32_t vm_map_dropped_pages = 0;

static void vm_map_append(uint32_t first_page, uint32_t end_page, uint32_t domain)
{
    // A full list counts the pages as dropped and leaves num_mapped_pages alone, so that counter
    // covers only listed memory.
    if (vm_map_size == VM_MAP_MAX) {
        vm_map_dropped_pages += end_page - first_page;
        return;
    }
    vm_map_entry &e = vm_map[vm_map_size++];
    e.pm_base_addr = first_page;
    e.start = (uint32_t *)first_word_mapping(first_page);
    // The end is inclusive, hence the last page and not end_page; the piece must hold at least one
    // page.
    e.end = (uint32_t *)last_word_mapping(end_page - 1, 4);
    e.proximity_domain = domain;
    num_mapped_pages += end_page - first_page;
}

void vm_map_build(uint32_t win_start, uint32_t win_end)
{
    // Reset before the early return below, so an empty window does not keep the previous window's
    // pieces.
    vm_map_size = 0;
    num_mapped_pages = 0;
    vm_map_dropped_pages = 0;
    uint32_t lo = pm_limit_lower > win_start ? pm_limit_lower : win_start;
    uint32_t hi = pm_limit_upper < win_end ? pm_limit_upper : win_end;
    if (lo >= hi) return;

    for (int i = 0; i < pm_map_size; i++) {
        uint32_t s = pm_map[i].start > lo ? pm_map[i].start : lo;
        uint32_t e = pm_map[i].end < hi ? pm_map[i].end : hi;
        if (s >= e) continue;
        if (!enable_numa) {
            vm_map_append(s, e, 0);
            continue;
        }
        // Widened before the shift, as pages from 0x100000 (4 GiB) up would overflow 32 bits.
        uint64_t a = (uint64_t)s << 12, b = (uint64_t)e << 12;
        for (;;) {
            uint32_t d;
            uint64_t ns, ne;
            if (!smp_narrow_to_proximity_domain(a, b, &d, &ns, &ne)) {
                vm_map_append((uint32_t)(a >> 12), e, 0);
                break;
            }
            // A range boundary inside a page would leave a piece without a
            // whole page; such a piece is not listed.
            uint32_t np = (uint32_t)(ns >> 12), ep = (uint32_t)(ne >> 12);
            if (ep > np) vm_map_append(np, ep, d);
            if (ne >= b) break;
            // Each piece ends above its start, so the loop advances. After a boundary at 0x3800
            // the next piece begins with page 3, which the previous one left out.
            a = ne;
        }
    }
}
