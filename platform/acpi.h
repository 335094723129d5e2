// ACPI tables: the RSDP, the RSDT/XSDT and the addresses of the few tables
// the rest of the program reads (MADT, FADT, HPET, SRAT, MCFG).
#pragma once

#include <stdint.h>

#include "lib/bytes.h"

struct acpi_config_t {
    uint32_t rsdp_addr;   // 0 when no RSDP was found (then every other field stays 0)
    uint32_t madt_addr;
    uint32_t fadt_addr;
    uint32_t hpet_addr;
    uint32_t srat_addr;
    uint32_t mcfg_addr;
    uint32_t pm_addr;     // I/O port of the PM timer
    uint8_t ver_maj;
    uint8_t ver_min;
    bool pm_is_io;        // pm_addr came from a valid FADT
};

extern acpi_config_t acpi_config;
extern const char *rsdp_source;   // where the RSDP was found, or null

// Table signatures as little-endian 32-bit values.
#define ACPI_SIG(a, b, c, d) ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)
#define ACPI_SIG_MADT ACPI_SIG('A', 'P', 'I', 'C')
#define ACPI_SIG_FADT ACPI_SIG('F', 'A', 'C', 'P')
#define ACPI_SIG_HPET ACPI_SIG('H', 'P', 'E', 'T')
#define ACPI_SIG_SRAT ACPI_SIG('S', 'R', 'A', 'T')
#define ACPI_SIG_MCFG ACPI_SIG('M', 'C', 'F', 'G')

// 8-bit sum of the bytes; 0 means the structure is valid.
uint8_t acpi_checksum(const void *data, int length);

void acpi_init(void);

// Physical address of the first valid RSDP on a 16-byte boundary of the
// physical range, or 0.
uint32_t scan_for_rsdp(uint32_t start, uint32_t length);

// Physical address of the table with this signature, or 0.
uint32_t find_acpi_table(uint32_t signature);

// Little-endian reads from firmware tables (which need not be aligned).
static inline uint16_t acpi_read16(const uint8_t *p) { return get_le16(p); }
static inline uint32_t acpi_read32(const uint8_t *p) { return get_le32(p); }
static inline uint64_t acpi_read64(const uint8_t *p) { return get_le64(p); }
