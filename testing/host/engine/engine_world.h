// Test doubles for the routines the test control calls in other areas, and a
// recorder of what they were asked to do. Threads stand in for CPUs: each
// thread sets host_cpu, which smp_my_cpu_num() answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "config/keyboard.h"
#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "platform/acpi.h"
#include "platform/mapping.h"
#include "platform/pmem.h"
#include "platform/quirks.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"
#include "tests/tests.h"

extern thread_local int host_cpu;

struct engine_world {
    std::mutex mu;
    std::vector<std::string> calls;    // display, log and error calls in order
    std::vector<std::string> traces;   // do_trace lines, "cpu: text"
    std::vector<std::string> texts;    // prints/printi/printf, "row,col: text"
    std::vector<uint32_t> printf_args; // arguments of the last printf
    std::deque<char> keys;             // what get_key returns, then 0
    std::atomic<int> reboots{0};
    bool log_ends_run = false;         // what serial_log_fatal answers (a logged run with maxpasses)
    std::atomic<int> nmis[MAX_CPUS];
    int smp_start_result = 0;
    std::vector<std::string> test_calls;   // the memory tests' calls with arguments
    int test_ticks = 1;                    // what every test function returns
    std::function<void()> on_test;         // runs inside every test function
    std::function<void()> on_check_input;  // runs inside check_input
    std::vector<std::pair<void *, size_t>> memmoves;
    std::vector<int> canary_armed;
    std::atomic<int> events[4] = {};   // serial_log_event by code
    std::atomic<int> check_inputs{0};
    std::vector<std::string> notes;   // what startup_notes answers
    std::vector<uint8_t> slit;   // what slit_matrix answers (empty: no SLIT)
    int slit_n = 0;
};

engine_world &world();

// Puts every engine global, the doubles and the hardware substitute back to
// their start-of-program state.
void engine_reset();

void record(const std::string &s);
bool called(const std::string &s);
int count_calls(const std::string &prefix);

// Gives the barriers and lock a fresh allocation page.
void reset_alloc_area();

extern uint32_t kv_host_program_base;
extern uint32_t kv_host_image_size;

// One memory map segment list for a test, in pages.
void set_pm_map(std::initializer_list<std::pair<uint32_t, uint32_t>> segs);
