// A model of an xHCI controller for the driver tests: capability,
// operational, runtime and doorbell registers behind a reg_script, and the
// memory structures the driver builds (command ring, event ring, device
// contexts, transfer rings) walked as a controller walks them. Transactions
// go to the fake devices of usb_devices.h. What a real controller would
// refuse is recorded in `violations`.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "hc_model.h"
#include "usb_devices.h"

// Acts on register writes at once: a doorbell runs the waiting TRBs and puts their events in the
// ring before the write returns. Configuration fields and attached devices come first; the driver
// then sets up the event ring, command ring and context array, and sets the run bit, without which
// doorbells do nothing. Commands take a slot from enabled to addressed to configured, and
// transfers then reach the device bound to it by Address Device. A NAKed transfer stays at its
// dequeue pointer for a later doorbell or, except on endpoint 0, tick(). Breaches of the interface
// go to violations and usually do not stop the work.
class xhci_model : public hc_model<xhci_model> {
    friend class hc_model<xhci_model>;

public:
    static constexpr uint32_t SIZE = 0x4000;
    // Byte offsets of the register blocks. The capability registers report these same values, so a
    // driver that reads them finds the blocks wherever they are moved.
    static constexpr uint32_t CAPLEN = 0x40;
    static constexpr uint32_t RTS = 0x1000;
    static constexpr uint32_t DB = 0x2000;
    static constexpr uint32_t XCAP = 0x800;

    // Configuration (set before the driver runs).
    int usb2_ports = 4, usb3_ports = 4;
    // Must stay below 256: it fills the low byte of a capability register and bounds indexes into
    // slots.
    int max_slots = 32;
    bool csz = false;             // 64-byte contexts
    uint32_t scratchpads = 0;
    bool bios_owned = false;      // firmware owns the controller at first
    bool bios_keeps = false;      // ... and never lets go
    // Clearing the run bit then leaves the halted status bit clear; a controller reset still sets
    // it.
    bool never_halts = false;
    // Commands stay unread in the ring, with no completion event and no entry in commands, so the
    // driver has to time out.
    bool commands_silent = false;
    // What transfers to a device that has been unplugged get: nothing ever
    // (QEMU), or a USB Transaction Error that halts the endpoint (what many
    // controllers report after their retries).
    bool gone_transaction_error = false;
    // Runs before every register read: the controller and its devices go on
    // while the driver polls (a device that answers late, a hot-plug).
    std::function<void()> background;

    // change holds the change bits at their PORTSC positions, so portsc() can OR them straight
    // into the value.
    struct root_port {
        fake_device *dev = nullptr;
        bool enabled = false;
        uint32_t change = 0;
        int resets = 0;
    };
    // Entry 0 is port 1. The vector grows when a port is attached or read, so the port counts have
    // to be set before either.
    std::vector<root_port> ports;

    // Observations.
    std::vector<uint32_t> commands;   // TRB types in order
    int event_overflows = 0;
    bool os_owned = false;

    int num_ports() const { return usb2_ports + usb3_ports; }
    // Port numbers: USB 2 ports first, then USB 3.
    int usb2_port(int i) const { return i; }
    // i counts from 1: with four USB 2 ports, usb3_port(1) is port 5.
    int usb3_port(int i) const { return usb2_ports + i; }

    // A device in the port from the start: the port reports the connection
    // as a change, as it does after power-up.
    void attach(int port, fake_device &d)
    {
        if ((int)ports.size() < num_ports()) ports.resize((size_t)num_ports());
        ports[(size_t)port - 1].dev = &d;
        ports[(size_t)port - 1].change |= PORT_CSC;
    }

    // Hot-plug while the driver runs: the device (and whatever hangs from
    // it) leaves the port, which is disabled and reports a connect status
    // change with a Port Status Change event; its slots are left without a
    // device. plug() puts another device into the port the same way.
    void unplug(int port)
    {
        root_port &p = ports[(size_t)port - 1];
        p.dev = nullptr;
        p.enabled = false;
        p.change |= PORT_CSC;
        // The slots stay enabled until the driver disables them. Matching on the root port also
        // catches devices behind a hub that was on this port.
        for (slot_state &s : slots) {
            if (s.enabled && s.root == port) s.gone = true;
        }
        port_change_event(port);
    }
    void plug(int port, fake_device &d)
    {
        // Unplugging first marks the old slots gone, so the new device cannot be reached through
        // them. It needs a port reset and a slot of its own.
        unplug(port);
        ports[(size_t)port - 1].dev = &d;
        port_change_event(port);
    }

    // One scheduling round: endpoints with transfers waiting (NAKed
    // interrupt or bulk transfers) are tried again.
    void tick()
    {
        for (int s = 1; s < 256; s++) {
            if (!slots[s].enabled) continue;
            // Starts at 2 because index 1 is endpoint 0: a NAKed control transfer is tried again
            // only when its doorbell rings.
            for (int e = 2; e < 32; e++) {
                if (slots[s].ep[e].configured) run_endpoint(s, e);
            }
        }
    }

    fake_device *slot_device(int slot) { return slots[slot].enabled ? slots[slot].dev : nullptr; }
    // Returns 0 for a device without a slot, which no slot can be confused with since numbering
    // starts at 1.
    int slot_of(const fake_device *d)
    {
        for (int s = 1; s < 256; s++) {
            if (slots[s].enabled && slots[s].dev == d) return s;
        }
        return 0;
    }
    // Reads the copy taken from the input context by the last successful command, not the output
    // context in driver memory.
    uint32_t slot_context_dword(int slot, int dw) { return slots[slot].slot_ctx[dw]; }
    bool endpoint_configured(int slot, int dci) { return slots[slot].ep[dci].configured; }
    uint32_t endpoint_interval(int slot, int dci) { return slots[slot].ep[dci].interval; }
    int enabled_slots()
    {
        int n = 0;
        for (int s = 1; s < 256; s++) n += slots[s].enabled;
        return n;
    }
    bool running() const { return usbcmd & 1; }
    uint64_t dcbaa_entry(int i)
    {
        uint32_t *e = mem<uint32_t>(dcbaap + 8ull * i, 8);
        // All ones means the entry's memory could not be reached, which keeps that apart from an
        // entry holding 0.
        return e ? (e[0] | (uint64_t)e[1] << 32) : ~0ull;
    }
    uint32_t max_slots_enabled() const { return config & 0xFF; }

private:
    // The controller's own view of an endpoint. deq is the next TRB to run, and that TRB belongs
    // to the controller only while its cycle bit equals ccs.
    struct ep_state {
        bool configured = false;
        bool halted = false;
        int type = 0;   // 4 control, 2 bulk OUT, 6 bulk IN, 7 interrupt IN
        int mps = 0;
        uint32_t interval = 0;
        uint64_t deq = 0;
        int ccs = 1;
    };
    // Assigning a fresh slot_state is how enabling, disabling and controller reset clear
    // everything at once. ep is indexed by DCI: 1 is endpoint 0, then 2n for OUT and 2n + 1 for IN
    // endpoint n.
    struct slot_state {
        bool enabled = false;
        bool addressed = false;
        bool gone = false;   // its device was unplugged
        int root = 0;        // the root port it hangs from
        fake_device *dev = nullptr;
        uint32_t slot_ctx[4] = {};
        ep_state ep[32];
    };

    // usbsts starts with bit 0, halted, set because nothing runs before the driver sets the run
    // bit.
    uint32_t usbcmd = 0, usbsts = 1, config = 0;
    uint32_t crcr_lo = 0;
    uint64_t dcbaap = 0, erstba = 0;
    uint32_t erstsz = 0;
    uint64_t cmd_deq = 0;
    int cmd_ccs = 1;
    uint64_t ev_base = 0;
    // Both positions count 16-byte TRBs from ev_base, not bytes. The model moves ev_enq and the
    // driver moves ev_deq.
    uint32_t ev_size = 0, ev_enq = 0, ev_deq = 0;
    int ev_pcs = 1;
    slot_state slots[256];

    uint32_t ctx_size() const { return csz ? 64 : 32; }

    static constexpr uint32_t PORT_CSC = 1u << 17;

    // Type 34 with code 1, success. It carries just the port number in the top byte, so the driver
    // must read PORTSC to learn what changed.
    void port_change_event(int port) { event(uint32_t(port) << 24, 0, 1u << 24, 34u << 10, 0); }

    uint32_t read(uint32_t o, unsigned)
    {
        // Runs before the value is worked out, so a change it makes is visible to this same read.
        if (background) background();
        if (o == 0x00) return 0x01000000u | CAPLEN;
        if (o == 0x04) return (uint32_t)max_slots | 1u << 8 | (uint32_t)num_ports() << 24;
        // The count is split into two five-bit fields, the high part at bit 21 and the low part at
        // bit 27. For example, 33 buffers give 1 in each.
        if (o == 0x08) return ((scratchpads >> 5) & 0x1F) << 21 | (scratchpads & 0x1F) << 27;
        // The extended capability pointer is in dwords, so 0x800 is reported as 0x200. Bit 2
        // announces 64-byte contexts.
        if (o == 0x10) return (XCAP >> 2) << 16 | (csz ? 4u : 0u);
        if (o == 0x14) return DB;
        if (o == 0x18) return RTS;
        // Capability 1 is the legacy handover: bit 16 is the firmware's semaphore and bit 24 the
        // system's. The 4 in the second byte is the distance in dwords to the next capability, at
        // XCAP + 0x10.
        if (o == XCAP) return 1 | 4u << 8 | (bios_owned ? 1u << 16 : 0) | (os_owned ? 1u << 24 : 0);
        if (o == XCAP + 0x10) return 0x02000000u | 4u << 8 | 2;
        if (o == XCAP + 0x18) return 1u | (uint32_t)usb2_ports << 8;
        if (o == XCAP + 0x20) return 0x03000000u | 2;
        // First port and port count of the USB 3 range. The defaults give 5 and 4, so ports 5 to
        // 8.
        if (o == XCAP + 0x28) return (uint32_t)(usb2_ports + 1) | (uint32_t)usb3_ports << 8;
        if (o == CAPLEN + 0x00) return usbcmd;
        if (o == CAPLEN + 0x04) return usbsts;
        if (o == CAPLEN + 0x08) return 1;
        if (o == CAPLEN + 0x38) return config;
        // Port register sets are 0x10 apart and only the first register of each is modelled; the
        // others read 0.
        if (o >= CAPLEN + 0x400 && o < CAPLEN + 0x400 + 0x10u * num_ports() && (o & 0xF) == 0) {
            return portsc((int)((o - CAPLEN - 0x400) / 0x10) + 1);
        }
        return 0;
    }

    bool usb3(int port) const { return port > usb2_ports; }

    uint32_t portsc(int port)
    {
        if ((int)ports.size() < num_ports()) ports.resize((size_t)num_ports());
        root_port &p = ports[(size_t)port - 1];
        uint32_t v = 1u << 9;   // powered
        // A connector's USB 2 and USB 3 halves are separate ports, so a device shows up only on a
        // port of its own kind.
        bool here = p.dev && (p.dev->speed == USB_SPEED_SUPER) == usb3(port);
        if (here) {
            v |= 1;
            int id = p.dev->speed == USB_SPEED_FULL ? 1 : p.dev->speed == USB_SPEED_LOW ? 2
                     : p.dev->speed == USB_SPEED_HIGH ? 3 : 4;
            v |= (uint32_t)id << 10;
        }
        if (p.enabled && here) v |= 2;
        // An enabled high-speed port with no changes pending reads 0xE03: power 0x200, speed ID 3
        // at bit 10 (0xC00), enabled 2 and connected 1.
        return v | p.change;
    }

    // Registers not listed are ignored, including the upper halves of 64-bit pointers, so ring and
    // table addresses are taken from the low 32 bits.
    void write(uint32_t o, unsigned, uint32_t v)
    {
        if (o == XCAP) {
            if (v & (1u << 24)) os_owned = true;
            // The firmware lets go within the same write that claims ownership, unless bios_keeps
            // is set, in which case its semaphore stays set.
            if (os_owned && !bios_keeps) bios_owned = false;
            return;
        }
        if (o == CAPLEN + 0x00) return write_usbcmd(v);
        if (o == CAPLEN + 0x18) {
            crcr_lo = v;
            // The low six bits are flags because the ring is 64-byte aligned; bit 0 is the cycle
            // state the first command TRB must match.
            cmd_deq = v & ~0x3Fu;
            cmd_ccs = v & 1;
            return;
        }
        if (o == CAPLEN + 0x30) {
            dcbaap = v;
            return;
        }
        if (o == CAPLEN + 0x38) {
            config = v;
            return;
        }
        if (o >= CAPLEN + 0x400 && o < CAPLEN + 0x400 + 0x10u * num_ports() && (o & 0xF) == 0) {
            return write_portsc((int)((o - CAPLEN - 0x400) / 0x10) + 1, v);
        }
        if (o == RTS + 0x28) {
            erstsz = v;
            return;
        }
        if (o == RTS + 0x30) {
            erstba = v;
            // Only the first segment table entry is used, so the event ring is one segment. Its
            // base and size are latched here; later edits to the table have no effect until the
            // next write.
            uint32_t *e = mem<uint32_t>(erstba, 16);
            if (e) {
                ev_base = e[0];
                ev_size = e[2];
                ev_enq = 0;
                ev_pcs = 1;
            }
            if (erstsz != 1) violations.push_back("ERSTBA written before ERSTSZ");
            return;
        }
        if (o == RTS + 0x38) {
            // The low four bits are flags and are masked off. With a base of 0x1000, writing
            // 0x1028 gives (0x1020 - 0x1000) / 16 = 2. A pointer outside the ring leaves the
            // position alone.
            if (ev_base && v >= ev_base && v < ev_base + 16ull * ev_size) ev_deq = (uint32_t)((v & ~0xFu) - ev_base) / 16;
            return;
        }
        if (o >= DB && o < DB + 4 * 256) {
            int slot = (int)(o - DB) / 4;
            if (!(usbcmd & 1)) return;
            // Doorbell 0 is the command ring, whatever value is written. For a slot's doorbell the
            // low byte names the endpoint's DCI.
            if (slot == 0) run_commands();
            else run_endpoint(slot, (int)(v & 0xFF));
            return;
        }
    }

    void write_usbcmd(uint32_t v)
    {
        // Finishes at once: the reset bit already reads 0 on the next read. Slots are lost, ports
        // are disabled, and connected devices report a connect change again.
        if (v & 2) {   // HCRST
            usbcmd = 0;
            usbsts = 1;
            config = 0;
            for (slot_state &s : slots) s = slot_state{};
            for (root_port &p : ports) {
                p.enabled = false;
                p.change = p.dev ? PORT_CSC : 0;
            }
            return;
        }
        usbcmd = v;
        // Halted follows the run bit immediately, so a driver polling for either state sees it on
        // the first read.
        if (v & 1) usbsts &= ~1u;
        else if (!never_halts) usbsts |= 1;
    }

    void write_portsc(int port, uint32_t v)
    {
        root_port &p = ports[(size_t)port - 1];
        // A write that starts a reset does nothing else (as QEMU's
        // controller; real ones also clear the change bits written as 1).
        if (!(v & 0x10)) {
            // Only bits 17 to 23 are cleared, and only where v has a 1: writing 0x00020000
            // acknowledges the connect change and leaves a reset change pending.
            p.change &= ~(v & 0x00FE0000u);   // write 1 to clear
            // Writing 1 to the enabled bit disables the port, so a driver that writes back the
            // value it read loses the port unless it masks this bit.
            if (v & 2) p.enabled = false;
        }
        if ((v & 0x10) && p.dev) {
            p.resets++;
            // Puts the device back to address 0, unconfigured. The port is enabled and bit 21,
            // reset change, set before the event, so a handler sees the finished state.
            p.dev->reset();
            p.enabled = true;
            p.change |= 1u << 21;
            port_change_event(port);
        }
    }

    // --- rings ---

    void event(uint32_t plo, uint32_t phi, uint32_t status, uint32_t control, int slot)
    {
        // Before the driver installs an event ring there is nowhere to write, so the event is
        // dropped and not counted as an overflow.
        if (ev_size == 0) return;
        // One entry stays empty so that a full ring differs from an empty one: 256 TRBs hold at
        // most 255 pending events.
        if ((ev_enq + 1) % ev_size == ev_deq) {
            event_overflows++;
            return;
        }
        uint32_t *t = mem<uint32_t>(ev_base + 16ull * ev_enq, 16);
        if (!t) return;
        t[0] = plo;
        t[1] = phi;
        t[2] = status;
        // The cycle bit is in the last dword written, so the other three are in place once the TRB
        // looks valid.
        t[3] = control | (uint32_t)slot << 24 | (uint32_t)ev_pcs;
        if (++ev_enq == ev_size) {
            ev_enq = 0;
            // Flipping the producer cycle at the wrap keeps events left from the previous pass
            // from looking new.
            ev_pcs ^= 1;
        }
    }

    void complete_command(uint64_t trb, int code, int slot)
    {
        // Type 33 names the finished command by the address of its TRB, which lets the driver
        // match the event to what it queued.
        event((uint32_t)trb, 0, (uint32_t)code << 24, 33u << 10, slot);
    }

    void run_commands()
    {
        if (commands_silent) return;
        // Bounds one doorbell to 64 TRBs, links included, so a Link TRB that leads back to itself
        // cannot hang the test.
        for (int guard = 0; guard < 64; guard++) {
            uint32_t *t = mem<uint32_t>(cmd_deq, 16);
            if (!t || (int)(t[3] & 1) != cmd_ccs) return;
            uint32_t type = (t[3] >> 10) & 0x3F;
            uint64_t at = cmd_deq;
            if (type == 6) {
                cmd_deq = t[0] | (uint64_t)t[1] << 32;
                // Bit 1 of a Link TRB asks for the cycle state to toggle, normally set on the link
                // that returns to the ring's start.
                if (t[3] & 2) cmd_ccs ^= 1;
                continue;
            }
            // The pointer moves on before the command runs; at keeps the command's address for its
            // completion event.
            cmd_deq += 16;
            commands.push_back(type);
            int slot = (int)(t[3] >> 24);
            switch (type) {
            case 9: enable_slot(at); break;
            case 10: disable_slot(at, slot); break;
            // Bit 9 asks for the slot to be prepared without sending SET_ADDRESS.
            case 11: address_device(at, slot, t[0], (t[3] >> 9) & 1); break;
            case 12: configure_endpoint(at, slot, t[0]); break;
            case 14:
            case 15: {
                int dci = (int)((t[3] >> 16) & 0x1F);
                if (!valid_slot(slot) || !slots[slot].ep[dci].configured) {
                    complete_command(at, 12, slot);   // endpoint not enabled
                    break;
                }
                ep_state &e = slots[slot].ep[dci];
                // Reset Endpoint wants a halted endpoint, Stop Endpoint a
                // running one.
                if ((type == 14) != e.halted) {
                    complete_command(at, 19, slot);   // context state error
                    break;
                }
                // The dequeue pointer is untouched, so after a Reset Endpoint the failed TRB is
                // still next and a doorbell would run it again.
                e.halted = false;
                complete_command(at, 1, slot);
                break;
            }
            case 16: {
                int dci = (int)((t[3] >> 16) & 0x1F);
                if (!valid_slot(slot) || !slots[slot].ep[dci].configured) {
                    complete_command(at, 12, slot);
                    break;
                }
                // Set TR Dequeue Pointer moves the endpoint past a failed or cancelled TRB. The
                // low four bits are not address; bit 0 is the cycle state expected at the new
                // place.
                slots[slot].ep[dci].deq = t[0] & ~0xFu;
                slots[slot].ep[dci].ccs = t[0] & 1;
                complete_command(at, 1, slot);
                break;
            }
            default: complete_command(at, 5, slot); break;   // TRB error
            }
        }
    }

    bool valid_slot(int slot) { return slot >= 1 && slot <= max_slots && slots[slot].enabled; }

    void enable_slot(uint64_t at)
    {
        // Hands out the lowest free slot within both the hardware limit and the count the driver
        // enabled. If the driver leaves that count at 0, the loop never runs and the command fails
        // with code 9.
        for (int s = 1; s <= max_slots && s <= (int)(config & 0xFF); s++) {
            if (!slots[s].enabled) {
                slots[s] = slot_state{};
                slots[s].enabled = true;
                complete_command(at, 1, s);
                return;
            }
        }
        complete_command(at, 9, 0);   // no slots available
    }

    void disable_slot(uint64_t at, int slot)
    {
        if (!valid_slot(slot)) return complete_command(at, 11, slot);
        // Also forgets the endpoints and the device, so later doorbells for this slot are ignored.
        slots[slot] = slot_state{};
        complete_command(at, 1, slot);
    }

    // An input context begins with a control context, so the slot is index 1 and an endpoint is at
    // its DCI + 1. Mapping 32 bytes is enough for either stride, as the fields used lie in the
    // first half of a 64-byte context.
    uint32_t *input(uint64_t ctx, int index) { return mem<uint32_t>(ctx + (uint64_t)index * ctx_size(), 32); }

    // An output context has no control context, so an endpoint's index is its DCI. With 32-byte
    // contexts, DCI 3 is at byte 96 here but at byte 128 in the input context.
    uint32_t *output(int slot, int index)
    {
        uint32_t *dcbaa = mem<uint32_t>(dcbaap + 8ull * slot, 8);
        if (!dcbaa) return nullptr;
        return mem<uint32_t>(dcbaa[0] + (uint64_t)index * ctx_size(), 32);
    }

    // The device a slot context names: root port, then a port per tier.
    fake_device *locate(const uint32_t *sc)
    {
        int root = (int)((sc[1] >> 16) & 0xFF);
        if (root < 1 || root > num_ports()) return nullptr;
        root_port &p = ports[(size_t)root - 1];
        // A port becomes enabled only through a reset, so a device on a port not yet reset is not
        // found.
        if (!p.enabled || !p.dev) return nullptr;
        fake_device *d = p.dev;
        // Four bits per hub tier, lowest first, ending at the first 0. Route 0x31 is port 1 of the
        // hub on the root port, then port 3 of the hub plugged in there.
        uint32_t route = sc[0] & 0xFFFFF;
        for (int tier = 0; tier < 5; tier++) {
            int port = (int)((route >> (4 * tier)) & 0xF);
            if (port == 0) break;
            if (!d->is_hub() || port > (int)d->ports.size() || !d->ports[(size_t)port - 1].enabled) return nullptr;
            // A SuperSpeed hub reads the route string at its own depth
            // and routes nothing before it has been told it.
            if (d->speed == USB_SPEED_SUPER && d->hub_depth != tier) return nullptr;
            d = d->ports[(size_t)port - 1].child;
            if (!d) return nullptr;
        }
        return d;
    }

    void address_device(uint64_t at, int slot, uint64_t ctx, bool bsr)
    {
        if (!valid_slot(slot)) return complete_command(at, 11, slot);
        uint32_t *icc = input(ctx, 0);
        uint32_t *sc = input(ctx, 1);
        uint32_t *ep0 = input(ctx, 2);
        if (!icc || !sc || !ep0) return complete_command(at, 5, slot);
        // Bits 0 and 1 add the slot context and the endpoint 0 context.
        if (icc[1] != 3) violations.push_back("Address Device with add flags other than slot and EP0");
        fake_device *d = locate(sc);
        if (!d) return complete_command(at, 4, slot);   // USB transaction error
        int speed_id = (int)((sc[0] >> 20) & 0xF);
        int want = d->speed == USB_SPEED_FULL ? 1 : d->speed == USB_SPEED_LOW ? 2 : d->speed == USB_SPEED_HIGH ? 3 : 4;
        if (speed_id != want) violations.push_back("slot context speed " + std::to_string(speed_id));
        if (((ep0[1] >> 3) & 7) != 4) violations.push_back("EP0 context is not a control endpoint");
        slot_state &s = slots[slot];
        // The slot is bound to its device here, and transfers use this pointer without following
        // the route again.
        s.dev = d;
        s.root = (int)((sc[1] >> 16) & 0xFF);
        for (int i = 0; i < 4; i++) s.slot_ctx[i] = sc[i];
        ep_state &e = s.ep[1];
        e = ep_state{};
        e.configured = true;
        e.type = 4;
        e.mps = (int)(ep0[1] >> 16);
        e.deq = (ep0[2] | (uint64_t)ep0[3] << 32) & ~0xFull;
        e.ccs = ep0[2] & 1;
        // Without the request the device stays at address 0 while endpoint 0 already works, so the
        // driver can read a descriptor first and address the device with a second command.
        if (!bsr) {
            // The slot number doubles as the USB address, which keeps addresses unique among
            // enabled slots.
            usb_setup_packet set = {0x00, 5, (uint16_t)slot, 0, 0};
            uint32_t len = 0;
            if (d->control(set, nullptr, &len) != usb_answer::ACK) return complete_command(at, 4, slot);
            s.addressed = true;
        }
        uint32_t *osc = output(slot, 0);
        uint32_t *oep = output(slot, 1);
        if (osc && oep) {
            for (int i = 0; i < 3; i++) osc[i] = sc[i];
            // The slot state is at bit 27, 1 for default and 2 for addressed, with the device
            // address in the low byte.
            osc[3] = (bsr ? 1u : 2u) << 27 | (bsr ? 0u : (uint32_t)slot);
            for (int i = 0; i < 5; i++) oep[i] = ep0[i];
        }
        complete_command(at, 1, slot);
    }

    void configure_endpoint(uint64_t at, int slot, uint64_t ctx)
    {
        // Endpoints can be added only after an Address Device that really sent the address; one
        // that skipped the request leaves addressed false.
        if (!valid_slot(slot) || !slots[slot].addressed) return complete_command(at, 19, slot);
        uint32_t *icc = input(ctx, 0);
        uint32_t *sc = input(ctx, 1);
        if (!icc || !sc) return complete_command(at, 5, slot);
        uint32_t entries = sc[0] >> 27;
        slot_state &s = slots[slot];
        for (int dci = 2; dci < 32; dci++) {
            // The add flags are indexed by DCI, and endpoints whose bit is clear keep their state
            // and dequeue pointer.
            if (!(icc[1] & (1u << dci))) continue;
            // The context entries field gives the highest DCI in use, so with a count of 3 an
            // endpoint at DCI 4 is recorded as a violation.
            if ((uint32_t)dci > entries) violations.push_back("context entries below a configured endpoint");
            uint32_t *ec = input(ctx, dci + 1);
            if (!ec) continue;
            ep_state &e = s.ep[dci];
            e = ep_state{};
            e.configured = true;
            e.type = (int)((ec[1] >> 3) & 7);
            e.mps = (int)(ec[1] >> 16);
            e.interval = (ec[0] >> 16) & 0xFF;
            e.deq = (ec[2] | (uint64_t)ec[3] << 32) & ~0xFull;
            e.ccs = ec[2] & 1;
            // An OUT endpoint must be bulk, type 2; IN endpoints are checked separately because
            // bulk, 6, and interrupt, 7, are both accepted.
            int want_type = (dci & 1) ? 0 : 2;   // odd DCIs are IN endpoints
            if ((dci & 1) && e.type != 6 && e.type != 7) violations.push_back("IN endpoint with an OUT type");
            if (!(dci & 1) && e.type != want_type) violations.push_back("OUT endpoint with an IN type");
            if (e.mps == 0) violations.push_back("endpoint with max packet 0");
            if (e.deq == 0) violations.push_back("endpoint without a ring");
            uint32_t *oe = output(slot, dci);
            if (oe) {
                for (int i = 0; i < 5; i++) oe[i] = ec[i];
                oe[0] = (oe[0] & ~7u) | 1;   // running
            }
        }
        for (int i = 0; i < 3; i++) s.slot_ctx[i] = sc[i];
        uint32_t *osc = output(slot, 0);
        if (osc) {
            for (int i = 0; i < 3; i++) osc[i] = sc[i];
            // State 3 is configured, and the address is still the slot number.
            osc[3] = 3u << 27 | (uint32_t)slot;
        }
        complete_command(at, 1, slot);
    }

    // TRBs of one endpoint, run until the ring is empty or the device NAKs.
    void run_endpoint(int slot, int dci)
    {
        if (!valid_slot(slot) || dci < 1 || dci > 31) return;
        ep_state &e = slots[slot].ep[dci];
        if (!e.configured || e.halted) return;
        if (slots[slot].gone) {
            // Only a waiting TRB can fail, so with nothing queued the endpoint stays unhalted and
            // no event is sent. In the silent mode the transfer stays pending until the driver
            // gives up.
            uint32_t *t = gone_transaction_error ? next_trb(e) : nullptr;
            if (t) {
                e.halted = true;
                event((uint32_t)e.deq, 0, 4u << 24, 32u << 10 | (uint32_t)dci << 16, slot);
            }
            return;
        }
        fake_device *d = slots[slot].dev;
        for (int guard = 0; guard < 64; guard++) {
            uint32_t *t = next_trb(e);
            if (!t) return;
            uint64_t at = e.deq;
            uint32_t type = (t[3] >> 10) & 0x3F;
            if (dci == 1) {
                if (!run_control(slot, e, d)) return;
                continue;
            }
            if (type != 1) {
                violations.push_back("TRB of type " + std::to_string(type) + " on a data endpoint");
                e.deq += 16;
                continue;
            }
            // The transfer length takes the low 17 bits. A zero-length TRB has no buffer but still
            // goes to the device.
            uint32_t len = t[2] & 0x1FFFF;
            uint8_t *buf = len ? mem<uint8_t>(t[0], len) : nullptr;
            if (len && !buf) return;
            usb_answer a;
            uint32_t got = len;
            // DCI 3 is IN endpoint 1, hence the halving. The bulk calls pass -1 as toggle, which
            // turns off the device's toggle check, because a TRB carries no toggle.
            if (e.type == 7) a = d->interrupt_in(dci / 2, buf, &got);
            else if (e.type == 6) a = d->bulk_in(buf, &got, -1, e.mps);
            else a = d->bulk_out(buf, len, -1, 1);
            // The dequeue pointer has not moved, so the same TRB is offered again on the next
            // doorbell or tick().
            if (a == usb_answer::NAK) return;
            if (a == usb_answer::STALL || a == usb_answer::NO_HANDSHAKE) {
                // Halted with the dequeue pointer on the TRB that failed
                // (4.10.2): it runs again unless the driver moves past it.
                e.halted = true;
                uint32_t cc = a == usb_answer::STALL ? 6 : 4;   // Stall Error, USB Transaction Error
                event((uint32_t)at, 0, cc << 24, 32u << 10 | (uint32_t)dci << 16, slot);
                return;
            }
            e.deq += 16;
            // Code 13 is a short packet and the event's length field holds what was not
            // transferred: 36 bytes into a 512-byte buffer give code 13 and 476.
            int code = got < len ? 13 : 1;
            // Bit 5 is interrupt on completion. Without it a successful TRB finishes silently.
            if (t[3] & (1u << 5)) event((uint32_t)at, 0, (uint32_t)code << 24 | (len - got), 32u << 10 | (uint32_t)dci << 16, slot);
        }
    }

    // The TRB at the endpoint's dequeue pointer if the controller owns it,
    // following Link TRBs.
    uint32_t *next_trb(ep_state &e)
    {
        // Links are followed in the endpoint's own state, so deq ends on the TRB returned. The hop
        // limit ends a chain of links that never reaches a real TRB.
        for (int hop = 0; hop < 4; hop++) {
            uint32_t *t = mem<uint32_t>(e.deq, 16);
            if (!t || (int)(t[3] & 1) != e.ccs) return nullptr;
            if (((t[3] >> 10) & 0x3F) != 6) return t;
            e.deq = (t[0] | (uint64_t)t[1] << 32) & ~0xFull;
            if (t[3] & 2) e.ccs ^= 1;
        }
        return nullptr;
    }

    // One control transfer (Setup, optional Data, Status) on endpoint 0;
    // false when it cannot complete yet.
    bool run_control(int slot, ep_state &e, fake_device *d)
    {
        // Works on a copy so that an incomplete or NAKed transfer leaves the endpoint at its Setup
        // TRB and the whole transfer is run again later.
        ep_state look = e;
        uint32_t *setup = next_trb(look);
        if (!setup) return false;
        // Bit 6 marks immediate data: the eight SETUP bytes are in the TRB itself instead of
        // behind a pointer.
        if (((setup[3] >> 10) & 0x3F) != 2 || !(setup[3] & (1u << 6))) {
            violations.push_back("control transfer not starting with an immediate Setup TRB");
            e.deq = look.deq + 16;
            return true;
        }
        usb_setup_packet s;
        memcpy(&s, setup, 8);
        look.deq += 16;
        uint32_t *t = next_trb(look);
        if (!t) return false;
        uint64_t data_at = 0;
        uint32_t *data = nullptr;
        if (((t[3] >> 10) & 0x3F) == 3) {
            data = t;
            data_at = look.deq;
            look.deq += 16;
            t = next_trb(look);
            if (!t) return false;
        }
        if (((t[3] >> 10) & 0x3F) != 4) {
            violations.push_back("control transfer without a Status TRB");
            e = look;
            return true;
        }
        uint64_t status_at = look.deq;
        // A request with a length needs a Data TRB and one without must not have it. A mismatch is
        // recorded, and the request is still sent.
        if ((s.wLength != 0) != (data != nullptr)) violations.push_back("data stage and wLength disagree");
        uint32_t len = data ? (data[2] & 0x1FFFF) : 0;
        uint8_t *buf = len ? mem<uint8_t>(data[0], len) : nullptr;
        uint8_t scratch[4096];
        uint32_t got = len;
        usb_answer a = d->control(s, buf ? buf : scratch, &got);
        if (a == usb_answer::NAK) return false;
        if (a == usb_answer::STALL) {
            e.halted = true;
            e.ccs = look.ccs;
            // The endpoint stops on the data stage, or on the status stage if there is none, not
            // on the Setup TRB. The driver has to reset the endpoint and move the pointer past the
            // rest before the next request.
            e.deq = data ? data_at : status_at;
            event((uint32_t)e.deq, 0, 6u << 24, 32u << 10 | 1u << 16, slot);
            return false;
        }
        e.deq = status_at + 16;
        e.ccs = look.ccs;
        // A control transfer that succeeds gives at most one event, for its Status TRB, and only
        // if bit 5 of that TRB asks for it.
        if (t[3] & (1u << 5)) event((uint32_t)status_at, 0, 1u << 24, 32u << 10 | 1u << 16, slot);
        return true;
    }
};
