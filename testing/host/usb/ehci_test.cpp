// The EHCI driver against a model of its controller: firmware hand-over,
// high-speed enumeration and the hand-over of low- and full-speed devices
// to the companions, the periodic schedule of keyboards, bulk transfers
// with their data toggles, and controllers and devices that misbehave.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>

#include "platform/dma.h"
#include "support/hw_host.h"
#include "usb/ehci.h"
#include "usb_devices.h"
#include "hc_fixture.h"
#include "usb_world.h"
#include "ehci_model.h"

namespace {

// Where the controller sits in the fake PCI space; ehci_reset needs it to reach the capability in
// configuration space.
constexpr int BUS = 0, DEV = 0x1D, FUNC = 7;
constexpr int LEGSUP = ehci_model::EECP;

// Adds the PCI side to the register model: SetUp places the controller in configuration space with
// a firmware-owned legacy capability, and the on_write hook plays the firmware that lets go when
// the driver asks.
class Ehci : public hc_fixture<ehci_model> {
protected:
    // Makes the firmware ignore the request, which sends the driver into its timeout.
    bool bios_keeps = false;
    size_t os_owned_at = SIZE_MAX;   // controller register accesses before the OS took ownership

    void SetUp() override
    {
        hc_fixture::SetUp();
        // Programming interface 0x20 is EHCI, and the BAR mask describes 4 KiB, the same as
        // ehci_model::SIZE.
        auto &cfg = fake_pci.add(BUS, DEV, FUNC, 0x8086, 0x24CD, 0x20, 0xFEBF1000, 0xFFFFF000);
        cfg[LEGSUP] = 1;           // legacy support capability, last in the list
        cfg[LEGSUP + 2] = 1;       // the firmware owns the controller
        fake_pci.on_write = [this](const bdf &f, int reg, int, uint32_t) {
            auto &c = fake_pci.devs[f];
            // Byte 3 of the capability holds the OS-owned semaphore in bit 0. The hook compares
            // the register written, so a dword write starting at LEGSUP would not count as the
            // request.
            if (reg == LEGSUP + 3 && (c[LEGSUP + 3] & 1)) {
                // The smallest log position is kept, so a repeated request does not move the
                // moment of the hand-over.
                os_owned_at = std::min(os_owned_at, hc.regs.log.size());
                if (!bios_keeps) c[LEGSUP + 2] = 0;
            }
        };
        fake_pci.install();
    }

    bool reset() { return ehci_reset(BUS, DEV, FUNC, hc.io(), ehci_model::SIZE); }
    bool reset_controller() override { return reset(); }
    bool probe_controller() override { return ehci_probe(hc.io(), ehci_model::SIZE, entry); }
};

// The log position noted by the hook splits the accesses in two: before it the driver may read
// registers, for instance to find the capability, but not write them.
TEST_F(Ehci, FirmwareHandOverBeforeTheReset)
{
    ASSERT_TRUE(reset());
    auto &cfg = fake_pci.devs[{BUS, DEV, FUNC}];
    EXPECT_EQ(cfg[LEGSUP + 3] & 1, 1) << "OS-owned semaphore set";
    EXPECT_EQ(cfg[LEGSUP + 2] & 1, 0);
    // The dword after the semaphores holds the SMI enables; left on, they would keep calling the
    // firmware for a controller it has given up.
    EXPECT_EQ(fake_pci.get32({BUS, DEV, FUNC}, LEGSUP + 4), 0u) << "SMIs off";
    EXPECT_FALSE(printed(" BIOS handoff timed out, taking over anyway"));
    // Ownership was taken before anything was written to the controller,
    // and the reset came after it.
    ASSERT_NE(os_owned_at, SIZE_MAX);
    for (size_t i = 0; i < os_owned_at; i++) EXPECT_FALSE(hc.regs.log[i].write) << "register write " << i;
    bool reset_written = false;
    for (size_t i = os_owned_at; i < hc.regs.log.size(); i++) {
        const reg_access &a = hc.regs.log[i];
        // The register at CAPLEN is USBCMD, and bit 1 is the controller reset.
        reset_written |= a.write && a.offset == ehci_model::CAPLEN && (a.value & 2);
    }
    EXPECT_TRUE(reset_written);
}

TEST_F(Ehci, FirmwareThatKeepsTheControllerIsOverriddenAfterOneSecond)
{
    bios_keeps = true;
    EXPECT_TRUE(reset());
    EXPECT_TRUE(printed(" BIOS handoff timed out, taking over anyway")) << lines();
    // Simulated time: the lower bound shows that the driver waited its second, the upper one that
    // the rest of the reset adds less than three.
    EXPECT_GE(usb_world_now_us(), 1000000u);
    EXPECT_LT(usb_world_now_us(), 4000000u);
}

// The step that fails, and the message the driver must print for it.
struct failure_case {
    const char *name;
    bool never_halts, never_resets;
    const char *message;
};

class EhciResetFailure : public Ehci, public ::testing::WithParamInterface<failure_case> {};

TEST_P(EhciResetFailure, PortsGoToTheCompanions)
{
    hc.never_halts = GetParam().never_halts;
    hc.never_resets = GetParam().never_resets;
    // Makes the last check meaningful: CONFIGFLAG is 1 beforehand, and a reset that does not
    // finish leaves it so, which means the driver must write the 0 itself.
    reg_write32(reg_io_at(hc.io(), ehci_model::CAPLEN), 0x40, 1);   // the firmware had routed ports here
    // The model starts out halted, so never_halts has an effect only after the run bit has been
    // set once.
    reg_write32(reg_io_at(hc.io(), ehci_model::CAPLEN), 0, 1);      // and left it running
    EXPECT_FALSE(reset());
    EXPECT_TRUE(printed(GetParam().message)) << lines();
    // With CONFIGFLAG at 0 the companions own the ports, and a keyboard can still work through
    // them.
    EXPECT_EQ(hc.configflag(), 0u);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Steps, EhciResetFailure,
                         ::testing::Values(failure_case{"halt", true, false,
                                                        " EHCI halt failed, ports released to companions"},
                                           failure_case{"reset", false, true,
                                                        " EHCI reset failed, ports released to companions"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ehci, HighSpeedKeyboardStaysHereAndDeliversPresses)
{
    // The last argument is the polling interval, which comes back below as a distance of 10
    // between scheduled frames.
    fake_device kb = make_keyboard(USB_SPEED_HIGH, 0x0627, 0x0001, 10);
    hc.attach(1, kb);
    ASSERT_TRUE(start());
    EXPECT_EQ(hc.configflag(), 1u);
    EXPECT_TRUE(printed(" Keyboard 0627:0001 found on port 1 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed(" Found 0 low/full speed devices, 1 high speed device, 1 keyboard")) << lines();
    EXPECT_FALSE(printed(" Handed over low/full speed devices to companion controllers"));
    // 0 is the HID boot protocol, whose fixed report layout needs no report descriptor.
    EXPECT_EQ(kb.protocol, 0);
    std::vector<int> frames = hc.scheduled_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[1] - frames[0], 10);

    kb.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    // 0x04 is still held in this report, so only 0x05 counts as a new press.
    kb.reports.push_back(report({0x04, 0x05}));
    EXPECT_EQ(key(), 0x05) << "only the new key of a held one";
    EXPECT_EQ(get_usb_keycode(), 0);
    expect_clean();
}

// The number of companions the controller reports, and whether ports are expected to be handed
// over.
struct handover_case {
    const char *name;
    int companions;
    bool handed;
};

class EhciHandOver : public Ehci, public ::testing::WithParamInterface<handover_case> {};

// Ports 1 and 3 are entries 0 and 2 of hc.ports. Without companions the devices are still counted,
// but their ports must stay, as nothing could take them over.
TEST_P(EhciHandOver, LowAndFullSpeedDevicesGoToTheCompanion)
{
    hc.companions = GetParam().companions;
    fake_device ls = make_keyboard(USB_SPEED_LOW), fs = make_keyboard(USB_SPEED_FULL);
    hc.attach(1, ls);
    hc.attach(3, fs);
    ASSERT_TRUE(start());
    EXPECT_TRUE(printed(" Found 2 low/full speed devices, 0 high speed devices, 0 keyboards")) << lines();
    EXPECT_EQ(printed(" Handed over low/full speed devices to companion controllers"), GetParam().handed);
    EXPECT_EQ(hc.ports[0].owner, GetParam().handed);
    EXPECT_EQ(hc.ports[2].owner, GetParam().handed);
    // The K line state already gives away a low-speed device, whereas a full-speed one looks like
    // high speed until its reset is over.
    EXPECT_EQ(ls.resets, 0) << "a low-speed line state is not reset";
    EXPECT_EQ(fs.resets, 1) << "a full-speed device shows itself by not being enabled after the reset";
    EXPECT_TRUE(ls.requests.empty() && fs.requests.empty()) << "no request is sent to either";
}

INSTANTIATE_TEST_SUITE_P(Companions, EhciHandOver,
                         ::testing::Values(handover_case{"with_companions", 1, true},
                                           handover_case{"without", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Polling intervals of two keyboards and the frame step expected for them.
struct interval_case {
    uint8_t a, b;
    int step;
};

class EhciInterval : public Ehci, public ::testing::WithParamInterface<interval_case> {};

// Two keyboards share one frame list, so the faster one sets the step for both: intervals 8 and 10
// give frames 0, 8, 16 and so on up to 1016.
TEST_P(EhciInterval, FrameListStepIsTheSmallestInterval)
{
    fake_device a = make_keyboard(USB_SPEED_HIGH, 1, 1, GetParam().a), b = make_keyboard(USB_SPEED_HIGH, 2, 2, GetParam().b);
    hc.attach(1, a);
    hc.attach(2, b);
    ASSERT_TRUE(start());
    std::vector<int> frames = hc.scheduled_frames();
    // Frames 0 to 1023: a step of 8 gives 1023 / 8 + 1 = 128 entries, a step of 1 all 1024.
    ASSERT_EQ(frames.size(), (size_t)((1023 / GetParam().step) + 1));
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i], (int)i * GetParam().step);
    a.reports.push_back(report({0x10}));
    b.reports.push_back(report({0x11}));
    hc.tick();
    // Compared as a sum because the order in which the two keyboards are served is left open. One
    // tick must reach both.
    EXPECT_EQ(get_usb_keycode() + get_usb_keycode(), 0x10 + 0x11);
    expect_clean();
}

// Both orders of the same pair show that the smaller interval wins wherever it is plugged in; an
// interval of 0 must act as 1.
INSTANTIATE_TEST_SUITE_P(Keyboards, EhciInterval,
                         ::testing::Values(interval_case{8, 10, 8}, interval_case{10, 8, 8}, interval_case{0, 10, 1}));

// A full-speed device cannot talk on the high-speed bus itself, so its reports pass through the
// hub's transaction translator. The high-speed keyboard on the same hub needs none, and both must
// work side by side.
TEST_F(Ehci, FullSpeedKeyboardBehindAHighSpeedHubUsesItsTranslator)
{
    fake_device hub = make_hub(USB_SPEED_HIGH, 4), fs = make_keyboard(USB_SPEED_FULL, 5, 5),
                hs = make_keyboard(USB_SPEED_HIGH, 6, 6);
    plug(hub, 3, fs);
    plug(hub, 4, hs);
    hc.attach(2, hub);
    ASSERT_TRUE(start());
    // The hub is reported by its root port, and the keyboards below by their port on the hub,
    // indented one column further.
    EXPECT_TRUE(printed(" 4 port hub found on port 2")) << lines();
    EXPECT_TRUE(printed("  Keyboard 0005:0005 found on port 3 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed("  Keyboard 0006:0006 found on port 4 interface 0 endpoint 1")) << lines();
    // Hub and keyboards are on one bus, so a shared address would send requests to the wrong
    // device.
    EXPECT_NE(fs.address, hub.address);
    EXPECT_NE(hs.address, hub.address);
    EXPECT_NE(fs.address, hs.address);
    fs.reports.push_back(report({0x20}));
    EXPECT_EQ(key(), 0x20);
    hs.reports.push_back(report({0x21}));
    EXPECT_EQ(key(), 0x21);
    expect_clean();
}

// Starts each test with an enumerated drive on port 1. The transfers use d, a copy of what the
// driver recorded, and call the driver through entry->ops.
class EhciDrive : public Ehci {
protected:
    fake_device drive = make_drive(USB_SPEED_HIGH);
    usb_drive d;

    void SetUp() override
    {
        Ehci::SetUp();
        hc.attach(1, drive);
        ASSERT_TRUE(start());
        // Without a recorded drive the endpoints in d would be empty, so SetUp stops here.
        ASSERT_TRUE(usb_mass_storage_found) << lines();
        d = usb_recorded_drive;
    }
};

TEST_F(EhciDrive, RecordedWithItsName)
{
    EXPECT_TRUE(printed(" USB drive found on port 1 (Test Stick)")) << lines();
    EXPECT_TRUE(printed(" Found 0 low/full speed devices, 1 high speed device, 0 keyboards, 1 USB drive")) << lines();
    // The packet size of a high-speed bulk endpoint.
    EXPECT_EQ(d.bulk_in.max_packet, 512);
}

// Each direction keeps its own toggle. After the 3 packets of the long read the short one must
// begin with DATA1, and the single OUT packet per round makes that endpoint alternate between
// DATA0 and DATA1.
TEST_F(EhciDrive, BulkTransfersKeepTheDataToggles)
{
    uint8_t *buf = (uint8_t *)dma_alloc(20480, 4096);
    // 31 bytes (1 packet), 1536 bytes (3 packets), 13 bytes (1): the toggle
    // must follow the packet count across transfers.
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_out, buf, 31, USB_DIR_OUT));
        // The data has to be queued first, because the model runs the transfer while the driver is
        // still inside bulk_transfer.
        drive.bulk_in_data.push_back(bytes(1536, (uint8_t)round));
        ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 1536, USB_DIR_IN));
        // The round number as fill byte tells fresh data from what an earlier round left in the
        // buffer.
        EXPECT_EQ(buf[1535], (uint8_t)round);
        drive.bulk_in_data.push_back(bytes(13, 0x53));
        ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    }
    EXPECT_EQ(drive.toggle_errors, 0);
    // A STALL, then the host clears the halt: both sides start at DATA0.
    drive.stall_bulk_in = 1;
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    // CLEAR_FEATURE(ENDPOINT_HALT) for endpoint 0x81, the bulk IN endpoint. It resets the toggle
    // on the device's side; reset_endpoint below does the same for the host's.
    usb_setup_packet clear = {0x02, 1, 0, 0x81, 0};
    ASSERT_TRUE(entry->ops->control_no_data(entry, &d.ep0, &clear));
    EXPECT_TRUE(entry->ops->reset_endpoint(entry, &d.bulk_in, 3));
    drive.bulk_in_data.push_back(bytes(13, 0x54));
    ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    EXPECT_EQ(buf[0], 0x54);
    EXPECT_EQ(drive.toggle_errors, 0);
    expect_clean();
}

// A qTD has five page pointers. From offset 0x800, 16384 bytes end at 0x4800 and fit in pages 0 to
// 4; 20000 bytes would end at 22048, past the 20480 that five pages cover.
TEST_F(EhciDrive, OneTransferCoversFivePagesFromWhereTheBufferStarts)
{
    // The sixth page keeps even the refused request inside the allocation.
    uint8_t *page = (uint8_t *)dma_alloc(6 * 4096, 4096);
    uint8_t *buf = page + 0x800;
    drive.bulk_in_data.push_back(bytes(16384, 0x77));
    ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 16384, USB_DIR_IN));
    EXPECT_EQ(buf[16383], 0x77);
    EXPECT_EQ(buf[16384], 0) << "nothing past the transfer";
    // An unchanged count of schedule runs shows that the refusal came from the driver and not from
    // the model.
    size_t runs = hc.async_runs;
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 20000, USB_DIR_IN));
    EXPECT_EQ((size_t)hc.async_runs, runs) << "refused before the controller is asked";
    expect_clean();
}

TEST_F(EhciDrive, HostSystemErrorRestartsTheController)
{
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    hc.die_on_next_async = true;
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &d.bulk_out, buf, 31, USB_DIR_OUT));
    EXPECT_TRUE(hc.running());
    // A controller reset clears CONFIGFLAG, so a driver that recovers by resetting must set it
    // again or lose the ports.
    EXPECT_EQ(hc.configflag(), 1u);
    // Succeeds without a new enumeration, so the recovery must leave the drive's port enabled and
    // its address valid.
    EXPECT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_out, buf, 31, USB_DIR_OUT));
}

// The first rescan has nothing to find and must say so; the drive is plugged in afterwards, into a
// controller that is already running.
TEST_F(Ehci, DriveFoundByRescanAfterStartUp)
{
    fake_device kb = make_keyboard(USB_SPEED_HIGH), drive = make_drive(USB_SPEED_HIGH);
    hc.attach(1, kb);
    ASSERT_TRUE(start());
    EXPECT_FALSE(entry->ops->rescan_for_drive(entry));
    hc.attach(3, drive);
    EXPECT_TRUE(entry->ops->rescan_for_drive(entry));
    EXPECT_TRUE(usb_mass_storage_found);
    // The keyboard keeps its address, so the drive has to be given a free one.
    EXPECT_NE(drive.address, kb.address);
    kb.reports.push_back(report({0x07}));
    EXPECT_EQ(key(), 0x07) << "the keyboard was left alone";
}

// A controller that has dropped off the bus reads like this. Bits that the driver waits to see
// cleared stay set, so each wait must end by its timeout; 10 simulated seconds is the limit for
// all of them together.
TEST_F(Ehci, RegistersReadingAllOnesAreDroppedInBoundedTime)
{
    reg_script ones;
    ones.on_read = [](uint32_t, unsigned) { return 0xFFFFFFFFu; };
    ones.on_write = [](uint32_t, unsigned, uint32_t) {};
    EXPECT_FALSE(ehci_reset(BUS, DEV, FUNC, ones.io(), ehci_model::SIZE));
    EXPECT_LT(usb_world_now_us(), 10000000u);
}

// Each case turns a working keyboard into a misbehaving one before it is plugged in. The lambdas
// capture nothing and so convert to the plain function pointer.
struct hostile_case {
    const char *name;
    void (*spoil)(fake_device &);
};

class EhciHostile : public Ehci, public ::testing::WithParamInterface<hostile_case> {};

// The bad device sits on port 1, ahead of the good one on port 2, so its failure must not end the
// enumeration.
TEST_P(EhciHostile, OtherPortsStillWork)
{
    fake_device bad = make_keyboard(USB_SPEED_HIGH, 0xBAD, 0xBAD), good = make_keyboard(USB_SPEED_HIGH);
    GetParam().spoil(bad);
    hc.attach(1, bad);
    hc.attach(2, good);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1) << lines();
    EXPECT_TRUE(printed(" Keyboard 0627:0001 found on port 2 interface 0 endpoint 1")) << lines();
    // A device that was never addressed still listens at address 0. Left enabled, it would take
    // the requests meant for the next device, as the model searches the ports in order.
    EXPECT_FALSE(hc.ports[0].enabled) << "the hostile device's port is disabled";
    // Generous, as a silent device costs a timeout for each request, but still a bound on retries.
    EXPECT_LT(usb_world_now_us(), 120000000u);
    good.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    expect_clean();
}

// The cases fail at different points: no answer from the start, none after SET_ADDRESS, a STALL to
// requests, and descriptors with a length of 0, on which a parser that steps by that length would
// not advance.
INSTANTIATE_TEST_SUITE_P(
    Devices, EhciHostile,
    ::testing::Values(hostile_case{"never_answers", [](fake_device &d) { d.silent = true; }},
                      hostile_case{"silent_once_addressed", [](fake_device &d) { d.silent_once_addressed = true; }},
                      hostile_case{"always_stalls", [](fake_device &d) { d.stall_all = true; }},
                      hostile_case{"device_descriptor_length_0", [](fake_device &d) { d.dev_desc[0] = 0; }},
                      hostile_case{"config_descriptor_length_0", [](fake_device &d) { d.configs[0][0] = 0; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
