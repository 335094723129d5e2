// The test table and the run state: which pass, test, stage and window the
// run stands at, which CPU coordinates, and how many progress ticks a test
// and a pass take. The engine writes these; tests, display, error recording
// and the serial log read them, and change them only through the test_*
// routines at the end.
#pragma once

#include <stdint.h>

#include "engine/barrier.h"

#define NUM_TEST 12

constexpr int32_t TEST_ERRORS_MAX = 2147483647;

struct test_entry {
    bool enabled;
    uint8_t cpu_mode;     // 0 all CPUs together, 1 each CPU in turn, 2 master alone
    int32_t stages;
    int32_t iterations;   // divided by 3 in the first pass
    int32_t errors;       // since the program started, saturating at TEST_ERRORS_MAX
    char name[40];        // "[...]" padded with spaces to 39 characters
};

extern test_entry test_list[NUM_TEST];

// Shared run state. Only CPU 0 writes the run counters and only the master
// writes the window, each between two passages of start_barrier.
extern int pass_num;
extern int test_num;
extern int window_num;
extern bool bail;
extern bool restart;
extern int num_active_cpus;
extern int master_cpu;
extern int num_enabled_cpus;
extern barrier_t *run_barrier;
extern spinlock_t *error_mutex;
extern uint16_t chunk_index[];            // MAX_CPUS entries
// Enabled CPUs per proximity domain (MAX_PROXIMITY_DOMAINS entries), counted
// when the CPUs are numbered.
extern uint16_t used_cpus_in_proximity_domain[];
extern int ticks_per_test[2][NUM_TEST];   // row 0 first pass, row 1 later passes
extern int ticks_per_pass[2];
// The heartbeat's counts and clock (engine/tick.cpp advances them; the
// control loop starts them with each run, pass and test).
extern int32_t test_ticks;                 // ticks in the current test
extern int32_t pass_ticks;                 // ticks in the current pass
extern uint64_t run_start_time;            // TSC at the start of the run; 0 before the first
extern uint64_t next_spin_time;            // TSC value at which the spinner moves next

// Private to the control loop and the program moves.
extern int startup_phase;                 // 0 boot CPU alone, 1 starting others, 2 all running
extern bool init_done;
extern uint32_t low_load_addr, high_load_addr;
extern barrier_t *start_barrier;
extern bool start_run, start_pass, start_test, start_stage;
extern bool dummy_run;
extern int test_stage;
extern uint32_t window_start, window_end;  // pages: first, one past the last
extern uint32_t num_mapped_pages;
// Pages handed to a test in the current pass and run (counting every test
// and window again): a pass or run that tested nothing does not pass.
extern uint64_t pass_pages_tested, run_pages_tested;

// Vector instruction tier of the random-pattern test: 0 none, 1 SSE2,
// 2 AVX2, 3 NEON, 4 SVE, 5 LASX. This build stays scalar.
extern int simd_tier;

void simd_init(void);
void test_list_init(void);
// A test list that enables no test (an empty or mistyped "testlist") falls
// back to the default tests; true when it did.
bool test_list_select_default_if_none(void);

// Writes "[" text "]" into a 40-byte test name, padded with spaces to 39
// characters and NUL-terminated; text longer than fits is cut.
void test_set_name(char name[40], const char *text);

// Changes other areas make to the table and the run state.
// The configuration: whether a test runs (the "testlist" option, the menu).
void test_set_enabled(int test, bool enabled);
// Error recording: one more error for a test (saturating).
void test_add_error(int test);
// The menu: the settings changed, so the run starts again with a new
// tick count at the end of the current stage.
void test_request_restart(void);
// The menu: skip the rest of the current test.
void test_request_skip(void);
