#include "hwinfo/memctrl.h"

imc_info imc = {"UNK", 0, 0, 0, 0, 0, 0, 0, 0};
ecc_info ecc_status;

// FIXME: no memory-controller readers yet: freq stays 0, so no timings are
// shown, and ECC is never polled.
void memctrl_init(void) { ecc_status.enabled = 0; }
void memctrl_poll_ecc(void) {}
