// The configuration globals with their defaults, and the few run-time
// changes other areas ask of them. Data only: every test binary links this
// file, so no test double copies a default.
#include "boot/boot.h"
#include "config/options.h"
#include "platform/smp.h"

uint32_t tty_address = 0x3F8;
uint32_t tty_baud_rate = 115200;
uint32_t tty_update_period = 2;
uint32_t tty_mmio_stride = 4;
uint32_t tty_mmio_ref_clk = 48000000;
bool enable_tty = false;
bool enable_tty_log = false;
bool tty_new_line = false;
int32_t log_max_passes = 0;

uint32_t power_save = 2;
bool pause_at_start = true;
bool enable_mch_read = true;
bool enable_bench = true;
bool enable_spd_crc = true;
bool enable_sm = true;
bool enable_temp_ram = true;
bool enable_temp_cpu = true;
bool enable_big_status = true;
bool smp_enabled = true;
bool exclude_ecores = true;
bool dark_mode = false;
bool enable_ecc_polling = false;
bool enable_numa = false;
bool enable_trace = false;
uint32_t keyboard_types = 0;
uint32_t usb_init_options = 0;
uint32_t error_mode = 2;
uint32_t cpu_mode = 0;

volatile uint8_t cpu_state[MAX_CPUS];
uint32_t pm_limit_lower = 0;
uint32_t pm_limit_upper = 0;
uint32_t num_pages_to_test = 0;
uint32_t cmdline_cut_at = 0;

void config_cpu_temp_unavailable(void)
{
    enable_temp_cpu = false;
}

void config_big_status_dismissed(void)
{
    enable_big_status = false;
}

void config_numa_unavailable(void)
{
    enable_numa = false;
}

void config_force_trace(void)
{
    enable_trace = true;
}

void config_cpu_arrived(int cpu)
{
    cpu_state[cpu] = CPU_STATE_RUNNING;
}

void config_cpu_excluded(int cpu)
{
    cpu_state[cpu] = CPU_STATE_DISABLED;
}
