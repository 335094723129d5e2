#include "hwinfo/temperature.h"

// FIXME: the thermal sensor readers are not built yet; every reading is
// "no value", so the display leaves the temperatures empty.
void cpu_temp_init(void) {}
int32_t get_cpu_temp(void) { return TEMP_INVALID; }
int32_t get_ram_temp(uint8_t) { return TEMP_INVALID; }
