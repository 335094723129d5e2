// The xHCI driver against a model of its controller: enumeration of root
// ports and hubs, keyboards, a drive and its bulk endpoints, and
// controllers and devices that do not behave.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/options.h"
#include "platform/dma.h"
#include "support/hw_host.h"
#include "usb/msd.h"
#include "usb/xhci.h"
#include "usb_devices.h"
#include "hc_fixture.h"
#include "usb_world.h"
#include "xhci_model.h"

namespace {

// The two overrides are the only controller-specific steps: the driver's reset and its probe, both
// run against the model's register window. The probe fills `entry`, and tests that move data call
// the driver through `entry->ops`.
class Xhci : public hc_fixture<xhci_model> {
protected:
    bool reset_controller() override { return xhci_reset(hc.io(), xhci_model::SIZE); }
    bool probe_controller() override { return xhci_probe(hc.io(), xhci_model::SIZE, entry); }

    // Counts TRBs of one type over the whole command log, so a test interested only in later
    // commands must subtract a count taken earlier.
    int count_commands(uint32_t type) { return (int)std::count(hc.commands.begin(), hc.commands.end(), type); }

    // Takes the first GET_DESCRIPTOR (request 6) in the order the device logged its requests,
    // without looking at the descriptor type. It tells the two ways of starting apart: 8 means a
    // short first read, 18 the full device descriptor at once, and 0 that nothing was asked.
    static uint16_t first_descriptor_length(const fake_device &d)
    {
        for (const usb_setup_packet &s : d.requests) {
            if (s.bRequest == 6) return s.wLength;
        }
        return 0;
    }
};

// TRB type numbers from the xHCI specification, as the model logs them.
constexpr uint32_t CMD_ADDRESS_DEVICE = 11;

TEST_F(Xhci, HighSpeedKeyboardOnRootPortDeliversPresses)
{
    fake_device kb = make_keyboard(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), kb);
    ASSERT_TRUE(start());
    EXPECT_TRUE(printed(" Keyboard 0627:0001 found on port 1 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed(" Found 1 device, 1 keyboard")) << lines();
    EXPECT_EQ(kb.config, 1);
    EXPECT_EQ(kb.protocol, 0) << "boot protocol";
    int slot = hc.slot_of(&kb);
    ASSERT_NE(slot, 0);
    // Contexts are indexed by endpoint number times two, plus one for IN, so interrupt endpoint 1
    // IN is 2 * 1 + 1 = 3.
    ASSERT_TRUE(hc.endpoint_configured(slot, 3));
    // At high speed bInterval is an exponent plus one, counted in 125 us microframes, while the
    // endpoint context holds the bare exponent: 10 becomes 9, a period of 2^9 * 125 us = 64 ms.
    EXPECT_EQ(hc.endpoint_interval(slot, 3), 9u) << "bInterval 10 at high speed";
    // High speed: straight to the addressed device, 18 bytes at once.
    EXPECT_EQ(count_commands(CMD_ADDRESS_DEVICE), 1);
    EXPECT_EQ(first_descriptor_length(kb), 18);

    kb.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    // An empty report is a release. It has to come between the two identical presses for the
    // second 0x04 to count as a new one.
    kb.reports.push_back(report({}));
    EXPECT_EQ(key(), 0);
    kb.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04) << "pressed again after a release";
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// Recovering a halted endpoint takes both commands in this order: Reset Endpoint moves it from
// Halted to Stopped, then Set TR Dequeue Pointer tells the controller where in the ring to go on.
constexpr uint32_t CMD_RESET_ENDPOINT = 14, CMD_SET_TR_DEQUEUE = 16;

// A keyboard's interrupt endpoint that halts: STALLs (each lasting until
// the halt is cleared on the device) and transactions without a handshake,
// in a row. Up to two in a row are recovered; the third gives it up.
struct halt_case {
    const char *name;
    // How many transactions in a row fail each way. 1000 stands for no end, since the test polls
    // at most 20 times before it looks at the result.
    int stalls, errors;
    int restarts;     // Reset Endpoint and Set TR Dequeue Pointer pairs
    bool recovers;
};

class XhciHalt : public Xhci, public ::testing::WithParamInterface<halt_case> {};

TEST_P(XhciHalt, KeyboardEndpointIsRestartedAFewTimesThenGivenUp)
{
    const halt_case &c = GetParam();
    fake_device kb = make_keyboard(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), kb);
    ASSERT_TRUE(start());
    // Set after start(), so enumeration ran without the option and it affects only the fault
    // handling below.
    usb_init_options = USB_OPT_DEBUG;
    kb.reports.push_back(report({0x04}));
    ASSERT_EQ(key(), 0x04);
    // Baselines, so that resets and halt clears made during enumeration are not counted. Set TR
    // Dequeue Pointer gets no baseline: the check below also demands that start-up issued none.
    int resets_before = count_commands(CMD_RESET_ENDPOINT), clears_before = kb.halt_clears;

    kb.interrupt_stalls = c.stalls;
    kb.interrupt_errors = c.errors;
    kb.reports.push_back(report({0x05}));
    uint8_t got = 0;
    // A halt and its recovery can use up polls that return 0, so the loop goes on until a key
    // appears. The bound of 20 ends it for an endpoint that is given up.
    for (int i = 0; i < 20 && got == 0; i++) got = key();
    EXPECT_EQ(got, c.recovers ? 0x05 : 0) << lines();
    // With endless stalls the first and second halts each cost one restart and the third none,
    // hence 2 restarts in the cases that do not recover.
    EXPECT_EQ(count_commands(CMD_RESET_ENDPOINT) - resets_before, c.restarts);
    EXPECT_EQ(count_commands(CMD_SET_TR_DEQUEUE), c.restarts);
    // Reset Endpoint puts the host's data toggle back to its start, and clearing the halt does the
    // same on the device. With only one side reset the toggles could disagree and the next report
    // be dropped as a repeat. That is why a transaction error, which leaves no halt on the device,
    // expects a clear as well.
    EXPECT_EQ(kb.halt_clears - clears_before, c.restarts) << "the device's halt and toggle are cleared too";
    // Matched by its start and a later phrase, because the slot number between them is not fixed
    // by the test.
    bool given_up = std::any_of(printed_lines.begin(), printed_lines.end(), [](const std::string &l) {
        return l.find(" Keyboard in slot ") == 0 && l.find("given up") != std::string::npos;
    });
    EXPECT_EQ(given_up, !c.recovers) << lines();
    if (c.recovers) {
        kb.reports.push_back(report({0x06}));
        EXPECT_EQ(key(), 0x06) << "keys keep coming";
    } else {
        // Nothing is queued for it any more, and polling stays cheap.
        int reads = kb.reports_read;
        uint64_t t0 = usb_world_now_us();
        for (int i = 0; i < 5; i++) EXPECT_EQ(key(), 0);
        EXPECT_EQ(kb.reports_read, reads);
        // 100 ms for five polls, about 20 ms each: a poll that still waited for the dead endpoint
        // or retried commands would show up here.
        EXPECT_LT(usb_world_now_us() - t0, 100000u);
        EXPECT_EQ(count_commands(CMD_RESET_ENDPOINT) - resets_before, c.restarts) << "no more tries";
    }
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// The lambda turns the name field into the test's suffix. Googletest accepts only letters, digits
// and underscores there, and each name must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Faults, XhciHalt,
                         ::testing::Values(halt_case{"one_stall", 1, 0, 1, true},
                                           halt_case{"one_transaction_error", 0, 1, 1, true},
                                           halt_case{"stall_then_transaction_error", 1, 1, 2, true},
                                           halt_case{"stalls_for_ever", 1000, 0, 2, false},
                                           halt_case{"errors_for_ever", 0, 1000, 2, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct address_case {
    const char *name;
    int speed;
    uint32_t options;
    // The extra command is Address Device with its block bit set: it puts the slot in the Default
    // state without sending SET_ADDRESS, so the first descriptor read goes to address 0. The
    // second command then assigns the address.
    int address_commands;   // 2 with the Default-state pass
    // Resets seen on the root port, 2 when the options ask for another one after the short read.
    int port_resets;
};

class XhciAddress : public Xhci, public ::testing::WithParamInterface<address_case> {};

TEST_P(XhciAddress, EightBytePassWhereTheSpeedOrOptionsAskForIt)
{
    const address_case &c = GetParam();
    usb_init_options = c.options;
    fake_device kb = make_keyboard(c.speed);
    // A SuperSpeed device connects through the USB 3 root ports, which the controller numbers
    // apart from the USB 2 ones.
    int port = c.speed == USB_SPEED_SUPER ? hc.usb3_port(1) : hc.usb2_port(1);
    hc.attach(port, kb);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1) << lines();
    EXPECT_EQ(count_commands(CMD_ADDRESS_DEVICE), c.address_commands);
    // Eight bytes reach just far enough to include bMaxPacketSize0, at offset 7, which the driver
    // needs before it can read the remaining ten of the 18 bytes.
    EXPECT_EQ(first_descriptor_length(kb), c.address_commands == 2 ? 8 : 18);
    // Port numbers start at 1, the model's vector at 0.
    EXPECT_EQ(hc.ports[(size_t)port - 1].resets, c.port_resets);
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// Low and full speed take the short pass without any option, high and super speed do not, as their
// control packet size is fixed by the speed. USB_OPT_EARLY_8 forces the pass at high speed, and
// USB_OPT_RESET_AFTER_8 adds the second reset: with both set, a high-speed keyboard sees 2
// commands and 2 resets.
INSTANTIATE_TEST_SUITE_P(
    Speeds, XhciAddress,
    ::testing::Values(address_case{"low", USB_SPEED_LOW, 0, 2, 1}, address_case{"full", USB_SPEED_FULL, 0, 2, 1},
                      address_case{"high", USB_SPEED_HIGH, 0, 1, 1},
                      address_case{"super", USB_SPEED_SUPER, 0, 1, 1},
                      address_case{"high_usbinit1", USB_SPEED_HIGH, USB_OPT_EARLY_8, 2, 1},
                      address_case{"full_usbinit2", USB_SPEED_FULL, USB_OPT_RESET_AFTER_8, 2, 2},
                      address_case{"high_usbinit3", USB_SPEED_HIGH, USB_OPT_EARLY_8 | USB_OPT_RESET_AFTER_8, 2, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Xhci, KeyboardsBehindOneAndTwoHubs)
{
    // The tree is root port 1, a high-speed hub, then on its port 2 a full-speed hub with a
    // low-speed keyboard on port 3, and on its port 4 a high-speed keyboard. It mixes speeds so
    // that one keyboard needs a transaction translator and the other does not.
    fake_device hub = make_hub(USB_SPEED_HIGH, 4);
    fake_device inner = make_hub(USB_SPEED_FULL, 4, 0x0409, 0x0001);
    fake_device deep = make_keyboard(USB_SPEED_LOW, 0x1111, 0x2222);
    fake_device near = make_keyboard(USB_SPEED_HIGH, 0x3333, 0x4444);
    plug(hub, 2, inner);
    plug(inner, 3, deep);
    plug(hub, 4, near);
    hc.attach(hc.usb2_port(1), hub);
    ASSERT_TRUE(start());
    // Each hub level indents the message by one more space, and the port named is the one on the
    // parent hub, not the root port.
    EXPECT_TRUE(printed(" 4 port hub found on port 1")) << lines();
    EXPECT_TRUE(printed("  4 port hub found on port 2")) << lines();
    EXPECT_TRUE(printed("   Keyboard 1111:2222 found on port 3 interface 0 endpoint 1")) << lines();
    EXPECT_TRUE(printed("  Keyboard 3333:4444 found on port 4 interface 0 endpoint 1")) << lines();
    // Devices are counted by root port, so the whole tree is one device, while keyboards are
    // counted wherever they hang.
    EXPECT_TRUE(printed(" Found 1 device, 2 keyboards")) << lines();

    int hub_slot = hc.slot_of(&hub), deep_slot = hc.slot_of(&deep);
    ASSERT_NE(deep_slot, 0);
    // The route string holds four bits per hub, with the hub nearest the root in the lowest: 2 | 3
    // << 4 = 0x32. The root port is not part of it and sits in the next dword.
    EXPECT_EQ(hc.slot_context_dword(deep_slot, 0) & 0xFFFFF, 0x32u) << "route: port 2, then port 3";
    EXPECT_EQ((hc.slot_context_dword(deep_slot, 1) >> 16) & 0xFF, 1u) << "root port";
    // The low byte is the slot of the hub whose translator is used, the next byte the port on that
    // hub. The inner hub runs at full speed and has no translator, so the entry names the outer
    // hub and its port 2, not the inner hub's port 3.
    EXPECT_EQ(hc.slot_context_dword(deep_slot, 2) & 0xFFFF, (uint32_t)hub_slot | 2u << 8)
        << "the high-speed hub's translator on its port 2";
    // Without the hub flag and the port count in its slot context the controller would not treat
    // this device as a hub when it schedules traffic for the devices behind it.
    EXPECT_TRUE(hc.slot_context_dword(hub_slot, 0) & (1u << 26)) << "configured as a hub";
    EXPECT_EQ(hc.slot_context_dword(hub_slot, 1) >> 24, 4u) << "with its port count";

    deep.reports.push_back(report({0x29}));
    EXPECT_EQ(key(), 0x29);
    near.reports.push_back(report({0x3A}));
    EXPECT_EQ(key(), 0x3A);
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

TEST_F(Xhci, TwoKeyboardsOnRootPorts)
{
    fake_device a = make_keyboard(USB_SPEED_HIGH, 1, 1), b = make_keyboard(USB_SPEED_FULL, 2, 2);
    hc.attach(hc.usb2_port(1), a);
    hc.attach(hc.usb2_port(3), b);
    ASSERT_TRUE(start());
    EXPECT_TRUE(printed(" Found 2 devices, 2 keyboards")) << lines();
    a.reports.push_back(report({0x1E}));
    b.reports.push_back(report({0x1F}));
    // One step of the model with both reports waiting, then two plain reads without another step:
    // the driver has to keep both keys until they are asked for.
    hc.tick();
    uint8_t k1 = get_usb_keycode(), k2 = get_usb_keycode();
    // Which keyboard's event comes first is left open, so the pair is compared as smallest and
    // largest.
    EXPECT_EQ(std::min(k1, k2), 0x1E);
    EXPECT_EQ(std::max(k1, k2), 0x1F);
}

TEST_F(Xhci, DriveIsRecordedAndItsBulkEndpointsCarryData)
{
    fake_device drive = make_drive(USB_SPEED_SUPER);
    hc.attach(hc.usb3_port(1), drive);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found) << lines();
    EXPECT_EQ(std::string(usb_msd_name), "Test Stick");
    // The first USB 3 port is port 5 in the controller's own numbering, and that number is the one
    // printed.
    EXPECT_TRUE(printed(" USB drive found on port 5 (Test Stick)")) << lines();
    EXPECT_TRUE(printed(" Found 1 device, 0 keyboards, 1 USB drive")) << lines();
    EXPECT_EQ(usb_drive_index, 0);
    usb_drive d = usb_recorded_drive;
    EXPECT_EQ(d.tag, 1u);
    EXPECT_EQ(d.bulk_in.ep_num, 1);
    EXPECT_EQ(d.bulk_out.ep_num, 2);
    EXPECT_EQ(d.bulk_in.max_packet, 1024);

    uint8_t *buf = (uint8_t *)dma_alloc(4096, 4096);
    // Distinct bytes that are never zero, so that a shifted, cut or repeated transfer would not
    // compare equal.
    for (int i = 0; i < 31; i++) buf[i] = (uint8_t)(i + 1);
    ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_out, buf, 31, USB_DIR_OUT));
    ASSERT_EQ(drive.bulk_out_data.size(), 1u);
    EXPECT_EQ(drive.bulk_out_data[0], bytes(buf, buf + 31));

    drive.bulk_in_data.push_back(bytes(512, 0xA5));
    ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 512, USB_DIR_IN));
    EXPECT_EQ(bytes(buf, buf + 512), bytes(512, 0xA5));
    drive.bulk_in_data.push_back(bytes(13, 0x11));
    // The device sends 13 bytes for a request of 512. The short packet ends the transfer early and
    // still counts as success.
    EXPECT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 512, USB_DIR_IN)) << "a short packet is fine";

    // A STALL halts the endpoint until it is reset.
    drive.stall_bulk_in = 1;
    drive.bulk_in_data.push_back(bytes(13, 0x22));
    // The queued 13 bytes are not consumed by the failed transfer. They arrive with the same
    // request after the endpoint reset, which is what the 0x22 below shows.
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    EXPECT_TRUE(entry->ops->reset_endpoint(entry, &d.bulk_in, 3));
    EXPECT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    EXPECT_EQ(buf[0], 0x22);
    // Buffers the controller cannot take in one TRB are refused.
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf + 0x800, 0x10000, USB_DIR_IN));
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

TEST_F(Xhci, KeyboardHaltTakenAsideDuringADriveTransferIsRecoveredByTheRearm)
{
    fake_device kb = make_keyboard(USB_SPEED_HIGH), drive = make_drive(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), kb);
    hc.attach(hc.usb2_port(2), drive);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found);
    usb_drive d = usb_recorded_drive;
    kb.interrupt_stalls = 1;
    // Leaves the halt's event waiting, so the drive transfer below meets it while looking for its
    // own completion.
    hc.tick();   // the keyboard's endpoint halts while nobody polls
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    drive.bulk_in_data.push_back(bytes(13, 0));
    ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    // The noted halt must survive until usb_rearm_keyboards(), which then issues the reset and
    // clears the halt on the device, once each.
    EXPECT_EQ(count_commands(CMD_RESET_ENDPOINT), 0) << "only noted during the transfer";
    usb_rearm_keyboards();
    EXPECT_EQ(count_commands(CMD_RESET_ENDPOINT), 1);
    EXPECT_EQ(kb.halt_clears, 1);
    kb.reports.push_back(report({0x07}));
    EXPECT_EQ(key(), 0x07) << "re-armed after the halt";
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// A USB 3 hub is two hubs in one package: a high-speed hub on a USB 2 root
// port, where a keyboard plugged into it appears, and a SuperSpeed hub on
// a USB 3 root port, where a SuperSpeed drive does.
TEST_F(Xhci, Usb3HubCarriesAKeyboardOnItsUsb2PartAndADriveOnItsSuperSpeedPart)
{
    // The two halves are separate devices to the driver, each with its own slot, and nothing links
    // them.
    fake_device hs = make_hub(USB_SPEED_HIGH, 4), ss = make_ss_hub(4);
    fake_device kb = make_keyboard(USB_SPEED_FULL), drive = make_drive(USB_SPEED_SUPER, "Fast");
    plug(hs, 3, kb);
    plug(ss, 2, drive);
    hc.attach(hc.usb2_port(1), hs);
    hc.attach(hc.usb3_port(1), ss);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1) << lines();
    ASSERT_TRUE(usb_mass_storage_found) << lines();
    EXPECT_EQ(std::string(usb_msd_name), "Fast");
    EXPECT_TRUE(printed(" 4 port hub found on port " + std::to_string(hc.usb3_port(1)))) << lines();
    EXPECT_TRUE(printed("  USB drive found on port 2 (Fast)")) << lines();
    // The depth counts the hubs above this one, so a hub on a root port is told 0. It uses the
    // number to find its own four bits in the route string.
    EXPECT_EQ(ss.hub_depth, 0) << "told its depth";
    // The high byte of wValue is the descriptor type. A SuperSpeed hub has a type of its own, and
    // asking for the USB 2 one would be an error.
    bool usb2_descriptor = std::any_of(ss.requests.begin(), ss.requests.end(), [](const usb_setup_packet &r) {
        return r.bRequest == 6 && (r.wValue >> 8) == USB_DT_HUB;
    });
    EXPECT_FALSE(usb2_descriptor) << "a SuperSpeed hub is asked for its own descriptor type";

    int hub_slot = hc.slot_of(&ss), drive_slot = hc.slot_of(&drive);
    ASSERT_NE(hub_slot, 0);
    ASSERT_NE(drive_slot, 0);
    EXPECT_TRUE(hc.slot_context_dword(hub_slot, 0) & (1u << 26)) << "configured as a hub";
    EXPECT_EQ(hc.slot_context_dword(hub_slot, 1) >> 24, 4u);
    // Bits 16 and 17 are the think time of a transaction translator, which only a high-speed hub
    // has.
    EXPECT_EQ(hc.slot_context_dword(hub_slot, 2) & 0x30000, 0u) << "no translator think time";
    EXPECT_EQ(hc.slot_context_dword(drive_slot, 0) & 0xFFFFF, 2u) << "route string: port 2 of the hub";
    // The slot context's speed field uses the controller's speed IDs, where 4 is SuperSpeed.
    EXPECT_EQ((hc.slot_context_dword(drive_slot, 0) >> 20) & 0xF, 4u) << "super speed";
    EXPECT_EQ((hc.slot_context_dword(drive_slot, 1) >> 16) & 0xFF, (uint32_t)hc.usb3_port(1));
    EXPECT_EQ(hc.slot_context_dword(drive_slot, 2) & 0xFFFF, 0u) << "no transaction translator";

    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    drive.bulk_in_data.push_back(bytes(13, 0x5A));
    EXPECT_TRUE(entry->ops->bulk_transfer(entry, &usb_recorded_drive.bulk_in, buf, 13, USB_DIR_IN));
    EXPECT_EQ(buf[0], 0x5A);
    kb.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

TEST_F(Xhci, SuperSpeedHubsInARowEachLearnTheirDepth)
{
    fake_device outer = make_ss_hub(4), inner = make_ss_hub(2, 0x0451, 0x8142);
    fake_device drive = make_drive(USB_SPEED_SUPER);
    plug(outer, 3, inner);
    plug(inner, 1, drive);
    hc.attach(hc.usb3_port(2), outer);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found) << lines();
    EXPECT_TRUE(printed("  2 port hub found on port 3")) << lines();
    EXPECT_EQ(outer.hub_depth, 0);
    EXPECT_EQ(inner.hub_depth, 1);
    int drive_slot = hc.slot_of(&drive);
    ASSERT_NE(drive_slot, 0);
    // The outer hub, at depth 0, reads the lowest four bits and forwards to port 3. The inner one,
    // at depth 1, reads the next four and forwards to port 1: 3 | 1 << 4 = 0x13.
    EXPECT_EQ(hc.slot_context_dword(drive_slot, 0) & 0xFFFFF, 0x13u) << "port 3, then port 1";
    EXPECT_EQ((hc.slot_context_dword(drive_slot, 1) >> 16) & 0xFF, (uint32_t)hc.usb3_port(2));
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

TEST_F(Xhci, SuperSpeedHubThatRefusesItsDepthIsLeftAlone)
{
    fake_device ss = make_ss_hub(4), drive = make_drive(USB_SPEED_SUPER);
    // Request 12 is SET_HUB_DEPTH.
    ss.stall_requests = {12};
    plug(ss, 1, drive);
    hc.attach(hc.usb3_port(1), ss);
    EXPECT_TRUE(start()) << "the controller stays for a drive plugged in later";
    EXPECT_FALSE(usb_mass_storage_found);
    // The drive's own request log is the proof: an empty one means that enumeration stopped at the
    // hub.
    EXPECT_EQ(drive.requests.size(), 0u) << "nothing is sent through a hub that cannot route";
    EXPECT_EQ(hc.enabled_slots(), 0) << "the hub's slot is given back";
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

TEST_F(Xhci, OnceADriveIsKnownUsb3PortsAreNotEnumerated)
{
    fake_device first = make_drive(USB_SPEED_HIGH, "First"), second = make_drive(USB_SPEED_SUPER, "Second");
    hc.attach(hc.usb2_port(1), first);
    hc.attach(hc.usb3_port(2), second);
    ASSERT_TRUE(start());
    EXPECT_EQ(std::string(usb_msd_name), "First");
    // A SuperSpeed port that is enumerated gets one reset, as the address cases above show, so a
    // count of 0 means the second drive was not touched.
    EXPECT_EQ(hc.ports[(size_t)hc.usb3_port(2) - 1].resets, 0);
}

TEST_F(Xhci, KeyboardReportTakenAsideDuringADriveTransferIsNotLost)
{
    fake_device kb = make_keyboard(USB_SPEED_HIGH), drive = make_drive(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), kb);
    hc.attach(hc.usb2_port(2), drive);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found);
    usb_drive d = usb_recorded_drive;
    kb.reports.push_back(report({0x05}));
    hc.tick();   // the keyboard's transfer completes while nobody polls
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    drive.bulk_in_data.push_back(bytes(13, 0));
    ASSERT_TRUE(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN));
    usb_rearm_keyboards();
    // Read without stepping the model, so 0x05 can only come from the report set aside during the
    // drive's transfer. The next report needs a newly queued transfer, which is the work of
    // usb_rearm_keyboards().
    EXPECT_EQ(get_usb_keycode(), 0x05);
    kb.reports.push_back(report({0x06}));
    EXPECT_EQ(key(), 0x06) << "re-armed";
}

TEST_F(Xhci, DriveFoundByRescanAfterStartUp)
{
    fake_device kb = make_keyboard(USB_SPEED_HIGH), drive = make_drive(USB_SPEED_SUPER);
    hc.attach(hc.usb2_port(1), kb);
    ASSERT_TRUE(start());
    EXPECT_FALSE(usb_mass_storage_found);
    // With no drive to be found the rescan returns false. The same call returns true once one has
    // been attached.
    EXPECT_FALSE(entry->ops->rescan_for_drive(entry)) << "nothing new";
    hc.attach(hc.usb3_port(1), drive);
    EXPECT_TRUE(entry->ops->rescan_for_drive(entry));
    EXPECT_TRUE(usb_mass_storage_found);
    // The keyboard kept working through the rescan.
    kb.reports.push_back(report({0x07}));
    EXPECT_EQ(key(), 0x07);
}

TEST_F(Xhci, RescanGivesTheOldDrivesSlotBackBeforeTheNewOne)
{
    fake_device kb = make_keyboard(USB_SPEED_HIGH), old_drive = make_drive(USB_SPEED_SUPER, "Old");
    hc.attach(hc.usb2_port(1), kb);
    hc.attach(hc.usb3_port(1), old_drive);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found);
    // One slot for the keyboard and one for the drive. The same count after the swap shows that
    // the old slot was disabled, since a leaked one would make it 3.
    EXPECT_EQ(hc.enabled_slots(), 2);
    // The drive is pulled and another one plugged into the same port; the
    // mass-storage layer has found that the old one no longer answers.
    fake_device new_drive = make_drive(USB_SPEED_SUPER, "New");
    hc.plug(hc.usb3_port(1), new_drive);
    usb_mass_storage_found = false;
    ASSERT_TRUE(entry->ops->rescan_for_drive(entry));
    EXPECT_EQ(std::string(usb_msd_name), "New");
    EXPECT_EQ(hc.enabled_slots(), 2) << "the old drive's slot was disabled";
    // Slot numbers start at 1, so 0 means that the device has none.
    EXPECT_EQ(hc.slot_of(&old_drive), 0);
    kb.reports.push_back(report({0x08}));
    EXPECT_EQ(key(), 0x08);
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// A drive pulled out, or swapped for another on the same port, while the
// program runs: the controller completes nothing for the old device (or
// says Transaction Error), and F6's path (the drive's initialisation, then
// the search for a drive) gives up on it at once instead of waiting out the
// transfer limit of every command.
struct gone_case {
    const char *name;
    bool transaction_error;
    bool swapped;
};

class XhciGone : public Xhci, public ::testing::WithParamInterface<gone_case> {};

TEST_P(XhciGone, TransfersToAGoneDriveEndAtOnce)
{
    const gone_case &c = GetParam();
    hc.gone_transaction_error = c.transaction_error;
    fake_device kb = make_keyboard(USB_SPEED_HIGH), old_drive = make_drive(USB_SPEED_HIGH, "Old"),
                new_drive = make_drive(USB_SPEED_HIGH, "New");
    hc.attach(hc.usb2_port(1), kb);
    hc.attach(hc.usb2_port(2), old_drive);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found);
    // A copy, because the later scan may replace the recorded drive while the test still needs the
    // old slot and endpoints for its stale transfers.
    usb_drive old = usb_recorded_drive;
    if (c.swapped) {
        hc.plug(hc.usb2_port(2), new_drive);
    } else {
        hc.unplug(hc.usb2_port(2));
    }

    uint64_t t0 = usb_world_now_us();
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &old.bulk_out, buf, 31, USB_DIR_OUT));
    EXPECT_FALSE(entry->ops->bulk_transfer(entry, &old.bulk_in, buf, 13, USB_DIR_IN));
    // A standard GET_DESCRIPTOR: 0x80 is device to host, 6 the request, the high byte of wValue
    // the descriptor type, and 18 the length of a device descriptor.
    usb_setup_packet get = {0x80, 6, USB_DT_DEVICE << 8, 0, 18};
    EXPECT_FALSE(entry->ops->control_in(entry, &old.ep0, &get, buf, 18));
    // A live device is given 5 s for each transfer, so 100 ms for three shows that the limit was
    // cut short by the port's state or the error.
    EXPECT_LT(usb_world_now_us() - t0, 100000u) << "three transfers to a gone device";

    usb_drive d;
    // The record outlives the drive: it is still handed out here, msd_init() then fails on it, and
    // only after that does the scan look for a replacement. This is the order of steps the F6 path
    // takes.
    ASSERT_TRUE(find_usb_mass_storage(&d));
    EXPECT_FALSE(msd_init(&d));
    // The scan succeeds only with a new drive in the port. After a plain pull it finds nothing and
    // the name is left empty.
    EXPECT_EQ(usb_scan_for_msd(), c.swapped);
    EXPECT_EQ(std::string(usb_msd_name), c.swapped ? "New" : "");
    EXPECT_LT(usb_world_now_us() - t0, 1000000u) << "F6 on a gone drive, without the transfer limits";
    EXPECT_TRUE(old_drive.bulk_out_data.empty());
    EXPECT_TRUE(new_drive.bulk_out_data.empty()) << "nothing meant for the old drive reached the new one";
    EXPECT_EQ(hc.slot_of(&old_drive), 0) << "the old drive's slot was given back";

    if (!c.swapped) {
        // The pulled drive's slot is disabled: a transfer on the old record
        // has nobody to wait for.
        t0 = usb_world_now_us();
        EXPECT_FALSE(entry->ops->bulk_transfer(entry, &old.bulk_out, buf, 31, USB_DIR_OUT));
        EXPECT_LT(usb_world_now_us() - t0, 100000u);
    }

    kb.reports.push_back(report({0x09}));
    EXPECT_EQ(key(), 0x09) << "the keyboard on the other port goes on";
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// Both ways of leaving, pulled or swapped, are crossed with both ways the controller can react,
// silence or a Transaction Error.
INSTANTIATE_TEST_SUITE_P(Hotplug, XhciGone,
                         ::testing::Values(gone_case{"pulled_silent", false, false},
                                           gone_case{"pulled_transaction_error", true, false},
                                           gone_case{"swapped_silent", false, true},
                                           gone_case{"swapped_transaction_error", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A drive that stays on its port but is slow gets the whole transfer limit:
// an answer after 4 s is taken, none at all fails only after 5 s.
struct slow_case {
    const char *name;
    uint64_t answer_after_us;   // 0: never
    bool ok;
};

class XhciSlow : public Xhci, public ::testing::WithParamInterface<slow_case> {};

TEST_P(XhciSlow, ALiveSlowDriveIsWaitedFor)
{
    const slow_case &c = GetParam();
    fake_device drive = make_drive(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), drive);
    ASSERT_TRUE(start());
    ASSERT_TRUE(usb_mass_storage_found);
    usb_drive d = usb_recorded_drive;
    uint64_t t0 = usb_world_now_us();
    bool sent = false;
    // The answer must arrive while bulk_transfer() is waiting, so it is queued from the model's
    // background hook. `sent` keeps it to one packet, and tick() lets the waiting transfer
    // complete with it.
    hc.background = [&] {
        if (c.answer_after_us != 0 && !sent && usb_world_now_us() - t0 >= c.answer_after_us) {
            sent = true;
            drive.bulk_in_data.push_back(bytes(13, 0x5A));
            hc.tick();
        }
    };
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    EXPECT_EQ(entry->ops->bulk_transfer(entry, &d.bulk_in, buf, 13, USB_DIR_IN), c.ok);
    uint64_t waited = usb_world_now_us() - t0;
    if (c.ok) {
        EXPECT_EQ(buf[0], 0x5A);
        EXPECT_GE(waited, c.answer_after_us);
        EXPECT_LT(waited, 5000000u);
    } else {
        // The lower bound shows that a drive still on its port is not given up early. The upper
        // one leaves 2 s for whatever follows the time-out.
        EXPECT_GE(waited, 5000000u) << "the limit of a live device";
        EXPECT_LT(waited, 7000000u);
    }
    // The hook refers to locals of this test and the model outlives them, so it has to be removed
    // before they go out of scope.
    hc.background = nullptr;
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

INSTANTIATE_TEST_SUITE_P(Answers, XhciSlow,
                         ::testing::Values(slow_case{"after_4s", 4000000, true}, slow_case{"never", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct scratch_case {
    uint32_t count;
    // Selects 64-byte contexts instead of 32-byte ones, which moves the place of every context
    // behind the first.
    bool wide;
};

class XhciMemory : public Xhci, public ::testing::WithParamInterface<scratch_case> {};

TEST_P(XhciMemory, ScratchpadsAndContextSize)
{
    // Both are capabilities the driver reads while it sets the controller up, so they must be in
    // place before start().
    hc.scratchpads = GetParam().count;
    hc.csz = GetParam().wide;
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    hc.attach(hc.usb2_port(2), kb);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1);
    // Entry 0 of the device context array belongs to no slot. It points to the scratchpad array,
    // and must be zero when the controller asks for no pages.
    uint64_t e0 = hc.dcbaa_entry(0);
    if (GetParam().count == 0) {
        EXPECT_EQ(e0, 0u) << "no scratchpad array";
    } else {
        ASSERT_NE(dma_virt((uint32_t)e0), nullptr);
        const uint32_t *array = (const uint32_t *)dma_virt((uint32_t)e0);
        for (uint32_t i = 0; i < GetParam().count; i++) {
            // The entries are 64 bits wide but read here as 32-bit halves, so the low half of
            // entry i is at 2 * i: page 2 is at array[4].
            EXPECT_NE(dma_virt(array[2 * i]), nullptr) << "page " << i;
            // Scratchpad buffers are whole pages, so the low 12 bits of the address must be clear.
            EXPECT_EQ(array[2 * i] & 0xFFF, 0u);
        }
    }
    kb.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// The capability register splits the scratchpad count into two five-bit fields. 3 fits in the low
// one, while 40 = 1 * 32 + 8 also needs the high one.
INSTANTIATE_TEST_SUITE_P(Layouts, XhciMemory,
                         ::testing::Values(scratch_case{0, false}, scratch_case{3, false}, scratch_case{0, true},
                                           scratch_case{40, true}));

// --- controllers and devices that do not behave ---

TEST_F(Xhci, FirmwareThatKeepsTheControllerFailsTheResetAfterOneSecond)
{
    hc.bios_owned = true;
    hc.bios_keeps = true;
    EXPECT_FALSE(xhci_reset(hc.io(), xhci_model::SIZE));
    // The driver did claim the controller; it is the firmware's own flag that stays set.
    EXPECT_TRUE(hc.os_owned);
    // Compared with the clock's absolute value, so the time before the reset counts too. The upper
    // bound makes sure that the wait ends.
    EXPECT_GE(usb_world_now_us(), 1000000u);
    EXPECT_LT(usb_world_now_us(), 3000000u);
}

TEST_F(Xhci, FirmwareThatLetsGoIsWaitedFor)
{
    hc.bios_owned = true;
    EXPECT_TRUE(xhci_reset(hc.io(), xhci_model::SIZE));
    EXPECT_FALSE(hc.bios_owned);
}

TEST_F(Xhci, ControllerThatNeverHaltsFailsTheReset)
{
    hc.never_halts = true;
    hc.io();
    // The operational registers start CAPLEN bytes into the window. The first is the command
    // register, whose bit 0 is Run/Stop. The controller has to be halted before it may be reset,
    // so one that keeps running must end in failure.
    reg_write32(reg_io_at(hc.io(), xhci_model::CAPLEN), 0, 1);   // running
    EXPECT_FALSE(xhci_reset(hc.io(), xhci_model::SIZE));
}

TEST_F(Xhci, RegistersReadingAllOnesAreRefused)
{
    reg_script ones;
    // What a device that has dropped off the bus typically reads as. Every status bit looks set,
    // so a wait for one to clear would not end without a time limit.
    ones.on_read = [](uint32_t, unsigned) { return 0xFFFFFFFFu; };
    ones.on_write = [](uint32_t, unsigned, uint32_t) {};
    EXPECT_FALSE(xhci_reset(ones.io(), xhci_model::SIZE));
    EXPECT_FALSE(xhci_probe(ones.io(), xhci_model::SIZE, entry));
    // A refused probe must leave no workspace attached to the entry.
    EXPECT_EQ(entry->ws, nullptr);
    EXPECT_LT(usb_world_now_us(), 10000000u);
}

TEST_F(Xhci, CommandsThatNeverCompleteLeaveTheControllerWithoutDevices)
{
    hc.commands_silent = true;
    fake_device kb = make_keyboard(USB_SPEED_HIGH);
    hc.attach(hc.usb2_port(1), kb);
    ASSERT_TRUE(start()) << "the controller runs";
    // The device is counted because something is connected to the port, although no slot could be
    // enabled for it.
    EXPECT_TRUE(printed(" Found 1 device, 0 keyboards")) << lines();
    EXPECT_LT(usb_world_now_us(), 10000000u);
}

// A hostile device on port 1 and a good keyboard on port 2: the keyboard is
// found, the hostile device's port is disabled and its slot given back.
struct hostile_case {
    const char *name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*spoil)(fake_device &);
};

class XhciHostile : public Xhci, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(XhciHostile, OtherPortsStillWork)
{
    // The bad device starts as a complete keyboard and spoil() changes one thing, so a failure can
    // be traced to that one fault. Its own IDs keep its messages apart from the good keyboard's.
    fake_device bad = make_keyboard(USB_SPEED_HIGH, 0xBAD, 0xBAD), good = make_keyboard(USB_SPEED_HIGH);
    GetParam().spoil(bad);
    hc.attach(hc.usb2_port(1), bad);
    hc.attach(hc.usb2_port(2), good);
    ASSERT_TRUE(start());
    EXPECT_EQ(usb_keyboard_total, 1) << lines();
    EXPECT_TRUE(printed(" Keyboard 0627:0001 found on port 2 interface 0 endpoint 1")) << lines();
    EXPECT_FALSE(hc.ports[0].enabled) << "the hostile device's port is disabled";
    // The one slot left is the good keyboard's.
    EXPECT_EQ(hc.enabled_slots(), 1) << "its slot was given back";
    // A generous bound: retries on the bad device may take long, but they have to end.
    EXPECT_LT(usb_world_now_us(), 120000000u);
    good.reports.push_back(report({0x04}));
    EXPECT_EQ(key(), 0x04);
    EXPECT_TRUE(hc.violations.empty()) << hc.violations.front();
}

// A descriptor length of 0 matters because a parser that steps by the length would stay in place
// for ever. Requests 0x0A and 9 are SET_IDLE and SET_CONFIGURATION; a keyboard that refuses either
// is expected to be dropped, not used as it is.
INSTANTIATE_TEST_SUITE_P(
    Devices, XhciHostile,
    ::testing::Values(
        hostile_case{"never_answers", [](fake_device &d) { d.silent = true; }},
        hostile_case{"always_stalls", [](fake_device &d) { d.stall_all = true; }},
        hostile_case{"silent_once_addressed", [](fake_device &d) { d.silent_once_addressed = true; }},
        hostile_case{"device_descriptor_length_0", [](fake_device &d) { d.dev_desc[0] = 0; }},
        hostile_case{"config_descriptor_length_0", [](fake_device &d) { d.configs[0][0] = 0; }},
        hostile_case{"stalls_set_idle", [](fake_device &d) { d.stall_requests = {0x0A}; }},
        hostile_case{"stalls_set_configuration", [](fake_device &d) { d.stall_requests = {9}; }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
