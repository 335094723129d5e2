/*
 * Copies the configuration globals, the per-CPU states and the test table during static
 * initialisation, and writes those copies back on request, so that one test's changes do not reach
 * the next. The two resets are independent: each restores only its own copy. Neither may run from
 * another file's static initialiser, where the copies may still be zero.
 */
#include "start_state.h"

#include <string.h>

#include "config/options.h"
#include "engine/test.h"

namespace {

// The configuration globals; a global missing here would keep a test's
// change for the next test.
#define KV_CONFIG_GLOBALS(X)                                                                              \
    X(tty_address) X(tty_baud_rate) X(tty_update_period) X(tty_mmio_stride) X(tty_mmio_ref_clk)           \
    X(enable_tty) X(enable_tty_log) X(tty_new_line) X(log_max_passes) X(power_save) X(pause_at_start)      \
    X(enable_mch_read) X(enable_bench) X(enable_spd_crc) X(enable_sm) X(enable_temp_ram)                    \
    X(enable_temp_cpu) X(enable_big_status) X(smp_enabled) X(exclude_ecores) X(dark_mode)                  \
    X(enable_ecc_polling) X(enable_numa) X(enable_trace) X(keyboard_types) X(usb_init_options)             \
    X(error_mode) X(cpu_mode) X(pm_limit_lower) X(pm_limit_upper) X(num_pages_to_test)

struct config_values {
// The field takes the global's own type, so pm_limit_lower gives saved_pm_limit_lower. Plain
// assignment copies it, so an array cannot join the list and needs a loop, as cpu_state has.
#define KV_FIELD(name) decltype(::name) saved_##name;
    KV_CONFIG_GLOBALS(KV_FIELD)
#undef KV_FIELD
    uint8_t cpu_state[MAX_CPUS];
};

config_values take_config(void)
{
    config_values v;
#define KV_TAKE(name) v.saved_##name = name;
    KV_CONFIG_GLOBALS(KV_TAKE)
#undef KV_TAKE
    for (int i = 0; i < MAX_CPUS; i++) v.cpu_state[i] = cpu_state[i];
    return v;
}

struct table_values {
    test_entry list[NUM_TEST];
};

table_values take_table(void)
{
    table_values t;
    // A bytewise copy: data an entry merely points to would not be saved.
    memcpy(t.list, test_list, sizeof t.list);
    return t;
}

// Dynamic initialisation runs before main, when the constant-initialised
// globals still hold their defaults.
const config_values initial_config = take_config();
const table_values initial_table = take_table();

}  // namespace

void config_reset(void)
{
#define KV_PUT(name) name = initial_config.saved_##name;
    KV_CONFIG_GLOBALS(KV_PUT)
#undef KV_PUT
    for (int i = 0; i < MAX_CPUS; i++) cpu_state[i] = initial_config.cpu_state[i];
}

void test_table_reset(void)
{
    // The size is the live table's, so it must not exceed NUM_TEST entries.
    memcpy(test_list, initial_table.list, sizeof test_list);
}
