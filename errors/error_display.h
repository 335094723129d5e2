// Drawing of errors in the message area by error mode (summary, address
// list; the BadRAM-style lists are drawn by errors/badram), and the error
// counters of status row 8.
#pragma once

#include "errors/error.h"

// The drawing step of record_error for one report; runs under error_mutex.
void display_error(const error_report *r);

void display_error_count(void);
