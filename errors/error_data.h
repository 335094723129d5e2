// The error counters and statistics, the error types and the error display
// modes: shared state that the control loop, the serial log and the results
// report read. Only error recording (errors/error.h) writes them; they are
// defined with their start values in error_data.cpp.
#pragma once

#include <stdint.h>
#include <stddef.h>

enum error_type {
    ERR_ADDR = 0,
    ERR_DATA = 1,
    ERR_PARITY = 2,   // reserved: nothing reports it
    ERR_UECC = 3,     // reserved: nothing reports it
    ERR_CECC = 4,
    ERR_REDRAW = 5,
};

enum {
    ERROR_MODE_NONE = 0,
    ERROR_MODE_SUMMARY = 1,
    ERROR_MODE_ADDRESS = 2,
    ERROR_MODE_BADRAM = 3,
    ERROR_MODE_MEMMAP = 4,
    ERROR_MODE_PAGES = 5,
};

constexpr uint64_t ERROR_COUNT_MAX = 999999999999ull;
constexpr uint64_t ERROR_COUNT_CECC_MAX = 999998;

// Log names by error type (null for ERR_REDRAW).
extern const char *const error_type_name[6];

struct error_stats_t {
    uint32_t low_page, low_offset;
    uint32_t high_page, high_offset;
    uint32_t ebits;
    int32_t min_bits, max_bits;
    uint64_t total_bits;
    uint32_t run_length, max_run;
    uintptr_t last_addr;
    uint32_t last_xor;
    uint32_t last_error_mode;   // survives error_init
};
extern error_stats_t error_stats;

extern uint64_t error_count;        // every type but ERR_CECC, saturating
extern uint64_t error_count_cecc;   // correctable ECC errors
