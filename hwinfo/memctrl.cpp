// Memory controller timings of Intel (Sandy Bridge to Meteor Lake) and AMD
// Zen processors, and ECC error polling on Zen.
//
// The rates are derived with exact integer arithmetic; the factor 1.3334
// (a 133 MHz reference clock over 100 MHz) and 66.67 MT/s per ratio step are
// kept as decimal fractions, and every result is truncated.
#include "hwinfo/memctrl.h"

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "platform/hw.h"
#include "platform/mapping.h"
#include "platform/pci.h"
#include "platform/timers.h"

imc_info imc = {"UNK", 0, 0, 0, 0, 0, 0, 0, 0};
ecc_info ecc_status;

namespace {

uint32_t bits(uint32_t v, int hi, int lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }

uint16_t u16(uint32_t v) { return v > 0xFFFF ? 0xFFFF : (uint16_t)v; }

// Rate from the bus clock: (cpu_khz / 1000 / ratio) MHz x mult x 2, with
// the 1.3334 factor when `x13334`; 0 without a ratio.
uint32_t bclk_rate(uint32_t cpu_khz, uint32_t ratio, uint32_t mult, bool x13334)
{
    if (ratio == 0) return 0;
    uint64_t num = (uint64_t)cpu_khz * mult * 2 * (x13334 ? 13334 : 10000);
    uint64_t den = (uint64_t)1000 * ratio * 10000;
    return (uint32_t)(num / den);
}

void clear(imc_info *out) { *out = imc_info{out->type, out->family, 0, 0, 0, 0, 0, 0, 0}; }

// Sandy Bridge's timings of the channel at `off`.
void snb_timings(const reg_io &mch, uint32_t off, imc_info *out)
{
    uint32_t t = reg_read32(mch, off + 0x4000);
    out->tCL = (uint16_t)bits(t, 11, 8);
    out->tRCD = (uint16_t)bits(t, 3, 0);
    out->tRP = (uint16_t)bits(t, 7, 4);
    out->tRAS = (uint16_t)bits(t, 23, 16);
}

// What Sandy Bridge and Haswell share: clears `out`, takes the rate from the
// bus clock (register 0x5E04: the multiplier, and bit 8 clear for the 133 MHz
// reference) and, for a plausible DDR3 rate, stores it and picks the channel.
// Intel's second channel sits 0x400 above the first (`off`); it is used when
// the first channel has no DIMM. False, with `out` left clear, for a rate out
// of range.
bool ddr3_rate_and_channel(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out, uint32_t *off)
{
    clear(out);
    uint32_t r = reg_read32(mch, 0x5E04);
    uint32_t rate = bclk_rate(cpu_khz, ratio, r & 0x1F, !(r & 0x100));
    if (rate < 350 || rate > 5000) return false;
    out->freq = (uint16_t)rate;
    *off = reg_read16(mch, 0x5004) == 0 ? 0x400 : 0;
    return true;
}

uint32_t skl_channel(const reg_io &mch) { return (reg_read32(mch, 0x500C) & 0x3F003F) == 0 ? 0x400 : 0; }

}  // namespace

void get_imc_config_intel_snb(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out)
{
    uint32_t off;
    if (!ddr3_rate_and_channel(mch, cpu_khz, ratio, out, &off)) return;
    snb_timings(mch, off, out);
    out->type = "DDR3";
}

void get_imc_config_intel_hsw(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out)
{
    uint32_t off;
    if (!ddr3_rate_and_channel(mch, cpu_khz, ratio, out, &off)) return;
    out->tCL = (uint16_t)bits(reg_read32(mch, off + 0x4014), 4, 0);
    uint32_t t = reg_read32(mch, off + 0x4000);
    out->tRCD = (uint16_t)bits(t, 4, 0);
    out->tRP = (uint16_t)bits(t, 9, 5);
    out->tRAS = (uint16_t)bits(t, 15, 10);
    out->type = "DDR3";
}

void get_imc_config_intel_skl(const reg_io &mch, uint32_t cpu_khz, uint32_t ratio, imc_info *out)
{
    clear(out);
    uint32_t m = reg_read32(mch, 0x5E00) & 0xF;
    if (m <= 2) return;
    uint32_t rate = bclk_rate(cpu_khz, ratio, m, true);
    if (rate < 150 || rate > 8000) return;
    out->freq = (uint16_t)rate;
    uint32_t off = skl_channel(mch);
    out->tCL = (uint16_t)bits(reg_read16(mch, off + 0x4072), 4, 0);
    uint32_t t = reg_read32(mch, off + 0x4000);
    out->tRCD = out->tRP = (uint16_t)bits(t, 5, 0);
    out->tRAS = (uint16_t)bits(t, 14, 8);
    out->type = (reg_read32(mch, off + 0x401C) & 3) ? "DDR3" : "DDR4";
}

void get_imc_config_intel_icl(const reg_io &mch, imc_info *out)
{
    clear(out);
    uint32_t r = reg_read32(mch, 0x5E04);
    uint64_t rate = (uint64_t)reg_read32(mch, 0x5F60) * bits(r, 7, 0);
    if (r & 0x10000) rate *= 2;
    rate = bits(r, 11, 8) == 0 ? rate * 13334 / 10000000 : rate / 1000;
    out->freq = u16((uint32_t)(rate > 0xFFFF ? 0xFFFF : rate));
    uint32_t off = skl_channel(mch);
    out->tCL = (uint16_t)bits(reg_read16(mch, off + 0x4072), 4, 0);
    uint32_t t = reg_read32(mch, off + 0x4000);
    out->tRCD = out->tRP = (uint16_t)bits(t, 5, 0);
    out->tRAS = (uint16_t)bits(t, 15, 9);
    out->type = "DDR4";
}

void get_imc_config_intel_adl(const reg_io &mch, imc_info *out)
{
    clear(out);
    uint32_t r = reg_read32(mch, 0x5E04);
    uint64_t rate = (uint64_t)reg_read32(mch, 0x5F60) * bits(reg_read32(mch, 0x5918), 9, 2) / 1000;
    rate <<= bits(r, 13, 12);
    if (bits(r, 11, 8) == 0) rate = rate * 13334 / 10000;
    out->freq = u16((uint32_t)(rate > 0xFFFF ? 0xFFFF : rate));
    // The populated controller: the second one when the first has no DIMM.
    auto dimm_sum = [&](uint32_t reg) -> uint32_t {
        uint32_t v = reg_read32(mch, reg);
        return v == 0xFFFFFFFFu ? 0 : bits(v, 6, 0) + bits(v, 22, 16);
    };
    uint32_t off = dimm_sum(0xD80C) == 0 ? 0x10000 : 0;
    out->tCL = (uint16_t)bits(reg_read16(mch, off + 0xE072), 6, 0);
    uint32_t t = reg_read32(mch, off + 0xE004);
    out->tRCD = (uint16_t)bits(t, 26, 19);
    out->tRP = reg_read8(mch, off + 0xE000);
    out->tRAS = (uint16_t)bits(t, 18, 10);
    uint32_t kind = reg_read32(mch, off + 0xD800) & 7;
    out->type = kind == 1 || kind == 2 ? "DDR5" : "DDR4";
}

void get_imc_config_intel_mtl(const reg_io &mch, imc_info *out)
{
    clear(out);
    uint32_t r = reg_read32(mch, 0x13D98);
    uint32_t ref;
    switch (bits(r, 23, 20)) {
    case 2: ref = 100; break;
    case 10: ref = 133; break;
    case 11: ref = 66; break;
    case 12: ref = 33; break;
    default: ref = 200; break;
    }
    uint32_t rate = bits(r, 19, 12) * ref * (bits(r, 24, 24) + 1) * 2;
    out->freq = u16(rate);
    uint32_t off = reg_read32(mch, 0xD80C) == 0xFFFFFFFFu ? 0x10000 : 0;
    if ((reg_read32(mch, off + 0xD80C) & 0x7F007F) == 0 && (reg_read32(mch, off + 0xD810) & 0x7F007F) != 0)
        off += 0x800;
    out->tCL = (uint16_t)bits(reg_read16(mch, off + 0xE072), 6, 0);
    out->tRCD = (uint16_t)bits(reg_read32(mch, off + 0xE138), 29, 22);
    out->tRP = reg_read8(mch, off + 0xE000);
    out->tRAS = (uint16_t)bits(reg_read32(mch, off + 0xE004), 21, 13);
    out->type = "DDR5";
}

void get_imc_config_amd_zen(const reg_io &smn, uint16_t family, imc_info *out)
{
    clear(out);
    // The second unified memory controller when the first has no DIMM.
    uint32_t off = (reg_read32(smn, 0x50200) & 0x7F) == 0 ? 0x100000 : 0;
    uint32_t r = reg_read32(smn, 0x50200 + off);
    uint32_t rate;
    if (family > 0x80FF) {
        out->type = "DDR5";
        rate = r & 0xFFFF;
        if (r & (1u << 18)) rate *= 2;
    } else {
        out->type = "DDR4";
        rate = (r & 0x7F) * 6667 / 100;
    }
    if (rate < 200 || rate > 12000) return;
    out->freq = (uint16_t)rate;
    uint32_t t = reg_read32(smn, 0x50204 + off);
    out->tCL = (uint16_t)bits(t, 5, 0);
    out->tRAS = (uint16_t)bits(t, 14, 8);
    out->tRCD = (uint16_t)bits(t, 21, 16);
    out->tRP = (uint16_t)bits(reg_read32(smn, 0x50208 + off), 21, 16);
}

// --- ECC polling.

namespace {

constexpr uint32_t UMC_SMN_STRIDE = 0x100000;
constexpr uint32_t UMC_ECC_COUNT = 0x50D84;   // corrected-error counter of the channel
constexpr uint32_t UMC_CAP_HI = 0x50DF4;      // bit 30: ECC enabled
constexpr uint64_t MCA_STATUS_VAL = 1ull << 63;
constexpr uint64_t MCA_STATUS_CECC = 1ull << 46;
constexpr uint64_t MCA_STATUS_UECC = 1ull << 45;

bool ecc_reporting_family(uint16_t f)
{
    return f == 0x8060 || f == 0x8080 || f == 0x8100 || f == 0x8110 || f == 0x8210;
}

uint64_t msr64(uint32_t msr)
{
    msr_value v = msr_read(msr);
    return (uint64_t)v.hi << 32 | v.lo;
}

uint32_t smn_hook_read(void *, uint32_t offset, unsigned) { return amd_smn_read(offset); }
void smn_hook_write(void *, uint32_t offset, unsigned, uint32_t value) { amd_smn_write(offset, value); }
constexpr reg_hook_ops SMN_OPS = {&smn_hook_read, &smn_hook_write};

}  // namespace

reg_io amd_smn_io(void) { return reg_io_hook(&SMN_OPS, nullptr); }

void poll_ecc_amd_zen(const reg_io &smn, uint16_t family, void (*report)(void))
{
    uint32_t status_msr;
    int banks;
    if (family <= 0x820F) {
        status_msr = 0xC00020F1;
        banks = family == 0x8100 || family == 0x8110 || family == 0x8080 ? 4 : 2;
    } else {
        status_msr = 0xC0002151;
        banks = 2;
    }
    for (int bank = 0; bank < banks; bank++) {
        uint32_t msr = status_msr + (uint32_t)bank * 16;
        uint64_t status = msr64(msr);
        if (!(status & MCA_STATUS_VAL)) continue;
        ecc_status.err_type = (status & MCA_STATUS_CECC) ? 1 : (status & MCA_STATUS_UECC) ? 2 : 3;
        ecc_status.status = (uint16_t)((status >> 32) & 0x3F);
        ecc_status.channel = (uint8_t)bank;
        // MCA_ADDR bits 61:56 give the lowest valid address bit.
        uint64_t addr = msr64(msr + 1);
        uint32_t lsb = (uint32_t)(addr >> 56) & 0x3F;
        addr &= 0x00FFFFFFFFFFFFFFull;
        addr &= ~((1ull << lsb) - 1);
        ecc_status.addr_low = (uint32_t)addr;
        ecc_status.addr_high = (uint32_t)(addr >> 32);
        uint32_t counter = UMC_ECC_COUNT + (uint32_t)bank * UMC_SMN_STRIDE;
        uint32_t count = reg_read32(smn, counter) & 0xFFFF;
        ecc_status.count = count == 0 ? 1 : count;
        if (report != nullptr) report();
        // Only 0 may be written to an MCA status register unless the
        // hardware configuration register allows more; 0 clears the bank.
        msr_write(msr, 0, 0);
        reg_write32(smn, counter, 0);
        uint8_t enabled = ecc_status.enabled;
        ecc_status = ecc_info{};
        ecc_status.enabled = enabled;
    }
}

void memctrl_poll_ecc(void (*report)(void))
{
    if (!ecc_status.enabled) return;
    if (imc.family >= 0x8000)
        poll_ecc_amd_zen(amd_smn_io(), imc.family, ecc_reporting_family(imc.family) ? report : nullptr);
}

namespace {

// The MCHBAR window: PCI 0:0.0 register 0x48 (base and enable bit), 0x4C
// the upper half. `mask` keeps the base bits, `high_mask` the upper bits
// that must be 0 (0 for none); null when there is no usable window.
uintptr_t mchbar_map(uint32_t mask, uint32_t high_mask, uint32_t size)
{
    uint32_t lo = pci_config_read32(0, 0, 0, 0x48);
    if (!(lo & 1)) {
        pci_config_write32(0, 0, 0, 0x48, lo | 1);
        lo = pci_config_read32(0, 0, 0, 0x48);
        if (!(lo & 1)) return 0;
    }
    if (high_mask != 0 && (pci_config_read32(0, 0, 0, 0x4C) & high_mask) != 0) return 0;
    uint32_t base = lo & mask;
    if (base == 0) return 0;
    return map_region(base, size, false);
}

uint32_t max_ratio(void) { return (msr_read(0xCE).lo >> 8) & 0xFF; }

// SMN is reached through the AMD host bridge's index/data registers; on any
// other host bridge those offsets are that bridge's own registers.
bool amd_host_bridge(void)
{
    uint16_t vid = pci_config_read16(0, 0, 0, 0);
    return vid == 0x1022 || vid == 0x1D94;
}

// ECC polling runs where a unified memory controller reports ECC enabled.
bool zen_ecc_enabled(const reg_io &smn)
{
    for (uint32_t ch = 0; ch < 2; ch++) {
        uint32_t cap = reg_read32(smn, UMC_CAP_HI + ch * UMC_SMN_STRIDE);
        if (cap != 0xFFFFFFFFu && (cap & (1u << 30))) return true;
    }
    return false;
}

}  // namespace

void memctrl_init(void)
{
    // Only processors with a brand text are matched to a controller family.
    if (cpuid_info.max_xcpuid >= 0x80000004) {
        bool temp_off;
        imc.family = cpu_imc_family(&temp_off);
    }
    ecc_status.enabled = 0;
    if (!enable_mch_read) return;
    imc_info r = imc;
    uintptr_t w;
    switch (imc.family) {
    case 0x1020:
    case 0x1030:
        if ((w = mchbar_map(0xFFFFC000u, 0, 0x8000)) != 0)
            get_imc_config_intel_snb(reg_io_mmio(w), clks_per_msec, max_ratio(), &r);
        break;
    case 0x1040:
        if ((w = mchbar_map(0xFFFFC000u, 0, 0x8000)) != 0)
            get_imc_config_intel_hsw(reg_io_mmio(w), clks_per_msec, max_ratio(), &r);
        break;
    case 0x1060:
    case 0x1070:
        if ((w = mchbar_map(0xFFFF8000u, 0x7F, 0x8000)) != 0)
            get_imc_config_intel_skl(reg_io_mmio(w), clks_per_msec, max_ratio(), &r);
        break;
    case 0x1090:
        if ((w = mchbar_map(0xFFFF8000u, 0x7F, 0x8000)) != 0) get_imc_config_intel_icl(reg_io_mmio(w), &r);
        break;
    case 0x1100:
    case 0x1110:
        if ((w = mchbar_map(0xFFFE0000u, 0x3FF, 0x20000)) != 0) get_imc_config_intel_adl(reg_io_mmio(w), &r);
        break;
    case 0x1120:
    case 0x1130:
    case 0x3070:
    case 0x3080:
        if ((w = mchbar_map(0xFFFE0000u, 0x3FF, 0x20000)) != 0) get_imc_config_intel_mtl(reg_io_mmio(w), &r);
        break;
    case 0x8060:
    case 0x8080:
    case 0x8081:
    case 0x8100:
    case 0x8110:
    case 0x8120:
    case 0x8210:
        if (!amd_host_bridge()) return;
        get_imc_config_amd_zen(amd_smn_io(), imc.family, &r);
        if (ecc_reporting_family(imc.family) && zen_ecc_enabled(amd_smn_io())) ecc_status.enabled = 1;
        break;
    default:
        return;
    }
    if (r.tCL == 0 || r.tRCD == 0 || r.tRP == 0) r.freq = 0;
    imc = r;
}
