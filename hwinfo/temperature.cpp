// CPU temperature from the processor's own sensors: Intel's digital thermal
// sensor, AMD's northbridge and SMN thermal registers, Centaur's MSRs. (The
// DDR5 modules' sensors are read with the modules, in spd.cpp.)
#include "hwinfo/temperature.h"

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "platform/hw.h"
#include "platform/pci.h"
#include "platform/quirks.h"

int32_t cpu_tjmax;
int32_t cpu_temp_offset;

namespace {

constexpr uint32_t MSR_THERM_STATUS = 0x19C, MSR_TEMPERATURE_TARGET = 0x1A2;
constexpr uint32_t SMN_THM_TCON_CUR_TMP = 0x59800;
// Bit 0 of dts_pmp, tested before an Intel thermal MSR is read here.
constexpr uint32_t DTS_PRESENT = 1;

bool vendor_is(char first) { return cpuid_info.vendor_id[0] == first; }
// Needs the second letter too, since "CyrixInstead" also starts with C.
bool is_centaur(void) { return cpuid_info.vendor_id[0] == 'C' && cpuid_info.vendor_id[1] == 'e'; }

bool intel_dts(void) { return vendor_is('G') && cpuid_info.max_cpuid >= 6 && (cpuid_info.dts_pmp & DTS_PRESENT); }

// Both ends are inclusive: bits(v, 22, 16) shifts by 16 and masks with 0x7F. The field must be
// narrower than 32 bits, or the shift that builds the mask is undefined.
uint32_t bits(uint32_t v, int hi, int lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }

// The AMD sensors sit in the host bridge and the northbridge's
// miscellaneous function; elsewhere those registers are someone else's.
bool amd_device(int bus, int dev, int fun)
{
    uint16_t vid = pci_config_read16(bus, dev, fun, 0);
    return vid == 0x1022 || vid == 0x1D94;
}

// A result of 0 means no fixed value is known, which sends cpu_temp_init on to the MSR.
int32_t tjmax_for_model(void)
{
    if (cpuid_info.version == 0x6E8) return 100;
    bool temp_off;
    switch (cpu_imc_family(&temp_off)) {
    case 0x4020:
    case 0x4060:
    case 0x4040: return 90;
    case 0x4030:
    case 0x4050: return 100;
    default: return 0;
    }
}

// Eighths of a degree plus the whole-degree correction, truncated towards
// zero like the sensor's fixed-point value.
int32_t eighths_to_degrees(int32_t eighths) { return (eighths + cpu_temp_offset * 8) / 8; }

}  // namespace

void cpu_temp_init(void)
{
    if (!enable_temp_cpu) return;
    // Has to come first: the code below fills cpu_tjmax only while it is 0 and adjusts
    // cpu_temp_offset relatively, so values set by the quirk survive.
    if ((quirk.flags & QUIRK_BEFORE_TEMP) && quirk.process != nullptr) quirk.process();
    if (intel_dts()) {
        if (cpu_tjmax == 0) cpu_tjmax = tjmax_for_model();
        if (cpu_tjmax == 0) {
            int32_t t = (int32_t)bits(msr_read(MSR_TEMPERATURE_TARGET).lo, 22, 16);
            // A field outside 50 to 125 is taken as unusable: 0 becomes 100, while 105 is kept.
            cpu_tjmax = t < 50 || t > 125 ? 100 : t;
        }
    } else if (vendor_is('A') && cpu_base_family() == 0xF && cpu_ext_family() > 7) {
        if (!amd_device(0, 0, 0)) return;
        uint32_t v = amd_smn_read(SMN_THM_TCON_CUR_TMP);
        // The extended range reads 49 degrees high.
        if ((v & (1u << 19)) || (v & 0x30000) == 0x30000) cpu_temp_offset -= 49;
    }
}

int32_t get_cpu_temp(void)
{
    if (vendor_is('G') && cpuid_info.max_cpuid > 5 && (cpuid_info.dts_pmp & DTS_PRESENT)) {
        uint32_t v = msr_read(MSR_THERM_STATUS).lo;
        // The sensor counts degrees below TjMax, so 100 with a readout of 35 gives 65.
        // cpu_temp_init must have set cpu_tjmax by then.
        return cpu_tjmax - (int32_t)bits(v, 22, 16);
    }
    if (vendor_is('A') && cpu_base_family() == 0xF) {
        uint32_t xf = cpu_ext_family(), xm = cpu_ext_model();
        int32_t t;
        if (xf > 7) {
            if (!amd_device(0, 0, 0)) return TEMP_INVALID;
            // The top 11 bits hold eighths of a degree: 800 with an offset of -49 gives (800 -
            // 392) / 8 = 51.
            t = eighths_to_degrees((int32_t)(amd_smn_read(SMN_THM_TCON_CUR_TMP) >> 21));
        } else if (xf == 6 && (xm == 6 || xm == 7)) {
            if (!amd_device(0, 0, 0)) return TEMP_INVALID;
            // Selects the register that the following read of 0xBC returns, so the write must stay
            // ahead of it.
            pci_config_write32(0, 0, 0, 0xB8, 0xD8200CA4);
            t = (int32_t)bits(pci_config_read32(0, 0, 0, 0xBC), 31, 24);
        } else if (xf > 0) {
            if (!amd_device(0, 0x18, 3)) return TEMP_INVALID;
            t = (int32_t)bits(pci_config_read32(0, 0x18, 3, 0xA4), 31, 24);
        } else {
            if (!amd_device(0, 0x18, 3)) return TEMP_INVALID;
            t = (int32_t)bits(pci_config_read32(0, 0x18, 3, 0xE4), 23, 16) - 49 + cpu_temp_offset;
        }
        // On the AMD paths a result of zero or below counts as no reading; the Intel and Centaur
        // paths return theirs unfiltered.
        return t <= 0 ? TEMP_INVALID : t;
    }
    if (is_centaur() && (cpu_base_family() == 6 || cpu_base_family() == 7)) {
        uint32_t model = cpu_base_model();
        if (cpu_base_family() == 7 || model == 15) return (int32_t)bits(msr_read(0x1423).lo, 23, 0);
        if (model == 10 || model == 13) return (int32_t)bits(msr_read(0x1169).lo, 23, 0);
        return TEMP_INVALID;
    }
    return TEMP_INVALID;
}

// Corrections add up over calls. Only AMD base family 0xF with extended family 0 or above 7
// applies the sum.
void cpu_temp_add_offset(int32_t degrees) { cpu_temp_offset += degrees; }
