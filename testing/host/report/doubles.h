// Test doubles for what the report takes from other areas: the machine
// facts, the error counters, the clock. Each test sets what it needs;
// report_doubles_reset puts everything back to an empty machine.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/hwctrl.h"

extern rtc_time fake_rtc;
extern bool fake_rtc_ok;
extern const char *fake_board_maker, *fake_board_product, *fake_sys_serial, *fake_board_serial;
extern std::vector<std::string> fake_tty_sent;

void report_doubles_reset();
