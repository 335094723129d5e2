// USB mass storage over the Bulk-Only Transport.
//
// Each command is a Command Block Wrapper on bulk OUT, an optional data
// stage, and a Command Status Wrapper on bulk IN (BOT 1.0 5.1-5.3). A
// transport failure (a wrapper that does not go out, a status that does not
// come back or does not match) gets the class's reset recovery (BOT 5.3.4); a
// failed command gets REQUEST SENSE, whose data is not used, and a retry.
#include "usb/msd.h"

#include "lib/bytes.h"
#include "platform/dma.h"
#include "platform/timers.h"

bool msd_sense_pending = false;

namespace {

constexpr uint32_t CBW_SIGNATURE = 0x43425355;   // "USBC"
constexpr uint32_t CSW_SIGNATURE = 0x53425355;   // "USBS"
constexpr uint32_t CBW_LENGTH = 31;
constexpr uint32_t CSW_LENGTH = 13;
constexpr uint8_t CBW_FLAG_IN = 0x80;
constexpr uint8_t CSW_PASSED = 0;
constexpr uint8_t CSW_PHASE_ERROR = 2;

constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00;
constexpr uint8_t SCSI_REQUEST_SENSE = 0x03;
constexpr uint8_t SCSI_READ_CAPACITY10 = 0x25;
constexpr uint8_t SCSI_READ10 = 0x28;
constexpr uint8_t SCSI_WRITE10 = 0x2A;
constexpr uint8_t SCSI_READ16 = 0x88;
constexpr uint8_t SCSI_WRITE16 = 0x8A;
constexpr uint8_t SCSI_SERVICE_ACTION_IN16 = 0x9E;
constexpr uint8_t SA_READ_CAPACITY16 = 0x10;

constexpr uint32_t SENSE_LENGTH = 18;
constexpr uint32_t CAPACITY10_LENGTH = 8;
constexpr uint32_t CAPACITY16_LENGTH = 32;

constexpr int COMMAND_ATTEMPTS = 3;
constexpr int READY_ATTEMPTS = 5;
constexpr uint32_t READY_WAIT_US = 500000;
constexpr uint32_t RETRY_WAIT_US = 20000;
constexpr uint32_t RESET_WAIT_US = 10000;

// Requests of the class and of chapter 9.
constexpr uint8_t REQ_CLEAR_FEATURE = 0x01;
constexpr uint8_t REQ_GET_DESCRIPTOR = 0x06;
constexpr uint8_t REQ_BOT_RESET = 0xFF;
constexpr uint8_t RT_ENDPOINT = 0x02;
constexpr uint8_t RT_CLASS_INTERFACE = 0x21;
constexpr uint8_t RT_DEVICE_IN = 0x80;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;

// DMA memory of the commands: the wrapper, the status and the small data
// answers (sense, capacity). Taken by msd_init.
struct msd_io_area {
    uint8_t cbw[32];
    uint8_t csw[16];
    uint8_t data[32];
};
msd_io_area *msd_io = nullptr;

// The drive no longer answers on its control pipe (pulled out): every
// later command fails at once instead of waiting out the transfer time
// limits of each retry. Cleared by msd_init.
bool msd_drive_lost = false;

usb_setup_packet setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    return usb_setup_packet{type, request, value, index, length};
}

// CLEAR_FEATURE(ENDPOINT_HALT) on one bulk endpoint, and the driver's own
// reset of that endpoint when it has one.
bool msd_clear_halt(usb_drive *d, usb_endpoint *ep, bool in)
{
    usb_hcd_entry *hcd = d->controller;
    usb_setup_packet s = setup(RT_ENDPOINT, REQ_CLEAR_FEATURE, FEATURE_ENDPOINT_HALT,
                               (uint16_t)(ep->ep_num | (in ? 0x80 : 0)), 0);
    bool ok = hcd->ops->control_no_data(hcd, &d->ep0, &s);
    if (hcd->ops->reset_endpoint) hcd->ops->reset_endpoint(hcd, ep, ep->ep_num * 2 + (in ? 1 : 0));
    return ok;
}

// Bulk-Only Mass Storage Reset, then both bulk endpoints out of halt.
void msd_reset_recovery(usb_drive *d)
{
    usb_hcd_entry *hcd = d->controller;
    usb_setup_packet s = setup(RT_CLASS_INTERFACE, REQ_BOT_RESET, 0, d->bulk_in.iface, 0);
    if (!hcd->ops->control_no_data(hcd, &d->ep0, &s)) {
        msd_drive_lost = true;
        return;
    }
    usleep(RESET_WAIT_US);
    msd_clear_halt(d, &d->bulk_in, true);
    msd_clear_halt(d, &d->bulk_out, false);
}

// One command through the three stages. `whole`: a passed status must also
// say all the data was transferred (sector reads and writes).
bool msd_bot_command(usb_drive *d, const uint8_t *cb, uint8_t cb_len, uint32_t length, void *buffer, bool in,
                     bool whole = false)
{
    msd_sense_pending = false;
    if (msd_io == nullptr || d->controller == nullptr || msd_drive_lost) return false;
    usb_hcd_entry *hcd = d->controller;
    if (hcd->ops->bulk_transfer == nullptr) return false;

    uint8_t *cbw = msd_io->cbw;
    for (uint32_t i = 0; i < sizeof msd_io->cbw; i++) cbw[i] = 0;
    uint32_t tag = d->tag++;
    put_le32(cbw, CBW_SIGNATURE);
    put_le32(cbw + 4, tag);
    put_le32(cbw + 8, buffer != nullptr ? length : 0);
    cbw[12] = in && length != 0 ? CBW_FLAG_IN : 0;
    cbw[13] = 0;   // LUN 0
    cbw[14] = cb_len;
    for (uint8_t i = 0; i < cb_len && i < 16; i++) cbw[15 + i] = cb[i];
    if (!hcd->ops->bulk_transfer(hcd, &d->bulk_out, cbw, CBW_LENGTH, USB_DIR_OUT)) {
        msd_reset_recovery(d);
        return false;
    }

    bool data_ok = true;
    if (length != 0 && buffer != nullptr) {
        usb_endpoint *ep = in ? &d->bulk_in : &d->bulk_out;
        if (!hcd->ops->bulk_transfer(hcd, ep, buffer, length, in ? USB_DIR_IN : USB_DIR_OUT)) {
            msd_clear_halt(d, ep, in);
            data_ok = false;
        }
    }

    uint8_t *csw = msd_io->csw;
    for (uint32_t i = 0; i < CSW_LENGTH; i++) csw[i] = 0;
    if (!hcd->ops->bulk_transfer(hcd, &d->bulk_in, csw, CSW_LENGTH, USB_DIR_IN)) {
        if (!msd_clear_halt(d, &d->bulk_in, true) ||
            !hcd->ops->bulk_transfer(hcd, &d->bulk_in, csw, CSW_LENGTH, USB_DIR_IN)) {
            msd_reset_recovery(d);
            return false;
        }
    }
    uint8_t status = csw[12];
    if (get_le32(csw) != CSW_SIGNATURE || get_le32(csw + 4) != tag || status == CSW_PHASE_ERROR) {
        msd_reset_recovery(d);
        return false;
    }
    // A drive that passes a sector command but reports data left over has
    // not read or written all of it.
    bool residue_ok = !whole || get_le32(csw + 8) == 0;
    if (status == CSW_PASSED && data_ok && residue_ok) return true;
    msd_sense_pending = true;
    return false;
}

bool msd_request_sense(usb_drive *d)
{
    const uint8_t cb[6] = {SCSI_REQUEST_SENSE, 0, 0, 0, SENSE_LENGTH, 0};
    return msd_bot_command(d, cb, sizeof cb, SENSE_LENGTH, msd_io->data, true);
}

// A command with up to three attempts, REQUEST SENSE after a failed one.
bool msd_command(usb_drive *d, const uint8_t *cb, uint8_t cb_len, uint32_t length, void *buffer, bool in,
                 bool whole = false)
{
    for (int attempt = 0; attempt < COMMAND_ATTEMPTS && !msd_drive_lost; attempt++) {
        if (msd_bot_command(d, cb, cb_len, length, buffer, in, whole)) return true;
        if (msd_sense_pending) msd_request_sense(d);
        usleep(RETRY_WAIT_US);
    }
    return false;
}

bool valid_sector_size(uint32_t size)
{
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}

bool msd_sectors(usb_drive *d, uint32_t lba, uint32_t lba_high, uint32_t count, void *buffer, bool write)
{
    if (count == 0 || buffer == nullptr || d->sector_size == 0) return false;
    uint64_t length = (uint64_t)count * d->sector_size;
    if (length > 0xFFFFFFFFu) return false;
    uint8_t cb[16] = {};
    uint8_t len;
    if (d->use16 || lba_high != 0) {
        cb[0] = write ? SCSI_WRITE16 : SCSI_READ16;
        put_be32(cb + 2, lba_high);
        put_be32(cb + 6, lba);
        put_be32(cb + 10, count);
        len = 16;
    } else {
        if (count > 0xFFFF) return false;
        cb[0] = write ? SCSI_WRITE10 : SCSI_READ10;
        put_be32(cb + 2, lba);
        cb[7] = (uint8_t)(count >> 8);
        cb[8] = (uint8_t)count;
        len = 10;
    }
    return msd_command(d, cb, len, (uint32_t)length, buffer, !write, true);
}

}  // namespace

bool find_usb_mass_storage(usb_drive *drive)
{
    if (!usb_mass_storage_found || usb_drive_index < 0 || usb_drive_index >= usb_hcd_count) return false;
    *drive = usb_recorded_drive;
    drive->controller = &usb_hcd_table[usb_drive_index];
    drive->num_sectors = 0;
    drive->sector_size = 512;
    return true;
}

void usb_forget_msd(void)
{
    usb_drive_index = -1;
    usb_mass_storage_found = false;
    usb_msd_name[0] = '\0';
}

bool usb_scan_for_msd(void)
{
    if (usb_mass_storage_found) {
        usb_drive d;
        if (find_usb_mass_storage(&d) && d.controller->ws != nullptr && d.controller->ops->control_in != nullptr) {
            usb_setup_packet s = setup(RT_DEVICE_IN, REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
            uint8_t *buf = d.controller->ws->desc_buf;
            buf[0] = buf[1] = 0;
            if (d.controller->ops->control_in(d.controller, &d.ep0, &s, buf, 18) && buf[0] == 18 &&
                buf[1] == USB_DT_DEVICE) {
                return true;
            }
        }
        usb_forget_msd();
    }
    usb_quiet = true;
    for (int i = 0; i < usb_hcd_count && !usb_mass_storage_found; i++) {
        usb_hcd_entry *hcd = &usb_hcd_table[i];
        if (hcd->ops->rescan_for_drive) hcd->ops->rescan_for_drive(hcd);
    }
    usb_quiet = false;
    return usb_mass_storage_found;
}

bool msd_init(usb_drive *drive)
{
    drive->use16 = false;
    msd_drive_lost = false;
    msd_io = (msd_io_area *)dma_alloc(sizeof(msd_io_area), 64);
    if (msd_io == nullptr) return false;

    const uint8_t tur[6] = {SCSI_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    bool ready = false;
    for (int attempt = 0; attempt < READY_ATTEMPTS && !ready && !msd_drive_lost; attempt++) {
        ready = msd_bot_command(drive, tur, sizeof tur, 0, nullptr, false);
        if (ready) break;
        if (msd_sense_pending) msd_request_sense(drive);
        usleep(READY_WAIT_US);
    }
    if (!ready) return false;

    const uint8_t rc10[10] = {SCSI_READ_CAPACITY10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t *data = msd_io->data;
    if (msd_command(drive, rc10, sizeof rc10, CAPACITY10_LENGTH, data, true)) {
        uint32_t last = get_be32(data);
        uint32_t block = get_be32(data + 4);
        if (!valid_sector_size(block)) return false;
        drive->sector_size = block;
        if (last != 0xFFFFFFFFu) {
            drive->num_sectors = (uint64_t)last + 1;
            return true;
        }
    }
    uint8_t rc16[16] = {SCSI_SERVICE_ACTION_IN16, SA_READ_CAPACITY16};
    put_be32(rc16 + 10, CAPACITY16_LENGTH);
    if (!msd_command(drive, rc16, sizeof rc16, CAPACITY16_LENGTH, data, true)) return false;
    uint64_t last = (uint64_t)get_be32(data) << 32 | get_be32(data + 4);
    uint32_t block = get_be32(data + 8);
    drive->num_sectors = last + 1;
    drive->sector_size = block;
    if (!valid_sector_size(block)) return false;
    drive->use16 = true;
    return true;
}

bool msd_read_sectors(usb_drive *drive, uint32_t lba, uint32_t lba_high, uint32_t count, void *buffer)
{
    return msd_sectors(drive, lba, lba_high, count, buffer, false);
}

bool msd_write_sectors(usb_drive *drive, uint32_t lba, uint32_t lba_high, uint32_t count, const void *buffer)
{
    return msd_sectors(drive, lba, lba_high, count, const_cast<void *>(buffer), true);
}
