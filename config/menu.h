// The start prompt and the configuration menu.
//
// Before testing, initial_config gives the user about three seconds to open
// the menu, toggle SMP or start at once. During testing the master CPU opens
// the same menu from check_input, in a window over the middle of the screen,
// while the other CPUs wait at the tick barrier. Changes that invalidate the
// running test set `restart` (and with it `bail`); "Skip current test" sets
// `bail` alone.
#pragma once

#include <stdint.h>

// The menu window: rows 3-20, columns 21-58.
constexpr int MENU_TOP = 3;
constexpr int MENU_BOTTOM = 20;
constexpr int MENU_LEFT = 21;
constexpr int MENU_RIGHT = 58;
constexpr int MENU_ROWS = MENU_BOTTOM - MENU_TOP + 1;
constexpr int MENU_COLS = MENU_RIGHT - MENU_LEFT + 1;

// Cells under the window while the menu is open (character in the low
// byte, attribute in the high byte).
extern uint16_t menu_save[MENU_ROWS * MENU_COLS];

// Once, on the boot CPU after the display is drawn and before testing.
void initial_config(void);

// initial: true before testing (from initial_config), false during testing.
void config_menu(bool initial);
