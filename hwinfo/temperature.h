// CPU and DDR5 module temperatures, whole degrees Celsius.
#pragma once

#include <stdint.h>

#define TEMP_INVALID ((int32_t)0x80000000)

void cpu_temp_init(void);
int32_t get_cpu_temp(void);
int32_t get_ram_temp(uint8_t slot);
