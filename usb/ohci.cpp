// OHCI host controller driver: one control endpoint descriptor for
// enumeration, one interrupt endpoint descriptor per keyboard in the HCCA's
// interrupt table, and the done queue for completions.
#include "usb/ohci.h"

#include "platform/deadline.h"
#include "platform/dma.h"
#include "platform/timers.h"

namespace {

// Operational registers (OHCI 7).
constexpr uint32_t HC_REVISION = 0x00;
constexpr uint32_t HC_CONTROL = 0x04;
constexpr uint32_t HC_COMMAND_STATUS = 0x08;
constexpr uint32_t HC_INTERRUPT_STATUS = 0x0C;
constexpr uint32_t HC_INTERRUPT_ENABLE = 0x10;
constexpr uint32_t HC_HCCA = 0x18;
constexpr uint32_t HC_CONTROL_HEAD_ED = 0x20;
constexpr uint32_t HC_CONTROL_CURRENT_ED = 0x24;
constexpr uint32_t HC_BULK_HEAD_ED = 0x28;
constexpr uint32_t HC_BULK_CURRENT_ED = 0x2C;
constexpr uint32_t HC_FM_INTERVAL = 0x34;
constexpr uint32_t HC_PERIODIC_START = 0x40;
constexpr uint32_t HC_RH_DESCRIPTOR_A = 0x48;
constexpr uint32_t HC_RH_DESCRIPTOR_B = 0x4C;
constexpr uint32_t HC_RH_STATUS = 0x50;
constexpr uint32_t HC_RH_PORT_STATUS = 0x54;   // + 4 x port index

constexpr uint32_t CTRL_CLE = 1 << 4;
constexpr uint32_t CTRL_PLE = 1 << 2;
constexpr uint32_t CTRL_OPERATIONAL = 2 << 6;
constexpr uint32_t CTRL_RESUME = 1 << 6;
constexpr uint32_t CTRL_STATE_MASK = 3 << 6;
constexpr uint32_t CTRL_SUSPEND = 3 << 6;
constexpr uint32_t CTRL_IR = 1 << 8;   // interrupts routed to SMM: the firmware owns the controller
constexpr uint32_t CMD_HCR = 1 << 0;
constexpr uint32_t CMD_CLF = 1 << 1;
constexpr uint32_t CMD_OCR = 1 << 3;
constexpr uint32_t INT_WDH = 1 << 1;
constexpr uint32_t INT_OC = 1 << 30;
constexpr uint32_t FM_FIT = 1u << 31;

constexpr uint32_t RHA_NPS = 1 << 9;
constexpr uint32_t RHA_PSM = 1 << 8;
constexpr uint32_t RHS_LPSC = 1 << 16;   // set global power
constexpr uint32_t PORT_CCS = 1 << 0;
constexpr uint32_t PORT_PES = 1 << 1;
constexpr uint32_t PORT_PRS = 1 << 4;
constexpr uint32_t PORT_PPS = 1 << 8;
constexpr uint32_t PORT_LSDA = 1 << 9;
constexpr uint32_t PORT_CSC = 1 << 16;
constexpr uint32_t PORT_PRSC = 1 << 20;
constexpr uint32_t PORT_CLEAR_ENABLE = 1 << 0;   // written: CurrentConnectStatus is ClearPortEnable

// Endpoint and transfer descriptor bits (OHCI 4.2, 4.3).
constexpr uint32_t ED_LOW_SPEED = 1 << 13;
constexpr uint32_t ED_SKIP = 1 << 14;
constexpr uint32_t ED_TOGGLE_CARRY = 1 << 1;
constexpr uint32_t TD_SETUP = 0xE2E00000;        // not accessed, DATA0, SETUP, no interrupt
constexpr uint32_t TD_DATA_IN = 0xE3F40000;      // not accessed, DATA1, IN, buffer rounding, no interrupt
constexpr uint32_t TD_STATUS_OUT = 0xE3080000;   // DATA1, OUT, interrupt at once
constexpr uint32_t TD_STATUS_IN = 0xE3100000;    // DATA1, IN, interrupt at once
// A keyboard report: not accessed, the endpoint's own toggle (from the
// ED's toggle carry, so that reports alternate DATA0 and DATA1), IN,
// buffer rounding, interrupt at once.
constexpr uint32_t TD_KEYBOARD = 0xE0140000;
constexpr uint32_t TD_CC_SHIFT = 28;

constexpr uint32_t T_REG = 1000000;
// A control transfer's time limit: USB 2.0 9.2.6.4 gives a device 500 ms
// for the first data packet and 50 ms for the status stage.
constexpr uint32_t T_TRANSFER = 1000000;
// The controller picks an entry with the low five bits of the frame number, so the table repeats
// every 32 frames.
constexpr int HCCA_INTERRUPTS = 32;

// Shared memory that the controller itself writes: it stores the frame number and the done queue's
// head here. The 256-byte alignment is a hardware requirement, and the offsets must stay as they
// are.
struct alignas(256) ohci_hcca {
    uint32_t interrupt_table[HCCA_INTERRUPTS];
    uint16_t frame_number;
    uint16_t pad1;
    uint32_t done_head;
    uint8_t reserved[120];
};
static_assert(sizeof(ohci_hcca) == 256);
static_assert(__builtin_offsetof(ohci_hcca, done_head) == 0x84);

// The hardware keeps flags in the low bits of head (bit 0 halted, bit 1 toggle carry), which works
// because descriptors are 16-byte aligned. An endpoint whose head equals its tail has nothing to
// do.
struct alignas(16) ohci_ed {
    uint32_t control, tail, head, next;
};
struct alignas(16) ohci_td {
    uint32_t control, cbp, next, be;
};
static_assert(sizeof(ohci_ed) == 16 && sizeof(ohci_td) == 16);

// All DMA structures and driver state of one controller, allocated as a single block. common must
// stay the first member: the entry stores its address, and ws_of casts that back to the whole
// block.
struct ohci_ws {
    hcd_work_area common;
    ohci_hcca hcca;
    ohci_ed control_ed;
    ohci_ed kbd_ed[USB_MAX_KEYBOARDS];
    ohci_td ctl_td[3];
    // Keyboard k's TD is slot k and its tail slot k + 1 (never processed);
    // slot 0 is also the control list's tail.
    ohci_td slot[USB_MAX_KEYBOARDS + 1];
    alignas(8) uint8_t setup[8];
    // The controller writes reports here; op_poll_keys copies each one to cur_report before
    // processing it.
    uint8_t kbd_buf[USB_MAX_KEYBOARDS][8];
    uint8_t prev_report[USB_MAX_KEYBOARDS][8];
    uint8_t cur_report[8];
    usb_endpoint keyboards[USB_MAX_KEYBOARDS];
    reg_io io;
    uint32_t num_keyboards;
};

ohci_ws *ws_of(usb_hcd_entry *hcd) { return (ohci_ws *)hcd->ws; }

uint32_t port_reg(uint32_t index) { return HC_RH_PORT_STATUS + 4 * index; }

// Builds the first word of an endpoint descriptor. The direction bits stay 0, which leaves the
// direction to each TD. A low-speed device at address 1, endpoint 1, with 8-byte packets gives
// 0x80000 + 0x2000 + 0x80 + 1 = 0x82081.
uint32_t ed_control(const usb_endpoint *ep)
{
    return (uint32_t)(ep->max_packet & 0x7FF) << 16 | (uint32_t)(ep->ep_num & 0xF) << 7 | (ep->address & 0x7F) |
           (ep->speed == USB_SPEED_LOW ? ED_LOW_SPEED : 0);
}

// be is the address of the last byte, not one past it: 8 bytes at 0x1000 end at 0x1007. A
// zero-length packet is expressed by a zero cbp. The controller modifies a TD while retiring it,
// so every field is written again before each use.
void write_td(ohci_td *td, uint32_t control, uint32_t buf, uint32_t len, const ohci_td *next)
{
    volatile ohci_td *v = td;
    v->control = control;
    v->cbp = len ? buf : 0;
    v->be = len ? buf + len - 1 : 0;
    v->next = dma_phys(next);
}

// Puts a chain of TDs (head .. up to tail) on an endpoint descriptor.
void queue(ohci_ed *ed, const ohci_td *head, const ohci_td *tail, uint32_t control)
{
    volatile ohci_ed *v = ed;
    // The skip bit keeps the controller off this endpoint while tail and head are inconsistent.
    // The barriers stop the compiler from moving the pointer writes outside the two control
    // writes.
    v->control = control | ED_SKIP;
    __asm__ __volatile__("" ::: "memory");
    v->tail = dma_phys(tail);
    // Keeping the toggle carry lets a keyboard continue its DATA0/DATA1 sequence across re-arming.
    // The halted bit is dropped, so an endpoint stopped by an error runs again.
    v->head = dma_phys(head) | (v->head & ED_TOGGLE_CARRY);
    __asm__ __volatile__("" ::: "memory");
    v->control = control;
}

bool is_transfer_td(const ohci_ws *ws, uint32_t phys)
{
    for (int i = 0; i < 3; i++) {
        if (phys == dma_phys(&ws->ctl_td[i])) return true;
    }
    return false;
}

// Waits until n TDs of the control transfer came back on the done queue;
// false at the first one with an error, or after the time limit.
bool wait_done(ohci_ws *ws, int n)
{
    int back = 0;
    // back adds up over several done queue deliveries. Usually one is enough: the setup and data
    // TDs request no interrupt, and the status TD requests one at once, bringing the earlier ones
    // with it.
    deadline d = deadline_after_us(T_TRANSFER);
    for (;;) {
        // The deadline is sampled before the status register, so a completion that arrives during
        // the final sleep is still seen.
        bool last = deadline_expired(d);
        if (reg_read32(ws->io, HC_INTERRUPT_STATUS) & INT_WDH) {
            // The head must be read before WDH is acknowledged, because the controller may then
            // store a new one. Bit 0 of the stored value is a flag, hence the mask.
            uint32_t td = ((volatile ohci_hcca *)&ws->hcca)->done_head & ~0xFu;
            reg_write32(ws->io, HC_INTERRUPT_STATUS, INT_WDH);
            // The list links physical addresses, newest completion first. The guard bounds the
            // walk if the links are damaged or form a loop.
            for (int guard = 0; td != 0 && guard < 16; guard++) {
                const volatile ohci_td *t = (const volatile ohci_td *)dma_virt(td);
                if (t == nullptr) break;
                if (is_transfer_td(ws, td)) {
                    // The top four bits are the condition code, 0 for success. write_td's callers
                    // preset it to 0xE or 0xF, so a TD that was never executed cannot pass for a
                    // good one.
                    if (t->control >> TD_CC_SHIFT) return false;
                    back++;
                }
                td = t->next & ~0xFu;
            }
            if (back >= n) return true;
        }
        if (last) return false;
        usleep(10);
    }
}

bool port_reset(ohci_ws *ws, uint32_t index)
{
    // The root hub ends each reset by itself after about 10 ms, so five in a row give the 50 ms
    // USB asks for on a root port. The change bit is cleared first, or the wait would end on the
    // previous round's completion.
    for (int i = 0; i < 5; i++) {
        reg_write32(ws->io, port_reg(index), PORT_CSC | PORT_PRSC);
        reg_write32(ws->io, port_reg(index), PORT_PRS);
        if (!wait_until_set(ws->io, port_reg(index), PORT_PRSC, T_REG)) return false;
    }
    reg_write32(ws->io, port_reg(index), PORT_PRSC);
    return true;
}

bool hc_reset(const reg_io &io)
{
    uint32_t state = reg_read32(io, HC_CONTROL) & CTRL_STATE_MASK;
    // Suspend (3 << 6) contains the resume bit, so this branch takes both suspended and resuming
    // controllers and signals resume for 20 ms. A controller found in reset gets 50 ms instead; an
    // operational one needs no wait.
    if (state & CTRL_RESUME) {
        reg_write32(io, HC_CONTROL, CTRL_RESUME);
        usleep(20000);
    } else if (state == 0) {
        usleep(50000);
    }
    reg_write32(io, HC_COMMAND_STATUS, CMD_HCR);
    if (!wait_until_clr(io, HC_COMMAND_STATUS, CMD_HCR, 30)) return false;
    // A completed software reset leaves the controller in the suspend state; any other state
    // counts as failure.
    return (reg_read32(io, HC_CONTROL) & CTRL_STATE_MASK) == CTRL_SUSPEND;
}

// --- operations ---

bool op_reset_port(usb_hcd_entry *hcd, int port)
{
    // Ports are numbered from 1 here and from 0 in port_reset.
    if (port < 1 || port > 15) return false;
    return port_reset(ws_of(hcd), (uint32_t)port - 1);
}

bool op_control_in(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup, void *buffer,
                   uint32_t length)
{
    ohci_ws *ws = ws_of(hcd);
    uint32_t buf = dma_phys(buffer);
    if (buf == 0 || length == 0 || length > 8192) return false;
    const uint8_t *s = (const uint8_t *)setup;
    for (int i = 0; i < 8; i++) ws->setup[i] = s[i];
    write_td(&ws->ctl_td[0], TD_SETUP, dma_phys(ws->setup), 8, &ws->ctl_td[1]);
    write_td(&ws->ctl_td[1], TD_DATA_IN, buf, length, &ws->ctl_td[2]);
    // The status stage runs opposite to the data stage, so it is OUT. Its next pointer must equal
    // the tail given to queue, because the controller stops when head reaches tail.
    write_td(&ws->ctl_td[2], TD_STATUS_OUT, 0, 0, &ws->slot[0]);
    queue(&ws->control_ed, &ws->ctl_td[0], &ws->slot[0], ed_control(ep0));
    // The controller clears this flag once it finds the control list empty, so it has to be set
    // for each transfer.
    reg_write32(ws->io, HC_COMMAND_STATUS, CMD_CLF);
    return wait_done(ws, 3);
}

bool op_control_no_data(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup)
{
    ohci_ws *ws = ws_of(hcd);
    const uint8_t *s = (const uint8_t *)setup;
    for (int i = 0; i < 8; i++) ws->setup[i] = s[i];
    write_td(&ws->ctl_td[0], TD_SETUP, dma_phys(ws->setup), 8, &ws->ctl_td[1]);
    // Without a data stage the status packet is IN. The third TD only serves as the tail.
    write_td(&ws->ctl_td[1], TD_STATUS_IN, 0, 0, &ws->ctl_td[2]);
    queue(&ws->control_ed, &ws->ctl_td[0], &ws->ctl_td[2], ed_control(ep0));
    reg_write32(ws->io, HC_COMMAND_STATUS, CMD_CLF);
    return wait_done(ws, 2);
}

// Rebuilds and queues keyboard k's single TD. Slot k + 1 is also the next keyboard's TD, but here
// only its address matters, as the end marker.
void arm_keyboard(ohci_ws *ws, uint32_t k)
{
    write_td(&ws->slot[k], TD_KEYBOARD, dma_phys(ws->kbd_buf[k]), 8, &ws->slot[k + 1]);
    queue(&ws->kbd_ed[k], &ws->slot[k], &ws->slot[k + 1], ed_control(&ws->keyboards[k]));
}

void op_poll_keys(usb_hcd_entry *hcd)
{
    ohci_ws *ws = ws_of(hcd);
    if (!(reg_read32(ws->io, HC_INTERRUPT_STATUS) & INT_WDH)) return;
    uint32_t td = ((volatile ohci_hcca *)&ws->hcca)->done_head & ~0xFu;
    reg_write32(ws->io, HC_INTERRUPT_STATUS, INT_WDH);
    for (int guard = 0; td != 0 && guard < 16; guard++) {
        const volatile ohci_td *t = (const volatile ohci_td *)dma_virt(td);
        if (t == nullptr) break;
        // Saved before arm_keyboard rewrites this TD, next pointer included.
        uint32_t next = t->next & ~0xFu;
        for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
            if (td != dma_phys(&ws->slot[k])) continue;
            // A failed transfer carries no report and is dropped, yet the TD is armed again below;
            // otherwise this keyboard would stay silent.
            if ((t->control >> TD_CC_SHIFT) == 0) {
                volatile const uint8_t *src = ws->kbd_buf[k];
                for (int i = 0; i < 8; i++) ws->cur_report[i] = src[i];
                if (process_usb_keyboard_report(hcd, ws->cur_report, ws->prev_report[k])) {
                    for (int i = 0; i < 8; i++) ws->prev_report[k][i] = ws->cur_report[i];
                }
            }
            arm_keyboard(ws, k);
        }
        td = next;
    }
}

}  // namespace

// The initializers are positional, so their order must match the members of hcd_ops.
const hcd_ops ohci_ops = {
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

bool ohci_reset(const reg_io &io)
{
    if ((reg_read32(io, HC_REVISION) & 0xFF) != 0x10) return false;
    if (reg_read32(io, HC_CONTROL) & CTRL_IR) {
        // While IR is set, the ownership change event goes to the firmware's SMM handler, which
        // gives up the controller by clearing IR. The event is enabled before it is requested.
        reg_write32(io, HC_INTERRUPT_ENABLE, INT_OC);
        reg_write32(io, HC_COMMAND_STATUS, CMD_OCR);
        if (!wait_until_clr(io, HC_CONTROL, CTRL_IR, T_REG)) return false;
    }
    // The software reset puts the frame interval back to its default, so the value is carried
    // across it.
    uint32_t fm = reg_read32(io, HC_FM_INTERVAL);
    bool ok = hc_reset(io);
    reg_write32(io, HC_FM_INTERVAL, fm);
    return ok;
}

bool ohci_probe(const reg_io &io, usb_hcd_entry *entry)
{
    uint32_t fi = reg_read32(io, HC_FM_INTERVAL) & 0x3FFF;
    // 12000 bit times make a 1 ms frame at 12 Mbit/s, and the register holds one less.
    if (fi == 0) fi = 11999;
    if (!hc_reset(io)) return false;

    dma_mark_t mark = dma_mark();
    // num_keyboards, prev_report and the descriptors' link fields are used below without being set
    // first, so this depends on dma_alloc returning zeroed memory.
    ohci_ws *ws = (ohci_ws *)dma_alloc(sizeof(ohci_ws), 4096);
    if (ws == nullptr) return false;
    ws->io = io;
    ws->control_ed.control = ED_SKIP;
    // The entry must be filled in before enumeration, which reaches the workspace through it.
    entry->ops.driver = USB_DRIVER_OHCI;
    entry->ws = &ws->common;

    reg_write32(io, HC_HCCA, dma_phys(&ws->hcca));
    reg_write32(io, HC_CONTROL_HEAD_ED, dma_phys(&ws->control_ed));
    reg_write32(io, HC_CONTROL_CURRENT_ED, 0);
    reg_write32(io, HC_BULK_HEAD_ED, 0);
    reg_write32(io, HC_BULK_CURRENT_ED, 0);
    reg_write32(io, HC_CONTROL, CTRL_OPERATIONAL | CTRL_CLE);
    reg_write32(io, HC_INTERRUPT_STATUS, 0xFFFFFFFFu);
    // The toggle bit must be inverted whenever the interval is written. For fi = 11999 the largest
    // full-speed packet field becomes (71994 - 1260) / 7 = 10104, and the periodic start below
    // 10799, 90% of the frame.
    uint32_t fit = (reg_read32(io, HC_FM_INTERVAL) & FM_FIT) ^ FM_FIT;
    reg_write32(io, HC_FM_INTERVAL, ((fi * 6 - 1260) / 7) << 16 | fi | fit);
    reg_write32(io, HC_PERIODIC_START, fi * 9 / 10);

    uint32_t rha = reg_read32(io, HC_RH_DESCRIPTOR_A);
    uint32_t ports = rha & 0xF;
    if (!(rha & RHA_NPS)) {
        // With per-port power switching, clearing the upper half of descriptor B puts the ports
        // under the global power command that follows.
        if (rha & RHA_PSM) reg_write32(io, HC_RH_DESCRIPTOR_B, reg_read32(io, HC_RH_DESCRIPTOR_B) & 0xFFFF);
        reg_write32(io, HC_RH_STATUS, RHS_LPSC);
        // The top byte is the power-on delay in units of 2 ms: 10 means 20000 microseconds.
        usleep((rha >> 24) * 2000);
    }
    usleep(100000);

    uint32_t devices = 0;
    for (uint32_t i = 0; i < ports && ws->num_keyboards < USB_MAX_KEYBOARDS; i++) {
        uint32_t sc = reg_read32(io, port_reg(i));
        if ((sc & (PORT_CCS | PORT_PPS)) != (PORT_CCS | PORT_PPS) || !port_reset(ws, i)) continue;
        usleep(10000);
        sc = reg_read32(io, port_reg(i));
        if ((sc & (PORT_CCS | PORT_PES)) != (PORT_CCS | PORT_PES)) continue;
        int speed = (sc & PORT_LSDA) ? USB_SPEED_LOW : USB_SPEED_FULL;
        usb_hub_info root = {};
        int count = (int)devices;
        // With two devices known, this port's device gets id 3. The count that comes back becomes
        // the new total even when no keyboard was found, so ids are not reused.
        int id = ++count;
        int keyboards = (int)ws->num_keyboards;
        bool found = find_attached_usb_keyboards(entry, &root, (int)i + 1, speed, id, &count, ws->keyboards,
                                                 USB_MAX_KEYBOARDS, &keyboards);
        devices = (uint32_t)count;
        ws->num_keyboards = (uint32_t)keyboards;
        if (!found) reg_write32(io, port_reg(i), PORT_CLEAR_ENABLE);
    }
    uint32_t kb = ws->num_keyboards;
    print_usb_info(" Found %i device%s, %i keyboard%s", devices, devices == 1 ? "" : "s", kb, kb == 1 ? "" : "s");
    if (kb == 0) {
        // The controller has to stop using the workspace before its memory is given back; the
        // entry is cleared as well, since its ws would dangle.
        reg_write32(io, HC_CONTROL, 0);
        usleep(10);
        *entry = usb_hcd_entry{};
        dma_rewind(mark);
        return false;
    }

    // All keyboards share one chain, from the last down to keyboard 0, polled at the pace of the
    // fastest. Intervals 10 and 8 give step 8, so frames 0, 8, 16 and 24 hold the chain. Intervals
    // above 32 are polled every 32 frames.
    uint32_t step = HCCA_INTERRUPTS;
    for (uint32_t k = 0; k < kb && k < USB_MAX_KEYBOARDS; k++) {
        ws->kbd_ed[k].next = k == 0 ? 0 : dma_phys(&ws->kbd_ed[k - 1]);
        arm_keyboard(ws, k);
        // An interval of 0 counts as 1, since a zero step would make the table loop below endless.
        uint32_t interval = ws->keyboards[k].poll_interval ? ws->keyboards[k].poll_interval : 1;
        if (interval < step) step = interval;
    }
    uint32_t head = dma_phys(&ws->kbd_ed[kb - 1]);
    for (uint32_t f = 0; f < HCCA_INTERRUPTS; f += step) ws->hcca.interrupt_table[f] = head;
    // Periodic processing is switched on only now that the table and the chain are complete.
    reg_write32(io, HC_CONTROL, CTRL_OPERATIONAL | CTRL_PLE | CTRL_CLE);
    reg_write32(io, HC_INTERRUPT_STATUS, 0xFFFFFFFFu);
    return true;
}
