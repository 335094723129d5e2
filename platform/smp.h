// CPU discovery (ACPI MADT, MP table, SRAT proximity), start-up of the other
// CPUs through the real-mode trampoline, and the per-CPU lookups every CPU
// uses (its own number, proximity domain, the wake-up NMI).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot.h"   // MAX_CPUS

enum : uint8_t {
    CPU_STATE_DISABLED = 0,
    CPU_STATE_ENABLED = 1,   // selected for testing; for CPUs other than 0, not yet started
    CPU_STATE_RUNNING = 2,   // arrived in main
};

#define MAX_PROXIMITY_DOMAINS 512
#define MAX_MEMORY_AFFINITY_RANGES 512

struct memory_affinity_range {
    int32_t proximity_domain_idx;   // -1 in an empty slot
    uint64_t start;                 // physical byte address
    uint64_t end;                   // exclusive
};

// Written by smp_init on the boot CPU; read-only afterwards.
extern int num_available_cpus;
extern uint32_t cpu_apic_id[MAX_CPUS];
extern bool use_x2apic;
extern uintptr_t apic_mmio;   // virtual address of the xAPIC register page, 0 when not mapped
extern uint32_t proximity_domains[MAX_PROXIMITY_DOMAINS];
extern int num_proximity_domains;
extern uint32_t cpu_proximity_domain_idx[MAX_CPUS];
extern memory_affinity_range memory_affinity_ranges[MAX_MEMORY_AFFINITY_RANGES];
extern int num_memory_affinity_ranges;


// The low-memory page holding the copied trampoline, and the free bytes
// after it from which the barriers and locks are carved (null when no page
// could be had).
extern uint32_t ap_trampoline_page;
extern uint8_t *smp_alloc_area;

// `size` bytes of that page for a barrier or lock, or null without a page.
void *smp_alloc(size_t size);

// Testing stays on the boot CPU (SMP was switched off at the start prompt).
void smp_limit_to_boot_cpu(void);

void smp_init(bool smp_enable);

// Starts every CPU whose state (`states`, MAX_CPUS entries) is
// CPU_STATE_ENABLED; 0 when all arrived, else the number of the first CPU
// that failed.
int smp_start(volatile uint8_t *states);

// Wakes a halted CPU with a non-maskable interrupt.
void smp_send_nmi(int cpu);

// The calling CPU's number. Called by the entry code on a 64-byte stack,
// possibly before relocation and paging: it uses only this file's own data.
int smp_my_cpu_num(void);

int smp_get_proximity_domain_idx(int cpu);

// The walkers of the firmware tables, over tables already mapped and
// checked (smp_init maps them and verifies their checksums). They fill the
// CPU and proximity tables above; tests and fuzz targets call them on tables
// of their own.
//
// Empties the CPU and proximity tables (one CPU, no domains).
void smp_tables_reset(void);
// The MADT's processor entries; false when the walk stopped at a malformed
// entry (the CPUs before it are kept). *lapic_addr is the local APIC
// address the table gives.
bool madt_walk(const uint8_t *t, uint32_t length, uint32_t *lapic_addr);
// Offset of the first MP floating pointer structure in an area, or -1.
int32_t mp_floating_pointer_in(const uint8_t *area, uint32_t length);
// Signature, base length and checksum of an MP configuration table.
bool mp_config_valid(const uint8_t *t, uint32_t length);
// The processor entries of a valid MP configuration table.
void mp_config_walk(const uint8_t *t, uint32_t length);
// The SRAT's memory and CPU affinity entries (tables of 103 bytes or less
// give nothing).
void srat_walk(const uint8_t *t, uint32_t length);
// Makes the CPU with this APIC ID number 0 (see smp.cpp).
void smp_boot_cpu_first(uint32_t own_apic_id);

// Hook after the SRAT's CPU entries are read; nothing needs mapping so far.
void check_if_needs_to_map(void);

// Trampoline layout (offsets in the copied page).
#define AP_TRAMPOLINE_JUMP_TARGET 0x3C
#define AP_TRAMPOLINE_GDT_BASE 0x48
#define AP_TRAMPOLINE_STARTUP_ADDR 0x4C
#define AP_TRAMPOLINE_SIZE 0x50

// Local APIC access, shared by discovery and start-up.
uint32_t apic_read(uint32_t reg);
void apic_write(uint32_t reg, uint32_t value);
uint32_t apic_read_esr(bool skip_clear);
void apic_send_ipi(uint32_t apic_id, int trigger, int level, int delivery_mode, int vector);
bool apic_send_ipi_and_wait(uint32_t apic_id, int trigger, int level, int delivery_mode, int vector,
                            uint32_t delay_us);

#define APIC_REG_ID 0x20
#define APIC_REG_VERSION 0x30
#define APIC_REG_ESR 0x280
#define APIC_REG_ICR_LO 0x300
#define APIC_REG_ICR_HI 0x310
#define APIC_DELIVERY_NMI 4
#define APIC_DELIVERY_INIT 5
#define APIC_DELIVERY_STARTUP 6
#define APIC_ICR_BUSY (1u << 12)

#define MSR_IA32_APIC_BASE 0x1B
#define MSR_X2APIC_BASE 0x800
