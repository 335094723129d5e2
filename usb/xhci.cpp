// xHCI host controller driver: command, event and transfer rings, device
// slots and contexts, root ports; keyboards on interrupt endpoints and the
// bulk endpoints of a drive.
#include "usb/xhci.h"

#include "config/options.h"
#include "platform/deadline.h"
#include "platform/dma.h"
#include "platform/hw.h"
#include "platform/timers.h"
#include "usb/descriptors.h"

namespace {

// Capability registers (xHCI 5.3).
constexpr uint32_t CAP_LENGTH = 0x00;   // CAPLENGTH in bits 7..0, HCIVERSION in 31..16
constexpr uint32_t CAP_HCSPARAMS1 = 0x04;
constexpr uint32_t CAP_HCSPARAMS2 = 0x08;
constexpr uint32_t CAP_HCCPARAMS1 = 0x10;
constexpr uint32_t CAP_DBOFF = 0x14;
constexpr uint32_t CAP_RTSOFF = 0x18;
constexpr uint32_t HCC_CSZ = 1 << 2;

// Operational registers (5.4), from base + CAPLENGTH.
constexpr uint32_t OP_USBCMD = 0x00;
constexpr uint32_t OP_USBSTS = 0x04;
constexpr uint32_t OP_PAGESIZE = 0x08;
constexpr uint32_t OP_CRCR = 0x18;
constexpr uint32_t OP_DCBAAP = 0x30;
constexpr uint32_t OP_CONFIG = 0x38;
constexpr uint32_t OP_PORTSC = 0x400;   // + 0x10 x (port - 1)
constexpr uint32_t CMD_RUN = 1 << 0;
constexpr uint32_t CMD_HCRST = 1 << 1;
constexpr uint32_t STS_HCH = 1 << 0;
constexpr uint32_t STS_CNR = 1 << 11;

constexpr uint32_t PORT_CCS = 1 << 0;
constexpr uint32_t PORT_PED = 1 << 1;
constexpr uint32_t PORT_PR = 1 << 4;
constexpr uint32_t PORT_PP = 1 << 9;
constexpr uint32_t PORT_CSC = 1 << 17;
constexpr uint32_t PORT_PRC = 1 << 21;
constexpr uint32_t PORT_SPEED_SHIFT = 10;
constexpr uint32_t PORT_RESET = PORT_PRC | PORT_PP | PORT_PR;   // 0x200210
constexpr uint32_t PORT_DISABLE = PORT_PP | PORT_PED;           // 0x202

// Runtime registers of interrupter 0 (5.5.2), from base + RTSOFF.
constexpr uint32_t RT_ERSTSZ = 0x28;
constexpr uint32_t RT_ERSTBA = 0x30;
constexpr uint32_t RT_ERDP = 0x38;
constexpr uint32_t ERDP_EHB = 1 << 3;

// Extended capabilities (7.1, 7.2).
constexpr uint8_t XCAP_LEGACY = 1;
constexpr uint8_t XCAP_PROTOCOL = 2;
constexpr uint32_t LEGACY_BIOS_OWNED = 1 << 16;
constexpr uint32_t LEGACY_OS_OWNED = 1 << 24;

// TRB types in control bits 15..10 (6.4.6) and control flags.
constexpr uint32_t TRB_NORMAL = 1 << 10;
constexpr uint32_t TRB_SETUP = 2 << 10;
constexpr uint32_t TRB_DATA = 3 << 10;
constexpr uint32_t TRB_STATUS = 4 << 10;
constexpr uint32_t TRB_LINK = 6 << 10;
constexpr uint32_t TRB_ENABLE_SLOT = 9 << 10;
constexpr uint32_t TRB_DISABLE_SLOT = 10 << 10;
constexpr uint32_t TRB_ADDRESS_DEVICE = 11 << 10;
constexpr uint32_t TRB_CONFIGURE_EP = 12 << 10;
constexpr uint32_t TRB_RESET_EP = 14 << 10;
constexpr uint32_t TRB_STOP_EP = 15 << 10;
constexpr uint32_t TRB_SET_TR_DEQUEUE = 16 << 10;
constexpr uint32_t TRB_TRANSFER_EVENT = 32 << 10;
constexpr uint32_t TRB_COMMAND_COMPLETION = 33 << 10;
constexpr uint32_t TRB_TYPE_MASK = 0x3F << 10;
constexpr uint32_t TRB_CYCLE = 1 << 0;
constexpr uint32_t TRB_TOGGLE_CYCLE = 1 << 1;
constexpr uint32_t TRB_IOC = 1 << 5;
constexpr uint32_t TRB_IDT = 1 << 6;
constexpr uint32_t TRB_BSR = 1 << 9;
constexpr uint32_t TRB_DIR_IN = 1 << 16;
constexpr uint32_t TRT_IN = 3 << 16;

// Completion codes (6.4.5).
constexpr int CC_SUCCESS = 1;
constexpr int CC_BABBLE = 3;
constexpr int CC_TRANSACTION_ERROR = 4;
constexpr int CC_STALL = 6;
constexpr int CC_SHORT_PACKET = 13;
constexpr int XHCI_TIMEOUT = 191;   // no completion within the time limit
constexpr int XHCI_GONE = 192;      // the device left its root port while we waited

// Endpoint context dword 1 low bytes: error count 3 and the type (6.2.3).
constexpr uint32_t EP_CONTROL = 0x26;
constexpr uint32_t EP_INTERRUPT_IN = 0x3E;
constexpr uint32_t EP_BULK_IN = 0x36;
constexpr uint32_t EP_BULK_OUT = 0x16;

constexpr int RING_TRBS = 8;     // 7 usable and a Link TRB
constexpr int EVENT_TRBS = 16;
constexpr uint32_t RING_START = 8;    // index 0, cycle 1
constexpr uint32_t EVENT_START = 16;
constexpr int MAX_TRANSFER_TRBS = 3;
constexpr int KBD_HALT_TRIES = 3;   // halts in a row after which a keyboard is given up

// Time limits of commands and transfers, in microseconds.
constexpr uint32_t T_SLOT = 100000;
constexpr uint32_t T_ADDRESS = 5000000;
constexpr uint32_t T_CONFIGURE_INT = 100000;
constexpr uint32_t T_CONFIGURE_BULK = 1000000;
constexpr uint32_t T_ENDPOINT = 1000000;
constexpr uint32_t T_TRANSFER = 5000000;
constexpr uint32_t T_REG = 1000000;

struct xhci_trb {
    uint32_t param_lo, param_hi, status, control;
};
static_assert(sizeof(xhci_trb) == 16);

// A command or transfer ring and its producer state (index | cycle << 3).
struct alignas(64) xhci_ring {
    xhci_trb trb[RING_TRBS];
    uint32_t state;
};
static_assert(sizeof(xhci_ring) == 192);

struct xhci_erst_entry {
    uint32_t base_lo, base_hi;
    uint32_t size;
    uint32_t reserved;
};
static_assert(sizeof(xhci_erst_entry) == 16);

// What new_device_slot allocates per device: the output device context
// (32 contexts of up to 64 bytes), the endpoint 0 ring and a spare ring for
// a hub's interrupt endpoint.
struct xhci_device_mem {
    uint8_t context[2048];
    xhci_ring ep0;
    xhci_ring spare;
};
static_assert(__builtin_offsetof(xhci_device_mem, ep0) == 2048);
static_assert(__builtin_offsetof(xhci_device_mem, spare) == 2240);
static_assert(sizeof(xhci_device_mem) == 2432);

// port_flags bits.
constexpr uint8_t PF_USB2 = 0x40;
constexpr uint8_t PF_USB3 = 0x80;
constexpr uint8_t PF_IN_USE = 0x20;
constexpr uint8_t PF_SLOT_TYPE = 0x1F;

constexpr int INPUT_CONTEXTS = 33;   // input control, slot, 31 endpoints

struct xhci_ws {
    hcd_work_area common;
    xhci_ring cmd;
    alignas(64) xhci_trb event_ring[EVENT_TRBS];
    alignas(64) xhci_erst_entry erst;
    xhci_ring kbd_ring[USB_MAX_KEYBOARDS];
    alignas(64) uint8_t kbd_buf[USB_MAX_KEYBOARDS][64];   // DMA targets of the reports
    uint8_t kbd_len[USB_MAX_KEYBOARDS];                   // transfer length (8..64)
    uint8_t cur_report[USB_MAX_KEYBOARDS][8];
    uint8_t prev_report[USB_MAX_KEYBOARDS][8];
    usb_endpoint keyboards[USB_MAX_KEYBOARDS];
    uint8_t kbd_slot[USB_MAX_KEYBOARDS];
    uint8_t kbd_dci[USB_MAX_KEYBOARDS];
    uint8_t kbd_done[USB_MAX_KEYBOARDS];   // completion code noted while waiting for something else
    uint8_t kbd_halts[USB_MAX_KEYBOARDS];  // halts of the interrupt endpoint in a row without a report
    uint32_t num_keyboards;
    reg_io cap, op, rt, db;
    uint32_t *dcbaa;        // (max_slots + 1) 64-bit entries as lo/hi pairs
    uint8_t *input_ctx;
    uint32_t ctx_size;      // 32 or 64
    uint32_t event_state;
    uint32_t max_slots;
    dma_mark_t dev_mark;    // position before the newest device's memory
    uint32_t newest_slot;
    uint32_t root_port_speed;
    uint32_t num_ports;
    uint8_t drive_port;
    uint8_t port_flags[256];
    uint8_t port_slot[256];   // slot of the device set up on a root port, 0 if none
    uint8_t slot_port[256];   // root port a slot's device hangs from (itself or through hubs), 0 if none
};

xhci_ws *ws_of(usb_hcd_entry *hcd) { return (xhci_ws *)hcd->ws; }

void write_trb(xhci_trb *t, uint32_t plo, uint32_t phi, uint32_t status, uint32_t control)
{
    volatile xhci_trb *v = t;
    v->param_lo = plo;
    v->param_hi = phi;
    v->status = status;
    // The cycle bit hands the TRB to the controller: written last.
    __asm__ __volatile__("" ::: "memory");
    v->control = control;
}

void ring_init(xhci_ring *r)
{
    for (int i = 0; i < RING_TRBS; i++) write_trb(&r->trb[i], 0, 0, 0, 0);
    r->state = RING_START;
}

uint32_t ring_phys(const xhci_ring *r) { return dma_phys(r); }

// The position the controller would dequeue next: for the context's
// dequeue pointer and Set TR Dequeue Pointer (with the cycle in bit 0).
uint32_t ring_position(const xhci_ring *r) { return (ring_phys(r) + (r->state & 7) * 16) | ((r->state >> 3) & 1); }

// Writes one TRB at the producer index and returns its bus address; the
// Link TRB at the end sends the controller back to the start.
uint32_t ring_enqueue(xhci_ring *r, uint32_t plo, uint32_t phi, uint32_t status, uint32_t control)
{
    uint32_t idx = r->state & 7, cycle = (r->state >> 3) & 1;
    if (idx >= RING_TRBS - 1) idx = 0;
    write_trb(&r->trb[idx], plo, phi, status, control | cycle);
    uint32_t at = dma_phys(&r->trb[idx]);
    if (++idx == RING_TRBS - 1) {
        write_trb(&r->trb[idx], ring_phys(r), 0, 0, TRB_LINK | TRB_TOGGLE_CYCLE | cycle);
        idx = 0;
        cycle ^= 1;
    }
    r->state = idx | cycle << 3;
    return at;
}

xhci_ring *ring_of(uint32_t driver_word) { return (xhci_ring *)dma_virt(driver_word); }

void ring_doorbell(xhci_ws *ws, uint32_t slot, uint32_t target) { reg_write32(ws->db, slot * 4, target); }

int keyboard_of(const xhci_ws *ws, uint32_t slot, uint32_t dci)
{
    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        if (ws->kbd_slot[k] == slot && ws->kbd_dci[k] == dci) return (int)k;
    }
    return -1;
}

bool next_event(xhci_ws *ws, xhci_trb *ev)
{
    uint32_t idx = ws->event_state & (EVENT_TRBS - 1), cycle = (ws->event_state >> 4) & 1;
    volatile xhci_trb *t = &ws->event_ring[idx];
    uint32_t control = t->control;
    if ((control & TRB_CYCLE) != cycle) return false;
    ev->param_lo = t->param_lo;
    ev->param_hi = t->param_hi;
    ev->status = t->status;
    ev->control = control;
    if (++idx == EVENT_TRBS) {
        idx = 0;
        cycle ^= 1;
    }
    ws->event_state = idx | cycle << 4;
    // The dequeue pointer names the next event to be read (4.9.4).
    reg_write64(ws->rt, RT_ERDP, (uint64_t)dma_phys(&ws->event_ring[idx]) | ERDP_EHB);
    return true;
}

uint32_t event_type(const xhci_trb &e) { return e.control & TRB_TYPE_MASK; }
int event_code(const xhci_trb &e) { return (int)(e.status >> 24); }
uint32_t event_slot(const xhci_trb &e) { return e.control >> 24; }
uint32_t event_dci(const xhci_trb &e) { return (e.control >> 16) & 0x1F; }

// A keyboard report that completed while the driver waited for something
// else: marked, and handled by the next poll or rearm.
void note_keyboard_event(xhci_ws *ws, const xhci_trb &e)
{
    if (event_type(e) != TRB_TRANSFER_EVENT) return;
    int k = keyboard_of(ws, event_slot(e), event_dci(e));
    if (k >= 0) ws->kbd_done[k] = (uint8_t)(event_code(e) ? event_code(e) : 0xFF);
}

int wait_command(xhci_ws *ws, uint32_t trb, uint32_t timeout_us, xhci_trb *out)
{
    deadline d = deadline_after_us(timeout_us);
    for (;;) {
        bool last = deadline_expired(d);
        xhci_trb e;
        while (next_event(ws, &e)) {
            if (event_type(e) == TRB_COMMAND_COMPLETION && e.param_lo == trb) {
                if (out) *out = e;
                return event_code(e);
            }
            note_keyboard_event(ws, e);
        }
        if (last) return XHCI_TIMEOUT;
        usleep(8);
    }
}

int command(xhci_ws *ws, uint32_t plo, uint32_t control, uint32_t timeout_us, xhci_trb *out = nullptr)
{
    uint32_t at = ring_enqueue(&ws->cmd, plo, 0, 0, control);
    ring_doorbell(ws, 0, 0);
    return wait_command(ws, at, timeout_us, out);
}

uint32_t portsc_reg(uint32_t port) { return OP_PORTSC + 0x10 * (port - 1); }

// The device of a slot is gone when the root port it hangs from has lost
// its connection or its enable, or has seen a connection change since the
// port was reset for it (pulled out, or swapped for another device). The
// controller completes nothing for such a device, so a wait for it would
// last its whole time limit; registers reading all ones count as gone too.
bool device_gone(xhci_ws *ws, uint32_t slot)
{
    uint32_t port = slot < 256 ? ws->slot_port[slot] : 0;
    if (port == 0 || port > ws->num_ports) return false;
    uint32_t sc = reg_read32(ws->op, portsc_reg(port));
    return (sc & (PORT_CCS | PORT_PED)) != (PORT_CCS | PORT_PED) || (sc & PORT_CSC);
}

// Waits for the Transfer event of one of the given TRBs on (slot, dci). A
// live device gets the whole time limit, however slow it is; one that has
// left its port is given up at once.
int wait_transfer(xhci_ws *ws, uint32_t slot, uint32_t dci, const uint32_t *trbs, int n, uint32_t timeout_us)
{
    deadline d = deadline_after_us(timeout_us);
    for (;;) {
        bool last = deadline_expired(d);
        xhci_trb e;
        while (next_event(ws, &e)) {
            if (event_type(e) == TRB_TRANSFER_EVENT && event_slot(e) == slot && event_dci(e) == dci) {
                for (int i = 0; i < n; i++) {
                    if (e.param_lo == trbs[i]) return event_code(e);
                }
            }
            note_keyboard_event(ws, e);
        }
        if (device_gone(ws, slot)) return XHCI_GONE;
        if (last) return XHCI_TIMEOUT;
        usleep(8);
    }
}

// After the reset the connect status change is cleared, so that a change
// seen later means the device set up on the port has been unplugged (or
// swapped for another). It takes a write of its own: QEMU acts on nothing
// else in a write that starts a reset.
bool port_reset(xhci_ws *ws, uint32_t port)
{
    reg_write32(ws->op, portsc_reg(port), PORT_RESET);
    bool done = wait_until_set(ws->op, portsc_reg(port), PORT_PRC, T_REG);
    reg_write32(ws->op, portsc_reg(port), PORT_PP | PORT_CSC);
    return done;
}

void port_disable(xhci_ws *ws, uint32_t port)
{
    reg_write32(ws->op, portsc_reg(port), PORT_DISABLE);
    wait_until_clr(ws->op, portsc_reg(port), PORT_PED, T_REG);
}

// Contexts: the input context has the input control context first, so its
// index of a context is one more than in the device context.
volatile uint32_t *input_dword(xhci_ws *ws, int context, int dword)
{
    return (volatile uint32_t *)(ws->input_ctx + context * ws->ctx_size + dword * 4);
}

xhci_device_mem *device_mem(xhci_ws *ws, uint32_t slot)
{
    if (slot == 0 || slot > ws->max_slots || ws->dcbaa[2 * slot] == 0) return nullptr;
    return (xhci_device_mem *)dma_virt(ws->dcbaa[2 * slot]);
}

void clear_input(xhci_ws *ws)
{
    volatile uint8_t *p = ws->input_ctx;
    for (uint32_t i = 0; i < INPUT_CONTEXTS * ws->ctx_size; i++) p[i] = 0;
}

// Starts an input context for Configure Endpoint: the controller's own slot
// context, context entries raised to `dci`.
bool begin_configure(xhci_ws *ws, uint32_t slot, uint32_t dci)
{
    xhci_device_mem *dev = device_mem(ws, slot);
    if (dev == nullptr || dci < 2 || dci > 31) return false;
    clear_input(ws);
    *input_dword(ws, 0, 1) = 1u << dci | 1;
    volatile const uint32_t *out_slot = (volatile const uint32_t *)dev->context;
    for (int i = 0; i < 3; i++) *input_dword(ws, 1, i) = out_slot[i];
    uint32_t dw0 = *input_dword(ws, 1, 0);
    if ((dw0 >> 27) < dci) dw0 = (dw0 & 0x07FFFFFF) | dci << 27;
    *input_dword(ws, 1, 0) = dw0;
    return true;
}

uint32_t interrupt_interval(int speed, uint8_t interval)
{
    if (speed >= USB_SPEED_HIGH) return interval >= 1 && interval <= 16 ? interval - 1u : 3u;
    uint32_t k = 0;
    while (k < 7 && (2u << k) <= interval) k++;
    return 3 + k;
}

bool configure_interrupt_ep(xhci_ws *ws, const usb_endpoint *ep, xhci_ring *ring, const usb_hub_info *hub,
                            uint32_t avg_trb)
{
    uint32_t slot = ep->address, dci = ep->ep_num * 2u + 1;
    if (!begin_configure(ws, slot, dci)) return false;
    if (hub) {
        *input_dword(ws, 1, 0) = *input_dword(ws, 1, 0) | 1u << 26;
        *input_dword(ws, 1, 1) = (*input_dword(ws, 1, 1) & 0x00FFFFFF) | (uint32_t)hub->port_count << 24;
        if (ep->speed == USB_SPEED_HIGH) {
            *input_dword(ws, 1, 2) = (*input_dword(ws, 1, 2) & ~0x30000u) | (uint32_t)(hub->tt_think_time & 3) << 16;
        }
    }
    ring_init(ring);
    int ctx = (int)dci + 1;
    *input_dword(ws, ctx, 0) = interrupt_interval(ep->speed, ep->poll_interval) << 16;
    *input_dword(ws, ctx, 1) = EP_INTERRUPT_IN | (uint32_t)ep->max_packet << 16;
    *input_dword(ws, ctx, 2) = ring_phys(ring) | 1;
    *input_dword(ws, ctx, 3) = 0;
    *input_dword(ws, ctx, 4) = avg_trb | (uint32_t)ep->max_packet << 16;
    return command(ws, dma_phys(ws->input_ctx), TRB_CONFIGURE_EP | slot << 24, T_CONFIGURE_INT) == CC_SUCCESS;
}

void queue_keyboard(xhci_ws *ws, int k)
{
    ring_enqueue(&ws->kbd_ring[k], dma_phys(ws->kbd_buf[k]), 0, ws->kbd_len[k], TRB_NORMAL | TRB_IOC);
    ring_doorbell(ws, ws->kbd_slot[k], ws->kbd_dci[k]);
}

bool op_control_no_data(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup);

// Completion codes after which the controller has halted the endpoint
// (xHCI 4.10.2): nothing more is transferred until it is reset.
bool halts_endpoint(int code) { return code == CC_STALL || code == CC_TRANSACTION_ERROR || code == CC_BABBLE; }

// A keyboard whose interrupt endpoint halted gets it back (xHCI 4.6.8,
// 4.6.10): Reset Endpoint, the dequeue pointer moved past the failed TRB
// to where the next one goes, CLEAR_FEATURE(ENDPOINT_HALT) so that the
// device drops a STALL and starts again at DATA0 as the controller does,
// and the transfer queued again. A keyboard that halts KBD_HALT_TRIES
// times in a row without a report in between is given up: no more
// transfers, so it can never hold up the key poll.
void restart_keyboard(usb_hcd_entry *hcd, int k, int code)
{
    xhci_ws *ws = ws_of(hcd);
    uint32_t slot = ws->kbd_slot[k], dci = ws->kbd_dci[k];
    if (ws->kbd_halts[k] >= KBD_HALT_TRIES) return;
    bool restarted = false;
    if (++ws->kbd_halts[k] < KBD_HALT_TRIES) {
        uint32_t target = dci << 16 | slot << 24;
        restarted = command(ws, 0, TRB_RESET_EP | target, T_ENDPOINT) == CC_SUCCESS &&
                    command(ws, ring_position(&ws->kbd_ring[k]), TRB_SET_TR_DEQUEUE | target, T_ENDPOINT) ==
                        CC_SUCCESS;
    }
    if (restarted) {
        usb_endpoint ep0 = ws->keyboards[k];
        ep0.ep_num = 0;
        usb_setup_packet clear = {0x02, 1, 0, (uint16_t)(0x80 | (dci >> 1)), 0};   // CLEAR_FEATURE(ENDPOINT_HALT)
        restarted = op_control_no_data(hcd, &ep0, &clear);
    }
    if (!restarted) {
        ws->kbd_halts[k] = KBD_HALT_TRIES;
        if (usb_init_options & USB_OPT_DEBUG) {
            print_usb_info(" Keyboard in slot %i given up: endpoint %i halted (completion code %i)", (int)slot,
                           (int)(dci >> 1), code);
        }
        return;
    }
    queue_keyboard(ws, k);
}

void keyboard_completed(usb_hcd_entry *hcd, int k, int code)
{
    xhci_ws *ws = ws_of(hcd);
    if (halts_endpoint(code)) return restart_keyboard(hcd, k, code);
    // Any other failure leaves nothing queued for the keyboard.
    if (code != CC_SUCCESS && code != CC_SHORT_PACKET) return;
    ws->kbd_halts[k] = 0;
    volatile const uint8_t *src = ws->kbd_buf[k];
    for (int i = 0; i < 8; i++) ws->cur_report[k][i] = src[i];
    if (process_usb_keyboard_report(hcd, ws->cur_report[k], ws->prev_report[k])) {
        for (int i = 0; i < 8; i++) ws->prev_report[k][i] = ws->cur_report[k][i];
    }
    queue_keyboard(ws, k);
}

void handle_marked_keyboards(usb_hcd_entry *hcd)
{
    xhci_ws *ws = ws_of(hcd);
    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        int code = ws->kbd_done[k];
        if (code == 0) continue;
        ws->kbd_done[k] = 0;
        keyboard_completed(hcd, (int)k, code);
    }
}

// Walks the extended capabilities within the register block.
template <typename F>
void for_each_xcap(const reg_io &cap, uint32_t mmio_size, F f)
{
    uint32_t off = (reg_read32(cap, CAP_HCCPARAMS1) >> 16) << 2;
    for (int n = 0; n < 256 && off != 0 && off + 16 <= mmio_size; n++) {
        uint32_t v = reg_read32(cap, off);
        if (!f(off, v)) return;
        uint32_t next = (v >> 8) & 0xFF;
        if (next == 0) return;
        off += next << 2;
    }
}

void set_device_fields(usb_endpoint *ep, int speed, uint32_t slot, uint32_t ring)
{
    ep->driver_word = ring;
    ep->speed = (uint8_t)speed;
    ep->address = (uint8_t)slot;
    ep->iface = 0;
    ep->ep_num = 0;
    ep->poll_interval = 0;
}

// What became of one root port.
enum port_result { PORT_FAILED, PORT_SET_UP, PORT_NO_SLOT };

// Enumerates one connected root port after its reset.
port_result enumerate_root_port(usb_hcd_entry *hcd, uint32_t port, int keyboard_limit, uint32_t *devices,
                                bool *drive)
{
    xhci_ws *ws = ws_of(hcd);
    if (!port_reset(ws, port)) return PORT_FAILED;
    usleep(10000);
    uint32_t sc = reg_read32(ws->op, portsc_reg(port));
    if ((sc & (PORT_CCS | PORT_PED)) != (PORT_CCS | PORT_PED)) return PORT_FAILED;
    uint32_t speed_id = (sc >> PORT_SPEED_SHIFT) & 0xF;
    ws->root_port_speed = speed_id;
    int speed = speed_id == 1 ? USB_SPEED_FULL
                : speed_id == 2 ? USB_SPEED_LOW
                : speed_id == 3 ? USB_SPEED_HIGH
                : (speed_id & 0xC) ? USB_SPEED_SUPER
                                   : USB_SPEED_NONE;
    ++*devices;
    int slot = xhci_ops.new_device_slot(hcd);
    if (slot == 0) return PORT_NO_SLOT;
    bool drive_before = usb_mass_storage_found;
    usb_hub_info root = {};
    int count = 0;
    int keyboards = (int)ws->num_keyboards;
    bool ok = find_attached_usb_keyboards(hcd, &root, (int)port, speed, slot, &count, ws->keyboards,
                                          keyboard_limit, &keyboards);
    if (keyboard_limit > 0) ws->num_keyboards = (uint32_t)keyboards;
    if (!ok) {
        port_disable(ws, port);
        xhci_ops.drop_device_slot(hcd, slot);
        return PORT_FAILED;
    }
    ws->port_flags[port] |= PF_IN_USE;
    ws->port_slot[port] = (uint8_t)slot;
    if (!drive_before && usb_mass_storage_found) {
        ws->drive_port = (uint8_t)port;
        *drive = true;
    }
    return PORT_SET_UP;
}

// The end of a control transfer. After an error the controller has halted
// endpoint 0 (4.10.2.1), and after a time-out, or when the device has gone,
// the unanswered TRBs are still on its ring: the endpoint is reset or
// stopped and its dequeue pointer moved to the end of the ring, so that the
// next request starts clean.
bool control_done(xhci_ws *ws, const usb_endpoint *ep0, xhci_ring *ring, int code)
{
    if (code == CC_SUCCESS) return true;
    uint32_t target = 1u << 16 | (uint32_t)ep0->address << 24;
    bool unanswered = code == XHCI_TIMEOUT || code == XHCI_GONE;
    command(ws, 0, (unanswered ? TRB_STOP_EP : TRB_RESET_EP) | target, T_ENDPOINT);
    command(ws, ring_position(ring), TRB_SET_TR_DEQUEUE | target, T_ENDPOINT);
    return false;
}

// --- operations ---

bool op_reset_port(usb_hcd_entry *hcd, int port)
{
    xhci_ws *ws = ws_of(hcd);
    if (port < 1 || (uint32_t)port > ws->num_ports) return false;
    return port_reset(ws, (uint32_t)port);
}

int op_new_device_slot(usb_hcd_entry *hcd)
{
    xhci_ws *ws = ws_of(hcd);
    dma_mark_t mark = dma_mark();
    xhci_device_mem *dev = (xhci_device_mem *)dma_alloc(sizeof(xhci_device_mem), 4096);
    if (dev == nullptr) return 0;
    xhci_trb ev;
    int code = command(ws, 0, TRB_ENABLE_SLOT, T_SLOT, &ev);
    uint32_t slot = event_slot(ev);
    if (code != CC_SUCCESS || slot == 0 || slot > ws->max_slots) {
        dma_rewind(mark);
        return 0;
    }
    ws->dcbaa[2 * slot] = dma_phys(dev);
    ws->dcbaa[2 * slot + 1] = 0;
    ws->dev_mark = mark;
    ws->newest_slot = slot;
    return (int)slot;
}

// Disable Slot; the slot's memory stays where it is.
bool disable_slot(xhci_ws *ws, uint32_t slot)
{
    if (slot == 0 || slot > ws->max_slots) return false;
    if (command(ws, 0, TRB_DISABLE_SLOT | slot << 24, T_SLOT) != CC_SUCCESS) return false;
    ws->dcbaa[2 * slot] = 0;
    ws->slot_port[slot] = 0;
    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        if (ws->kbd_slot[k] == slot) ws->kbd_slot[k] = 0;
    }
    return true;
}

void op_drop_device_slot(usb_hcd_entry *hcd, int id)
{
    xhci_ws *ws = ws_of(hcd);
    uint32_t slot = (uint32_t)id;
    if (!disable_slot(ws, slot)) return;
    // Only the newest device's memory lies at the top of the heap.
    if (slot == ws->newest_slot) {
        dma_rewind(ws->dev_mark);
        ws->newest_slot = 0;
    }
}

bool op_control_in(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup, void *buffer,
                   uint32_t length)
{
    xhci_ws *ws = ws_of(hcd);
    xhci_ring *ring = ring_of(ep0->driver_word);
    uint32_t buf = dma_phys(buffer);
    // A slot given back (its device gone) has nobody to answer.
    if (ring == nullptr || device_mem(ws, ep0->address) == nullptr || buf == 0 || length == 0 ||
        length > 0x10000) {
        return false;
    }
    const uint8_t *s = (const uint8_t *)setup;
    uint32_t lo = s[0] | s[1] << 8 | s[2] << 16 | (uint32_t)s[3] << 24;
    uint32_t hi = s[4] | s[5] << 8 | s[6] << 16 | (uint32_t)s[7] << 24;
    uint32_t trbs[MAX_TRANSFER_TRBS];
    trbs[0] = ring_enqueue(ring, lo, hi, 8, TRB_SETUP | TRB_IDT | TRT_IN);
    trbs[1] = ring_enqueue(ring, buf, 0, length, TRB_DATA | TRB_DIR_IN);
    trbs[2] = ring_enqueue(ring, 0, 0, 0, TRB_STATUS | TRB_IOC);
    ring_doorbell(ws, ep0->address, 1);
    return control_done(ws, ep0, ring, wait_transfer(ws, ep0->address, 1, trbs, 3, T_TRANSFER));
}

bool op_control_no_data(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup)
{
    xhci_ws *ws = ws_of(hcd);
    xhci_ring *ring = ring_of(ep0->driver_word);
    if (ring == nullptr || device_mem(ws, ep0->address) == nullptr) return false;
    const uint8_t *s = (const uint8_t *)setup;
    uint32_t lo = s[0] | s[1] << 8 | s[2] << 16 | (uint32_t)s[3] << 24;
    uint32_t hi = s[4] | s[5] << 8 | s[6] << 16 | (uint32_t)s[7] << 24;
    uint32_t trbs[2];
    trbs[0] = ring_enqueue(ring, lo, hi, 8, TRB_SETUP | TRB_IDT);
    trbs[1] = ring_enqueue(ring, 0, 0, 0, TRB_STATUS | TRB_IOC | TRB_DIR_IN);
    ring_doorbell(ws, ep0->address, 1);
    return control_done(ws, ep0, ring, wait_transfer(ws, ep0->address, 1, trbs, 2, T_TRANSFER));
}

bool op_set_device_address(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                           usb_endpoint *ep0)
{
    xhci_ws *ws = ws_of(hcd);
    uint32_t slot = (uint32_t)id;
    xhci_device_mem *dev = device_mem(ws, slot);
    int mps = speed == USB_SPEED_LOW ? 8 : speed == USB_SPEED_FULL || speed == USB_SPEED_HIGH ? 64
              : speed == USB_SPEED_SUPER ? 512 : 0;
    if (dev == nullptr || mps == 0) return false;
    ring_init(&dev->ep0);
    set_device_fields(ep0, speed, slot, ring_phys(&dev->ep0));
    ep0->max_packet = (uint16_t)mps;

    clear_input(ws);
    *input_dword(ws, 0, 1) = 3;   // add the slot and endpoint 0
    bool root = hub->tier == 0;
    uint32_t speed_id = root ? ws->root_port_speed
                             : (uint32_t)(speed == USB_SPEED_LOW ? 2 : speed == USB_SPEED_FULL ? 1
                                          : speed == USB_SPEED_HIGH ? 3 : 4);
    uint32_t dw0 = (speed_id & 0xF) << 20 | 1u << 27;
    uint32_t root_port = (uint32_t)port;
    uint32_t dw2 = 0;
    if (!root) {
        uint32_t route = usb_route(hub, port);
        dw0 |= route & 0xFFFFF;
        root_port = route >> 24;
        usb_tt tt = usb_hs_parent(hub, port, speed);
        dw2 = tt.hub | (uint32_t)tt.port << 8;
    }
    *input_dword(ws, 1, 0) = dw0;
    *input_dword(ws, 1, 1) = (root_port & 0xFF) << 16;
    ws->slot_port[slot] = (uint8_t)root_port;
    *input_dword(ws, 1, 2) = dw2;
    *input_dword(ws, 2, 1) = EP_CONTROL | (uint32_t)mps << 16;
    *input_dword(ws, 2, 2) = ring_position(&dev->ep0);
    *input_dword(ws, 2, 3) = 0;
    *input_dword(ws, 2, 4) = 8;
    uint32_t input = dma_phys(ws->input_ctx);

    if (speed == USB_SPEED_LOW || speed == USB_SPEED_FULL || (usb_init_options & USB_OPT_EARLY_8)) {
        // Default state first (BSR): the controller sends no SET_ADDRESS, so
        // the real packet size can be read at address 0.
        if (command(ws, input, TRB_ADDRESS_DEVICE | TRB_BSR | slot << 24, T_ADDRESS) != CC_SUCCESS) return false;
        uint8_t *buf = ws->common.desc_buf;
        for (int i = 0; i < 8; i++) buf[i] = 0;
        if (!usb_get_descriptor(hcd, ep0, USB_DT_DEVICE << 8, 0, buf, 8)) return false;
        uint8_t v = buf[7];
        if (!usb_max_packet0_valid(speed, v)) return false;
        if ((usb_init_options & USB_OPT_RESET_AFTER_8) && !reset_usb_hub_port(hcd, hub, port)) return false;
        mps = speed == USB_SPEED_SUPER ? 1 << v : v;
        ep0->max_packet = (uint16_t)mps;
        *input_dword(ws, 0, 1) = 3;
        *input_dword(ws, 2, 1) = EP_CONTROL | (uint32_t)mps << 16;
        *input_dword(ws, 2, 2) = ring_position(&dev->ep0);
    }
    if (command(ws, input, TRB_ADDRESS_DEVICE | slot << 24, T_ADDRESS) != CC_SUCCESS) return false;
    usleep(3000);
    uint8_t *buf = ws->common.desc_buf;
    for (uint32_t i = 0; i < sizeof(usb_device_descriptor); i++) buf[i] = 0;
    if (!usb_get_descriptor(hcd, ep0, USB_DT_DEVICE << 8, 0, buf, sizeof(usb_device_descriptor))) return false;
    if (buf[0] != sizeof(usb_device_descriptor) || buf[1] != USB_DT_DEVICE) return false;
    ws->common.desc_len = sizeof(usb_device_descriptor);
    return true;
}

bool op_setup_hub_endpoint(usb_hcd_entry *hcd, const usb_endpoint *ep, const usb_hub_info *hub)
{
    xhci_ws *ws = ws_of(hcd);
    xhci_device_mem *dev = device_mem(ws, ep->address);
    if (dev == nullptr) return false;
    return configure_interrupt_ep(ws, ep, &dev->spare, hub, (hub->port_count + 7u) >> 3);
}

bool op_setup_keyboard_endpoint(usb_hcd_entry *hcd, const usb_endpoint *kbd, int index)
{
    xhci_ws *ws = ws_of(hcd);
    if (index < 0 || index >= USB_MAX_KEYBOARDS) return false;
    ws->kbd_slot[index] = kbd->address;
    ws->kbd_dci[index] = (uint8_t)(kbd->ep_num * 2 + 1);
    uint32_t len = kbd->max_packet;
    ws->kbd_len[index] = (uint8_t)(len < 8 ? 8 : len > 64 ? 64 : len);
    return configure_interrupt_ep(ws, kbd, &ws->kbd_ring[index], nullptr, 8);
}

void op_poll_keys(usb_hcd_entry *hcd)
{
    xhci_ws *ws = ws_of(hcd);
    handle_marked_keyboards(hcd);
    xhci_trb e;
    while (next_event(ws, &e)) {
        if (event_type(e) != TRB_TRANSFER_EVENT) continue;
        int k = keyboard_of(ws, event_slot(e), event_dci(e));
        if (k >= 0) keyboard_completed(hcd, k, event_code(e));
    }
}

void op_rearm_keys(usb_hcd_entry *hcd)
{
    xhci_ws *ws = ws_of(hcd);
    xhci_trb e;
    while (next_event(ws, &e)) note_keyboard_event(ws, e);
    handle_marked_keyboards(hcd);
}

bool op_setup_bulk_endpoint(usb_hcd_entry *hcd, usb_endpoint *ep, int ep_index, int direction)
{
    xhci_ws *ws = ws_of(hcd);
    uint32_t slot = ep->address, dci = (uint32_t)ep_index;
    xhci_ring *ring = (xhci_ring *)dma_alloc(sizeof(xhci_ring), 64);
    if (ring == nullptr || !begin_configure(ws, slot, dci)) return false;
    ring_init(ring);
    int ctx = (int)dci + 1;
    *input_dword(ws, ctx, 1) = (direction == USB_DIR_IN ? EP_BULK_IN : EP_BULK_OUT) | (uint32_t)ep->max_packet << 16;
    *input_dword(ws, ctx, 2) = ring_phys(ring) | 1;
    *input_dword(ws, ctx, 3) = 0;
    *input_dword(ws, ctx, 4) = ep->max_packet;
    if (command(ws, dma_phys(ws->input_ctx), TRB_CONFIGURE_EP | slot << 24, T_CONFIGURE_BULK) != CC_SUCCESS) {
        return false;
    }
    uint32_t word = ring_phys(ring);
    ep->driver_word = word;
    uint8_t *b = ws->common.desc_buf;
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(word >> (8 * i));
    return true;
}

bool op_bulk_transfer(usb_hcd_entry *hcd, usb_endpoint *ep, void *buffer, uint32_t length, int direction)
{
    xhci_ws *ws = ws_of(hcd);
    xhci_ring *ring = ring_of(ep->driver_word);
    uint32_t buf = dma_phys(buffer);
    // One Normal TRB: at most 64 KiB, not across a 64 KiB boundary (4.11.7.1).
    if (ring == nullptr || device_mem(ws, ep->address) == nullptr || (buf == 0 && length != 0) ||
        length > 0x10000 ||
        (length != 0 && (buf >> 16) != ((buf + length - 1) >> 16))) {
        return false;
    }
    uint32_t dci = ep->ep_num * 2u + (direction == USB_DIR_IN ? 1 : 0);
    uint32_t trb = ring_enqueue(ring, buf, 0, length, TRB_NORMAL | TRB_IOC);
    ring_doorbell(ws, ep->address, dci);
    int code = wait_transfer(ws, ep->address, dci, &trb, 1, T_TRANSFER);
    return code == CC_SUCCESS || (direction == USB_DIR_IN && code == CC_SHORT_PACKET);
}

bool op_reset_endpoint(usb_hcd_entry *hcd, usb_endpoint *ep, int ep_index)
{
    xhci_ws *ws = ws_of(hcd);
    xhci_ring *ring = ring_of(ep->driver_word);
    if (ring == nullptr) return false;
    uint32_t target = (uint32_t)(ep_index & 0x1F) << 16 | (uint32_t)ep->address << 24;
    command(ws, 0, TRB_STOP_EP | target, T_ENDPOINT);
    command(ws, 0, TRB_RESET_EP | target, T_ENDPOINT);
    return command(ws, ring_position(ring), TRB_SET_TR_DEQUEUE | target, T_ENDPOINT) == CC_SUCCESS;
}

bool op_rescan_for_drive(usb_hcd_entry *hcd)
{
    xhci_ws *ws = ws_of(hcd);
    dma_mark_t mark = dma_mark();
    usleep(100000);
    uint32_t devices = 0;
    for (uint32_t p = 1; p <= ws->num_ports && p < 256; p++) {
        if (ws->port_flags[p] < PF_USB2) continue;
        uint32_t sc = reg_read32(ws->op, portsc_reg(p));
        if (ws->port_flags[p] & PF_IN_USE) {
            if (ws->drive_port == p) {
                ws->drive_port = 0;
            } else if ((sc & (PORT_CCS | PORT_PED)) == (PORT_CCS | PORT_PED)) {
                continue;
            }
            // The device that was set up here is gone or no longer
            // answers: its slot goes before the port is enumerated again.
            ws->port_flags[p] &= (uint8_t)~PF_IN_USE;
            disable_slot(ws, ws->port_slot[p]);
            ws->port_slot[p] = 0;
        }
        if (!(sc & PORT_CCS)) continue;
        bool drive = false;
        port_result r = enumerate_root_port(hcd, p, 0, &devices, &drive);
        if (r == PORT_SET_UP && drive) return true;
        if (r == PORT_NO_SLOT) break;
    }
    dma_rewind(mark);
    return false;
}

void halt_and_reset(const reg_io &op)
{
    reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) & ~CMD_RUN);
    wait_until_set(op, OP_USBSTS, STS_HCH, T_REG);
    reg_write32(op, OP_USBCMD, CMD_HCRST);
    usleep(1000);
    wait_until_clr(op, OP_USBCMD, CMD_HCRST, T_REG);
}

}  // namespace

const hcd_ops xhci_ops = {
    op_reset_port,
    op_new_device_slot,
    op_drop_device_slot,
    op_set_device_address,
    op_setup_hub_endpoint,
    op_setup_keyboard_endpoint,
    op_control_no_data,
    op_control_in,
    op_poll_keys,
    op_rearm_keys,
    op_setup_bulk_endpoint,
    op_bulk_transfer,
    op_reset_endpoint,
    op_rescan_for_drive,
};

bool xhci_reset(const reg_io &io, uint32_t mmio_size)
{
    bool released = true;
    for_each_xcap(io, mmio_size, [&](uint32_t off, uint32_t v) {
        if ((v & 0xFF) != XCAP_LEGACY) return true;
        reg_write32(io, off, v | LEGACY_OS_OWNED);
        deadline d = deadline_after_us(1000000);
        while (reg_read32(io, off) & LEGACY_BIOS_OWNED) {
            if (deadline_expired(d)) {
                released = !(reg_read32(io, off) & LEGACY_BIOS_OWNED);
                break;
            }
            usleep(1000);
        }
        return false;
    });
    if (!released) return false;
    uint32_t caplen = reg_read32(io, CAP_LENGTH) & 0xFF;
    if (caplen == 0 || caplen + 0x40 > mmio_size) return false;
    reg_io op = reg_io_at(io, caplen);
    reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) & ~CMD_RUN);
    if (!wait_until_set(op, OP_USBSTS, STS_HCH, T_REG)) return false;
    reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) | CMD_HCRST);
    usleep(1000);
    if (!wait_until_clr(op, OP_USBCMD, CMD_HCRST, T_REG)) return false;
    return wait_until_clr(op, OP_USBSTS, STS_CNR, T_REG);
}

bool xhci_probe(const reg_io &io, uint32_t mmio_size, usb_hcd_entry *entry)
{
    uint32_t caplen = reg_read32(io, CAP_LENGTH) & 0xFF;
    uint32_t hcs1 = reg_read32(io, CAP_HCSPARAMS1);
    uint32_t hcs2 = reg_read32(io, CAP_HCSPARAMS2);
    uint32_t hcc1 = reg_read32(io, CAP_HCCPARAMS1);
    uint32_t dboff = reg_read32(io, CAP_DBOFF) & ~0x3u;
    uint32_t rtsoff = reg_read32(io, CAP_RTSOFF) & ~0x1Fu;
    uint32_t max_slots = hcs1 & 0xFF;
    uint32_t max_ports = hcs1 >> 24;
    // Every register the driver touches must lie inside the register block.
    if (caplen == 0 || max_slots == 0 || (uint64_t)caplen + OP_PORTSC + 0x10ull * max_ports > mmio_size ||
        (uint64_t)dboff + 4ull * (max_slots + 1) > mmio_size || (uint64_t)rtsoff + 0x40 > mmio_size) {
        return false;
    }

    uint8_t flags[256] = {};
    for_each_xcap(io, mmio_size, [&](uint32_t off, uint32_t v) {
        if ((v & 0xFF) != XCAP_PROTOCOL) return true;
        uint32_t major = v >> 24;
        uint32_t ports = reg_read32(io, off + 8);
        uint32_t slot_type = reg_read32(io, off + 12) & PF_SLOT_TYPE;
        uint32_t first = ports & 0xFF, count = (ports >> 8) & 0xFF;
        uint8_t kind = major == 2 ? PF_USB2 : major == 3 ? PF_USB3 : 0;
        for (uint32_t p = first; p < first + count && p < 256; p++) {
            if (p >= 1 && kind) flags[p] = (uint8_t)(kind | slot_type);
        }
        return true;
    });

    reg_io op = reg_io_at(io, caplen);
    dma_mark_t mark = dma_mark();

    uint32_t scratch = ((hcs2 >> 21) & 0x1F) << 5 | ((hcs2 >> 27) & 0x1F);
    uint32_t page_bits = reg_read32(op, OP_PAGESIZE) & 0xFFFF;
    uint32_t page_size = page_bits ? 4096u << __builtin_ctz(page_bits) : 4096u;
    uint32_t *dcbaa = (uint32_t *)dma_alloc(((max_slots + 1) * 8 + 63) & ~63u, 64);
    uint32_t *scratch_array = scratch ? (uint32_t *)dma_alloc(scratch * 8, 64) : nullptr;
    xhci_ws *ws = (xhci_ws *)dma_alloc(sizeof(xhci_ws), 4096);
    uint8_t *input = (uint8_t *)dma_alloc(INPUT_CONTEXTS * 64, 64);
    bool ok = dcbaa && ws && input && (scratch == 0 || scratch_array);
    for (uint32_t i = 0; ok && i < scratch; i++) {
        // A page aligned to the controller's page size.
        uint8_t *p = (uint8_t *)dma_alloc(page_size * 2 - 4096, 4096);
        if (p == nullptr) {
            ok = false;
            break;
        }
        uint32_t phys = (dma_phys(p) + page_size - 1) & ~(page_size - 1);
        scratch_array[2 * i] = phys;
        scratch_array[2 * i + 1] = 0;
    }
    if (!ok) {
        dma_rewind(mark);
        return false;
    }
    if (scratch) dcbaa[0] = dma_phys(scratch_array);

    ws->cap = io;
    ws->op = op;
    ws->rt = reg_io_at(io, rtsoff);
    ws->db = reg_io_at(io, dboff);
    ws->dcbaa = dcbaa;
    ws->input_ctx = input;
    ws->ctx_size = (hcc1 & HCC_CSZ) ? 64 : 32;
    ws->max_slots = max_slots;
    ws->num_ports = max_ports;
    for (int p = 0; p < 256; p++) ws->port_flags[p] = flags[p];
    ring_init(&ws->cmd);
    ws->event_state = EVENT_START;
    entry->ops.driver = USB_DRIVER_XHCI;
    entry->ws = &ws->common;

    ws->erst.base_lo = dma_phys(ws->event_ring);
    ws->erst.base_hi = 0;
    ws->erst.size = EVENT_TRBS;
    reg_write64(ws->rt, RT_ERDP, dma_phys(ws->event_ring));
    reg_write32(ws->rt, RT_ERSTSZ, 1);
    reg_write64(ws->rt, RT_ERSTBA, dma_phys(&ws->erst));
    reg_write64(op, OP_CRCR, (uint64_t)((reg_read32(op, OP_CRCR) & 0x30) | ring_phys(&ws->cmd) | 1));
    reg_write64(op, OP_DCBAAP, dma_phys(dcbaa));
    reg_write32(op, OP_CONFIG, (reg_read32(op, OP_CONFIG) & ~0x3FFu) | max_slots);
    reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) | CMD_RUN);
    if (!wait_until_clr(op, OP_USBSTS, STS_HCH, T_REG)) {
        halt_and_reset(op);
        *entry = usb_hcd_entry{};
        dma_rewind(mark);
        return false;
    }
    usleep(100000);

    uint32_t devices = 0;
    bool drive = false;
    for (uint32_t p = 1; p <= max_ports && p < 256; p++) {
        if (ws->num_keyboards >= USB_MAX_KEYBOARDS && usb_mass_storage_found) break;
        uint8_t f = ws->port_flags[p];
        if (f < PF_USB2) continue;
        if ((f & PF_USB3) && usb_mass_storage_found) continue;
        if (!(reg_read32(op, portsc_reg(p)) & PORT_CCS)) continue;
        if (enumerate_root_port(entry, p, USB_MAX_KEYBOARDS, &devices, &drive) == PORT_NO_SLOT) break;
    }
    print_usb_info(" Found %i device%s, %i keyboard%s%s", devices, devices == 1 ? "" : "s", ws->num_keyboards,
                   ws->num_keyboards == 1 ? "" : "s", drive ? ", 1 USB drive" : "");

    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        ws->kbd_ring[k].state = RING_START;
        queue_keyboard(ws, (int)k);
    }
    return true;
}
