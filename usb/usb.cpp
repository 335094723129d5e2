// USB core: controller search on the PCI bus, BAR sizing and mapping, power
// state, reset and probe through the drivers, and the enumeration of devices
// that all drivers share (addresses, configurations, hubs, keyboards, drive).
#include "usb/usb.h"

#include <stdarg.h>

#include "config/keyboard.h"
#include "config/options.h"
#include "display/print.h"
#include "display/screen.h"
#include "lib/bytes.h"
#include "platform/deadline.h"
#include "platform/mapping.h"
#include "platform/pci.h"
#include "platform/quirks.h"
#include "platform/timers.h"
#include "usb/descriptors.h"
#include "usb/ehci.h"
#include "usb/ohci.h"
#include "usb/uhci.h"
#include "usb/xhci.h"

// Slots below usb_hcd_count are in use and the rest are zeroed. find_usb_keyboards clears the
// table and take_controller fills it from the front. usb_drive_index is an offset into this array,
// so entries must not be reordered once a drive has been recorded.
usb_hcd_entry usb_hcd_table[USB_MAX_HCDS];
int usb_hcd_count;

usb_drive usb_recorded_drive;
bool usb_mass_storage_found;
int usb_drive_index = -1;
char usb_msd_name[64];

int usb_print_row;
int usb_hub_depth;
bool usb_quiet;
int usb_keyboard_total;

// Host tests install the operations of a scripted driver here.
const hcd_ops *usb_test_driver_ops;

namespace {

// Every slot is null. usb_driver_ops returns this table for an unknown driver index, so looking at
// an optional operation through an empty entry reads null and never dereferences a bad table
// pointer.
const hcd_ops NULL_OPS = {};

// Request types and requests (USB 2.0 9.3, 9.4; hub class 11.24; HID 7.2).
constexpr uint8_t RT_DEVICE_IN = 0x80;
constexpr uint8_t RT_DEVICE_OUT = 0x00;
constexpr uint8_t RT_INTERFACE_OUT = 0x01;
constexpr uint8_t RT_HUB_IN = 0xA0;
constexpr uint8_t RT_HUB_OUT = 0x20;
constexpr uint8_t RT_PORT_IN = 0xA3;
constexpr uint8_t RT_PORT_OUT = 0x23;
constexpr uint8_t RT_CLASS_INTERFACE_OUT = 0x21;

constexpr uint8_t REQ_GET_STATUS = 0;
constexpr uint8_t REQ_CLEAR_FEATURE = 1;
constexpr uint8_t REQ_SET_FEATURE = 3;
constexpr uint8_t REQ_SET_ADDRESS = 5;
constexpr uint8_t REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t REQ_SET_CONFIGURATION = 9;
constexpr uint8_t REQ_SET_INTERFACE = 0x0B;
constexpr uint8_t REQ_SET_HUB_DEPTH = 12;   // SuperSpeed hubs (USB 3.2 10.16.2.9)
constexpr uint8_t HID_SET_IDLE = 0x0A;
constexpr uint8_t HID_SET_PROTOCOL = 0x0B;

constexpr uint16_t PORT_FEAT_ENABLE = 1;
constexpr uint16_t PORT_FEAT_RESET = 4;
constexpr uint16_t PORT_FEAT_POWER = 8;

// Hub port status bits (11.24.2.7.1); a SuperSpeed hub has its power bit
// elsewhere (USB 3.0 10.16.2.6.1).
constexpr uint16_t PORT_CONNECTION = 0x0001;
constexpr uint16_t PORT_ENABLED = 0x0002;
constexpr uint16_t PORT_RESETTING = 0x0010;
constexpr uint16_t PORT_POWER = 0x0100;
constexpr uint16_t PORT_POWER_SS = 0x0200;
// The same bit as PORT_POWER_SS: its meaning depends on the kind of hub, so set_up_hub decodes
// speed bits only for hubs that are not SuperSpeed.
constexpr uint16_t PORT_LOW_SPEED = 0x0200;
constexpr uint16_t PORT_HIGH_SPEED = 0x0400;

// PCI configuration registers.
constexpr int PCI_VENDOR = 0x00;
constexpr int PCI_DEVICE = 0x02;
constexpr int PCI_COMMAND = 0x04;
constexpr int PCI_STATUS = 0x06;
constexpr int PCI_PROG_IF = 0x09;
constexpr int PCI_CLASS = 0x0A;
constexpr int PCI_HEADER_TYPE = 0x0E;
constexpr int PCI_BAR0 = 0x10;
constexpr int PCI_BAR4 = 0x20;
constexpr int PCI_CAP_PTR = 0x34;
constexpr uint16_t PCI_STATUS_CAP_LIST = 0x10;
constexpr uint16_t PCI_CMD_IO = 0x01;
constexpr uint16_t PCI_CMD_MEMORY = 0x02;
constexpr uint16_t PCI_CMD_MASTER = 0x04;
constexpr uint8_t PCI_CAP_PM = 0x01;
constexpr uint16_t PCI_CLASS_USB = 0x0C03;

// One PCI function found by scan_pci. The scan fills in location and type, prepare_controller adds
// the register block, and take_controller hands the result to the driver's probe.
struct found_hcd {
    uint8_t bus, dev, func;
    uint8_t type;          // USB_HCD_*
    bool usable;           // reset and waiting to be probed
    uint32_t phys_base;
    uint32_t size;         // of the register block
    reg_io io;
};

// Indexed by found_hcd::type, so the order must match the USB_HCD_* values. The scan admits only
// types 0 to 3.
const char *const TYPE_NAMES[4] = {"UHCI", "OHCI", "EHCI", "XHCI"};

usb_setup_packet setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    usb_setup_packet s;
    s.bmRequestType = type;
    s.bRequest = request;
    s.wValue = value;
    s.wIndex = index;
    s.wLength = length;
    return s;
}

// Sends a request that has no data stage, so wLength is 0 and success means only that the driver
// reported the transfer as completed.
bool control_no_data(usb_hcd_entry *hcd, const usb_endpoint *ep0, uint8_t type, uint8_t request, uint16_t value,
                     uint16_t index)
{
    usb_setup_packet s = setup_packet(type, request, value, index, 0);
    return hcd->ops->control_no_data(hcd, ep0, &s);
}

// A control read into desc_buf, which is cleared first so that a short
// answer never leaves an older descriptor's bytes behind.
bool control_in_desc(usb_hcd_entry *hcd, const usb_endpoint *ep0, uint8_t type, uint8_t request, uint16_t value,
                     uint16_t index, uint32_t length)
{
    if (length > USB_DESC_BUF_SIZE) length = USB_DESC_BUF_SIZE;
    uint8_t *buf = hcd->ws->desc_buf;
    for (int i = 0; i < USB_DESC_BUF_SIZE; i++) buf[i] = 0;
    usb_setup_packet s = setup_packet(type, request, value, index, (uint16_t)length);
    return hcd->ops->control_in(hcd, ep0, &s, buf, length);
}

// The packet size assumed for endpoint 0 before the device has been asked. A full-speed device may
// really use 8, 16, 32 or 64, which assign_usb_address corrects from the descriptor. An unknown
// speed gives 0, which the caller treats as failure.
int speed_max_packet0(int speed)
{
    switch (speed) {
    case USB_SPEED_LOW: return 8;
    case USB_SPEED_FULL:
    case USB_SPEED_HIGH: return 64;
    case USB_SPEED_SUPER: return 512;
    default: return 0;
    }
}

// GET_DESCRIPTOR(device) into desc_buf, up to 3 attempts 100 ms apart; a
// device that has no address yet gets its port reset between attempts.
bool read_device_descriptor(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, const usb_endpoint *ep0,
                            uint32_t length)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0) {
            usleep(100000);
            // Only a device still at address 0 is reset. After SET_ADDRESS a reset would send it
            // back to address 0, and the later attempts would go to an address nobody answers. On
            // a hub port the reset also overwrites desc_buf with port status, which is harmless
            // because the next read refills it.
            if (ep0->address == 0 && !reset_usb_hub_port(hcd, hub, port)) return false;
        }
        // A completed transfer is not enough: the first two bytes must be the length 18 and type 1
        // of a device descriptor. This also holds for an 8-byte read, since bLength states the
        // full size and not the number of bytes sent.
        if (control_in_desc(hcd, ep0, RT_DEVICE_IN, REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, length) &&
            hcd->ws->desc_buf[0] == sizeof(usb_device_descriptor) && hcd->ws->desc_buf[1] == USB_DT_DEVICE) {
            return true;
        }
    }
    return false;
}

// Configuration descriptor `index` into desc_buf (at most 512 bytes): its
// bConfigurationValue, or 0.
uint8_t read_config_descriptor(usb_hcd_entry *hcd, const usb_endpoint *ep0, int index)
{
    hcd_work_area *ws = hcd->ws;
    uint16_t value = (uint16_t)(USB_DT_CONFIG << 8 | (index & 0xFF));
    // The first read fetches just the 9-byte header to learn wTotalLength. The second fetches the
    // header again together with the interface and endpoint descriptors behind it. A keyboard with
    // a total of 34 is read as 9 bytes, then 34, and desc_len becomes 34.
    if (!control_in_desc(hcd, ep0, RT_DEVICE_IN, REQ_GET_DESCRIPTOR, value, 0, sizeof(usb_config_descriptor)) ||
        ws->desc_buf[0] != sizeof(usb_config_descriptor) || ws->desc_buf[1] != USB_DT_CONFIG) {
        return 0;
    }
    uint32_t total = get_le16(ws->desc_buf + 2);
    if (total < sizeof(usb_config_descriptor)) return 0;
    // A larger configuration is cut to the buffer. desc_len then holds the cut length, so the
    // parsers stay inside desc_buf and do not see interfaces beyond it.
    if (total > USB_DESC_BUF_SIZE) total = USB_DESC_BUF_SIZE;
    if (!control_in_desc(hcd, ep0, RT_DEVICE_IN, REQ_GET_DESCRIPTOR, value, 0, total) ||
        ws->desc_buf[0] != sizeof(usb_config_descriptor) || ws->desc_buf[1] != USB_DT_CONFIG) {
        return 0;
    }
    ws->desc_len = total;
    // bConfigurationValue. Callers take 0 as failure; in USB, configuration 0 means the
    // unconfigured state, so it is no value to select.
    return ws->desc_buf[5];
}

// Reads wPortStatus, the first two of the four bytes returned. It goes through desc_buf, so any
// descriptor held there is lost: parse or copy it before asking for a port's status.
bool hub_port_status(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, uint16_t *status)
{
    if (!control_in_desc(hcd, hub->control_ep, RT_PORT_IN, REQ_GET_STATUS, 0, (uint16_t)port, 4)) return false;
    *status = get_le16(hcd->ws->desc_buf);
    return true;
}

void debug_pause(void) { usleep(1000000); }

void show_keyboard_descriptor(const uint8_t *d, void *)
{
    if (d[1] == USB_DT_INTERFACE) {
        print_usb_info("interface %i class %i subclass %i protocol %i", d[2], d[5], d[6], d[7]);
    } else {
        print_usb_info("endpoint addr 0x%02x attr 0x%02x maxpkt %i interval %i", d[2], d[3], get_le16(d + 4), d[6]);
    }
    debug_pause();
}

void show_hub_endpoint(const uint8_t *d, void *)
{
    print_usb_info("endpoint addr 0x%02x attr 0x%02x", d[2], d[3]);
    debug_pause();
}

// The device descriptor fields needed later, copied out because reading the configuration
// overwrites desc_buf.
struct device_info {
    uint8_t device_class;
    uint16_t vendor, product;
    uint8_t i_product;
    uint8_t num_configs;
};

// Configures a hub, powers its ports and enumerates each connected device through
// find_attached_usb_keyboards, which calls back here for a nested hub. Returns true only if
// something behind the hub was set up. A hub with nothing useful on it therefore counts as failed,
// and a parent hub normally disables its port.
bool set_up_hub(usb_hcd_entry *hcd, const usb_hub_info *parent, int port, const usb_endpoint *ep0,
                const device_info &dev, uint8_t config_value, int *device_count, usb_endpoint *keyboards,
                int keyboard_limit, int *keyboard_count)
{
    hcd_work_area *ws = hcd->ws;
    // The new hub would sit at parent tier + 1. A parent at tier 4 still allows a hub at tier 5; a
    // parent at tier 5 ends the descent, which also bounds the recursion.
    if (parent->tier >= USB_MAX_HUB_TIER) return false;

    // The status change endpoint, from the configuration still in desc_buf.
    usb_interrupt_ep iep;
    if (!usb_find_interrupt_in(ws->desc_buf, ws->desc_len, &iep,
                               (usb_init_options & USB_OPT_DEBUG_HUB) ? show_hub_endpoint : nullptr, nullptr)) {
        return false;
    }
    // Starts as a copy of endpoint 0 so that it inherits speed, address and driver word; only the
    // endpoint-specific fields are replaced.
    usb_endpoint hub_ep = *ep0;
    hub_ep.iface = 0;
    hub_ep.ep_num = iep.ep_num;
    hub_ep.max_packet = iep.max_packet;
    hub_ep.poll_interval = iep.poll_interval;

    // A SuperSpeed hub describes itself with a descriptor of its own type.
    bool super = ep0->speed == USB_SPEED_SUPER;
    usb_hub_fields fields;
    if (super) {
        if (!control_in_desc(hcd, ep0, RT_HUB_IN, REQ_GET_DESCRIPTOR, USB_DT_SS_HUB << 8, 0,
                             sizeof(usb_ss_hub_descriptor)) ||
            !usb_parse_ss_hub_descriptor(ws->desc_buf, sizeof(usb_ss_hub_descriptor), &fields)) {
            return false;
        }
    } else if (!control_in_desc(hcd, ep0, RT_HUB_IN, REQ_GET_DESCRIPTOR, USB_DT_HUB << 8, 0,
                                sizeof(usb_hub_descriptor)) ||
               !usb_parse_hub_descriptor(ws->desc_buf, sizeof(usb_hub_descriptor), &fields)) {
        return false;
    }
    usb_hub_info hub = {};
    hub.control_ep = ep0;
    hub.route_string = usb_route(parent, port);
    hub.tier = (uint8_t)(parent->tier + 1);
    hub.port_count = fields.port_count;
    hub.power_switching = fields.power_switching;
    hub.power_on_delay = fields.power_on_delay;
    hub.tt_think_time = fields.tt_think_time;
    // For a low- or full-speed hub this finds the translator above it, which devices further down
    // inherit through usb_hs_parent. For a faster hub the result is (0, 0), and its children name
    // the hub itself.
    usb_tt tt = usb_hs_parent(parent, port, ep0->speed);
    hub.tt_addr = tt.hub;
    hub.tt_port = tt.port;
    // For this one device id, a port whose device could not be set up stays enabled, and its
    // device slot is kept as well.
    hub.flags = (dev.vendor == 0x046B && dev.product == 0xFF01) ? USB_HUB_KEEP_FAILED_PORTS : 0;

    if (!control_no_data(hcd, ep0, RT_DEVICE_OUT, REQ_SET_CONFIGURATION, config_value, 0)) return false;
    // A SuperSpeed hub routes packets by the nibble of the route string at
    // its depth (hubs between it and the root port), which it must be told.
    if (super && !control_no_data(hcd, ep0, RT_HUB_OUT, REQ_SET_HUB_DEPTH, (uint16_t)parent->tier, 0)) return false;
    if (hcd->ops->setup_hub_endpoint && !hcd->ops->setup_hub_endpoint(hcd, &hub_ep, &hub)) return false;

    print_usb_info(" %i port hub found on port %i", hub.port_count, port);
    // Paired with the decrement at the end. There is no return in between, and a new early exit
    // there would leave all later messages indented.
    usb_hub_depth++;

    bool any = false;
    bool powered = true;
    // One refused power request abandons all the ports, not just the one that refused; the
    // function then returns false.
    for (int p = 1; p <= hub.port_count; p++) {
        if (!control_no_data(hcd, ep0, RT_PORT_OUT, REQ_SET_FEATURE, PORT_FEAT_POWER, (uint16_t)p)) {
            powered = false;
            break;
        }
    }
    if (powered) {
        // The hub gives its delay in units of 2 ms, and a further 100 ms lets attached devices
        // settle. A value of 50 waits 50 * 2000 + 100000 = 200000 us, or 200 ms.
        usleep((uint32_t)hub.power_on_delay * 2000 + 100000);
        uint16_t power_bit = super ? PORT_POWER_SS : PORT_POWER;
        for (int p = 1; p <= hub.port_count; p++) {
            // Stops only when neither kind of device is wanted any more: the keyboard array is
            // full and a drive is already recorded. With a full array and no drive the remaining
            // ports are still searched.
            if (*keyboard_count >= keyboard_limit && usb_mass_storage_found) break;
            uint16_t status;
            if (!hub_port_status(hcd, &hub, p, &status)) continue;
            if (!(status & PORT_CONNECTION) || !(status & power_bit)) continue;
            if (!reset_usb_hub_port(hcd, &hub, p)) continue;
            // The status is read again because a device may have gone during the reset, and
            // because the enabled and speed bits are only meaningful once the reset has finished.
            if (!hub_port_status(hcd, &hub, p, &status)) continue;
            if ((status & (PORT_CONNECTION | PORT_ENABLED)) != (PORT_CONNECTION | PORT_ENABLED)) continue;
            int speed = super ? USB_SPEED_SUPER
                        : (status & PORT_LOW_SPEED) ? USB_SPEED_LOW
                        : (status & PORT_HIGH_SPEED) ? USB_SPEED_HIGH
                                                      : USB_SPEED_FULL;
            // Without new_device_slot the id is the running count of devices, shared by all hubs
            // through the pointer so that addresses do not repeat. A driver with that operation
            // chooses its own id, and the count still advances.
            int id = ++*device_count;
            if (hcd->ops->new_device_slot) {
                id = hcd->ops->new_device_slot(hcd);
                // No slot left means no later port could be served either, so the loop ends here
                // instead of moving on to the next port.
                if (id == 0) break;
            }
            if (find_attached_usb_keyboards(hcd, &hub, p, speed, id, device_count, keyboards, keyboard_limit,
                                            keyboard_count)) {
                any = true;
            } else if (!(hub.flags & USB_HUB_KEEP_FAILED_PORTS)) {
                // A device that failed early may still listen at address 0 and would answer
                // together with the next one enumerated. Disabling its port silences it before
                // another port is reset; the slot is released afterwards.
                control_no_data(hcd, ep0, RT_PORT_OUT, REQ_CLEAR_FEATURE, PORT_FEAT_ENABLE, (uint16_t)p);
                if (hcd->ops->drop_device_slot) hcd->ops->drop_device_slot(hcd, id);
            }
        }
    }
    usb_hub_depth--;
    return any;
}

// Sets up the boot keyboards of a configuration (in desc_buf); true when at
// least one was completed.
bool set_up_keyboards(usb_hcd_entry *hcd, int port, const usb_endpoint *ep0, const device_info &dev,
                      uint8_t config_value, usb_endpoint *keyboards, int keyboard_limit, int *keyboard_count)
{
    hcd_work_area *ws = hcd->ws;
    // Space left in the caller's array, capped to the size of the local one, so a device with
    // several keyboard interfaces can overrun neither.
    int room = keyboard_limit - *keyboard_count;
    if (room <= 0) return false;
    if (room > USB_MAX_KEYBOARDS) room = USB_MAX_KEYBOARDS;
    usb_keyboard_iface found[USB_MAX_KEYBOARDS];
    int n = usb_find_boot_keyboards(ws->desc_buf, ws->desc_len, found, room,
                                    (usb_init_options & USB_OPT_DEBUG_KBD) ? show_keyboard_descriptor : nullptr,
                                    nullptr);
    if (n == 0) return false;
    if (!control_no_data(hcd, ep0, RT_DEVICE_OUT, REQ_SET_CONFIGURATION, config_value, 0)) return false;
    int done = 0;
    for (int i = 0; i < n; i++) {
        // The count moves only after full success, so a keyboard that fails halfway leaves a slot
        // that the next keyboard overwrites.
        int index = *keyboard_count;
        usb_endpoint &k = keyboards[index];
        k = usb_endpoint{};
        k.driver_word = ep0->driver_word;
        k.speed = ep0->speed;
        k.address = ep0->address;
        k.iface = found[i].iface;
        k.ep_num = found[i].ep_num;
        k.max_packet = found[i].max_packet;
        k.poll_interval = found[i].poll_interval;
        // A keyboard that cannot be set up ends the device's work; the
        // keyboards already completed stay in use.
        if (hcd->ops->setup_keyboard_endpoint && !hcd->ops->setup_keyboard_endpoint(hcd, &k, index)) break;
        // An idle rate of 0 asks the keyboard to report only when something changes, without
        // periodic repeats of the same report.
        if (!control_no_data(hcd, ep0, RT_CLASS_INTERFACE_OUT, HID_SET_IDLE, 0, k.iface)) break;
        // Protocol 0 is the HID boot protocol, whose fixed 8-byte report can be decoded without
        // reading the report descriptor.
        if (!control_no_data(hcd, ep0, RT_CLASS_INTERFACE_OUT, HID_SET_PROTOCOL, 0, k.iface)) break;
        print_usb_info(" Keyboard %04x:%04x found on port %i interface %i endpoint %i", dev.vendor, dev.product,
                       port, k.iface, k.ep_num);
        ++*keyboard_count;
        usb_keyboard_total++;
        done++;
    }
    return done > 0;
}

// Looks through the configurations for a drive interface, selects the one that has it, opens both
// bulk endpoints and records the drive. The global record is written only after both endpoints are
// ready, so a failure before that leaves usb_mass_storage_found unset.
bool set_up_drive(usb_hcd_entry *hcd, int port, const usb_endpoint *ep0, const device_info &dev)
{
    hcd_work_area *ws = hcd->ws;
    usb_drive_iface di = {};
    uint8_t config_value = 0;
    bool found = false;
    for (int index = 0; index < dev.num_configs && !found; index++) {
        // Configuration 0 is in desc_buf already.
        config_value = index == 0 ? ws->desc_buf[5] : read_config_descriptor(hcd, ep0, index);
        // A configuration that cannot be read ends the search; later indexes are not tried.
        if (config_value == 0 && index > 0) break;
        found = usb_find_drive_interface(ws->desc_buf, ws->desc_len, &di);
    }
    if (!found) return false;
    if (!control_no_data(hcd, ep0, RT_DEVICE_OUT, REQ_SET_CONFIGURATION, config_value, 0)) return false;
    // Selecting a configuration activates alternate setting 0 of each interface, so only another
    // setting has to be requested.
    if (di.alt_setting != 0) {
        if (!control_no_data(hcd, ep0, RT_INTERFACE_OUT, REQ_SET_INTERFACE, di.alt_setting, di.iface)) return false;
        usleep(1000);
    }
    usb_endpoint in = *ep0, out = *ep0;
    in.iface = out.iface = di.iface;
    in.ep_num = di.in_ep;
    in.max_packet = di.in_max_packet;
    out.ep_num = di.out_ep;
    out.max_packet = di.out_max_packet;
    in.poll_interval = out.poll_interval = 0;
    // Endpoint index is number * 2 + 1 for IN and number * 2 for OUT: IN endpoint 1 gives 3, OUT
    // endpoint 2 gives 4.
    if (!hcd->ops->setup_bulk_endpoint(hcd, &in, di.in_ep * 2 + 1, USB_DIR_IN)) return false;
    // The driver left this endpoint's word in desc_buf in little-endian order, so bytes 78 56 34
    // 12 become 0x12345678. It must be taken before the OUT endpoint is set up, which puts its own
    // word in the same place.
    in.driver_word = get_le16(ws->desc_buf) | (uint32_t)get_le16(ws->desc_buf + 2) << 16;
    if (!hcd->ops->setup_bulk_endpoint(hcd, &out, di.out_ep * 2, USB_DIR_OUT)) return false;
    out.driver_word = get_le16(ws->desc_buf) | (uint32_t)get_le16(ws->desc_buf + 2) << 16;

    usb_recorded_drive = usb_drive{};
    usb_recorded_drive.controller = hcd;
    usb_recorded_drive.ep0 = *ep0;
    usb_recorded_drive.bulk_in = in;
    usb_recorded_drive.bulk_out = out;
    usb_recorded_drive.tag = 1;
    usb_recorded_drive.sector_size = 512;
    usb_drive_index = (int)(hcd - usb_hcd_table);
    usb_mass_storage_found = true;
    // Cleared first, so a drive without a product string, or one whose string cannot be read,
    // keeps an empty name and not that of an earlier drive. The string is optional and its failure
    // does not reject the drive.
    usb_msd_name[0] = '\0';
    // 0x0409 is the language id for US English. The request asks for the whole buffer because the
    // string's length is not known beforehand.
    if (dev.i_product != 0 &&
        control_in_desc(hcd, ep0, RT_DEVICE_IN, REQ_GET_DESCRIPTOR, (uint16_t)(USB_DT_STRING << 8 | dev.i_product),
                        0x0409, USB_DESC_BUF_SIZE)) {
        usb_string_to_ascii(ws->desc_buf, USB_DESC_BUF_SIZE, usb_msd_name, sizeof usb_msd_name);
    }
    if (usb_msd_name[0]) {
        print_usb_info(" USB drive found on port %i (%s)", port, usb_msd_name);
    } else {
        print_usb_info(" USB drive found on port %i", port);
    }
    return true;
}

// --- controller search ---

// Walks the PCI capability list to the power-management capability and puts
// the function into D0.
void power_up(int bus, int dev, int func)
{
    if (!(pci_config_read16(bus, dev, func, PCI_STATUS) & PCI_STATUS_CAP_LIST)) return;
    int cap = pci_config_read8(bus, dev, func, PCI_CAP_PTR) & 0xFE;
    // 48 capabilities fill the whole space after the header: a longer walk
    // is a loop.
    for (int n = 0; n < 48 && cap >= 0x40; n++) {
        uint8_t id = pci_config_read8(bus, dev, func, cap);
        if (id == PCI_CAP_PM) {
            uint16_t pmcsr = pci_config_read16(bus, dev, func, cap + 4);
            // The low two bits are the power state, 0 being D0. Writing 0x8000 sets them to 0 and
            // clears the PME status bit, which is cleared by writing 1. The 10 ms pause is the
            // recovery time PCI requires after D3hot; a function already in D0 skips both.
            if (pmcsr & 3) {
                pci_config_write16(bus, dev, func, cap + 4, 0x8000);
                usleep(10000);
            }
            return;
        }
        cap = pci_config_read8(bus, dev, func, cap + 1) & 0xFE;
    }
}

// Tells a live register block from a dead one by its first 32-bit word. For OHCI that is the
// revision, where 0x10 and 0x110 both pass. EHCI and xHCI have the capability length in the low
// byte and the version in the upper half: 0x01000020 passes as length 0x20, version 1.00, while
// all ones or all zeros fail. UHCI never comes here because its registers are in I/O space.
bool registers_readable(uint8_t type, const reg_io &io)
{
    uint32_t v = reg_read32(io, 0);
    if (type == USB_HCD_OHCI) return v < 512 && ((v >> 4) & 0xF) == 1;
    uint8_t caplen = (uint8_t)v;
    return caplen != 0 && caplen != 0xFF && v >= 0x00900000 && v <= 0x01FFFFFF;
}

// Fills in the register fields of c only when the mapping succeeds, so a failed attempt leaves
// them as they were. prepare_controller may call it twice, and the second success replaces the
// first.
bool map_controller(found_hcd &c, uint32_t base, uint32_t size)
{
    uintptr_t virt = map_region(base, size, false);
    if (virt == 0) return false;
    c.phys_base = base;
    c.size = size;
    c.io = reg_io_mmio(virt);
    return true;
}

bool reset_controller(found_hcd &c)
{
    switch (c.type) {
    case USB_HCD_UHCI: return uhci_reset(c.bus, c.dev, c.func, c.io);
    case USB_HCD_OHCI: return ohci_reset(c.io);
    case USB_HCD_EHCI: return ehci_reset(c.bus, c.dev, c.func, c.io, c.size);
    case USB_HCD_XHCI: return xhci_reset(c.io, c.size);
    default: return false;
    }
}

bool probe_controller(found_hcd &c, usb_hcd_entry *entry)
{
    print_usb_info("Probing %s controller at %08x", TYPE_NAMES[c.type], c.phys_base);
    switch (c.type) {
    case USB_HCD_UHCI: return uhci_probe(c.io, entry);
    case USB_HCD_OHCI: return ohci_probe(c.io, entry);
    case USB_HCD_EHCI: return ehci_probe(c.io, c.size, entry);
    case USB_HCD_XHCI: return xhci_probe(c.io, c.size, entry);
    default: return false;
    }
}

// Sizes, maps, powers and resets one recorded controller; false drops it.
bool prepare_controller(found_hcd &c)
{
    int b = c.bus, d = c.dev, f = c.func;
    uint16_t vendor = pci_config_read16(b, d, f, PCI_VENDOR);
    uint16_t device = pci_config_read16(b, d, f, PCI_DEVICE);
    uint16_t command = pci_config_read16(b, d, f, PCI_COMMAND);
    // Decoding is switched off while the BAR is sized, since for a moment it holds all ones and
    // the function would otherwise claim a wrong address range. The saved command value is used
    // below to switch it on again.
    pci_config_write16(b, d, f, PCI_COMMAND, command & ~(PCI_CMD_IO | PCI_CMD_MEMORY));

    // A function left in a low-power state answers no register access, so
    // it is woken before anything reads its registers.
    power_up(b, d, f);

    int bar = c.type == USB_HCD_UHCI ? PCI_BAR4 : PCI_BAR0;
    uint32_t value = pci_config_read32(b, d, f, bar);
    // Standard BAR sizing: address bits that the device does not implement read back as 0. A
    // read-back of 0xFFFFF000 gives the size 0x1000. The original value is restored straight
    // after.
    pci_config_write32(b, d, f, bar, 0xFFFFFFFFu);
    uint32_t mask = pci_config_read32(b, d, f, bar);
    pci_config_write32(b, d, f, bar, value);
    bool io_space = value & 1;
    uint32_t base = value & ~0xFu;
    uint32_t size;
    if (io_space) {
        mask &= ~0x3u;
        // Such a decoder returns zeros in the upper half, which would make the size far too big. A
        // read-back of 0xFFE1 becomes 0xFFE0, then 0xFFFFFFE0, and so the size 0x20.
        if ((mask & 0xFFFF0000u) == 0) mask |= 0xFFFF0000u;   // a 16-bit I/O decoder
        size = (uint32_t)-(mask & ~0xFu);
    } else {
        size = (uint32_t)-(mask & ~0xFu);
    }
    // A 64-bit BAR placed above 4 GiB cannot be reached: treat it as
    // unassigned, so that it is given an address below 4 GiB.
    bool above_4g = !io_space && (value & 6) == 4 && pci_config_read32(b, d, f, bar + 4) != 0;

    // Decoding must be on again before registers_readable or any reset touches the registers, and
    // bus mastering lets the controller reach its structures in memory.
    pci_config_write16(b, d, f, PCI_COMMAND,
                       command | (io_space ? (PCI_CMD_IO | PCI_CMD_MASTER) : (PCI_CMD_MEMORY | PCI_CMD_MASTER)));
    print_usb_info("Found %s controller %04x:%04x at %08x size %08x in %s space", TYPE_NAMES[c.type], vendor, device,
                   base, size, io_space ? "I/O" : "Mem");

    // UHCI has its registers in I/O space and the other three types in memory space; the reset and
    // probe code of each driver relies on that.
    if (io_space != (c.type == USB_HCD_UHCI)) {
        print_usb_info(" Unsupported address mapping for this controller type");
        return false;
    }
    if (io_space) {
        c.phys_base = base;
        c.size = size;
        c.io = reg_io_port((uint16_t)base);
    } else {
        // A BAR that reads back without address bits gives size 0, and a size that is not a power
        // of two cannot come from a proper mask. Both are rejected before mapping.
        if (size == 0 || (size & (size - 1)) != 0) {
            print_usb_info(" Failed to map device into virtual memory");
            return false;
        }
        bool mapped = !above_4g && base != 0 && map_controller(c, base, size);
        if (!mapped && !above_4g && base != 0) {
            print_usb_info(" Failed to map device into virtual memory");
            return false;
        }
        // Reached with no mapping when the BAR was empty or above 4 GiB, or with a mapping whose
        // registers do not look right. Either way one new address is tried, and the check is
        // repeated there before the controller is accepted. The order of the test matters: c.io is
        // valid only if mapped is true.
        if (!mapped || !registers_readable(c.type, c.io)) {
            uint32_t fresh = pci_alloc_mmio(b, d, f, bar, size);
            if (fresh != 0 && map_controller(c, fresh, size) && registers_readable(c.type, c.io)) {
                print_usb_info(" BAR unusable, reallocated at %08x", fresh);
            } else {
                print_usb_info(" Controller registers unreadable, ignoring controller");
                return false;
            }
        }
    }
    return reset_controller(c);
}

// Fills out, which must have room for USB_MAX_FOUND_HCDS records, in bus, device, function order
// and returns the count. The scan stops early once the array is full.
int scan_pci(found_hcd *out)
{
    int n = 0;
    for (int bus = 0; bus < 256; bus++) {
        for (int dev = 0; dev < 32; dev++) {
            for (int func = 0; func < 8; func++) {
                // An absent function reads as 0xFFFF. Function 0 must exist on every device, so
                // its absence skips the device, while gaps among functions 1 to 7 are allowed.
                if (pci_config_read16(bus, dev, func, PCI_VENDOR) == 0xFFFF) {
                    if (func == 0) break;
                    continue;
                }
                uint16_t cls = pci_config_read16(bus, dev, func, PCI_CLASS);
                uint8_t prog_if = pci_config_read8(bus, dev, func, PCI_PROG_IF);
                // Interfaces 0x00, 0x10, 0x20 and 0x30 become types 0 to 3. The limit keeps out
                // other USB class functions such as 0xFE, a USB device, whose shifted value would
                // run past TYPE_NAMES.
                if (cls == PCI_CLASS_USB && prog_if <= 0x3F) {
                    out[n] = found_hcd{};
                    out[n].bus = (uint8_t)bus;
                    out[n].dev = (uint8_t)dev;
                    out[n].func = (uint8_t)func;
                    out[n].type = prog_if >> 4;
                    if (++n == USB_MAX_FOUND_HCDS) return n;
                }
                // Bit 7 of the header type marks a multi-function device. Without it functions 1
                // to 7 are not probed, because some devices answer for them with copies of
                // function 0.
                if (func == 0 && !(pci_config_read8(bus, dev, func, PCI_HEADER_TYPE) & 0x80)) break;
            }
        }
    }
    return n;
}

// Probes into the next free slot and counts it only on success with a work area present. After a
// failure the slot is cleared and reused by the next controller, so the table has no gaps.
void take_controller(found_hcd &c)
{
    if (usb_hcd_count >= USB_MAX_HCDS) return;
    usb_hcd_entry *entry = &usb_hcd_table[usb_hcd_count];
    *entry = usb_hcd_entry{};
    if (probe_controller(c, entry) && entry->ws != nullptr) {
        usb_hcd_count++;
    } else {
        *entry = usb_hcd_entry{};
    }
}

// The row for the next message. Once the screen is full it scrolls up by one line and gives the
// last row, so with 25 rows a stored row of 25 becomes 24. The caller stores row + 1 afterwards.
int next_message_row(void)
{
    int row = usb_print_row;
    if (row >= SCREEN_ROWS) {
        scroll_screen_region(0, 0, SCREEN_ROWS - 1, SCREEN_COLS - 1);
        row = SCREEN_ROWS - 1;
    }
    return row;
}

}  // namespace

// Looked up at each use through hcd_ops_ref, so the table addresses are computed by the running
// code and not read from stored data.
const hcd_ops *usb_driver_ops(uint8_t driver)
{
    switch (driver) {
    case USB_DRIVER_UHCI: return &uhci_ops;
    case USB_DRIVER_OHCI: return &ohci_ops;
    case USB_DRIVER_EHCI: return &ehci_ops;
    case USB_DRIVER_XHCI: return &xhci_ops;
    case USB_DRIVER_TEST: return usb_test_driver_ops ? usb_test_driver_ops : &NULL_OPS;
    default: return &NULL_OPS;
    }
}

void print_usb_info(const char *fmt, ...)
{
    if (usb_quiet) return;
    int row = next_message_row();
    va_list args;
    va_start(args, fmt);
    vprintf(row, usb_hub_depth, fmt, args);
    va_end(args);
    usb_print_row = row + 1;
}

bool wait_until_clr(const reg_io &io, uint32_t reg, uint32_t mask, uint32_t max_time_us)
{
    deadline d = deadline_after_us(max_time_us);
    for (;;) {
        if ((reg_read32(io, reg) & mask) == 0) return true;
        // One last read after the deadline: if the sleep ran past it, the bits may have changed
        // since the previous read, and that must not count as a timeout.
        if (deadline_expired(d)) return (reg_read32(io, reg) & mask) == 0;
        usleep(8);
    }
}

bool wait_until_set(const reg_io &io, uint32_t reg, uint32_t mask, uint32_t max_time_us)
{
    deadline d = deadline_after_us(max_time_us);
    for (;;) {
        if ((reg_read32(io, reg) & mask) == mask) return true;
        if (deadline_expired(d)) return (reg_read32(io, reg) & mask) == mask;
        usleep(8);
    }
}

// Builds the route of a device from its hub's route, one nibble per tier below the root port. Root
// port 3 gives 0x03000000; port 2 of the hub there gives 0x03000002; port 4 of a hub on that port
// gives 0x03000042.
uint32_t usb_route(const usb_hub_info *hub, int port)
{
    if (hub->tier == 0) return (uint32_t)(port & 0xFF) << 24;
    if (hub->tier > 5) return hub->route_string;
    // A nibble holds at most 15, so higher ports are recorded as 15 and do not spill into the next
    // tier's digit.
    uint32_t p = port < 15 ? (uint32_t)port : 15;
    return hub->route_string | p << (4 * (hub->tier - 1));
}

usb_tt usb_hs_parent(const usb_hub_info *hub, int port, int speed)
{
    usb_tt tt = {0, 0};
    if (hub->tier == 0 || hub->control_ep == nullptr) return tt;
    if (speed != USB_SPEED_LOW && speed != USB_SPEED_FULL) return tt;
    // A hub of high speed or above translates for its own slower devices, so the answer is that
    // hub and this port. Below a full-speed hub the translator is further up, and the values
    // stored when that hub was set up are passed on.
    if (hub->control_ep->speed >= USB_SPEED_HIGH) {
        tt.hub = hub->control_ep->address;
        tt.port = (uint8_t)port;
    } else {
        tt.hub = hub->tt_addr;
        tt.port = hub->tt_port;
    }
    return tt;
}

// Unlike control_in_desc this reads into the caller's buffer and does not clear it, so after a
// short answer the rest holds whatever was there before.
bool usb_get_descriptor(usb_hcd_entry *hcd, const usb_endpoint *ep0, uint16_t value, uint16_t index, void *buffer,
                        uint32_t length)
{
    usb_setup_packet s = setup_packet(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, value, index, (uint16_t)length);
    return hcd->ops->control_in(hcd, ep0, &s, buffer, length);
}

bool reset_usb_hub_port(usb_hcd_entry *hcd, const usb_hub_info *hub, int port)
{
    // Root ports have no hub to send requests to; the controller driver resets them through its
    // own registers.
    if (hub->tier == 0 || hub->control_ep == nullptr) return hcd->ops->reset_port(hcd, port);
    if (!control_no_data(hcd, hub->control_ep, RT_PORT_OUT, REQ_SET_FEATURE, PORT_FEAT_RESET, (uint16_t)port)) {
        return false;
    }
    // The hub clears the reset bit itself when the reset is done. It is polled about once per
    // millisecond, up to 199 times, and a failed status read ends the wait at once. The 10 ms
    // after success are the recovery time before the device must answer. Each poll overwrites
    // desc_buf.
    for (int i = 0; i < 199; i++) {
        usleep(1000);
        uint16_t status;
        if (!hub_port_status(hcd, hub, port, &status)) return false;
        if (!(status & PORT_RESETTING)) {
            usleep(10000);
            return true;
        }
    }
    return false;
}

bool assign_usb_address(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                        usb_endpoint *ep0)
{
    // The address field of USB has 7 bits and 0 belongs to devices not yet addressed, so 1 to 127
    // are usable. A running count that has gone past 127 fails here.
    if (id < 1 || id > USB_MAX_DEVICE_ID) return false;
    int mps = speed_max_packet0(speed);
    if (mps == 0) return false;
    ep0->speed = (uint8_t)speed;
    ep0->address = 0;
    ep0->iface = 0;
    ep0->ep_num = 0;
    ep0->max_packet = (uint16_t)mps;
    ep0->poll_interval = 0;

    // The first 8 bytes reach just as far as bMaxPacketSize0 at offset 7 and fit in one packet of
    // any permitted size. They settle the packet size before longer transfers. High and SuperSpeed
    // devices skip this step unless the option asks for it.
    if (speed == USB_SPEED_LOW || speed == USB_SPEED_FULL || (usb_init_options & USB_OPT_EARLY_8)) {
        if (!read_device_descriptor(hcd, hub, port, ep0, 8)) return false;
        uint8_t v = hcd->ws->desc_buf[7];
        if (!usb_max_packet0_valid(speed, v)) return false;
        // SuperSpeed devices give the size as a power of two, so 9 means 1 << 9 = 512; the others
        // give it in bytes.
        ep0->max_packet = speed == USB_SPEED_SUPER ? (uint16_t)(1u << v) : v;
        if ((usb_init_options & USB_OPT_RESET_AFTER_8) && !reset_usb_hub_port(hcd, hub, port)) return false;
    }
    if (!control_no_data(hcd, ep0, RT_DEVICE_OUT, REQ_SET_ADDRESS, (uint16_t)id, 0)) return false;
    // Changed only after the request has succeeded, because SET_ADDRESS itself still goes to
    // address 0. The device then gets 3 ms, where USB allows it 2 ms, before it must answer at the
    // new address.
    ep0->address = (uint8_t)id;
    usleep(3000);
    if (!read_device_descriptor(hcd, hub, port, ep0, sizeof(usb_device_descriptor))) return false;
    hcd->ws->desc_len = sizeof(usb_device_descriptor);
    return true;
}

bool find_attached_usb_keyboards(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                                 int *device_count, usb_endpoint *keyboards, int keyboard_limit,
                                 int *keyboard_count)
{
    hcd_work_area *ws = hcd->ws;
    usb_endpoint ep0 = {};
    // The driver's operation must fill ep0 and leave the full device descriptor in desc_buf, as
    // assign_usb_address does; the fields below are read straight from there.
    if (!hcd->ops->set_device_address(hcd, hub, port, speed, id, &ep0)) return false;
    const usb_device_descriptor *dd = (const usb_device_descriptor *)ws->desc_buf;
    device_info dev;
    dev.device_class = dd->bDeviceClass;
    dev.vendor = get_le16(ws->desc_buf + 8);
    dev.product = get_le16(ws->desc_buf + 10);
    dev.i_product = dd->iProduct;
    dev.num_configs = dd->bNumConfigurations;

    uint8_t config_value = read_config_descriptor(hcd, &ep0, 0);
    if (config_value == 0) return false;

    if (dev.device_class == USB_CLASS_HUB) {
        return set_up_hub(hcd, hub, port, &ep0, dev, config_value, device_count, keyboards, keyboard_limit,
                          keyboard_count);
    }
    // Keyboards come first, so a device offering both a keyboard and a drive interface is used as
    // a keyboard only. The drive is tried when no keyboard was completed, none is recorded yet and
    // the driver has bulk operations.
    if (set_up_keyboards(hcd, port, &ep0, dev, config_value, keyboards, keyboard_limit, keyboard_count)) {
        return true;
    }
    if (!usb_mass_storage_found && hcd->ops->setup_bulk_endpoint && hcd->ops->bulk_transfer) {
        return set_up_drive(hcd, port, &ep0, dev);
    }
    return false;
}

bool usb_hcd_available(void) { return usb_hcd_count > 0; }

void find_usb_keyboards(bool wait_if_absent)
{
    clear_screen();
    usb_print_row = 0;
    usb_hub_depth = 0;
    print_usb_info("Scanning for USB keyboards & Mass Storage Devices...");

    // The quirk handler runs before the PCI scan, so whatever it changes is in place when the
    // controllers are looked up and reset.
    if ((quirk.flags & QUIRK_BEFORE_USB) && quirk.process) quirk.process();

    found_hcd found[USB_MAX_FOUND_HCDS];
    int n = scan_pci(found);
    // All controllers are powered up and reset before the first is probed. Those that fail stay in
    // the array but are marked unusable, and the loops below skip them.
    for (int i = 0; i < n; i++) found[i].usable = prepare_controller(found[i]);

    usb_hcd_count = 0;
    for (int i = 0; i < USB_MAX_HCDS; i++) usb_hcd_table[i] = usb_hcd_entry{};
    // EHCI first, so that the low- and full-speed devices it hands over are
    // on the companion controllers by the time those are probed.
    for (int i = 0; i < n; i++) {
        if (found[i].type != USB_HCD_EHCI) continue;
        if (found[i].usable && !(usb_init_options & USB_OPT_NO_EHCI)) take_controller(found[i]);
        // Cleared for each EHCI controller, probed or not, so the second loop takes only the other
        // types. With USB_OPT_NO_EHCI the controller has been reset but gets no table entry.
        found[i].usable = false;
    }
    for (int i = 0; i < n; i++) {
        if (found[i].usable) take_controller(found[i]);
    }

    if (usb_init_options & USB_OPT_DEBUG) {
        print_usb_info("Press any key to continue...");
        while (get_key() == 0) usleep(1000);
    } else if (wait_if_absent && usb_keyboard_total == 0) {
        int row = next_message_row();
        for (int s = 10; s >= 1; s--) {
            // The singular is padded with a space so that the line keeps its width, and the final
            // blank covers the last letter left over when 10 becomes 9.
            printf(row, 0, "No USB keyboards found. Continuing in %i second%c ", s, s == 1 ? ' ' : 's');
            sleep(1);
        }
        usb_print_row = row + 1;
    }
}
