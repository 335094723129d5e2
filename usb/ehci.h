// EHCI host controller driver (USB 2.0 high speed). Low- and full-speed
// devices on its root ports are handed to the companion UHCI/OHCI
// controllers, which the core probes afterwards.
#pragma once

#include "platform/regs.h"
#include "usb/usb.h"

extern const hcd_ops ehci_ops;

// Firmware hand-over (USB legacy support in PCI configuration space), halt
// and reset. On failure all ports go to the companions.
bool ehci_reset(int bus, int dev, int func, const reg_io &io, uint32_t mmio_size);
// Starts the controller and enumerates its high-speed devices; true
// whenever the controller runs, even with nothing attached.
bool ehci_probe(const reg_io &io, uint32_t mmio_size, usb_hcd_entry *entry);
