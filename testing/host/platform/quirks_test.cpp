// Platform quirks recognised from scripted PCI IDs and CPUID values.
#include <gtest/gtest.h>

#include <string.h>

#include "config/options.h"
#include "fakes.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/temperature.h"
#include "platform/pci.h"
#include "platform/quirks.h"

namespace {

// quirks_init matches the scripted PCI IDs and CPUID values and fills in quirk; some corrections
// are made there, others wait in quirk.process. The tests call process themselves, so they can
// tell the two stages apart.
class Quirks : public ::testing::Test {
protected:
    fake_pci pci;
    std::array<uint8_t, 256> *root = nullptr;

    void SetUp() override
    {
        hw_host_reset();
        phys().clear();
        cpuid_info = {};
        l1_cache = l2_cache = l3_cache = 0;
        enable_temp_cpu = true;
        cpu_temp_offset = 0;
        pci_config_type = 1;
        pci.install();
    }
    void root_bridge(uint16_t vid, uint16_t did, uint16_t sub_vid = 0, uint16_t sub_did = 0)
    {
        // The subsystem vendor and device IDs follow at 0x2C to 0x2F, low byte first.
        root = &pci.add(0, 0, 0, vid, did, 0, 0x0600);
        (*root)[0x2C] = (uint8_t)sub_vid; (*root)[0x2D] = (uint8_t)(sub_vid >> 8);
        (*root)[0x2E] = (uint8_t)sub_did; (*root)[0x2F] = (uint8_t)(sub_did >> 8);
    }
    void amd(uint32_t version, const char *brand)
    {
        // 13 bytes: the twelve letters and the terminating zero.
        memcpy(cpuid_info.vendor_id, "AuthenticAMD", 13);
        cpuid_info.version = version;
        // strncpy fills the rest of the 48 bytes with zeros, so a short brand keeps no tail of a
        // longer one.
        strncpy(cpuid_info.brand_id, brand, 48);
    }
};

TEST_F(Quirks, NoneOnAnOrdinaryBoard)
{
    root_bridge(0x8086, 0x3E30);
    quirks_init();
    EXPECT_EQ(quirk.id, 0u);
    EXPECT_EQ(quirk.flags, QUIRK_NONE);
    EXPECT_EQ(quirk.process, nullptr);
    EXPECT_EQ(quirk.root_vid, 0x8086);
    EXPECT_EQ(quirk.root_did, 0x3E30);
}

TEST_F(Quirks, IchSmbusUnhide)
{
    root_bridge(0x8086, 0x2570);
    auto &lpc = pci.add(0, 31, 0, 0x8086, 0x24D0);
    // Other bits are set besides bit 19, to show that process changes that one bit and keeps 0xF1.
    fake_pci::set32(lpc, 0xF0, 0x000800F1);
    quirks_init();
    EXPECT_EQ(quirk.id, 13u);
    EXPECT_EQ(quirk.flags, QUIRK_NONE | QUIRK_BEFORE_SPD);
    ASSERT_NE(quirk.process, nullptr);
    quirk.process();
    EXPECT_EQ(fake_pci::get32(lpc, 0xF0), 0x000000F1u) << "bit 19 cleared";
}

TEST_F(Quirks, SupermicroBroadwellServerRunsOnOneCpu)
{
    root_bridge(0x8086, 0x6F00, 0x15D9, 0x0832);
    quirks_init();
    EXPECT_EQ(quirk.id, 3u);
    EXPECT_TRUE(quirk.flags & QUIRK_NO_SMP);
}

TEST_F(Quirks, DualCacheZen4)
{
    root_bridge(0x1022, 0x14D8);
    amd(0x00A60F12, "AMD Ryzen 9 7950X3D 16-Core Processor");
    // 196608 KiB is 192 MiB, which counts the larger 96 MiB cache for both dies. One die has 32
    // MiB, so the right sum is 128 MiB, or 131072 KiB. quirks_init corrects it without a call to
    // process.
    l3_cache = 196608;
    quirks_init();
    EXPECT_EQ(quirk.id, 8u);
    EXPECT_EQ(quirk.flags, QUIRK_NONE | QUIRK_BEFORE_TEMP | QUIRK_L3_FIXED);
    EXPECT_EQ(l3_cache, 131072);
}

TEST_F(Quirks, DualCacheBrandMustEndAfterTheName)
{
    root_bridge(0x1022, 0x14D8);
    // One more letter makes it a different name: the general Zen quirk 7 applies and the L3 size
    // stays. A space or the end of the string after the name is accepted.
    amd(0x00A60F12, "AMD Ryzen 9 7950X3DX");
    l3_cache = 196608;
    quirks_init();
    EXPECT_EQ(quirk.id, 7u);
    EXPECT_EQ(l3_cache, 196608);
    SetUp();
    root_bridge(0x1022, 0x14D8);
    amd(0x00A60F12, "AMD Ryzen 9 7950X3D");
    l3_cache = 196608;
    quirks_init();
    EXPECT_EQ(quirk.id, 8u);
}

TEST_F(Quirks, ZenTemperatureOffset)
{
    root_bridge(0x1022, 0x1450);
    // Base family 0xF plus extended family 0x8 makes family 17h.
    amd(0x00800F11, "AMD Ryzen 7 1800X Eight-Core Processor");
    quirks_init();
    EXPECT_EQ(quirk.id, 7u);
    ASSERT_NE(quirk.process, nullptr);
    EXPECT_EQ(cpu_temp_offset, 0) << "applied only when the temperature set-up runs";
    quirk.process();
    EXPECT_EQ(cpu_temp_offset, -20);
}

TEST_F(Quirks, EarlyK8WithoutSensor)
{
    root_bridge(0x10DE, 0x005E);
    amd(0x00000F40, "AMD Athlon(tm) 64 Processor 3200+");
    quirks_init();
    EXPECT_EQ(quirk.id, 4u);
    quirk.process();
    EXPECT_FALSE(enable_temp_cpu);
}

TEST_F(Quirks, Family10hEarlySteppingSwitchesTemperatureOff)
{
    root_bridge(0x1022, 0x9600);
    amd(0x00100F22, "AMD Phenom(tm) 9600 Quad-Core Processor");
    cpuid_info.ext_ebx = 0x10000000;   // package type 1: the northbridge decides
    auto &nb = pci.add(0, 0x18, 2, 0x1022, 0x1202);
    fake_pci::set32(nb, 0x94, 0);
    quirks_init();
    EXPECT_EQ(quirk.id, 6u);
    fake_pci::set32(nb, 0x94, 0x100);
    // Bit 8 of the northbridge register is now set, which lifts the quirk. The second run must
    // also clear the id left by the first.
    quirks_init();
    EXPECT_EQ(quirk.id, 0u);
}

TEST_F(Quirks, AliChipsetCacheSize)
{
    root_bridge(0x10B9, 0x1541);
    (*root)[0x42] = 1;
    (*root)[0x41] = 0x04;   // code 1: 512 KiB
    l2_cache = 0;
    quirks_init();
    EXPECT_EQ(quirk.id, 2u);
    EXPECT_TRUE(quirk.flags & QUIRK_BEFORE_BENCH);
    // The cache level is chosen when process runs, not in quirks_init: l2_cache is 0 on the first
    // call and 512 on the second, so the same function fills a different level.
    quirk.process();
    EXPECT_EQ(l2_cache, 512);
    l3_cache = 0;
    quirk.process();
    EXPECT_EQ(l3_cache, 512) << "a known L2 sends the size to L3";
}

TEST_F(Quirks, ViaUsb2Setup)
{
    root_bridge(0x1106, 0x3188);
    // The root bridge identifies the board, but process writes to this USB controller.
    auto &ehci = pci.add(0, 16, 4, 0x1106, 0x3104);
    quirks_init();
    EXPECT_EQ(quirk.id, 12u);
    EXPECT_TRUE(quirk.flags & QUIRK_BEFORE_USB);
    quirk.process();
    EXPECT_EQ(ehci[0x4B], 0x20);
}

}  // namespace
