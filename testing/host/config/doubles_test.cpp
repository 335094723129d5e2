// Doubles for other areas' globals and routines (this file holds no tests;
// the build takes every *_test.cpp of this folder into the test binary).
#include "display_double.h"
#include "doubles.h"
#include "platform/mapping.h"
#include "serial_double.h"
#include "support/start_state.h"

#include <string.h>


pm_map_t pm_map[MAX_MEM_SEGMENTS];
int pm_map_size;
uint64_t pm_pages_unreachable, pm_pages_no_room, pm_reach_limit;
uintptr_t boot_params_addr;

std::vector<char> fake_cmdline_memory;
uintptr_t fake_map_region_base;
size_t fake_map_region_size;
bool fake_map_region_fails;
uint8_t fake_boot_params[0xEBC];

uintptr_t map_region(uint32_t base, size_t size, bool)
{
    fake_map_region_base = base;
    fake_map_region_size = size;
    if (fake_map_region_fails || fake_cmdline_memory.empty()) {
        return 0;
    }
    return (uintptr_t)fake_cmdline_memory.data();
}

// The framebuffer of screen_init, which the config tests never have.
uintptr_t map_region64(uint64_t, size_t, bool) { return 0; }

void fake_boot_params_set_cmdline(uint32_t ptr, uint32_t size)
{
    memcpy(&fake_boot_params[0x228], &ptr, 4);
    memcpy(&fake_boot_params[0x238], &size, 4);
}

void config_doubles_reset()
{
    config_reset();
    test_table_reset();
    bail = false;
    restart = false;
    memset(pm_map, 0, sizeof pm_map);
    pm_map_size = 0;

    fake_cmdline_memory.clear();
    fake_map_region_base = 0;
    fake_map_region_size = 0;
    fake_map_region_fails = false;
    memset(fake_boot_params, 0, sizeof fake_boot_params);
    boot_params_addr = (uintptr_t)fake_boot_params;
    clks_per_msec = 0;
}

// --- serial line and timers ---

fake_serial_line fake_serial;
// The clock of the deadlines (platform/deadline.cpp): uncalibrated unless a
// test sets it.
uint32_t clks_per_msec;
uint64_t fake_usleep_total;
int fake_usleep_calls;

uint8_t tty_get_char(int n)
{
    fake_serial.calls++;
    if (n == 0 && fake_serial.pending.empty() && fake_freeze_when_idle && fake_escape) {
        longjmp(*fake_escape, RUN_WAITING);
    }
    if (!fake_serial.pending.empty()) {
        const fake_serial_byte &b = fake_serial.pending.front();
        if (b.arrival <= fake_serial.now + (uint64_t)n) {
            if (b.arrival > fake_serial.now) {
                fake_serial.waited += b.arrival - fake_serial.now;
                fake_serial.now = b.arrival;
            }
            uint8_t c = b.byte;
            fake_serial.pending.pop_front();
            return c;
        }
    }
    fake_serial.now += (uint64_t)n;
    fake_serial.waited += (uint64_t)n;
    return 0;
}

void usleep(uint32_t usec)
{
    fake_usleep_total += usec;
    fake_usleep_calls++;
    fake_serial.now += usec / FAKE_CHAR_TIME_US;
    // A loop that waits for ever fails the test instead of hanging it.
    if (fake_escape && fake_usleep_calls > 1000000) {
        longjmp(*fake_escape, RUN_WAITING);
    }
}
