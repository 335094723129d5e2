// The other areas' routines and globals that the test control and the serial
// log use, from their owners' headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot.h"
#include "config/keyboard.h"
#include "config/menu.h"
#include "config/options.h"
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
#include "platform/quirks.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"
#include "platform/timers.h"
#include "tests/tests.h"
