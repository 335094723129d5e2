// The status display: the fixed form of rows 0-9 and 24, its fields, the
// message area's scrolling, trace lines and the PASS/FAIL banner.
#pragma once

#include <stdint.h>

#include "display/screen.h"

#define BIG_STATUS_ROWS 11
#define BIG_STATUS_COLS 44

// Row of the last line written in the message area (rows 10-23).
extern int scroll_message_row;
extern bool scroll_lock;
extern bool scroll_wait;
extern bool big_status_displayed;
extern uint16_t big_status_save[BIG_STATUS_ROWS * BIG_STATUS_COLS];
// 0 no memory line on row 8, 1 a line from module SPD data, 2 from the
// memory controller.
extern int display_mode;
extern uint64_t run_start_time;
extern int32_t max_cpu_temp;

void display_init(void);
void display_cpu_topology(void);
void post_display_init(void);
// Before the run's first pass: the error count must already be reset
// (error_init), as the field shows it.
void display_start_run(void);
void display_start_pass(void);
void display_start_test(void);
void display_temperature(void);
void display_big_status(bool pass);
void restore_big_status(void);
void set_scroll_lock(bool on);
void toggle_scroll_lock(void);
void scroll(void);
// Empties the message area (rows 10-23); the next line goes on row 12, below
// the two header rows.
void clear_message_area(void);
void do_trace(int cpu, const char *fmt, ...);
