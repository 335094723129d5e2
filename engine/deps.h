// Routines and globals of other areas that the test control and the serial
// log use, declared here until their owners' headers land. Each group names
// the area that defines it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/boot_syms.h"

#ifdef KV_HOST
// Names that clash with the host C library: both builds call our own.
#include <string.h>
#include <unistd.h>
#include <sys/reboot.h>
#define memmove kv_memmove
#define usleep kv_usleep
#define reboot kv_reboot
#endif

// ---- config/ (Part: boot command-line options, menu, keyboard) ----
extern uint32_t cpu_mode;            // 0 PAR, 1 SEQ, 2 RR
extern uint32_t power_save;          // 0 off, 1 low, 2 high
extern uint32_t pm_limit_lower;      // first page to test
extern uint32_t pm_limit_upper;      // page one past the last to test
extern uint32_t num_pages_to_test;
extern bool enable_numa;
extern bool enable_trace;
extern bool enable_sm;
extern bool smp_enabled;
extern bool exclude_ecores;
extern bool enable_tty;
extern bool enable_tty_log;
extern int32_t log_max_passes;
void config_init(void);
void initial_config(void);
void keyboard_init(void);
char get_key(void);

// ---- errors/ (error recording, BadRAM) ----
extern uint64_t error_count;
void error_init(void);
void error_update(void);
void badram_init(void);

// ---- platform/ (memory map, CPUs, heap, timers, hardware control) ----
struct pm_map_segment {
    uint32_t start;   // first page
    uint32_t end;     // page one past the last
};
#define PM_MAP_MAX 128
extern pm_map_segment pm_map[PM_MAP_MAX];
extern int pm_map_size;
extern uint32_t num_pm_pages;

enum : uint8_t {
    CPU_STATE_DISABLED = 0,
    CPU_STATE_ENABLED = 1,
    CPU_STATE_RUNNING = 2,
};
extern uint8_t cpu_state[MAX_CPUS];
extern int num_available_cpus;
extern uint8_t *smp_alloc_area;
extern int num_proximity_domains;
extern uint16_t used_cpus_in_proximity_domain[MAX_CPUS];

struct memory_affinity_range {
    int32_t proximity_domain_idx;   // -1 in an empty slot
    uint64_t start;                 // physical byte address
    uint64_t end;                   // exclusive
};
extern memory_affinity_range memory_affinity_ranges[MAX_CPUS];
extern int num_memory_affinity_ranges;

void smp_init(bool smp_enable);
int smp_start(volatile uint8_t cpu_state[]);
int smp_my_cpu_num(void);
void smp_send_nmi(int cpu);
int smp_get_proximity_domain_idx(int cpu);

void floppy_off(void);
void hwctrl_init(void);
void pmem_init(void);
void heap_init(void);
void acpi_init(void);
void timers_init(void);
void pci_init(void);
void quirks_init(void);
void reboot(void);
void usleep(uint32_t usec);
extern uint32_t clks_per_msec;
void stack_canary_arm(int cpu);
void stack_canary_disarm_all(void);

struct rtc_time {
    int32_t year, month, day, hour, minute, second;
};
bool rtc_get_time(rtc_time *t);

struct acpi_config_t {
    uint32_t rsdp_addr, madt_addr, fadt_addr, hpet_addr, srat_addr, mcfg_addr;
    uint32_t pm_addr;
    uint8_t ver_maj, ver_min;
    bool pm_is_io;
};
extern acpi_config_t acpi_config;
extern const char *rsdp_source;

// ---- hwinfo/cpuid.h (CPU identification) ----
struct cpuid_info_t {
    uint32_t max_cpuid, max_xcpuid, dts_pmp, version, ext_ebx, proc_info;
    uint32_t features_edx, features_ecx, ext_features_edx, features_7_ebx;
    char vendor_id[13];
    char brand_id[49];
    uint32_t cache_info[4];
    int32_t core_count, thread_count, threads_per_core, is_hybrid, ecore_count, pcore_count;
};
extern cpuid_info_t cpuid_info;
extern const char *cpu_model;
extern int32_t hybrid_core_type[MAX_CPUS];
void cpuid_init(void);
void cpuinfo_init(void);
int get_ap_hybrid_type(void);

#define CPUID_EDX_TSC (1u << 4)
#define CPUID_EDX_PAE (1u << 6)
#define CPUID_XEDX_LM (1u << 29)

// ---- hwinfo/ (speeds, SMBIOS, memory controller, SPD, temperatures) ----
void membw_init(void);
int smbios_init(void);
void memctrl_init(void);
void cpu_temp_init(void);

struct __attribute__((packed)) imc_info {
    const char *type;
    uint16_t family;
    uint16_t freq;
    uint16_t reserved;
    uint16_t tCL;
    uint8_t tCL_dec;
    uint16_t tRCD, tRP, tRAS;
};
extern imc_info imc;

struct __attribute__((packed)) ram_info {
    uint16_t freq;
    uint16_t tCL;
    uint8_t tCL_half;
    uint8_t pad;
    uint16_t tRCD, tRP, tRAS;
    char type[6];
};
extern ram_info ram;

struct spd_record {
    uint8_t present;
    uint8_t slot;
    uint16_t mfg_code;
    uint32_t size_mb;
    char type[6];
    char part_number[33];
    uint8_t profile;
    uint16_t freq;
    uint8_t ecc, has_hub, crc_bad, mfg_year, mfg_week, pad0;
    uint16_t tCL;
    uint8_t tCL_half, pad1;
    uint16_t tRCD, tRP, tRAS, tRC;
};
extern spd_record spd_slot_cache[8];
const char *get_jep106_name(uint16_t code);
void get_smbios_board_info(const char **manufacturer, const char **product);
void get_smbios_serial_info(const char **system_serial, const char **board_serial);

// ---- display/ (screen, printing, status display, ticks, serial console) ----
void screen_init(void);
void display_init(void);
void display_start_run(void);
void display_start_pass(void);
void display_start_test(void);
void display_big_status(bool pass);
void display_cpu_topology(void);
void display_temperature(void);
void post_display_init(void);
void set_scroll_lock(bool on);
void do_trace(int cpu, const char *fmt, ...);
void clear_screen_region(int row1, int col1, int row2, int col2);
extern int32_t scroll_message_row;
extern int32_t display_mode;
void check_input(void);
int printf(int row, int col, const char *fmt, ...);
int prints(int row, int col, const char *str);
int printi(int row, int col, int32_t value, int length, bool pad, bool left);
void *memmove(void *dst, const void *src, size_t n);
void tty_init(void);
void tty_send_string(const char *s);

// ---- tests/ (the memory tests) ----
int test_addr_walk1(int my_cpu);
int test_own_addr1(int my_cpu);
int test_own_addr2(int my_cpu, int stage);
int test_bus_stress(int my_cpu, int round);
int test_mov_inv_fixed(int my_cpu, int iterations, uint32_t p1, uint32_t p2);
int test_mov_inv_walk1(int my_cpu, int iterations, int offset, bool inverse);
int test_mov_inv_rng(int my_cpu, bool uniform);
int test_modulo_n(int my_cpu, int iterations, uint32_t p1, uint32_t p2, int n, int offset);
int test_block_move(int my_cpu, int iterations);
int test_bit_fade(int my_cpu, int stage, int seconds);
int test_rowhammer(int my_cpu, int seconds);
