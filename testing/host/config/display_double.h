// A character screen and the print, entry and console routines the menu
// uses, written to the display's documented behaviour, plus a harness that
// runs menu code until it returns, reboots or waits for keys that never come.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <string>
#include <vector>

struct fake_cell {
    uint8_t ch;
    uint8_t attr;
};
extern fake_cell fake_screen[25][80];
extern uint8_t fake_current_attr;

struct region_call {
    int row1, col1, row2, col2;
};
extern std::vector<region_call> fake_tty_regions;
extern int fake_scroll_lock_toggles;
extern int fake_topology_redraws;
extern int fake_reboots;
extern bool fake_hybrid;

// Where reboot() and a wait for keys that never come jump to, when set.
extern jmp_buf *fake_escape;
// When true, the first poll that finds no serial byte left ends the run
// (jump value 2), so that a test can look at the screen the menu shows.
extern bool fake_freeze_when_idle;

constexpr int RUN_RETURNED = 0;
constexpr int RUN_REBOOTED = 1;
constexpr int RUN_WAITING = 2;

void fake_screen_reset(uint8_t fill_char = ' ', uint8_t attr = 0x17);
// Characters of one row between two columns (inclusive).
std::string fake_row(int row, int col1 = 0, int col2 = 79);
// The same with trailing spaces removed.
std::string fake_row_trimmed(int row, int col1 = 0, int col2 = 79);
