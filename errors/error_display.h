// Drawing of errors in the message area by error mode (summary, address
// list; the BadRAM-style lists are drawn by errors/badram), and the error
// counters of status row 8.
#pragma once

#include <stdint.h>

// What error recording hands to the drawing step for one report.
struct error_report {
    int type;              // ERR_ADDR ... ERR_REDRAW
    uintptr_t addr;        // the failing word in the current window
    uint32_t page;         // physical page of addr
    uint32_t offset;       // byte offset within the page
    uint32_t good;
    uint32_t bad;
    uint32_t xor_bits;     // good ^ bad
    bool new_header;       // first report of the run, or the mode changed
    bool update_stats;     // a value shown in the summary changed
    bool badram_changed;   // the BadRAM/memmap/pages list changed
};

// The drawing step of record_error; runs under error_mutex.
void error_display(const error_report &report);

void display_error_count(void);
