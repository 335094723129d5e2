// Routines and globals error recording uses from other areas. Each block says
// which area defines it; the integrator replaces these declarations by the
// owners' headers once they are merged.
#pragma once

#include <stdint.h>
#include <stddef.h>

struct error_report;

// engine/ (run state, locks, windows).
struct test_list_entry {
    bool enabled;
    uint8_t cpu_mode;
    int32_t stages;
    int32_t iterations;
    int32_t errors;
    char name[40];
};
extern test_list_entry test_list[];
extern int test_num;
typedef uint8_t spinlock_t;
extern spinlock_t *error_mutex;
uint32_t page_of(const void *addr);

// config/ (options).
extern uint32_t error_mode;
extern bool enable_tty;

// display/ (status display, printing, serial console).
extern int scroll_message_row;
void restore_big_status();
void display_big_status(bool pass);
void clear_screen_region(int row1, int col1, int row2, int col2);
int printf(int row, int col, const char *fmt, ...);
void tty_send_region(int row1, int col1, int row2, int col2);

// errors/ (error display modes; BadRAM, memmap and pages).
void badram_init();
bool badram_insert(uint32_t page, uint32_t offset);

// export/ (serial event log).
void serial_log_error(const char *type, uint32_t page, uint32_t offset, uint32_t good, uint32_t bad);
void serial_log_tick();

// hwinfo/ (memory controller): the ECC status record.
#if __has_include("hwinfo/memctrl.h")
#include "hwinfo/memctrl.h"
#else
struct __attribute__((packed)) ecc_status_t {
    uint8_t enabled;
    uint32_t kind;        // 1 corrected, 2 uncorrected, 3 other
    uint32_t addr_low, addr_high;
    uint32_t count;
    uint16_t status;      // machine-check status bits 37:32
    uint8_t channel;
};
static_assert(sizeof(ecc_status_t) == 20, "ecc_status layout");
extern ecc_status_t ecc_status;
#endif
