// Doubles for the status display, serial mirror and platform routines the
// menu uses (the screen and printing are the display's own code, drawing into
// shadow_buffer), plus what a harness needs to run menu code until it
// returns, reboots or waits for keys that never come.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "display/screen.h"

struct region_call {
    int row1, col1, row2, col2;
};
extern std::vector<region_call> fake_tty_regions;
extern int fake_scroll_lock_toggles;
extern int fake_topology_redraws;
extern int fake_reboots;

// Where reboot() and a wait for keys that never come jump to, when set.
extern jmp_buf *fake_escape;
// When true, the first poll that finds no serial byte left ends the run
// (jump value 2), so that a test can look at the screen the menu shows.
extern bool fake_freeze_when_idle;

constexpr int RUN_RETURNED = 0;
constexpr int RUN_REBOOTED = 1;
constexpr int RUN_WAITING = 2;

// Fills shadow_buffer and puts the colours and the doubles back.
void fake_screen_reset(uint8_t fill_char = ' ', uint8_t attr = 0x17);
// Characters of one row between two columns (inclusive).
std::string fake_row(int row, int col1 = 0, int col2 = 79);
// The same with trailing spaces removed.
std::string fake_row_trimmed(int row, int col1 = 0, int col2 = 79);
