// What the memory tests use from other areas: the engine's run state,
// segment list, shares and cache flushes, the display's ticks and printing,
// the timers, and the CPU and memory-controller records.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include "display/print.h"
#include "display/screen.h"
#include "display/ticks.h"
#include "engine/dispatch.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "platform/timers.h"
