// The running memory configuration read from the memory controller, and
// ECC error polling.
#pragma once

#include <stdint.h>

struct __attribute__((packed)) imc_info {
    const char *type;   // "DDR3", "DDR4", "DDR5"
    uint16_t family;    // memory-controller family code, set by memctrl_init; 0 = none
    uint16_t freq;      // MT/s; 0 = no valid settings (nothing shown)
    uint16_t reserved;
    uint16_t tCL;
    uint8_t tCL_dec;
    uint16_t tRCD, tRP, tRAS;
};
extern imc_info imc;

struct __attribute__((packed)) ecc_info {
    uint8_t enabled;    // polling enabled
    uint32_t err_type;  // 1 corrected, 2 uncorrected, 3 other
    uint32_t addr_low, addr_high;
    uint32_t count;
    uint16_t status;    // status bits 37:32
    uint8_t channel;
};
static_assert(sizeof(ecc_info) == 20);
extern ecc_info ecc_status;

void memctrl_init(void);
void memctrl_poll_ecc(void);
