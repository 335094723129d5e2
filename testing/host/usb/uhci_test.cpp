// The UHCI driver against a model of its controller: legacy emulation off
// before the reset, root ports, low- and full-speed keyboards, hubs, the
// frame list, and controllers and devices that misbehave.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/dma.h"
#include "usb/uhci.h"
#include "usb_devices.h"
#include "hc_fixture.h"
#include "usb_world.h"
#include "uhci_model.h"

namespace {

// Drives uhci_reset and uhci_probe through register accesses on a software controller, then checks
// the printed lines, key codes, device requests, virtual time and memory use that result. A test
// shapes its fake devices and attaches them to root port 1 or 2 before start(), because that call
// finds and sets up what is connected. Devices are shared with the model rather than copied, so a
// report pushed into one afterwards can be fetched by the next key(). The parameterised suites run
// one body over several speeds, broken devices or short answers.
constexpr int BUS = 0, DEV = 1, FUNC = 2;

class Uhci : public hc_fixture<uhci_model> {
protected:
    // Larger than the 10-frame spacing the speed test expects between polls, so a wait of this
    // many frames contains at least one poll.
    Uhci() { frames_per_key = 12; }

    void SetUp() override
    {
        hc_fixture::SetUp();
        // Bit 0 of the BAR value marks I/O space, and the mask 0xFFFFFFE1 leaves five address bits
        // free, which sizes the block at 32 bytes. The BAR sits at register 0x20, not at add()'s
        // default 0x10.
        fake_pci.add(BUS, DEV, FUNC, 0x8086, 0x7020, 0x00, 0xC001, 0xFFFFFFE1, 0x20);
        fake_pci.install();
    }

    bool reset_controller() override { return uhci_reset(BUS, DEV, FUNC, hc.io()); }
    bool probe_controller() override { return uhci_probe(hc.io(), entry); }
};

TEST_F(Uhci, LegacyEmulationIsTurnedOffBeforeTheReset)
{
    ASSERT_TRUE(uhci_reset(BUS, DEV, FUNC, hc.io()));
    // front() on an empty vector is undefined, so this has to end the test. The list keeps write
    // order, so front() is the first configuration write made.
    ASSERT_FALSE(fake_pci.writes.empty());
    EXPECT_EQ(std::get<1>(fake_pci.writes.front()), 0xC0);
    EXPECT_EQ(std::get<3>(fake_pci.writes.front()), 0x8F00u);
}

TEST_F(Uhci, ControllerThatNeverHaltsFailsTheReset)
{
    hc.never_halts = true;
    // Sets the run bit in the command register, so the reset finds a running controller that it
    // has to halt first.
    reg_write16(hc.io(), 0, 1);
    EXPECT_FALSE(uhci_reset(BUS, DEV, FUNC, hc.io()));
    // Virtual time moves 1 ms per clock read, so three seconds allows the driver fewer than 3000
    // reads while it waits.
    EXPECT_LT(usb_world_now_us(), 3000000u);
}

TEST_F(Uhci, PortsReadingAllOnesFailTheResetInBoundedTime)
{
    reg_script ones;
    // Each width gets its own all-ones value, as from a bus where nothing responds. Writes are
    // dropped, so a bit the driver waits to see clear stays set.
    ones.on_read = [](uint32_t, unsigned w) { return w == 1 ? 0xFFu : w == 2 ? 0xFFFFu : 0xFFFFFFFFu; };
    ones.on_write = [](uint32_t, unsigned, uint32_t) {};
    EXPECT_FALSE(uhci_reset(BUS, DEV, FUNC, ones.io())) << "the reset bit never clears";
    EXPECT_LT(usb_world_now_us(), 3000000u);
}

struct speed_case {
    const char *name;
    int speed;
};

// Adds the parameter to the existing fixture; Uhci already derives from the test base, so
// TestWithParam would bring in a second one.
class UhciSpeed : public Uhci, public ::testing::WithParamInterface<speed_case> {};

TEST_P(UhciSpeed, KeyboardOnARootPortDeliversPresses)
{
    fake_device kb = make_keyboard(GetParam().speed, 0x046D, 0xC31C, 10);
    hc.attach(2, kb);
    ASSERT_TRUE(start());
    EXPECT_TRUE(printed(" Keyboard 046d:c31c found on port 2 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed(" Found 1 device, 1 keyboard")) << lines();
    std::vector<int> frames = hc.scheduled_frames();
    ASSERT_GE(frames.size(), 2u);
    // The keyboard asks for an interval of 10, and the schedule must keep exactly that. Rounding
    // down to a power of two would give 8 and fail here.
    EXPECT_EQ(frames[1] - frames[0], 10);
    for (uint8_t k : {0x04, 0x05, 0x06}) {
        kb.reports.push_back(report({k}));
        EXPECT_EQ(key(), k);
        // The empty report releases the key, so the following press is a new one and key() returns
        // 0 in between.
        kb.reports.push_back(report({}));
        EXPECT_EQ(key(), 0);
    }
    EXPECT_EQ(kb.toggle_errors, 0) << "reports alternate DATA0 and DATA1";
    expect_clean();   // the model checks the low-speed bit of every TD
}

INSTANTIATE_TEST_SUITE_P(Speeds, UhciSpeed,
                         ::testing::Values(speed_case{"full", USB_SPEED_FULL}, speed_case{"low", USB_SPEED_LOW}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Uhci, PortListEndsWhereBitSevenReadsZero)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    hc.attach(1, kb);
    ASSERT_TRUE(start());
    // Port registers are two bytes wide and start at 0x10, so ports 1 and 2 are at 0x10 and 0x12,
    // and 0x14 would be a third.
    for (uint32_t off : hc.port_writes) EXPECT_LT(off, 0x14u) << "only the two ports that exist";
    expect_clean();
}

TEST_F(Uhci, LowSpeedKeyboardBehindAFullSpeedHub)
{
    fake_device hub = make_hub(USB_SPEED_FULL, 4), kb = make_keyboard(USB_SPEED_LOW, 7, 7);
    plug(hub, 3, kb);
    hc.attach(1, hub);
    ASSERT_TRUE(start());
    EXPECT_TRUE(printed(" 4 port hub found on port 1")) << lines();
    // The second leading space marks the deeper level: the hub's own line, for a root port, has
    // one.
    EXPECT_TRUE(printed("  Keyboard 0007:0007 found on port 3 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed(" Found 2 devices, 1 keyboard")) << lines();
    kb.reports.push_back(report({0x2C}));
    EXPECT_EQ(key(), 0x2C);
    expect_clean();
}

TEST_F(Uhci, DescriptorLongerThan32PacketsFailsAtOnce)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    hc.attach(1, kb);
    // Enumeration has to come first: it supplies the entry, its work area and the address used
    // below.
    ASSERT_TRUE(start());
    usb_endpoint ep0 = {0, USB_SPEED_FULL, kb.address, 0, 0, 8, 0, 0};
    // 257 bytes in 8-byte packets take 33 packets (32 * 8 = 256, one byte left), one more than the
    // limit.
    usb_setup_packet s = {0x80, 6, 0x0200, 0, 257};
    size_t before = kb.requests.size();
    EXPECT_FALSE(entry->ops->control_in(entry, &ep0, &s, entry->ws->desc_buf, 257));
    // The device records a SETUP before deciding how to answer, so an unchanged count shows that
    // none reached it.
    EXPECT_EQ(kb.requests.size(), before) << "nothing sent";
}

TEST_F(Uhci, ControllerWithoutKeyboardsIsStoppedAndGivenBack)
{
    fake_device other = make_drive(USB_SPEED_FULL);
    hc.attach(1, other);
    // Taken before start() so that whatever the probe allocates shows up in the comparison at the
    // end.
    dma_mark_t before = dma_mark();
    EXPECT_FALSE(start());
    EXPECT_TRUE(printed(" Found 1 device, 0 keyboards")) << lines();
    EXPECT_FALSE(hc.running());
    EXPECT_EQ(hc.frame_base(), 0u);
    EXPECT_EQ(entry->ws, nullptr);
    dma_mark_t after = dma_mark();
    EXPECT_EQ(after.used, before.used) << "its memory is given back";
}

// The function edits a healthy keyboard before it is attached, so each case differs from a working
// device in one respect. The name becomes part of the test's name.
struct hostile_case {
    const char *name;
    void (*spoil)(fake_device &);
};

class UhciHostile : public Uhci, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(UhciHostile, OtherPortStillWorks)
{
    fake_device bad = make_keyboard(USB_SPEED_FULL, 0xBAD, 0xBAD), good = make_keyboard(USB_SPEED_FULL);
    GetParam().spoil(bad);
    hc.attach(1, bad);
    hc.attach(2, good);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1) << lines();
    // ports counts from 0, so this is root port 1, where the bad device sits.
    EXPECT_FALSE(hc.ports[0].enabled) << "the hostile device's port is disabled";
    EXPECT_LT(usb_world_now_us(), 60000000u);
    good.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    expect_clean();
}

// A length of 0 breaks any walk that steps by descriptor length, and 20 is not among the endpoint
// 0 packet sizes USB allows (8, 16, 32 and 64).
INSTANTIATE_TEST_SUITE_P(
    Devices, UhciHostile,
    ::testing::Values(hostile_case{"never_answers", [](fake_device &d) { d.silent = true; }},
                      hostile_case{"always_stalls", [](fake_device &d) { d.stall_all = true; }},
                      hostile_case{"device_descriptor_length_0", [](fake_device &d) { d.dev_desc[0] = 0; }},
                      hostile_case{"bad_max_packet", [](fake_device &d) { d.dev_desc[7] = 20; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Uhci, FailedTransferIsShownWithItsTd)
{
    fake_device bad = make_keyboard(USB_SPEED_FULL);
    bad.stall_all = true;
    hc.attach(1, bad);
    EXPECT_FALSE(start());
    bool shown = std::any_of(printed_lines.begin(), printed_lines.end(), [](const std::string &l) {
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test. The TD and status values themselves are left open.
        return l.rfind(" transfer failed TD ", 0) == 0 && l.find(" status ") != std::string::npos;
    });
    EXPECT_TRUE(shown) << lines();
}

class UhciShortRead : public Uhci, public ::testing::WithParamInterface<short_read_case> {};

// The check itself is shared; only the controller under it is chosen by this fixture.
TEST_P(UhciShortRead, CompletesWithWhatCameAndRunsTheStatusStage) { expect_short_read_completes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Answers, UhciShortRead, ::testing::ValuesIn(SHORT_READS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
