/*
 * Reaches the firmware's configuration table through the system table address in the boot
 * parameters. efi_config_table_map picks a layout and fills the descriptor that the entry helpers
 * then index, and efi_config_table_find chains these steps for one GUID. Both mappings are
 * start-up ones, so the descriptor's pointer is for start-up use.
 */
#include "platform/efi_tables.h"

#include "platform/acpi.h"
#include "platform/mapping.h"

namespace {

// Where the entry count and the table's address sit in each system table
// layout, and how large one entry is.
struct systab_layout {
    uint32_t size, count_at, tables_at, entry_size;
    bool wide;
};
constexpr systab_layout LAYOUT_32 = {72, 64, 68, 20, false};
// Each size ends with the last field read: 112 + 8 = 120 here, 68 + 4 = 72 above.
constexpr systab_layout LAYOUT_64 = {120, 104, 112, 24, true};

}  // namespace

bool efi_config_table_map(const boot_params *bp, efi_config_table *t)
{
    // Cleared first so that a failing return leaves an empty table.
    t->entries = nullptr;
    t->count = 0;
    t->entry_size = 0;
    uint64_t systab = efi_systab_addr(bp);
    if (systab == 0) return false;
    const systab_layout &l = bp->efi_loader_signature == EFI_LOADER_SIGNATURE_64 ? LAYOUT_64 : LAYOUT_32;
    const uint8_t *st = (const uint8_t *)map_region64(systab, l.size, true);
    if (!st) return false;
    uint64_t count = l.wide ? acpi_read64(st + l.count_at) : acpi_read32(st + l.count_at);
    uint64_t tables = l.wide ? acpi_read64(st + l.tables_at) : acpi_read32(st + l.tables_at);
    if (count == 0 || tables == 0) return false;
    if (count > EFI_MAX_CONFIG_ENTRIES) count = EFI_MAX_CONFIG_ENTRIES;
    const uint8_t *entries = (const uint8_t *)map_region64(tables, (size_t)count * l.entry_size, true);
    if (!entries) return false;
    t->entries = entries;
    t->count = (uint32_t)count;
    t->entry_size = l.entry_size;
    return true;
}

bool efi_config_entry_is(const efi_config_table &t, uint32_t i, const uint8_t (&guid)[16])
{
    // No bounds check: the caller keeps i below t.count.
    const uint8_t *e = t.entries + (size_t)i * t.entry_size;
    for (int k = 0; k < 16; k++) {
        if (e[k] != guid[k]) return false;
    }
    return true;
}

uint64_t efi_config_entry_addr(const efi_config_table &t, uint32_t i)
{
    // The address follows the 16-byte GUID; entry 2 of the 24-byte layout has it at 2 * 24 + 16 =
    // 64.
    const uint8_t *e = t.entries + (size_t)i * t.entry_size + 16;
    return t.entry_size == 24 ? acpi_read64(e) : acpi_read32(e);
}

uint64_t efi_config_table_find(const boot_params *bp, const uint8_t (&guid)[16])
{
    efi_config_table t;
    if (!efi_config_table_map(bp, &t)) return 0;
    for (uint32_t i = 0; i < t.count; i++) {
        if (efi_config_entry_is(t, i, guid)) return efi_config_entry_addr(t, i);
    }
    return 0;
}
