// UHCI host controller driver (USB 1.1, I/O ports): low- and full-speed
// keyboards only, including those an EHCI controller hands over. A
// controller without keyboards is stopped and given back.
#pragma once

#include "platform/regs.h"
#include "usb/usb.h"

extern const hcd_ops uhci_ops;

// Turns off the firmware's legacy keyboard emulation (PCI configuration
// space), then halts and resets the controller.
bool uhci_reset(int bus, int dev, int func, const reg_io &io);
// Starts the controller and enumerates its root ports; true when at least
// one keyboard was found (the controller then keeps running).
bool uhci_probe(const reg_io &io, usb_hcd_entry *entry);
