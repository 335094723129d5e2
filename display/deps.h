// Routines and globals that the display code uses but other areas define.
// Each block names its owner; the declarations use the owners' names and
// types so that the real definitions replace them at merge time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef KV_HOST
#include <unistd.h>
#endif

// ---- config/options (boot command-line options) ----
extern uint32_t tty_address;
extern uint32_t tty_baud_rate;
extern uint32_t tty_update_period;
extern uint32_t tty_mmio_stride;
extern uint32_t tty_mmio_ref_clk;
extern bool enable_tty;
extern bool enable_tty_log;
extern bool tty_new_line;
extern uint32_t power_save;
extern bool enable_sm;
extern bool enable_temp_ram;
extern bool enable_temp_cpu;
extern bool enable_big_status;
extern bool smp_enabled;
extern bool exclude_ecores;
extern bool dark_mode;
extern bool enable_trace;
extern uint32_t error_mode;
extern uint32_t cpu_mode;

// ---- config/keyboard, config/menu ----
uint8_t get_key(void);
void config_menu(bool initial);

// ---- platform/timers ----
extern uint32_t clks_per_msec;
#ifdef KV_HOST
#define usleep kv_usleep
#endif
void usleep(uint32_t usec);

// ---- platform/hwctrl (heap, stack guard, hardware control) ----
#ifdef KV_HOST
#define reboot kv_reboot
#endif
void reboot(void);
void cursor_off(void);
int stack_canary_check(void);

// ---- platform/smp (CPU discovery and start-up) ----
extern int num_available_cpus;
int smp_my_cpu_num(void);

// ---- engine/ (memory windows, barriers, test table and run state) ----
uintptr_t map_region(uint32_t base, size_t size, bool early);

struct barrier_t {
    int32_t flag_num;
    int32_t num_threads;
    int32_t count;
};
typedef uint8_t spinlock_t;
void barrier_spin_wait(barrier_t *b);
void barrier_halt_wait(barrier_t *b);

#define NUM_TEST 12
struct test_pattern {
    bool enabled;
    uint8_t cpu_mode;
    int32_t stages;
    int32_t iterations;
    int32_t errors;
    char name[40];
};
extern test_pattern test_list[NUM_TEST];
extern int pass_num;
extern int test_num;
extern int master_cpu;
extern int num_enabled_cpus;
extern barrier_t *run_barrier;
extern spinlock_t *error_mutex;
extern int ticks_per_test[2][NUM_TEST];
extern int ticks_per_pass[2];

// ---- platform/pmem (physical memory map) ----
extern uint32_t num_pm_pages;

// ---- hwinfo/cpuid (CPU identification) ----
struct cpuid_info_t {
    uint32_t max_cpuid;
    uint32_t max_xcpuid;
    uint32_t dts_pmp;
    uint32_t version;
    uint32_t ext_ebx;
    uint32_t proc_info;
    uint32_t features_edx;
    uint32_t features_ecx;
    uint32_t ext_features_edx;
    uint32_t features_7_ebx;
    char vendor_id[13];
    char brand_id[49];
    uint32_t cache_info[4];
    int32_t core_count;
    int32_t thread_count;
    int32_t threads_per_core;
    int32_t is_hybrid;
    int32_t ecore_count;
    int32_t pcore_count;
};
extern cpuid_info_t cpuid_info;
extern const char *cpu_model;
extern int32_t l1_cache, l2_cache, l3_cache;

// ---- hwinfo/membw (cache and memory speed) ----
extern uint32_t l1_cache_speed, l2_cache_speed, l3_cache_speed, ram_speed;

// ---- hwinfo/memctrl (memory controller and ECC) ----
struct __attribute__((packed)) imc_info {
    const char *type;
    uint16_t family;
    uint16_t freq;
    uint16_t unused;
    uint16_t tCL;
    uint8_t tCL_dec;
    uint16_t tRCD;
    uint16_t tRP;
    uint16_t tRAS;
};
extern imc_info imc;
struct __attribute__((packed)) ecc_info {
    uint8_t enabled;
    uint32_t err_type;
    uint32_t addr_lo;
    uint32_t addr_hi;
    uint32_t count;
    uint16_t status;
    uint8_t channel;
};
static_assert(sizeof(ecc_info) == 20);
extern ecc_info ecc_status;
void memctrl_poll_ecc(void);

// ---- hwinfo/temperature ----
#define TEMP_INVALID ((int32_t)0x80000000)
int32_t get_cpu_temp(void);
int32_t get_ram_temp(uint8_t slot);

// ---- hwinfo/smbios, hwinfo/spd ----
extern uint8_t dmi_memory_device_type;
void print_smbios_startup_info(void);
void print_dmi_memory_info(void);
int print_spd_startup_info(void);
struct ram_slot_desc {
    uint8_t slot;
    uint8_t display_index;
    uint8_t valid;
    uint8_t has_hub;
};
extern ram_slot_desc ram_slot_info[8];
struct __attribute__((packed)) ram_info {
    uint16_t freq;
    uint16_t tCL;
    uint8_t tCL_half;
    uint8_t pad;
    uint16_t tRCD;
    uint16_t tRP;
    uint16_t tRAS;
    char type[6];
};
extern ram_info ram;

// ---- errors/ (error recording and statistics) ----
extern uint64_t error_count;
extern uint64_t error_count_cecc;
void error_update(void);
struct error_stats_t {
    uint32_t low_page;
    uint32_t low_offset;
    uint32_t high_page;
    uint32_t high_offset;
    uint32_t ebits;
    int32_t min_bits;
    int32_t max_bits;
    uint64_t total_bits;
    uint32_t run_length;
    uint32_t max_run;
    uintptr_t last_addr;
    uint32_t last_xor;
    uint32_t last_error_mode;
};
extern error_stats_t error_stats;

// ---- boot/ (boot parameters record) ----
// FIXME: boot/boot_params.h does not compile with GCC (the member
// `screen_info screen_info` changes the meaning of the type's name inside the
// record); until it does, the fields the screen set-up reads are reached
// through this view of the same record, the Linux boot protocol's zero page.
extern "C" uintptr_t boot_params_addr;

struct __attribute__((packed)) boot_video_view {
    uint8_t pad0[0x0F];
    uint8_t orig_video_isVGA;     // 0x0F
    uint16_t orig_video_points;   // 0x10
    uint16_t lfb_width;           // 0x12
    uint16_t lfb_height;          // 0x14
    uint16_t lfb_depth;           // 0x16
    uint32_t lfb_base;            // 0x18
    uint32_t lfb_size;            // 0x1C
    uint16_t cl_magic, cl_offset; // 0x20
    uint16_t lfb_linelength;      // 0x24
    uint8_t red_size, red_pos;    // 0x26
    uint8_t green_size, green_pos;
    uint8_t blue_size, blue_pos;
    uint8_t rsvd_size, rsvd_pos;
    uint8_t pad1[0x228 - 0x2E];
    uint32_t cmd_line_ptr;        // 0x228
    uint8_t pad2[0x238 - 0x22C];
    uint32_t cmdline_size;        // 0x238
};
static_assert(offsetof(boot_video_view, orig_video_isVGA) == 0x0F);
static_assert(offsetof(boot_video_view, lfb_base) == 0x18);
static_assert(offsetof(boot_video_view, lfb_linelength) == 0x24);
static_assert(offsetof(boot_video_view, blue_pos) == 0x2B);
static_assert(offsetof(boot_video_view, cmd_line_ptr) == 0x228);
static_assert(offsetof(boot_video_view, cmdline_size) == 0x238);

#define VIDEO_TYPE_VLFB 0x23
#define VIDEO_TYPE_EFI 0x70
#define VIDEO_TYPE_NONE 0xFF

// ---- errors/ (error types and display modes) ----
enum : int {
    ERR_ADDR = 0,
    ERR_DATA = 1,
    ERR_PARITY = 2,
    ERR_UECC = 3,
    ERR_CECC = 4,
    ERR_REDRAW = 5,
};
enum : uint32_t {
    ERROR_MODE_NONE = 0,
    ERROR_MODE_SUMMARY = 1,
    ERROR_MODE_ADDRESS = 2,
    ERROR_MODE_BADRAM = 3,
    ERROR_MODE_MEMMAP = 4,
    ERROR_MODE_PAGES = 5,
};
// errors/badram: redraws the whole BadRAM/memmap/pages list.
void badram_display(void);

// ---- platform/hw.h ----
// FIXME: CR2 (the faulting address of a page fault) has no primitive in
// platform/hw.h yet; this stands in for it until it does.
#ifdef KV_HOST
uint32_t cr2_read(void);
#else
static inline uint32_t cr2_read(void)
{
    uint32_t v;
    __asm__ __volatile__("mov %%cr2, %0" : "=r"(v));
    return v;
}
#endif

// ---- boot/boot.h (the frame the interrupt entry passes) ----
// FIXME: boot/boot.h defines this record but does not compile yet (its size
// check counts 17 words for the 18 fields, and it includes boot_params.h);
// replace this copy by an include of boot/boot.h once it does.
struct trap_regs {
    uint32_t ds, es, ss;
    uint32_t eax, ebx, ecx, edx, edi, esi;
    uint32_t reti, retcs;     // used by the entry code itself
    uint32_t esp;             // interrupted stack pointer (just above the CPU's frame)
    uint32_t ebp;
    uint32_t vect;
    uint32_t code;            // error code, 0 when the vector has none
    uint32_t eip, cs, eflags;
};
static_assert(sizeof(trap_regs) == 18 * 4);
static_assert(offsetof(trap_regs, esp) == 11 * 4);
static_assert(offsetof(trap_regs, eip) == 15 * 4);
extern "C" void interrupt(trap_regs *regs);
