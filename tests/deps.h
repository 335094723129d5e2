// Routines and globals the memory tests use from other areas. Each block says
// which area defines it; the integrator replaces these declarations by the
// owners' headers once they are merged.
#pragma once

#include <stdint.h>
#include <stddef.h>

// engine/ (test table, run state, windows, dispatch).
struct vm_map_entry {
    uint32_t pm_base_addr;    // first physical page of the piece
    uint32_t *start;          // first word
    uint32_t *end;            // last word (inclusive)
    uint32_t proximity_domain;
};
extern vm_map_entry vm_map[];
extern int vm_map_size;
extern int pass_num;
extern int test_num;
extern bool bail;
extern int master_cpu;
extern int num_active_cpus;
void calculate_chunk(uintptr_t *start, uintptr_t *end, int my_cpu, int segment, size_t chunk_align);
void flush_caches(int my_cpu);
void flush_caches_all(int my_cpu);
uint32_t page_of(const void *addr);

// display/ (progress ticks, printing).
void do_tick(int my_cpu);
void clear_screen_region(int row1, int col1, int row2, int col2);
int printf(int row, int col, const char *fmt, ...);
int prints(int row, int col, const char *str);

// platform/ (timers). The host C library has its own usleep and sleep.
#ifdef KV_HOST
#include <unistd.h>
#define usleep kv_usleep
#define sleep kv_sleep
#endif
extern uint32_t clks_per_msec;
void usleep(uint32_t us);
void sleep(uint32_t secs);

// hwinfo/ (CPU identification, memory controller). The tests read only the
// leaf 1 feature bits (TSC, CLFLUSH, SSE2) and the memory type text.
#if __has_include("hwinfo/cpuid.h")
#include "hwinfo/cpuid.h"
#else
struct cpuid_info_t {
    uint32_t max_cpuid, max_xcpuid, dts_pmp, version, ext_ebx, proc_info;
    uint32_t features_edx, features_ecx, ext_features_edx, features_7_ebx;
    char vendor_id[13];
    char brand_id[49];
    uint32_t cache_info[4];
    int32_t core_count, thread_count, threads_per_core, is_hybrid, ecore_count, pcore_count;
};
extern cpuid_info_t cpuid_info;
#endif
#if __has_include("hwinfo/memctrl.h")
#include "hwinfo/memctrl.h"
#else
struct __attribute__((packed)) imc_info {
    const char *type;
    uint16_t family, freq, reserved, tCL;
    uint8_t tCL_dec;
    uint16_t tRCD, tRP, tRAS;
};
extern imc_info imc;
#endif
