#include "platform/pmem.h"

pm_map_t pm_map[MAX_MEM_SEGMENTS];
int pm_map_size;
uint32_t num_pm_pages;

namespace {

constexpr uint64_t LEGACY_START = 0xA0000;   // 640 KiB: video memory and option ROMs up to 1 MiB
constexpr uint64_t LEGACY_END = 0x100000;

// Change points of the overlap sweep, as record index << 1 | is_end, and the
// records covering the current address. Static (768 bytes) so that the boot
// CPU's stack is not burdened; only pmem_build uses them.
uint16_t points[2 * E820_MAP_SIZE];
uint16_t active[E820_MAP_SIZE];

uint64_t point_addr(const e820_entry *table, uint16_t p)
{
    const e820_entry &e = table[p >> 1];
    return (p & 1) ? e.addr + e.size : e.addr;
}

// Adds one range of the clean table to the segments being built.
void add_range(uint64_t start, uint64_t end, uint32_t type, uint64_t &total, int &size)
{
    if (type != E820_RAM && type != E820_ACPI) return;
    if (start > LEGACY_START && start < LEGACY_END) {
        if (end <= LEGACY_END - 1) return;
        start = LEGACY_END;
    } else if (end > LEGACY_START && end < LEGACY_END) {
        end = LEGACY_START;
    }
    uint32_t first = (uint32_t)((start + 0xFFF) >> 12);
    uint32_t last = (uint32_t)(end >> 12);
    // A range holding no whole page would give an empty or inverted segment
    // and lower the page total; the rest of the program relies on
    // start < end in every segment.
    if (first >= last) return;
    total += last - first;
    if (size > 0 && pm_map[size - 1].end == first) {
        pm_map[size - 1].end = last;
    } else {
        pm_map[size].start = first;
        pm_map[size].end = last;
        size++;
    }
}

// Resolves overlapping records with a change-point sweep (for every address
// the highest type number of the records covering it wins) and hands the
// resulting ranges, in address order and at most 128 of them, to add_range.
void sweep(const e820_entry *table, int n, uint64_t &total, int &size)
{
    int np = 0;
    for (int i = 0; i < n; i++) {
        points[np++] = (uint16_t)(i << 1);
        points[np++] = (uint16_t)(i << 1 | 1);
    }

    // Adjacent-pair exchange until nothing moves: ascending addresses, and at
    // equal addresses start points before end points, so touching ranges of
    // one type join without a zero-sized gap.
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 1; i < np; i++) {
            uint64_t a = point_addr(table, points[i - 1]), b = point_addr(table, points[i]);
            bool a_end = points[i - 1] & 1, b_start = !(points[i] & 1);
            if (b < a || (b == a && b_start && a_end)) {
                uint16_t t = points[i - 1];
                points[i - 1] = points[i];
                points[i] = t;
                swapped = true;
            }
        }
    }

    int num_active = 0, kept = 0;
    uint32_t prev_type = 0, open_type = 0;
    uint64_t open_start = 0;
    for (int i = 0; i < np; i++) {
        uint16_t p = points[i];
        uint64_t addr = point_addr(table, p);
        if (!(p & 1)) {
            active[num_active++] = p >> 1;
        } else {
            for (int j = 0; j < num_active; j++) {
                if (active[j] == p >> 1) {
                    active[j] = active[--num_active];
                    break;
                }
            }
        }
        uint32_t type = 0;
        for (int j = 0; j < num_active; j++) {
            if (table[active[j]].type > type) type = table[active[j]].type;
        }
        if (type == prev_type) continue;
        if (prev_type != 0 && addr != open_start) {
            add_range(open_start, addr, open_type, total, size);
            if (++kept == E820_MAP_SIZE) return;
        }
        if (type != 0) {
            open_start = addr;
            open_type = type;
        }
        prev_type = type;
    }
}

}  // namespace

void pmem_build(const e820_entry *table, int count)
{
    num_pm_pages = 0;
    pm_map_size = 0;
    int n = count < 0 ? 0 : count > E820_MAP_SIZE ? E820_MAP_SIZE : count;

    // A record that wraps past 2^64 means the table cannot be trusted at all.
    for (int i = 0; i < n; i++) {
        if (table[i].addr + table[i].size < table[i].addr) n = 0;
    }

    uint64_t total = 0;
    int size = 0;
    sweep(table, n, total, size);
    num_pm_pages = (uint32_t)total;
    pm_map_size = size;

    // Stable insertion sort by start page (the sweep delivers address order
    // already; this only matters for page numbers cut to 32 bits).
    for (int i = 1; i < size; i++) {
        pm_map_t seg = pm_map[i];
        int j = i;
        while (j > 0 && pm_map[j - 1].start > seg.start) {
            pm_map[j] = pm_map[j - 1];
            j--;
        }
        pm_map[j] = seg;
    }
}

void pmem_init(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    pmem_build(bp->e820_map, bp->e820_entries);
}
