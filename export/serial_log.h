// The machine-readable serial log: one "KVLOG ts=... ev=..." line per event
// (run start, machine facts, passes, tests, progress every 10 s, the first
// error of each test, the verdict). The log only writes lines; the control
// loop ends a logged run after `maxpasses` passes.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "boot/boot.h"

enum {
    SERIAL_LOG_PASS_START = 0,
    SERIAL_LOG_PASS_END = 1,
    SERIAL_LOG_TEST_START = 2,
    SERIAL_LOG_TEST_END = 3,
};

#define LOG_LINE_SIZE 256
#define LOG_LINE_LIMIT 253   // characters of a line before its CR LF

extern char log_line[LOG_LINE_SIZE];
extern bool log_active;
extern bool log_error_sent;
extern uint64_t log_start_tsc;
extern uint64_t log_next_tick_tsc;
extern int32_t log_pass_ticks;
extern int32_t log_test_ticks;

// The bounded formatter: appends at pos, never writes at or beyond
// log_limit, and returns the position the text would have reached (which
// may lie beyond the limit). Conversions: %s, %i, %u, %x and %%, with an
// optional '0' flag and width giving a minimum number of digits.
// The results report sets log_limit to its own buffer's last byte; every
// log line sets it back to log_line + LOG_LINE_LIMIT.
extern char *log_limit;
char *log_format(char *pos, const char *fmt, va_list args);
char *log_sprintf(char *pos, const char *fmt, ...);

// Writes the header "KVLOG ts=%u.%u ev=%s" into log_line; returns the
// position after it.
char *log_begin_line(const char *event);
// Header, fields, CR LF; then sends the line.
void log_emit(const char *event, const char *fmt, ...);

// A test's name for the log: without its opening '[', cut at ']', without
// trailing spaces.
const char *test_short_name(int test);

void serial_log_start(void);
void serial_log_run_start(void);
void serial_log_event(int code);
void serial_log_tick(void);
// The verdict line after the last pass of a run with a pass limit.
void serial_log_done(void);
// A "warning" line: something the run did not do as asked (memory left
// untested, a test list that selected nothing). Formatted as log_format.
void serial_log_warning(const char *fmt, ...);
void serial_log_error(const char *type_name, uint32_t page, uint32_t offset, uint32_t expected, uint32_t actual);
// The unexpected interrupt report as an "interrupt" event, sent whenever the
// log was started (the report calls it through interrupt_set_log); true when
// the run ends on its own after log_max_passes, so the report reboots
// without a key.
bool serial_log_interrupt(const trap_regs *regs, const char *type_name, uint32_t cr2, int cpu);
// A "fatal" line: start-up cannot go on (a CPU that does not start, no room
// for the program), sent whenever the log was started; formatted as
// log_format. True, as for an interrupt, when the run would have ended on
// its own after log_max_passes: the caller then reboots after a bounded
// wait instead of waiting for a key that nobody presses.
bool serial_log_fatal(const char *fmt, ...);
