// CPU temperatures from scripted MSRs, PCI functions and SMN registers, and
// the DDR5 module temperature from a scripted SPD hub.
#include <gtest/gtest.h>

#include <string.h>

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/smbus.h"
#include "hwinfo/spd.h"
#include "hwinfo/temperature.h"
#include "platform/quirks.h"
#include "platform/timers.h"
#include "smbus_model.h"
#include "support/hw_host.h"
#include "world.h"

namespace {

// Fixture on which each test begins with an empty PCI machine, cleared CPU identification, and
// tjmax and offset at 0. A test describes a CPU with cpu(), places register values, and calls
// cpu_temp_init() where the set-up matters. get_cpu_temp() depends on the cpu_tjmax and
// cpu_temp_offset left behind, so a test may also set these by hand.
class Temperature : public testing::Test {
protected:
    fake_machine m;
    int msr_reads = 0;
    void SetUp() override
    {
        hw_host_reset();
        cpuid_info = cpuid_info_t{};
        cpu_tjmax = 0;
        cpu_temp_offset = 0;
        enable_temp_cpu = true;
        quirk = quirk_t{};
        // Counts and refuses the reads that reach it. Values placed in hw_host().msrs are still
        // expected back, so the count stands for MSRs no test has provided.
        hw_host().msr_read = [this](uint32_t, uint64_t &) {
            msr_reads++;
            return false;
        };
        m.install();
    }
    void cpu(const char *vendor, uint32_t version, uint32_t max_leaf, uint32_t leaf6)
    {
        // Exactly 12 bytes and no terminator, so a vendor string must have the full 12 characters.
        memcpy(cpuid_info.vendor_id, vendor, 12);
        cpuid_info.version = version;
        cpuid_info.max_cpuid = max_leaf;
        // Bit 0 announces the Intel digital sensor: 1 gives a reading, 4 does not.
        cpuid_info.dts_pmp = leaf6;
    }
};

TEST_F(Temperature, IntelTargetAndReadout)
{
    struct {
        uint32_t target, version;
        int32_t tjmax;
    } cases[] = {
        {130, 0x000906EA, 100},   // an implausible target: 100
        {95, 0x000906EA, 95},
        {40, 0x000906EA, 100},
        {95, 0x000006E8, 100},    // by model
        {95, 0x000106C2, 90},     // Atom of family code 0x4020
        {95, 0x00030661, 100},    // 0x4050
    };
    for (auto &c : cases) {
        // Run again for each case, so that a tjmax left by the previous one cannot pass for this
        // one's.
        SetUp();
        cpu("GenuineIntel", c.version, 0x16, 1);
        // The target sits from bit 16 up: 95 is stored as 0x5F0000. The last three rows carry a
        // target of 95 too; where they expect 100 or 90, the model decides instead.
        hw_host().msrs[0x1A2] = (uint64_t)c.target << 16;
        cpu_temp_init();
        EXPECT_EQ(cpu_tjmax, c.tjmax) << c.target;
    }
    // The readout counts degrees below tjmax from bit 16 up: 100 - 35 = 65. Bit 31 marks the
    // reading as valid.
    hw_host().msrs[0x19C] = 35 << 16 | 0x88000000u;
    cpu_tjmax = 100;
    EXPECT_EQ(get_cpu_temp(), 65);
}

TEST_F(Temperature, NoSensorNoReading)
{
    cpu("GenuineIntel", 0x000906EA, 0x16, 4);   // thermal interrupt bits, no sensor (QEMU)
    cpu_temp_init();
    EXPECT_EQ(get_cpu_temp(), TEMP_INVALID);
    EXPECT_EQ(msr_reads, 0) << "an MSR the CPU does not have would fault";

    cpu("AuthenticAMD", 0x00800F12, 0x10, 0);   // Zen, but no AMD host bridge
    // An Intel device at 0:0.0, so the SMN window must not be used although the CPU is a Zen.
    m.add(0, 0, 0, 0x8086, 0x1237);
    cpu_temp_init();
    EXPECT_EQ(get_cpu_temp(), TEMP_INVALID);
    EXPECT_TRUE(m.smn_writes.empty());

    cpu("AuthenticAMD", 0x00000F48, 0x01, 0);   // K8: no northbridge function
    EXPECT_EQ(get_cpu_temp(), TEMP_INVALID);

    // This CPU has a sensor, so a tjmax still at 0 shows that the switch is tested before any
    // set-up.
    enable_temp_cpu = false;
    cpu("GenuineIntel", 0x000906EA, 0x16, 1);
    cpu_temp_init();
    EXPECT_EQ(cpu_tjmax, 0) << "switched off: no set-up";
}

TEST_F(Temperature, AmdZenSmnAndTheRangeOffset)
{
    m.add(0, 0, 0, 0x1022, 0x1480);
    cpu("AuthenticAMD", 0x00800F12, 0x10, 0);
    // The reading starts at bit 21 in eighths of a degree: 0x0A000000 >> 21 is 0x50, or 80, and 80
    // / 8 = 10.
    m.smn[0x59800] = 0x0A000000;
    cpu_temp_init();
    EXPECT_EQ(cpu_temp_offset, 0);
    EXPECT_EQ(get_cpu_temp(), 10);   // 0x50 x 0.125

    // Cleared so that the -49 below can only come from this cpu_temp_init().
    cpu_temp_offset = 0;
    m.smn[0x59800] = 0x3E000000 | 1u << 19;   // extended range
    cpu_temp_init();
    EXPECT_EQ(cpu_temp_offset, -49);
    EXPECT_EQ(get_cpu_temp(), 13);   // 496 / 8 - 49
    // 80 / 8 - 49 = -39, with the offset kept from the set-up above.
    m.smn[0x59800] = 0x0A000000 | 1u << 19;
    EXPECT_EQ(get_cpu_temp(), TEMP_INVALID) << "0 or below is no reading";
}

TEST_F(Temperature, OlderAmdNorthbridgeSensors)
{
    auto &nb = m.add(0, 0x18, 3, 0x1022, 0x1103);
    // K8 keeps the reading from bit 16 up, biased by 49: 80 - 49 = 31, and 52 once the offset of
    // 21 is added.
    fake_machine::set32(nb, 0xE4, 0x50 << 16);
    cpu("AuthenticAMD", 0x00000F48, 0x01, 0);   // K8
    EXPECT_EQ(get_cpu_temp(), 0x50 - 49);
    cpu_temp_offset = 21;
    EXPECT_EQ(get_cpu_temp(), 0x50 - 49 + 21);

    // Family 10h gives whole degrees from bit 24 up. The offset of 21 is still set, and the
    // expected 45 shows that it is not added here.
    fake_machine::set32(nb, 0xA4, 45u << 24);
    cpu("AuthenticAMD", 0x00100F42, 0x05, 0);   // family 10h
    EXPECT_EQ(get_cpu_temp(), 45);
}

TEST_F(Temperature, Ddr5ModuleSensor)
{
    smbus_model bus;
    // The hub of slot 2 answers at 0x50 + 2.
    smbus_model::device &hub = bus.add(0x52, smbus_model::HUB);
    // Register 49 is the low byte and 50 the high one. The two lowest bits are not part of the
    // value: 0x0190 >> 2 = 100 quarters, which is 25 degrees.
    hub.regs[49] = 0x90;
    hub.regs[50] = 0x01;
    smbus = smbus_controller{0x80867A23, 0xEFA0, 0, 0x1F, 4, 0, 0xFF, 0xFF, 0x22, bus.io()};
    clks_per_msec = 1000;
    ram_slot_info[2] = ram_slot_desc{2, 0, 1, 1};
    dmi_memory_device_type = 0x22;
    EXPECT_EQ(get_ram_temp(2), 25);   // 0x0190: 100 quarters
    hub.regs[49] = 0, hub.regs[50] = 0;
    EXPECT_EQ(get_ram_temp(2), TEMP_INVALID) << "a raw 0 is no reading";
    ram_slot_info[2].has_hub = 0;
    EXPECT_EQ(get_ram_temp(2), TEMP_INVALID);
    ram_slot_info[2].has_hub = 1;
    dmi_memory_device_type = 0x1A;
    // For DDR4 the answer must come without any bus traffic, hence the same transfer count
    // afterwards.
    size_t before = bus.transfers.size();
    EXPECT_EQ(get_ram_temp(2), TEMP_INVALID) << "DDR4";
    EXPECT_EQ(bus.transfers.size(), before);
    EXPECT_EQ(get_ram_temp(9), TEMP_INVALID);
    // SetUp() does not clear these globals. The controller also holds an io made from the local
    // bus, which ends with this test.
    clks_per_msec = 0;
    ram_slot_info[2] = ram_slot_desc{};
    dmi_memory_device_type = 0;
    smbus = smbus_controller{};
}

TEST_F(Temperature, CentaurMsrs)
{
    cpu("CentaurHauls", 0x000006F2, 0x0A, 0);
    // The high byte is noise that must be masked off to leave 47.
    hw_host().msrs[0x1423] = 0xAB000000 | 47;
    EXPECT_EQ(get_cpu_temp(), 47);
    cpu("CentaurHauls", 0x000006A9, 0x0A, 0);
    hw_host().msrs[0x1169] = 52;
    EXPECT_EQ(get_cpu_temp(), 52);
    // Both MSRs still hold values, but this model reads neither.
    cpu("CentaurHauls", 0x00000691, 0x0A, 0);
    EXPECT_EQ(get_cpu_temp(), TEMP_INVALID);
}

}  // namespace
