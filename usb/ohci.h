// OHCI host controller driver (USB 1.1, memory-mapped): low- and full-speed
// keyboards only, including those an EHCI controller hands over. A
// controller without keyboards is put back into its reset state.
#pragma once

#include "platform/regs.h"
#include "usb/usb.h"

extern const hcd_ops ohci_ops;

// Takes the controller from the firmware (SMM ownership change) and resets
// it, keeping its frame interval.
bool ohci_reset(const reg_io &io);
// Starts the controller and enumerates its root ports; true when at least
// one keyboard was found (the controller then keeps running).
bool ohci_probe(const reg_io &io, usb_hcd_entry *entry);
