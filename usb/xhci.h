// xHCI host controller driver (USB 3): the only driver that allocates device
// slots and configures hub and keyboard endpoints in the controller. It
// keeps its controller running even with nothing attached, so that a drive
// plugged in later is found by rescan_for_drive.
#pragma once

#include "platform/regs.h"
#include "usb/usb.h"

extern const hcd_ops xhci_ops;

// `io` is the mapped register block of mmio_size bytes; nothing outside it
// is touched, whatever the registers claim.

// Firmware hand-over (USB legacy support), halt and reset.
bool xhci_reset(const reg_io &io, uint32_t mmio_size);
// Starts the controller and enumerates its root ports; true whenever the
// controller runs, even with nothing attached.
bool xhci_probe(const reg_io &io, uint32_t mmio_size, usb_hcd_entry *entry);
