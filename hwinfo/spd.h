// Memory modules decoded from their SPD EEPROMs (JEDEC SPD layouts of SDRAM,
// Direct Rambus, DDR, DDR2, DDR3, DDR4 and DDR5 modules).
//
// The decoder reads the module byte by byte through an spd_reader, so the
// same code decodes a module on the bus (one SMBus transaction per byte,
// only the bytes it needs) and an EEPROM image held in memory (host tests,
// fuzzing). It returns what it found in an spd_record and touches nothing
// else; the start-up scan (spd.cpp) owns the globals below.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) spd_record {
    uint8_t present;         // a module was found and decoded
    uint8_t slot;            // 0..7, SMBus address 0x50 + slot
    uint16_t mfg_code;       // bits 12..8 continuation codes, 6..0 identification code
    uint32_t size_mb;
    char type[6];            // "RDRAM", "SDRAM", "DDR", "DDR2", "DDR3", "DDR4", "DDR5"
    char part_number[33];
    uint8_t profile;         // 0 none, 1 XMP 1.x, 2 XMP 2.0, 3 XMP 3.0, 20 EPP
    uint16_t freq;           // MT/s (DDR generations) or MHz (SDRAM, RDRAM)
    uint8_t ecc;
    uint8_t has_hub;         // DDR5: SPD hub with thermal sensor
    uint8_t crc_bad;         // checksum or CRC failed twice
    uint8_t mfg_year;        // two decimal digits
    uint8_t mfg_week;
    uint8_t pad0;
    uint16_t tCL;
    uint8_t tCL_half;        // 5 when the CAS latency has a half clock (DDR)
    uint8_t pad1;
    uint16_t tRCD, tRP, tRAS, tRC;
    // Organisation and identity beyond what the status line needs, for the
    // report and for checking the decoder against other decoders.
    uint8_t ranks;           // package ranks (a 3DS stack counts once)
    uint8_t data_width;      // bits on the module's data bus, ECC check bits included
    uint32_t serial;         // module serial number, bytes in EEPROM order (first byte highest)
};
static_assert(sizeof(spd_record) == 74);
static_assert(offsetof(spd_record, part_number) == 14);
static_assert(offsetof(spd_record, tCL) == 56);
static_assert(offsetof(spd_record, tRC) == 66);

struct ram_slot_desc {
    uint8_t slot;
    uint8_t display_index;   // line of the module list (row - 13)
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

// Written once by the start-up scan on the boot CPU; read-only afterwards.
extern spd_record spd_slot_cache[8];
extern ram_slot_desc ram_slot_info[8];
extern ram_info ram;

// One SPD byte by index (0..1023); 0xFF when it cannot be read.
struct spd_reader {
    uint8_t (*read)(void *ctx, uint16_t index);
    void *ctx;
};

// An EEPROM image in memory: bytes beyond `size` read as 0xFF, as from a
// device that does not answer.
struct spd_image {
    const uint8_t *bytes;
    size_t size;
};
spd_reader spd_image_reader(const spd_image *image);

// SPD memory type byte (byte 2) values the decoder knows.
enum : uint8_t {
    SPD_TYPE_RDRAM = 1,
    SPD_TYPE_SDRAM = 4,
    SPD_TYPE_DDR = 7,
    SPD_TYPE_DDR2 = 8,
    SPD_TYPE_DDR3 = 11,
    SPD_TYPE_DDR4 = 12,
    SPD_TYPE_DDR5 = 18,
};

// Clears *r, stores the slot and decodes the module; r->present tells
// whether a module of a known type was found. With `check_crc` the
// checksum or CRC is verified (twice when it fails once) into r->crc_bad.
void spd_decode(spd_record *r, uint8_t slot, const spd_reader &rd, bool check_crc);

// The checksum or CRC of the module's type over its bytes; true when it
// matches (and for types without one).
bool spd_checksum_ok(const spd_reader &rd, uint8_t type);

// JEDEC SPD CRC-16 (polynomial 0x1021, initial 0, no final inversion) over
// `count` bytes from `first`.
uint16_t spd_crc16(const spd_reader &rd, uint16_t first, uint16_t count);

// The manufacturer's name for an mfg_code, or null when it is not known.
const char *get_jep106_name(uint16_t code);

// Decodes slot `slot` from the module on the bus (get_spd), with the
// checksum verified when enable_spd_crc is set.
void parse_spd(spd_record *r, uint8_t slot);

// Finds the SMBus controller and, when there is one, scans the eight slots
// (spd_scan_slots over the bus). Returns the number of valid modules; the
// module list (display/memory_list.h) shows them.
int spd_read_modules(void);

// The slot scan alone, over any reader per slot (the start-up scan passes
// the bus). Fills spd_slot_cache, ram_slot_info and ram (the slowest speed,
// the timings of the longest CAS latency, the type of the last module).
// Returns the number of valid modules.
int spd_scan_slots(const spd_reader *readers, bool check_crc);
