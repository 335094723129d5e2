// Memory-controller readers on recorded register sets of each family, and
// ECC polling of AMD's unified memory controllers.
//
// The register sets are written for these tests from the register layout
// the readers decode (MCHBAR offsets and fields of Sandy Bridge to Meteor
// Lake, the UMC registers of Zen through SMN), with values of typical
// configurations of each family; they are not dumps of particular machines.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "platform/timers.h"
#include "support/hw_host.h"
#include "support/reg_script.h"
#include "world.h"

namespace {

// The result a reader should leave in imc_info. Brace lists fill it in the order type, rate, tCL,
// tRCD, tRP, tRAS, so {"DDR5", 6000, 30, 38, 38, 76} means tCL 30 and tRAS 76.
struct timings {
    const char *type;
    uint16_t freq, tCL, tRCD, tRP, tRAS;
};

// Compares one reading with the expected row. An expected rate of 0 stands for a refused reading,
// and the comparison then stops after the rate.
void expect(const imc_info &r, const timings &t)
{
    EXPECT_EQ(r.freq, t.freq);
    if (t.freq == 0) return;
    EXPECT_STREQ(r.type, t.type);
    EXPECT_EQ(r.tCL, t.tCL);
    EXPECT_EQ(r.tRCD, t.tRCD);
    EXPECT_EQ(r.tRP, t.tRP);
    EXPECT_EQ(r.tRAS, t.tRAS);
    EXPECT_EQ(r.tCL_dec, 0);
}

// The record before a reader has run. Tests pass the same record to several calls, so a refusal
// has to write freq 0 itself: the rate of the previous call would otherwise still be there.
imc_info blank() { return imc_info{"UNK", 0, 0, 0, 0, 0, 0, 0, 0}; }

// Sandy Bridge / Ivy Bridge: 100 MHz bus clock (3.4 GHz TSC, ratio 34).
TEST(Memctrl, SandyBridgeChannelsAndRate)
{
    reg_script mch;
    // The bus clock is 3400000 kHz / 34 = 100 MHz. Six steps of 133.33 MHz make 800 MHz, and two
    // transfers per clock give 1600.
    mch.regs[0x5E04] = 6;                       // 6 x 133 MHz: DDR3-1600
    mch.regs[0x5004] = 0x0011;                  // channel 0 has DIMMs
    mch.regs[0x4000] = 28 << 16 | 11 << 8 | 11 << 4 | 11;
    // Channel 1 repeats the registers of channel 0 at 0x400 higher. The different values show
    // which of the two channels was read.
    mch.regs[0x4400] = 24 << 16 | 9 << 8 | 9 << 4 | 9;
    imc_info r = blank();
    get_imc_config_intel_snb(mch.io(), 3400000, 34, &r);
    expect(r, {"DDR3", 1600, 11, 11, 11, 28});

    mch.regs[0x5004] = 0;                       // only channel 1
    // Bit 8 switches from 133 MHz to 100 MHz steps: 16 x 100 x 2 = 3200.
    mch.regs[0x5E04] = 0x100 | 16;              // 16 x 100 MHz
    get_imc_config_intel_snb(mch.io(), 3400000, 34, &r);
    expect(r, {"DDR3", 3200, 9, 9, 9, 24});

    // The ratio is the divisor for the bus clock, so 0 must be caught before the division. The
    // record still holds 3200 from the call above and has to go back to 0.
    get_imc_config_intel_snb(mch.io(), 3400000, 0, &r);
    EXPECT_EQ(r.freq, 0) << "no ratio: no bus clock";
    // 31 x 133.33 x 2 is about 8267, above the 5000 limit. The refusal must also clear the
    // timings, since tCL was 9 after the earlier reading.
    mch.regs[0x5E04] = 31;
    get_imc_config_intel_snb(mch.io(), 3400000, 34, &r);
    EXPECT_EQ(r.freq, 0) << "8267 MT/s is implausible";
    EXPECT_EQ(r.tCL, 0);
}

TEST(Memctrl, HaswellFieldsAndRateLimit)
{
    reg_script mch;
    mch.regs[0x5E04] = 0x100 | 25;
    mch.regs[0x5004] = 1;
    // This family has tCL in a register of its own, and the fields of 0x4000 lie 5 bits apart,
    // with tRAS at bit 10 instead of bit 16.
    mch.regs[0x4014] = 11;
    mch.regs[0x4000] = 28 << 10 | 11 << 5 | 11;
    imc_info r = blank();
    get_imc_config_intel_hsw(mch.io(), 3400000, 34, &r);
    EXPECT_EQ(r.freq, 5000) << "100 x 25 x 2 is the highest plausible rate";
    mch.regs[0x5E04] = 6;
    get_imc_config_intel_hsw(mch.io(), 3400000, 34, &r);
    expect(r, {"DDR3", 1600, 11, 11, 11, 28});
    // A bus clock of 102 MHz with ratio 25: 5100 MT/s is refused.
    mch.regs[0x5E04] = 0x100 | 25;
    get_imc_config_intel_hsw(mch.io(), 3468000, 34, &r);
    EXPECT_EQ(r.freq, 0);
}

// The plausible DDR3 rates run from 350 to 5000 MT/s, both ends taken; the
// rate is truncated before it is judged, so 349.99 is refused.
TEST(Memctrl, Ddr3RateLimitsAtBothEnds)
{
    // One kHz of processor clock decides the upper edge: 3400680 / 34 = 100020 kHz, times 50 is
    // 5001 MT/s, while 3400679 stays just below and truncates to 5000. A bus clock rounded to
    // whole MHz before the multiplication would accept both.
    struct {
        uint32_t cpu_khz, ratio, reg5e04;
        uint16_t freq;
    } cases[] = {
        {5950000, 34, 0x100 | 1, 350},    // 175 MHz bus clock x 1 x 2
        {5949999, 34, 0x100 | 1, 0},      // 349.99
        {5916000, 34, 0x100 | 1, 0},      // 348
        {3400679, 34, 0x100 | 25, 5000},  // 5000.99
        {3400680, 34, 0x100 | 25, 0},     // 5001
    };
    for (const auto &c : cases) {
        // Both readers take the same arguments and must keep the same limits, so each case runs
        // through both of them on a fresh register set.
        for (auto reader : {get_imc_config_intel_snb, get_imc_config_intel_hsw}) {
            reg_script mch;
            mch.regs[0x5E04] = c.reg5e04;
            mch.regs[0x5004] = 1;
            mch.regs[0x4014] = 11;
            // These are the Sandy Bridge bit positions. The Haswell reader finds other numbers in
            // them, which does not matter here because only the rate and tCL are judged.
            mch.regs[0x4000] = 28 << 16 | 11 << 8 | 11 << 4 | 11;
            imc_info r = blank();
            reader(mch.io(), c.cpu_khz, c.ratio, &r);
            EXPECT_EQ(r.freq, c.freq) << c.cpu_khz << " kHz";
            if (c.freq == 0) EXPECT_EQ(r.tCL, 0) << c.cpu_khz << " kHz: refused rate, no timings";
            else EXPECT_NE(r.tCL, 0) << c.cpu_khz << " kHz";
        }
    }
}

TEST(Memctrl, SkylakeAndIceLake)
{
    reg_script mch;
    mch.regs[0x5E00] = 12;          // 12 x 133: DDR4-3200
    mch.regs[0x500C] = 0x00100010;  // channel 0 populated
    mch.regs[0x4072] = 22;
    // The low field serves as both tRCD and tRP, and tRAS starts at bit 8. tCL comes from 0x4072.
    mch.regs[0x4000] = 52 << 8 | 22;
    mch.regs[0x401C] = 0;
    imc_info r = blank();
    get_imc_config_intel_skl(mch.io(), 3600000, 36, &r);
    expect(r, {"DDR4", 3200, 22, 22, 22, 52});
    // The low bits of 0x401C tell the memory type: 0 was read as DDR4 above, and 1 has to turn the
    // same record into DDR3.
    mch.regs[0x401C] = 1;
    get_imc_config_intel_skl(mch.io(), 3600000, 36, &r);
    EXPECT_STREQ(r.type, "DDR3");
    mch.regs[0x5E00] = 2;
    get_imc_config_intel_skl(mch.io(), 3600000, 36, &r);
    EXPECT_EQ(r.freq, 0) << "ratio 2 or below";

    reg_script icl;
    icl.regs[0x5E04] = 0x10000 | 12;   // doubled, 133 MHz steps
    icl.regs[0x5F60] = 100000;
    // With channel 0 empty the reader moves on to 0x4472 and 0x4400. tRAS starts at bit 9 here,
    // one higher than in the Skylake layout.
    icl.regs[0x500C] = 0;              // only channel 1
    icl.regs[0x4472] = 22;
    icl.regs[0x4400] = 52 << 9 | 22;
    get_imc_config_intel_icl(icl.io(), &r);
    expect(r, {"DDR4", 3200, 22, 22, 22, 52});
}

TEST(Memctrl, AlderLakeWithOnlyTheSecondControllerPopulated)
{
    reg_script mch;
    mch.regs[0x5E04] = 1 << 12 | 1 << 8;   // shift 1, 100 MHz steps
    mch.regs[0x5F60] = 100000;
    // The ratio 24 starts at bit 2 of this register: 24 x 100 MHz x 2 = 4800.
    mch.regs[0x5918] = 24 << 2;
    mch.regs[0xD80C] = 0;                   // controller 0: no DIMM
    mch.regs[0x1D80C] = 0x00100010;
    // Controller 0 gets plausible timings too (30 and 60), so a reader that ignores its empty DIMM
    // register gives wrong figures instead of zeros. Controller 1 has the same registers 0x10000
    // higher.
    mch.regs[0xE072] = 30, mch.regs[0xE004] = 30 << 19 | 60 << 10, mch.regs[0xE000] = 30;
    mch.regs[0x1E072] = 40;
    mch.regs[0x1E004] = 39 << 19 | 77 << 10;
    mch.regs[0x1E000] = 39;
    mch.regs[0x1D800] = 1;
    imc_info r = blank();
    get_imc_config_intel_adl(mch.io(), &r);
    expect(r, {"DDR5", 4800, 40, 39, 39, 77});

    mch.regs[0xD80C] = 0xFFFFFFFF;   // reads as all ones: also no DIMM
    // The type code of the populated controller: 1 was DDR5 above, 3 is DDR4.
    mch.regs[0x1D800] = 3;
    get_imc_config_intel_adl(mch.io(), &r);
    expect(r, {"DDR4", 4800, 40, 39, 39, 77});
}

TEST(Memctrl, MeteorLakeSecondHalfOfTheController)
{
    reg_script mch;
    mch.regs[0x13D98] = 2 << 20 | 28 << 12;   // 100 MHz reference, ratio 28
    mch.regs[0xD80C] = 0x00000000;
    // Only the second half reports a DIMM, so the timings must come from 0xE800 and up, 0x800
    // above the registers of the first half.
    mch.regs[0xD810] = 0x00200000;
    mch.regs[0xE872] = 46;
    mch.regs[0xE938] = 45u << 22;
    mch.regs[0xE800] = 45;
    mch.regs[0xE804] = 90 << 13;
    imc_info r = blank();
    get_imc_config_intel_mtl(mch.io(), &r);
    expect(r, {"DDR5", 5600, 46, 45, 45, 90});
    mch.regs[0x13D98] = 10 << 20 | 30 << 12 | 1 << 24;   // 133 MHz reference, doubled
    get_imc_config_intel_mtl(mch.io(), &r);
    // The reference counts as a whole 133 MHz here, not 133.33, so the result is 15960 and not
    // 16000.
    EXPECT_EQ(r.freq, 30 * 133 * 2 * 2);
}

TEST(Memctrl, ZenUmcThroughSmn)
{
    reg_script smn;
    smn.regs[0x50200] = 48;                          // 48 x 66.67: DDR4-3200
    // The second set below tells the fields apart: tCL in the low byte, tRAS at bit 8, tRCD at bit
    // 16, and tRP at bit 16 of the next register.
    smn.regs[0x50204] = 22 << 16 | 52 << 8 | 22;
    smn.regs[0x50208] = 22 << 16;
    imc_info r = blank();
    get_imc_config_amd_zen(smn.io(), 0x8060, &r);
    expect(r, {"DDR4", 3200, 22, 22, 22, 52});

    reg_script zen4;
    zen4.regs[0x50200] = 0;                          // UMC 0 without DIMM
    // The registers of UMC 1 lie 0x100000 above those of UMC 0.
    zen4.regs[0x150200] = 1 << 18 | 3000;            // 2 x 3000: DDR5-6000
    zen4.regs[0x150204] = 38 << 16 | 76 << 8 | 30;
    zen4.regs[0x150208] = 38 << 16;
    get_imc_config_amd_zen(zen4.io(), 0x8210, &r);
    expect(r, {"DDR5", 6000, 30, 38, 38, 76});
    zen4.regs[0x150200] = 150;
    get_imc_config_amd_zen(zen4.io(), 0x8210, &r);
    EXPECT_EQ(r.freq, 0) << "below 200 MT/s";
}

// Runs memctrl_init as a whole over a fake Skylake-type machine: a PCI host bridge that gives the
// window address, the register window in fake physical memory, and the processor's clock and
// ratio. The tests change one of these at a time.
class MemctrlInit : public testing::Test {
protected:
    fake_machine m;
    void SetUp() override
    {
        hw_host_reset();
        phys().clear();
        // imc and ecc_status are globals that outlive a test, so each test starts from an empty
        // record.
        imc = imc_info{"UNK", 0, 0, 0, 0, 0, 0, 0, 0};
        ecc_status = ecc_info{};
        enable_mch_read = true;
        // 3600000 clocks per millisecond with the ratio 36 from MSR 0xCE give the 100 MHz bus
        // clock.
        clks_per_msec = 3600000;
        auto &host = m.add(0, 0, 0, 0x8086, 0x3E30);
        fake_machine::set32(host, 0x48, 0xFED10000);   // window not enabled yet
        m.install();
        std::vector<uint8_t> mch(0x8000, 0);
        auto set = [&](uint32_t off, uint32_t v) { memcpy(&mch[off], &v, 4); };
        set(0x5E00, 12), set(0x500C, 0x10), set(0x4072, 22), set(0x4000, 52 << 8 | 22);
        phys().add(0xFED10000, mch);
        hw_host().msrs[0xCE] = 36 << 8;
    }
    // These globals are shared with the other tests of the program, which must not find this
    // processor in them.
    void TearDown() override
    {
        clks_per_msec = 0;
        cpuid_info = cpuid_info_t{};
    }
    // The processor, by vendor and CPUID signature, with a brand text.
    static void cpu(const char *vendor, uint32_t version)
    {
        cpuid_info = cpuid_info_t{};
        memcpy(cpuid_info.vendor_id, vendor, 12);
        cpuid_info.version = version;
        cpuid_info.max_xcpuid = 0x80000008;
    }
};

TEST_F(MemctrlInit, ReaderOfTheFamilyWithTheWindowEnabledFirst)
{
    cpu("GenuineIntel", 0x000906EA);   // Coffee Lake: family code 0x1070
    memctrl_init();
    // SetUp left bit 0 clear, so finding it set shows that memctrl_init switched the window on.
    EXPECT_EQ(fake_machine::get32(m.devs[{0, 0, 0}], 0x48) & 1, 1u);
    EXPECT_EQ(imc.freq, 3200);
    EXPECT_EQ(imc.tCL, 22);
    EXPECT_EQ(imc.family, 0x1070) << "the family code stays";
    EXPECT_EQ(ecc_status.enabled, 0);
}

TEST_F(MemctrlInit, NothingWithoutReadingOrAWindowBelow4GiB)
{
    cpu("GenuineIntel", 0x000906EA);
    enable_mch_read = false;
    memctrl_init();
    EXPECT_EQ(imc.freq, 0) << "nomch";
    enable_mch_read = true;
    // Register 0x4C holds the upper half of the window address, which becomes 0x1FED10000.
    fake_machine::set32(m.devs[{0, 0, 0}], 0x4C, 0x1);   // window above 4 GiB
    memctrl_init();
    EXPECT_EQ(imc.freq, 0);
    cpu("GenuineIntel", 0x00050654);   // Skylake-SP: a family without a reader
    // The window is back below 4 GiB, so that the missing reader alone accounts for the rate of 0.
    fake_machine::set32(m.devs[{0, 0, 0}], 0x4C, 0);
    memctrl_init();
    EXPECT_EQ(imc.freq, 0);
}

TEST_F(MemctrlInit, AZeroTimingDropsTheLine)
{
    cpu("GenuineIntel", 0x000506E3);   // Skylake: 0x1060
    uint32_t zero = 52 << 8;   // tRCD = tRP = 0
    memcpy(phys().at(0xFED10000 + 0x4000, 4), &zero, 4);
    memctrl_init();
    // tCL has its own register and survives. The rate of 0 is what marks the whole reading as
    // unusable.
    EXPECT_EQ(imc.tCL, 22);
    EXPECT_EQ(imc.freq, 0);
}

TEST_F(MemctrlInit, ZenNeedsAnAmdHostBridgeAndPollsEccWhereItIsOn)
{
    cpu("AuthenticAMD", 0x00800F11);   // Zen: 0x8060
    m.smn[0x50200] = 48;
    m.smn[0x50204] = 22 << 16 | 52 << 8 | 22;
    m.smn[0x50208] = 22 << 16;
    m.smn[0x50DF4] = 1u << 30;
    memctrl_init();
    EXPECT_EQ(imc.freq, 0) << "SMN offsets of an Intel host bridge are its own registers";
    EXPECT_TRUE(m.smn_writes.empty());

    // Takes the place of the Intel bridge at 0:0.0. The SMN registers were there from the start,
    // so the vendor makes the difference.
    m.add(0, 0, 0, 0x1022, 0x1480);
    memctrl_init();
    EXPECT_EQ(imc.freq, 3200);
    EXPECT_EQ(ecc_status.enabled, 1) << "the UMC reports ECC enabled";
    // ECC is judged afresh on each memctrl_init: with bit 30 clear, the earlier 1 must not remain.
    m.smn[0x50DF4] = 0;
    memctrl_init();
    EXPECT_EQ(ecc_status.enabled, 0);
}

// Polls made-up MCA banks: status and address come from MSRs, the error counter from the SMN
// registers, and MSR writes are recorded in msr_writes.
class Ecc : public testing::Test {
protected:
    reg_script smn;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    void SetUp() override
    {
        hw_host_reset();
        ecc_reports.clear();
        ecc_status = ecc_info{};
        ecc_status.enabled = 1;
        hw_host().msr_write = [this](uint32_t msr, uint64_t v) { msr_writes.push_back({msr, v}); };
    }
};

TEST_F(Ecc, CorrectedErrorIsReportedAndTheBankCleared)
{
    const uint32_t bank1 = 0xC00020F1 + 16;
    // Bit 63 marks the bank as valid and bit 46 the error as corrected. The 0x2A at bit 32 comes
    // back as the status.
    hw_host().msrs[bank1] = 1ull << 63 | 1ull << 46 | 0x2Aull << 32 | 0x9F;
    // The top byte says that the lowest 6 address bits are not valid: 0x12345678F becomes
    // 0x123456780, split into 0x1 and 0x23456780.
    hw_host().msrs[bank1 + 1] = 6ull << 56 | 0x12345678FULL;
    smn.regs[0x150D84] = 5;
    poll_ecc_amd_zen(smn.io(), 0x8060, record_ecc_report);
    ASSERT_EQ(ecc_reports.size(), 1u);
    const ecc_info &e = ecc_reports[0];
    EXPECT_EQ(e.err_type, 1u);
    EXPECT_EQ(e.status, 0x2A);
    EXPECT_EQ(e.channel, 1);
    EXPECT_EQ(e.addr_low, 0x23456780u) << "bits below the valid one cleared";
    EXPECT_EQ(e.addr_high, 0x1u);
    EXPECT_EQ(e.count, 5u);
    ASSERT_EQ(msr_writes.size(), 1u);
    EXPECT_EQ(msr_writes[0].first, bank1);
    EXPECT_EQ(msr_writes[0].second, 0u) << "MCA status registers take only 0";
    EXPECT_EQ(smn.written_to(0x150D84), std::vector<uint32_t>{0});
    // The callback gets the filled record first. The global one is then emptied for the next poll,
    // but keeps enabled, without which polling would stop.
    EXPECT_EQ(ecc_status.count, 0u) << "the record is cleared";
    EXPECT_EQ(ecc_status.enabled, 1);
}

TEST_F(Ecc, BanksByFamilyKindsAndTheLeastCount)
{
    struct {
        uint16_t family;
        uint32_t status_msr;
        int banks;
    } cases[] = {{0x8060, 0xC00020F1, 2}, {0x8100, 0xC00020F1, 4}, {0x8080, 0xC00020F1, 4}, {0x8210, 0xC0002151, 2}};
    for (auto &c : cases) {
        hw_host_reset();
        hw_host().msr_write = [this](uint32_t msr, uint64_t v) { msr_writes.push_back({msr, v}); };
        ecc_reports.clear();
        // Four banks hold an error for every family, so polling too many of them shows as extra
        // reports. Bit 45 marks the error as uncorrected.
        for (int b = 0; b < 4; b++) hw_host().msrs[c.status_msr + 16 * b] = 1ull << 63 | 1ull << 45;
        poll_ecc_amd_zen(smn.io(), c.family, record_ecc_report);
        ASSERT_EQ((int)ecc_reports.size(), c.banks) << std::hex << c.family;
        EXPECT_EQ(ecc_reports[0].err_type, 2u) << "uncorrected";
        EXPECT_EQ(ecc_reports[0].count, 1u) << "a counter of 0 still counts the error";
    }
    hw_host_reset();
    ecc_reports.clear();
    // No msr_write hook is installed after this reset, so the clearing is looked for in msrs
    // itself.
    hw_host().msrs[0xC00020F1] = 1ull << 63;
    poll_ecc_amd_zen(smn.io(), 0x8060, nullptr);
    EXPECT_TRUE(ecc_reports.empty()) << "reporting off";
    EXPECT_EQ(hw_host().msrs[0xC00020F1], 0u) << "still cleared";
}

TEST_F(Ecc, PollingDoesNothingUnlessEnabled)
{
    imc.family = 0x8060;
    // A valid error is waiting and the family is known, so that enabled = 0 is what keeps the poll
    // from touching the bank.
    hw_host().msrs[0xC00020F1] = 1ull << 63 | 1ull << 46;
    ecc_status.enabled = 0;
    memctrl_poll_ecc(record_ecc_report);
    EXPECT_TRUE(ecc_reports.empty());
    EXPECT_TRUE(msr_writes.empty());
}

}  // namespace
