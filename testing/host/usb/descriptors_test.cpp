// The descriptor walks over what a device sent: they stop at malformed
// descriptors, never read past the length they are given, and find what
// the enumeration needs.
#include <gtest/gtest.h>

#include <string>

#include "usb/descriptors.h"
#include "usb_devices.h"

namespace {

// The position is carried from call to call and advances by each descriptor's own length. In the
// first case 9 + 7 = 16 is exactly the buffer's size, so the second descriptor still counts; in
// the fourth the same 7 bytes are claimed with only 3 left. A length of 0 has to end the walk,
// since it would never move the position on.
TEST(NextDescriptor, StopsAtLengthsBelowTwoOrPastTheEnd)
{
    struct {
        bytes buf;
        int count;   // descriptors returned
    } cases[] = {
        {{9, 2, 0, 0, 0, 0, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 10}, 2},
        {{9, 2, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 1},            // length 0
        {{9, 2, 0, 0, 0, 0, 0, 0, 0, 1, 5}, 1},            // length 1
        {{9, 2, 0, 0, 0, 0, 0, 0, 0, 7, 5, 0x81}, 1},      // runs past the end
        {{9}, 0},                                          // one byte
        {{}, 0},
    };
    for (const auto &c : cases) {
        uint32_t pos = 0;
        int n = 0;
        while (usb_next_descriptor(c.buf.data(), (uint32_t)c.buf.size(), &pos)) n++;
        // The count shows where the walk stopped; the position must not have passed the end even
        // when the last descriptor claimed more.
        EXPECT_EQ(n, c.count) << "buffer of " << c.buf.size();
        EXPECT_LE(pos, c.buf.size());
    }
}

TEST(BootKeyboards, InterfaceOpensAndItsInterruptInEndpointCompletes)
{
    // Each endpoint before 0x83 fails one condition: 0x02 has the direction bit 0x80 clear, 0x81
    // has transfer type 2 instead of 3. The second interface is no boot keyboard, so its endpoint
    // 0x84 must not add a second result although it is interrupt IN.
    bytes cfg = configuration(1, {interface_descriptor(0, 0, 2, 3, 1, 1), hid_descriptor(),
                                  endpoint_descriptor(0x02, 3, 8, 10),    // OUT: not it
                                  endpoint_descriptor(0x81, 2, 64, 0),    // bulk: not it
                                  endpoint_descriptor(0x83, 3, 16, 4),    // the one
                                  interface_descriptor(1, 0, 1, 3, 0, 0), // a HID interface without boot protocol
                                  endpoint_descriptor(0x84, 3, 8, 10)});
    usb_keyboard_iface k[8];
    ASSERT_EQ(usb_find_boot_keyboards(cfg.data(), (uint32_t)cfg.size(), k, 8, nullptr, nullptr), 1);
    EXPECT_EQ(k[0].iface, 0);
    // The number is the low four bits of the address, 0x83 & 0xF, without the direction bit.
    EXPECT_EQ(k[0].ep_num, 3);
    EXPECT_EQ(k[0].max_packet, 16);
    EXPECT_EQ(k[0].poll_interval, 4);
    EXPECT_EQ(usb_find_boot_keyboards(cfg.data(), (uint32_t)cfg.size(), k, 0, nullptr, nullptr), 0) << "no room";
}

TEST(DriveInterface, NeedsBothBulkEndpointsInsideTheInterface)
{
    // Interface number and alternate setting differ (2 and 1), so swapping the two fields would
    // show.
    bytes good = configuration(1, {interface_descriptor(2, 1, 2, 8, 6, 0x50), endpoint_descriptor(0x81, 2, 512, 0),
                                   endpoint_descriptor(0x02, 2, 512, 0)});
    usb_drive_iface d;
    ASSERT_TRUE(usb_find_drive_interface(good.data(), (uint32_t)good.size(), &d));
    EXPECT_EQ(d.iface, 2);
    EXPECT_EQ(d.alt_setting, 1);
    EXPECT_EQ(d.in_ep, 1);
    EXPECT_EQ(d.out_ep, 2);
    // One bulk endpoint on each side of an interface boundary: the IN endpoint found in interface
    // 0 must not be paired with the OUT endpoint of interface 1.
    bytes split = configuration(1, {interface_descriptor(0, 0, 1, 8, 6, 0x50), endpoint_descriptor(0x81, 2, 512, 0),
                                    interface_descriptor(1, 0, 1, 0xFF, 0, 0), endpoint_descriptor(0x02, 2, 512, 0)});
    EXPECT_FALSE(usb_find_drive_interface(split.data(), (uint32_t)split.size(), &d));
    // Both bulk endpoints are present and the class is still 8, so only the subclass and protocol
    // can cause the refusal.
    bytes cbi = configuration(1, {interface_descriptor(0, 0, 2, 8, 4, 0x00), endpoint_descriptor(0x81, 2, 64, 0),
                                  endpoint_descriptor(0x02, 2, 64, 0)});
    EXPECT_FALSE(usb_find_drive_interface(cbi.data(), (uint32_t)cbi.size(), &d)) << "not bulk-only SCSI";
}

TEST(HubDescriptor, FieldsAndRefusals)
{
    // The byte 0x69 is 0110 1001 in binary: bits 1..0 give power switching 1, bits 6..5 give think
    // time 3. The delay is passed on as the raw byte, 50.
    bytes h = {9, 0x29, 7, 0x69, 0x00, 50, 0, 0, 0xFF};
    usb_hub_fields f;
    ASSERT_TRUE(usb_parse_hub_descriptor(h.data(), (uint32_t)h.size(), &f));
    EXPECT_EQ(f.port_count, 7);
    EXPECT_EQ(f.power_switching, 1);
    EXPECT_EQ(f.tt_think_time, 3);
    EXPECT_EQ(f.power_on_delay, 50);
    // The descriptor itself still says 9 bytes; the length passed in has to be checked as well.
    EXPECT_FALSE(usb_parse_hub_descriptor(h.data(), 6, &f)) << "too short";
    h[1] = 0x2A;
    EXPECT_FALSE(usb_parse_hub_descriptor(h.data(), 9, &f)) << "not a USB 2 hub descriptor";
}

TEST(HubDescriptor, SuperSpeedFieldsAndRefusals)
{
    // The same 0x69 as in the USB 2 test, so a parser that took bits 6..5 here too would return 3.
    bytes h = {12, 0x2A, 4, 0x69, 0x00, 10, 0, 0, 0, 0, 0, 0};
    usb_hub_fields f;
    ASSERT_TRUE(usb_parse_ss_hub_descriptor(h.data(), (uint32_t)h.size(), &f));
    EXPECT_EQ(f.port_count, 4);
    EXPECT_EQ(f.power_switching, 1);
    EXPECT_EQ(f.tt_think_time, 0) << "bits 6..5 mean nothing without a translator";
    EXPECT_EQ(f.power_on_delay, 10);
    EXPECT_FALSE(usb_parse_ss_hub_descriptor(h.data(), 11, &f)) << "too short";
    // All 12 bytes are there, but the descriptor claims only 9; the length passed in is not enough
    // by itself.
    h[0] = 9;
    EXPECT_FALSE(usb_parse_ss_hub_descriptor(h.data(), 12, &f)) << "bLength below the descriptor";
    // The length is put back first, so that the type is the only reason left to refuse.
    h[0] = 12;
    h[1] = 0x29;
    EXPECT_FALSE(usb_parse_ss_hub_descriptor(h.data(), 12, &f)) << "a USB 2 hub descriptor";
}

TEST(StringDescriptor, PrintableAsciiWithoutTrailingBlanks)
{
    // Characters are 16-bit units, low byte first. The bytes 'B', 0x20 form 0x2042, so looking at
    // the low byte alone would wrongly keep a B.
    struct {
        bytes desc;
        // The room includes the terminator: a room of 4 leaves three characters of "abcdef".
        int room;
        std::string want;
    } cases[] = {
        {string_descriptor("Flash Disk  "), 64, "Flash Disk"},
        {bytes{10, 3, 'A', 0, 0xE9, 0, 'B', 0x20, 'C', 0}, 64, "AC"},   // non-ASCII units skipped
        {string_descriptor("abcdef"), 4, "abc"},
        {bytes{2, 3}, 64, ""},
        {bytes{8, 2, 'A', 0, 'B', 0, 'C', 0}, 64, ""},                  // not a string
        {bytes{40, 3, 'A', 0, 'B', 0}, 64, "AB"},                       // claims more than it has
    };
    for (const auto &c : cases) {
        char out[64];
        // Filled with a nonzero byte, so that the terminator compared below can only come from the
        // call.
        memset(out, 'x', sizeof out);
        int n = usb_string_to_ascii(c.desc.data(), (uint32_t)c.desc.size(), out, c.room);
        EXPECT_EQ(std::string(out), c.want);
        // The returned length leaves out the terminator and the trimmed blanks: "Flash Disk" with
        // two blanks behind it gives 10, not 12.
        EXPECT_EQ(n, (int)c.want.size());
    }
}

}  // namespace
