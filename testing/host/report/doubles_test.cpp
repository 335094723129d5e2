// Doubles for other areas' globals and routines (this file holds no tests;
// the build takes every *_test.cpp of this folder into the test binary).
#include "doubles.h"
#include "engine/test.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "platform/pmem.h"
#include "platform/timers.h"
#include "support/hw_host.h"

#include <string.h>

rtc_time fake_rtc;
bool fake_rtc_ok;
const char *fake_board_maker, *fake_board_product, *fake_sys_serial, *fake_board_serial;
std::vector<std::string> fake_tty_sent;

// Machine facts.
const char *cpu_model = "";
imc_info imc;
ram_info ram;
spd_record spd_slot_cache[8];
uint32_t num_pm_pages;
uint32_t clks_per_msec;

bool rtc_get_time(rtc_time *t)
{
    *t = fake_rtc;
    return fake_rtc_ok;
}
void get_smbios_board_info(const char **m, const char **p)
{
    *m = fake_board_maker;
    *p = fake_board_product;
}
void get_smbios_serial_info(const char **s, const char **b)
{
    *s = fake_sys_serial;
    *b = fake_board_serial;
}
const char *get_jep106_name(uint16_t code)
{
    if (code == 0x0198) return "Kingston";
    if (code == 0x00CE) return "Samsung";
    return nullptr;
}

// What the serial log (linked for its formatter) reaches.
const char *dmi_locator_for(uint64_t) { return nullptr; }
int num_available_cpus = 1;
void tty_send_string(const char *s) { fake_tty_sent.push_back(s); }
int smp_my_cpu_num(void) { return 0; }

void report_doubles_reset()
{
    hw_host_reset();
    hw_host().tsc_step = 0;
    fake_rtc = rtc_time{2026, 10, 15, 11, 37, 28};
    fake_rtc_ok = false;
    fake_board_maker = fake_board_product = fake_sys_serial = fake_board_serial = nullptr;
    fake_tty_sent.clear();
    cpu_model = "";
    memset(&imc, 0, sizeof imc);
    memset(&ram, 0, sizeof ram);
    memset(spd_slot_cache, 0, sizeof spd_slot_cache);
    num_pm_pages = 0;
    clks_per_msec = 0;
    run_start_time = 0;
    error_count = error_count_cecc = 0;
    pass_num = 0;
    // The table as the program starts with it: enabled column included.
    static test_entry initial[NUM_TEST];
    static bool saved = false;
    if (!saved) {
        memcpy(initial, test_list, sizeof initial);
        saved = true;
    }
    memcpy(test_list, initial, sizeof initial);
}
