#include "hwinfo/membw.h"

uint32_t l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed;

// FIXME: the copy-speed measurement is not built yet; the speeds stay 0,
// which the display shows as not measured (as with "nobench").
void membw_init(void) {}
