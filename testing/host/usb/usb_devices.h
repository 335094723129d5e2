// Scripted USB devices for the driver tests: keyboards, hubs, bulk-only
// drives and hostile devices, answering the requests a controller model
// hands them. The controller models (xhci_model.h, ...) route each
// transaction to a device by address, or by route string for xHCI.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "usb/usb.h"

using bytes = std::vector<uint8_t>;

inline void put_le16(bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

inline bytes device_descriptor(uint16_t vid, uint16_t pid, uint8_t cls, uint8_t mps0, uint8_t i_product = 0,
                               uint8_t configs = 1)
{
    bytes d = {18, USB_DT_DEVICE, 0x00, 0x02, cls, 0, 0, mps0, 0, 0, 0, 0, 0x00, 0x01, 0, i_product, 0, configs};
    put_le16(d, 8, vid);
    put_le16(d, 10, pid);
    return d;
}

inline bytes interface_descriptor(uint8_t num, uint8_t alt, uint8_t endpoints, uint8_t cls, uint8_t sub,
                                  uint8_t proto)
{
    return {9, USB_DT_INTERFACE, num, alt, endpoints, cls, sub, proto, 0};
}

inline bytes endpoint_descriptor(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval)
{
    bytes e = {7, USB_DT_ENDPOINT, address, attributes, 0, 0, interval};
    put_le16(e, 4, max_packet);
    return e;
}

// A configuration descriptor of the given parts (interfaces, endpoints, class
// descriptors); wTotalLength and bNumInterfaces are filled in.
inline bytes configuration(uint8_t value, const std::vector<bytes> &parts)
{
    bytes c = {9, USB_DT_CONFIG, 0, 0, 0, value, 0, 0x80, 50};
    uint8_t ifaces = 0;
    for (const bytes &p : parts) {
        if (p.size() >= 2 && p[1] == USB_DT_INTERFACE && p[3] == 0) ifaces++;
        c.insert(c.end(), p.begin(), p.end());
    }
    put_le16(c, 2, (uint16_t)c.size());
    c[4] = ifaces;
    return c;
}

inline bytes string_descriptor(const std::string &s)
{
    bytes d = {(uint8_t)(2 + 2 * s.size()), USB_DT_STRING};
    for (char ch : s) {
        d.push_back((uint8_t)ch);
        d.push_back(0);
    }
    return d;
}

inline bytes hid_descriptor() { return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 63, 0}; }

// The outcome of one transaction as a device answers it.
// NO_HANDSHAKE: the device did not answer a transaction it should have
// (garbled or lost); the xHCI model completes it with a USB Transaction
// Error after its retries.
enum class usb_answer { ACK, STALL, NAK, NO_HANDSHAKE };

struct fake_device {
    std::string name;
    int speed = USB_SPEED_HIGH;
    bytes dev_desc;
    std::vector<bytes> configs;
    std::vector<bytes> strings;   // index 1.. (0 is the language list)
    bytes hub_desc;

    // State.
    uint8_t address = 0;
    uint8_t config = 0;
    uint8_t protocol = 1;   // HID: 0 boot, 1 report
    int resets = 0;
    std::vector<usb_setup_packet> requests;   // every SETUP it saw

    // Behaviour.
    bool stall_all = false;            // every request STALLs
    bool silent = false;               // never answers (NAK forever)
    bool silent_once_addressed = false;   // takes its address, then never answers
    int silent_until_resets = 0;       // NAK until it has been reset this often
    std::set<uint8_t> stall_requests;  // bRequest values that STALL
    // Control reads answered short: a GET_DESCRIPTOR with this wValue that
    // asks for `asked` bytes gets only `sent` (a short packet, or none, ends
    // the data stage early), the next `times` times it is asked.
    struct short_answer {
        uint16_t value, asked;
        uint32_t sent;
        int times;
    };
    std::vector<short_answer> short_answers;
    int status_stages = 0;   // control transfers whose status stage reached the device (UHCI, OHCI models)

    // Keyboard: interrupt IN reports waiting to be read (NAK when none).
    std::deque<bytes> reports;
    int reports_read = 0;
    // Interrupt endpoint faults: the next `interrupt_stalls` times it is
    // polled the endpoint halts and STALLs until CLEAR_FEATURE(ENDPOINT_HALT)
    // clears it (`halt_clears` counts those of IN endpoints); after that the next
    // `interrupt_errors` polls get no handshake.
    int interrupt_stalls = 0, interrupt_errors = 0;
    bool interrupt_halted = false;
    int halt_clears = 0;

    // Hub ports.
    struct port {
        fake_device *child = nullptr;
        bool power = false;
        bool enabled = false;
        uint16_t change = 0;
    };
    std::vector<port> ports;
    bool stall_ports_above = false;   // ports beyond the real ones STALL (the count is a lie)
    int hub_depth = -1;               // a SuperSpeed hub's depth from SET_HUB_DEPTH, -1 before it
    int reset_never_ends_on = 0;      // this port reports a reset in progress for ever
    int real_ports = 0;

    // Drive: bulk OUT data received and bulk IN data to send, per endpoint;
    // the data toggle each endpoint expects next.
    std::vector<bytes> bulk_out_data;
    std::deque<bytes> bulk_in_data;
    int toggle_errors = 0;
    uint8_t toggle_in = 0, toggle_out = 0;
    int stall_bulk_in = 0;   // this many bulk IN transfers STALL (the endpoint halts)

    void reset()
    {
        address = 0;
        config = 0;
        resets++;
        toggle_in = toggle_out = 0;
    }

    bool answering() const
    {
        return !silent && resets >= silent_until_resets && !(silent_once_addressed && address != 0);
    }

    // A control transfer: the SETUP, then for IN requests up to *len bytes
    // into data (*len becomes what the device sent).
    usb_answer control(const usb_setup_packet &s, uint8_t *data, uint32_t *len)
    {
        requests.push_back(s);
        if (!answering()) return usb_answer::NAK;
        if (stall_all || stall_requests.count(s.bRequest)) return usb_answer::STALL;
        uint32_t want = *len;
        *len = 0;
        for (short_answer &c : short_answers) {
            if (c.times > 0 && s.bRequest == 6 && c.value == s.wValue && c.asked == s.wLength) {
                c.times--;
                if (c.sent < want) want = c.sent;
                break;
            }
        }
        auto send = [&](const bytes &b) {
            uint32_t n = (uint32_t)b.size() < want ? (uint32_t)b.size() : want;
            if (n) memcpy(data, b.data(), n);
            *len = n;
            return usb_answer::ACK;
        };
        uint8_t type = s.bmRequestType;
        if (type == 0x80 && s.bRequest == 6) {
            uint8_t dt = s.wValue >> 8, index = (uint8_t)s.wValue;
            if (dt == USB_DT_DEVICE) return send(dev_desc);
            if (dt == USB_DT_CONFIG) return index < configs.size() ? send(configs[index]) : usb_answer::STALL;
            if (dt == USB_DT_STRING) {
                if (index == 0) return send(bytes{4, 3, 0x09, 0x04});
                return index <= strings.size() ? send(strings[index - 1]) : usb_answer::STALL;
            }
            return usb_answer::STALL;
        }
        if (type == 0x00 && s.bRequest == 5) {
            address = (uint8_t)s.wValue;
            return usb_answer::ACK;
        }
        if (type == 0x00 && s.bRequest == 9) {
            config = (uint8_t)s.wValue;
            return usb_answer::ACK;
        }
        if (type == 0x01 && s.bRequest == 0x0B) return usb_answer::ACK;   // SET_INTERFACE
        if (type == 0x21 && s.bRequest == 0x0A) return usb_answer::ACK;   // SET_IDLE
        if (type == 0x21 && s.bRequest == 0x0B) {                         // SET_PROTOCOL
            protocol = (uint8_t)s.wValue;
            return usb_answer::ACK;
        }
        if (type == 0x21 && s.bRequest == 0xFF) return usb_answer::ACK;   // bulk-only reset
        if (type == 0x02 && s.bRequest == 1) {                            // CLEAR_FEATURE(ENDPOINT_HALT)
            if (s.wIndex & 0x80) {
                toggle_in = 0;
                halt_clears++;
                interrupt_halted = false;
            } else {
                toggle_out = 0;
            }
            return usb_answer::ACK;
        }
        if (!hub_desc.empty()) return hub_request(s, data, len, want);
        return usb_answer::STALL;
    }

    usb_answer hub_request(const usb_setup_packet &s, uint8_t *data, uint32_t *len, uint32_t want)
    {
        // A hub answers for its own descriptor type only: 0x29, or 0x2A at
        // super speed.
        if (s.bmRequestType == 0xA0 && s.bRequest == 6 && (s.wValue >> 8) == hub_desc[1]) {
            uint32_t n = (uint32_t)hub_desc.size() < want ? (uint32_t)hub_desc.size() : want;
            memcpy(data, hub_desc.data(), n);
            *len = n;
            return usb_answer::ACK;
        }
        if (s.bmRequestType == 0x20 && s.bRequest == 12) {   // SET_HUB_DEPTH
            if (speed != USB_SPEED_SUPER || s.wValue > 4) return usb_answer::STALL;
            hub_depth = s.wValue;
            return usb_answer::ACK;
        }
        int p = s.wIndex;
        bool exists = p >= 1 && p <= (int)ports.size();
        if (!exists || (stall_ports_above && p > real_ports)) return usb_answer::STALL;
        port &pt = ports[p - 1];
        if (s.bmRequestType == 0xA3 && s.bRequest == 0) {   // GET_STATUS
            uint16_t st = 0;
            if (pt.child) st |= 0x0001;
            if (pt.enabled) st |= 0x0002;
            if (p == reset_never_ends_on && pt.enabled) st |= 0x0010;
            if (pt.power) st |= speed == USB_SPEED_SUPER ? 0x0200 : 0x0100;
            if (pt.child && speed != USB_SPEED_SUPER) {
                if (pt.child->speed == USB_SPEED_LOW) st |= 0x0200;
                if (pt.child->speed == USB_SPEED_HIGH) st |= 0x0400;
            }
            uint8_t b[4] = {(uint8_t)st, (uint8_t)(st >> 8), (uint8_t)pt.change, (uint8_t)(pt.change >> 8)};
            uint32_t n = want < 4 ? want : 4;
            memcpy(data, b, n);
            *len = n;
            return usb_answer::ACK;
        }
        if (s.bmRequestType == 0x23 && s.bRequest == 3) {   // SET_FEATURE
            if (s.wValue == 8) pt.power = true;
            if (s.wValue == 4 && pt.power && pt.child) {
                pt.child->reset();
                pt.enabled = true;
                pt.change |= 0x10;
            }
            return usb_answer::ACK;
        }
        if (s.bmRequestType == 0x23 && s.bRequest == 1) {   // CLEAR_FEATURE
            if (s.wValue == 1) pt.enabled = false;
            if (s.wValue >= 16) pt.change &= (uint16_t)~(1u << (s.wValue - 16));
            return usb_answer::ACK;
        }
        return usb_answer::STALL;
    }

    usb_answer interrupt_in(int ep, uint8_t *buf, uint32_t *len)
    {
        (void)ep;
        if (!answering()) return usb_answer::NAK;
        if (!interrupt_halted && interrupt_stalls > 0) {
            interrupt_stalls--;
            interrupt_halted = true;
        }
        if (interrupt_halted) return usb_answer::STALL;
        if (interrupt_errors > 0) {
            interrupt_errors--;
            return usb_answer::NO_HANDSHAKE;
        }
        if (reports.empty()) return usb_answer::NAK;
        bytes r = reports.front();
        reports.pop_front();
        reports_read++;
        uint32_t n = (uint32_t)r.size() < *len ? (uint32_t)r.size() : *len;
        memcpy(buf, r.data(), n);
        *len = n;
        return usb_answer::ACK;
    }

    // Bulk transactions of a whole transfer; `toggle` is the data toggle of
    // its first packet, `packets` how many it took.
    usb_answer bulk_out(const uint8_t *buf, uint32_t len, int toggle, int packets)
    {
        if (!answering()) return usb_answer::NAK;
        if (toggle >= 0 && toggle != toggle_out) toggle_errors++;
        toggle_out = (uint8_t)((toggle_out + packets) & 1);
        bulk_out_data.push_back(bytes(buf, buf + len));
        return usb_answer::ACK;
    }

    usb_answer bulk_in(uint8_t *buf, uint32_t *len, int toggle, int max_packet)
    {
        if (!answering()) return usb_answer::NAK;
        if (stall_bulk_in > 0) {
            stall_bulk_in--;
            return usb_answer::STALL;
        }
        if (bulk_in_data.empty()) return usb_answer::NAK;
        if (toggle >= 0 && toggle != toggle_in) toggle_errors++;
        bytes d = bulk_in_data.front();
        bulk_in_data.pop_front();
        uint32_t n = (uint32_t)d.size() < *len ? (uint32_t)d.size() : *len;
        memcpy(buf, d.data(), n);
        *len = n;
        int packets = n == 0 ? 1 : (int)((n + max_packet - 1) / max_packet);
        toggle_in = (uint8_t)((toggle_in + packets) & 1);
        return usb_answer::ACK;
    }

    bool is_hub() const { return !hub_desc.empty(); }

    // The device at `addr` at or below this one (address 0: a device just
    // reset and not yet addressed), reachable through enabled hub ports.
    fake_device *find(uint8_t addr)
    {
        if (address == addr) return this;
        if (!is_hub() || config == 0) return nullptr;
        for (size_t i = 0; i < ports.size(); i++) {
            port &p = ports[i];
            if (p.child && p.enabled && (int)i + 1 != reset_never_ends_on) {
                if (fake_device *d = p.child->find(addr)) return d;
            }
        }
        return nullptr;
    }
};

inline uint8_t mps0_for(int speed) { return speed == USB_SPEED_LOW ? 8 : speed == USB_SPEED_SUPER ? 9 : 64; }

// A HID boot keyboard (interface 0, interrupt IN endpoint 1).
inline fake_device make_keyboard(int speed, uint16_t vid = 0x0627, uint16_t pid = 0x0001, uint8_t interval = 10)
{
    fake_device d;
    d.name = "keyboard";
    d.speed = speed;
    d.dev_desc = device_descriptor(vid, pid, 0, mps0_for(speed));
    d.configs = {configuration(1, {interface_descriptor(0, 0, 1, 3, 1, 1), hid_descriptor(),
                                   endpoint_descriptor(0x81, 3, 8, interval)})};
    return d;
}

// A hub with `n` empty ports.
inline fake_device make_hub(int speed, int n, uint16_t vid = 0x0409, uint16_t pid = 0x55AA)
{
    fake_device d;
    d.name = "hub";
    d.speed = speed;
    d.dev_desc = device_descriptor(vid, pid, USB_CLASS_HUB, mps0_for(speed));
    d.configs = {configuration(1, {interface_descriptor(0, 0, 1, 9, 0, 0), endpoint_descriptor(0x81, 3, 1, 12)})};
    d.hub_desc = {9, USB_DT_HUB, (uint8_t)n, 0x01, 0x00, 5, 0, 0, 0xFF};
    d.ports.resize((size_t)n);
    d.real_ports = n;
    return d;
}

// A SuperSpeed hub with `n` empty ports: the SS part of a USB 3 hub,
// whose USB 2 part is a high-speed hub of its own on the USB 2 port.
inline fake_device make_ss_hub(int n, uint16_t vid = 0x0451, uint16_t pid = 0x8140)
{
    fake_device d;
    d.name = "ss hub";
    d.speed = USB_SPEED_SUPER;
    d.dev_desc = device_descriptor(vid, pid, USB_CLASS_HUB, mps0_for(USB_SPEED_SUPER));
    bytes companion = {6, 0x30, 0, 0, 2, 0};   // SuperSpeed endpoint companion
    d.configs = {configuration(1, {interface_descriptor(0, 0, 1, 9, 0, 0), endpoint_descriptor(0x81, 3, 2, 8),
                                   companion})};
    d.hub_desc = {12, 0x2A, (uint8_t)n, 0x01, 0x00, 10, 0, 0, 0, 0, 0, 0};
    d.ports.resize((size_t)n);
    d.real_ports = n;
    return d;
}

inline void plug(fake_device &hub, int port, fake_device &child) { hub.ports[(size_t)port - 1].child = &child; }

// A bulk-only SCSI drive with bulk IN endpoint 1 and bulk OUT endpoint 2.
inline fake_device make_drive(int speed, const std::string &product = "Test Stick")
{
    fake_device d;
    d.name = "drive";
    d.speed = speed;
    d.dev_desc = device_descriptor(0x46F4, 0x0001, 0, mps0_for(speed), product.empty() ? 0 : 1);
    uint16_t mps = speed == USB_SPEED_SUPER ? 1024 : speed == USB_SPEED_HIGH ? 512 : 64;
    d.configs = {configuration(1, {interface_descriptor(0, 0, 2, 8, 6, 0x50), endpoint_descriptor(0x81, 2, mps, 0),
                                   endpoint_descriptor(0x02, 2, mps, 0)})};
    if (!product.empty()) d.strings = {string_descriptor(product + "   ")};
    return d;
}

// A boot keyboard report with the given keys pressed.
inline bytes report(std::initializer_list<uint8_t> keys, uint8_t modifiers = 0)
{
    bytes r(8, 0);
    r[0] = modifiers;
    size_t i = 2;
    for (uint8_t k : keys) {
        if (i < 8) r[i++] = k;
    }
    return r;
}
