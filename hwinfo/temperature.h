// CPU and DDR5 module temperatures, whole degrees Celsius.
#pragma once

#include <stdint.h>

#define TEMP_INVALID ((int32_t)0x80000000)

void cpu_temp_init(void);
int32_t get_cpu_temp(void);
int32_t get_ram_temp(uint8_t slot);

// TjMax of an Intel CPU in degrees (0 until cpu_temp_init sets it).
extern int32_t cpu_tjmax;

// Correction added to AMD readings, in whole degrees (every correction the
// program knows is a whole number, and the image has no floating point).
extern int32_t cpu_temp_offset;
// A platform quirk's correction for this processor's sensor.
void cpu_temp_add_offset(int32_t degrees);
