#include "hwinfo/memctrl.h"

#include "hwinfo/cpuid.h"

imc_info imc = {"UNK", 0, 0, 0, 0, 0, 0, 0, 0};
ecc_info ecc_status;

// FIXME: no memory-controller readers yet: freq stays 0, so no timings are
// shown, and ECC is never polled.
void memctrl_init(void)
{
    // Only processors with a brand text are matched to a controller family.
    if (cpuid_info.max_xcpuid >= 0x80000004) {
        bool temp_off;
        imc.family = cpu_imc_family(&temp_off);
    }
    ecc_status.enabled = 0;
}
void memctrl_poll_ecc(void) {}
