// The other areas' routines and globals that the test control and the serial
// log use: their own headers, and a declaration for what has none yet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot.h"
#include "config/keyboard.h"
#include "config/menu.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/ticks.h"
#include "display/tty.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "hwinfo/temperature.h"
#include "platform/acpi.h"
#include "platform/heap.h"
#include "platform/hwctrl.h"
#include "platform/pci.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"
#include "tests/tests.h"

// ---- config/options.h (defined there; not included because its
// cpu_state declaration differs from platform/smp.h's volatile one) ----
extern bool enable_tty;
extern bool enable_tty_log;
extern int32_t log_max_passes;
extern uint32_t power_save;
extern bool enable_sm;
extern bool smp_enabled;
extern bool exclude_ecores;
extern bool enable_numa;
extern bool enable_trace;
extern uint32_t cpu_mode;
extern uint32_t pm_limit_lower;
extern uint32_t pm_limit_upper;
extern uint32_t num_pages_to_test;
void config_init(void);

// ---- platform/ (platform quirks; no header yet) ----
void quirks_init(void);
