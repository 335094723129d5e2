// Routines and globals of other areas that config/ and errors/badram use,
// declared here until their owners' headers are merged. Names and types are
// the shared ones; the integrator replaces each block with the owner's header.
#pragma once

#include <stdint.h>
#include <stddef.h>

// --- engine/ (test table and run state) ---
#define NUM_TEST 12
struct test_list_entry {
    bool enabled;
    uint8_t cpu_mode;
    int32_t stages;
    int32_t iterations;
    int32_t errors;
    char name[40];
};
extern test_list_entry test_list[NUM_TEST];
extern bool bail;
extern bool restart;

// --- engine/ (memory windows) ---
// Virtual address of physical base, or 0 when it cannot be mapped.
uintptr_t map_region(uintptr_t base, size_t size, bool early);

// --- platform/ (physical memory map) ---
#define PM_MAP_MAX 128
struct pm_map_entry {
    uint32_t start;   // first page
    uint32_t end;     // page one past the last
};
extern pm_map_entry pm_map[PM_MAP_MAX];
extern int32_t pm_map_size;

// --- display/ (serial console) ---
// The next received byte, or 0 when none arrived within n character times.
uint8_t tty_get_char(int n);

// --- platform/ (timers) ---
#ifdef KV_HOST
#include <unistd.h>
#define usleep kv_usleep
#endif
void usleep(uint32_t usec);

// --- errors/ (error recording): error_mode values ---
#define ERROR_MODE_NONE 0
#define ERROR_MODE_SUMMARY 1
#define ERROR_MODE_ADDRESS 2
#define ERROR_MODE_BADRAM 3
#define ERROR_MODE_MEMMAP 4
#define ERROR_MODE_PAGES 5

// --- display/ (screen, printing, status display, ticks) ---
int prints(int row, int col, const char *str);
void clear_screen_region(int row1, int col1, int row2, int col2);
extern int32_t scroll_message_row;
void scroll(void);
void check_input(void);

// display/ (screen: cells are a character byte then an attribute byte).
void save_screen_region(int row1, int col1, int row2, int col2, uint16_t *buffer);
void restore_screen_region(int row1, int col1, int row2, int col2, const uint16_t *buffer);
void set_foreground_colour(int colour);
void set_background_colour(int colour);
extern uint8_t palette[7];   // colour roles; role 0 is the main background

// display/ (printing).
int printc(int row, int col, char ch);
int printi(int row, int col, int32_t value, int length, bool pad, bool left);
#ifdef KV_HOST
#include <stdio.h>
#endif
int printf(int row, int col, const char *fmt, ...);
uint32_t read_value(int row, int col, int field_width, int shift);

// display/ (serial console and status display).
void tty_send_region(int row1, int col1, int row2, int col2);
void toggle_scroll_lock(void);
void display_cpu_topology(void);

// --- platform/ (CPU discovery, hardware control) ---
extern int32_t num_available_cpus;
#ifdef KV_HOST
#include <sys/reboot.h>
#define reboot kv_reboot
#endif
void reboot(void);

// --- hwinfo/ (CPU identification): cpuid_info.is_hybrid ---
bool cpu_is_hybrid(void);
