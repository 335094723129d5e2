// Drawing of errors in the message area by error mode (summary, address
// list; the BadRAM-style lists are drawn by errors/badram), and the error
// counters of status row 8.
#pragma once

#include <stdint.h>

#include "errors/error.h"

// The drawing step of record_error; runs under error_mutex.
void error_display(const error_report &report);

void display_error_count(void);
