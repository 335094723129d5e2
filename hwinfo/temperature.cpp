#include "hwinfo/temperature.h"

// FIXME: the thermal sensor readers are not built yet; every reading is
// "no value", so the display leaves the temperatures empty.
int32_t cpu_temp_offset;

void cpu_temp_init(void) {}
int32_t get_cpu_temp(void) { return TEMP_INVALID; }
int32_t get_ram_temp(uint8_t) { return TEMP_INVALID; }

void cpu_temp_add_offset(int32_t degrees) { cpu_temp_offset += degrees; }
