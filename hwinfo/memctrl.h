// The running memory configuration read from the integrated memory
// controller (Intel MCHBAR registers, AMD UMC registers through SMN), and
// ECC error polling of AMD's unified memory controllers.
//
// Each reader decodes one family's register set through a register-access
// object and fills an imc_info; memctrl_init picks the reader for the CPU's
// family and owns the global record.
#pragma once

#include <stdint.h>

#include "platform/regs.h"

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
// Polls for ECC errors where polling is on; each is handed to `report`
// (the caller's error recording, so that hwinfo/ needs none of errors/).
void memctrl_poll_ecc(void (*report)(void));

// --- Readers, over the register window of their controller. `cpu_khz` is
// the TSC rate (clks_per_msec) and `ratio` the maximum non-turbo ratio
// (MSR 0xCE bits 15:8) for the readers that derive the bus clock from them.
// Each leaves out->freq at 0 when the settings make no sense.
void get_imc_config_intel_snb(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out);
void get_imc_config_intel_hsw(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out);
void get_imc_config_intel_skl(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out);
void get_imc_config_intel_icl(const reg_io &mch, imc_info *out);
void get_imc_config_intel_adl(const reg_io &mch, imc_info *out);
void get_imc_config_intel_mtl(const reg_io &mch, imc_info *out);
// `smn`: register n of the object is SMN address n.
void get_imc_config_amd_zen(const reg_io &smn, uint16_t family, imc_info *out);

// Reads the unified memory controllers' machine-check banks, fills
// ecc_status for each logged error and, with a `report` routine (error
// recording's ecc_error, handed in by the caller), reports it; the bank's
// status and the error counter are cleared.
void poll_ecc_amd_zen(const reg_io &smn, uint16_t family, void (*report)(void));

// The AMD system management network as a register-access object.
reg_io amd_smn_io(void);
