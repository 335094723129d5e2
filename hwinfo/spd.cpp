// The start-up module scan: each slot's SPD decoded from the bus, one line
// per module in the message area, and the records the status line, the
// serial log and the report read.
#include "hwinfo/spd.h"

#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "hwinfo/smbios.h"
#include "hwinfo/smbus.h"
#include "hwinfo/temperature.h"

spd_record spd_slot_cache[8];
ram_slot_desc ram_slot_info[8];
ram_info ram;

namespace {

uint8_t bus_read(void *ctx, uint16_t index) { return get_spd((uint8_t)(uintptr_t)ctx, index); }

void fold_into_ram(const spd_record &r)
{
    for (size_t i = 0; i < sizeof ram.type; i++) ram.type[i] = r.type[i];
    if (ram.freq == 0 || r.freq < ram.freq) ram.freq = r.freq;
    if (r.tCL > ram.tCL) {
        ram.tCL = r.tCL;
        ram.tCL_half = r.tCL_half;
        ram.tRCD = r.tRCD;
        ram.tRP = r.tRP;
        ram.tRAS = r.tRAS;
    }
}

}  // namespace

void parse_spd(spd_record *r, uint8_t slot)
{
    spd_reader rd{&bus_read, (void *)(uintptr_t)slot};
    spd_decode(r, slot, rd, enable_spd_crc);
}

void print_spdi(spd_record r, uint8_t row)
{
    uint64_t kb = (uint64_t)r.size_mb * 1024;
    char type[sizeof r.type + 1] = {};
    for (size_t i = 0; i < sizeof r.type && r.type[i] != '\0'; i++) type[i] = r.type[i];
    char part[sizeof r.part_number + 1] = {};
    for (size_t i = 0; i < sizeof r.part_number && r.part_number[i] != '\0'; i++) part[i] = r.part_number[i];

    int col = printf(row, 0, " - Slot %i: %kB %s-%i", (int32_t)r.slot, kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)kb,
                     type, (int32_t)r.freq);
    if (r.crc_bad) {
        set_foreground_colour(LIGHT_RED);
        col = prints(row, col + 1, "BAD CRC!");
        set_foreground_colour(palette[PAL_MAIN_FG]);
    }
    if (r.ecc) col = prints(row, col + 1, "ECC");
    if (r.profile >= 1 && r.profile <= 19) col = prints(row, col + 1, "XMP");
    else if (r.profile == 20) col = prints(row, col + 1, "EPP");
    const char *maker = get_jep106_name(r.mfg_code);
    if (maker != nullptr) col = printf(row, col + 1, "- %s", maker);
    else if (r.mfg_code != 0) col = printf(row, col + 1, "- Unknown (0x%x)", (uint32_t)r.mfg_code);
    else col = prints(row, col + 1, "- Noname");
    if (part[0] != '\0') col = prints(row, col + 1, part);
    bool year_ok = r.mfg_year <= 31 || (r.mfg_year >= 96 && r.mfg_year <= 99);
    if (col <= 69 && r.mfg_week >= 1 && r.mfg_week <= 53 && year_ok) {
        printf(row, col + 1, "(%02i%02i-W%02i)", r.mfg_year < 96 ? 20 : 19, (int32_t)r.mfg_year, (int32_t)r.mfg_week);
    }
    fold_into_ram(r);
}

int spd_scan_slots(const spd_reader *readers, bool check_crc)
{
    int count = 0;
    for (uint8_t slot = 0; slot < 8; slot++) {
        spd_record r;
        spd_decode(&r, slot, readers[slot], check_crc);
        ram_slot_info[slot] = ram_slot_desc{slot, 0, r.present, 0};
        spd_slot_cache[slot] = r;
        if (!r.present) continue;
        ram_slot_info[slot].display_index = (uint8_t)count;
        ram_slot_info[slot].has_hub = r.has_hub;
        if (count == 0) {
            prints(11, 0, "Memory SPD Information");
            prints(12, 0, "----------------------");
        }
        print_spdi(r, (uint8_t)(13 + count));
        count++;
    }
    return count;
}

int print_spd_startup_info(void)
{
    if (!smbus_find_controller()) return 0;
    spd_reader readers[8];
    for (uint8_t slot = 0; slot < 8; slot++) readers[slot] = spd_reader{&bus_read, (void *)(uintptr_t)slot};
    return spd_scan_slots(readers, enable_spd_crc);
}

// The module temperature of a DDR5 module from its SPD hub's sensor.
int32_t get_ram_temp(uint8_t slot)
{
    if (dmi_memory_device_type != SMB_MEM_DDR5 || slot >= 8) return TEMP_INVALID;
    const ram_slot_desc &d = ram_slot_info[slot];
    if (!d.valid || !d.has_hub) return TEMP_INVALID;
    uint32_t lo = get_spd_hub_register(slot, 49);
    uint32_t hi = get_spd_hub_register(slot, 50);
    uint32_t raw = (hi << 8 | lo) & 0xFFFF;
    if (raw == 0 || raw == 0xFFFF) return TEMP_INVALID;
    // The sensor's value in quarter degrees, without its two lowest bits.
    return (int32_t)(raw >> 2) / 4;
}
