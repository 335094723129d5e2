// libFuzzer target for the memory map builder: an E820 table of up to 128
// records (overlapping, unsorted, of any type, up to 2^64) and a reach limit
// go through pmem_build, and the result must equal what a plain reference
// computes byte range by byte range: a page is listed only when every byte
// of it is covered by a record and the highest type covering it is 1 or 3,
// it lies outside 640 KiB..1 MiB and below the reach; segments are sorted,
// disjoint and never touch; what did not fit in 128 segments or lies beyond
// the reach is counted, page for page.
//
// Input: one byte choosing the reach, then records. A record is a control
// byte (bit 7: raw 64-bit address and size follow, 16 bytes; else 32-bit
// values scaled by (bits 4..6) x 6 bits follow, 8 bytes; bits 0..3: type).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/pmem.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t left;
    bool take(void *out, size_t n)
    {
        if (left < n) return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

constexpr uint64_t CLIP = 0xFFFFFFFFFFFFF000ull;   // ends are clipped here (no page lies beyond)

struct range {
    uint64_t start, end;
};

// The expected segments, from first principles.
void reference(const std::vector<e820_entry> &t, uint64_t reach, std::vector<range> &segs, uint64_t &unreachable,
               uint64_t &no_room)
{
    segs.clear();
    unreachable = no_room = 0;
    for (const e820_entry &e : t) {
        uint64_t end = e.addr + e.size;
        if (end < e.addr && end != 0) return;   // a wrapping record voids the table
    }
    std::vector<uint64_t> cuts = {0xA0000, 0x100000};
    auto end_of = [](const e820_entry &e) {
        uint64_t end = e.addr + e.size;
        return (end < e.addr || end > CLIP) ? CLIP : end;
    };
    for (const e820_entry &e : t) {
        if (end_of(e) <= e.addr) continue;
        cuts.push_back((uint64_t)e.addr);
        cuts.push_back(end_of(e));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Usable byte runs, legacy area excluded, touching pieces joined.
    std::vector<range> runs;
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        uint64_t a = cuts[i], b = cuts[i + 1];
        uint32_t best = 0;
        for (const e820_entry &e : t) {
            if (end_of(e) > e.addr && e.addr <= a && b <= end_of(e)) best = std::max(best, (uint32_t)e.type);
        }
        bool usable = (best == 1 || best == 3) && !(a >= 0xA0000 && b <= 0x100000);
        if (!usable) continue;
        if (!runs.empty() && runs.back().end == a) {
            runs.back().end = b;
        } else {
            runs.push_back({a, b});
        }
    }
    uint64_t reach_page = reach >> 12;
    for (const range &r : runs) {
        uint64_t first = (r.start + 0xFFF) >> 12, last = r.end >> 12;
        if (first >= last) continue;
        if (last > reach_page) {
            unreachable += last - std::max(first, reach_page);
            last = reach_page;
            if (first >= last) continue;
        }
        if (segs.size() == MAX_MEM_SEGMENTS) {
            no_room += last - first;
        } else {
            segs.push_back({first, last});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in = {data, size};
    uint8_t pick = 0;
    if (!in.take(&pick, 1)) return 0;
    static const uint64_t reaches[] = {PM_MAX_REACH, 1ull << 32, 0xC0000000ull, 1ull << 36, 1ull << 40,
                                       0x80000000ull, 0x123456789000ull, 0};
    uint64_t reach = reaches[pick & 7];

    std::vector<e820_entry> t;
    uint8_t control;
    while (t.size() < E820_MAP_SIZE && in.take(&control, 1)) {
        e820_entry e = {};
        e.type = control & 0xF;
        if (control & 0x80) {
            if (!in.take(&e.addr, 8) || !in.take(&e.size, 8)) break;
        } else {
            uint32_t a, s;
            if (!in.take(&a, 4) || !in.take(&s, 4)) break;
            int scale = ((control >> 4) & 7) * 6;
            e.addr = (uint64_t)a << scale;
            e.size = (uint64_t)s << scale;
        }
        t.push_back(e);
    }

    pmem_build(t.data(), (int)t.size(), reach);

    std::vector<range> want;
    uint64_t unreachable, no_room;
    uint64_t capped = std::min(reach, PM_MAX_REACH) & ~0xFFFull;
    reference(t, capped, want, unreachable, no_room);

    if (pm_map_size != (int)want.size()) __builtin_trap();
    uint64_t total = 0;
    for (int i = 0; i < pm_map_size; i++) {
        const pm_map_t &s = pm_map[i];
        if (s.start >= s.end) __builtin_trap();
        if (i > 0 && s.start <= pm_map[i - 1].end) __builtin_trap();   // sorted, disjoint, not touching
        if (s.start != want[i].start || s.end != want[i].end) __builtin_trap();
        total += s.end - s.start;
    }
    if (total != num_pm_pages) __builtin_trap();
    if (pm_pages_unreachable != unreachable || pm_pages_no_room != no_room) __builtin_trap();
    if (pm_reach_limit != capped) __builtin_trap();
    return 0;
}
