// What the display code takes from the other areas: their headers, and the
// one primitive that has no home there yet.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot.h"
#include "boot/boot_params.h"
#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
#include "engine/barrier.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "errors/badram.h"
#include "errors/error.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/membw.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "hwinfo/temperature.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"

#include "platform/smp.h"
