// The screen form, named once: where the parts of the 80x25 screen and the
// fields that change during a run lie. The status display draws the form;
// the engine, the tests and the error display write into its fields.
#pragma once

// The three parts: the status block, the message area (errors, trace lines,
// start-up information) and the key hints.
constexpr int STATUS_FIRST_ROW = 0;
constexpr int STATUS_LAST_ROW = 9;
constexpr int MESSAGE_FIRST_ROW = 10;
constexpr int MESSAGE_SCROLL_ROW = 12;   // rows 10 and 11 (list headers) never scroll
constexpr int MESSAGE_LAST_ROW = 23;
constexpr int HINT_ROW = 24;

// Rows 1 and 2: progress of the pass and of the test, a percentage in three
// columns and a bar of '#' that fills columns 39-78.
constexpr int PASS_PROGRESS_ROW = 1;
constexpr int TEST_PROGRESS_ROW = 2;
constexpr int PROGRESS_PERCENT_COL = 34;
constexpr int PROGRESS_BAR_COL = 39;
constexpr int PROGRESS_BAR_WIDTH = 40;

// Rows 3-5: the test now running, the address range under test and the
// pattern being written.
constexpr int TEST_NUMBER_ROW = 3;
constexpr int TEST_NUMBER_COL = 36;
constexpr int TEST_NAME_COL = 39;
constexpr int TEST_RANGE_ROW = 4;
constexpr int TEST_RANGE_COL = 39;
constexpr int TEST_RANGE_LAST_COL = 74;
constexpr int TEST_PATTERN_ROW = 5;
constexpr int TEST_PATTERN_COL = 39;
constexpr int TEST_PATTERN_LAST_COL = 79;

// Row 7: elapsed time, the status word ("Testing", "Failed!", "Pass   ") and
// the spinner.
constexpr int RUN_TIME_ROW = 7;
constexpr int RUN_TIME_COL = 50;
constexpr int RUN_STATUS_ROW = 7;
constexpr int RUN_STATUS_COL = 68;
constexpr int SPINNER_ROW = 7;
constexpr int SPINNER_COL = 77;

// Row 8: which CPUs run the test ("All Cores", or "Core #" and a number,
// only while no memory timing line is shown), the pass count and the error
// count (with ECC polling: errors and corrected errors).
constexpr int TEST_CPUS_ROW = 8;
constexpr int TEST_CPUS_COL = 7;
constexpr int TEST_CPU_NUMBER_COL = 13;
constexpr int PASS_COUNT_ROW = 8;
constexpr int PASS_COUNT_COL = 51;
constexpr int ERROR_COUNT_ROW = 8;
constexpr int ERROR_COUNT_COL = 68;
constexpr int ECC_ERROR_COUNT_COL = 62;
constexpr int ECC_CORRECTED_COUNT_COL = 74;
