// A model of an EHCI controller for the driver tests: capability and
// operational registers behind a reg_script, root ports with companion
// routing, and the asynchronous and periodic schedules (queue heads and
// qTDs) executed against the fake devices of usb_devices.h. The legacy
// support capability lives in PCI configuration space (usb_world.h).
#pragma once

#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "hc_model.h"
#include "usb_devices.h"

// Executes the schedules that a driver builds in memory, with no thread or clock of its own. The
// asynchronous schedule runs inside the USBCMD write that switches it on, so its results are in
// memory when that write returns; the periodic one runs when a test calls tick. Both end in
// run_qh, which loads qTDs into the queue head's overlay and lets execute exchange data with the
// fake device found behind an enabled port. Breaches of the controller's rules are collected in
// violations while the model carries on. Ports are numbered from 1 in attach and from 0 elsewhere.
class ehci_model : public hc_model<ehci_model> {
    friend class hc_model<ehci_model>;

public:
    static constexpr uint32_t SIZE = 0x1000;
    // Offset of the operational registers, reported in the low byte of the first capability
    // register.
    static constexpr uint32_t CAPLEN = 0x20;
    // Configuration space offset of the legacy support capability, which the driver learns from
    // bits 15:8 of HCCPARAMS.
    static constexpr int EECP = 0x68;

    int num_ports = 4;
    // When false, ports count as powered whatever their power bit says.
    bool port_power_control = true;
    int companions = 1;
    // Clearing the run bit then leaves the halted status as it was, so a controller that had been
    // running appears to run on.
    bool never_halts = false;
    // The reset bit then stays at 1 and the reset changes nothing else, not even the routing of
    // the ports.
    bool never_resets = false;
    bool die_on_next_async = false;   // a host system error during the next transfer

    struct root_port {
        fake_device *dev = nullptr;
        bool power = false;
        bool enabled = false;
        bool resetting = false;
        bool owner = false;   // given to the companion controller
        uint32_t change = 0;
        // Finished resets with a device attached; a reset of an empty port is not counted.
        int resets = 0;
    };
    std::vector<root_port> ports;

    // Counts each start of the schedule, including one that ends in a host system error, so a test
    // can tell whether a transfer reached the controller.
    int async_runs = 0;
    int restarts = 0;


    void attach(int port, fake_device &d)
    {
        // The ports appear here or at the first PORTSC read, whichever comes first. The device is
        // kept by pointer and must outlive the model's use of it.
        if ((int)ports.size() < num_ports) ports.resize((size_t)num_ports);
        ports[(size_t)port - 1].dev = &d;
    }

    // One pass over the periodic schedule: every queue head reachable from
    // the frame list runs its active qTD.
    void tick()
    {
        // Needs both the run bit and the periodic schedule enable bit.
        if (!(usbcmd & 1) || !(usbcmd & 0x10)) return;
        uint32_t *fl = mem<uint32_t>(periodic_base, 4096);
        if (!fl) return;
        std::set<uint32_t> seen;
        for (int f = 0; f < 1024; f++) {
            walk_list(fl[f], 1, 12, 0, 32, [&](uint32_t *q, uint32_t link) {
                // Bits 2:1 of a link give the type of the element; 1 is a queue head.
                if (((link >> 1) & 3) != 1) {
                    violations.push_back("periodic link that is not a queue head");
                    return false;
                }
                uint32_t qh = link & ~0x1Fu;
                // Many frames lead to the same queue head, and this makes it run once per tick: at
                // a step of 10 frames, 103 entries share one.
                if (!seen.insert(qh).second) return false;
                if ((q[2] & 0xFF) == 0) violations.push_back("interrupt queue head without an S-mask");
                run_qh(qh, true);
                return true;
            });
        }
    }

    // Frames of the frame list that point at a queue head.
    std::vector<int> scheduled_frames()
    {
        std::vector<int> f;
        uint32_t *fl = mem<uint32_t>(periodic_base, 4096);
        for (int i = 0; fl && i < 1024; i++) {
            if (!(fl[i] & 1)) f.push_back(i);
        }
        return f;
    }

    bool running() const { return usbcmd & 1; }
    uint32_t configflag() const { return cf; }

private:
    // The status starts with the halted bit (0x1000) set, as after a reset.
    uint32_t usbcmd = 0, usbsts = 0x1000, frindex = 0, periodic_base = 0, async_base = 0, cf = 0;

    // A control transfer between its SETUP and its status stage, per queue
    // head: the device it went to (which may take a new address with
    // SET_ADDRESS before the status stage) and the answer the data stage
    // reads.
    std::vector<std::pair<uint32_t, pending_control>> pending;

    uint32_t portsc(int i)
    {
        if ((int)ports.size() < num_ports) ports.resize((size_t)num_ports);
        root_port &p = ports[(size_t)i];
        // While CONFIGFLAG is 0 each port belongs to the companions, whatever its own owner bit
        // says.
        bool companion = p.owner || cf == 0;
        uint32_t v = 0;
        if (p.power || !port_power_control) v |= 1u << 12;
        if (companion) v |= 1u << 13;
        if (p.dev && !companion && (p.power || !port_power_control)) {
            v |= 1;
            // Line state before the port is enabled: 1 (K) for low speed, 2 (J) for full and high
            // speed alike. Those two can be told apart only by a reset.
            if (!p.enabled && !p.resetting) v |= (p.dev->speed == USB_SPEED_LOW ? 1u : 2u) << 10;
        }
        if (p.enabled && !companion) v |= 4;
        if (p.resetting) v |= 1u << 8;
        return v | p.change;
    }

    uint32_t read(uint32_t o, unsigned)
    {
        // Interface version 1.00 in the upper half, giving 0x01000020.
        if (o == 0x00) return 0x01000000u | CAPLEN;
        // Port count, power control flag and companion count: the defaults give 0x1014.
        if (o == 0x04) return (uint32_t)num_ports | (port_power_control ? 0x10u : 0) | (uint32_t)companions << 12;
        if (o == 0x08) return (uint32_t)EECP << 8;
        uint32_t r = o - CAPLEN;
        if (o < CAPLEN) return 0;
        if (r == 0x00) return usbcmd;
        if (r == 0x04) return usbsts;
        if (r == 0x0C) return frindex;
        if (r == 0x14) return periodic_base;
        if (r == 0x18) return async_base;
        if (r == 0x40) return cf;
        if (r >= 0x44 && r < 0x44 + 4u * num_ports) return portsc((int)(r - 0x44) / 4);
        return 0;
    }

    void write(uint32_t o, unsigned, uint32_t v)
    {
        if (o < CAPLEN) return;
        uint32_t r = o - CAPLEN;
        if (r == 0x00) return write_usbcmd(v);
        if (r == 0x04) {
            // Bits are cleared by writing 1, and only the six interrupt causes; the halted and
            // schedule status bits follow USBCMD.
            usbsts &= ~(v & 0x3Fu);
            return;
        }
        if (r == 0x0C) frindex = v;
        if (r == 0x14) periodic_base = v;
        if (r == 0x18) async_base = v;
        if (r == 0x40) {
            cf = v & 1;
            // Setting CONFIGFLAG takes back the ports that had been given to companions one by
            // one.
            if (cf) {
                for (root_port &p : ports) p.owner = false;
            }
        }
        if (r >= 0x44 && r < 0x44 + 4u * num_ports) write_portsc((int)(r - 0x44) / 4, v);
    }

    void write_usbcmd(uint32_t v)
    {
        if (v & 2) {
            if (never_resets) {
                usbcmd |= 2;
                return;
            }
            // The reset finishes at once, so the reset bit already reads 0. Devices stay plugged
            // in, but their ports lose enable and ownership and must be set up again.
            usbcmd = 0;
            usbsts = 0x1000;
            cf = 0;
            for (root_port &p : ports) {
                p.enabled = p.resetting = p.owner = false;
                p.change = 0;
            }
            return;
        }
        bool was_async = usbcmd & 0x20;
        usbcmd = v;
        if (v & 1) usbsts &= ~0x1000u;
        else if (!never_halts) usbsts |= 0x1000;
        if (v & 0x10) usbsts |= 1u << 14;
        else usbsts &= ~(1u << 14);
        if ((v & 0x20) && (v & 1)) {
            usbsts |= 1u << 15;
            // Only a change of the enable bit from 0 to 1 runs the schedule. A driver that leaves
            // it set between transfers gets no further run.
            if (!was_async) run_async();
        } else {
            usbsts &= ~(1u << 15);
        }
    }

    void write_portsc(int i, uint32_t v)
    {
        root_port &p = ports[(size_t)i];
        // Bits 1, 3 and 5 are the change bits, each cleared by writing 1.
        p.change &= ~(v & 0x2Au);
        if (port_power_control) p.power = v & (1u << 12);
        // Writing 0 disables the port, while writing 1 does not enable it: that happens at the end
        // of a reset.
        if (!(v & 4)) p.enabled = false;
        if ((v & (1u << 13)) && cf) {
            p.owner = true;
            p.enabled = false;
        }
        bool reset = v & (1u << 8);
        if (reset && !p.resetting) {
            // EHCI wants the enable bit written as 0 together with the start of a reset.
            if (v & 4) violations.push_back("port reset with the enable bit written as 1");
            p.resetting = true;
            p.enabled = false;
        } else if (!reset && p.resetting) {
            p.resetting = false;
            if (p.dev) {
                p.resets++;
                p.dev->reset();
                // A full-speed device stays disabled after its reset, which is the driver's sign
                // to hand the port to a companion.
                p.enabled = p.dev->speed == USB_SPEED_HIGH;
            }
        }
    }

    // Devices behind a disabled or handed-over port are out of reach, even at the right address.
    fake_device *find(uint8_t address)
    {
        for (root_port &p : ports) {
            if (p.dev && p.enabled && !p.owner && cf) {
                if (fake_device *d = p.dev->find(address)) return d;
            }
        }
        return nullptr;
    }

    pending_control &pending_of(uint32_t qh)
    {
        // Keyed by the queue head's physical address. The reference returned is good until the
        // next call that adds an entry, since the vector may then move.
        for (auto &p : pending) {
            if (p.first == qh) return p.second;
        }
        pending.push_back({qh, pending_control{}});
        return pending.back().second;
    }

    void run_async()
    {
        async_runs++;
        if (die_on_next_async) {
            die_on_next_async = false;
            // The run bit is cleared as well, and no queue head is executed; the driver has to
            // start the controller again.
            usbsts |= 0x10 | 0x1000;   // host system error, halted
            usbcmd &= ~1u;
            restarts++;
            return;
        }
        uint32_t qh = async_base & ~0x1Fu;
        // Makes one pass round the ring and stops at the starting queue head. The limit of 16 ends
        // a ring that does not close.
        for (int guard = 0; guard < 16; guard++) {
            uint32_t *q = mem<uint32_t>(qh, 48);
            if (!q) return;
            if (guard == 0 && !(q[1] & (1u << 15))) violations.push_back("async list head without the H bit");
            run_qh(qh, false);
            uint32_t next = q[0] & ~0x1Fu;
            if (next == (async_base & ~0x1Fu)) return;
            qh = next;
        }
    }

    // Runs a queue head's qTDs until one is inactive or cannot complete.
    void run_qh(uint32_t qh_phys, bool periodic)
    {
        uint32_t *q = mem<uint32_t>(qh_phys, 48);
        if (!q) return;
        uint32_t *ov = q + 4;   // overlay: next, alt, token, buffers
        for (int guard = 0; guard < 16; guard++) {
            // An overlay still active comes from a qTD that was NAKed earlier; it is retried as it
            // is, without fetching anything.
            if (!(ov[2] & 0x80)) {
                if (ov[2] & 0x40) return;   // halted
                uint32_t next = ov[0];
                if (next & 1) return;
                uint32_t *t = mem<uint32_t>(next & ~0x1Fu, 32);
                if (!t || !(t[2] & 0x80)) return;
                // Remembers the current qTD, because the finished token has to be written back
                // there for the driver to see.
                q[3] = next & ~0x1Fu;
                for (int i = 0; i < 8; i++) ov[i] = t[i];
                if (!(q[1] & (1u << 14))) violations.push_back("queue head without toggle control from the qTD");
            }
            if (!execute(qh_phys, q, ov, periodic)) return;
            // Retire into the qTD the overlay came from.
            uint32_t *t = mem<uint32_t>(q[3], 32);
            if (t) t[2] = ov[2];
            // An IN qTD that ended without error but with bytes left over takes the alternate link
            // if that is valid, which skips the rest of the data stage.
            bool short_packet = ((ov[2] >> 16) & 0x7FFF) != 0 && (ov[2] & 0x7C) == 0 && ((ov[2] >> 8) & 3) == 1;
            // Halted or an error bit: the queue stops here, with the overlay kept for the driver
            // to inspect.
            if (ov[2] & 0x7C) return;
            uint32_t next = short_packet && !(ov[1] & 1) ? ov[1] : ov[0];
            ov[0] = next;
            ov[1] = 1;
        }
    }

    // Copies len bytes between the qTD's buffer pages and `data`.
    bool gather(uint32_t *ov, uint8_t *data, uint32_t len, bool to_memory)
    {
        uint32_t off = ov[3] & 0xFFF;
        for (uint32_t done = 0; done < len;) {
            // Index of the buffer pointer. 16384 bytes from offset 0x800 use all five: 2048, three
            // times 4096, then 2048.
            uint32_t page = (off + done) >> 12;
            if (page > 4) {
                violations.push_back("qTD data beyond five pages");
                return false;
            }
            // The first pointer carries the offset in its low bits; in the others those bits are
            // not part of the address.
            uint32_t base = page == 0 ? ov[3] : ov[3 + page] & ~0xFFFu;
            uint32_t in_page = page == 0 ? off : 0;
            uint32_t n = 4096 - ((off + done) & 0xFFF);
            if (n > len - done) n = len - done;
            uint8_t *m = mem<uint8_t>((page == 0 ? base : base + in_page), n);
            if (!m) return false;
            if (to_memory) memcpy(m, data + done, n);
            else memcpy(data + done, m, n);
            done += n;
        }
        return true;
    }

    // Executes the overlay's transaction(s); false when the device NAKs.
    bool execute(uint32_t qh, uint32_t *q, uint32_t *ov, bool periodic)
    {
        uint32_t token = ov[2];
        uint32_t pid = (token >> 8) & 3, len = (token >> 16) & 0x7FFF, toggle = token >> 31;
        uint8_t addr = q[1] & 0x7F, ep = (q[1] >> 8) & 0xF;
        uint32_t mps = (q[1] >> 16) & 0x7FF;
        fake_device *d = find(addr);
        // Clears the active bit and stores status, bytes left and next toggle. It returns true for
        // errors too, as true means the qTD is finished; run_qh finds the error in the status
        // bits.
        auto finish = [&](uint32_t status, uint32_t remaining, uint32_t new_toggle) {
            ov[2] = (token & ~0xFFu & ~(0x7FFFu << 16) & ~(1u << 31)) | status | remaining << 16 | new_toggle << 31;
            return true;
        };
        if (ep == 0) {
            pending_control &pc = pending_of(qh);
            // Later stages go to the device that took the SETUP, because SET_ADDRESS may already
            // have changed its address.
            if (pid != 2 && pc.dev) d = pc.dev;
            if (d == nullptr) return finish(0x48, len, toggle);   // no answer: transaction errors, halted
            if (pid == 2) {
                pc.dev = d;
                if (toggle != 0) violations.push_back("SETUP with DATA1");
                if (len != 8) violations.push_back("SETUP of other than 8 bytes");
                usb_setup_packet s;
                // 0x60 is halted plus data buffer error, used where the buffer pointers lead
                // nowhere.
                if (!gather(ov, (uint8_t *)&s, 8, false)) return finish(0x60, len, toggle);
                pc.len = s.wLength;
                pc.pos = 0;
                usb_answer a = d->control(s, pc.data, &pc.len);
                if (a == usb_answer::NAK) return false;
                if (a == usb_answer::STALL) return finish(0x40, len, toggle);
                return finish(0, 0, 1);
            }
            if (toggle != 1) violations.push_back("control data or status stage with DATA0");
            if (pid == 1 && len > 0) {
                uint32_t n = pc.len - pc.pos < len ? pc.len - pc.pos : len;
                if (!gather(ov, pc.data + pc.pos, n, true)) return finish(0x60, len, toggle);
                pc.pos += n;
                // The toggle flips once per packet and an empty transfer still sends one: 1536
                // bytes at 512 are 3 packets, so DATA0 is followed by DATA1.
                uint32_t packets = n == 0 ? 1 : (n + mps - 1) / mps;
                return finish(0, len - n, (toggle + packets) & 1);
            }
            // Reached by the status stage and by an OUT data stage, whose bytes are not read.
            return finish(0, 0, toggle ^ 1);
        }
        if (d == nullptr) return finish(0x48, len, toggle);
        // Five full pages, the most that gather moves for one qTD.
        uint8_t buf[20480];
        if (pid == 1) {
            // Room in the buffer on the way in, bytes delivered on the way out.
            uint32_t got = len;
            usb_answer a = periodic ? d->interrupt_in(ep, buf, &got) : d->bulk_in(buf, &got, (int)toggle, (int)mps);
            if (a == usb_answer::NAK) return false;
            if (a == usb_answer::STALL) return finish(0x40, len, toggle);
            if (!gather(ov, buf, got, true)) return finish(0x60, len, toggle);
            uint32_t packets = got == 0 ? 1 : (got + mps - 1) / mps;
            return finish(0, len - got, (toggle + packets) & 1);
        }
        if (pid == 0) {
            if (!gather(ov, buf, len, false)) return finish(0x60, len, toggle);
            uint32_t packets = len == 0 ? 1 : (len + mps - 1) / mps;
            usb_answer a = d->bulk_out(buf, len, (int)toggle, (int)packets);
            if (a == usb_answer::NAK) return false;
            if (a == usb_answer::STALL) return finish(0x40, len, toggle);
            return finish(0, 0, (toggle + packets) & 1);
        }
        violations.push_back("SETUP on a data endpoint");
        return finish(0x40, len, toggle);
    }
};
