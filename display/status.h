// The status display: the fixed form of rows 0-9 and 24, its fields, the
// message area's scrolling, trace lines and the PASS/FAIL banner. It only
// draws: the engine's heartbeat (engine/tick.h) decides what and when.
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
extern int32_t max_cpu_temp;
// '#' characters drawn in the test and pass bars (the bars only grow), and
// the spinner's character (0-3).
extern int32_t test_bar_length;
extern int32_t pass_bar_length;
extern int32_t spinner_state;

// The engine's key handling (check_input of engine/tick.h), which the
// message area runs while it holds a full area for single stepping, and the
// error lists before they redraw; null until the engine fills it. A pointer
// stored at run time is not relocated when the program moves, so main fills
// it again on every entry. While it is null no key is read here and nothing
// waits.
extern void (*check_input_hook)(void);

static inline void run_check_input_hook(void)
{
    if (check_input_hook != nullptr) check_input_hook();
}

void display_init(void);
void display_cpu_topology(void);
void post_display_init(void);
// Blanks the time, pass and error fields at the start of a run; the error
// counters (display_error_count) and the serial mirror follow.
void display_start_run(void);
void display_start_pass(void);
void display_start_test(void);
// Progress of the pass (row 1) and the test (row 2): the percentage and the
// 40-column bar, which only grows until display_start_pass or
// display_start_test.
void display_pass_progress(int32_t percent);
void display_test_progress(int32_t percent);
// The elapsed time of the run, " h:mm:ss".
void display_run_time(uint32_t seconds);
// The spinner turns one step.
void display_spin(void);
// Sends what a tick changes to the serial console: the progress, test and
// pattern fields, rows 7-8, and the CPU temperature while it is shown.
void display_mirror_progress(void);
void display_temperature(void);
void display_big_status(bool pass);
void restore_big_status(void);
void set_scroll_lock(bool on);
void toggle_scroll_lock(void);
void scroll(void);
// Enter at a single-step wait: the waiting line may scroll.
void scroll_release(void);
// Empties the message area (rows 10-23); the next line goes on row 12, below
// the two header rows.
void clear_message_area(void);
void do_trace(int cpu, const char *fmt, ...);
