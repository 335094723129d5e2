// Cache and memory copy speeds measured at start-up (kB/s; 0 = not measured).
#pragma once

#include <stdint.h>

extern uint32_t l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed;

void membw_init(void);
