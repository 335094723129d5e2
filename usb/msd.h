// USB mass storage: sector reads and writes on a bulk-only drive (SCSI
// transparent command set, USB Mass Storage Class Bulk-Only Transport 1.0),
// logical unit 0, through the bulk operations of its controller's driver.
//
// Enumeration (usb/usb.cpp) records one drive; the report works on a copy
// handed out by find_usb_mass_storage, which msd_init completes with the
// drive's capacity. Sector buffers must come from dma_alloc.
#pragma once

#include <stdint.h>

#include "usb/usb.h"

// The last command failed in a way that left sense data to collect.
extern bool msd_sense_pending;

// A copy of the recorded drive, or false when none is recorded.
bool find_usb_mass_storage(usb_drive *drive);

// Forgets the recorded drive.
void usb_forget_msd(void);

// Checks that the recorded drive still answers, else looks for a drive on
// every controller that can rescan; true when one is recorded afterwards.
bool usb_scan_for_msd(void);

// Waits for the drive to be ready and reads its capacity. Takes a little
// DMA memory for the command and status blocks, given back with the caller's
// dma_rewind. False for a drive that never gets ready or whose sector size
// is not 512, 1024, 2048 or 4096.
bool msd_init(usb_drive *drive);

// `count` sectors at LBA (lba_high << 32 | lba) into or from `buffer`
// (count x sector_size bytes of DMA memory). With 10-byte commands the
// count must fit 16 bits.
bool msd_read_sectors(usb_drive *drive, uint32_t lba, uint32_t lba_high, uint32_t count, void *buffer);
bool msd_write_sectors(usb_drive *drive, uint32_t lba, uint32_t lba_high, uint32_t count, const void *buffer);
