#include "hwinfo/spd.h"

spd_record spd_slot_cache[8];
ram_slot_desc ram_slot_info[8];
ram_info ram;

// FIXME: neither the SMBus controllers nor the SPD decoders are built yet:
// no module is found, so the caller shows the SMBIOS memory devices.
int print_spd_startup_info(void) { return 0; }

const char *get_jep106_name(uint16_t code) { return code == 0xFFFF ? "Unknown" : nullptr; }
