// The other areas' headers that config/ and errors/badram use.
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
#include "hwinfo/cpuid.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/timers.h"
