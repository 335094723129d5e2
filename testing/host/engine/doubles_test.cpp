// Test doubles of other areas' routines for the engine tests (named *_test.cpp
// so that the test build picks it up).
#include "boot/boot.h"
#include "display/interrupt.h"
#include "display/notes.h"
#include "engine/barrier.h"
#include "engine/control.h"
#include "engine/placement.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "engine_world.h"
#include "export/serial_log.h"
#include "platform/mapping.h"
#include "platform/slit.h"
#include "support/hw_host.h"
#include "support/start_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>


thread_local int host_cpu = 0;

// ---- entry code symbols ----
extern "C" {
alignas(16) char _stacks[0x4000 + MAX_CPUS * 0x800];
char startup[16];
uint32_t use_long_mode;
alignas(4096) uint64_t pml4[512];
alignas(4096) uint64_t pdp[512];
alignas(4096) uint64_t pd0[512], pd1[512], pd2[512], pd3[512];
uintptr_t boot_params_addr;
}

// ---- config ----
uint8_t get_key(void)
{
    std::lock_guard<std::mutex> g(world().mu);
    if (world().keys.empty()) return 0;
    uint8_t k = (uint8_t)world().keys.front();
    world().keys.pop_front();
    return k;
}

// ---- errors ----
void error_init(void) { record("error_init"); }
void error_update(void) { record("error_update"); }
// The host runs everything on its thread's stack.
void run_on_error_stack(void (*fn)(void)) { fn(); }
void badram_init(void) { record("badram_init"); }

// ---- platform ----
uint32_t clks_per_msec;
pm_map_t pm_map[MAX_MEM_SEGMENTS];
int pm_map_size;
uint32_t num_pm_pages;
int num_available_cpus = 1;
uint8_t *smp_alloc_area;
int num_proximity_domains;
uint32_t proximity_domains[MAX_PROXIMITY_DOMAINS];
memory_affinity_range memory_affinity_ranges[MAX_MEMORY_AFFINITY_RANGES];
int num_memory_affinity_ranges;
uint32_t cpu_proximity_domain_idx[MAX_CPUS];
acpi_config_t acpi_config;
const char *rsdp_source;

int smp_start(volatile uint8_t *states)
{
    record("smp_start");
    (void)states;
    return world().smp_start_result;
}
const uint8_t *slit_matrix(uint32_t *n)
{
    *n = (uint32_t)world().slit_n;
    return world().slit.empty() ? nullptr : world().slit.data();
}
int smp_my_cpu_num(void) { return num_available_cpus <= 1 ? 0 : host_cpu; }
void *smp_alloc(size_t size)
{
    uint8_t *p = smp_alloc_area;
    if (p != nullptr) smp_alloc_area += size;
    return p;
}
void smp_send_nmi(int cpu) { world().nmis[cpu]++; }
int smp_get_proximity_domain_idx(int cpu)
{
    return num_available_cpus <= 1 ? 0 : (int)cpu_proximity_domain_idx[cpu];
}
void kv_reboot(void) { world().reboots++; }
void kv_usleep(uint32_t) { std::this_thread::yield(); }
void stack_canary_arm(int cpu)
{
    std::lock_guard<std::mutex> g(world().mu);
    world().canary_armed.push_back(cpu);
}
void stack_canary_disarm_all(void) { record("stack_canary_disarm_all"); }

// ---- display ----
int32_t scroll_message_row;
int32_t display_mode;
void display_start_run(void) { record("display_start_run"); }
void display_start_pass(void) { record("display_start_pass"); }
void display_start_test(void) { record("display_start_test"); }
void display_big_status(bool pass) { record(pass ? "big_status pass" : "big_status fail"); }
void display_cpu_topology(void) { record("display_cpu_topology"); }
void display_error_count(void) { record("display_error_count"); }
void tty_send_region(int r1, int c1, int r2, int c2)
{
    record("tty " + std::to_string(r1) + "," + std::to_string(c1) + "," + std::to_string(r2) + "," +
           std::to_string(c2));
}
void set_scroll_lock(bool on) { record(on ? "scroll_lock on" : "scroll_lock off"); }
void clear_screen_region(int r1, int c1, int r2, int c2)
{
    record("clear " + std::to_string(r1) + "," + std::to_string(c1) + "," + std::to_string(r2) + "," +
           std::to_string(c2));
}
void check_input(void)
{
    record("check_input");
    world().check_inputs++;
    if (world().on_check_input) world().on_check_input();
}
void do_trace(int cpu, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(world().mu);
    world().traces.push_back(std::to_string(cpu) + ": " + buf);
}
int printf(int row, int col, const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(world().mu);
    world().texts.push_back(std::to_string(row) + "," + std::to_string(col) + ": " + fmt);
    world().printf_args.clear();
    int n = 0;
    for (const char *p = fmt; *p; p++)
        if (*p == '%' && p[1] != '%') n++;
    va_list ap;
    va_start(ap, fmt);
    for (int i = 0; i < n; i++) world().printf_args.push_back(va_arg(ap, uint32_t));
    va_end(ap);
    return col;
}
int prints(int row, int col, const char *str)
{
    std::lock_guard<std::mutex> g(world().mu);
    world().texts.push_back(std::to_string(row) + "," + std::to_string(col) + ": " + str);
    return col + (int)strlen(str);
}
int printi(int row, int col, int32_t value, int, bool, bool)
{
    std::lock_guard<std::mutex> g(world().mu);
    world().texts.push_back(std::to_string(row) + "," + std::to_string(col) + ": " + std::to_string(value));
    return col;
}
void *kv_memmove(void *dst, const void *src, size_t n)
{
    {
        std::lock_guard<std::mutex> g(world().mu);
        world().memmoves.push_back({dst, n});
    }
    return memmove(dst, src, n);
}

// ---- export ----
void serial_log_run_start(void) { record("serial_log_run_start"); }
void serial_log_done(void) { record("serial_log_done"); }
void serial_log_event(int code)
{
    record("serial_log_event " + std::to_string(code));
    world().events[code]++;
}
int startup_notes(char notes[MAX_NOTES][NOTE_SIZE])
{
    int n = 0;
    for (const std::string &t : world().notes) snprintf(notes[n++], NOTE_SIZE, "%s", t.c_str());
    return n;
}

bool serial_log_fatal(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    record(std::string("serial_log_fatal ") + buf);
    return world().log_ends_run;
}

// ---- display ----
void reboot_after_key(bool unattended)
{
    record(unattended ? "reboot_after_key unattended" : "reboot_after_key");
    world().reboots++;
}

void serial_log_warning(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    record(std::string("serial_log_warning ") + buf);
}

// ---- tests ----
static int test_call(const std::string &s)
{
    {
        std::lock_guard<std::mutex> g(world().mu);
        world().test_calls.push_back(s);
    }
    if (world().on_test) world().on_test();
    return world().test_ticks;
}
static std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}
int test_addr_walk1(int c) { return test_call("addr_walk1 " + std::to_string(c)); }
int test_own_addr1(int c) { return test_call("own_addr1 " + std::to_string(c)); }
int test_own_addr2(int c, int stage) { return test_call("own_addr2 " + std::to_string(c) + " " + std::to_string(stage)); }
int test_bus_stress(int c, int r) { return test_call("bus_stress " + std::to_string(c) + " " + std::to_string(r)); }
int test_mov_inv_fixed(int c, int it, uint32_t p1, uint32_t p2)
{
    return test_call("mov_inv_fixed " + std::to_string(c) + " " + std::to_string(it) + " " + hex(p1) + " " + hex(p2));
}
int test_mov_inv_walk1(int c, int it, int offset, bool inverse)
{
    return test_call("mov_inv_walk1 " + std::to_string(c) + " " + std::to_string(it) + " " + std::to_string(offset) +
                     (inverse ? " inv" : " fwd"));
}
int test_mov_inv_rng(int c, bool uniform)
{
    return test_call("mov_inv_rng " + std::to_string(c) + (uniform ? " uniform" : " lanes"));
}
int test_modulo_n(int c, int it, uint32_t p1, uint32_t p2, int n, int offset)
{
    return test_call("modulo_n " + std::to_string(c) + " " + std::to_string(it) + " " + hex(p1) + " " + hex(p2) + " " +
                     std::to_string(n) + " " + std::to_string(offset));
}
int test_block_move(int c, int it) { return test_call("block_move " + std::to_string(c) + " " + std::to_string(it)); }
int test_bit_fade(int c, int stage, int s)
{
    return test_call("bit_fade " + std::to_string(c) + " " + std::to_string(stage) + " " + std::to_string(s));
}
int test_rowhammer(int c, int s) { return test_call("rowhammer " + std::to_string(c) + " " + std::to_string(s)); }

// ---- the engine's own image-only routine ----
void program_enter(uint32_t) { abort(); }

// ---- recorder ----
static engine_world *g_world = new engine_world;
engine_world &world() { return *g_world; }

void record(const std::string &s)
{
    std::lock_guard<std::mutex> g(world().mu);
    world().calls.push_back(s);
}
bool called(const std::string &s)
{
    std::lock_guard<std::mutex> g(world().mu);
    for (auto &c : world().calls)
        if (c == s) return true;
    return false;
}
int count_calls(const std::string &prefix)
{
    std::lock_guard<std::mutex> g(world().mu);
    int n = 0;
    for (auto &c : world().calls)
        if (c.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

static uint8_t alloc_page[4096];
void reset_alloc_area()
{
    memset(alloc_page, 0xAA, sizeof alloc_page);
    smp_alloc_area = alloc_page + 80;
    local_bytes_used = 0;
}

void set_pm_map(std::initializer_list<std::pair<uint32_t, uint32_t>> segs)
{
    pm_map_size = 0;
    num_pm_pages = 0;
    for (auto &s : segs) {
        pm_map[pm_map_size++] = {s.first, s.second};
        num_pm_pages += s.second - s.first;
    }
}

void engine_reset()
{
    delete g_world;
    g_world = new engine_world;
    hw_host_reset();
    config_reset();
    test_table_reset();
    pass_num = test_num = window_num = 0;
    bail = restart = false;
    num_active_cpus = 1;
    master_cpu = 0;
    num_enabled_cpus = 1;
    run_barrier = start_barrier = nullptr;
    error_mutex = nullptr;
    memset(chunk_index, 0, sizeof(uint16_t) * MAX_CPUS);
    memset(ticks_per_test, 0, sizeof ticks_per_test);
    memset(ticks_per_pass, 0, sizeof ticks_per_pass);
    startup_phase = 0;
    init_done = false;
    low_load_addr = high_load_addr = 0;
    start_run = start_pass = start_test = start_stage = dummy_run = false;
    test_stage = 0;
    window_start = window_end = num_mapped_pages = 0;
    simd_tier = 0;
    vm_map_size = 0;
    memset(vm_map, 0, sizeof vm_map);
    current_window = 2;
    pd3_used = 0;
    highest_enabled_cpu = 0;
    kv_host_program_base = 0x100000;
    kv_host_image_size = 0x13D300 - 0x4000 - 511 * 0x800;

    // The engine tests start from a machine that shows no board information.
    enable_sm = false;
    error_count = 0;
    pm_map_size = 0;
    num_pm_pages = 0;
    clks_per_msec = 0;
    for (auto &c : cpu_state) c = CPU_STATE_ENABLED;
    num_available_cpus = 1;
    num_proximity_domains = 0;
    memset(proximity_domains, 0, sizeof proximity_domains);
    world().slit.clear();
    world().slit_n = 0;
    memset(used_cpus_in_proximity_domain, 0, sizeof(uint16_t) * MAX_PROXIMITY_DOMAINS);
    memset(memory_affinity_ranges, 0, sizeof memory_affinity_ranges);
    num_memory_affinity_ranges = 0;
    memset(cpu_proximity_domain_idx, 0, sizeof cpu_proximity_domain_idx);
    memset(&acpi_config, 0, sizeof acpi_config);
    rsdp_source = nullptr;
    memset(&cpuid_info, 0, sizeof cpuid_info);
    memset(hybrid_core_type, 0, sizeof hybrid_core_type);
    display_mode = 0;
    scroll_message_row = 0;
    memset(_stacks, 0, sizeof _stacks);
    memset(pd2, 0, sizeof pd2);
    memset(pd3, 0, sizeof pd3);
    reset_alloc_area();
    host_cpu = 0;
}
