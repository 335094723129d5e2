// UHCI host controller driver: a frame list pointing at one control queue
// head during enumeration and at the keyboards' queue heads afterwards;
// transfer descriptors executed depth first.
#include "usb/uhci.h"

#include "platform/deadline.h"
#include "platform/dma.h"
#include "platform/pci.h"
#include "platform/timers.h"

namespace {

// I/O registers (UHCI design guide 2.1).
constexpr uint32_t REG_USBCMD = 0x00;    // 16 bits
constexpr uint32_t REG_USBSTS = 0x02;    // 16 bits
constexpr uint32_t REG_USBINTR = 0x04;   // 16 bits
constexpr uint32_t REG_FRNUM = 0x06;     // 16 bits
constexpr uint32_t REG_FRBASEADD = 0x08; // 32 bits
constexpr uint32_t REG_SOFMOD = 0x0C;    // 8 bits
constexpr uint32_t REG_PORTSC = 0x10;    // + 2 x port index, 16 bits

constexpr uint16_t CMD_RUN = 1 << 0;
constexpr uint16_t CMD_HCRESET = 1 << 1;
constexpr uint16_t CMD_MAXP64 = 1 << 7;
constexpr uint16_t STS_USBINT = 1 << 0;
constexpr uint16_t STS_ERROR = 1 << 1;
constexpr uint16_t STS_HALTED = 1 << 5;

constexpr uint16_t PORT_CONNECT = 1 << 0;
constexpr uint16_t PORT_ENABLE = 1 << 2;
constexpr uint16_t PORT_ALWAYS_1 = 1 << 7;   // reads 1 on a port that exists
constexpr uint16_t PORT_LOW_SPEED = 1 << 8;
constexpr uint16_t PORT_RESET = 1 << 9;
constexpr uint16_t PORT_WRITE_MASK = 0xFDFB;   // everything but reset and enable
constexpr int MAX_PORTS = 8;

// PCI legacy support register: keyboard emulation off, status bits cleared.
constexpr int PCI_LEGSUP = 0xC0;
constexpr uint16_t LEGSUP_OFF = 0x8F00;

// Link pointers, TD control/status and token (design guide 3.2, 3.3).
constexpr uint32_t LINK_TERMINATE = 1;
constexpr uint32_t LINK_QH = 2;
constexpr uint32_t LINK_DEPTH_FIRST = 4;
constexpr uint32_t TD_ACTIVE = 1u << 23;
constexpr uint32_t TD_IOC = 1u << 24;
constexpr uint32_t TD_LOW_SPEED = 1u << 26;
constexpr uint32_t TD_SPD = 1u << 29;
constexpr uint32_t TD_ERRORS3 = 3u << 27;
constexpr uint32_t TD_ERROR_BITS = 0x7E0000;   // stalled .. bitstuff, with NAK received
constexpr uint32_t TD_NAK = 1u << 19;
constexpr uint32_t TOKEN_TOGGLE = 1u << 19;
constexpr uint32_t PID_SETUP = 0x2D, PID_IN = 0x69, PID_OUT = 0xE1;

constexpr uint32_t T_REG = 1000000;
// A control transfer's time limit: USB 2.0 9.2.6.4 gives a device 500 ms
// for the first data packet and 50 ms for the status stage.
constexpr uint32_t T_TRANSFER = 1000000;
constexpr int MAX_DATA_TDS = 32;

// A hardware TD (16 bytes) and the value a keyboard TD is armed with.
struct alignas(16) uhci_td {
    uint32_t link, status, token, buffer;
    uint32_t armed_status;
    uint32_t pad[3];
};
static_assert(sizeof(uhci_td) == 32);

struct alignas(16) uhci_qh {
    uint32_t link, element;
    uint32_t pad[2];
};
static_assert(sizeof(uhci_qh) == 16);

struct uhci_ws {
    hcd_work_area common;
    uhci_qh control_qh;
    uhci_qh kbd_qh[USB_MAX_KEYBOARDS];
    uhci_td setup_td;
    uhci_td xfer[MAX_DATA_TDS + 1];   // data TDs and the status TD of a control transfer
    uhci_td kbd_td[USB_MAX_KEYBOARDS];
    alignas(8) uint8_t setup[8];
    uint8_t kbd_buf[USB_MAX_KEYBOARDS][8];
    uint8_t prev_report[USB_MAX_KEYBOARDS][8];
    uint8_t cur_report[8];
    usb_endpoint keyboards[USB_MAX_KEYBOARDS];
    reg_io io;
    uint32_t *frame_list;
    uint32_t num_keyboards;
};

uhci_ws *ws_of(usb_hcd_entry *hcd) { return (uhci_ws *)hcd->ws; }

uint32_t portsc(uint32_t index) { return REG_PORTSC + 2 * index; }

bool wait16(const reg_io &io, uint32_t reg, uint16_t mask, uint16_t want, uint32_t us)
{
    deadline d = deadline_after_us(us);
    for (;;) {
        if ((reg_read16(io, reg) & mask) == want) return true;
        if (deadline_expired(d)) return (reg_read16(io, reg) & mask) == want;
        usleep(8);
    }
}

// Fills a TD; `flags` may hold TD_IOC (the last TD: its link terminates)
// and TD_SPD.
void init_td(uhci_td *td, int speed, uint32_t address, uint32_t ep, uint32_t pid, uint32_t toggle, uint32_t flags,
             uint32_t buf, uint32_t len)
{
    volatile uhci_td *v = td;
    v->link = (flags & TD_IOC) ? LINK_TERMINATE : dma_phys(td + 1) | LINK_DEPTH_FIRST;
    v->token = ((len - 1) & 0x7FF) << 21 | (toggle ? TOKEN_TOGGLE : 0) | (ep & 0xF) << 15 | (address & 0x7F) << 8 |
               pid;
    v->buffer = buf;
    __asm__ __volatile__("" ::: "memory");
    v->status = flags | TD_ERRORS3 | TD_ACTIVE | (speed == USB_SPEED_LOW ? TD_LOW_SPEED : 0);
}

// Polls until the controller signals that the control queue stopped (its
// last TD completed, a short packet, or an error) or the time is up; the
// status register then.
uint16_t wait_queue(uhci_ws *ws)
{
    deadline d = deadline_after_us(T_TRANSFER);
    for (;;) {
        bool last = deadline_expired(d);
        uint16_t sts = reg_read16(ws->io, REG_USBSTS);
        if ((sts & (STS_USBINT | STS_ERROR)) || last) return sts;
        usleep(10);
    }
}

// Starts the control queue at `first` and waits for it to stop.
uint16_t run_control_queue(uhci_ws *ws, const uhci_td *first)
{
    reg_write16(ws->io, REG_USBSTS, STS_USBINT | STS_ERROR);
    __asm__ __volatile__("" ::: "memory");
    ((volatile uhci_qh *)&ws->control_qh)->element = dma_phys(first);
    return wait_queue(ws);
}

// Whether the control queue stopped at one of its `n` data TDs on a short
// packet: the TD retired without error and with fewer bytes than it asked
// for (with short-packet detect set the controller leaves the queue there,
// design guide 3.2.2).
bool stopped_short(uhci_ws *ws, uint32_t n)
{
    uint32_t el = ((volatile uhci_qh *)&ws->control_qh)->element;
    if (el & LINK_TERMINATE) return false;
    for (uint32_t i = 0; i < n; i++) {
        if ((el & ~0xFu) != dma_phys(&ws->xfer[i])) continue;
        const volatile uhci_td *td = &ws->xfer[i];
        uint32_t status = td->status, token = td->token;
        if (status & (TD_ACTIVE | (TD_ERROR_BITS & ~TD_NAK))) return false;
        uint32_t actual = (status + 1) & 0x7FF, asked = ((token >> 21) + 1) & 0x7FF;
        return actual < asked;
    }
    return false;
}

// The outcome of a control transfer once its queue stopped: success when
// every TD retired without error.
bool transfer_result(uhci_ws *ws, uint16_t sts)
{
    volatile uhci_qh *qh = &ws->control_qh;
    bool done = !(sts & STS_ERROR) && (sts & STS_USBINT) && (qh->element & LINK_TERMINATE);
    if (!done) {
        uint32_t el = qh->element & ~0xFu;
        const volatile uhci_td *td = (const volatile uhci_td *)dma_virt(el);
        print_usb_info(" transfer failed TD %08x status %08x token %08x", el, td ? td->status : 0,
                       td ? td->token : 0);
        qh->element = LINK_TERMINATE;
    }
    reg_write16(ws->io, REG_USBSTS, STS_USBINT | STS_ERROR);
    return done;
}

void setup_stage(uhci_ws *ws, const usb_endpoint *ep0, const usb_setup_packet *setup)
{
    const uint8_t *s = (const uint8_t *)setup;
    for (int i = 0; i < 8; i++) ws->setup[i] = s[i];
    init_td(&ws->setup_td, ep0->speed, ep0->address, 0, PID_SETUP, 0, 0, dma_phys(ws->setup), 8);
}

bool port_reset(uhci_ws *ws, uint32_t index)
{
    uint16_t v = reg_read16(ws->io, portsc(index));
    reg_write16(ws->io, portsc(index), (uint16_t)((v | PORT_RESET) & ~PORT_ENABLE));
    usleep(50000);
    reg_write16(ws->io, portsc(index), v & PORT_WRITE_MASK);
    return wait16(ws->io, portsc(index), PORT_RESET, 0, 5000);
}

bool port_enable(uhci_ws *ws, uint32_t index, bool on)
{
    uint16_t v = reg_read16(ws->io, portsc(index)) & PORT_WRITE_MASK;
    reg_write16(ws->io, portsc(index), on ? (uint16_t)(v | PORT_ENABLE) : v);
    return wait16(ws->io, portsc(index), PORT_ENABLE, on ? PORT_ENABLE : 0, T_REG);
}

// --- operations ---

bool op_reset_port(usb_hcd_entry *hcd, int port)
{
    if (port < 1 || port > MAX_PORTS) return false;
    return port_reset(ws_of(hcd), (uint32_t)port - 1);
}

bool op_control_no_data(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup)
{
    uhci_ws *ws = ws_of(hcd);
    setup_stage(ws, ep0, setup);
    // The setup TD's link leads to the status TD: it is the first transfer TD.
    init_td(&ws->xfer[0], ep0->speed, ep0->address, 0, PID_IN, 1, TD_IOC, 0, 0);
    ws->setup_td.link = dma_phys(&ws->xfer[0]) | LINK_DEPTH_FIRST;
    return transfer_result(ws, run_control_queue(ws, &ws->setup_td));
}

bool op_control_in(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup, void *buffer,
                   uint32_t length)
{
    uhci_ws *ws = ws_of(hcd);
    uint32_t mps = ep0->max_packet ? ep0->max_packet : 8;
    uint32_t buf = dma_phys(buffer);
    if (buf == 0 || length == 0 || length > MAX_DATA_TDS * mps) return false;
    setup_stage(ws, ep0, setup);
    ws->setup_td.link = dma_phys(&ws->xfer[0]) | LINK_DEPTH_FIRST;
    uint32_t n = 0, toggle = 1;
    for (uint32_t done = 0; done < length; n++, toggle ^= 1) {
        uint32_t piece = length - done > mps ? mps : length - done;
        bool last = done + piece == length;
        init_td(&ws->xfer[n], ep0->speed, ep0->address, 0, PID_IN, toggle, last ? 0 : TD_SPD, buf + done, piece);
        done += piece;
    }
    init_td(&ws->xfer[n], ep0->speed, ep0->address, 0, PID_OUT, 1, TD_IOC, 0, 0);
    uint16_t sts = run_control_queue(ws, &ws->setup_td);
    // A device may send less than was asked (a descriptor shorter than the
    // read): the short packet ends the data stage, which is complete with
    // what came, and the status stage runs from there.
    if ((sts & STS_USBINT) && !(sts & STS_ERROR) && stopped_short(ws, n)) {
        sts = run_control_queue(ws, &ws->xfer[n]);
    }
    return transfer_result(ws, sts);
}

void op_poll_keys(usb_hcd_entry *hcd)
{
    uhci_ws *ws = ws_of(hcd);
    if (!(reg_read16(ws->io, REG_USBSTS) & (STS_USBINT | STS_ERROR))) return;
    reg_write16(ws->io, REG_USBSTS, STS_USBINT | STS_ERROR);
    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        volatile uhci_td *td = &ws->kbd_td[k];
        uint32_t status = td->status;
        if (status & TD_ACTIVE) continue;
        // A TD that ended in an error carries no report; the NAK bit alone
        // only says the keyboard was asked before it had one.
        if (!(status & TD_ERROR_BITS & ~TD_NAK)) {
            volatile const uint8_t *src = ws->kbd_buf[k];
            for (int i = 0; i < 8; i++) ws->cur_report[i] = src[i];
            if (process_usb_keyboard_report(hcd, ws->cur_report, ws->prev_report[k])) {
                for (int i = 0; i < 8; i++) ws->prev_report[k][i] = ws->cur_report[i];
            }
            td->token = td->token ^ TOKEN_TOGGLE;
        }
        td->status = td->armed_status;
        __asm__ __volatile__("" ::: "memory");
        ((volatile uhci_qh *)&ws->kbd_qh[k])->element = dma_phys(&ws->kbd_td[k]);
    }
}

void stop_and_reset(const reg_io &io)
{
    reg_write16(io, REG_USBCMD, reg_read16(io, REG_USBCMD) & ~CMD_RUN);
    wait16(io, REG_USBSTS, STS_HALTED, STS_HALTED, T_REG);
    reg_write16(io, REG_USBCMD, CMD_HCRESET);
    usleep(1000);
    wait16(io, REG_USBCMD, CMD_HCRESET, 0, T_REG);
}

}  // namespace

const hcd_ops uhci_ops = {
    op_reset_port,
    nullptr,   // new_device_slot
    nullptr,   // drop_device_slot
    assign_usb_address,
    nullptr,   // setup_hub_endpoint
    nullptr,   // setup_keyboard_endpoint
    op_control_no_data,
    op_control_in,
    op_poll_keys,
    nullptr,   // rearm_keys
    nullptr,   // setup_bulk_endpoint
    nullptr,   // bulk_transfer
    nullptr,   // reset_endpoint
    nullptr,   // rescan_for_drive
};

bool uhci_reset(int bus, int dev, int func, const reg_io &io)
{
    pci_config_write16(bus, dev, func, PCI_LEGSUP, LEGSUP_OFF);
    reg_write16(io, REG_USBCMD, reg_read16(io, REG_USBCMD) & ~CMD_RUN);
    if (!wait16(io, REG_USBSTS, STS_HALTED, STS_HALTED, T_REG)) return false;
    reg_write16(io, REG_USBCMD, reg_read16(io, REG_USBCMD) | CMD_HCRESET);
    usleep(1000);
    return wait16(io, REG_USBCMD, CMD_HCRESET, 0, T_REG);
}

bool uhci_probe(const reg_io &io, usb_hcd_entry *entry)
{
    dma_mark_t mark = dma_mark();
    uint32_t *frame_list = (uint32_t *)dma_alloc(4096, 4096);
    uhci_ws *ws = (uhci_ws *)dma_alloc(sizeof(uhci_ws), 4096);
    if (frame_list == nullptr || ws == nullptr) {
        dma_rewind(mark);
        return false;
    }
    ws->io = io;
    ws->frame_list = frame_list;
    ws->control_qh.link = LINK_TERMINATE;
    ws->control_qh.element = LINK_TERMINATE;
    for (int i = 0; i < 1024; i++) frame_list[i] = dma_phys(&ws->control_qh) | LINK_QH;
    entry->ops.driver = USB_DRIVER_UHCI;
    entry->ws = &ws->common;

    reg_write16(io, REG_USBINTR, 0);
    reg_write16(io, REG_FRNUM, 0);
    reg_write32(io, REG_FRBASEADD, dma_phys(frame_list));
    reg_write8(io, REG_SOFMOD, 64);
    reg_write16(io, REG_USBCMD, CMD_MAXP64 | CMD_RUN);
    bool ok = wait16(io, REG_USBSTS, STS_HALTED, 0, T_REG);

    uint32_t devices = 0;
    if (ok) {
        usleep(100000);
        for (uint32_t i = 0; i < MAX_PORTS && ws->num_keyboards < USB_MAX_KEYBOARDS; i++) {
            uint16_t sc = reg_read16(io, portsc(i));
            if (sc == 0xFFFF || !(sc & PORT_ALWAYS_1)) break;
            if (!(sc & PORT_CONNECT)) continue;
            port_reset(ws, i);
            usleep(10000);
            if (!port_enable(ws, i, true)) continue;
            int speed = (reg_read16(io, portsc(i)) & PORT_LOW_SPEED) ? USB_SPEED_LOW : USB_SPEED_FULL;
            usb_hub_info root = {};
            int count = (int)devices;
            int id = ++count;
            int keyboards = (int)ws->num_keyboards;
            bool found = find_attached_usb_keyboards(entry, &root, (int)i + 1, speed, id, &count, ws->keyboards,
                                                     USB_MAX_KEYBOARDS, &keyboards);
            devices = (uint32_t)count;
            ws->num_keyboards = (uint32_t)keyboards;
            if (!found) port_enable(ws, i, false);
        }
        uint32_t kb = ws->num_keyboards;
        print_usb_info(" Found %i device%s, %i keyboard%s", devices, devices == 1 ? "" : "s", kb,
                       kb == 1 ? "" : "s");
        ok = kb > 0;
    }
    if (!ok) {
        stop_and_reset(io);
        reg_write32(io, REG_FRBASEADD, 0);
        *entry = usb_hcd_entry{};
        dma_rewind(mark);
        return false;
    }

    uint32_t step = 1024;
    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        const usb_endpoint *ep = &ws->keyboards[k];
        uhci_td *td = &ws->kbd_td[k];
        init_td(td, ep->speed, ep->address, ep->ep_num, PID_IN, 0, TD_IOC, dma_phys(ws->kbd_buf[k]), 8);
        td->armed_status = td->status;
        ws->kbd_qh[k].link = k == 0 ? LINK_TERMINATE : dma_phys(&ws->kbd_qh[k - 1]) | LINK_QH;
        ws->kbd_qh[k].element = dma_phys(td);
        uint32_t interval = ep->poll_interval ? ep->poll_interval : 1;
        if (interval < step) step = interval;
    }
    uint32_t head = dma_phys(&ws->kbd_qh[ws->num_keyboards - 1]) | LINK_QH;
    for (int f = 0; f < 1024; f++) frame_list[f] = LINK_TERMINATE;
    for (uint32_t f = 0; f < 1024; f += step) frame_list[f] = head;
    return true;
}
