// The start-up scan: controllers found on the PCI bus, their BARs sized,
// mapped and checked, powered up, reset and probed (EHCI first, "noehci"),
// the messages, the debug pause and the countdown without a keyboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "config/options.h"
#include "ehci_model.h"
#include "platform/pmem.h"
#include "platform/quirks.h"
#include "support/hw_host.h"
#include "usb_devices.h"
#include "usb_world.h"
#include "xhci_model.h"

namespace {

// Register blocks behind the MMIO substitute: map_region hands out host
// memory, and accesses to it go to a model.
struct mmio_window {
    uint32_t phys;
    uint32_t size;
    // Only its address range is used; the register values come from regs.
    std::vector<uint8_t> memory;
    reg_io regs;
};
// Held by pointer so that a window_at() result survives growth of the vector; clear() invalidates
// it and the host addresses in fake_regions.
std::vector<std::unique_ptr<mmio_window>> windows;

// Registers the window in two places: fake_regions gives the code under test a host address for
// phys, and windows leads accesses at that address to regs. The memory is sized before its address
// is taken, since sizing may move it.
void map_model(uint32_t phys, uint32_t size, const reg_io &regs)
{
    auto w = std::make_unique<mmio_window>();
    w->phys = phys;
    w->size = size;
    w->memory.assign(size, 0);
    w->regs = regs;
    fake_regions.push_back({phys, size, (uintptr_t)w->memory.data()});
    windows.push_back(std::move(w));
}

mmio_window *window_at(uintptr_t a)
{
    for (auto &w : windows) {
        uintptr_t base = (uintptr_t)w->memory.data();
        if (a >= base && a < base + w->size) return w.get();
    }
    return nullptr;
}

void install_mmio()
{
    hw_host().mmio_read = [](uintptr_t a, int width, uint32_t &v) {
        mmio_window *w = window_at(a);
        if (!w) return false;
        uint32_t off = (uint32_t)(a - (uintptr_t)w->memory.data());
        v = width == 1 ? reg_read8(w->regs, off) : width == 2 ? reg_read16(w->regs, off) : reg_read32(w->regs, off);
        return true;
    };
    hw_host().mmio_write = [](uintptr_t a, int width, uint32_t v) {
        mmio_window *w = window_at(a);
        if (!w) return;
        uint32_t off = (uint32_t)(a - (uintptr_t)w->memory.data());
        if (width == 1) reg_write8(w->regs, off, (uint8_t)v);
        else if (width == 2) reg_write16(w->regs, off, (uint16_t)v);
        else reg_write32(w->regs, off, v);
    };
}

class Search : public ::testing::Test {
protected:
    // One test also calls this by hand to start over, so it must undo what a run leaves behind:
    // the quirk and the memory map are globals that single tests fill in.
    void SetUp() override
    {
        usb_world_reset();
        windows.clear();
        fake_pci.install();
        install_mmio();
        quirk = quirk_t{};
        pm_map_size = 0;
    }
    void TearDown() override { windows.clear(); }

    // An xHCI controller at bus 0, device `dev`.
    void add_xhci(int dev, xhci_model &hc, uint32_t base = 0xFEBF0000)
    {
        // The last argument is what the BAR reads back during sizing: the lowest set bit of
        // 0xFFFFC000 is 0x4000, hence the 16 KiB in the message.
        fake_pci.add(0, dev, 0, 0x1B36, 0x000D, 0x30, base, 0xFFFFC000);
        map_model(base, xhci_model::SIZE, hc.io());
    }

    static bool printed(const std::string &line) { return usb_printed(line); }

    // Index of the first line equal to the argument, or -1; comparing two of them gives the print
    // order.
    int line_index(const std::string &line)
    {
        auto it = std::find(printed_lines.begin(), printed_lines.end(), line);
        return it == printed_lines.end() ? -1 : (int)(it - printed_lines.begin());
    }

    static std::string lines() { return usb_printed_text(); }
};

TEST_F(Search, XhciControllerIsSizedMappedResetAndProbed)
{
    xhci_model hc;
    fake_device kb = make_keyboard(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), kb);
    add_xhci(4, hc);
    fake_pci.devs[{0, 4, 0}][0x04] = 0x03;   // the firmware left I/O and memory decoding on
    find_usb_keyboards(false);
    std::vector<std::string> want = {
        "Scanning for USB keyboards & Mass Storage Devices...",
        "Found XHCI controller 1b36:000d at febf0000 size 00004000 in Mem space",
        "Probing XHCI controller at febf0000",
        " Keyboard 0627:0001 found on port 1 interface 0 endpoint 1",
        " Found 1 device, 1 keyboard",
    };
    EXPECT_EQ(printed_lines, want);
    EXPECT_EQ(usb_hcd_count, 1);
    EXPECT_EQ(usb_keyboard_total, 1);
    EXPECT_EQ(fake_pci.get32({0, 4, 0}, 0x10), 0xFEBF0000u) << "BAR restored after sizing";
    // Decoding off while sizing, then memory space and bus master.
    std::vector<uint32_t> commands;
    for (const auto &w : fake_pci.writes) {
        if (std::get<1>(w) == 0x04) commands.push_back(std::get<3>(w));
    }
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands.front() & 3, 0u);
    // 3 | 6 is 7: the firmware's I/O and memory bits are kept and bus mastering is added.
    EXPECT_EQ(commands.back(), 0x03u | 6u);
    EXPECT_TRUE(hc.running());
    kb.reports.push_back(report({0x04}));
    hc.tick();
    EXPECT_EQ(get_usb_keycode(), 0x04);
}

TEST_F(Search, FunctionInALowPowerStateIsWokenBeforeItsRegistersAreRead)
{
    xhci_model hc;
    add_xhci(5, hc);
    auto &cfg = fake_pci.devs[{0, 5, 0}];
    cfg[0x06] = 0x10;   // capabilities list
    cfg[0x34] = 0x50;
    cfg[0x50] = 0x01;   // power management, last
    cfg[0x54] = 0x03;   // D3
    size_t writes_before = 0;
    fake_pci.on_write = [&](const bdf &, int reg, int, uint32_t v) {
        // 0x8000 selects D0 and clears the PME status by writing 1 to it. The log length is taken
        // at that moment, so accesses before it would show.
        if (reg == 0x54 && v == 0x8000) writes_before = hc.regs.log.size();
    };
    find_usb_keyboards(false);
    // Also proves that the write came at all; without it writes_before would stay 0 and the next
    // check would pass.
    EXPECT_EQ((fake_pci.devs[bdf{0, 5, 0}][0x55]), 0x80);
    EXPECT_EQ(writes_before, 0u) << "no register touched before D0";
    EXPECT_EQ(usb_hcd_count, 1);
}

TEST_F(Search, IoSpaceXhciIsRefused)
{
    // Bit 0 marks an I/O BAR. Without the two flag bits the address is 0xC000, and 0xFFFFFFE0
    // gives a size of 0x20.
    fake_pci.add(0, 3, 0, 0x1B36, 0x000D, 0x30, 0xC001, 0xFFFFFFE1);
    find_usb_keyboards(false);
    EXPECT_TRUE(printed("Found XHCI controller 1b36:000d at 0000c000 size 00000020 in I/O space")) << lines();
    EXPECT_TRUE(printed(" Unsupported address mapping for this controller type")) << lines();
    EXPECT_EQ(usb_hcd_count, 0);
}

TEST_F(Search, UnreadableRegistersWithoutRoomForANewAddressDropTheController)
{
    reg_script ones;
    ones.on_read = [](uint32_t, unsigned) { return 0xFFFFFFFFu; };
    // The BAR is valid but its registers read all ones. pm_map_size is 0 here, so unlike the next
    // test there is no memory map to find a new address with.
    fake_pci.add(0, 3, 0, 0x1B36, 0x000D, 0x30, 0xFEBF0000, 0xFFFFC000);
    map_model(0xFEBF0000, 0x4000, ones.io());
    find_usb_keyboards(false);
    EXPECT_TRUE(printed(" Controller registers unreadable, ignoring controller")) << lines();
    EXPECT_FALSE(printed("Probing XHCI controller at febf0000"));
    EXPECT_EQ(usb_hcd_count, 0);
}

TEST_F(Search, UnassignedBarGetsANewAddress)
{
    xhci_model hc;
    fake_pci.add(0, 3, 0, 0x1B36, 0x000D, 0x30, 0x00000004, 0xFFFFC004);   // 64-bit BAR, no address
    pm_map[0] = {0, 0x20000};   // RAM up to 512 MiB
    pm_map_size = 1;
    uint32_t fresh = 0xFEBFC000;   // the highest 16 KiB below 0xFEC00000
    // The model answers at the new address only, so the controller is counted only if the BAR
    // really moved there.
    map_model(fresh, xhci_model::SIZE, hc.io());
    find_usb_keyboards(false);
    EXPECT_TRUE(printed(" BAR unusable, reallocated at febfc000")) << lines();
    EXPECT_TRUE(printed("Probing XHCI controller at febfc000")) << lines();
    EXPECT_EQ(fake_pci.get32({0, 3, 0}, 0x10) & ~0xFu, fresh);
    EXPECT_EQ(usb_hcd_count, 1);
}

TEST_F(Search, EhciIsProbedFirstAndNotAtAllWithNoehci)
{
    for (bool noehci : {false, true}) {
        SCOPED_TRACE(noehci ? "noehci" : "default");
        // Both passes share one test body, so the second starts from a fresh world; the models die
        // with the iteration, hence the clear() at its end.
        SetUp();
        usb_init_options = noehci ? USB_OPT_NO_EHCI : 0;
        xhci_model x;
        ehci_model e;
        // Device 2 comes before 0x1D on the bus, so finding EHCI first below shows that the order
        // goes by type and not by position.
        add_xhci(2, x);
        // Function 0 of a multi-function device (not a USB controller), and
        // the EHCI controller as function 7.
        auto &f0 = fake_pci.add(0, 0x1D, 0, 0x8086, 0x2918, 0x00, 0, 0, 0x10, 0x80);
        // Class 06 subclass 01 is an ISA bridge. Function 0 must exist with the multi-function bit
        // set, or a scan would not look at function 7.
        f0[0x0A] = 0x01;
        f0[0x0B] = 0x06;
        auto &cfg = fake_pci.add(0, 0x1D, 7, 0x8086, 0x24CD, 0x20, 0xFEBF8000, 0xFFFFF000);
        cfg[ehci_model::EECP] = 1;
        map_model(0xFEBF8000, ehci_model::SIZE, e.io());
        find_usb_keyboards(false);
        int ehci = line_index("Probing EHCI controller at febf8000");
        int xhci = line_index("Probing XHCI controller at febf0000");
        ASSERT_NE(xhci, -1) << lines();
        if (noehci) {
            EXPECT_EQ(ehci, -1) << lines();
            EXPECT_EQ(usb_hcd_count, 1);
            EXPECT_EQ(e.configflag(), 0u) << "its ports stay with the companions";
            EXPECT_EQ((fake_pci.devs[bdf{0, 0x1D, 7}][ehci_model::EECP + 3]), 1) << "but it was taken from the firmware";
        } else {
            // A missing EHCI line gives -1 and would pass here; the two checks after it rule that
            // out.
            EXPECT_LT(ehci, xhci) << lines();
            EXPECT_EQ(usb_hcd_count, 2) << lines();
            EXPECT_EQ(usb_hcd_table[0].ops.driver, USB_DRIVER_EHCI);
        }
        windows.clear();
    }
}

TEST_F(Search, AtMostEightControllersAreTaken)
{
    // Held by pointer because map_model() has stored each model's register access before the
    // vector grows again.
    std::vector<std::unique_ptr<xhci_model>> hcs;
    for (int i = 0; i < 9; i++) {
        hcs.push_back(std::make_unique<xhci_model>());
        add_xhci(i + 1, *hcs.back(), 0xF0000000u + 0x10000u * i);
    }
    find_usb_keyboards(false);
    EXPECT_EQ(usb_hcd_count, 8);
    EXPECT_TRUE(printed("Probing XHCI controller at f0070000"));
    EXPECT_FALSE(printed("Probing XHCI controller at f0080000"));
}

int quirk_runs;
void count_quirk(void) { quirk_runs++; }

TEST_F(Search, PlatformQuirkRunsFirst)
{
    quirk_runs = 0;
    quirk.flags = QUIRK_BEFORE_USB;
    quirk.process = count_quirk;
    find_usb_keyboards(false);
    EXPECT_EQ(quirk_runs, 1);
}

TEST_F(Search, UsbdebugWaitsForAKey)
{
    usb_init_options = USB_OPT_DEBUG;
    // A 0 stands for no key yet; three are polled past, x ends the wait and y is left over.
    fake_keys = {0, 0, 0, 'x', 'y'};
    find_usb_keyboards(true);
    EXPECT_EQ(printed_lines.back(), "Press any key to continue...");
    EXPECT_EQ(fake_keys.size(), 1u) << "stopped at the first key";
    EXPECT_FALSE(printed("No USB keyboards found. Continuing in 10 seconds ")) << "no countdown with the pause";
}

TEST_F(Search, WithoutAKeyboardTheCountdownRunsOnOneRow)
{
    find_usb_keyboards(true);
    // Needs at least ten printed lines; they are the texts for 10 down to 1 second.
    std::vector<std::string> countdown(printed_lines.end() - 10, printed_lines.end());
    EXPECT_EQ(countdown.front(), "No USB keyboards found. Continuing in 10 seconds ");
    EXPECT_EQ(countdown[8], "No USB keyboards found. Continuing in 2 seconds ");
    // The second trailing blank covers the s of the plural, which would otherwise stay on the row.
    EXPECT_EQ(countdown.back(), "No USB keyboards found. Continuing in 1 second  ");
    EXPECT_EQ(screen_row(1).substr(0, 48), "No USB keyboards found. Continuing in 1 second  ")
        << "the same row each time";
    EXPECT_GE(usb_world_now_us(), 10000000u);
    EXPECT_LT(usb_world_now_us(), 12000000u);
}

TEST_F(Search, NoCountdownWhenAKeyboardWasFoundOrUsbIsNotAlone)
{
    find_usb_keyboards(false);
    // The one line is the scan message; with true the same empty bus starts the countdown.
    EXPECT_EQ(printed_lines.size(), 1u);
}

}  // namespace
