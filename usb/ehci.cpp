// EHCI host controller driver: one asynchronous queue head reused for every
// control and bulk transfer, interrupt queue heads in the periodic frame
// list for keyboards, and the hand-over of low- and full-speed devices to
// the companion controllers.
#include "usb/ehci.h"

#include "platform/deadline.h"
#include "platform/dma.h"
#include "platform/hw.h"
#include "platform/pci.h"
#include "platform/timers.h"

namespace {

// Capability registers (EHCI 2.2).
constexpr uint32_t CAP_LENGTH = 0x00;
constexpr uint32_t CAP_HCSPARAMS = 0x04;
constexpr uint32_t CAP_HCCPARAMS = 0x08;
constexpr uint32_t HCS_N_PORTS = 0x0F;
constexpr uint32_t HCS_PPC = 1 << 4;
constexpr uint32_t HCS_N_CC_SHIFT = 12;

// Operational registers (2.3), from base + CAPLENGTH.
constexpr uint32_t OP_USBCMD = 0x00;
constexpr uint32_t OP_USBSTS = 0x04;
constexpr uint32_t OP_FRINDEX = 0x0C;
constexpr uint32_t OP_CTRLDSSEGMENT = 0x10;
constexpr uint32_t OP_PERIODICLISTBASE = 0x14;
constexpr uint32_t OP_ASYNCLISTADDR = 0x18;
constexpr uint32_t OP_CONFIGFLAG = 0x40;
constexpr uint32_t OP_PORTSC = 0x44;   // + 4 x port index

// USBCMD bits: run, controller reset, periodic schedule enable and asynchronous schedule enable.
constexpr uint32_t CMD_RUN = 1 << 0;
constexpr uint32_t CMD_HCRESET = 1 << 1;
constexpr uint32_t CMD_PSE = 1 << 4;
constexpr uint32_t CMD_ASE = 1 << 5;
constexpr uint32_t CMD_START = 0x080000 | CMD_RUN;   // interrupt threshold 8 micro-frames, run
constexpr uint32_t STS_HSE = 1 << 4;
constexpr uint32_t STS_HALTED = 1 << 12;
constexpr uint32_t STS_ASS = 1 << 15;
constexpr uint32_t STS_CLEAR = 0x13;   // interrupt, error interrupt, host system error

constexpr uint32_t PORT_CONNECT = 1 << 0;
constexpr uint32_t PORT_CSC = 1 << 1;
constexpr uint32_t PORT_ENABLE = 1 << 2;
constexpr uint32_t PORT_PEC = 1 << 3;
constexpr uint32_t PORT_OCC = 1 << 5;
constexpr uint32_t PORT_RESET = 1 << 8;
constexpr uint32_t PORT_LINE_MASK = 3 << 10;
constexpr uint32_t PORT_LINE_K = 1 << 10;   // a low-speed device's idle state
constexpr uint32_t PORT_POWER = 1 << 12;
constexpr uint32_t PORT_OWNER = 1 << 13;
// These bits are cleared by writing 1 to them. A read-modify-write of PORTSC that should leave
// them pending has to mask them out first.
constexpr uint32_t PORT_CHANGES = PORT_CSC | PORT_PEC | PORT_OCC;

// USB legacy support capability in PCI configuration space (2.1.7).
constexpr uint8_t EECP_LEGACY = 1;
constexpr int LEGSUP_BIOS_OWNED = 2;   // byte offsets
constexpr int LEGSUP_OS_OWNED = 3;
constexpr int LEGSUP_CTLSTS = 4;

// Link pointers and qTD token (3.5).
constexpr uint32_t LINK_TERMINATE = 1;
constexpr uint32_t LINK_QH = 2;
constexpr uint32_t TOKEN_ACTIVE = 0x80;
constexpr uint32_t TOKEN_ERRORS = 0x7C;   // halted, buffer error, babble, transaction error, missed micro-frame
constexpr uint32_t TOKEN_CERR3 = 3 << 10;
constexpr uint32_t TOKEN_TOGGLE = 1u << 31;
constexpr uint32_t PID_OUT = 0, PID_IN = 1, PID_SETUP = 2;

// Queue head characteristics and capabilities (3.6).
constexpr uint32_t QH_DTC = 1 << 14;
constexpr uint32_t QH_HEAD = 1 << 15;
constexpr uint32_t QH_CONTROL_EP = 1 << 27;
constexpr uint32_t QH_MULT1 = 1u << 30;
constexpr uint32_t QH_SMASK = 0x01;
constexpr uint32_t QH_CMASK_SPLIT = 0x1C << 8;

constexpr uint32_t T_REG = 1000000;
constexpr uint32_t T_TRANSFER = 5000000;
constexpr uint32_t BULK_MAX = 20480;   // five pages of one qTD

// A qTD (32 bytes) in a 64-byte slot.
struct alignas(64) ehci_qtd {
    uint32_t next, alt_next, token, buffer[5];
    uint32_t buffer_hi[5];
    uint32_t pad[3];
};
static_assert(sizeof(ehci_qtd) == 64);

// A queue head (48 bytes, 68 with the 64-bit overlay words) in a 128-byte
// slot, so that none spans a page boundary.
struct alignas(128) ehci_qh {
    uint32_t link, characteristics, capabilities, current;
    uint32_t next, alt_next, token, buffer[5];
    uint32_t buffer_hi[5];
};
static_assert(sizeof(ehci_qh) == 128);
static_assert(__builtin_offsetof(ehci_qh, token) == 24);

// A bulk endpoint's driver word points to one of these.
struct ehci_bulk_record {
    uint32_t tt;       // endpoint 0's driver word: transaction translator
    // Data toggle of the next transfer, 0 or 1. It lives here because async_qh is rebuilt for
    // every transfer and shared by all endpoints.
    uint32_t toggle;
};

struct ehci_ws {
    // Must stay the first member: entry->ws points to it, and ws_of casts that pointer back to the
    // whole structure.
    hcd_work_area common;
    ehci_qh async_qh;
    ehci_qh kbd_qh[USB_MAX_KEYBOARDS];
    // Setup, data and status stage of a control transfer; a bulk transfer uses only the first.
    // There is one set, so only one such transfer can run at a time.
    ehci_qtd xfer[3];
    ehci_qtd kbd_qtd[USB_MAX_KEYBOARDS];
    alignas(8) uint8_t setup[8];                       // DMA copy of the setup packet
    uint8_t kbd_buf[USB_MAX_KEYBOARDS][8];             // DMA targets of the reports
    uint8_t prev_report[USB_MAX_KEYBOARDS][8];
    uint8_t cur_report[8];
    usb_endpoint keyboards[USB_MAX_KEYBOARDS];
    reg_io op;
    uint32_t *frame_list;
    uint32_t num_keyboards;
    uint32_t hs_devices;   // also the source of device addresses
    uint8_t num_ports;
    // Port number counted from 1, with 0 for no drive, whereas port_in_use is indexed from 0.
    uint8_t drive_port;
    bool companions;
    bool periodic_on;
    // The port count field is four bits wide, so at most 15 entries are used.
    uint8_t port_in_use[16];
};

ehci_ws *ws_of(usb_hcd_entry *hcd) { return (ehci_ws *)hcd->ws; }

uint32_t portsc(uint32_t index) { return OP_PORTSC + 4 * index; }

void zero(void *p, size_t n)
{
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; i++) b[i] = 0;
}

// Fills a qTD; `last` ends the chain, otherwise the next qTD is the one that
// follows in memory. `alt` (or none) is where a short packet goes.
void init_qtd(ehci_qtd *q, bool last, const ehci_qtd *alt, uint32_t pid, uint32_t toggle, uint32_t buf,
              uint32_t len)
{
    // Clearing the whole slot also drops the active bit of an earlier use before the pointers are
    // rewritten.
    zero(q, sizeof *q);
    volatile ehci_qtd *v = q;
    v->next = last ? LINK_TERMINATE : dma_phys(q + 1);
    v->alt_next = alt ? dma_phys(alt) : LINK_TERMINATE;
    v->buffer[0] = buf;
    uint32_t page = buf & ~0xFFFu;
    // The first pointer keeps its byte offset, the others are page starts. For buf 0x1F00 and len
    // 0x300 the data ends at 0x2200, so buffer[1] becomes 0x2000 and the rest stay 0.
    for (int i = 1; i < 5 && page + 0x1000u * i < buf + len; i++) v->buffer[i] = page + 0x1000u * i;
    // The token makes the qTD active, so it must be stored after the pointers; the barrier keeps
    // the compiler to that order.
    __asm__ __volatile__("" ::: "memory");
    v->token = TOKEN_ACTIVE | pid << 8 | TOKEN_CERR3 | (len & 0x7FFF) << 16 | (toggle ? TOKEN_TOGGLE : 0);
}

// Builds the queue head's second word. A high-speed device at address 5 with endpoint 1 and
// 512-byte packets gives 0x02006105: packet size, QH_DTC, speed code 2, endpoint, address. QH_DTC
// makes the controller take the data toggle from each qTD, which is why init_qtd is given one.
uint32_t qh_characteristics(const usb_endpoint *ep)
{
    uint32_t eps = ep->speed == USB_SPEED_LOW ? 1 : ep->speed == USB_SPEED_HIGH ? 2 : 0;
    uint32_t c = (ep->address & 0x7F) | (uint32_t)(ep->ep_num & 0xF) << 8 | eps << 12 | QH_DTC |
                 (uint32_t)(ep->max_packet & 0x7FF) << 16;
    // The flag is defined only for control endpoints of low- and full-speed devices, which are
    // reached through split transactions.
    if (ep->ep_num == 0 && ep->speed != USB_SPEED_HIGH) c |= QH_CONTROL_EP;
    return c;
}

// tt carries the hub address in its low byte and the hub port in the next, as
// op_set_device_address packs them; both are 0 when no translator is involved.
uint32_t qh_capabilities(const usb_endpoint *ep, uint32_t tt, bool interrupt)
{
    uint32_t c = ((tt >> 8) & 0x7F) << 23 | (tt & 0x7F) << 16 | QH_MULT1;
    if (interrupt) {
        // The start mask picks micro-frame 0. A split transaction also needs its completion
        // fetched, here in micro-frames 2 to 4.
        c |= QH_SMASK;
        if (ep->speed != USB_SPEED_HIGH) c |= QH_CMASK_SPLIT;
    }
    return c;
}

// Rebuilds a queue head in place, so the controller must not be running it meanwhile. For the
// asynchronous queue head this holds because run_async switches the schedule off before it
// returns.
void init_qh(ehci_qh *qh, const ehci_qtd *first, const usb_endpoint *ep, uint32_t tt, bool interrupt,
             uint32_t toggle)
{
    zero(qh, sizeof *qh);
    volatile ehci_qh *v = qh;
    // Linked to itself, the queue head forms the complete circular list that the asynchronous
    // schedule needs. ehci_probe replaces this link for keyboards, whose list must end.
    v->link = dma_phys(qh) | LINK_QH;
    v->characteristics = qh_characteristics(ep) | (interrupt ? 0 : QH_HEAD);
    v->capabilities = qh_capabilities(ep, tt, interrupt);
    v->alt_next = LINK_TERMINATE;
    // Without the active bit the controller does not execute the overlay but fetches the qTD that
    // next points to.
    v->token = toggle ? TOKEN_TOGGLE : 0;
    v->next = dma_phys(first);
}

uint32_t qtd_token(const ehci_qtd *q) { return ((volatile const ehci_qtd *)q)->token; }

// Sets a halted controller running again without a reset, so the lists in memory and the port
// states are kept. The wait's result is not used: if the controller stays halted, the next
// run_async sees that while its qTD is still active and fails.
void restart_controller(ehci_ws *ws)
{
    reg_write32(ws->op, OP_USBSTS, STS_CLEAR);
    reg_write32(ws->op, OP_ASYNCLISTADDR, dma_phys(&ws->async_qh));
    reg_write32(ws->op, OP_USBCMD, CMD_START);
    wait_until_clr(ws->op, OP_USBSTS, STS_HALTED, T_REG);
    // The periodic schedule goes on only if ehci_probe had switched it on for keyboards.
    if (ws->periodic_on) reg_write32(ws->op, OP_USBCMD, reg_read32(ws->op, OP_USBCMD) | CMD_PSE);
    reg_write32(ws->op, OP_CONFIGFLAG, 1);
}

// Runs the transfer already queued on the async queue head: waits for the
// first n transfer qTDs in turn, then takes the schedule off again.
bool run_async(ehci_ws *ws, int n)
{
    reg_write32(ws->op, OP_USBCMD, reg_read32(ws->op, OP_USBCMD) | CMD_ASE);
    bool ok = true, died = false;
    for (int i = 0; i < n && ok; i++) {
        // Each qTD gets its own five seconds, so a three-stage control transfer can take up to
        // fifteen.
        deadline d = deadline_after_us(T_TRANSFER);
        for (;;) {
            // The deadline is sampled before the token is read. A qTD that completes just as time
            // runs out, or during a long delay of this loop, is thus still seen as done.
            bool last = deadline_expired(d);
            if (!(qtd_token(&ws->xfer[i]) & TOKEN_ACTIVE)) break;
            // After a halt or a host system error the qTD would stay active for good, so waiting
            // out the deadline is pointless.
            if (reg_read32(ws->op, OP_USBSTS) & (STS_HALTED | STS_HSE)) {
                died = true;
                break;
            }
            if (last) {
                ok = false;
                break;
            }
            usleep(10);
        }
        if (died) ok = false;
        // An inactive qTD has either completed or been given up; the status bits tell which. After
        // an error the later qTDs are not waited for, as the halted queue never reaches them.
        if (ok && (qtd_token(&ws->xfer[i]) & TOKEN_ERRORS)) ok = false;
    }
    reg_write32(ws->op, OP_USBCMD, reg_read32(ws->op, OP_USBCMD) & ~CMD_ASE);
    // The controller may go on using the queue head until the status bit drops, so the wait comes
    // before any caller rebuilds it.
    wait_until_clr(ws->op, OP_USBSTS, STS_ASS, T_REG);
    if (died) restart_controller(ws);
    return ok;
}

// Returns whether the reset ended, not whether a high-speed device answered; the caller reads
// PORT_ENABLE for that. Change bits set in v are written back as 1, which clears them.
bool port_reset(ehci_ws *ws, uint32_t index)
{
    uint32_t v = reg_read32(ws->op, portsc(index));
    // PORT_ENABLE has to be written as 0 together with the reset bit; the controller sets it
    // itself at the end of the reset if the device is high-speed.
    reg_write32(ws->op, portsc(index), (v | PORT_RESET) & ~PORT_ENABLE);
    // Reading back pushes the write out to the controller, so the 50 ms count from the real start
    // of the reset.
    reg_read32(ws->op, portsc(index));
    usleep(50000);
    reg_write32(ws->op, portsc(index), v & ~(PORT_RESET | PORT_ENABLE));
    return wait_until_clr(ws->op, portsc(index), PORT_RESET, 5000);
}

void port_disable(ehci_ws *ws, uint32_t index)
{
    uint32_t v = reg_read32(ws->op, portsc(index));
    reg_write32(ws->op, portsc(index), v & ~(PORT_ENABLE | PORT_CHANGES));
    wait_until_clr(ws->op, portsc(index), PORT_ENABLE, T_REG);
}

void give_to_companion(ehci_ws *ws, uint32_t index)
{
    // Once the owner bit is set the companion controller sees the device as newly connected, and
    // this driver leaves the port alone.
    uint32_t v = reg_read32(ws->op, portsc(index));
    reg_write32(ws->op, portsc(index), (v & ~PORT_CHANGES) | PORT_OWNER);
}

// What happened on one connected root port.
enum port_result { PORT_SKIPPED, PORT_SET_UP, PORT_FAILED, PORT_LOW_FULL };

// Resets and enumerates the device on one connected, powered root port.
port_result enumerate_root_port(usb_hcd_entry *hcd, uint32_t index, int keyboard_limit, bool *drive)
{
    ehci_ws *ws = ws_of(hcd);
    uint32_t sc = reg_read32(ws->op, portsc(index));
    // Line state K shows a low-speed device before any reset, so it goes straight to the
    // companion.
    if ((sc & PORT_LINE_MASK) != PORT_LINE_K) {
        if (!port_reset(ws, index)) return PORT_SKIPPED;
        // The device gets 10 ms to recover before its first request.
        usleep(10000);
        if (reg_read32(ws->op, portsc(index)) & PORT_ENABLE) {
            // The count doubles as the address, and it moves on even if the enumeration fails, so
            // no address is given out twice. If two devices behind a hub at address 3 raise count
            // to 5, the next root device gets 6.
            uint32_t id = ++ws->hs_devices;
            bool drive_before = usb_mass_storage_found;
            usb_hub_info root = {};
            int count = (int)id;
            int keyboards = (int)ws->num_keyboards;
            bool ok = find_attached_usb_keyboards(hcd, &root, (int)index + 1, USB_SPEED_HIGH, (int)id, &count,
                                                  ws->keyboards, keyboard_limit, &keyboards);
            // Devices behind hubs took their addresses from the count.
            if ((uint32_t)count > ws->hs_devices) ws->hs_devices = (uint32_t)count;
            // op_rescan_for_drive passes a limit of 0; the number of keyboards being polled must
            // then stay as it is.
            if (keyboard_limit > 0) ws->num_keyboards = (uint32_t)keyboards;
            if (!ok) {
                port_disable(ws, index);
                return PORT_FAILED;
            }
            if (index < sizeof ws->port_in_use) ws->port_in_use[index] = 1;
            // Only a change of the flag during this call ties the drive to this port. If it was
            // already set, neither drive_port nor *drive changes.
            if (!drive_before && usb_mass_storage_found) {
                ws->drive_port = (uint8_t)(index + 1);
                *drive = true;
            }
            return PORT_SET_UP;
        }
    }
    // A low-speed line state, or not enabled after the reset: full speed.
    if (ws->companions) give_to_companion(ws, index);
    return PORT_LOW_FULL;
}

// --- operations ---

bool op_reset_port(usb_hcd_entry *hcd, int port)
{
    ehci_ws *ws = ws_of(hcd);
    // Callers count ports from 1, the registers from 0.
    if (port < 1 || port > ws->num_ports) return false;
    return port_reset(ws, (uint32_t)port - 1);
}

bool op_set_device_address(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                           usb_endpoint *ep0)
{
    usb_tt tt = usb_hs_parent(hub, port, speed);
    // Hub 3, port 2 gives 0x0203, which qh_capabilities later takes apart. It is stored before the
    // call so that control transfers on ep0 already find it.
    ep0->driver_word = tt.hub | (uint32_t)tt.port << 8;
    return assign_usb_address(hcd, hub, port, speed, id, ep0);
}

bool op_control_in(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup, void *buffer,
                   uint32_t length)
{
    ehci_ws *ws = ws_of(hcd);
    uint32_t buf = dma_phys(buffer);
    // Five page pointers cover 20480 bytes only from a page start. A buffer at page offset 0x800
    // can take 18432. An empty data stage is refused, as op_control_no_data handles that case.
    if (buf == 0 || length == 0 || length > BULK_MAX - (buf & 0xFFF)) return false;
    const uint8_t *s = (const uint8_t *)setup;
    for (int i = 0; i < 8; i++) ws->setup[i] = s[i];
    init_qtd(&ws->xfer[0], false, nullptr, PID_SETUP, 0, dma_phys(ws->setup), 8);
    // The data stage starts with toggle 1 after the setup packet's 0. If the device sends less
    // than asked, say 18 of 255 bytes, the alternate pointer leads on to the status stage.
    init_qtd(&ws->xfer[1], false, &ws->xfer[2], PID_IN, 1, buf, length);
    // The status stage is an empty packet against the data direction, with toggle 1.
    init_qtd(&ws->xfer[2], true, nullptr, PID_OUT, 1, 0, 0);
    init_qh(&ws->async_qh, &ws->xfer[0], ep0, ep0->driver_word, false, 0);
    return run_async(ws, 3);
}

bool op_control_no_data(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup)
{
    ehci_ws *ws = ws_of(hcd);
    const uint8_t *s = (const uint8_t *)setup;
    for (int i = 0; i < 8; i++) ws->setup[i] = s[i];
    init_qtd(&ws->xfer[0], false, nullptr, PID_SETUP, 0, dma_phys(ws->setup), 8);
    // Without a data stage the status packet comes from the device, hence IN.
    init_qtd(&ws->xfer[1], true, nullptr, PID_IN, 1, 0, 0);
    init_qh(&ws->async_qh, &ws->xfer[0], ep0, ep0->driver_word, false, 0);
    return run_async(ws, 2);
}

// Gives a finished keyboard qTD back to the controller. The report must have been copied out
// before, since the next one lands in the same buffer.
void rearm_keyboard(ehci_ws *ws, uint32_t k, bool failed)
{
    volatile ehci_qh *qh = &ws->kbd_qh[k];
    // The controller leaves the toggle it expects next in the queue head, so the new qTD continues
    // from there; a wrong toggle would make it discard the report.
    uint32_t toggle = qh->token & TOKEN_TOGGLE;
    init_qtd(&ws->kbd_qtd[k], true, nullptr, PID_IN, toggle ? 1 : 0, dma_phys(ws->kbd_buf[k]), 8);
    // An error halts the queue head; clearing its status lets it take the
    // new qTD (the toggle stays).
    if (failed) qh->token = toggle;
    // Written last: until then the queue head's next pointer is the terminator of the old qTD, and
    // the controller finds nothing to run.
    qh->next = dma_phys(&ws->kbd_qtd[k]);
}

void op_poll_keys(usb_hcd_entry *hcd)
{
    ehci_ws *ws = ws_of(hcd);
    for (uint32_t k = 0; k < ws->num_keyboards && k < USB_MAX_KEYBOARDS; k++) {
        uint32_t token = qtd_token(&ws->kbd_qtd[k]);
        // A keyboard with nothing to report keeps its qTD active, so the poll returns without
        // waiting.
        if (token & TOKEN_ACTIVE) continue;
        bool failed = (token & TOKEN_ERRORS) != 0;
        if (!failed) {
            volatile const uint8_t *src = ws->kbd_buf[k];
            for (int i = 0; i < 8; i++) ws->cur_report[i] = src[i];
            // The previous report is replaced only if the new one was accepted, so a rejected one
            // does not become the base of the next comparison.
            if (process_usb_keyboard_report(hcd, ws->cur_report, ws->prev_report[k])) {
                for (int i = 0; i < 8; i++) ws->prev_report[k][i] = ws->cur_report[i];
            }
        }
        rearm_keyboard(ws, k, failed);
    }
}

// On entry driver_word holds endpoint 0's translator word. It moves into the new record, and
// driver_word then becomes the record's physical address, which op_bulk_transfer and
// op_reset_endpoint turn back into a pointer.
bool op_setup_bulk_endpoint(usb_hcd_entry *hcd, usb_endpoint *ep, int, int)
{
    ehci_ws *ws = ws_of(hcd);
    ehci_bulk_record *rec = (ehci_bulk_record *)dma_alloc(sizeof(ehci_bulk_record), 64);
    if (rec == nullptr) return false;
    rec->tt = ep->driver_word;
    rec->toggle = 0;
    uint32_t word = dma_phys(rec);
    ep->driver_word = word;
    // Stored low byte first: 0x00123440 becomes 40 34 12 00.
    for (int i = 0; i < 4; i++) ws->common.desc_buf[i] = (uint8_t)(word >> (8 * i));
    return true;
}

bool op_bulk_transfer(usb_hcd_entry *hcd, usb_endpoint *ep, void *buffer, uint32_t length, int direction)
{
    ehci_ws *ws = ws_of(hcd);
    ehci_bulk_record *rec = (ehci_bulk_record *)dma_virt(ep->driver_word);
    uint32_t buf = dma_phys(buffer);
    // A null buffer is accepted only for a zero-length transfer.
    if (rec == nullptr || (buf == 0 && length != 0) || length > BULK_MAX - (buf & 0xFFF)) return false;
    uint32_t toggle = rec->toggle & 1;
    init_qtd(&ws->xfer[0], true, nullptr, direction == USB_DIR_OUT ? PID_OUT : PID_IN, toggle, buf, length);
    init_qh(&ws->async_qh, &ws->xfer[0], ep, rec->tt, false, toggle);
    if (!run_async(ws, 1)) return false;
    // The controller has advanced the toggle once per packet: with 512-byte packets, 1024 bytes
    // leave it unchanged and 512 flip it. After a failure the old value stays until
    // op_reset_endpoint clears it.
    rec->toggle = (((volatile ehci_qh *)&ws->async_qh)->token & TOKEN_TOGGLE) ? 1 : 0;
    return true;
}

bool op_reset_endpoint(usb_hcd_entry *, usb_endpoint *ep, int)
{
    ehci_bulk_record *rec = (ehci_bulk_record *)dma_virt(ep->driver_word);
    if (rec == nullptr) return false;
    // Only the driver's side is reset here; nothing is sent to the device.
    rec->toggle = 0;
    return true;
}

// Looks for a drive on the root ports without disturbing keyboards in use, and stops at the first
// one found.
bool op_rescan_for_drive(usb_hcd_entry *hcd)
{
    ehci_ws *ws = ws_of(hcd);
    dma_mark_t mark = dma_mark();
    usleep(100000);
    for (uint32_t i = 0; i < ws->num_ports; i++) {
        uint32_t sc = reg_read32(ws->op, portsc(i));
        if (!(sc & PORT_POWER)) continue;
        bool in_use = i < sizeof ws->port_in_use && ws->port_in_use[i];
        if (in_use) {
            // The drive's own port is enumerated again even if it still looks connected, while
            // other ports in use are skipped as long as they are connected and enabled.
            if (ws->drive_port == i + 1) {
                ws->drive_port = 0;
                ws->port_in_use[i] = 0;
            } else if ((sc & (PORT_CONNECT | PORT_ENABLE)) == (PORT_CONNECT | PORT_ENABLE)) {
                continue;
            } else {
                ws->port_in_use[i] = 0;
            }
        }
        // A port owned by a companion is not this driver's to reset.
        if (!(sc & PORT_CONNECT) || (sc & PORT_OWNER)) continue;
        bool drive = false;
        if (enumerate_root_port(hcd, i, 0, &drive) == PORT_SET_UP && drive) return true;
    }
    // Reached only without a drive. A found one returns earlier, because its bulk records lie in
    // the memory this would release.
    dma_rewind(mark);
    return false;
}

// The controller clears the reset bit itself when it is done. It must be halted first, so halt
// comes before this in both callers.
bool hc_reset(const reg_io &op)
{
    reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) | CMD_HCRESET);
    usleep(1000);
    return wait_until_clr(op, OP_USBCMD, CMD_HCRESET, T_REG);
}

bool halt(const reg_io &op)
{
    reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) & ~CMD_RUN);
    return wait_until_set(op, OP_USBSTS, STS_HALTED, T_REG);
}

}  // namespace

// The entries are matched by position, so their order must follow the members of hcd_ops.
const hcd_ops ehci_ops = {
    op_reset_port,
    nullptr,   // new_device_slot
    nullptr,   // drop_device_slot
    op_set_device_address,
    nullptr,   // setup_hub_endpoint
    nullptr,   // setup_keyboard_endpoint
    op_control_no_data,
    op_control_in,
    op_poll_keys,
    nullptr,   // rearm_keys
    op_setup_bulk_endpoint,
    op_bulk_transfer,
    op_reset_endpoint,
    op_rescan_for_drive,
};

// Takes the controller over from the firmware, then halts and resets it. ehci_probe starts it
// without a reset of its own and so relies on this having been done.
bool ehci_reset(int bus, int dev, int func, const reg_io &io, uint32_t mmio_size)
{
    uint32_t caplen = reg_read32(io, CAP_LENGTH) & 0xFF;
    // The window must hold 16 port registers: with caplen 0x20 that is 32 + 68 + 60 + 4 = 164
    // bytes.
    if (caplen == 0 || caplen + OP_PORTSC + 4 * 15 + 4 > mmio_size) return false;
    int eecp = (reg_read32(io, CAP_HCCPARAMS) >> 8) & 0xFF;
    // Capabilities live above the standard header; 48 fill the rest.
    for (int n = 0; n < 48 && eecp >= 0x40; n++) {
        uint32_t v = pci_config_read32(bus, dev, func, eecp);
        if ((v & 0xFF) == EECP_LEGACY) {
            // A byte write sets the system's ownership flag without touching the firmware's flag
            // in the neighbouring byte.
            pci_config_write8(bus, dev, func, eecp + LEGSUP_OS_OWNED, 1);
            deadline d = deadline_after_us(1000000);
            bool released = true;
            while (pci_config_read8(bus, dev, func, eecp + LEGSUP_BIOS_OWNED) & 1) {
                if (deadline_expired(d)) {
                    // One last read after the deadline, in case the firmware let go during the
                    // final sleep.
                    released = !(pci_config_read8(bus, dev, func, eecp + LEGSUP_BIOS_OWNED) & 1);
                    break;
                }
                usleep(1000);
            }
            // Turns off the firmware's system management interrupts for this controller, whether
            // or not it let go.
            pci_config_write32(bus, dev, func, eecp + LEGSUP_CTLSTS, 0);
            if (!released) print_usb_info(" BIOS handoff timed out, taking over anyway");
            break;
        }
        eecp = (v >> 8) & 0xFF;
    }
    reg_io op = reg_io_at(io, caplen);
    const char *failed = nullptr;
    if (!halt(op)) {
        failed = "halt";
    } else if (!hc_reset(op)) {
        failed = "reset";
    }
    if (failed == nullptr) return true;
    // With the flag at 0 the ports are routed to the companion controllers, which can still serve
    // devices at low or full speed.
    reg_write32(op, OP_CONFIGFLAG, 0);
    print_usb_info(" EHCI %s failed, ports released to companions", failed);
    return false;
}

bool ehci_probe(const reg_io &io, uint32_t mmio_size, usb_hcd_entry *entry)
{
    uint32_t caplen = reg_read32(io, CAP_LENGTH) & 0xFF;
    uint32_t hcs = reg_read32(io, CAP_HCSPARAMS);
    if (caplen == 0 || caplen + OP_PORTSC + 4 * 15 + 4 > mmio_size) return false;
    reg_io op = reg_io_at(io, caplen);

    // Taken before the first allocation, so each failure below gives back everything at once.
    dma_mark_t mark = dma_mark();
    // 1024 entries of 4 bytes fill exactly one page, and the controller requires the list to start
    // on one.
    uint32_t *frame_list = (uint32_t *)dma_alloc(4096, 4096);
    ehci_ws *ws = (ehci_ws *)dma_alloc(sizeof(ehci_ws), 4096);
    if (frame_list == nullptr || ws == nullptr) {
        dma_rewind(mark);
        return false;
    }
    for (int i = 0; i < 1024; i++) frame_list[i] = LINK_TERMINATE;
    ws->op = op;
    ws->frame_list = frame_list;
    entry->ops.driver = USB_DRIVER_EHCI;
    entry->ws = &ws->common;

    // The async schedule starts out as one idle queue head that points to
    // itself.
    usb_endpoint none = {};
    init_qtd(&ws->xfer[0], true, nullptr, PID_IN, 0, 0, 0);
    // Clearing the token removes the active bit init_qtd set, so the queue head has nothing to
    // execute.
    ws->xfer[0].token = 0;
    init_qh(&ws->async_qh, &ws->xfer[0], &none, 0, false, 0);

    reg_write32(op, OP_FRINDEX, 0);
    // All structures are addressed with 32 bits, so the upper half is 0.
    reg_write32(op, OP_CTRLDSSEGMENT, 0);
    reg_write32(op, OP_PERIODICLISTBASE, dma_phys(frame_list));
    reg_write32(op, OP_ASYNCLISTADDR, dma_phys(&ws->async_qh));
    reg_write32(op, OP_USBCMD, CMD_START);
    if (!wait_until_clr(op, OP_USBSTS, STS_HALTED, T_REG)) {
        // The controller is stopped and reset before the rewind, since it still holds the
        // addresses of the lists being released.
        halt(op);
        hc_reset(op);
        reg_write32(op, OP_CONFIGFLAG, 0);
        *entry = usb_hcd_entry{};
        dma_rewind(mark);
        return false;
    }
    // Routes the ports to this controller; before this the companions own them.
    reg_write32(op, OP_CONFIGFLAG, 1);
    ws->num_ports = (uint8_t)(hcs & HCS_N_PORTS);
    if (hcs & HCS_PPC) {
        bool switched = false;
        for (uint32_t i = 0; i < ws->num_ports; i++) {
            uint32_t v = reg_read32(op, portsc(i));
            if (!(v & PORT_POWER)) {
                // The change bits are masked so that switching the power on does not clear them.
                reg_write32(op, portsc(i), (v & ~PORT_CHANGES) | PORT_POWER);
                switched = true;
            }
        }
        if (switched) usleep(20000);
    }
    // Connections need time to show up and settle before the port states are read.
    usleep(100000);
    ws->companions = ((hcs >> HCS_N_CC_SHIFT) & 0xF) != 0;

    uint32_t low_full = 0;
    bool drive = false;
    for (uint32_t i = 0; i < ws->num_ports; i++) {
        // Nothing further is wanted once the keyboard table is full and a drive is known.
        if (ws->num_keyboards >= USB_MAX_KEYBOARDS && usb_mass_storage_found) break;
        uint32_t sc = reg_read32(op, portsc(i));
        if ((sc & (PORT_CONNECT | PORT_POWER)) != (PORT_CONNECT | PORT_POWER)) continue;
        if (enumerate_root_port(entry, i, USB_MAX_KEYBOARDS, &drive) == PORT_LOW_FULL) low_full++;
    }
    uint32_t hs = ws->hs_devices, kb = ws->num_keyboards;
    print_usb_info(" Found %i low/full speed device%s, %i high speed device%s, %i keyboard%s%s", low_full,
                   low_full == 1 ? "" : "s", hs, hs == 1 ? "" : "s", kb, kb == 1 ? "" : "s",
                   drive ? ", 1 USB drive" : "");
    if (low_full > 0 && ws->companions) print_usb_info(" Handed over low/full speed devices to companion controllers");

    if (kb > 0) {
        uint32_t step = 1024;
        for (uint32_t k = 0; k < kb && k < USB_MAX_KEYBOARDS; k++) {
            const usb_endpoint *ep = &ws->keyboards[k];
            init_qtd(&ws->kbd_qtd[k], true, nullptr, PID_IN, 0, dma_phys(ws->kbd_buf[k]), 8);
            init_qh(&ws->kbd_qh[k], &ws->kbd_qtd[k], ep, ep->driver_word, true, 0);
            // Each keyboard links to the one before it and the first ends the list, so a frame
            // entry pointing to the last reaches all of them.
            ws->kbd_qh[k].link = k == 0 ? LINK_TERMINATE : dma_phys(&ws->kbd_qh[k - 1]) | LINK_QH;
            uint32_t interval = ep->poll_interval ? ep->poll_interval : 1;
            // All keyboards share the shortest interval: with 10 and 8, step is 8 and every eighth
            // entry, 128 in all, points to the list.
            if (interval < step) step = interval;
        }
        uint32_t head = dma_phys(&ws->kbd_qh[kb - 1]) | LINK_QH;
        for (uint32_t f = 0; f < 1024; f += step) frame_list[f] = head;
        // Lets restart_controller switch the periodic schedule on again. The schedule is enabled
        // only now that the list is complete.
        ws->periodic_on = true;
        reg_write32(op, OP_USBCMD, reg_read32(op, OP_USBCMD) | CMD_PSE);
    }
    return true;
}
