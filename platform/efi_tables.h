// The UEFI configuration table: the (GUID, address) pairs by which firmware
// names its tables (ACPI, SMBIOS). It is reached through the system table
// the UEFI set-up recorded in the boot parameters, in the layout of the
// firmware that started the program: 20-byte entries with 32-bit addresses
// under 32-bit firmware ("EL32"), 24-byte entries with 64-bit addresses
// under 64-bit firmware ("EL64").
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

struct efi_config_table {
    const uint8_t *entries;   // mapped (start-up mapping), count x entry_size bytes
    uint32_t count;
    uint32_t entry_size;
};

// More than any firmware installs; a corrupt count maps no more than this.
constexpr uint32_t EFI_MAX_CONFIG_ENTRIES = 1024;

// Maps the configuration table; false (and count 0) when the program was
// not started through UEFI or the system table is unreadable or gives none.
bool efi_config_table_map(const boot_params *bp, efi_config_table *t);
bool efi_config_entry_is(const efi_config_table &t, uint32_t i, const uint8_t (&guid)[16]);
uint64_t efi_config_entry_addr(const efi_config_table &t, uint32_t i);

// Address of the first entry with this GUID, 0 when there is none.
uint64_t efi_config_table_find(const boot_params *bp, const uint8_t (&guid)[16]);
