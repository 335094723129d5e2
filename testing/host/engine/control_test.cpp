// The control loop, run by threads standing in for CPUs over a simulated
// memory map: the tick-counting run, the reduced first pass, stages and
// windows, program moves, CPU sequencing, restart and bail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/options.h"
#include "engine/barrier.h"
#include "engine/control.h"
#include "engine/placement.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "engine_world.h"
#include "platform/timers.h"
#include "support/hw_host.h"

namespace {

struct run_call {
    int cpu, test, stage, iterations, window, pass, active;
    bool dummy;
    uint32_t first_page, mapped_pages;
    int segments;
};

struct loop_sim {
    std::mutex mu;
    std::vector<run_call> runs;
    std::vector<std::pair<int, uint32_t>> moves;   // (cpu, target)
    std::vector<std::pair<int, uint32_t>> maps;    // (cpu, page)
    uint32_t refuse_from = 0xFFFFFFFFu;            // map_window refuses pages from here
    int stop_after_passes = 1;                     // real passes
    int dummy_ticks = 1;                           // what a counting call returns
    std::function<void(const run_call &)> on_run;
};

loop_sim *sim;
thread_local uint32_t sim_base;

int sim_run_test(int my_cpu, int test, int stage, int iterations)
{
    run_call c{my_cpu, test, stage, iterations, window_num, pass_num, num_active_cpus, dummy_run,
               vm_map_size ? vm_map[0].pm_base_addr : 0, num_mapped_pages, vm_map_size};
    {
        std::lock_guard<std::mutex> g(sim->mu);
        sim->runs.push_back(c);
    }
    if (sim->on_run) sim->on_run(c);
    if (my_cpu < 0) return sim->dummy_ticks;
    // Meets the other CPUs of the test as the real dispatch does; a run
    // barrier of the wrong size would hang here.
    barrier_wait_at(run_barrier, 2);
    barrier_wait_at(run_barrier, 2);
    return 1;
}

bool sim_mappable(uint32_t page) { return page < sim->refuse_from; }

bool sim_map_window(uint32_t page)
{
    std::lock_guard<std::mutex> g(sim->mu);
    sim->maps.push_back({host_cpu, page});
    return sim_mappable(page);
}

void sim_move(uint32_t target, int my_cpu)
{
    if (my_cpu == 0) {
        std::lock_guard<std::mutex> g(sim->mu);
        sim->moves.push_back({my_cpu, target});
    }
    barrier_wait_at(start_barrier, 1);
    sim_base = target;   // each CPU now runs in the copy
}

uint32_t sim_program_base(void) { return sim_base; }

bool sim_stop(void)
{
    // Both counters only change on CPU 0 between two start-barrier passages,
    // so every CPU reaches the same answer here.
    return world().events[1] >= sim->stop_after_passes || world().check_inputs > 5000;
}

const control_ops sim_ops = {sim_run_test, sim_map_window, sim_mappable, sim_move, sim_program_base, sim_stop};

class ControlLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_reset();
        sim = new loop_sim;
        low_load_addr = 0x100000;
        high_load_addr = 0x1000000;
        kv_host_program_base = low_load_addr;
    }
    void TearDown() override
    {
        delete sim;
        sim = nullptr;
    }

    // Sets up n CPUs as the boot CPU does and runs the loop on n threads.
    void run(int ncpus, std::function<void()> after_numbering = {})
    {
        num_available_cpus = ncpus;
        number_enabled_cpus();
        std::vector<int> counted;
        for (int c = 0; c < ncpus; c++)
            if (cpu_state[c] == CPU_STATE_ENABLED) counted.push_back(c);
        if (after_numbering) after_numbering();
        start_barrier = smp_alloc_barrier(1);
        run_barrier = smp_alloc_barrier(1);
        error_mutex = smp_alloc_mutex();
        start_run = true;
        dummy_run = true;
        barrier_reset(start_barrier, num_enabled_cpus);
        if (pm_limit_upper == 0 && pm_map_size > 0) pm_limit_upper = pm_map[pm_map_size - 1].end;

        std::mutex done_mu;
        std::condition_variable done_cv;
        int done = 0;
        std::vector<std::thread> threads;
        for (int c : counted) {
            threads.emplace_back([&, c] {
                host_cpu = c;
                sim_base = kv_host_program_base;
                control_loop(&sim_ops, c);
                std::lock_guard<std::mutex> g(done_mu);
                done++;
                done_cv.notify_all();
            });
        }
        {
            std::unique_lock<std::mutex> g(done_mu);
            int n = (int)threads.size();
            if (!done_cv.wait_for(g, std::chrono::seconds(60), [&] { return done == n; })) {
                fprintf(stderr, "control loop hung (CPUs out of lock step)\n");
                std::abort();
            }
        }
        for (auto &t : threads) t.join();
        ASSERT_LE(world().check_inputs.load(), 5000) << "the loop never ended its passes";
    }

    std::vector<run_call> real_runs(int cpu = -2)
    {
        std::vector<run_call> out;
        for (auto &r : sim->runs)
            if (!r.dummy && (cpu == -2 || r.cpu == cpu)) out.push_back(r);
        return out;
    }
    std::vector<run_call> counting_runs()
    {
        std::vector<run_call> out;
        for (auto &r : sim->runs)
            if (r.dummy) out.push_back(r);
        return out;
    }
    std::vector<int> windows_of(const std::vector<run_call> &runs, int test, int stage = 0)
    {
        std::vector<int> w;
        for (auto &r : runs)
            if (r.test == test && r.stage == stage) w.push_back(r.window);
        return w;
    }
};

TEST(WindowBounds, FirstWindowsAndGigabyteSteps)
{
    struct {
        int n;
        uint32_t first, end;
    } cases[] = {{0, 0, 0x400}, {1, 0x400, 0x40000}, {2, 0x40000, 0x80000}, {3, 0x80000, 0xC0000},
                 {6, 0x140000, 0x180000}};
    for (auto &c : cases) {
        uint32_t f, e;
        window_bounds(c.n, &f, &e);
        EXPECT_EQ(f, c.first) << c.n;
        EXPECT_EQ(e, c.end) << c.n;
    }
}

TEST_F(ControlLoop, OneCpuSixGigabytesDefaultTable)
{
    set_pm_map({{0, 0x180000}});
    run(1);

    // Counting run: two passes, every call with CPU -1 and no moves.
    auto counting = counting_runs();
    ASSERT_FALSE(counting.empty());
    for (auto &r : counting) EXPECT_EQ(r.cpu, -1);
    // Test 0 visits windows 0..6; the two-stage test 2 skips window 0.
    EXPECT_EQ(windows_of(counting, 0), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ticks_per_test[0][0], 7);
    EXPECT_EQ(ticks_per_test[1][0], 7);
    EXPECT_EQ(ticks_per_test[0][2], 12);   // 2 stages x windows 1..6
    EXPECT_EQ(ticks_per_test[0][10], 72);  // 12 stages x 6 windows
    EXPECT_EQ(ticks_per_test[0][1], 0);    // disabled
    int sum = 0;
    for (int t = 0; t < NUM_TEST; t++) sum += ticks_per_test[0][t];
    EXPECT_EQ(ticks_per_pass[0], sum);
    EXPECT_EQ(ticks_per_pass[1], sum);

    // Real pass 0: reduced iterations, window order, moves.
    auto real = real_runs();
    EXPECT_EQ(windows_of(real, 0), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(windows_of(real, 2, 0), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(windows_of(real, 2, 1), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(windows_of(real, 1).empty());
    EXPECT_TRUE(windows_of(real, 11).empty());
    for (auto &r : real) {
        EXPECT_EQ(r.pass, 0);
        EXPECT_EQ(r.iterations, test_list[r.test].iterations / 3) << r.test;
        EXPECT_EQ(r.active, 1);
        if (r.window == 0) EXPECT_EQ(r.first_page, 0u);
        if (r.window == 1) {
            EXPECT_EQ(r.first_page, 0x400u);
            EXPECT_EQ(r.mapped_pages, 0x40000u - 0x400u);
        }
        if (r.window >= 2) {
            EXPECT_EQ(r.first_page, (uint32_t)(r.window - 1) * 0x40000u);
            EXPECT_EQ(r.mapped_pages, 0x40000u);
        }
    }
    // Each single-stage test that visits window 0 goes to the high home
    // for it and back to the low home for window 1: tests 0 and 3..9.
    ASSERT_EQ(sim->moves.size(), 16u);
    for (size_t i = 0; i < sim->moves.size(); i++)
        EXPECT_EQ(sim->moves[i].second, i % 2 == 0 ? high_load_addr : low_load_addr) << i;
    // Only real windows are mapped, with the first page of the window.
    for (auto &m : sim->maps) EXPECT_EQ(m.first, 0);

    // Log and display: one pass, ten enabled tests.
    EXPECT_EQ(world().events[0].load(), 1);
    EXPECT_EQ(world().events[2].load(), 10);
    EXPECT_EQ(world().events[3].load(), 10);
    EXPECT_EQ(world().events[1].load(), 1);
    EXPECT_EQ(count_calls("serial_log_run_start"), 1);
    EXPECT_EQ(count_calls("display_start_run"), 1);
    EXPECT_EQ(count_calls("display_start_test"), 10);
    EXPECT_TRUE(called("big_status pass"));
    EXPECT_EQ(pass_num, 1);
    bool pass_shown = false, count_shown = false;
    for (auto &t : world().texts) {
        if (t == "7,68: Pass   ") pass_shown = true;
        if (t == "8,51: 1") count_shown = true;
    }
    EXPECT_TRUE(pass_shown);
    EXPECT_TRUE(count_shown);
    // The counting run displays and logs nothing; the real run starts with
    // the error counts reset before the status fields show them.
    size_t first = 0;
    for (; first < world().calls.size() && world().calls[first] != "error_init"; first++) {
        const std::string &c = world().calls[first];
        EXPECT_TRUE(c == "check_input" || c == "error_update" || c == "stack_canary_disarm_all") << c;
    }
    ASSERT_LE(first + 5, world().calls.size());
    EXPECT_EQ(std::vector<std::string>(world().calls.begin() + first, world().calls.begin() + first + 5),
              (std::vector<std::string>{"error_init", "display_start_run", "display_error_count", "badram_init",
                                        "serial_log_run_start"}));
    int core_lines = 0;
    for (auto &t : world().texts) core_lines += t == "8,7: Core #";
    // Real pass only: test 0 at its start and again after each of its two
    // moves, test 2 once per stage; the parallel tests show "All Cores".
    EXPECT_EQ(core_lines, 5);
}

TEST_F(ControlLoop, RunStartsTheClockAndMirrorsTheWholeScreen)
{
    set_pm_map({{0x100, 0x8000}});
    clks_per_msec = 1000;
    enable_tty = true;
    uint64_t start = 0;
    sim->on_run = [&](const run_call &c) {
        // The first real call: the run has started, the heartbeat's counts
        // for this pass and test are fresh.
        if (!c.dummy && start == 0) {
            start = run_start_time;
            EXPECT_EQ(pass_ticks, 0);
            EXPECT_EQ(test_ticks, 0);
        }
        test_ticks = pass_ticks = 7;   // what the test's ticks would have counted
    };
    run(1);
    EXPECT_NE(start, 0u);
    EXPECT_EQ(next_spin_time, start + 100000) << "the spinner's first step 100 ms after the start";
    auto &calls = world().calls;
    auto count = std::find(calls.begin(), calls.end(), "display_error_count");
    ASSERT_NE(count, calls.end());
    EXPECT_EQ(*(count - 1), "display_start_run");
    EXPECT_EQ(*(count + 1), "tty 0,0,24,79") << "the whole screen, counters included, to the serial console";
}

TEST_F(ControlLoop, PassLimitEndsALoggedRun)
{
    struct {
        bool logged;
        int32_t max_passes;
        int ends;   // done line and reboot after the last of two passes
    } cases[] = {
        {true, 2, 1},
        {true, 3, 0},    // not reached in two passes
        {true, 0, 0},    // no limit
        {false, 2, 0},   // the limit applies to logged runs only
    };
    for (auto &c : cases) {
        TearDown();
        SetUp();
        set_pm_map({{0x100, 0x8000}});
        sim->stop_after_passes = 2;
        enable_tty_log = c.logged;
        log_max_passes = c.max_passes;
        run(1);
        EXPECT_EQ(count_calls("serial_log_done"), c.ends) << c.logged << " " << c.max_passes;
        EXPECT_EQ(world().reboots.load(), c.ends) << c.logged << " " << c.max_passes;
        if (c.ends) {
            // The verdict follows the second pass's end line.
            auto &calls = world().calls;
            auto done = std::find(calls.begin(), calls.end(), "serial_log_done");
            ASSERT_NE(done, calls.begin());
            EXPECT_EQ(*(done - 1), "serial_log_event 1");
            EXPECT_EQ(std::count(calls.begin(), done, "serial_log_event 1"), 2);
        }
    }
}

TEST_F(ControlLoop, SecondPassUsesFullIterations)
{
    set_pm_map({{0x100, 0x8000}});
    sim->stop_after_passes = 2;
    run(1);
    for (auto &r : real_runs()) {
        int expect = test_list[r.test].iterations;
        if (r.pass == 0) expect /= 3;
        EXPECT_EQ(r.iterations, expect) << "test " << r.test << " pass " << r.pass;
    }
    EXPECT_EQ(pass_num, 2);
    EXPECT_EQ(world().events[1].load(), 2);
}

TEST_F(ControlLoop, MemoryEndingAtOneAndAHalfGigabytes)
{
    set_pm_map({{0, 0x60000}});
    run(1);
    auto real = real_runs();
    EXPECT_EQ(windows_of(real, 0), (std::vector<int>{0, 1, 2}));
    for (auto &r : real)
        if (r.window == 2) EXPECT_EQ(r.mapped_pages, 0x20000u);
}

TEST_F(ControlLoop, LowerLimitAboveFourMegabytesStillVisitsWindowZero)
{
    set_pm_map({{0, 0x80000}});
    pm_limit_lower = 0x400;
    run(1);
    auto real = real_runs();
    // Window 0 is empty and not tested, but the program still moved for it.
    EXPECT_EQ(windows_of(real, 0), (std::vector<int>{1, 2}));
    ASSERT_GE(sim->moves.size(), 2u);
    EXPECT_EQ(sim->moves[0].second, high_load_addr);
    EXPECT_EQ(sim->moves[1].second, low_load_addr);
}

TEST_F(ControlLoop, LowerLimitAtSixteenGigabytesSkipsWindowZero)
{
    set_pm_map({{0, 0x500000}});
    pm_limit_lower = 0x400000;
    for (int t = 1; t < NUM_TEST; t++) test_list[t].enabled = false;
    run(1);
    EXPECT_TRUE(sim->moves.empty());
    auto w = windows_of(real_runs(), 0);
    EXPECT_EQ(w, (std::vector<int>{17, 18, 19, 20}));
}

TEST_F(ControlLoop, ProgramLoadedAtHighHomeRunsWindowZeroInPlace)
{
    set_pm_map({{0, 0x40000}});
    kv_host_program_base = high_load_addr;
    for (int t = 1; t < NUM_TEST; t++) test_list[t].enabled = false;
    run(1);
    ASSERT_EQ(sim->moves.size(), 1u);
    EXPECT_EQ(sim->moves[0].second, low_load_addr);
    EXPECT_EQ(windows_of(real_runs(), 0), (std::vector<int>{0, 1}));
}

TEST_F(ControlLoop, ATestListThatSelectsNothingRunsTheDefaultTests)
{
    // "testlist=99", "testlist=" or a typo leave every test disabled: the run
    // says so and tests with the default list instead of passing untested.
    set_pm_map({{0, 0x40000}});
    for (auto &t : test_list) t.enabled = false;
    sim->stop_after_passes = 1;
    run(1);
    std::vector<int> tests;
    for (auto &r : real_runs())
        if (tests.empty() || tests.back() != r.test) tests.push_back(r.test);
    EXPECT_EQ(tests, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(world().traces, std::vector<std::string>{"0: No test selected: running the default tests"});
    EXPECT_TRUE(called("serial_log_warning No test selected: running the default tests"));
    EXPECT_TRUE(called("big_status pass"));
}

TEST_F(ControlLoop, StartUpNotesAreSaidAtTheStartOfTheRun)
{
    set_pm_map({{0, 0x40000}});
    for (int t = 1; t < NUM_TEST; t++) test_list[t].enabled = false;
    world().notes = {"Memory from 4 GiB up is out of this CPU's reach: 2048 MiB not tested",
                     "Boot command line cut after 4096 characters: the rest is ignored"};
    sim->stop_after_passes = 1;
    run(1);
    EXPECT_EQ(world().traces, (std::vector<std::string>{
                                  "0: Memory from 4 GiB up is out of this CPU's reach: 2048 MiB not tested",
                                  "0: Boot command line cut after 4096 characters: the rest is ignored"}));
    EXPECT_EQ(count_calls("serial_log_warning "), 2);
    EXPECT_TRUE(called("serial_log_warning Memory from 4 GiB up is out of this CPU's reach: 2048 MiB not tested"));
}

TEST_F(ControlLoop, APassThatTestedNothingDoesNotPass)
{
    // Test limits above the end of memory: no window holds a page to test.
    set_pm_map({{0, 0x40000}});
    pm_limit_lower = 0x50000;
    pm_limit_upper = 0x60000;
    sim->stop_after_passes = 2;
    run(1);
    EXPECT_TRUE(real_runs().empty());
    EXPECT_EQ(world().traces, std::vector<std::string>{"0: Nothing was tested in this pass"});
    EXPECT_TRUE(called("serial_log_warning Nothing was tested in this pass"));
    EXPECT_FALSE(called("big_status pass"));
    for (auto &t : world().texts) EXPECT_EQ(t.find("Pass   "), std::string::npos) << t;
    EXPECT_EQ(pass_pages_tested, 0u);
    EXPECT_EQ(run_pages_tested, 0u);
}

TEST_F(ControlLoop, ParallelTwoCpusShareTheParallelTests)
{
    set_pm_map({{0, 0x40000}});
    run(2);
    auto real = real_runs();
    for (int t : {3, 4, 5, 6, 7, 8, 9, 10}) {
        int n0 = 0, n1 = 0;
        for (auto &r : real)
            if (r.test == t) {
                (r.cpu == 0 ? n0 : n1)++;
                EXPECT_EQ(r.active, 2);
            }
        EXPECT_GT(n0, 0) << t;
        EXPECT_EQ(n0, n1) << t;
    }
    for (int t : {0, 2})
        for (auto &r : real)
            if (r.test == t) {
                EXPECT_EQ(r.cpu, 0);
                EXPECT_EQ(r.active, 1);
            }
    bool all = false, core = false;
    for (auto &t : world().texts) {
        if (t == "8,7: All Cores") all = true;
        if (t == "8,7: Core #") core = true;
    }
    EXPECT_TRUE(all);
    EXPECT_TRUE(core);
    // Both CPUs map the window of a parallel test.
    int maps1 = 0;
    for (auto &m : sim->maps) maps1 += m.first == 1;
    EXPECT_GT(maps1, 0);
}

TEST_F(ControlLoop, SequentialRunsEachTestOnEveryCpuInTurn)
{
    set_pm_map({{0x100, 0x4000}});
    cpu_mode = 1;
    for (int t = 0; t < NUM_TEST; t++) test_list[t].enabled = (t == 4 || t == 8);
    run(3);
    auto real = real_runs();
    std::vector<int> order;
    for (auto &r : real) order.push_back(r.test * 10 + r.cpu);
    // Window 0 (0x100..0x400) and window 1 for every master in turn.
    EXPECT_EQ(order, (std::vector<int>{40, 40, 41, 41, 42, 42, 80, 80, 81, 81, 82, 82}));
    EXPECT_EQ(master_cpu, 0);
    // Counted once per CPU in the counting run too.
    EXPECT_EQ(ticks_per_test[0][4], 6);
}

TEST_F(ControlLoop, RoundRobinMovesMasterPerTestAndSkipsDisabledCpus)
{
    set_pm_map({{0x400, 0x4000}});
    cpu_mode = 2;
    for (int t = 0; t < NUM_TEST; t++) test_list[t].enabled = (t == 3 || t == 5 || t == 7);
    sim->stop_after_passes = 2;
    // CPU 1 disabled itself after being counted (an efficiency core): it
    // runs the loop but is never master.
    run(3, [] { cpu_state[1] = CPU_STATE_DISABLED; });
    EXPECT_EQ(num_enabled_cpus, 3);
    std::vector<int> masters;
    for (auto &r : real_runs()) masters.push_back(r.cpu);
    // The counting run moves the master too (two passes of three tests);
    // the real passes continue from where it stopped, skipping CPU 1.
    EXPECT_EQ(masters, (std::vector<int>{0, 2, 0, 2, 0, 2}));
}

TEST_F(ControlLoop, RestartDuringATestRedoesTheCountingRun)
{
    set_pm_map({{0x400, 0x4000}});
    int real_check = 0;
    world().on_check_input = [&] {
        if (!dummy_run && test_num == 4 && real_check++ == 0) restart = true;
    };
    run(1);
    // The restart came at the end of test 4's stage: counting again, then
    // a real pass 0 from test 0.
    std::vector<std::pair<bool, int>> seq;
    for (auto &r : sim->runs)
        if (seq.empty() || seq.back() != std::make_pair(r.dummy, r.pass)) seq.push_back({r.dummy, r.pass});
    EXPECT_EQ(seq, (std::vector<std::pair<bool, int>>{{true, 0}, {true, 1}, {false, 0}, {true, 0}, {true, 1}, {false, 0}}));
    EXPECT_EQ(count_calls("display_start_run"), 2);
    EXPECT_EQ(count_calls("serial_log_run_start"), 2);
    EXPECT_EQ(master_cpu, 0);
}

TEST_F(ControlLoop, BailSkipsTheRestOfTheTestOnly)
{
    set_pm_map({{0x400, 0x100000}});
    sim->on_run = [](const run_call &r) {
        if (!r.dummy && r.test == 10 && r.stage == 0 && r.window == 2) bail = true;
    };
    run(1);
    auto real = real_runs();
    EXPECT_EQ(windows_of(real, 10, 0), (std::vector<int>{1, 2}));
    for (int s = 1; s < 12; s++) EXPECT_TRUE(windows_of(real, 10, s).empty()) << s;
    EXPECT_EQ(world().events[3].load(), 10);   // test 10 still ends
}

TEST_F(ControlLoop, RefusedWindowEndsTheStageOnEveryCpu)
{
    // A window the paging mode cannot reach stops the stage; the CPU that
    // sits test 0 out must leave the sweep with the master.
    set_pm_map({{0x400, 0x100000}});
    sim->refuse_from = 0xC0000;
    for (int t = 0; t < NUM_TEST; t++) test_list[t].enabled = (t == 0 || t == 4);
    run(2);
    auto real = real_runs();
    EXPECT_EQ(windows_of(real, 0), (std::vector<int>{1, 2, 3}));
    std::vector<int> w4;
    for (auto &r : real)
        if (r.test == 4 && r.cpu == 1) w4.push_back(r.window);
    EXPECT_EQ(w4, (std::vector<int>{1, 2, 3}));
    // Said once in the run, not once per stage and test.
    EXPECT_EQ(world().traces, std::vector<std::string>{"0: Memory from 3 GiB up cannot be mapped: not tested"});
    EXPECT_EQ(count_calls("serial_log_warning"), 1);
}

TEST_F(ControlLoop, MemoryBeyondTheWindowListIsSaidOnce)
{
    // NUMA ranges of 64 KiB, alternating between two domains: window 1
    // splits into more pieces than the list holds.
    set_pm_map({{0x400, 0x40000}});
    enable_numa = true;
    num_proximity_domains = 2;
    for (int i = 0; i < 130; i++)
        memory_affinity_ranges[i] = {i % 2, 0x400000ull + (uint64_t)i * 0x10000, 0x400000ull + (uint64_t)(i + 1) * 0x10000};
    num_memory_affinity_ranges = 130;
    for (int t = 0; t < NUM_TEST; t++) test_list[t].enabled = (t == 4 || t == 6);
    run(1);
    // 128 pieces of 16 pages fit; the two ranges after them and the rest of
    // the gigabyte do not.
    uint32_t kib = (0x40000 - 0x400 - 128 * 16) * 4;
    EXPECT_EQ(world().traces, std::vector<std::string>{"0: Memory in more than 128 pieces in a window: " +
                                                       std::to_string(kib) + " KiB not tested"});
    EXPECT_EQ(count_calls("serial_log_warning"), 1);
}

TEST_F(ControlLoop, SpinningAndHaltingWaitsBothKeepLockStep)
{
    set_pm_map({{0x400, 0x8000}});
    for (int t = 0; t < NUM_TEST; t++) test_list[t].enabled = (t == 5);
    for (uint32_t ps : {0u, 1u, 2u}) {
        power_save = ps;
        sim->runs.clear();
        world().events[1] = 0;
        run(3);
        int n = 0;
        for (auto &r : real_runs()) n += r.test == 5;
        EXPECT_EQ(n, 3) << "power_save " << ps;
    }
    // Halting waits were woken by NMIs from the last arriver.
    EXPECT_GT(world().nmis[1].load() + world().nmis[2].load(), 0);
}

TEST(ControlNumbering, ChunkIndexWithAndWithoutNuma)
{
    engine_reset();
    num_available_cpus = 5;
    cpu_state[2] = CPU_STATE_DISABLED;
    number_enabled_cpus();
    EXPECT_EQ(num_enabled_cpus, 4);
    EXPECT_EQ(chunk_index[0], 0);
    EXPECT_EQ(chunk_index[1], 1);
    EXPECT_EQ(chunk_index[3], 2);
    EXPECT_EQ(chunk_index[4], 3);
    EXPECT_EQ(highest_enabled_cpu, 4);

    enable_numa = true;
    for (int c : {0, 1}) cpu_proximity_domain_idx[c] = 0;
    for (int c : {3, 4}) cpu_proximity_domain_idx[c] = 1;
    number_enabled_cpus();
    EXPECT_EQ(chunk_index[0], 0);
    EXPECT_EQ(chunk_index[1], 1);
    EXPECT_EQ(chunk_index[3], 0);
    EXPECT_EQ(chunk_index[4], 1);
    EXPECT_EQ(used_cpus_in_proximity_domain[0], 2);
    EXPECT_EQ(used_cpus_in_proximity_domain[1], 2);
}

TEST(ControlNumbering, SelectNextMasterWrapsAndSkipsDisabled)
{
    engine_reset();
    num_available_cpus = 4;
    cpu_state[1] = CPU_STATE_DISABLED;
    cpu_state[3] = CPU_STATE_DISABLED;
    master_cpu = 0;
    select_next_master();
    EXPECT_EQ(master_cpu, 2);
    select_next_master();
    EXPECT_EQ(master_cpu, 0);
}

// The failure is shown, written to the log, and waited on: for a key, or
// in a logged run that ends by itself only for a bounded time.
TEST(ControlStart, FailedCpuShowsMessageLogsItAndReboots)
{
    for (bool ends_run : {false, true}) {
        engine_reset();
        reset_alloc_area();
        start_barrier = smp_alloc_barrier(1);
        num_enabled_cpus = 3;
        world().smp_start_result = 2;
        world().log_ends_run = ends_run;
        EXPECT_FALSE(start_other_cpus());
        EXPECT_EQ(world().reboots.load(), 1);
        ASSERT_FALSE(world().texts.empty());
        EXPECT_EQ(world().texts.back(), "18,12: Failed to start CPU core %i. Press any key to reboot...");
        EXPECT_EQ(world().printf_args, (std::vector<uint32_t>{2}));
        EXPECT_EQ(world().calls, (std::vector<std::string>{
                                     "smp_start", "serial_log_fatal Failed to start CPU core 2",
                                     ends_run ? "reboot_after_key unattended" : "reboot_after_key"}));
        EXPECT_NE(startup_phase, 2) << "no CPU goes on into the loop";
    }
}

TEST(ControlStart, StartingResetsStartBarrierAndTraces)
{
    engine_reset();
    start_barrier = smp_alloc_barrier(1);
    num_enabled_cpus = 4;
    enable_trace = true;
    EXPECT_TRUE(start_other_cpus());
    EXPECT_EQ(start_barrier->num_threads, 4);
    EXPECT_EQ(startup_phase, 2);
    EXPECT_EQ(world().reboots.load(), 0);
    EXPECT_EQ(world().traces, (std::vector<std::string>{"0: starting other CPUs", "0: all other CPUs started"}));
}

TEST(ControlStart, HybridEfficiencyCoreDisablesItself)
{
    engine_reset();
    num_available_cpus = 3;
    num_enabled_cpus = 3;
    cpuid_info.is_hybrid = 1;
    cpuid_info.pcore_count = 1;
    cpuid_info.ecore_count = 0;
    startup_phase = 2;
    // CPUID leaf 0x1A names the core type of the CPU that asks: CPU 1 is a
    // performance core (0x40), CPU 2 an efficiency core (0x20).
    const uint32_t core_type[] = {0, 0x40u << 24, 0x20u << 24};
    for (int c : {1, 2}) {
        host_cpu = c;
        hw_host().cpuid[{0x1A, 0}] = {core_type[c], 0, 0, 0};
        ap_start(c);
    }
    host_cpu = 0;
    EXPECT_EQ(cpu_state[1], CPU_STATE_RUNNING);
    EXPECT_EQ(cpu_state[2], CPU_STATE_DISABLED);
    EXPECT_EQ(hybrid_core_type[2], 2);
    EXPECT_EQ(cpuid_info.pcore_count, 2);
    EXPECT_EQ(cpuid_info.ecore_count, 1);
    EXPECT_EQ(count_calls("display_cpu_topology"), 1);   // by the last CPU only
}

TEST(ControlStart, OtherCpuWaitsUntilAllAreStarted)
{
    engine_reset();
    num_available_cpus = 2;
    startup_phase = 1;
    std::atomic<bool> back{false};
    std::thread ap([&] {
        host_cpu = 1;
        ap_start(1);
        back = true;
    });
    while (cpu_state[1] != CPU_STATE_RUNNING) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(back.load());
    startup_phase = 2;
    ap.join();
    EXPECT_TRUE(back.load());
}

}  // namespace
