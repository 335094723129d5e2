#include "platform/pmem.h"

#include "boot/boot_params.h"
#include "platform/mapping.h"

pm_map_t pm_map[MAX_MEM_SEGMENTS];
int pm_map_size;
uint32_t num_pm_pages;
uint64_t pm_pages_unreachable;
uint64_t pm_pages_no_room;
uint64_t pm_reach_limit;

namespace {

constexpr uint64_t LEGACY_START = 0xA0000;   // 640 KiB: video memory and option ROMs up to 1 MiB
constexpr uint64_t LEGACY_END = 0x100000;
// Record ends are clipped here, so that a record ending exactly at 2^64 has
// a representable end and no sum can wrap; the clipped page lies far beyond
// every reach.
constexpr uint64_t ADDR_CLIP = 0xFFFFFFFFFFFFF000ull;

// Change points of the overlap sweep, as record index << 1 | is_end, and the
// records covering the current address. Static (768 bytes) so that the boot
// CPU's stack is not burdened; only pmem_build uses them.
uint16_t points[2 * E820_MAP_SIZE];
uint16_t active[E820_MAP_SIZE];

uint64_t record_end(const e820_entry &e)
{
    uint64_t end = e.addr + e.size;
    if (end < e.addr || end > ADDR_CLIP) end = ADDR_CLIP;   // only records ending at 2^64 wrap here
    return end;
}

uint64_t point_addr(const e820_entry *table, uint16_t p)
{
    const e820_entry &e = table[p >> 1];
    return (p & 1) ? record_end(e) : e.addr;
}

// The segment builder: usable clean ranges arrive in address order; touching
// ones (RAM next to ACPI data, or ranges a zero-width record split) are
// joined before they are cut to whole pages, so no page is lost at a seam.
struct builder {
    uint64_t reach;          // page aligned
    uint64_t run_start, run_end;
    bool run_open;
    int size;
    uint64_t total;
};

void put_pages(builder &b, uint64_t start, uint64_t end)
{
    uint64_t first = (start + 0xFFF) >> 12, last = end >> 12;
    if (first >= last) return;
    uint64_t reach_page = b.reach >> 12;
    if (last > reach_page) {
        uint64_t from = first > reach_page ? first : reach_page;
        pm_pages_unreachable += last - from;
        last = reach_page;
        if (first >= last) return;
    }
    if (b.size > 0 && pm_map[b.size - 1].end == first) {
        pm_map[b.size - 1].end = (uint32_t)last;
    } else if (b.size == MAX_MEM_SEGMENTS) {
        pm_pages_no_room += last - first;
        return;
    } else {
        pm_map[b.size].start = (uint32_t)first;
        pm_map[b.size].end = (uint32_t)last;
        b.size++;
    }
    b.total += last - first;
}

// Ends the open run of usable memory: the legacy area between 640 KiB and
// 1 MiB (video memory, option ROMs, the BIOS) is never tested, whatever a
// record spanning it says.
void flush_run(builder &b)
{
    if (!b.run_open) return;
    b.run_open = false;
    uint64_t s = b.run_start, e = b.run_end;
    if (s < LEGACY_START) put_pages(b, s, e < LEGACY_START ? e : LEGACY_START);
    if (e > LEGACY_END) put_pages(b, s > LEGACY_END ? s : LEGACY_END, e);
}

void add_range(builder &b, uint64_t start, uint64_t end, uint32_t type)
{
    if (type != E820_RAM && type != E820_ACPI) {
        flush_run(b);
        return;
    }
    if (b.run_open && b.run_end == start) {
        b.run_end = end;
        return;
    }
    flush_run(b);
    b.run_start = start;
    b.run_end = end;
    b.run_open = true;
}

// Resolves overlapping records with a change-point sweep (for every address
// the highest type number of the records covering it wins) and hands the
// resulting ranges, in address order, to add_range.
void sweep(const e820_entry *table, int n, builder &b)
{
    int np = 0;
    for (int i = 0; i < n; i++) {
        // Empty records (also those wholly beyond the clip) leave no trace:
        // a zero-size reserved record must not split the RAM around it.
        if (record_end(table[i]) <= table[i].addr) continue;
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
            uint64_t a = point_addr(table, points[i - 1]), c = point_addr(table, points[i]);
            bool a_end = points[i - 1] & 1, c_start = !(points[i] & 1);
            if (c < a || (c == a && c_start && a_end)) {
                uint16_t t = points[i - 1];
                points[i - 1] = points[i];
                points[i] = t;
                swapped = true;
            }
        }
    }

    int num_active = 0;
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
        if (prev_type != 0 && addr != open_start) add_range(b, open_start, addr, open_type);
        if (type != 0) {
            open_start = addr;
            open_type = type;
        }
        prev_type = type;
    }
    flush_run(b);
}

}  // namespace

void pmem_build(const e820_entry *table, int count, uint64_t reach)
{
    num_pm_pages = 0;
    pm_map_size = 0;
    pm_pages_unreachable = 0;
    pm_pages_no_room = 0;
    if (reach > PM_MAX_REACH) reach = PM_MAX_REACH;
    reach &= ~0xFFFull;
    pm_reach_limit = reach;
    int n = count < 0 ? 0 : count > E820_MAP_SIZE ? E820_MAP_SIZE : count;

    // A record that wraps past 2^64 (not merely ending there) means the
    // table cannot be trusted at all.
    for (int i = 0; i < n; i++) {
        uint64_t end = table[i].addr + table[i].size;
        if (end < table[i].addr && end != 0) n = 0;
    }

    builder b = {reach, 0, 0, false, 0, 0};
    sweep(table, n, b);
    num_pm_pages = (uint32_t)b.total;
    pm_map_size = b.size;
}

void pmem_init(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    pmem_build(bp->e820_map, bp->e820_entries, paging_reach_limit());
    // The UEFI set-up counts what its E820 table had no room for.
    if (efi_booted(bp)) pm_pages_no_room += bp->efi_pages_left_out;
}
