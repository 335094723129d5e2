// A model of a UHCI controller for the driver tests: the I/O registers
// behind a reg_script, root ports, and the frame list with its queue heads
// and transfer descriptors executed depth first against the fake devices of
// usb_devices.h. A frame passes on every read of USBSTS while the
// controller runs (the driver polls it) and on tick().
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "hc_model.h"
#include "usb_devices.h"

// Executes the driver's schedule in place, one frame list entry per frame(). Queue heads in the
// entry go to run_queue(), which advances the element pointer only after execute() has completed a
// TD, so a NAKed or failed TD stays at the head. execute() finds the fake device and writes the
// status and the actual length back into the TD. pending carries a control transfer's device,
// reply and packet count from the SETUP to the status stage. Driver mistakes go into violations
// for the tests to look at.
class uhci_model : public hc_model<uhci_model> {
    friend class hc_model<uhci_model>;

public:
    int num_ports = 2;
    // Stopping then leaves HCHalted clear, so the driver's wait must time out; a reset still sets
    // it.
    bool never_halts = false;

    struct root_port {
        fake_device *dev = nullptr;
        bool enabled = false;
        bool resetting = false;
        uint16_t change = 0;
        int resets = 0;
    };
    std::vector<root_port> ports = std::vector<root_port>(8);

    std::vector<uint32_t> port_writes;   // offsets of PORTSC registers written
    int frames = 0;

    void attach(int port, fake_device &d) { ports[(size_t)port - 1].dev = &d; }

    void tick()
    {
        if (usbcmd & 1) frame();
    }

    bool running() const { return usbcmd & 1; }
    uint32_t frame_base() const { return frbaseadd; }

    std::vector<int> scheduled_frames()
    {
        std::vector<int> f;
        uint32_t *fl = mem<uint32_t>(frbaseadd, 4096);
        for (int i = 0; fl && i < 1024; i++) {
            if (!(fl[i] & 1)) f.push_back(i);
        }
        return f;
    }

private:
    uint16_t usbcmd = 0, usbsts = 0x20, frnum = 0;
    uint32_t frbaseadd = 0;

    pending_control pending;

    uint32_t portsc(int i)
    {
        if (i >= num_ports) return 0;   // no port: bit 7 reads 0
        root_port &p = ports[(size_t)i];
        // Bit 7 reads 1 on a real port, which lets a driver count the ports. An enabled low-speed
        // device reads 0x80 | 1 | 4 | 0x100 = 0x185.
        uint32_t v = 0x80;
        if (p.dev) v |= 1;
        if (p.enabled) v |= 4;
        if (p.dev && p.dev->speed == USB_SPEED_LOW) v |= 0x100;
        if (p.resetting) v |= 0x200;
        return v | p.change;
    }

    uint32_t read(uint32_t o, unsigned)
    {
        switch (o) {
        case 0x00: return usbcmd;
        case 0x02:
            if (usbcmd & 1) frame();
            return usbsts;
        case 0x06: return frnum;
        case 0x08: return frbaseadd;
        default:
            if (o >= 0x10 && o < 0x20) return portsc((int)(o - 0x10) / 2);
            return 0;
        }
    }

    void write(uint32_t o, unsigned, uint32_t v)
    {
        switch (o) {
        case 0x00:
            // The reset is done within the write, so the bit is not seen set on a later read, and
            // the other bits of v are ignored.
            if (v & 2) {   // HCRESET
                usbcmd = 0;
                usbsts = 0x20;
                frbaseadd = 0;
                for (root_port &p : ports) p.enabled = p.resetting = false;
                return;
            }
            usbcmd = (uint16_t)v;
            if (v & 1) usbsts &= ~0x20;
            else if (!never_halts) usbsts |= 0x20;
            return;
        case 0x02: usbsts &= (uint16_t)~(v & 0x1F); return;
        case 0x06: frnum = (uint16_t)v; return;
        case 0x08: frbaseadd = v; return;
        default:
            if (o >= 0x10 && o < 0x20) write_portsc((int)(o - 0x10) / 2, (uint16_t)v);
        }
    }

    void write_portsc(int i, uint16_t v)
    {
        port_writes.push_back(0x10 + 2 * (uint32_t)i);
        if (i >= num_ports) {
            violations.push_back("write to a port that does not exist");
            return;
        }
        root_port &p = ports[(size_t)i];
        p.change &= (uint16_t)~(v & 0x0A);
        bool reset = v & 0x200;
        // A port reset has two edges: setting the bit disables the port, and clearing it resets
        // the device and counts. The driver has to write the bit back to 0 itself.
        if (reset && !p.resetting) {
            p.resetting = true;
            p.enabled = false;
        } else if (!reset && p.resetting) {
            p.resetting = false;
            if (p.dev) {
                p.dev->reset();
                p.resets++;
            }
        }
        // Outside a reset, bit 2 is taken from each write, so a write that only means to clear
        // change bits must carry it or the port goes off.
        if (!p.resetting) p.enabled = (v & 4) && p.dev;
    }

    fake_device *find(uint8_t addr) { return find_behind(ports, num_ports, addr); }

    void frame()
    {
        frames++;
        // The frame number has 11 bits but the list 1024 entries, so frame 1025 uses entry 1.
        uint32_t *fl = mem<uint32_t>(frbaseadd + 4 * (frnum & 1023), 4);
        frnum = (uint16_t)((frnum + 1) & 0x7FF);
        if (!fl) return;
        walk_list(*fl, 1, 2, 0, 32, [this](uint32_t *qh, uint32_t link) {
            if (!(link & 2)) {
                violations.push_back("TD directly in the frame list");
                return false;
            }
            run_queue(qh);
            return true;
        });
    }

    // A queue head's element TDs, depth first, until one cannot complete.
    void run_queue(uint32_t *qh)
    {
        for (int guard = 0; guard < 40; guard++) {
            uint32_t el = qh[1];
            if (el & 1) return;
            if (el & 2) {
                violations.push_back("queue head inside a queue");
                return;
            }
            uint32_t *td = mem<uint32_t>(el & ~0xFu, 16);
            // An inactive TD stops the queue, whether it was finished earlier or is not ready.
            if (!td || !(td[1] & (1u << 23))) return;
            if (!execute(td)) return;
            // Status bits 17 to 22 except NAK, bit 19, which is not an error: the mask is
            // 0x760000.
            if (td[1] & (0x7E0000 & ~(1u << 19))) {
                usbsts |= 2;   // error interrupt
                return;
            }
            if (td[1] & (1u << 24)) usbsts |= 1;   // interrupt on completion
            // Lengths are stored minus one in 11 bits: 7 means 8 bytes and 0x7FF means 0.
            uint32_t actual = (td[1] + 1) & 0x7FF, max = ((td[2] >> 21) + 1) & 0x7FF;
            // The element pointer stays here, so the driver has to move the queue on itself.
            if ((td[1] & (1u << 29)) && actual < max) {
                usbsts |= 1;   // short packet: the queue stops at this TD
                return;
            }
            qh[1] = td[0];
            if (!(td[0] & 4)) return;   // breadth first: the next TD waits for the next frame
        }
    }

    // False when the device did not answer (the TD stays active).
    bool execute(uint32_t *td)
    {
        uint32_t token = td[2];
        uint32_t pid = token & 0xFF, addr = (token >> 8) & 0x7F, ep = (token >> 15) & 0xF;
        uint32_t toggle = (token >> 19) & 1, max = ((token >> 21) + 1) & 0x7FF;
        fake_device *d = find((uint8_t)addr);
        // Later stages follow the SETUP's device, whatever address the token carries.
        if (pid != 0x2D && ep == 0 && pending.dev) d = pending.dev;
        auto done = [&](uint32_t status_bits, uint32_t actual) {
            // Clears the active bit and old status first, so a NAK from an earlier try does not
            // linger.
            td[1] = (td[1] & ~(1u << 23) & ~0x7FFu & ~0x7E0000u) | status_bits | ((actual - 1) & 0x7FF);
            return true;
        };
        if (!d) return done(1u << 18 | 1u << 22, 0);   // time-out errors, stalled
        bool low = td[1] & (1u << 26);
        if (low != (d->speed == USB_SPEED_LOW)) violations.push_back("TD speed does not match the device");
        uint8_t *buf = max ? mem<uint8_t>(td[3], max) : nullptr;
        if (max && !buf) return done(1u << 21, 0);
        if (pid == 0x2D) {
            if (toggle != 0) violations.push_back("SETUP with DATA1");
            usb_setup_packet s;
            memcpy(&s, buf, 8);
            pending.dev = d;
            pending.len = s.wLength;
            pending.pos = 0;
            pending.data_packets = 0;
            usb_answer a = d->control(s, pending.data, &pending.len);
            if (a == usb_answer::NAK) return false;
            if (a == usb_answer::STALL) return done(1u << 22, 0);
            return done(0, 8);
        }
        if (ep == 0) {
            // The expected toggle is (1 + packets so far) & 1: DATA1, DATA0, DATA1. 18 bytes read
            // through 8-byte TDs come as 8, 8 and 2.
            if (pid == 0x69 && max > 0) {
                // The data stage alternates from DATA1.
                if (toggle != (uint32_t)((1 + pending.data_packets++) & 1)) violations.push_back("control data toggle");
                uint32_t n = pending.len - pending.pos < max ? pending.len - pending.pos : max;
                memcpy(buf, pending.data + pending.pos, n);
                pending.pos += n;
                return done(0, n);
            }
            if (toggle != 1) violations.push_back("status stage with DATA0");
            if (pending.dev) pending.dev->status_stages++;
            pending.dev = nullptr;
            return done(0, 0);
        }
        if (pid == 0x69) {
            uint32_t got = max;
            usb_answer a = d->interrupt_in((int)ep, buf, &got);
            if (a == usb_answer::NAK) {
                // The TD stays active with its NAK bit set and runs again when the queue is next
                // visited.
                td[1] |= 1u << 19;
                return false;
            }
            if (a == usb_answer::STALL) return done(1u << 22, 0);
            // The device's toggle moves only on ACK, so a retry expects the same one.
            if ((int)toggle != d->toggle_in) d->toggle_errors++;
            d->toggle_in ^= 1;
            return done(0, got);
        }
        violations.push_back("OUT on a data endpoint");
        return done(1u << 22, 0);
    }
};
