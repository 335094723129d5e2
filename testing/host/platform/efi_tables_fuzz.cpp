// libFuzzer target for the UEFI configuration table walk: a system table of
// either layout (32-bit firmware's or 64-bit firmware's), an entry count of
// any value, a table address that is 0, in memory or beyond what can be
// mapped, and entries of any GUID and address. The tables lie in an arena
// of host memory below 2 GiB, which the program's map_region reaches at
// their addresses; the largest table the count can describe fits in it.
//
// Oracle: efi_config_table_find gives what a plain reading gives: the
// address of the first of the first 1024 entries with the GUID, read at the
// layout's width; 0 when the program was not started through UEFI or the
// table is absent, empty or unmappable.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "boot/boot_params.h"
#include "hwinfo/cpuid.h"
#include "platform/efi_tables.h"

namespace {

constexpr uint32_t TABLE_OFF = 0x1000;
constexpr uint32_t ARENA_SIZE = TABLE_OFF + EFI_MAX_CONFIG_ENTRIES * 24 + 0x1000;

const uint8_t GUIDS[3][16] = {
    {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11, 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81},
    {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11, 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
    {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11, 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D},
};

uint8_t *arena;
uint64_t base;

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte()
    {
        if (!left) return 0;
        left--;
        return *p++;
    }
    uint64_t bytes(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v |= (uint64_t)byte() << (8 * i);
        return v;
    }
};

void put(uint32_t off, uint64_t v, int n) { memcpy(arena + off, &v, n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!arena) {
        arena = (uint8_t *)mmap(nullptr, ARENA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                                -1, 0);
        if (arena == MAP_FAILED) __builtin_trap();
        base = (uintptr_t)arena;
    }
    memset(arena, 0, ARENA_SIZE);
    cpuid_info = {};   // no PAE: nothing above 4 GiB can be mapped
    reader in = {data, size};

    uint8_t flags = in.byte();
    static boot_params bp;
    memset(&bp, 0, sizeof bp);
    const uint32_t signatures[4] = {0, EFI_LOADER_SIGNATURE_32, EFI_LOADER_SIGNATURE_64, 0x12345678};
    bp.efi_loader_signature = signatures[flags & 3];
    bool wide = bp.efi_loader_signature == EFI_LOADER_SIGNATURE_64;
    uint64_t systab = (flags & 4) ? 0 : base;
    bp.efi_systab = (uint32_t)systab;
    bp.efi_systab_hi = (flags & 8) ? 1 : 0;   // above 4 GiB under 64-bit firmware: unmappable here

    uint64_t count = (flags & 16) ? in.bytes(wide ? 8 : 4) : in.byte() % 64;
    // Out of reach: above 4 GiB, or (32-bit layout) running past 4 GiB.
    uint64_t far = wide ? 0x100000000ull + in.bytes(2) : 0xFFFFFFF0u;
    uint64_t table = (flags & 32) ? 0 : (flags & 64) ? far : base + TABLE_OFF;
    uint32_t entry = wide ? 24 : 20;
    put(wide ? 104 : 64, count, wide ? 8 : 4);
    put(wide ? 112 : 68, table, wide ? 8 : 4);
    uint32_t filled = 0;
    while (in.left && filled < EFI_MAX_CONFIG_ENTRIES) {
        uint8_t sel = in.byte();
        uint8_t *e = arena + TABLE_OFF + filled * entry;
        if (sel < 3 * 64) {
            memcpy(e, GUIDS[sel % 3], 16);
            if (sel & 0x80) e[in.byte() & 15] ^= 1;   // almost the GUID
        } else {
            for (int i = 0; i < 16; i++) e[i] = in.byte();
        }
        put(TABLE_OFF + filled * entry + 16, in.bytes(8), wide ? 8 : 4);
        filled++;
    }

    bool efi = bp.efi_loader_signature == EFI_LOADER_SIGNATURE_32 || wide;
    bool mapped = efi && systab != 0 && !(wide && bp.efi_systab_hi) && count != 0 && table == base + TABLE_OFF;
    uint32_t n = count > EFI_MAX_CONFIG_ENTRIES ? EFI_MAX_CONFIG_ENTRIES : (uint32_t)count;
    for (const auto &guid : GUIDS) {
        uint64_t want = 0;
        for (uint32_t i = 0; mapped && i < n; i++) {
            const uint8_t *e = arena + TABLE_OFF + i * entry;
            if (memcmp(e, guid, 16) != 0) continue;
            memcpy(&want, e + 16, wide ? 8 : 4);
            if (!wide) want &= 0xFFFFFFFFu;
            break;
        }
        if (efi_config_table_find(&bp, guid) != want) __builtin_trap();
    }
    efi_config_table t;
    if (efi_config_table_map(&bp, &t) != mapped || (mapped && (t.count != n || t.entry_size != entry)))
        __builtin_trap();
    return 0;
}
