// Error recording and statistics: every failing word reported by a test is
// counted, folded into the statistics, handed to the BadRAM list, the serial
// log and the error display, all under error_mutex.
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

// Reports at these two pointer values are dropped without trace.
constexpr uintptr_t ERROR_IGNORED_ADDR1 = 0x4E0;
constexpr uintptr_t ERROR_IGNORED_ADDR2 = 0x410;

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

// What the drawing step of the error display gets for one report.
struct error_report {
    int type;
    uintptr_t addr;
    uint32_t page, offset;
    uint32_t good, bad, xor_mask;
    bool new_header, update_stats, badram_changed;
};

void data_error(uint32_t *addr, uint32_t good, uint32_t bad, bool use_for_badram);
void addr_error(uint32_t *addr1, uint32_t *addr2, uint32_t good, uint32_t bad);
void ecc_error();
void error_init();
void error_update();
void record_error(int type, uintptr_t addr, uint32_t good, uint32_t bad, bool use_for_badram);
bool update_error_stats(uint32_t page, uint32_t offset, uintptr_t addr, uint32_t xor_mask);
