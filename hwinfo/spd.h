// Memory modules decoded from their SPD EEPROMs.
#pragma once

#include <stdint.h>

struct __attribute__((packed)) spd_record {
    uint8_t present;
    uint8_t slot;
    uint16_t mfg_code;       // bits 12..8 continuation codes, 6..0 identification code
    uint32_t size_mb;
    char type[6];
    char part_number[33];
    uint8_t profile;         // 0 none, 1 XMP 1.x, 2 XMP 2.0, 3 XMP 3.0, 20 EPP
    uint16_t freq;
    uint8_t ecc;
    uint8_t has_hub;
    uint8_t crc_bad;
    uint8_t mfg_year;
    uint8_t mfg_week;
    uint8_t pad0;
    uint16_t tCL;
    uint8_t tCL_half;
    uint8_t pad1;
    uint16_t tRCD, tRP, tRAS, tRC;
};

struct ram_slot_desc {
    uint8_t slot;
    uint8_t display_index;
    uint8_t valid;
    uint8_t has_hub;
};

struct __attribute__((packed)) ram_info {
    uint16_t freq;
    uint16_t tCL;
    uint8_t tCL_half;
    uint8_t pad;
    uint16_t tRCD, tRP, tRAS;
    char type[6];
};

extern spd_record spd_slot_cache[8];
extern ram_slot_desc ram_slot_info[8];
extern ram_info ram;

// Prints the modules found; returns how many are valid (0: none found).
int print_spd_startup_info(void);
const char *get_jep106_name(uint16_t code);
