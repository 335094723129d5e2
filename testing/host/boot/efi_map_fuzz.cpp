// libFuzzer target for the UEFI memory map conversion: descriptors of any
// type, order, size and overlap (page counts up to 2^64, starts near 2^64)
// become E820 records, and those become the memory map. Whatever the input,
// every page the map lists must lie in a descriptor of a usable type and in
// no descriptor of another type; the records must be sorted, within the
// table, free of wrapping; the segments sorted, disjoint and not touching.
//
// Input: a byte for the descriptor size (32 + 0..31), a byte for the table
// size (0..128 records), then descriptors: a control byte (bits 0..3 pick
// the UEFI type, bit 7: raw 64-bit start and page count follow, else a
// 32-bit start in pages and a 16-bit page count).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "boot/efi.h"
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

// The UEFI types a test may see, usable (1..4, 7, 9) or not.
constexpr uint32_t TYPES[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

bool usable(uint32_t t) { return t == 7 || (t >= 1 && t <= 4) || t == 9; }

struct desc {
    uint32_t type;
    uint64_t start, pages;
};

// Descriptor [start, end) with the end as 128-bit arithmetic gives it.
void span(const desc &d, unsigned __int128 &s, unsigned __int128 &e)
{
    s = d.start;
    e = (unsigned __int128)d.start + (unsigned __int128)d.pages * 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in = {data, size};
    uint8_t ds, tmax;
    if (!in.take(&ds, 1) || !in.take(&tmax, 1)) return 0;
    uint32_t desc_size = 32 + (ds & 31);
    int max = tmax % (E820_MAP_SIZE + 1);

    std::vector<desc> ds_list;
    uint8_t control;
    while (ds_list.size() < 512 && in.take(&control, 1)) {
        desc d = {TYPES[control & 15], 0, 0};
        if (control & 0x80) {
            if (!in.take(&d.start, 8) || !in.take(&d.pages, 8)) break;
        } else {
            uint32_t page;
            uint16_t count;
            if (!in.take(&page, 4) || !in.take(&count, 2)) break;
            d.start = (uint64_t)page << 12;
            d.pages = count;
        }
        ds_list.push_back(d);
    }
    std::vector<uint8_t> map(ds_list.size() * desc_size, 0xEE);
    for (size_t i = 0; i < ds_list.size(); i++) {
        uint8_t *p = map.data() + i * desc_size;
        memcpy(p, &ds_list[i].type, 4);
        memcpy(p + 8, &ds_list[i].start, 8);
        memcpy(p + 24, &ds_list[i].pages, 8);
    }

    std::vector<e820_entry> out(E820_MAP_SIZE + 1);
    out[max].addr = 0x5A5A5A5A;   // one past the table: must stay untouched
    uint64_t left_out = ~0ull;
    int n = efi_convert_memory_map(map.data(), (uint32_t)map.size(), desc_size, out.data(), max, &left_out);
    if (n < 0 || n > max || out[max].addr != 0x5A5A5A5A || left_out == ~0ull) __builtin_trap();
    for (int i = 0; i < n; i++) {
        const e820_entry &e = out[i];
        if (e.size == 0 || e.addr + e.size < e.addr) __builtin_trap();
        if (i > 0 && e.addr < out[i - 1].addr) __builtin_trap();
        if (e.type != E820_RAM && e.type != E820_ACPI && e.type != E820_UNUSABLE) __builtin_trap();
    }

    pmem_build(out.data(), n);
    for (int i = 0; i < pm_map_size; i++) {
        const pm_map_t &s = pm_map[i];
        if (s.start >= s.end || (i > 0 && s.start <= pm_map[i - 1].end)) __builtin_trap();
        unsigned __int128 a = (unsigned __int128)s.start << 12, b = (unsigned __int128)s.end << 12;
        // No descriptor of another type may claim any of it.
        for (const desc &d : ds_list) {
            unsigned __int128 ds0, de0;
            span(d, ds0, de0);
            if (!usable(d.type) && d.pages != 0 && ds0 < b && a < de0) __builtin_trap();
        }
        // And usable descriptors cover it without a gap.
        unsigned __int128 at = a;
        bool moved = true;
        while (at < b && moved) {
            moved = false;
            for (const desc &d : ds_list) {
                unsigned __int128 ds0, de0;
                span(d, ds0, de0);
                if (usable(d.type) && ds0 <= at && at < de0) {
                    at = de0;
                    moved = true;
                }
            }
        }
        if (at < b) __builtin_trap();
    }
    return 0;
}
