// Walks over descriptors a device sent: configuration descriptors (boot
// keyboards, a hub's interrupt endpoint, a bulk-only drive), hub and string
// descriptors. They read only the bytes they are given: a descriptor whose
// length is below 2 or that runs past the end stops a walk.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The descriptor at *pos of buf[0..len), advancing *pos past it; null at the
// end or at the first malformed descriptor.
const uint8_t *usb_next_descriptor(const uint8_t *buf, uint32_t len, uint32_t *pos);

// Sees every interface and endpoint descriptor of a walk (debug output).
typedef void (*usb_descriptor_visitor)(const uint8_t *desc, void *ctx);

struct usb_keyboard_iface {
    uint8_t iface;           // bInterfaceNumber
    uint8_t ep_num;          // interrupt IN endpoint number
    uint16_t max_packet;
    uint8_t poll_interval;   // bInterval
};

// Boot keyboard interfaces (class 3, subclass 1, protocol 1) with their
// interrupt IN endpoint, in descriptor order, at most `room`: the walk starts
// after the 9-byte configuration header of cfg[0..len) and stops once room
// are found. Returns how many were found.
int usb_find_boot_keyboards(const uint8_t *cfg, uint32_t len, usb_keyboard_iface *out, int room,
                            usb_descriptor_visitor visit, void *ctx);

// The first interrupt IN endpoint of a configuration (a hub's status
// change endpoint).
struct usb_interrupt_ep {
    uint8_t ep_num;
    uint8_t attributes;
    uint16_t max_packet;
    uint8_t poll_interval;
};
bool usb_find_interrupt_in(const uint8_t *cfg, uint32_t len, usb_interrupt_ep *out, usb_descriptor_visitor visit,
                           void *ctx);

// A bulk-only mass-storage interface (class 8, subclass 6, protocol 0x50)
// with both its bulk endpoints.
struct usb_drive_iface {
    uint8_t iface;
    uint8_t alt_setting;
    uint8_t in_ep, out_ep;
    uint16_t in_max_packet, out_max_packet;
};
bool usb_find_drive_interface(const uint8_t *cfg, uint32_t len, usb_drive_iface *out);

// The fields of a hub descriptor the core uses; false when it is too short
// or of the wrong type.
struct usb_hub_fields {
    uint8_t port_count;
    uint8_t power_switching;   // wHubCharacteristics bits 1..0
    uint8_t tt_think_time;     // wHubCharacteristics bits 6..5
    uint8_t power_on_delay;    // bPwrOn2PwrGood
};
bool usb_parse_hub_descriptor(const uint8_t *buf, uint32_t len, usb_hub_fields *out);
// The same for a SuperSpeed hub's descriptor (type 0x2A, 12 bytes), whose
// hub has no transaction translator (tt_think_time 0).
bool usb_parse_ss_hub_descriptor(const uint8_t *buf, uint32_t len, usb_hub_fields *out);

// The printable ASCII of a string descriptor (UTF-16 code units 0x20..0x7E
// kept, others skipped), at most room - 1 characters, trailing blanks
// removed, NUL-terminated. Returns the length; 0 (and "") for a descriptor
// that is not a string or is shorter than 4 bytes.
int usb_string_to_ascii(const uint8_t *buf, uint32_t len, char *out, int room);

// Whether a bMaxPacketSize0 value fits the device speed: 9 (512 bytes as an
// exponent) at super speed, 8 at low speed, 8/16/32/64 otherwise.
bool usb_max_packet0_valid(int speed, uint8_t value);
