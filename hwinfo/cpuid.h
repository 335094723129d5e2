// CPU identification: the raw CPUID results other parts test bit by bit, the
// topology (cores, threads, hybrid P/E cores), cache sizes and the CPU name.
#pragma once

#include <stdint.h>

struct cpuid_info_t {
    uint32_t max_cpuid;          // leaf 0 EAX
    uint32_t max_xcpuid;         // leaf 0x80000000 EAX
    uint32_t dts_pmp;            // leaf 6 EAX
    uint32_t version;            // leaf 1 EAX
    uint32_t ext_ebx;            // leaf 0x80000001 EBX
    uint32_t proc_info;          // leaf 1 EBX
    uint32_t features_edx;       // leaf 1 EDX (HTT corrected)
    uint32_t features_ecx;       // leaf 1 ECX
    uint32_t ext_features_edx;   // leaf 0x80000001 EDX
    uint32_t features_7_ebx;     // leaf 7.0 EBX
    char vendor_id[13];
    char brand_id[49];           // leading spaces removed
    uint32_t cache_info[4];      // 0x80000005 ECX, EDX; 0x80000006 ECX, EDX
    int32_t core_count;          // -1 until known
    int32_t thread_count;        // -1 until known
    int32_t threads_per_core;
    int32_t is_hybrid;
    int32_t ecore_count;         // counted as CPUs start, on hybrid CPUs
    int32_t pcore_count;
};

extern cpuid_info_t cpuid_info;

// The feature bits of these leaves are named in lib/cpuid_bits.h.

// Fields of `version`.
static inline uint32_t cpu_stepping(void) { return cpuid_info.version & 0xF; }
static inline uint32_t cpu_base_model(void) { return (cpuid_info.version >> 4) & 0xF; }
static inline uint32_t cpu_base_family(void) { return (cpuid_info.version >> 8) & 0xF; }
static inline uint32_t cpu_ext_model(void) { return (cpuid_info.version >> 16) & 0xF; }
static inline uint32_t cpu_ext_family(void) { return (cpuid_info.version >> 20) & 0xFF; }

extern int l1_cache, l2_cache, l3_cache;   // KiB, 0 = unknown
extern const char *cpu_model;              // name text, initially empty
extern int hybrid_core_type[512];          // 0 unknown, 1 P-core, 2 E-core

#define HYBRID_UNKNOWN 0
#define HYBRID_PCORE 1
#define HYBRID_ECORE 2

// Runs first of all start-up steps: raw leaves and topology.
void cpuid_init(void);
// After the screen set-up: cache sizes, name and memory-controller family.
void cpuinfo_init(void);
// Core type of the calling CPU of a hybrid processor.
int get_ap_hybrid_type(void);
// The processor mixes performance and efficiency cores.
bool cpu_is_hybrid(void);

// The memory-controller family code for the recorded processor (0 = none),
// and whether that family has its CPU temperature display switched off.
uint16_t cpu_imc_family(bool *temp_off);

// A CPU of a hybrid processor, as it starts, records its own core type
// (hybrid_core_type and the P- and E-core counts); returns the type.
int cpu_record_core_type(int cpu);

// Corrections from the platform quirks, which know sizes CPUID does not: an
// external cache found in the chipset (in KiB; into L2 when the CPU reported
// none, else into an unknown L3), and the true L3 of a dual-die part.
void cpu_add_external_cache(int kib);
void cpu_set_l3_cache(int kib);
