// The core's enumeration (addresses, configurations, keyboards, hubs, drive
// recognition, messages) through a scripted driver that hands every request
// straight to the fake devices, so that no controller model stands between
// the core and what a device answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/options.h"
#include "platform/dma.h"
#include "usb_devices.h"
#include "usb_world.h"

namespace {

// The bus behind the scripted driver: devices on root ports, reached by
// address through enabled ports.
struct direct_bus {
    // Root ports are numbered from 1 and stored from 0, so port p lives at index p - 1 in all
    // three vectors. The pointers are not owned: they refer to fake devices that are locals of the
    // running test.
    std::vector<fake_device *> root = std::vector<fake_device *>(8, nullptr);
    std::vector<bool> enabled = std::vector<bool>(8, false);
    std::vector<int> resets = std::vector<int>(8, 0);
    std::vector<std::pair<int, int>> bulk_setups;   // (endpoint index, direction)

    fake_device *find(uint8_t address)
    {
        // Only ports that have been reset are searched, so a device cannot be reached before its
        // port is enabled. The first match wins, which matters at address 0: two unaddressed
        // devices on enabled ports would both qualify, and the lower port would answer.
        for (size_t i = 0; i < root.size(); i++) {
            if (root[i] && enabled[i]) {
                if (fake_device *d = root[i]->find(address)) return d;
            }
        }
        return nullptr;
    }
};
// The driver functions below are plain function pointers without a context argument, so they reach
// the bus through this single instance. SetUp replaces it before each test.
direct_bus bus;

bool d_reset_port(usb_hcd_entry *, int port)
{
    // The range check must come first, because the index port - 1 is used right after it. An empty
    // port fails the reset just as an out-of-range one does.
    if (port < 1 || port > 8 || !bus.root[(size_t)port - 1]) return false;
    bus.root[(size_t)port - 1]->reset();
    bus.enabled[(size_t)port - 1] = true;
    bus.resets[(size_t)port - 1]++;
    return true;
}

// A missing device and an answer other than ACK look the same to the core: both are a failed
// transfer.
bool d_control_no_data(usb_hcd_entry *, const usb_endpoint *ep0, const usb_setup_packet *s)
{
    fake_device *d = bus.find(ep0->address);
    uint32_t len = 0;
    return d && d->control(*s, nullptr, &len) == usb_answer::ACK;
}

// The length given to the device is a copy, and what it holds afterwards is dropped. The core
// therefore learns only that the read succeeded, not how many bytes came, and an answer shorter
// than asked still counts as success.
bool d_control_in(usb_hcd_entry *, const usb_endpoint *ep0, const usb_setup_packet *s, void *buf, uint32_t length)
{
    fake_device *d = bus.find(ep0->address);
    uint32_t len = length;
    return d && d->control(*s, (uint8_t *)buf, &len) == usb_answer::ACK;
}

// Records the order in which endpoints are set up and leaves a recognisable word, low byte first,
// in the first four bytes of desc_buf. Index 11 gives 0xB0B0000B, which the drive test expects to
// find again in the endpoint's driver_word.
bool d_setup_bulk(usb_hcd_entry *hcd, usb_endpoint *, int index, int direction)
{
    bus.bulk_setups.push_back({index, direction});
    uint32_t word = 0xB0B00000u | (uint32_t)index;
    for (int i = 0; i < 4; i++) hcd->ws->desc_buf[i] = (uint8_t)(word >> (8 * i));
    return true;
}

// No bulk transfer succeeds here, so the drive tests cover recognition and recording, not reading
// sectors.
bool d_bulk(usb_hcd_entry *, usb_endpoint *, void *, uint32_t, int) { return false; }

// The table is filled by position, so the entries must stay in the order in which hcd_ops declares
// its members.
const hcd_ops DIRECT_OPS = {
    d_reset_port, nullptr, nullptr, assign_usb_address, nullptr, nullptr, d_control_no_data, d_control_in,
    nullptr,      nullptr, d_setup_bulk, d_bulk, nullptr, nullptr,
};

class Enumeration : public ::testing::Test {
protected:
    usb_hcd_entry *hcd = &usb_hcd_table[0];
    // These stand in for the tables a real driver would pass to the core. They last for one test,
    // so a second enumerate() in the same test carries on from the counts the first one left.
    usb_endpoint keyboards[USB_MAX_KEYBOARDS] = {};
    int keyboard_count = 0;
    int device_count = 0;

    void SetUp() override
    {
        usb_world_reset();
        // A fresh bus drops the device pointers of the previous test, whose fake devices no longer
        // exist, and returns the reset counts to zero.
        bus = direct_bus{};
        install_test_driver(&DIRECT_OPS);
        hcd->ops.driver = USB_DRIVER_TEST;
        hcd->ws = (hcd_work_area *)dma_alloc(sizeof(hcd_work_area), 4096);
        usb_hcd_count = 1;
    }

    // Enumerates what is on root port `port` as a driver would.
    bool enumerate(int port, fake_device &d, int limit = USB_MAX_KEYBOARDS)
    {
        // The bus keeps only the address of d, so the device must outlive every later request,
        // including those of a second enumerate() that searches all enabled ports.
        bus.root[(size_t)port - 1] = &d;
        usb_hub_info root = {};
        // The port has to be reset first: the reset is what enables it on the bus, and without it
        // find() would not see the device. A failed reset returns before a device number is used
        // up.
        if (!reset_usb_hub_port(hcd, &root, port)) return false;
        // The number becomes the USB address, so the first device gets 1. The counter is also
        // passed by pointer, so that devices found behind a hub take the following numbers.
        int id = ++device_count;
        return find_attached_usb_keyboards(hcd, &root, port, d.speed, id, &device_count, keyboards, limit,
                                           &keyboard_count);
    }

    static bool printed(const std::string &line) { return usb_printed(line); }
    static std::string lines() { return usb_printed_text(); }
};

// A setup packet reduced to comparable values, so that a whole conversation can be checked with
// one vector comparison, order and count included.
struct request {
    uint8_t type, req;
    uint16_t value, index, length;
    bool operator==(const request &o) const
    {
        return type == o.type && req == o.req && value == o.value && index == o.index && length == o.length;
    }
};

std::vector<request> requests_of(const fake_device &d)
{
    std::vector<request> r;
    for (const usb_setup_packet &s : d.requests) r.push_back({s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength});
    return r;
}

TEST_F(Enumeration, FullSpeedKeyboardGetsTheStandardSequence)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL, 0x046D, 0xC31C, 10);
    ASSERT_TRUE(enumerate(1, kb));
    uint16_t total = (uint16_t)kb.configs[0].size();
    // The high byte of wValue is the descriptor type: 0x0100 asks for the device descriptor and
    // 0x0200 for the first configuration. Eight bytes are enough for the first read because the
    // packet size of endpoint 0 is in byte 7.
    std::vector<request> want = {
        {0x80, 6, 0x0100, 0, 8},       // packet size first, at address 0
        {0x00, 5, 1, 0, 0},            // SET_ADDRESS
        {0x80, 6, 0x0100, 0, 18},      // the whole device descriptor
        {0x80, 6, 0x0200, 0, 9},       // configuration header
        {0x80, 6, 0x0200, 0, total},   // the whole configuration
        {0x00, 9, 1, 0, 0},            // SET_CONFIGURATION
        {0x21, 0x0A, 0, 0, 0},         // SET_IDLE
        {0x21, 0x0B, 0, 0, 0},         // SET_PROTOCOL (boot)
    };
    EXPECT_EQ(requests_of(kb), want);
    ASSERT_EQ(keyboard_count, 1);
    const usb_endpoint &k = keyboards[0];
    EXPECT_EQ(k.address, 1);
    EXPECT_EQ(k.speed, USB_SPEED_FULL);
    EXPECT_EQ(k.ep_num, 1);
    EXPECT_EQ(k.max_packet, 8);
    EXPECT_EQ(k.poll_interval, 10);
    EXPECT_EQ(usb_keyboard_total, 1);
    EXPECT_TRUE(printed(" Keyboard 046d:c31c found on port 1 interface 0 endpoint 1")) << lines();
}

TEST_F(Enumeration, CompositeDeviceOnlyTheKeyboardInterfaceGetsRequests)
{
    fake_device d = make_keyboard(USB_SPEED_FULL);
    // The mouse differs from the keyboard only in its protocol byte (2 instead of 1) and comes
    // first, so taking the first HID interface would fail here. Endpoint address 0x82 is IN
    // endpoint 2, hence ep_num 2 below.
    d.configs = {configuration(1, {interface_descriptor(0, 0, 1, 3, 1, 2), hid_descriptor(),   // a mouse
                                   endpoint_descriptor(0x81, 3, 4, 10), interface_descriptor(1, 0, 1, 3, 1, 1),
                                   hid_descriptor(), endpoint_descriptor(0x82, 3, 8, 10)})};
    ASSERT_TRUE(enumerate(1, d));
    ASSERT_EQ(keyboard_count, 1);
    EXPECT_EQ(keyboards[0].iface, 1);
    EXPECT_EQ(keyboards[0].ep_num, 2);
    for (const usb_setup_packet &s : d.requests) {
        // Request type 0x21 is a class request to an interface, and wIndex then holds the
        // interface number.
        if (s.bmRequestType == 0x21) EXPECT_EQ(s.wIndex, 1) << "class request to the mouse interface";
    }
}

TEST_F(Enumeration, KeyboardsBeyondTheLimitAreNotSetUp)
{
    fake_device d = make_keyboard(USB_SPEED_HIGH);
    d.configs = {configuration(1, {interface_descriptor(0, 0, 1, 3, 1, 1), endpoint_descriptor(0x81, 3, 8, 8),
                                   interface_descriptor(1, 0, 1, 3, 1, 1), endpoint_descriptor(0x82, 3, 8, 8)})};
    // Starting at seven leaves only keyboards[7] free, so the two keyboard interfaces compete for
    // it and the first one must win. The second device then finds the table full.
    keyboard_count = 7;
    ASSERT_TRUE(enumerate(1, d));
    EXPECT_EQ(keyboard_count, 8) << "one place left";
    EXPECT_EQ(keyboards[7].iface, 0);

    fake_device full = make_keyboard(USB_SPEED_HIGH);
    EXPECT_FALSE(enumerate(2, full)) << "no place left";
    for (const usb_setup_packet &s : full.requests) EXPECT_NE(s.bRequest, 9) << "not configured";
}

struct packet_case {
    int speed;
    uint8_t mps0;
    bool accepted;
};

class MaxPacket : public Enumeration, public ::testing::WithParamInterface<packet_case> {};

TEST_P(MaxPacket, EndpointZeroSizeMustFitTheSpeed)
{
    fake_device kb = make_keyboard(GetParam().speed);
    // Byte 7 of the device descriptor is the packet size of endpoint 0.
    kb.dev_desc[7] = GetParam().mps0;
    usb_init_options = USB_OPT_EARLY_8;   // so that high speed reads it early too
    EXPECT_EQ(enumerate(1, kb), GetParam().accepted);
    if (GetParam().accepted) EXPECT_EQ(keyboards[0].speed, GetParam().speed);
}

// Low speed allows only 8 and high speed only 64, while full speed allows 8, 16, 32 and 64. At
// SuperSpeed the byte is an exponent: 9 means 2^9 = 512 bytes, so a literal 64 is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, MaxPacket,
                         ::testing::Values(packet_case{USB_SPEED_LOW, 8, true}, packet_case{USB_SPEED_LOW, 64, false},
                                           packet_case{USB_SPEED_FULL, 8, true}, packet_case{USB_SPEED_FULL, 16, true},
                                           packet_case{USB_SPEED_FULL, 32, true}, packet_case{USB_SPEED_FULL, 64, true},
                                           packet_case{USB_SPEED_FULL, 20, false}, packet_case{USB_SPEED_FULL, 0, false},
                                           packet_case{USB_SPEED_HIGH, 64, true}, packet_case{USB_SPEED_HIGH, 128, false},
                                           packet_case{USB_SPEED_SUPER, 9, true}, packet_case{USB_SPEED_SUPER, 64, false}));

TEST_F(Enumeration, DeviceThatAnswersOnlyAfterAResetGetsThreeAttempts)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    // The first reset comes from enumerate() and its read gets no answer. The core resets the port
    // again and the second read succeeds, which makes two reads and two resets.
    kb.silent_until_resets = 2;   // the first reset is not enough
    uint64_t t0 = usb_world_now_us();
    ASSERT_TRUE(enumerate(1, kb));
    int early_reads = 0;
    // The length of 8 separates the early read from the later descriptor reads, which use the same
    // request number.
    for (const usb_setup_packet &s : kb.requests) early_reads += s.bRequest == 6 && s.wLength == 8;
    EXPECT_EQ(early_reads, 2);
    EXPECT_EQ(bus.resets[0], 2);
    EXPECT_GE(usb_world_now_us() - t0, 100000u);

    fake_device dead = make_keyboard(USB_SPEED_FULL);
    dead.silent_until_resets = 10;
    EXPECT_FALSE(enumerate(2, dead));
    early_reads = 0;
    // No length check is needed here, because a device that never answers does not get past the
    // early read.
    for (const usb_setup_packet &s : dead.requests) early_reads += s.bRequest == 6;
    EXPECT_EQ(early_reads, 3) << "at most three attempts";
}

TEST_F(Enumeration, UsbInitTwoResetsThePortAgainAfterTheFirstRead)
{
    usb_init_options = USB_OPT_RESET_AFTER_8;
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    ASSERT_TRUE(enumerate(1, kb));
    // One reset is made by enumerate() itself and the other by the core after the 8-byte read.
    EXPECT_EQ(bus.resets[0], 2);
}

TEST_F(Enumeration, KeyboardBehindTwoHubsIsFoundAndPrintedTwoColumnsIn)
{
    fake_device outer = make_hub(USB_SPEED_FULL, 4), inner = make_hub(USB_SPEED_FULL, 2), kb = make_keyboard(USB_SPEED_LOW);
    // The chain is root port 1, outer hub port 3, inner hub port 2, keyboard. Each tier adds one
    // leading space to its message, so the keyboard line starts with three.
    plug(outer, 3, inner);
    plug(inner, 2, kb);
    ASSERT_TRUE(enumerate(1, outer));
    EXPECT_TRUE(printed(" 4 port hub found on port 1")) << lines();
    EXPECT_TRUE(printed("  2 port hub found on port 3")) << lines();
    EXPECT_TRUE(printed("   Keyboard 0627:0001 found on port 2 interface 0 endpoint 1")) << lines();
    EXPECT_EQ(keyboards[0].speed, USB_SPEED_LOW);
    EXPECT_EQ(device_count, 3);
    // A set drops duplicates, so a size of three proves that no two devices share an address.
    std::set<uint8_t> addresses = {outer.address, inner.address, kb.address};
    EXPECT_EQ(addresses.size(), 3u);
    for (const fake_device::port &p : outer.ports) EXPECT_TRUE(p.power) << "every port powered";
    // The nesting depth must be back at zero after the walk, or later hubs would seem to sit
    // deeper than they do.
    EXPECT_EQ(usb_hub_depth, 0);
}

struct hub_port_case {
    const char *name;
    uint16_t vendor, product;
    bool disabled;
};

class HubFailedPort : public Enumeration, public ::testing::WithParamInterface<hub_port_case> {};

TEST_P(HubFailedPort, PortOfADeviceThatFailedIsDisabledUnlessTheHubSaysOtherwise)
{
    fake_device hub = make_hub(USB_SPEED_FULL, 2, GetParam().vendor, GetParam().product);
    fake_device bad = make_keyboard(USB_SPEED_FULL), good = make_keyboard(USB_SPEED_FULL, 9, 9);
    bad.silent_once_addressed = true;   // leaves address 0 free for the next port
    plug(hub, 1, bad);
    plug(hub, 2, good);
    // One failed device does not fail the hub: the walk goes on to port 2, and the good keyboard
    // there makes the result true.
    ASSERT_TRUE(enumerate(1, hub));
    EXPECT_EQ(keyboard_count, 1);
    // The hub identified by 046B:FF01 is the exception whose port stays enabled after the failure.
    EXPECT_EQ(hub.ports[0].enabled, !GetParam().disabled);
    EXPECT_TRUE(hub.ports[1].enabled);
}

INSTANTIATE_TEST_SUITE_P(Hubs, HubFailedPort,
                         ::testing::Values(hub_port_case{"ordinary", 0x0409, 0x55AA, true},
                                           hub_port_case{"keep_ports", 0x046B, 0xFF01, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Enumeration, HubClaiming255PortsOfWhichFourExistEndsAtTheFirstRefusal)
{
    fake_device hub = make_hub(USB_SPEED_FULL, 255), kb = make_keyboard(USB_SPEED_FULL);
    hub.real_ports = 4;
    hub.stall_ports_above = true;
    plug(hub, 2, kb);
    uint64_t t0 = usb_world_now_us();
    // The result is false even though a keyboard sits on port 2, one of the four real ports. The
    // time limit shows that the core does not try the other 251 claimed ports one by one.
    EXPECT_FALSE(enumerate(1, hub));
    EXPECT_LT(usb_world_now_us() - t0, 5000000u);
    EXPECT_EQ(usb_hub_depth, 0);
}

TEST_F(Enumeration, HubWith255AnsweringPortsIsWalkedToTheEnd)
{
    fake_device hub = make_hub(USB_SPEED_FULL, 255), kb = make_keyboard(USB_SPEED_FULL);
    // The port count is a single byte in the hub descriptor and 255 is its largest value, so a
    // loop with an 8-bit counter running up to it would never end. Port 200 also needs more than
    // seven bits.
    plug(hub, 200, kb);
    ASSERT_TRUE(enumerate(1, hub));
    EXPECT_TRUE(printed(" 255 port hub found on port 1")) << lines();
    EXPECT_TRUE(printed("  Keyboard 0627:0001 found on port 200 interface 0 endpoint 1")) << lines();
}

TEST_F(Enumeration, HubsNestedDeeperThanUsbAllowsAreNotDescended)
{
    std::vector<fake_device> hubs;
    // All hubs are in the vector before any are plugged together, because growing it could move
    // the elements that the links refer to.
    for (int i = 0; i < 8; i++) hubs.push_back(make_hub(USB_SPEED_FULL, 1));
    for (int i = 0; i + 1 < 8; i++) plug(hubs[i], 1, hubs[i + 1]);
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    plug(hubs[7], 1, kb);
    EXPECT_FALSE(enumerate(1, hubs[0]));
    int set_up = 0;
    // A nonzero configuration marks a hub that was really set up. The count must stop at the tier
    // limit, and the keyboard behind the eighth hub must keep address 0.
    for (const fake_device &h : hubs) set_up += h.config != 0;
    EXPECT_EQ(set_up, USB_MAX_HUB_TIER);
    EXPECT_EQ(kb.address, 0);
    EXPECT_EQ(usb_hub_depth, 0);
}

TEST_F(Enumeration, ConfigurationClaiming255InterfacesIsReadForWhatItHolds)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    // Byte 4 is the number of interfaces. Parsing has to end with the data received, not with this
    // count.
    kb.configs[0][4] = 255;
    ASSERT_TRUE(enumerate(1, kb));
    EXPECT_EQ(keyboard_count, 1);
}

TEST_F(Enumeration, ConfigurationLongerThanTheBufferIsCutAt512Bytes)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    std::vector<bytes> parts;
    // Vendor descriptors that push a second keyboard interface past 512 bytes.
    for (int i = 0; i < 60; i++) parts.push_back(bytes{9, 0x44, 0, 0, 0, 0, 0, 0, 0});
    parts.push_back(interface_descriptor(1, 0, 1, 3, 1, 1));
    parts.push_back(endpoint_descriptor(0x82, 3, 8, 10));
    std::vector<bytes> all = {interface_descriptor(0, 0, 1, 3, 1, 1), endpoint_descriptor(0x81, 3, 8, 10)};
    all.insert(all.end(), parts.begin(), parts.end());
    kb.configs = {configuration(1, all)};
    // The sixty vendor descriptors alone take 60 * 9 = 540 bytes, so the second keyboard certainly
    // starts beyond the buffer.
    ASSERT_GT(kb.configs[0].size(), 512u);
    ASSERT_TRUE(enumerate(1, kb));
    EXPECT_EQ(keyboard_count, 1) << "the interface past the cut is not seen";
    EXPECT_EQ(hcd->ws->desc_len, 512u);
    // Request 4 is the read of the whole configuration, after the early read, SET_ADDRESS, the
    // device descriptor and the configuration header.
    EXPECT_EQ(kb.requests[4].wLength, 512);
}

TEST_F(Enumeration, ShortConfigurationAnswerLeavesNoOldBytesBehind)
{
    fake_device kb = make_keyboard(USB_SPEED_FULL);
    bytes cfg = kb.configs[0];
    put_le16(cfg, 2, 200);   // claims more than it sends: the rest must read as nothing
    kb.configs = {cfg};
    ASSERT_TRUE(enumerate(1, kb));
    fake_device other = make_keyboard(USB_SPEED_FULL);
    bytes header = other.configs[0];
    // Only the 9-byte header is sent, while its total length at byte 2 claims 200. Had the buffer
    // kept the first keyboard's descriptors, they would follow this header and be taken for a
    // second keyboard.
    header.resize(9);
    put_le16(header, 2, 200);
    other.configs = {header};
    EXPECT_FALSE(enumerate(2, other)) << "no keyboard left over from the previous device's descriptor";
}

TEST_F(Enumeration, DriveInASecondConfigurationWithAnAlternateSetting)
{
    // The space after \x01 is needed: a hex escape runs on through all following hex digits, so it
    // would otherwise swallow the 32.
    fake_device d = make_drive(USB_SPEED_HIGH, "  Stick \x01 32GB   ");
    // Byte 17 is the number of configurations. With 1 there, the core would have no reason to ask
    // for the second.
    d.dev_desc[17] = 2;
    // Configuration value 7, interface 3 and alternate setting 2 all differ from their positions
    // in the lists, so using an index in place of a descriptor's value shows up. Setting 0 has no
    // endpoints, so setting 2 must be selected.
    bytes second = configuration(7, {interface_descriptor(3, 0, 0, 8, 6, 0x50), interface_descriptor(3, 2, 2, 8, 6, 0x50),
                                     endpoint_descriptor(0x85, 2, 512, 0), endpoint_descriptor(0x04, 2, 512, 0)});
    d.configs = {configuration(1, {interface_descriptor(0, 0, 0, 0xFF, 0, 0)}), second};
    ASSERT_TRUE(enumerate(1, d));
    ASSERT_TRUE(usb_mass_storage_found);
    EXPECT_EQ(d.config, 7);
    bool set_interface = false;
    for (const usb_setup_packet &s : d.requests) {
        // Request 0x0B to an interface is SET_INTERFACE, with the alternate setting in wValue and
        // the interface number in wIndex.
        set_interface |= s.bmRequestType == 0x01 && s.bRequest == 0x0B && s.wValue == 2 && s.wIndex == 3;
    }
    EXPECT_TRUE(set_interface);
    // The index is twice the endpoint number, plus one for IN: 0x85 gives 2 * 5 + 1 = 11 and 0x04
    // gives 2 * 4 = 8. IN is set up first.
    std::vector<std::pair<int, int>> want = {{11, USB_DIR_IN}, {8, USB_DIR_OUT}};
    EXPECT_EQ(bus.bulk_setups, want);
    const usb_drive &r = usb_recorded_drive;
    EXPECT_EQ(r.bulk_in.ep_num, 5);
    EXPECT_EQ(r.bulk_out.ep_num, 4);
    EXPECT_EQ(r.bulk_in.iface, 3);
    EXPECT_EQ(r.bulk_in.driver_word, 0xB0B0000Bu);
    EXPECT_EQ(r.bulk_out.driver_word, 0xB0B00008u);
    EXPECT_EQ(r.tag, 1u);
    EXPECT_EQ(usb_drive_index, 0);
    // The control character and the trailing spaces are gone, while the leading spaces stay.
    EXPECT_EQ(std::string(usb_msd_name), "  Stick  32GB");
    EXPECT_TRUE(printed(" USB drive found on port 1 (  Stick  32GB)")) << lines();

    fake_device another = make_drive(USB_SPEED_HIGH);
    EXPECT_FALSE(enumerate(2, another)) << "only one drive is recorded";
    EXPECT_EQ(std::string(usb_msd_name), "  Stick  32GB");
}

TEST_F(Enumeration, DriveWithoutAProductString)
{
    fake_device d = make_drive(USB_SPEED_HIGH, "");
    ASSERT_TRUE(enumerate(3, d));
    EXPECT_TRUE(printed(" USB drive found on port 3")) << lines();
    EXPECT_EQ(usb_msd_name[0], '\0');
}

TEST_F(Enumeration, DebugOptionsShowDescriptorsWithAPauseEach)
{
    usb_init_options = USB_OPT_DEBUG | USB_OPT_DEBUG_KBD | USB_OPT_DEBUG_HUB;
    fake_device hub = make_hub(USB_SPEED_FULL, 2), kb = make_keyboard(USB_SPEED_FULL);
    plug(hub, 1, kb);
    uint64_t t0 = usb_world_now_us();
    ASSERT_TRUE(enumerate(1, hub));
    EXPECT_TRUE(printed("endpoint addr 0x81 attr 0x03")) << lines();
    EXPECT_TRUE(printed(" interface 0 class 3 subclass 1 protocol 1")) << lines();
    EXPECT_TRUE(printed(" endpoint addr 0x81 attr 0x03 maxpkt 8 interval 10")) << lines();
    EXPECT_GE(usb_world_now_us() - t0, 3000000u) << "three descriptors shown, a second each";
}

TEST(UsbRoute, RouteStringsAndTranslators)
{
    usb_endpoint hs_hub = {0, USB_SPEED_HIGH, 7, 0, 0, 64, 0, 0};
    usb_endpoint fs_hub = {0, USB_SPEED_FULL, 9, 0, 0, 64, 0, 0};
    usb_hub_info root = {};
    // The route keeps the root port in bits 24 and up, and one 4-bit port number per hub tier
    // below that, the first tier lowest.
    usb_hub_info tier1 = {&hs_hub, 3u << 24, 1, 4, 0, 0, 0, 0, 0, 0};
    usb_hub_info tier2 = {&fs_hub, 3u << 24 | 2, 2, 4, 0, 0, 7, 2, 0, 0};
    usb_hub_info tier6 = {&fs_hub, 0x03054321, 6, 4, 0, 0, 7, 2, 0, 0};
    EXPECT_EQ(usb_route(&root, 3), 3u << 24);
    EXPECT_EQ(usb_route(&tier1, 2), 3u << 24 | 2);
    EXPECT_EQ(usb_route(&tier1, 20), 3u << 24 | 15) << "ports above 15 are capped";
    // Port 5 behind a second-tier hub goes into the second nibble: 5 << 4 | 2 = 0x52.
    EXPECT_EQ(usb_route(&tier2, 5), 3u << 24 | 0x52);
    EXPECT_EQ(usb_route(&tier6, 5), 0x03054321u) << "no room beyond five tiers";

    // A low- or full-speed device needs the nearest high-speed hub above it as translator.
    // Directly behind such a hub that is the hub's address and the device's port (7, 4). Behind a
    // full-speed hub it is the pair the hub itself uses (7, 2). Faster devices and those on root
    // ports need none.
    struct {
        const usb_hub_info *hub;
        int port, speed;
        uint8_t tt_hub, tt_port;
    } cases[] = {
        {&root, 1, USB_SPEED_LOW, 0, 0},  {&tier1, 4, USB_SPEED_FULL, 7, 4},  {&tier1, 4, USB_SPEED_HIGH, 0, 0},
        {&tier2, 1, USB_SPEED_LOW, 7, 2}, {&tier2, 1, USB_SPEED_SUPER, 0, 0},
    };
    for (const auto &c : cases) {
        usb_tt tt = usb_hs_parent(c.hub, c.port, c.speed);
        EXPECT_EQ(tt.hub, c.tt_hub) << "tier " << (int)c.hub->tier << " speed " << c.speed;
        EXPECT_EQ(tt.port, c.tt_port) << "tier " << (int)c.hub->tier << " speed " << c.speed;
    }
}

TEST_F(Enumeration, HubPortWhoseResetNeverEndsIsGivenUp)
{
    fake_device hub = make_hub(USB_SPEED_FULL, 2), kb = make_keyboard(USB_SPEED_FULL), other = make_keyboard(USB_SPEED_FULL, 2, 2);
    hub.reset_never_ends_on = 1;
    plug(hub, 1, kb);
    plug(hub, 2, other);
    uint64_t t0 = usb_world_now_us();
    ASSERT_TRUE(enumerate(1, hub));
    EXPECT_EQ(kb.address, 0) << "never addressed";
    EXPECT_NE(other.address, 0) << "the next port is still served";
    int polls = 0;
    // Request type 0xA3 reads a port's status from the hub, with the port number in wIndex, so
    // only polls of the stuck port are counted.
    for (const usb_setup_packet &s : hub.requests) polls += s.bmRequestType == 0xA3 && s.wIndex == 1;
    EXPECT_EQ(polls, 1 + 199) << "the connection check, then 199 polls of the reset";
    EXPECT_LT(usb_world_now_us() - t0, 2000000u);
}

TEST_F(Enumeration, MessagesScrollAtTheBottomAndStopWhenQuiet)
{
    for (int i = 0; i < 30; i++) print_usb_info("line %i", i);
    EXPECT_EQ(screen_row(24).substr(0, 7), "line 29");
    EXPECT_EQ(screen_row(0).substr(0, 6), "line 5");
    usb_quiet = true;
    print_usb_info("hidden");
    // The quiet message must be absent from the record of printed lines too, not just from the
    // screen.
    EXPECT_EQ(printed_lines.back(), "line 29");
}

}  // namespace
