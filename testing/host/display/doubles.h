// Test doubles for what the display code takes from other areas, and helpers
// shared by the display tests.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/boot_params.h"
#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
#include "display/screen.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "hwinfo/temperature.h"
#include "platform/hwctrl.h"
#include "platform/mapping.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"

struct display_doubles {
    std::deque<uint8_t> keys;          // get_key answers these, then 0
    int idle_polls = 0;                // get_key calls after the script ran out
    int idle_poll_limit = 100000;      // beyond this a test would hang: abort
    uint64_t slept_us = 0;
    int reboots = 0;
    int menus = 0;
    int cursor_offs = 0;
    int ecc_polls = 0;
    int error_updates = 0;
    int stack_overflow_cpu = -1;
    int my_cpu = 0;
    int spin_waits = 0, halt_waits = 0;
    int lock_takes = 0;
    std::vector<int32_t> cpu_temps;    // get_cpu_temp answers these in turn, then TEMP_INVALID
    std::map<int, int32_t> ram_temps;
    std::map<uint64_t, uintptr_t> regions;   // physical base -> host address for map_region
    std::vector<std::string> smbios_calls;
    int dmi_last_row = -1;   // dmi_memory_groups gives the modules that fill the list to this row
    std::map<uint64_t, std::string> locators;   // dmi_locator_for answers these physical addresses
    int badram_displays = 0;
    std::function<void()> on_menu;   // runs inside config_menu
    uint32_t cr2 = 0;
};
display_doubles &doubles();

// Puts every double and every display global back to its start-up state.
void display_test_reset();

// Text of row `row`, columns col1..col2, from shadow_buffer.
std::string screen_text(int row, int col1 = 0, int col2 = SCREEN_COLS - 1);
// Attribute of one cell.
uint8_t screen_attr(int row, int col);
