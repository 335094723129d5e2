// PCI configuration mechanisms over a scripted configuration space, and
// addresses for unassigned memory BARs.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <tuple>

#include "boot/boot_params.h"
#include "fakes.h"
#include "hwinfo/cpuid.h"
#include "platform/acpi.h"
#include "platform/pci.h"
#include "platform/pmem.h"
#include "support/hw_host.h"

namespace {

// Tests start with an empty port log, empty fake physical memory, no configuration mechanism and a
// fixed RAM map. They then let pci_init pick the mechanism or set pci_config_type directly, and
// check the port log or the bytes of the fake configuration space.
class Pci : public ::testing::Test {
protected:
    boot_params bp{};
    fake_pci pci;
    void SetUp() override
    {
        hw_host_reset();
        phys().clear();
        bp = {};
        boot_params_addr = (uintptr_t)&bp;
        cpuid_info = {};
        acpi_config = {};
        pci_config_type = 0;
        num_mmio_allocs = 0;
        // Segments are page numbers with an exclusive end: 0x80000 pages of 4 KiB end at 2 GiB,
        // and the third segment runs from 4 to 6 GiB.
        pm_map[0] = {0, 0x9F};
        pm_map[1] = {0x100, 0x80000};   // RAM up to 2 GiB
        pm_map[2] = {0x100000, 0x180000};
        pm_map_size = 3;
    }
    // Puts a host bridge at 0:0.0 and selects mechanism one by hand, so no probe runs before the
    // test's own accesses.
    void mech1()
    {
        pci.add(0, 0, 0, 0x8086, 0x1234, 0, 0x0600);
        pci.install();
        pci_config_type = 1;
    }
};

TEST_F(Pci, UefiBootUsesMechanismOneWithoutProbing)
{
    bp.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
    pci_init();
    EXPECT_EQ(pci_config_type, 1);
    EXPECT_TRUE(hw_host().log.empty());
}

TEST_F(Pci, ProbesMechanismOneAndRestoresThePorts)
{
    pci.add(0, 0, 0, 0x8086, 0x1234, 0, 0x0600);
    pci.install();
    pci.addr = 0x12345678;
    pci_init();
    EXPECT_EQ(pci_config_type, 1);
    EXPECT_EQ(pci.addr, 0x12345678u) << "port 0xCF8 restored";
}

TEST_F(Pci, NoPciAnswersAllOnes)
{
    pci_init();
    EXPECT_EQ(pci_config_type, 0);
    hw_host().log.clear();
    EXPECT_EQ(pci_config_read8(0, 0, 0, 0), 0xFF);
    EXPECT_EQ(pci_config_read16(0, 0, 0, 0), 0xFFFF);
    EXPECT_EQ(pci_config_read32(0, 0, 0, 0), 0xFFFFFFFFu);
    pci_config_write32(0, 0, 0, 0x10, 0);
    EXPECT_TRUE(hw_host().log.empty()) << "no port is touched without PCI";
}

TEST_F(Pci, MechanismOneAddressIncludesExtendedRegisterBits)
{
    pci.install();
    pci_config_type = 1;
    pci_config_read8(1, 2, 3, 0x105);
    ASSERT_GE(hw_host().log.size(), 2u);
    EXPECT_EQ(hw_host().log[0].port, 0xCF8);
    // Enable bit 31, extended register bits 0x1 at bit 24, bus 1 at bit 16, device 2 at bit 11,
    // function 3 at bit 8, then dword offset 0x04.
    EXPECT_EQ(hw_host().log[0].value, 0x81011304u);
    EXPECT_EQ(hw_host().log[1].port, 0xCFD) << "byte 1 of the dword";
}

TEST_F(Pci, MechanismTwoOpensAndClosesTheWindow)
{
    pci_config_type = 2;
    pci_config_read16(3, 5, 1, 0x42);
    std::vector<std::tuple<bool, uint16_t, uint32_t>> seq;
    for (auto &a : hw_host().log) seq.push_back({a.write, a.port, a.write ? a.value : 0});
    // 0xF2 is the key 0xF0 plus function 1 shifted left by one, 3 is the bus, and the data port is
    // 0xC000 + (5 << 8) + 0x42. The last write closes the window, so ports from 0xC000 up stop
    // reaching configuration space.
    std::vector<std::tuple<bool, uint16_t, uint32_t>> want = {
        {true, 0xCF8, 0xF2}, {true, 0xCFA, 3}, {false, 0xC542, 0}, {true, 0xCF8, 0}};
    EXPECT_EQ(seq, want);
}

TEST_F(Pci, ReadsAndWritesThroughMechanismOne)
{
    mech1();
    auto &dev = pci.add(0, 3, 0, 0x1022, 0x7801);
    // Little-endian, so 0x40 holds 0xDD, 0x41 0xCC, 0x42 0xBB and 0x43 0xAA; the byte write to
    // 0x41 must leave the other three alone.
    fake_pci::set32(dev, 0x40, 0xAABBCCDD);
    EXPECT_EQ(pci_config_read16(0, 3, 0, 0), 0x1022);
    EXPECT_EQ(pci_config_read8(0, 3, 0, 0x42), 0xBB);
    EXPECT_EQ(pci_config_read16(0, 3, 0, 0x42), 0xAABB);
    pci_config_write8(0, 3, 0, 0x41, 0x11);
    EXPECT_EQ(pci_config_read32(0, 3, 0, 0x40), 0xAABB11DDu);
}

TEST_F(Pci, SmnGoesThroughTheHostBridge)
{
    mech1();
    amd_smn_write(0x50200, 0x1234);
    EXPECT_EQ(fake_pci::get32(pci.devs[{0, 0, 0}], 0x60), 0x50200u);
    EXPECT_EQ(fake_pci::get32(pci.devs[{0, 0, 0}], 0x64), 0x1234u);
    // Register 0x64 is plain storage in the fake, so it still returns the value written for
    // 0x50200; the new address in 0x60 proves the read selected its own register.
    EXPECT_EQ(amd_smn_read(0x50204), 0x1234u);
    EXPECT_EQ(fake_pci::get32(pci.devs[{0, 0, 0}], 0x60), 0x50204u);
}

TEST_F(Pci, AllocTakesTheHighestFreeRangeBelowTheApics)
{
    mech1();
    pm_map_size = 2;   // RAM below 4 GiB ends at 2 GiB
    auto &xhci = pci.add(0, 20, 0, 0x8086, 0xA36D);
    fake_pci::set32(xhci, 0x10, 0x4);   // 64-bit memory BAR, unassigned
    // A stale upper half would put the BAR above 4 GiB, however good the lower half is.
    fake_pci::set32(xhci, 0x14, 0xDEAD);
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0x10000), 0xFEBF0000u);
    EXPECT_EQ(fake_pci::get32(xhci, 0x10), 0xFEBF0000u);
    EXPECT_EQ(fake_pci::get32(xhci, 0x14), 0u) << "upper half of a 64-bit BAR cleared";
    // The next request must avoid the first one.
    auto &ehci = pci.add(0, 26, 0, 0x8086, 0x1C2D);
    EXPECT_EQ(pci_alloc_mmio(0, 26, 0, 0x10, 0x10000), 0xFEBE0000u);
    EXPECT_EQ(fake_pci::get32(ehci, 0x10), 0xFEBE0000u);
}

TEST_F(Pci, AllocAvoidsAssignedBarsAndBridgeWindows)
{
    mech1();
    auto &gpu = pci.add(0, 2, 0, 0x8086, 0x0412);
    fake_pci::set32(gpu, 0x10, 0xFEBF0000);   // lowest set bit 64 KiB
    auto &bridge = pci.add(0, 28, 0, 0x8086, 0x8C10, 0x01, 0x0604);
    // The register's upper 12 bits are address bits 31 to 20: base 0xFD00 gives 0xFD000000, and
    // limit 0xFEB0 covers its whole last megabyte.
    bridge[0x20] = 0x00; bridge[0x21] = 0xFD;   // memory window 0xFD000000..
    bridge[0x22] = 0xB0; bridge[0x23] = 0xFE;   // ..0xFEBFFFFF
    bridge[0x24] = 0xF1; bridge[0x25] = 0xFF;   // prefetchable window closed (base > limit)
    auto &dev = pci.add(0, 31, 3, 0x8086, 0x8C22);
    (void)dev;
    EXPECT_EQ(pci_alloc_mmio(0, 31, 3, 0x10, 0x1000), 0xFCFFF000u);
}

TEST_F(Pci, AllocAvoidsTheEcamWindow)
{
    mech1();
    auto mcfg = acpi_header("MCFG", 1);
    mcfg.resize(44, 0);
    append64(mcfg, 0xF0000000);
    // Segment 0, buses 0 to 0xFF, then four reserved bytes. At 1 MiB a bus the window is 256 MiB
    // long.
    mcfg.insert(mcfg.end(), {0, 0, 0, 0xFF, 0, 0, 0, 0});
    acpi_finish(mcfg);
    phys().add(0x7FFE0000, mcfg);
    acpi_config.mcfg_addr = 0x7FFE0000;
    pci.add(0, 20, 0, 0x8086, 0xA36D);
    // 0xF0000000..0xFFFFFFFF holds the configuration window: below it.
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0x100000), 0xEFF00000u);
}

TEST_F(Pci, AllocRefusals)
{
    mech1();
    pci.add(0, 20, 0, 0x8086, 0xA36D);
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0x3000), 0u) << "not a power of two";
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0), 0u);
    // All eight succeed, so the two refused requests above took no slot.
    for (int i = 0; i < 8; i++) EXPECT_NE(pci_alloc_mmio(0, 20, 0, 0x10, 0x1000), 0u) << i;
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0x1000), 0u) << "a ninth allocation";
    // Without this the full list would refuse the next request, and the RAM check would not be
    // tested.
    num_mmio_allocs = 0;
    pm_map[1] = {0x100, 0xFEC00};   // RAM reaching the APIC area
    pm_map_size = 2;
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0x1000), 0u);
}

TEST_F(Pci, AllocFailsWhenNothingFitsAboveRam)
{
    mech1();
    // RAM ends at 0xFEB00000, leaving exactly 1 MiB below the APICs; the bridge window then covers
    // that last gap.
    pm_map[1] = {0x100, 0xFEB00};
    pm_map_size = 2;
    auto &bridge = pci.add(0, 28, 0, 0x8086, 0x8C10, 0x01, 0x0604);
    bridge[0x20] = 0x00; bridge[0x21] = 0xFE;
    bridge[0x22] = 0xB0; bridge[0x23] = 0xFE;   // 0xFE000000..0xFEBFFFFF taken
    bridge[0x24] = 0xF1; bridge[0x25] = 0xFF;
    pci.add(0, 20, 0, 0x8086, 0xA36D);
    EXPECT_EQ(pci_alloc_mmio(0, 20, 0, 0x10, 0x100000), 0u);
}

}  // namespace
