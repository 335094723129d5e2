// libFuzzer target for the ACPI root pointer and root tables: an RSDP of any
// revision, length and checksums, an RSDT and an XSDT of any length, entries
// and checksums, and sixteen tables their entries may point at. They lie in
// one arena of host memory below 2 GiB, so the program's own map_region
// reaches them at their addresses; every address the input can name is in
// the arena, 0, or beyond 4 GiB (which a CPU without PAE cannot map).
//
// Oracle: scan_for_rsdp and find_acpi_table must give what a plain reading
// of the tables gives: the first RSDP whose checksums hold (a revision 2 one
// whose length does not cover the XSDT address counts as revision 1); the
// first entry of a valid XSDT whose table has the signature, else the first
// of a valid RSDT; 0 when there is none.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include "hwinfo/cpuid.h"
#include "platform/acpi.h"

namespace {

// Tables are placed in the first 64 KiB; the rest lets a length field of up
// to 64 KiB be read wherever a table starts.
constexpr uint32_t ARENA_SIZE = 0x20000;
constexpr uint32_t RSDT_OFF = 0x1000, XSDT_OFF = 0x2000, SLOTS_OFF = 0x4000, SLOT_SIZE = 0x100;
constexpr uint32_t ROOT_MAX = 0x1000;   // room for each root table
// Signatures of the slots and of the lookups. The slots never carry a root
// table's signature: a slot taken for a root table would name arbitrary
// addresses (pointers at a root table of the wrong kind are tried anyway).
const uint32_t SIGS[] = {ACPI_SIG_MADT, ACPI_SIG_FADT, ACPI_SIG_SRAT, ACPI_SIG_HPET,
                         ACPI_SIG_MCFG, ACPI_SIG('S', 'S', 'D', 'T'), ACPI_SIG('A', 'B', 'C', 'D'), 0};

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
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= (uint32_t)byte() << (8 * i);
        return v;
    }
};

uint32_t rd32(uint64_t addr)
{
    if (addr < base || addr - base > ARENA_SIZE - 4) __builtin_trap();   // the input cannot name such an address
    uint32_t v;
    memcpy(&v, arena + (addr - base), 4);
    return v;
}
void wr32(uint32_t off, uint32_t v) { memcpy(arena + off, &v, 4); }
void wr64(uint32_t off, uint64_t v) { memcpy(arena + off, &v, 8); }
bool in_arena(uint64_t addr, uint32_t n) { return addr >= base && n <= ARENA_SIZE && addr - base <= ARENA_SIZE - n; }

uint8_t sum(const uint8_t *p, uint32_t n)
{
    uint8_t s = 0;
    for (uint32_t i = 0; i < n; i++) s = (uint8_t)(s + p[i]);
    return s;
}

// An address the input names: 0, a root table, a slot, a place inside the
// slots, or (64-bit fields only) one beyond 4 GiB.
uint64_t pointer(reader &in, bool wide)
{
    uint8_t sel = in.byte();
    switch (sel & 7) {
    case 0: return 0;
    case 1: return base + RSDT_OFF;
    case 2: return base + XSDT_OFF;
    case 3:
    case 4: return base + SLOTS_OFF + ((sel >> 3) & 15) * SLOT_SIZE;
    case 5: {
        uint32_t lo = in.byte(), hi = in.byte() & 0x0F;
        return base + SLOTS_OFF + (lo | hi << 8);
    }
    case 6: return wide ? 0x100000000ull + in.u32() : 0xFFFFFFFFu;
    default: return wide ? ~0ull - in.byte() : 0;
    }
}

void fill_root(reader &in, uint32_t off, const char *sig, bool wide)
{
    uint8_t *t = arena + off;
    uint32_t entries = in.byte() % 40;
    uint32_t length = 36 + entries * (wide ? 8 : 4);
    uint8_t flags = in.byte();
    memcpy(t, (flags & 1) ? sig : "JUNK", 4);
    if (flags & 2) length = 36 + in.byte() % 200;   // a length that cuts entries, or one too short
    if (flags & 4) length = in.byte();
    if (length > ROOT_MAX) length = ROOT_MAX;
    wr32(off + 4, length);
    for (uint32_t i = 0; i < entries; i++) {
        uint64_t p = pointer(in, wide);
        if (wide) {
            wr64(off + 36 + 8 * i, p);
        } else {
            wr32(off + 36 + 4 * i, (uint32_t)p);
        }
    }
    if (!(flags & 8) && length >= 10) t[9] = (uint8_t)(t[9] - sum(t, length));
}

bool valid_table(uint64_t addr, uint32_t sig, uint32_t *length)
{
    if (addr == 0 || !in_arena(addr, 36) || rd32(addr) != sig) return false;
    uint32_t len = rd32(addr + 4);
    if (len < 36 || len > 0x10000 || !in_arena(addr, len)) return false;
    if (sum(arena + (addr - base), len) != 0) return false;
    *length = len;
    return true;
}

uint32_t expect_in_root(uint64_t root, uint32_t length, bool wide, uint32_t sig)
{
    uint32_t size = wide ? 8 : 4;
    for (uint32_t off = 36; off + size <= length; off += size) {
        uint64_t e;
        if (wide) {
            memcpy(&e, arena + (root - base) + off, 8);
        } else {
            e = rd32(root + off);
        }
        if (e == 0 || e > 0xFFFFFFFFu - 36) continue;
        if (rd32(e) == sig) return (uint32_t)e;
    }
    return 0;
}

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

    // The slots: fuzzed bytes with one of the signatures.
    for (uint32_t i = 0; i < 16; i++) {
        uint8_t *s = arena + SLOTS_OFF + i * SLOT_SIZE;
        for (uint32_t k = 0; k < 40; k++) s[k] = in.byte();
        wr32(SLOTS_OFF + i * SLOT_SIZE, SIGS[s[0] & 7]);
    }
    fill_root(in, RSDT_OFF, "RSDT", false);
    fill_root(in, XSDT_OFF, "XSDT", true);

    // The RSDP, somewhere in the first KiB on a 16-byte boundary.
    uint32_t at = (in.byte() & 0x3F) * 16;
    uint8_t *r = arena + at;
    memcpy(r, "RSD PTR ", 8);
    uint8_t flags = in.byte();
    r[15] = in.byte() % 4;
    wr32(at + 16, (uint32_t)pointer(in, false));
    uint32_t rlen = (flags & 2) ? in.byte() : 36;
    wr32(at + 20, rlen);
    wr64(at + 24, pointer(in, true));
    if (!(flags & 1)) r[8] = (uint8_t)(r[8] - sum(r, 20));
    if (!(flags & 4) && rlen >= 33 && rlen <= 1023) r[32] = (uint8_t)(r[32] - sum(r, rlen));

    // The first valid RSDP on a 16-byte boundary of the first KiB.
    uint32_t want_rsdp = 0;
    for (uint32_t off = 0; off + 20 <= 0x400 && !want_rsdp; off += 16) {
        const uint8_t *p = arena + off;
        if (memcmp(p, "RSD PTR ", 8) != 0 || sum(p, 20) != 0) continue;
        uint32_t len = rd32(base + off + 20);
        if (p[15] > 1 && len >= 36 && (len > 1023 || sum(p, len) != 0)) continue;
        want_rsdp = (uint32_t)base + off;
    }
    acpi_config = {};
    uint32_t got_rsdp = scan_for_rsdp((uint32_t)base, 0x400);
    if (got_rsdp != want_rsdp) __builtin_trap();
    if (!got_rsdp) return 0;
    acpi_config.rsdp_addr = got_rsdp;

    const uint8_t *p = arena + (got_rsdp - base);
    bool rev2 = p[15] >= 2 && rd32(got_rsdp + 20) >= 36;
    uint64_t xsdt;
    memcpy(&xsdt, p + 24, 8);
    uint32_t rsdt = rd32(got_rsdp + 16);
    for (uint32_t sig : SIGS) {
        uint32_t want = 0, len;
        if (rev2 && valid_table(xsdt, ACPI_SIG('X', 'S', 'D', 'T'), &len)) want = expect_in_root(xsdt, len, true, sig);
        if (!want && valid_table(rsdt, ACPI_SIG('R', 'S', 'D', 'T'), &len)) want = expect_in_root(rsdt, len, false, sig);
        if (find_acpi_table(sig) != want) __builtin_trap();
    }
    if (acpi_config.ver_maj != (rev2 ? p[15] : (p[15] > 1 ? 1 : p[15]))) __builtin_trap();
    return 0;
}
