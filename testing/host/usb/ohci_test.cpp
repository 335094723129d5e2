// The OHCI driver against a model of its controller: the hand-over from SMM,
// the reset that keeps the frame interval, root ports, keyboards on the
// interrupt table, and controllers and devices that misbehave.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/dma.h"
#include "usb/ohci.h"
#include "usb_devices.h"
#include "hc_fixture.h"
#include "usb_world.h"
#include "ohci_model.h"

namespace {

// Drives the OHCI driver through its reset and probe entry points and judges it by the lines it
// prints, the key codes it delivers and what the model recorded. A typical test attaches fake
// devices, calls start(), then queues reports on a keyboard and fetches them with key(). The
// overrides below hook this driver into the shared fixture. The parameterized classes derive from
// this one to repeat a test body over bus speeds, hostile devices and short answers.
class Ohci : public hc_fixture<ohci_model> {
protected:
    Ohci() { frames_per_key = 40; }

    bool reset_controller() override { return ohci_reset(hc.io()); }
    bool probe_controller() override { return ohci_probe(hc.io(), entry); }
};

TEST_F(Ohci, OnlyRevisionOneZeroIsTaken)
{
    hc.revision = 0x11;
    EXPECT_FALSE(ohci_reset(hc.io()));
}

TEST_F(Ohci, RegistersReadingAllOnesAreRefused)
{
    reg_script ones;
    ones.on_read = [](uint32_t, unsigned) { return 0xFFFFFFFFu; };
    ones.on_write = [](uint32_t, unsigned, uint32_t) {};
    EXPECT_FALSE(ohci_reset(ones.io()));
    // The probe is called although the reset failed, so it has to give up by itself and leave no
    // state behind.
    EXPECT_FALSE(ohci_probe(ones.io(), entry)) << "the reset never reaches the suspend state";
    EXPECT_EQ(entry->ws, nullptr);
    EXPECT_LT(usb_world_now_us(), 3000000u);
}

TEST_F(Ohci, SmmOwnershipIsRequestedAndWaitedFor)
{
    hc.smm_owned = true;
    ASSERT_TRUE(ohci_reset(hc.io()));
    EXPECT_FALSE(hc.smm_owned);
    EXPECT_EQ(hc.state(), 3) << "suspended after the reset";
    expect_clean();
}

TEST_F(Ohci, SmmThatKeepsTheControllerDropsItAfterOneSecond)
{
    hc.smm_owned = true;
    // The ownership bit never clears now, so the wait must end by its own time limit, and writing
    // HcControl meanwhile would be recorded as a violation.
    hc.smm_keeps = true;
    EXPECT_FALSE(ohci_reset(hc.io()));
    EXPECT_GE(usb_world_now_us(), 1000000u);
    EXPECT_LT(usb_world_now_us(), 3000000u);
    expect_clean();
}

TEST_F(Ohci, FrameIntervalReadingZeroIsProgrammedWith11999)
{
    hc.fm_reads_zero = true;
    // The interval is 0 both before and after the reset, so there is no former value to restore
    // and the driver must fall back to 11999.
    hc.fm_interval = 0;
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    hc.attach(1, kb);
    ASSERT_TRUE(start());
    ASSERT_FALSE(hc.fm_writes.empty());
    // (11999 * 6 - 1260) / 7 is 10104, or 0x2778, so want is 0x27782EDF, the model's usual reset
    // value.
    uint32_t fi = 11999, want = ((fi * 6 - 1260) / 7) << 16 | fi;
    EXPECT_EQ(hc.fm_writes.back() & 0x7FFFFFFF, want);
    EXPECT_TRUE(hc.fm_writes.back() & 0x80000000u) << "the toggle bit flips from its former 0";
}

TEST_F(Ohci, PortIsResetFiveTimesBeforeTheDeviceIsAddressed)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    hc.attach(2, kb);
    ASSERT_TRUE(start());
    EXPECT_EQ(hc.ports[1].resets, 5);
    EXPECT_TRUE(hc.global_power());
}

struct speed_case {
    const char *name;
    int speed;
};

class OhciSpeed : public Ohci, public ::testing::WithParamInterface<speed_case> {};

TEST_P(OhciSpeed, KeyboardReportsAlternateTheirToggle)
{
    fake_device kb = make_keyboard(GetParam().speed, 0x04D9, 0x1603, 8);
    hc.attach(1, kb);
    ASSERT_TRUE(start());
    EXPECT_TRUE(printed(" Keyboard 04d9:1603 found on port 1 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed(" Found 1 device, 1 keyboard")) << lines();
    // A press and a release for each of four keys make eight reports, so a missed toggle flip
    // shows up in toggle_errors.
    for (uint8_t k : {0x04, 0x05, 0x06, 0x07}) {
        kb.reports.push_back(report({k}));
        EXPECT_EQ(key(), k);
        kb.reports.push_back(report({}));
        EXPECT_EQ(key(), 0);
    }
    EXPECT_EQ(kb.toggle_errors, 0);
    bool low_seen = std::any_of(hc.ed_controls.begin(), hc.ed_controls.end(),
                                [](uint32_t c) { return (c & 0x2000) != 0; });
    EXPECT_EQ(low_seen, GetParam().speed == USB_SPEED_LOW);
    expect_clean();   // the model checks each ED's speed against its device
}

INSTANTIATE_TEST_SUITE_P(Speeds, OhciSpeed,
                         ::testing::Values(speed_case{"full", USB_SPEED_FULL}, speed_case{"low", USB_SPEED_LOW}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Ohci, KeyboardsBehindTwoHubs)
{
    fake_device outer = make_hub(USB_SPEED_FULL, 4), inner = make_hub(USB_SPEED_FULL, 2);
    fake_device a = make_keyboard(USB_SPEED_LOW, 1, 1), b = make_keyboard(USB_SPEED_FULL, 2, 2);
    plug(outer, 4, inner);
    plug(inner, 1, a);
    plug(outer, 1, b);
    hc.attach(2, outer);
    ASSERT_TRUE(start());
    // The indent grows with the hub depth and the port is that of the nearest hub, so both
    // keyboards are on port 1.
    EXPECT_TRUE(printed("   Keyboard 0001:0001 found on port 1 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed("  Keyboard 0002:0002 found on port 1 interface 0 endpoint 1")) << lines();
    a.reports.push_back(report({0x10}));
    EXPECT_EQ(key(), 0x10);
    b.reports.push_back(report({0x11}));
    EXPECT_EQ(key(), 0x11);
    expect_clean();
}

TEST_F(Ohci, ControllerWithoutKeyboardsGoesBackToItsResetState)
{
    fake_device drive = make_drive(USB_SPEED_FULL);
    hc.attach(1, drive);
    EXPECT_FALSE(start());
    EXPECT_TRUE(printed(" Found 1 device, 0 keyboards")) << lines();
    // 0 means the USB reset state with the lists off, unlike the suspend state that ohci_reset()
    // leaves.
    EXPECT_EQ(hc.control(), 0u);
    EXPECT_EQ(entry->ws, nullptr);
}

struct hostile_case {
    const char *name;
    void (*spoil)(fake_device &);
};

class OhciHostile : public Ohci, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(OhciHostile, OtherPortStillWorks)
{
    fake_device bad = make_keyboard(USB_SPEED_FULL, 0xBAD, 0xBAD), good = make_keyboard(USB_SPEED_FULL);
    GetParam().spoil(bad);
    hc.attach(1, bad);
    hc.attach(2, good);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1) << lines();
    // A device left enabled at address 0 would also answer the requests meant for the next one.
    EXPECT_FALSE(hc.ports[0].enabled) << "the hostile device's port is disabled";
    EXPECT_LT(usb_world_now_us(), 60000000u);
    good.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    expect_clean();
}

// A configuration length of 0 would keep a parser that steps by it in place; byte 7 of the device
// descriptor is the endpoint 0 packet size, where 20 is not among the valid 8, 16, 32 and 64.
INSTANTIATE_TEST_SUITE_P(
    Devices, OhciHostile,
    ::testing::Values(hostile_case{"never_answers", [](fake_device &d) { d.silent = true; }},
                      hostile_case{"always_stalls", [](fake_device &d) { d.stall_all = true; }},
                      hostile_case{"config_descriptor_length_0", [](fake_device &d) { d.configs[0][0] = 0; }},
                      hostile_case{"bad_max_packet", [](fake_device &d) { d.dev_desc[7] = 20; }}),
    [](const auto &info) { return std::string(info.param.name); });

class OhciShortRead : public Ohci, public ::testing::WithParamInterface<short_read_case> {};

// The model halts the ED on a short data TD unless its bit 18 is set, and the status stage would
// then not run.
TEST_P(OhciShortRead, CompletesWithWhatCameAndRunsTheStatusStage) { expect_short_read_completes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Answers, OhciShortRead, ::testing::ValuesIn(SHORT_READS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
