// Time: the TSC calibrated once against the ACPI PM timer or the PIT, and
// busy waits built on it.
#pragma once

#include <stdint.h>

#ifdef KV_HOST
#include <unistd.h>   // the libc names first, then ours under kv_ names
#define usleep kv_usleep
#define sleep kv_sleep
#endif

// TSC increments per millisecond; 0 when not calibrated.
extern uint32_t clks_per_msec;

void timers_init(void);

// Waits at least `usec` microseconds.
void usleep(uint32_t usec);
// Waits `sec` seconds.
void sleep(uint32_t sec);
