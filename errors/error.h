// Error recording and statistics: every failing word reported by a test is
// counted, folded into the statistics, handed to the BadRAM list, the serial
// log and the error display, all under error_mutex.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "errors/error_data.h"

// The stack every report runs on (one at a time, under error_mutex): as large
// as CPU 0's, since the master may open the menu from the error display.
constexpr size_t ERROR_STACK_SIZE = 16384;

// Reports at these two pointer values are dropped without trace.
constexpr uintptr_t ERROR_IGNORED_ADDR1 = 0x4E0;
constexpr uintptr_t ERROR_IGNORED_ADDR2 = 0x410;

// What the drawing step of the error display gets for one report.
struct error_report {
    int type;
    uintptr_t addr;
    uint32_t page, offset;
    uint32_t good, bad, xor_mask;
    bool new_header, update_stats, badram_changed;
};

// Runs fn on the error stack under error_mutex: for the master's key
// handling in the heartbeat, which may open the menu (deeper than an
// application processor's stack) while every other CPU waits in the
// heartbeat's barrier. fn must not report errors.
void run_on_error_stack(void (*fn)(void));

void data_error(uint32_t *addr, uint32_t good, uint32_t bad, bool use_for_badram);
void addr_error(uint32_t *addr1, uint32_t *addr2, uint32_t good, uint32_t bad);
void ecc_error();
void error_init();
void error_update();
void record_error(int type, uintptr_t addr, uint32_t good, uint32_t bad, bool use_for_badram);
bool update_error_stats(uint32_t page, uint32_t offset, uintptr_t addr, uint32_t xor_mask);
