// The start-up module scan: each slot's SPD decoded from the bus into the
// records the module list, the status line, the serial log and the report
// read.
#include "hwinfo/spd.h"

#include "config/options.h"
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
        fold_into_ram(r);
        count++;
    }
    return count;
}

int spd_read_modules(void)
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
