// USB mass storage against a scripted bulk-only drive: the wrappers and SCSI
// commands on the wire, capacity and sector sizes, spin-up, retries, reset
// recovery, drives that fail every command, and the report's whole path
// (FAT writer over the mass-storage layer) onto a drive image.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "export/fat32.h"
#include "platform/dma.h"
#include "platform/hwctrl.h"
#include "usb/msd.h"
#include "usb/usb.h"

// The core's records, as enumeration leaves them (usb/usb.cpp is not linked:
// these tests drive the mass-storage layer alone).
usb_hcd_entry usb_hcd_table[USB_MAX_HCDS];
int usb_hcd_count;
// The record that find_usb_mass_storage() copies from; SetUp() fills in its endpoints and first
// tag.
usb_drive usb_recorded_drive;
bool usb_mass_storage_found;
int usb_drive_index = -1;
char usb_msd_name[64];
bool usb_quiet;

// A table of null pointers, so that a driver without test functions still yields a valid
// reference.
static const hcd_ops NULL_OPS = {};
static const hcd_ops *test_ops;
const hcd_ops *usb_driver_ops(uint8_t driver)
{
    return driver == USB_DRIVER_TEST && test_ops ? test_ops : &NULL_OPS;
}

// Waits only add up here and take no real time; the spin-up test checks the total.
static uint64_t slept_us;
void kv_usleep(uint32_t us) { slept_us += us; }

// A fixed clock keeps whatever is stamped with the time the same from run to run.
bool rtc_get_time(rtc_time *t)
{
    *t = rtc_time{2026, 10, 15, 11, 37, 28};
    return true;
}

namespace {

// A drive behind the bulk pipes: it takes wrappers, answers SCSI commands
// from a sector array, and misbehaves on request.
struct scripted_drive {
    // The bulk-only order: wrapper, data if the length is not 0, then status. bulk() moves through
    // it, and the reset request in fake_control() brings it back to WANT_CBW.
    enum stage { WANT_CBW, DATA, WANT_CSW };
    stage at = WANT_CBW;
    // The storage that transfers really reach. last_lba is only what the capacity commands report,
    // so a test can claim terabytes over this small array.
    std::vector<uint8_t> sectors;
    uint32_t block = 512;
    uint64_t last_lba = 0;
    bool answer_rc10_with_ffffffff = false;

    // Misbehaviour.
    int not_ready_left = 0;        // TEST UNIT READY fails this many times
    // Includes REQUEST SENSE, so the host cannot learn a reason either.
    bool fail_everything = false;  // every command ends with CHECK CONDITION
    int wrong_tag_left = 0;        // CSWs with a wrong tag
    int stall_data_left = 0;       // data stages that stall
    int csw_stall_left = 0;        // CSW reads that stall once
    bool short_writes = false;     // WRITE passes with data left over
    bool gone = false;             // unplugged: every transfer fails

    // What happened.
    std::vector<std::vector<uint8_t>> cbws;
    // The first command byte of each wrapper, in the same order as cbws.
    std::vector<uint8_t> opcodes;
    std::vector<usb_setup_packet> controls;
    std::vector<int> endpoint_resets;

    // The command in progress.
    uint32_t tag = 0, length = 0, residue = 0;
    // Goes out in the status wrapper: 0 is passed, 1 is failed.
    uint8_t status = 0;
    bool in = false;
    std::vector<uint8_t> reply;
    uint64_t io_lba = 0;
    bool io_write = false;

    static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
    static void put_be32(uint8_t *p, uint32_t v)
    {
        p[0] = (uint8_t)(v >> 24);
        p[1] = (uint8_t)(v >> 16);
        p[2] = (uint8_t)(v >> 8);
        p[3] = (uint8_t)v;
    }

    // Decodes one wrapper and settles the outcome before any data moves: reply, residue and status
    // are ready here, and bulk() hands them out in the next stages. Write data reaches the array
    // only in the data stage.
    void command(const uint8_t *cbw)
    {
        // Tag and length are little-endian in the wrapper, so a plain copy fits a little-endian
        // host; the SCSI fields further on are big-endian.
        memcpy(&tag, cbw + 4, 4);
        memcpy(&length, cbw + 8, 4);
        in = cbw[12] & 0x80;
        const uint8_t *cb = cbw + 15;
        opcodes.push_back(cb[0]);
        status = 0;
        residue = 0;
        // Always as long as the host asked for, because the data stage copies that many bytes even
        // for a failed command.
        reply.assign(length, 0);
        io_write = false;
        if (fail_everything) {
            status = 1;
            residue = length;
            return;
        }
        switch (cb[0]) {
        case 0x00:   // TEST UNIT READY
            if (not_ready_left > 0) {
                not_ready_left--;
                status = 1;
            }
            break;
        case 0x03:   // REQUEST SENSE
            if (!reply.empty()) reply[0] = 0x70;
            break;
        case 0x25:   // READ CAPACITY(10)
            // Capacity is the address of the last block, not a count: 2047 here means 2048
            // sectors. 0xFFFFFFFF says the size does not fit.
            put_be32(reply.data(), answer_rc10_with_ffffffff ? 0xFFFFFFFFu : (uint32_t)last_lba);
            put_be32(reply.data() + 4, block);
            break;
        case 0x9E:   // READ CAPACITY(16)
            put_be32(reply.data(), (uint32_t)(last_lba >> 32));
            put_be32(reply.data() + 4, (uint32_t)last_lba);
            put_be32(reply.data() + 8, block);
            break;
        case 0x28: case 0x2A: case 0x88: case 0x8A: {
            bool ten = cb[0] == 0x28 || cb[0] == 0x2A;
            // The 10-byte forms hold the address in bytes 2 to 5 and the count in 7 and 8. The
            // 16-byte forms hold them in bytes 2 to 9 and 10 to 13.
            io_lba = ten ? be32(cb + 2) : (uint64_t)be32(cb + 2) << 32 | be32(cb + 6);
            uint32_t count = ten ? (uint32_t)(cb[7] << 8 | cb[8]) : be32(cb + 10);
            io_write = cb[0] == 0x2A || cb[0] == 0x8A;
            // The length in the wrapper must match the count in the command, and the range must
            // lie inside the array; otherwise nothing is transferred and the whole length is
            // residue.
            if (count * block != length || (io_lba + count) * block > sectors.size()) {
                status = 1;
                residue = length;
                break;
            }
            if (!io_write) reply.assign(sectors.begin() + io_lba * block, sectors.begin() + (io_lba + count) * block);
            // Status stays 0, so the residue of one block is the only sign that data was left
            // over.
            if (io_write && short_writes) residue = block;
            break;
        }
        default:
            status = 1;
        }
    }

    int bulk_calls = 0;

    // One bulk transfer, seen from the drive. False stands for a stall or a transfer that failed.
    // Wrappers must arrive on endpoint 2 and status must be read from endpoint 1, as SetUp()
    // records them.
    bool bulk(usb_endpoint *ep, void *buf, uint32_t len, int dir)
    {
        bulk_calls++;
        // The stage is left alone, so a drive plugged in again goes on from where it was.
        if (gone) return false;
        switch (at) {
        case WANT_CBW:
            if (dir != USB_DIR_OUT || len != 31 || ep->ep_num != 2) return false;
            cbws.emplace_back((uint8_t *)buf, (uint8_t *)buf + 31);
            command((uint8_t *)buf);
            // Without data the status follows directly, as for TEST UNIT READY.
            at = length != 0 ? DATA : WANT_CSW;
            return true;
        case DATA:
            // Moved on before the stall check, since the host reads the status even after a
            // stalled data stage.
            at = WANT_CSW;
            if (stall_data_left > 0) {
                stall_data_left--;
                status = 1;
                return false;
            }
            if (len != length || (dir == USB_DIR_IN) != in) return false;
            if (in) {
                memcpy(buf, reply.data(), len);
            } else if (io_write && status == 0) {
                // Only the part the residue admits to is stored: with 1024 bytes sent and 512 left
                // over, the first sector alone changes.
                uint32_t keep = len - residue;
                memcpy(sectors.data() + io_lba * block, buf, keep);
            }
            return true;
        case WANT_CSW: {
            if (dir != USB_DIR_IN || len != 13 || ep->ep_num != 1) return false;
            // The stage stays at WANT_CSW, so the next read gets the status that was held back.
            if (csw_stall_left > 0) {
                csw_stall_left--;
                return false;
            }
            uint8_t *csw = (uint8_t *)buf;
            // The signature "USBS" as a little-endian number: bytes 55 53 42 53.
            uint32_t sig = 0x53425355, t = tag;
            if (wrong_tag_left > 0) {
                wrong_tag_left--;
                // Differs from any tag the host sent, while the rest of the wrapper stays valid.
                t ^= 0x55;
            }
            memcpy(csw, &sig, 4);
            memcpy(csw + 4, &t, 4);
            memcpy(csw + 8, &residue, 4);
            csw[12] = status;
            at = WANT_CBW;
            return true;
        }
        }
        return false;
    }
};

// The driver functions get no pointer to the test, so they reach the current fixture's drive
// through this one.
scripted_drive *drive_model;

bool fake_bulk(usb_hcd_entry *, usb_endpoint *ep, void *buf, uint32_t len, int dir)
{
    EXPECT_NE(dma_phys(buf), 0u) << "bulk buffers must be DMA memory";
    return drive_model->bulk(ep, buf, len, dir);
}

// Requests are recorded even when the drive is gone, so a test can count what was tried. The class
// request 0x21/0xFF is the mass-storage reset, after which the drive waits for a wrapper again.
bool fake_control(usb_hcd_entry *, const usb_endpoint *, const usb_setup_packet *s)
{
    drive_model->controls.push_back(*s);
    if (s->bmRequestType == 0x21 && s->bRequest == 0xFF) drive_model->at = scripted_drive::WANT_CBW;
    return !drive_model->gone;
}

// Answers whatever is asked with the start of a device descriptor, enough to show that the drive
// is still there. At most its 18 bytes are copied.
bool fake_control_in(usb_hcd_entry *, const usb_endpoint *, const usb_setup_packet *, void *buf, uint32_t len)
{
    if (drive_model->gone) return false;
    uint8_t desc[18] = {18, 1};
    memcpy(buf, desc, len < 18 ? len : 18);
    return true;
}

bool fake_reset_endpoint(usb_hcd_entry *, usb_endpoint *, int index)
{
    drive_model->endpoint_resets.push_back(index);
    return true;
}

int rescans;
// On success it leaves the globals as enumeration would. When the drive is gone it touches none of
// them, so forgetting the old drive is up to the caller.
bool fake_rescan(usb_hcd_entry *hcd)
{
    rescans++;
    if (drive_model->gone) return false;
    usb_mass_storage_found = true;
    usb_drive_index = (int)(hcd - usb_hcd_table);
    return true;
}

// Operations not set here stay null; a test that made the layer call one would crash.
const hcd_ops DRIVE_OPS = [] {
    hcd_ops o{};
    o.control_no_data = fake_control;
    o.control_in = fake_control_in;
    o.bulk_transfer = fake_bulk;
    o.reset_endpoint = fake_reset_endpoint;
    o.rescan_for_drive = fake_rescan;
    return o;
}();

// Joins the scripted drive to the mass-storage layer: one controller, one recorded drive, and DMA
// memory started afresh for each test. Most tests take a drive from ready_drive(), switch on one
// kind of misbehaviour, and then compare the result with the commands and requests the model
// logged.
class Msd : public ::testing::Test {
protected:
    scripted_drive model;
    hcd_work_area *ws = nullptr;

    void SetUp() override
    {
        // Comes before the allocation below, which would otherwise be thrown away with the rest of
        // the pool.
        dma_reset();
        drive_model = &model;
        test_ops = &DRIVE_OPS;
        slept_us = 0;
        rescans = 0;
        model.block = 512;
        model.last_lba = 2047;
        // 2048 sectors of 512 bytes, matching the last address of 2047.
        model.sectors.assign(2048 * 512, 0);
        ws = (hcd_work_area *)dma_alloc(sizeof(hcd_work_area), 64);
        usb_hcd_table[0] = usb_hcd_entry{{USB_DRIVER_TEST}, ws};
        usb_hcd_count = 1;
        usb_recorded_drive = usb_drive{};
        // Endpoint 1 in and endpoint 2 out, the numbers bulk() insists on.
        usb_recorded_drive.bulk_in = usb_endpoint{0, USB_SPEED_HIGH, 3, 0, 1, 512, 0, 0};
        usb_recorded_drive.bulk_out = usb_endpoint{0, USB_SPEED_HIGH, 3, 0, 2, 512, 0, 0};
        // The first command carries this tag and each later one the next number, which the wrapper
        // tests rely on.
        usb_recorded_drive.tag = 1;
        usb_mass_storage_found = true;
        usb_drive_index = 0;
        strcpy(usb_msd_name, "QEMU HARDDISK");
    }
    void TearDown() override
    {
        test_ops = nullptr;
        dma_reset();
    }

    // Finds and initialises the drive, then clears the logs, so that a test counts only its own
    // commands. The tag has already moved on to 3. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    usb_drive ready_drive()
    {
        usb_drive d;
        EXPECT_TRUE(find_usb_mass_storage(&d));
        EXPECT_TRUE(msd_init(&d));
        model.opcodes.clear();
        model.cbws.clear();
        model.controls.clear();
        return d;
    }
    int count(uint8_t opcode) const
    {
        int n = 0;
        for (uint8_t op : model.opcodes) n += op == opcode;
        return n;
    }
    // Looks for the mass-storage reset among the logged requests; this separates transport
    // failures from commands that merely failed.
    bool has_reset_recovery() const
    {
        for (const usb_setup_packet &s : model.controls) {
            if (s.bmRequestType == 0x21 && s.bRequest == 0xFF) return true;
        }
        return false;
    }
};

TEST_F(Msd, FindHandsOutAFreshCopy)
{
    // Stale values in the record must not reach the copy, which starts with no sectors and the
    // default sector size.
    usb_recorded_drive.num_sectors = 99;
    usb_recorded_drive.sector_size = 4096;
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    EXPECT_EQ(d.controller, &usb_hcd_table[0]);
    EXPECT_EQ(d.num_sectors, 0u);
    EXPECT_EQ(d.sector_size, 512u);
    EXPECT_EQ(d.tag, 1u);
    usb_drive_index = -1;
    EXPECT_FALSE(find_usb_mass_storage(&d));
    usb_drive_index = 0;
    // Forgetting clears the index and the name as well, so nothing still refers to the old drive.
    usb_forget_msd();
    EXPECT_FALSE(find_usb_mass_storage(&d));
    EXPECT_EQ(usb_drive_index, -1);
    EXPECT_STREQ(usb_msd_name, "");
}

// The wrappers on the wire: TEST UNIT READY, READ CAPACITY(10), then a read.
TEST_F(Msd, InitAndReadWrappers)
{
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    ASSERT_TRUE(msd_init(&d));
    EXPECT_EQ(d.sector_size, 512u);
    EXPECT_EQ(d.num_sectors, 2048u);
    EXPECT_FALSE(d.use16);
    ASSERT_EQ(model.cbws.size(), 2u);
    // Signature "USBC", tag 1, length 0, direction out, unit 0 and a 6-byte command, padded to 31
    // bytes.
    const std::vector<uint8_t> tur = {0x55, 0x53, 0x42, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 6,
                                      0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0};
    EXPECT_EQ(model.cbws[0], tur);
    // Tag 2, eight bytes in (0x80 is the direction), and a 10-byte command.
    const std::vector<uint8_t> rc10 = {0x55, 0x53, 0x42, 0x43, 2, 0, 0, 0, 8, 0, 0, 0, 0x80, 0, 10,
                                       0x25, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0};
    EXPECT_EQ(model.cbws[1], rc10);

    model.sectors[7 * 512] = 0xAB;
    uint8_t *buf = (uint8_t *)dma_alloc(1024, 64);
    ASSERT_TRUE(msd_read_sectors(&d, 7, 0, 2, buf));
    EXPECT_EQ(buf[0], 0xAB);
    // Two sectors are 1024 bytes, stored low byte first as 00 04 00 00, while address 7 and count
    // 2 are big-endian inside the command.
    const std::vector<uint8_t> read10 = {0x55, 0x53, 0x42, 0x43, 3, 0, 0, 0, 0, 4, 0, 0, 0x80, 0, 10,
                                         0x28, 0,    0,    0,    0, 7, 0, 0, 2, 0, 0, 0, 0,    0, 0, 0};
    EXPECT_EQ(model.cbws[2], read10);
    // Three commands used tags 1 to 3.
    EXPECT_EQ(d.tag, 4u);
}

// Sector sizes: the four valid ones work, others make init fail.
struct size_case {
    uint32_t block;
    bool ok;
};
// Adds the block size as a parameter to the same fixture; size_case also says whether init must
// accept it.
class MsdSizes : public Msd, public ::testing::WithParamInterface<size_case> {};

TEST_P(MsdSizes, SectorSize)
{
    model.block = GetParam().block;
    // Resized with the block, so that 2048 sectors exist at each size.
    model.sectors.assign(2048 * (size_t)model.block, 0);
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    EXPECT_EQ(msd_init(&d), GetParam().ok);
    if (GetParam().ok) EXPECT_EQ(d.sector_size, GetParam().block);
}

// 520 is above the smallest valid size but no power of two; 256 and 8192 are powers of two outside
// the range; 0 would break any division by the size.
INSTANTIATE_TEST_SUITE_P(Blocks, MsdSizes,
                         ::testing::Values(size_case{512, true}, size_case{1024, true}, size_case{2048, true},
                                           size_case{4096, true}, size_case{520, false}, size_case{256, false},
                                           size_case{8192, false}, size_case{0, false}));

// Over 2 TiB: READ CAPACITY(10) says 0xFFFFFFFF, (16) gives the size, and
// the 16-byte commands are used from then on.
TEST_F(Msd, LargeDriveUsesSixteenByteCommands)
{
    model.answer_rc10_with_ffffffff = true;
    model.last_lba = 0x1'2345'6789ull;
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    ASSERT_TRUE(msd_init(&d));
    EXPECT_TRUE(d.use16);
    // One more than the last address, and already past 32 bits.
    EXPECT_EQ(d.num_sectors, 0x1'2345'678Aull);
    ASSERT_EQ(model.cbws.size(), 3u);
    // 0x10 selects READ CAPACITY(16) within opcode 0x9E, and 32 is the reply length asked for.
    const std::vector<uint8_t> rc16_cb = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(model.cbws[2].begin() + 15, model.cbws[2].end()), rc16_cb);
    EXPECT_EQ(model.cbws[2][14], 16);
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    model.opcodes.clear();
    // Address 5 would fit the short command, so READ(16) shows that use16 decides here.
    EXPECT_TRUE(msd_read_sectors(&d, 5, 0, 1, buf));
    EXPECT_EQ(model.opcodes, std::vector<uint8_t>{0x88});
}

// A high LBA word of 1 takes READ(16) even on a small-command drive.
TEST_F(Msd, HighLbaWordUsesReadSixteen)
{
    usb_drive d = ready_drive();
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    // The address is 1 << 32 | 2. The result is ignored because only the first wrapper matters.
    msd_read_sectors(&d, 2, 1, 1, buf);   // beyond this drive: it refuses
    ASSERT_FALSE(model.cbws.empty());
    const std::vector<uint8_t> cb = {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(model.cbws[0].begin() + 15, model.cbws[0].end()), cb);
    EXPECT_EQ(model.cbws[0][14], 16);
}

TEST_F(Msd, SpinningUpDriveIsAcceptedWithinFiveAttempts)
{
    // Four failures and then a success make five TEST UNIT READY and four REQUEST SENSE, with at
    // least two seconds of waiting in all.
    model.not_ready_left = 4;
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    EXPECT_TRUE(msd_init(&d));
    EXPECT_EQ(count(0x00), 5);
    EXPECT_EQ(count(0x03), 4) << "REQUEST SENSE after each failed TEST UNIT READY";
    EXPECT_GE(slept_us, 2000000u);
}

TEST_F(Msd, DriveThatNeverGetsReadyFails)
{
    model.not_ready_left = 5;
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    EXPECT_FALSE(msd_init(&d));
    EXPECT_EQ(count(0x00), 5);
    // The capacity is not asked of a drive that never became ready.
    EXPECT_EQ(count(0x25), 0);
}

// A drive that answers every command with CHECK CONDITION: init fails after
// a bounded number of commands, reads and writes fail.
TEST_F(Msd, EveryCommandFailing)
{
    model.fail_everything = true;
    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    EXPECT_FALSE(msd_init(&d));
    EXPECT_EQ(model.opcodes.size(), 10u);   // five TEST UNIT READY, each with REQUEST SENSE
    // Set by hand, since the failed init gives no size to rely on for the transfers below.
    d.sector_size = 512;
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    model.opcodes.clear();
    EXPECT_FALSE(msd_read_sectors(&d, 0, 0, 1, buf));
    EXPECT_FALSE(msd_write_sectors(&d, 0, 0, 1, buf));
    // Two calls, three attempts each, two commands per attempt: 12.
    EXPECT_EQ(model.opcodes.size(), 12u);   // three attempts each, each with REQUEST SENSE
    EXPECT_FALSE(has_reset_recovery()) << "a failed command is no transport failure";
}

// A status with a wrong tag is a transport failure: reset recovery, and
// the command is tried again.
TEST_F(Msd, WrongTagTriggersResetRecoveryAndRetry)
{
    usb_drive d = ready_drive();
    // Two bad statuses use up two of the three attempts, so the third READ(10) must succeed.
    model.wrong_tag_left = 2;
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    EXPECT_TRUE(msd_read_sectors(&d, 1, 0, 1, buf));
    EXPECT_EQ(count(0x28), 3);
    EXPECT_TRUE(has_reset_recovery());
    // The reset names the interface; both halts are cleared afterwards
    // (CLEAR_FEATURE on 0x81 and 0x02) and the driver resets both endpoints.
    int clears = 0;
    for (const usb_setup_packet &s : model.controls) {
        if (s.bmRequestType == 0x02 && s.bRequest == 0x01) {
            EXPECT_TRUE(s.wIndex == 0x81 || s.wIndex == 0x02) << s.wIndex;
            clears++;
        }
    }
    // Two recoveries, each clearing the halt on both endpoints.
    EXPECT_EQ(clears, 4);
    // The index is twice the endpoint number, plus 1 for in: endpoint 1 in gives 3, endpoint 2 out
    // gives 4.
    EXPECT_EQ(model.endpoint_resets, (std::vector<int>{3, 4, 3, 4}));
}

TEST_F(Msd, StalledDataStageClearsThatHaltAndRetries)
{
    usb_drive d = ready_drive();
    model.stall_data_left = 1;
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    EXPECT_TRUE(msd_read_sectors(&d, 1, 0, 1, buf));
    EXPECT_EQ(count(0x28), 2);
    // The stall also makes the status a failure, so sense data is fetched before the second
    // READ(10).
    EXPECT_EQ(count(0x03), 1);
    ASSERT_FALSE(model.controls.empty());
    // The first request clears the in endpoint, the one that stalled; no full reset is needed.
    EXPECT_EQ(model.controls[0].wIndex, 0x81);
    EXPECT_FALSE(has_reset_recovery());
}

TEST_F(Msd, StatusReadStallsOnceAndIsReadAgain)
{
    usb_drive d = ready_drive();
    model.csw_stall_left = 1;
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    EXPECT_TRUE(msd_read_sectors(&d, 1, 0, 1, buf));
    // The status alone is read again; the command is not repeated.
    EXPECT_EQ(count(0x28), 1);
    EXPECT_FALSE(has_reset_recovery());
}

TEST_F(Msd, WriteThatLeavesDataOverIsAFailure)
{
    usb_drive d = ready_drive();
    // The drive reports success with 512 of 1024 bytes left over, so the residue has to be checked
    // as well as the status. All three attempts are used up.
    model.short_writes = true;
    uint8_t *buf = (uint8_t *)dma_alloc(1024, 64);
    EXPECT_FALSE(msd_write_sectors(&d, 1, 0, 2, buf));
    EXPECT_EQ(count(0x2A), 3);
}

TEST_F(Msd, CountsThatDoNotFitAreRefused)
{
    usb_drive d = ready_drive();
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    // 0x10000 does not fit the 16-bit count of the 10-byte commands and would be cut to 0. Both
    // calls are refused before a wrapper goes out.
    EXPECT_FALSE(msd_read_sectors(&d, 0, 0, 0x10000, buf));
    EXPECT_FALSE(msd_read_sectors(&d, 0, 0, 0, buf));
    EXPECT_TRUE(model.cbws.empty());
}

TEST_F(Msd, UnpluggedDriveIsForgottenAtTheNextScan)
{
    EXPECT_TRUE(usb_scan_for_msd());
    EXPECT_EQ(rescans, 0) << "a drive that still answers needs no rescan";
    model.gone = true;
    EXPECT_FALSE(usb_scan_for_msd());
    EXPECT_FALSE(usb_mass_storage_found);
    EXPECT_EQ(usb_drive_index, -1);
    // Still 1, so the first scan found the drive by asking it and only the second had to rescan.
    EXPECT_EQ(rescans, 1);
    // Output must not stay silenced after a failed rescan.
    EXPECT_FALSE(usb_quiet);
    model.gone = false;
    // The index was -1, so this success has to come from a rescan that finds the drive anew.
    EXPECT_TRUE(usb_scan_for_msd());
    EXPECT_EQ(usb_drive_index, 0);
}

// A drive pulled out: the wrapper does not go out and the reset is not
// answered. Each transfer would wait out its time limit, so the drive is
// given up at once: no retries, and no later command tries the pipes.
TEST_F(Msd, PulledDriveIsGivenUpAtOnce)
{
    usb_drive d = ready_drive();
    model.gone = true;
    model.bulk_calls = 0;
    uint8_t *buf = (uint8_t *)dma_alloc(512, 64);
    EXPECT_FALSE(msd_write_sectors(&d, 1, 0, 1, buf));
    // One wrapper was tried and none of the usual three attempts followed.
    EXPECT_EQ(model.bulk_calls, 1);
    EXPECT_EQ(model.controls.size(), 1u) << "only the reset is tried";
    EXPECT_FALSE(msd_read_sectors(&d, 1, 0, 1, buf));
    // The count has not moved, so the drive structure itself remembers that the drive was given
    // up; msd_init() below lifts that.
    EXPECT_EQ(model.bulk_calls, 1);
    // Plugged in again and initialised afresh, it works.
    model.gone = false;
    EXPECT_TRUE(msd_init(&d));
    EXPECT_TRUE(msd_read_sectors(&d, 1, 0, 1, buf));
}

// The F6 path below the report: the FAT writer over the mass-storage layer,
// onto a volume made by mkfs.fat and read back by mtools.
TEST_F(Msd, ReportReachesAFatVolumeOnTheDrive)
{
    char dir[] = "/tmp/kvmsdXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string img = std::string(dir) + "/stick.img";
    // One sector per cluster gives the 8 MiB volume some 16,000 clusters, well within what FAT16
    // needs.
    std::string cmd = "PATH=$PATH:/usr/sbin; truncate -s 8M " + img + " && mkfs.fat -F 16 -s 1 " + img + " >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE *f = fopen(img.c_str(), "rb");
    model.sectors.assign(8 << 20, 0);
    ASSERT_EQ(fread(model.sectors.data(), 1, model.sectors.size(), f), model.sectors.size());
    fclose(f);
    // 8 MiB / 512 = 16384 sectors, so the last address is 16383.
    model.last_lba = (8 << 20) / 512 - 1;

    usb_drive d;
    ASSERT_TRUE(find_usb_mass_storage(&d));
    ASSERT_TRUE(msd_init(&d));
    struct ctx_t {
        usb_drive *d;
    } ctx{&d};
    // The lambdas capture nothing, so they convert to plain function pointers; the drive reaches
    // them through the context pointer instead.
    static const fat_drive_ops ops = {
        [](void *c, uint32_t lba, uint32_t hi, uint32_t n, void *b) {
            return msd_read_sectors(((ctx_t *)c)->d, lba, hi, n, b);
        },
        [](void *c, uint32_t lba, uint32_t hi, uint32_t n, const void *b) {
            return msd_write_sectors(((ctx_t *)c)->d, lba, hi, n, b);
        },
    };
    // Sector size and count come from msd_init(), so the FAT code works with what the drive
    // reported.
    fat_drive disk{&ops, &ctx, d.sector_size, d.num_sectors};
    uint8_t *sector = (uint8_t *)dma_alloc(512, 64);
    fat_volume vol;
    ASSERT_TRUE(fat32_mount(&vol, &disk, sector));
    char name[12];
    // On a volume just made, the first free name must be the KVNDL_01.TXT that mtype asks for
    // below.
    ASSERT_TRUE(fat32_next_filename(&vol, name));
    std::string text = "Korvandell v9.00 Report\r\n=======================\r\n";
    ASSERT_TRUE(fat32_write_file(&vol, name, text.data(), (uint32_t)text.size()));

    // The array goes back into the image so that outside tools judge what really arrived on the
    // drive.
    f = fopen(img.c_str(), "wb");
    fwrite(model.sectors.data(), 1, model.sectors.size(), f);
    fclose(f);
    // fsck.fat -n changes nothing and fails on an inconsistent volume, in which case mtype does
    // not run and the check fails.
    std::string check = "PATH=$PATH:/usr/sbin; fsck.fat -n " + img + " >/dev/null && MTOOLS_SKIP_CHECK=1 mtype -i " + img +
                        " ::/KVNDL_01.TXT > " + dir + "/out.txt";
    EXPECT_EQ(system(check.c_str()), 0);
    FILE *o = fopen((std::string(dir) + "/out.txt").c_str(), "rb");
    ASSERT_NE(o, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf, o);
    fclose(o);
    // Built with the length read, so missing or extra bytes at the end count as a difference.
    EXPECT_EQ(std::string(buf, n), text);
    system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
