// Test doubles for what config/ takes from other areas, and helpers to put
// the configuration back to its start-up state between tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "config/options.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/tty.h"
#include "engine/test.h"
#include "hwinfo/cpuid.h"
#include "platform/hwctrl.h"
#include "platform/mapping.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"

// Puts every configuration global and the test table back to their start-up
// values, and the doubles to a quiet state.
void config_doubles_reset();

// The line map_region hands back for the command line; the last call's
// arguments are recorded.
extern std::vector<char> fake_cmdline_memory;
extern uintptr_t fake_map_region_base;
extern size_t fake_map_region_size;
extern bool fake_map_region_fails;

// Fake boot parameters record (3772 bytes), pointed to by boot_params_addr.
extern uint8_t fake_boot_params[0xEBC];
void fake_boot_params_set_cmdline(uint32_t ptr, uint32_t size);
