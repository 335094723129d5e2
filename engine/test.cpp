// The test table and the run-state variables.
#include "engine/test.h"

#include "boot/boot.h"
#include "platform/smp.h"

namespace {

// Builds a table row at compile time; the name is padded with spaces to 39
// characters, as the status line and the report expect.
constexpr test_entry make_entry(bool enabled, uint8_t cpu_mode, int32_t stages, int32_t iterations,
                                const char *text)
{
    test_entry e{enabled, cpu_mode, stages, iterations, 0, {}};
    int i = 0;
    // Longer text is cut here, which keeps index 39 free for the terminating NUL.
    for (; text[i] != '\0' && i < 39; i++) e.name[i] = text[i];
    for (; i < 39; i++) e.name[i] = ' ';
    e.name[39] = '\0';
    return e;
}

// The row index is the test number used throughout, so the order matters: test_list_init renames
// row 5 by its index. This copy stays constant, so the default choice of tests can still be
// recovered after test_list has been changed.
constexpr test_entry TEST_DEFAULTS[NUM_TEST] = {
    make_entry(true, 2, 1, 6, "[Address test, walking ones, no cache]"),
    make_entry(false, 2, 1, 6, "[Address test, own address in window]"),
    make_entry(true, 2, 2, 6, "[Address test, own address + window]"),
    make_entry(true, 0, 1, 32, "[Bus stress, R/W turnaround, random]"),
    make_entry(true, 0, 1, 6, "[Moving inversions, 1s & 0s]"),
    make_entry(true, 0, 1, 128, "[Moving inversions, random sequence]"),
    make_entry(true, 0, 1, 3, "[Moving inversions, 8 bit pattern]"),
    make_entry(true, 0, 1, 8, "[Modulo 20, random pattern]"),
    make_entry(true, 0, 1, 81, "[Block move]"),
    make_entry(true, 0, 1, 1, "[Moving inversions, 32 bit pattern]"),
    make_entry(true, 0, 12, 120, "[Bit fade test, 0s, 1s, random]"),
    make_entry(false, 2, 1, 24, "[Rowhammer, Blacksmith-style]"),
};

}  // namespace

// constinit has the table filled at compile time, so no start-up constructor has to run before it
// is used.
constinit test_entry test_list[NUM_TEST] = {
    TEST_DEFAULTS[0], TEST_DEFAULTS[1], TEST_DEFAULTS[2], TEST_DEFAULTS[3], TEST_DEFAULTS[4],  TEST_DEFAULTS[5],
    TEST_DEFAULTS[6], TEST_DEFAULTS[7], TEST_DEFAULTS[8], TEST_DEFAULTS[9], TEST_DEFAULTS[10], TEST_DEFAULTS[11],
};

bool test_list_select_default_if_none(void)
{
    for (int i = 0; i < NUM_TEST; i++)
        if (test_list[i].enabled) return false;
    // Only the enabled flags go back to their defaults; error counts and a name changed by
    // test_list_init are kept.
    for (int i = 0; i < NUM_TEST; i++) test_list[i].enabled = TEST_DEFAULTS[i].enabled;
    return true;
}

int pass_num = 0;
int test_num = 0;
int window_num = 0;
bool bail = false;
bool restart = false;
int num_active_cpus = 1;
int master_cpu = 0;
int num_enabled_cpus = 1;
// Must point to a barrier before the first do_tick, which waits on it.
barrier_t *run_barrier = nullptr;
spinlock_t *error_mutex = nullptr;
uint16_t chunk_index[MAX_CPUS];
uint16_t used_cpus_in_proximity_domain[MAX_PROXIMITY_DOMAINS];
int ticks_per_test[2][NUM_TEST];
int ticks_per_pass[2];
int32_t test_ticks = 0;
int32_t pass_ticks = 0;
uint64_t run_start_time = 0;
// Zero lets the first do_tick with a known clock rate move the spinner at once; each move then
// sets this 100 ms ahead.
uint64_t next_spin_time = 0;

int startup_phase = 0;
bool init_done = false;
uint32_t low_load_addr = 0, high_load_addr = 0;
barrier_t *start_barrier = nullptr;
bool start_run = false, start_pass = false, start_test = false, start_stage = false;
bool dummy_run = false;
int test_stage = 0;
uint32_t window_start = 0, window_end = 0;
uint32_t num_mapped_pages = 0;
uint64_t pass_pages_tested = 0, run_pages_tested = 0;

int simd_tier = 0;

// Copies the text as it stands, so the caller supplies the brackets, as test_list_init does.
void test_set_name(char name[40], const char *text)
{
    int i = 0;
    for (; text[i] != '\0' && i < 39; i++) name[i] = text[i];
    for (; i < 39; i++) name[i] = ' ';
    name[39] = '\0';
}

// The random-pattern lanes are scalar in this build, so no tier is chosen.
void simd_init(void)
{
    simd_tier = 0;
}

// Puts the vector tier into the name of the random-sequence test. It reads simd_tier, so simd_init
// has to run first; with tier 0 the default name stays.
void test_list_init(void)
{
    // Indexed by simd_tier. The null entry for tier 0 is never read, because the range check below
    // returns first.
    static const char *const tier_text[] = {nullptr, "SSE2", "AVX2", "NEON", "SVE", "LASX"};
    if (simd_tier <= 0 || simd_tier > 5) return;

    // The prefix takes 28 characters, the longest tier name 4 and the closing brackets 2, so with
    // the NUL at most 35 bytes are used.
    char text[40];
    const char *prefix = "[Moving inversions, random (";
    int n = 0;
    for (const char *p = prefix; *p; p++) text[n++] = *p;
    for (const char *p = tier_text[simd_tier]; *p; p++) text[n++] = *p;
    text[n++] = ')';
    text[n++] = ']';
    text[n] = '\0';
    test_set_name(test_list[5].name, text);
}

void test_set_enabled(int test, bool enabled)
{
    // A number outside the table is ignored, so callers can pass one on unchecked.
    if (test >= 0 && test < NUM_TEST) test_list[test].enabled = enabled;
}

void test_add_error(int test)
{
    if (test < 0 || test >= NUM_TEST) return;
    int32_t &n = test_list[test].errors;
    // Stops at the maximum, since one more increment would overflow a signed integer.
    if (n != TEST_ERRORS_MAX) n++;
}

void test_request_restart(void)
{
    // Only raises the flag; the run goes on until the control loop looks at it.
    restart = true;
}

void test_request_skip(void)
{
    bail = true;
}
