// What config/ and errors/badram take from other areas: their headers, plus
// declarations of the few names whose owners' headers are not merged yet
// (each block says who defines it; the integrator replaces it with the
// owner's header).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "display/print.h"
#include "display/screen.h"
#include "display/status.h"
#include "display/ticks.h"
#include "display/tty.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "errors/error.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"

// --- hwinfo/ (CPU identification): cpuid_info.is_hybrid != 0 ---
bool cpu_is_hybrid(void);
