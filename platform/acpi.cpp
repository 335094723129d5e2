#include "platform/acpi.h"

#include "boot/boot_params.h"
#include "lib/string.h"
#include "platform/efi_tables.h"
#include "platform/mapping.h"

acpi_config_t acpi_config;
const char *rsdp_source;

namespace {

constexpr uint32_t RSDP_V1_LENGTH = 20;
constexpr uint32_t RSDP_V2_LENGTH = 36;
constexpr uint32_t RSDP_MAX_LENGTH = 1023;
constexpr uint32_t SDT_HEADER_LENGTH = 36;
// Larger than any real root table or FADT; a corrupt length is refused
// rather than mapped.
constexpr uint32_t SDT_MAX_LENGTH = 0x10000;

// ACPI 2.0 and 1.0 configuration table GUIDs, in their in-memory byte order.
constexpr uint8_t ACPI_20_GUID[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                      0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
constexpr uint8_t ACPI_10_GUID[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                      0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};

const char SRC_EFI32[] = "EFI32 system table";
const char SRC_EFI64[] = "EFI64 system table";
const char SRC_EBDA[] = "BIOS EBDA";
const char SRC_BIOS[] = "BIOS reserved area";

const uint8_t *map(uint64_t addr, uint32_t size)
{
    return (const uint8_t *)map_region64(addr, size, true);
}

bool is_rsdp(const uint8_t *p, uint32_t addr)
{
    static constexpr uint8_t SIG[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    if (!mem_eq(p, SIG, 8) || acpi_checksum(p, RSDP_V1_LENGTH) != 0) return false;
    // An extended length too short for the XSDT address makes the
    // structure a revision 1 one (see rsdp_revision), checked as such.
    if (p[15] > 1 && acpi_read32(p + 20) >= RSDP_V2_LENGTH) {
        uint32_t length = acpi_read32(p + 20);
        if (length > RSDP_MAX_LENGTH) return false;
        const uint8_t *whole = map(addr, length);
        if (!whole || acpi_checksum(whole, (int)length) != 0) return false;
    }
    return true;
}

// Walks the UEFI configuration table for the RSDP: an ACPI 2.0 entry ends
// the walk, an ACPI 1.0 entry is taken but a later entry may replace it.
// The RSDP is kept as a 32-bit address (every table the program reads hangs
// off it): an entry naming one above 4 GiB, which only 64-bit firmware
// could give, counts as absent rather than being cut to a wrong address.
uint32_t rsdp_from_efi(const boot_params *bp)
{
    efi_config_table t;
    if (!efi_config_table_map(bp, &t)) return 0;
    uint32_t rsdp = 0;
    for (uint32_t i = 0; i < t.count; i++) {
        bool v2 = efi_config_entry_is(t, i, ACPI_20_GUID);
        if (!v2 && !efi_config_entry_is(t, i, ACPI_10_GUID)) continue;
        uint64_t addr = efi_config_entry_addr(t, i);
        if (addr >> 32) continue;
        if (v2) return (uint32_t)addr;
        rsdp = (uint32_t)addr;
    }
    return rsdp;
}

// The revision the RSDP's contents bear out: 2 or more only when its
// length covers the XSDT address.
uint8_t rsdp_revision(const uint8_t *rsdp)
{
    uint8_t revision = rsdp[15];
    if (revision >= 2 && acpi_read32(rsdp + 20) < RSDP_V2_LENGTH) revision = 1;
    return revision;
}

// Maps a whole table after checking its header: the signature (when
// `signature` is non-zero), a plausible length and the checksum.
const uint8_t *map_table(uint64_t addr, uint32_t signature, uint32_t *length)
{
    if (addr == 0) return nullptr;
    const uint8_t *h = map(addr, SDT_HEADER_LENGTH);
    if (!h) return nullptr;
    if (signature != 0 && acpi_read32(h) != signature) return nullptr;
    uint32_t len = acpi_read32(h + 4);
    if (len < SDT_HEADER_LENGTH || len > SDT_MAX_LENGTH) return nullptr;
    const uint8_t *t = map(addr, len);
    if (!t || acpi_checksum(t, (int)len) != 0) return nullptr;
    *length = len;
    return t;
}

}  // namespace

uint8_t acpi_checksum(const void *data, int length)
{
    const uint8_t *p = (const uint8_t *)data;
    uint8_t sum = 0;
    for (int i = 0; i < length; i++) sum = (uint8_t)(sum + p[i]);
    return sum;
}

uint32_t scan_for_rsdp(uint32_t start, uint32_t length)
{
    if (length < RSDP_V1_LENGTH) return 0;
    const uint8_t *base = map(start, length);
    if (!base && start != 0) return 0;
    for (uint32_t off = 0; off + RSDP_V1_LENGTH <= length; off += 16) {
        if (is_rsdp(base + off, start + off)) return start + off;
    }
    return 0;
}

namespace {

// The first entry of a root table (4-byte RSDT or 8-byte XSDT entries) that
// names a table with the signature; 0 when none does.
uint32_t search_root(const uint8_t *root, uint32_t length, uint32_t entry_size, uint32_t signature)
{
    for (uint32_t off = SDT_HEADER_LENGTH; off + entry_size <= length; off += entry_size) {
        uint64_t entry = entry_size == 8 ? acpi_read64(root + off) : acpi_read32(root + off);
        // A table above 4 GiB cannot be recorded in a 32-bit address; its
        // low half would name some unrelated memory.
        if (entry == 0 || entry > 0xFFFFFFFFu - SDT_HEADER_LENGTH) continue;
        const uint8_t *sig = map((uint32_t)entry, 4);
        if (sig && acpi_read32(sig) == signature) return (uint32_t)entry;
    }
    return 0;
}

}  // namespace

uint32_t find_acpi_table(uint32_t signature)
{
    if (acpi_config.rsdp_addr == 0) return 0;
    const uint8_t *rsdp = map(acpi_config.rsdp_addr, RSDP_V2_LENGTH);
    if (!rsdp) return 0;
    uint8_t revision = rsdp_revision(rsdp);
    if (revision > acpi_config.ver_maj) acpi_config.ver_maj = revision;
    uint64_t xsdt_addr = revision >= 2 ? acpi_read64(rsdp + 24) : 0;
    uint32_t rsdt_addr = acpi_read32(rsdp + 16);

    // The XSDT, at its full 64-bit address, where there is one that can be
    // mapped and checks out; the RSDT for what it does not give (no usable
    // XSDT, or the table only above 4 GiB there).
    uint32_t length;
    const uint8_t *root = xsdt_addr ? map_table(xsdt_addr, ACPI_SIG('X', 'S', 'D', 'T'), &length) : nullptr;
    if (root) {
        uint32_t found = search_root(root, length, 8, signature);
        if (found) return found;
    }
    root = rsdt_addr ? map_table(rsdt_addr, ACPI_SIG('R', 'S', 'D', 'T'), &length) : nullptr;
    return root ? search_root(root, length, 4, signature) : 0;
}

void acpi_init(void)
{
    const boot_params *bp = (const boot_params *)boot_params_addr;
    uint32_t rsdp = 0;
    const char *source = nullptr;

    if (efi_booted(bp)) {
        rsdp = rsdp_from_efi(bp);
        source = bp->efi_loader_signature == EFI_LOADER_SIGNATURE_64 ? SRC_EFI64 : SRC_EFI32;
    }
    if (rsdp == 0) {
        const uint8_t *bda = map(0x40E, 2);
        uint32_t ebda = bda ? (uint32_t)acpi_read16(bda) << 4 : 0;
        if (ebda != 0) {
            rsdp = scan_for_rsdp(ebda, 1024);
            source = SRC_EBDA;
        }
    }
    if (rsdp == 0) {
        rsdp = scan_for_rsdp(0xE0000, 0x20000);
        source = SRC_BIOS;
    }
    if (rsdp == 0) return;

    acpi_config.rsdp_addr = rsdp;
    rsdp_source = source;
    acpi_config.madt_addr = find_acpi_table(ACPI_SIG_MADT);
    acpi_config.fadt_addr = find_acpi_table(ACPI_SIG_FADT);

    if (acpi_config.fadt_addr != 0) {
        uint32_t length;
        const uint8_t *fadt = map_table(acpi_config.fadt_addr, 0, &length);
        if (fadt) {
            acpi_config.ver_maj = fadt[8];
            if (length > 131) acpi_config.ver_min = fadt[131] & 0x0F;
            if (length >= 80) {
                acpi_config.pm_addr = acpi_read32(fadt + 76);
                acpi_config.pm_is_io = true;
            }
        }
    }

    acpi_config.hpet_addr = find_acpi_table(ACPI_SIG_HPET);
    acpi_config.srat_addr = find_acpi_table(ACPI_SIG_SRAT);
    acpi_config.mcfg_addr = find_acpi_table(ACPI_SIG_MCFG);
}
