// USB core: the controller-independent layer. It finds the host controllers
// on the PCI bus, sizes, maps and resets them, hands each to the driver of
// its type, and enumerates devices for all drivers alike: addresses,
// descriptors, hubs (recursively), HID boot keyboards and the recognition of
// a bulk-only mass-storage drive. Everything is polled.
//
// Drivers and the core meet through `hcd_ops`, one constant table of
// operations per driver family, with null where a driver lacks an
// operation:
//
//     const hcd_ops xhci_ops = {xhci_reset_port, xhci_new_device_slot, ...};
//     if (hcd->ops->new_device_slot) id = hcd->ops->new_device_slot(hcd);
//
// Each controller's memory (its `hcd_work_area`, rings, queue heads and
// transfer descriptors) comes from platform/dma.h and starts with the common
// header below, which the core and the keyboard layer use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/regs.h"

constexpr int USB_MAX_HCDS = 8;          // entries of usb_hcd_table
constexpr int USB_MAX_FOUND_HCDS = 16;   // controllers the PCI scan records
constexpr int USB_MAX_KEYBOARDS = 8;     // keyboards per controller
constexpr int USB_DESC_BUF_SIZE = 512;
constexpr int USB_MAX_DEVICE_ID = 127;
// Hubs below the root hub that enumeration descends into (USB allows five).
constexpr int USB_MAX_HUB_TIER = 5;

// Device speeds, as kept in usb_endpoint::speed.
enum : uint8_t {
    USB_SPEED_NONE = 0,
    USB_SPEED_LOW = 1,
    USB_SPEED_FULL = 2,
    USB_SPEED_HIGH = 3,
    USB_SPEED_SUPER = 4,
};

// Controller types, the PCI programming interface >> 4.
enum : uint8_t {
    USB_HCD_UHCI = 0,
    USB_HCD_OHCI = 1,
    USB_HCD_EHCI = 2,
    USB_HCD_XHCI = 3,
};

// --- Standard layouts (USB 2.0 chapter 9, hub class chapter 11, HID) ---

struct __attribute__((packed)) usb_setup_packet {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};
static_assert(sizeof(usb_setup_packet) == 8);
static_assert(__builtin_offsetof(usb_setup_packet, wValue) == 2);
static_assert(__builtin_offsetof(usb_setup_packet, wIndex) == 4);
static_assert(__builtin_offsetof(usb_setup_packet, wLength) == 6);

struct __attribute__((packed)) usb_device_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
};
static_assert(sizeof(usb_device_descriptor) == 18);
static_assert(__builtin_offsetof(usb_device_descriptor, bMaxPacketSize0) == 7);
static_assert(__builtin_offsetof(usb_device_descriptor, idVendor) == 8);
static_assert(__builtin_offsetof(usb_device_descriptor, iProduct) == 15);
static_assert(__builtin_offsetof(usb_device_descriptor, bNumConfigurations) == 17);

struct __attribute__((packed)) usb_config_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;
};
static_assert(sizeof(usb_config_descriptor) == 9);
static_assert(__builtin_offsetof(usb_config_descriptor, bConfigurationValue) == 5);

struct __attribute__((packed)) usb_interface_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
};
static_assert(sizeof(usb_interface_descriptor) == 9);
static_assert(__builtin_offsetof(usb_interface_descriptor, bInterfaceClass) == 5);

struct __attribute__((packed)) usb_endpoint_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
};
static_assert(sizeof(usb_endpoint_descriptor) == 7);
static_assert(__builtin_offsetof(usb_endpoint_descriptor, wMaxPacketSize) == 4);
static_assert(__builtin_offsetof(usb_endpoint_descriptor, bInterval) == 6);

// The fixed part of a USB 2.0 hub descriptor (type 0x29).
struct __attribute__((packed)) usb_hub_descriptor {
    uint8_t bDescLength;
    uint8_t bDescriptorType;
    uint8_t bNbrPorts;
    uint16_t wHubCharacteristics;
    uint8_t bPwrOn2PwrGood;
    uint8_t bHubContrCurrent;
};
static_assert(sizeof(usb_hub_descriptor) == 7);
static_assert(__builtin_offsetof(usb_hub_descriptor, wHubCharacteristics) == 3);
static_assert(__builtin_offsetof(usb_hub_descriptor, bPwrOn2PwrGood) == 5);

// A SuperSpeed hub's descriptor (type 0x2A): the same first seven bytes,
// then its latencies and one bitmap of removable ports; no transaction
// translator.
struct __attribute__((packed)) usb_ss_hub_descriptor {
    usb_hub_descriptor hub;
    uint8_t bHubHdrDecLat;
    uint16_t wHubDelay;
    uint16_t DeviceRemovable;
};
static_assert(sizeof(usb_ss_hub_descriptor) == 12);

enum : uint8_t {
    USB_DT_DEVICE = 1,
    USB_DT_CONFIG = 2,
    USB_DT_STRING = 3,
    USB_DT_INTERFACE = 4,
    USB_DT_ENDPOINT = 5,
    USB_DT_HUB = 0x29,
    USB_DT_SS_HUB = 0x2A,   // the hub descriptor of a SuperSpeed hub (USB 3.2 10.15.2.1)
};

enum : uint8_t {
    USB_CLASS_HID = 3,
    USB_CLASS_MASS_STORAGE = 8,
    USB_CLASS_HUB = 9,
};

// --- The core's records ---

// One endpoint: endpoint 0 of every device, keyboard and hub interrupt
// endpoints, drive bulk endpoints.
struct usb_endpoint {
    // Reserved for the controller driver and copied from endpoint 0 into the
    // device's other endpoints (EHCI: transaction-translator hub address in
    // the low byte and its port in the next; xHCI: the bus address of the
    // endpoint's transfer ring).
    uint32_t driver_word;
    uint8_t speed;           // USB_SPEED_*
    uint8_t address;         // USB address (xHCI: slot id)
    uint8_t iface;           // interface the endpoint belongs to
    uint8_t ep_num;          // 0..15
    uint16_t max_packet;
    uint8_t poll_interval;   // bInterval of the endpoint descriptor
    uint8_t reserved;
};
static_assert(sizeof(usb_endpoint) == 12);

// A hub as enumeration sees it; the root hub is a record of all zeros.
struct usb_hub_info {
    const usb_endpoint *control_ep;   // the hub's endpoint 0 (null for the root hub)
    uint32_t route_string;            // bits 19..0 port per tier, bits 31..24 root port
    uint8_t tier;                     // 0 root hub, 1 a hub on a root port, ...
    uint8_t port_count;               // bNbrPorts
    uint8_t power_switching;          // wHubCharacteristics bits 1..0
    uint8_t power_on_delay;           // bPwrOn2PwrGood, units of 2 ms
    uint8_t tt_addr, tt_port;         // high-speed hub and port above this hub
    uint8_t flags;                    // USB_HUB_KEEP_FAILED_PORTS
    uint8_t tt_think_time;            // wHubCharacteristics bits 6..5 (high-speed hubs)
};

enum : uint8_t {
    USB_HUB_KEEP_FAILED_PORTS = 0x01,   // do not disable a port whose device failed
};

// Transaction translator of a low- or full-speed device: the high-speed hub
// (device id) and its port, or (0, 0).
struct usb_tt {
    uint8_t hub;
    uint8_t port;
};

// The common first part of every driver's work area.
struct hcd_work_area {
    uint8_t desc_buf[USB_DESC_BUF_SIZE];   // descriptors read with control_in (DMA target)
    uint32_t desc_len;                     // length of the descriptor last read into desc_buf
    uint8_t kbd_ring[8];                   // new key codes (HID usage ids)
    int8_t kbd_head;                       // ring write index
    int8_t kbd_tail;                       // ring read index
};

struct usb_hcd_entry;

// A driver family's operations, in this slot order. `controller` is the
// entry the operation works on.
struct hcd_ops {
    bool (*reset_port)(usb_hcd_entry *hcd, int port);   // root port, from 1
    int (*new_device_slot)(usb_hcd_entry *hcd);         // device id, 0 on failure
    void (*drop_device_slot)(usb_hcd_entry *hcd, int id);
    bool (*set_device_address)(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                               usb_endpoint *ep0);
    // The hub's interrupt endpoint record (its address is the hub's id).
    bool (*setup_hub_endpoint)(usb_hcd_entry *hcd, const usb_endpoint *ep, const usb_hub_info *hub);
    bool (*setup_keyboard_endpoint)(usb_hcd_entry *hcd, const usb_endpoint *kbd, int index);
    bool (*control_no_data)(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup);
    bool (*control_in)(usb_hcd_entry *hcd, const usb_endpoint *ep0, const usb_setup_packet *setup, void *buffer,
                       uint32_t length);
    void (*poll_keys)(usb_hcd_entry *hcd);
    void (*rearm_keys)(usb_hcd_entry *hcd);
    // Endpoint index: endpoint number x 2 + 1 for IN, x 2 for OUT. Direction:
    // USB_DIR_IN or USB_DIR_OUT. On success the endpoint's driver word is
    // left in the first four bytes of desc_buf.
    bool (*setup_bulk_endpoint)(usb_hcd_entry *hcd, usb_endpoint *ep, int ep_index, int direction);
    // Buffers must come from dma_alloc.
    bool (*bulk_transfer)(usb_hcd_entry *hcd, usb_endpoint *ep, void *buffer, uint32_t length, int direction);
    bool (*reset_endpoint)(usb_hcd_entry *hcd, usb_endpoint *ep, int ep_index);
    bool (*rescan_for_drive)(usb_hcd_entry *hcd);
};

enum : int {
    USB_DIR_IN = 0,
    USB_DIR_OUT = 1,
};

// The drivers the core knows; an entry names its driver by this index, so
// that the operations it reaches stay valid when the program moves itself
// (a pointer stored at run time would keep the old image's address).
enum : uint8_t {
    USB_DRIVER_NONE = 0,
    USB_DRIVER_UHCI,
    USB_DRIVER_OHCI,
    USB_DRIVER_EHCI,
    USB_DRIVER_XHCI,
    USB_DRIVER_TEST,   // host tests install their own operations here
    USB_DRIVER_COUNT,
};

// The operations of a driver index; the null table for unknown ones.
const hcd_ops *usb_driver_ops(uint8_t driver);

// Used like a pointer to the entry's hcd_ops (entry->ops->poll_keys(entry)).
struct hcd_ops_ref {
    uint8_t driver;
    const hcd_ops *operator->() const { return usb_driver_ops(driver); }
    const hcd_ops &operator*() const { return *usb_driver_ops(driver); }
};

// One probed controller.
struct usb_hcd_entry {
    hcd_ops_ref ops;     // the driver's operations
    hcd_work_area *ws;   // the driver's memory block, null when unused
};

extern usb_hcd_entry usb_hcd_table[USB_MAX_HCDS];
extern int usb_hcd_count;   // entries in use

// A recognised bulk-only mass-storage drive (SCSI transparent command set).
// Enumeration records one; the mass-storage layer works on copies of it.
struct usb_drive {
    usb_hcd_entry *controller;   // refreshed from usb_drive_index by whoever hands out a copy
    usb_endpoint ep0;
    usb_endpoint bulk_in;
    usb_endpoint bulk_out;
    uint32_t tag;                // tag of the next command block wrapper; 1 when recorded
    uint64_t num_sectors;
    uint32_t sector_size;
    bool use16;
};

extern usb_drive usb_recorded_drive;
extern bool usb_mass_storage_found;
extern int usb_drive_index;        // usb_hcd_table index of the drive's controller, -1 when none
extern char usb_msd_name[64];      // product string of the drive, "" when it has none

// Start-up messages and their state.
extern int usb_print_row;          // row of the next message
extern int usb_hub_depth;          // hubs above the device being enumerated (the message column)
extern bool usb_quiet;             // suppress messages (drive rescans)
extern int usb_keyboard_total;     // keyboards found on all controllers

// --- Interfaces ---

// The start-up scan: every controller found, reset and probed, keyboards
// armed. With wait_if_absent and no keyboard found, a 10 s countdown.
void find_usb_keyboards(bool wait_if_absent);

// Enumerates the device on one port of `hub` (the root hub: all zeros) and
// sets up what it finds: keyboards (into keyboards[*keyboard_count..
// keyboard_limit - 1]), hubs and the ports behind them, or a drive. True when
// something was set up.
bool find_attached_usb_keyboards(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                                 int *device_count, usb_endpoint *keyboards, int keyboard_limit,
                                 int *keyboard_count);

// The standard address assignment (set_device_address of UHCI and OHCI):
// fills endpoint 0, reads the device descriptor into desc_buf.
bool assign_usb_address(usb_hcd_entry *hcd, const usb_hub_info *hub, int port, int speed, int id,
                        usb_endpoint *ep0);

// A port reset on the root hub (through the driver) or on a hub.
bool reset_usb_hub_port(usb_hcd_entry *hcd, const usb_hub_info *hub, int port);

uint32_t usb_route(const usb_hub_info *hub, int port);
usb_tt usb_hs_parent(const usb_hub_info *hub, int port, int speed);

// Poll a 32-bit register every 8 us until all bits of mask are clear (set);
// false when max_time_us passes first.
bool wait_until_clr(const reg_io &io, uint32_t reg, uint32_t mask, uint32_t max_time_us);
bool wait_until_set(const reg_io &io, uint32_t reg, uint32_t mask, uint32_t max_time_us);

// A start-up message at (usb_print_row, usb_hub_depth); nothing when quiet.
void print_usb_info(const char *fmt, ...);

// At least one controller was probed (the menu offers saving then).
bool usb_hcd_available(void);

// Standard requests the core and the drivers share.
bool usb_get_descriptor(usb_hcd_entry *hcd, const usb_endpoint *ep0, uint16_t value, uint16_t index, void *buffer,
                        uint32_t length);

// --- Keyboards (usb/keyboard.cpp) ---

// Takes one completed boot report: new presses go into the controller's
// ring. True when the driver should keep `report` as the previous report.
bool process_usb_keyboard_report(usb_hcd_entry *hcd, const uint8_t *report, const uint8_t *previous);
// The next key (HID usage id) from any keyboard, or 0.
uint8_t get_usb_keycode(void);
// Lets drivers that take keyboard completions aside during other transfers
// (xHCI) process them and queue the next reports.
void usb_rearm_keyboards(void);
