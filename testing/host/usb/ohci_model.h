// A model of an OHCI controller for the driver tests: the memory-mapped
// registers behind a reg_script, the root hub, SMM ownership, and the
// control list and interrupt table (endpoint and transfer descriptors, the
// done queue in the HCCA) executed against the fake devices of
// usb_devices.h. A frame passes on every read of HcInterruptStatus while
// the controller is operational (the driver polls it) and on tick().
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "hc_model.h"
#include "usb_devices.h"

// Keeps the registers as plain fields and executes the driver's descriptors in place in its
// memory. frame() walks one interrupt table slot and then the control list, and run_ed() runs the
// first TD of an endpoint against the fake device it addresses. Retired TDs collect in done_list
// until flush_done() hands the chain over. A control transfer spans several TDs, so pending
// carries its device and reply from the SETUP to the status stage. Driver mistakes go into
// violations and the run continues.
class ohci_model : public hc_model<ohci_model> {
    friend class hc_model<ohci_model>;

public:
    static constexpr uint32_t SIZE = 0x1000;

    // Must not exceed 4, the size of ports: the port registers are bounds-checked against this
    // number only.
    int num_ports = 2;
    uint32_t revision = 0x10;
    bool fm_reads_zero = false;          // a controller whose FmInterval reads 0 after its reset
    uint32_t fm_interval = 0x27782EDF;   // the reset value: FSMPS 0x2778, FI 11999
    bool smm_owned = false;              // the firmware's SMM driver holds the controller
    bool smm_keeps = false;              // ... and never lets go
    bool power_switching = true;         // RhDescriptorA.NPS clear

    struct root_port {
        fake_device *dev = nullptr;
        bool enabled = false;
        uint32_t change = 0;
        int resets = 0;
    };
    std::vector<root_port> ports = std::vector<root_port>(4);

    std::vector<uint32_t> fm_writes;
    std::vector<uint32_t> ed_controls;   // the control word of every ED that ran a TD

    void attach(int port, fake_device &d) { ports[(size_t)port - 1].dev = &d; }

    void tick()
    {
        if (state() == 2) frame();
    }

    uint32_t control() const { return hc_control; }
    int state() const { return (int)((hc_control >> 6) & 3); }
    bool global_power() const { return powered; }

private:
    uint32_t hc_control = 0, int_status = 0, int_enable = 0, hcca = 0;
    uint32_t control_head = 0, command = 0, rh_b = 0, frame_no = 0;
    bool powered = false;
    uint32_t done_list = 0;   // retired TDs not yet written to the HCCA
    bool interrupt_due = false;

    pending_control pending;

    // The change bits sit in the upper half and merge with the live state: a powered full-speed
    // device just reset reads 1 | 2 | 0x100 | 0x100000 = 0x100103.
    uint32_t port_status(int i)
    {
        root_port &p = ports[(size_t)i];
        uint32_t v = 0;
        bool on = powered || !power_switching;
        if (p.dev) v |= 1;
        if (p.enabled) v |= 2;
        if (on) v |= 1u << 8;
        if (p.dev && p.dev->speed == USB_SPEED_LOW) v |= 1u << 9;
        return v | p.change;
    }

    uint32_t read(uint32_t o, unsigned)
    {
        switch (o) {
        case 0x00: return revision;
        case 0x04: return hc_control | (smm_owned ? 0x100u : 0);
        case 0x08: return command;
        case 0x0C:
            if (state() == 2) frame();
            return int_status;
        case 0x10: return int_enable;
        case 0x18: return hcca;
        case 0x20: return control_head;
        case 0x34: return fm_interval;
        case 0x48: return (uint32_t)num_ports | (power_switching ? 0 : 1u << 9) | 10u << 24;
        case 0x4C: return rh_b;
        case 0x50: return 0;
        default:
            if (o >= 0x54 && o < 0x54 + 4u * num_ports) return port_status((int)(o - 0x54) / 4);
            return 0;
        }
    }

    void write(uint32_t o, unsigned, uint32_t v)
    {
        switch (o) {
        case 0x04:
            if (smm_owned) violations.push_back("HcControl written while SMM owns the controller");
            hc_control = v & ~0x100u;
            return;
        case 0x08:
            if (v & 1) {   // reset: to suspend, registers to their defaults
                hc_control = 3u << 6;
                int_status = 0;
                // Whatever the driver had programmed is lost here, so it must save the interval
                // before the reset and write it back afterwards.
                fm_interval = fm_reads_zero ? 0 : 0x27782EDFu;
                powered = false;
                for (root_port &p : ports) p.enabled = false;
            }
            // An ownership request is granted within the write; with smm_keeps the bit stays set
            // and the driver's wait has to time out.
            if ((v & 8) && smm_owned && !smm_keeps) smm_owned = false;
            command |= v & 6;
            return;
        case 0x0C: int_status &= ~v; return;
        case 0x10: int_enable |= v; return;
        case 0x18: hcca = v; return;
        case 0x20: control_head = v; return;
        case 0x34:
            fm_interval = v;
            fm_writes.push_back(v);
            return;
        case 0x4C: rh_b = v; return;
        case 0x50:
            if (v & (1u << 16)) powered = true;
            return;
        default:
            if (o >= 0x54 && o < 0x54 + 4u * num_ports) write_port((int)(o - 0x54) / 4, v);
        }
    }

    void write_port(int i, uint32_t v)
    {
        root_port &p = ports[(size_t)i];
        // Change bits 16 to 20 are cleared first, so a write that also starts a reset still leaves
        // the new reset-change bit set.
        p.change &= ~(v & 0x1F0000u);
        if (v & 1) p.enabled = false;
        if ((v & 2) && p.dev) p.enabled = true;
        // The reset is over before the write returns: the port is enabled and bit 20 reports
        // completion. On an empty port nothing happens, not even the count.
        if ((v & 0x10) && p.dev) {
            p.dev->reset();
            p.resets++;
            p.enabled = true;
            p.change |= 1u << 20;
        }
    }

    fake_device *find(uint8_t addr) { return find_behind(ports, num_ports, addr); }

    void frame()
    {
        ohci_hcca_view h = view();
        if (!h.table) return;
        if ((hc_control & (1u << 2))) {
            walk_list(h.table[frame_no % 32], 0, 4, 3, 16, [this](uint32_t *e, uint32_t) {
                run_ed(e, true);
                return true;
            });
        }
        if ((hc_control & (1u << 4)) && (command & 2)) {
            bool work = false;
            walk_list(control_head, 0, 4, 3, 16, [&](uint32_t *e, uint32_t) {
                work |= run_ed(e, false);
                return true;
            });
            // A pass without work clears the filled bit, so the driver must set it again after
            // queueing a TD. A NAKed TD counts as work and keeps the list running.
            if (!work) command &= ~2u;
        }
        frame_no++;
        flush_done(false);
    }

    struct ohci_hcca_view {
        uint32_t *table;
        uint32_t *done_head;
    };
    ohci_hcca_view view()
    {
        uint32_t *h = hcca ? mem<uint32_t>(hcca, 256) : nullptr;
        return {h, h ? h + 0x84 / 4 : nullptr};
    }

    void flush_done(bool now)
    {
        ohci_hcca_view h = view();
        // The driver owns the delivered chain until it clears bit 1; overwriting the done head
        // earlier would lose TDs, so they wait in done_list.
        if (!done_list || !h.done_head || (int_status & 2)) return;
        if (!now && !interrupt_due) return;
        *h.done_head = done_list;
        done_list = 0;
        interrupt_due = false;
        int_status |= 2;
    }

    // Runs the TD at the head of an ED; true when there was one to run.
    bool run_ed(uint32_t *e, bool periodic)
    {
        if ((e[0] & (1u << 14)) || (e[2] & 1)) return false;   // skipped or halted
        uint32_t head = e[2] & ~0xFu;
        if (head == (e[1] & ~0xFu)) return false;               // empty
        uint32_t *td = mem<uint32_t>(head, 16);
        if (!td) return false;
        ed_controls.push_back(e[0]);
        uint32_t ctl = td[0];
        uint32_t dp = (ctl >> 19) & 3, t = (ctl >> 24) & 3, di = (ctl >> 21) & 7;
        uint32_t toggle = (t & 2) ? (t & 1) : ((e[2] >> 1) & 1);
        // td[3] is the address of the last byte, inclusive: 0x1000 to 0x1007 is 8 bytes. A zero
        // td[1] means no data.
        uint32_t len = td[1] ? td[3] - td[1] + 1 : 0;
        uint8_t *buf = len ? mem<uint8_t>(td[1], len) : nullptr;
        uint8_t addr = e[0] & 0x7F, ep = (e[0] >> 7) & 0xF;
        fake_device *d = find(addr);
        // Later stages go to the device that took the SETUP, whatever address the ED carries.
        if (ep == 0 && dp != 0 && pending.dev) d = pending.dev;
        bool low = e[0] & (1u << 13);
        if (d && low != (d->speed == USB_SPEED_LOW)) violations.push_back("ED speed does not match the device");
        uint32_t cc = 0, left = 0;
        usb_answer a = usb_answer::ACK;
        if (!d) {
            cc = 5;   // device not responding
        } else if (dp == 0) {
            usb_setup_packet s;
            if (len != 8 || !buf) {
                violations.push_back("SETUP TD without 8 bytes");
                cc = 4;
            } else {
                memcpy(&s, buf, 8);
                pending.dev = d;
                pending.len = s.wLength;
                pending.pos = 0;
                a = d->control(s, pending.data, &pending.len);
            }
        } else if (ep == 0) {
            if (toggle != 1) violations.push_back("control data or status stage with DATA0");
            if (dp == 2 && len) {
                // With 18 bytes ready and room for 64, n is 18 and left is 46; that is an error
                // only when bit 18 of the TD is clear.
                uint32_t n = pending.len - pending.pos < len ? pending.len - pending.pos : len;
                memcpy(buf, pending.data + pending.pos, n);
                pending.pos += n;
                left = len - n;
                if (left && !(ctl & (1u << 18))) cc = 9;   // data underrun without buffer rounding
            } else {
                if (pending.dev) pending.dev->status_stages++;
                pending.dev = nullptr;
            }
        } else if (dp == 2 && periodic) {
            uint32_t got = len;
            a = d->interrupt_in(ep, buf, &got);
            if (a == usb_answer::ACK) {
                // The device's toggle moves on ACK only, so a TD tried again after a NAK keeps its
                // toggle.
                if ((int)toggle != d->toggle_in) d->toggle_errors++;
                d->toggle_in ^= 1;
                left = len - got;
                if (left && !(ctl & (1u << 18))) cc = 9;
            }
        } else {
            violations.push_back("transfer the model does not know");
            cc = 4;
        }
        if (a == usb_answer::NAK) return true;   // tried again next frame
        if (a == usb_answer::STALL) cc = 4;
        // Retire the TD: condition code, toggle, onto the done list.
        td[0] = (ctl & 0x0FFFFFFFu) | cc << 28;
        // Points at the first byte not filled: 8 bytes from 0x1000 with 3 left give 0x1007 - 3 + 1
        // = 0x1005; 0 means filled to the end.
        td[1] = left ? td[3] - left + 1 : 0;
        uint32_t next = td[2] & ~0xFu;
        // The next pointer was saved above because this word now links the done list, which
        // therefore runs from the newest TD to the oldest.
        td[2] = done_list;
        done_list = head;
        // Success flips the toggle for the next TD; an error keeps it and halts the ED until the
        // driver clears bit 0.
        uint32_t carry = (cc ? toggle : toggle ^ 1) << 1;
        e[2] = next | carry | (cc ? 1u : 0u);
        // A delay of 0 asks for delivery at once. Other successful TDs wait in the chain until
        // some TD makes the interrupt due.
        if (cc || di == 0) interrupt_due = true;
        if (cc || di == 0) flush_done(true);
        return true;
    }
};
