// Board, serial and memory-device data from the firmware's SMBIOS (DMI)
// tables, SMBIOS 2.x and 3.x.
//
// The parser works on a byte span (an entry point, a structure table) and
// returns pointers into it; smbios_init finds the firmware's table, keeps it
// mapped for the whole run and copies the few texts others read.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What an entry point says about its structure table.
struct smbios_entry {
    uint64_t table_addr;
    uint32_t table_len;
    uint32_t max_count;   // structures the table may hold
    uint8_t major, minor;
    bool is64;            // "_SM3_" entry point
};

// Checks a 32-bit ("_SM_") or 64-bit ("_SM3_") entry point of at most
// `avail` bytes: signature, length, checksum, version and address.
bool smbios_entry_parse(const uint8_t *p, size_t avail, smbios_entry *e);

constexpr int DMI_MAX_MEMORY_DEVICES = 32;
constexpr int DMI_MAX_ALL_DEVICES = 64;
constexpr int DMI_MAX_MAPPED = 64;

// The structures a walk of the table found, as pointers into it.
struct dmi_tables {
    const uint8_t *start;
    uint32_t length;
    int num_structures;              // walked, the end-of-table structure included
    const uint8_t *system_info;      // type 1, longer than 24 bytes
    const uint8_t *baseboard_info;   // type 2, longer than 7 bytes
    const uint8_t *cpu_info;         // first type 4 longer than 16 bytes
    const uint8_t *memory_device;    // first type 17 that names a memory type
    uint8_t memory_device_type;      // its type byte (offset 0x12)
    const uint8_t *memory_devices[DMI_MAX_MEMORY_DEVICES];   // populated type 17
    int num_memory_devices;
    // For finding the module an address lies in: every memory device, the
    // device mapped addresses (type 20) and the array mapped addresses (19).
    const uint8_t *all_devices[DMI_MAX_ALL_DEVICES];
    int num_all_devices;
    const uint8_t *device_maps[DMI_MAX_MAPPED];
    int num_device_maps;
    const uint8_t *array_maps[DMI_MAX_MAPPED];
    int num_array_maps;
};

// Walks the structure table of `length` bytes. True when every structure
// and its strings lay inside the table and there were at most `max_count`;
// false leaves *t empty.
bool smbios_walk(const uint8_t *table, uint32_t length, uint32_t max_count, dmi_tables *t);

// String n (1-based) of the structure at s, with `left` bytes from s to the
// end of the table; null for n = 0 or when the set or the table ends first.
const char *smbios_get_string(const uint8_t *s, uint32_t left, int n);

// Copies string n without leading and trailing spaces into dst (at most
// size - 1 characters, control and non-ASCII characters replaced, double
// quotes made single). An empty text or a placeholder ("Not Specified",
// "To Be Filled By O.E.M.", ...) gives an empty dst and false.
bool smbios_copy_string(char *dst, int size, const uint8_t *s, uint32_t left, int n);

// Capacity in KiB and speed in MT/s of a memory device (type 17).
uint64_t dmi_device_size_kb(const uint8_t *dev);
uint32_t dmi_device_speed(const uint8_t *dev);
// The name of an SMBIOS memory type, or null.
const char *dmi_memory_type_name(uint8_t type);

// The memory device an address lies in, from the tables `t`: the device's
// locator copied into dst (size bytes). False when the tables do not tell
// (no map, an interleaved range, no locator text).
bool dmi_find_locator(const dmi_tables &t, uint64_t phys, char *dst, int size);

// --- The firmware's tables (start-up on the boot CPU; read-only afterwards).

extern dmi_tables dmi;
extern uint8_t dmi_memory_device_type;   // SMBIOS memory type of the modules; 0 = unknown

// Finds and walks the firmware's table: 0 on success, -1 on failure.
int smbios_init(void);
void get_smbios_board_info(const char **manufacturer, const char **product);
void get_smbios_serial_info(const char **system_serial, const char **board_serial);
// Stores the board's maker and product (the baseboard structure, else the
// system's) for get_smbios_board_info and gives them; false, with both
// null, when the tables do not name both.
bool smbios_read_board_info(const char **manufacturer, const char **product);

// The populated memory devices, identical ones (size, speed, type, maker,
// part number) counted in one group, in the order of the table.
struct dmi_module_group {
    uint64_t size_kb;
    uint32_t speed;       // MT/s, 0 when not known
    uint8_t type;         // SMBIOS memory type
    char maker[21];       // JEDEC name of the module's maker, else the maker text
    char part[27];
    int count;
};
// Fills groups (room for DMI_MAX_MEMORY_DEVICES) and returns how many.
int dmi_memory_groups(dmi_module_group *groups);

// The locator text ("DIMM_A1", "ChannelB-DIMM0") of the memory device that
// holds physical address `phys`, or null when the tables do not tell. Safe
// to call from any CPU while testing (it reads only what smbios_init built).
const char *dmi_locator_for(uint64_t phys);
