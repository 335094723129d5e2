// Hardware control: reset, floppy motor, VGA cursor, and the real-time clock.
#pragma once

#include <stdint.h>

#ifdef KV_HOST
#include <sys/reboot.h>   // the libc name first, then ours under a kv_ name
#include <unistd.h>
#define reboot kv_reboot
#endif

// UEFI runtime services table (physical address), 0 when not booted by UEFI.
extern uintptr_t efi_runtime_services;

void hwctrl_init(void);
// Tries every reset method in turn; returns only if all of them failed.
void reboot(void);
void floppy_off(void);
void cursor_off(void);

struct rtc_time {
    int year;     // e.g. 2026
    int month;    // 1..12
    int day;      // 1..31
    int hour;     // 0..23
    int minute;
    int second;
};

// Reads the CMOS clock; an implausible reading gives a fixed date and false.
bool rtc_get_time(rtc_time *t);
