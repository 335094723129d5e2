// The start-up values of the shared state that tests change, taken before
// the first test runs: the configuration globals (config/options.cpp)
// and the test table (engine/test.cpp). Tests put them back from here
// instead of copying the defaults.
#pragma once

// Every configuration global, cpu_state included, as the program starts.
void config_reset(void);

// test_list as the program starts (names, stages, enabled column; no errors).
void test_table_reset(void);
