// Weak defaults for routines the entry code calls, so the image links and
// boots with the parts that define them absent; the real definitions
// replace these.
#include <stdint.h>

#include "boot/boot.h"
#include "platform/hw.h"

// Before the CPUs are discovered there is only the boot CPU.
__attribute__((weak)) int smp_my_cpu_num(void) { return 0; }

// Without the report there is nothing to show: stop this CPU.
extern "C" __attribute__((weak)) void interrupt(trap_regs *)
{
    for (;;) cpu_halt();
}

