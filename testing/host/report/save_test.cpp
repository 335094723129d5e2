// Saving the report from the menu: the messages shown for each outcome, the
// second attempt after a drive that would not initialise, the file on the
// drive, and the memory given back afterwards. The USB drive is a double
// over a drive image made by mkfs.fat; the FAT writer and the report text
// are the real ones.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../fat/drive_image.h"
#include "config/options.h"
#include "display/print.h"
#include "engine/test.h"
#include "errors/error.h"
#include "doubles.h"
#include "export/report.h"
#include "platform/dma.h"
#include "usb/msd.h"
#include "usb/usb.h"

using namespace fat_test;

// --- the USB drive and the screen, as the report sees them ---

usb_hcd_entry usb_hcd_table[USB_MAX_HCDS];
int usb_hcd_count;
usb_drive usb_recorded_drive;
bool usb_mass_storage_found;
int usb_drive_index = -1;
char usb_msd_name[64];
bool usb_quiet;
bool msd_sense_pending;

namespace {

struct fake_usb {
    image_drive *image = nullptr;     // the drive's medium; null: no drive plugged in
    bool plugged_at_scan = true;      // a scan finds the drive
    int init_failures = 0;            // msd_init fails this many times
    bool can_rescan = true;           // the controller offers rescan_for_drive
    int scans = 0, inits = 0, forgets = 0, rearms = 0;
    uint32_t slept_s = 0;
};
fake_usb usb;

bool rescan_op(usb_hcd_entry *) { return true; }
const hcd_ops RESCAN_OPS = [] {
    hcd_ops o{};
    o.rescan_for_drive = rescan_op;
    return o;
}();
const hcd_ops NO_OPS = {};

struct shown_text {
    int row, col;
    std::string text;
};
std::vector<shown_text> shown;

}  // namespace

const hcd_ops *usb_driver_ops(uint8_t driver)
{
    return driver == USB_DRIVER_TEST && usb.can_rescan ? &RESCAN_OPS : &NO_OPS;
}

bool find_usb_mass_storage(usb_drive *d)
{
    if (!usb_mass_storage_found || usb_drive_index < 0) return false;
    *d = usb_recorded_drive;
    d->controller = &usb_hcd_table[usb_drive_index];
    d->num_sectors = 0;
    d->sector_size = 512;
    return true;
}
void usb_forget_msd(void)
{
    usb.forgets++;
    usb_mass_storage_found = false;
    usb_drive_index = -1;
}
bool usb_scan_for_msd(void)
{
    usb.scans++;
    if (usb.image != nullptr && usb.plugged_at_scan) {
        usb_mass_storage_found = true;
        usb_drive_index = 0;
    }
    return usb_mass_storage_found;
}
bool msd_init(usb_drive *d)
{
    usb.inits++;
    if (usb.image == nullptr || usb.init_failures > 0) {
        usb.init_failures--;
        return false;
    }
    d->sector_size = usb.image->drive.sector_size;
    d->num_sectors = usb.image->sectors;
    return true;
}
bool msd_read_sectors(usb_drive *, uint32_t lba, uint32_t hi, uint32_t n, void *buf)
{
    EXPECT_NE(dma_phys(buf), 0u) << "sector buffers must be DMA memory";
    return image_drive::read_op(usb.image, lba, hi, n, buf);
}
bool msd_write_sectors(usb_drive *, uint32_t lba, uint32_t hi, uint32_t n, const void *buf)
{
    return image_drive::write_op(usb.image, lba, hi, n, buf);
}
void usb_rearm_keyboards(void) { usb.rearms++; }
void kv_sleep(uint32_t s) { usb.slept_s += s; }

void tty_send_region(int, int, int, int) {}
int printf(int row, int col, const char *fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    shown.push_back({row, col, buf});
    return col + (int)strlen(buf);
}

namespace {

class Save : public ::testing::Test {
protected:
    temp_dir dir;
    std::string img;

    void SetUp() override
    {
        report_doubles_reset();
        dma_reset();
        usb = fake_usb{};
        shown.clear();
        usb_hcd_table[0] = usb_hcd_entry{{USB_DRIVER_TEST}, nullptr};
        usb_hcd_count = 1;
        usb_recorded_drive = usb_drive{};
        usb_mass_storage_found = false;
        usb_drive_index = -1;
        img = dir / "stick.img";
    }
    void TearDown() override { dma_reset(); }

    void make_stick(const std::string &mkfs = "mkfs.fat -F 16 -s 1")
    {
        int rc;
        std::string out = run("truncate -s 16M '" + img + "' && " + mkfs + " '" + img + "'", &rc);
        ASSERT_EQ(rc, 0) << out;
    }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> m;
        for (const shown_text &s : shown) {
            EXPECT_EQ(s.row, 17);
            EXPECT_EQ(s.col, s.text.rfind("Saved ", 0) == 0 ? 24 : 26) << s.text;
            m.push_back(s.text);
        }
        return m;
    }

    // One F6: the drive image plugged in as given; the memory used must all
    // come back.
    void save(image_drive *d)
    {
        usb.image = d;
        dma_mark_t before = dma_mark();
        save_results_to_usb();
        dma_mark_t after = dma_mark();
        EXPECT_EQ(after.pool, before.pool);
        EXPECT_EQ(after.used, before.used) << "memory not given back";
        EXPECT_EQ(usb.slept_s, 2u);
        EXPECT_EQ(usb.rearms, 1);
        usb.slept_s = 0;
        usb.rearms = 0;
    }
};

TEST_F(Save, TwoSavesWriteTwoFiles)
{
    make_stick();
    pass_num = 1;
    error_count = 4;
    {
        image_drive d(img, 512);
        save(&d);
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                  "Scanning for USB drive...   ", "Searching for USB drive...  ",
                                  "Initializing USB drive...   ", "Mounting FAT32 filesystem...",
                                  "Writing KVNDL_01.TXT...        ", "Saved KVNDL_01.TXT successfully."}));
        shown.clear();
        save(&d);
        // The drive is known now: no scan.
        EXPECT_EQ(messages().front(), "Searching for USB drive...  ");
        EXPECT_EQ(messages().back(), "Saved KVNDL_02.TXT successfully.");
        EXPECT_EQ(usb.scans, 1);
    }
    std::vector<char> text(REPORT_BUFFER_SIZE);
    uint32_t n = report_compose(text.data(), REPORT_BUFFER_SIZE);
    int rc;
    std::string out = run("fsck.fat -n '" + img + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    for (const char *name : {"KVNDL_01.TXT", "KVNDL_02.TXT"}) {
        std::string got = run("mtype -i '" + img + "' ::/" + name);
        EXPECT_EQ(got, std::string(text.data(), n)) << name;
    }
    EXPECT_NE(std::string(text.data(), n).find("Final Result: FAIL"), std::string::npos);
}

// The outcome messages, each shown last for 2 s.
struct outcome_case {
    const char *what;
    std::string mkfs;       // how the stick is made; empty: no stick at all
    bool read_only;
    int init_failures;
    bool can_rescan;
    const char *last;       // the message left on the screen
    int inits;
};

void PrintTo(const outcome_case &c, std::ostream *os) { *os << c.what; }

class SaveOutcomes : public Save, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(SaveOutcomes, Message)
{
    const outcome_case &c = GetParam();
    std::unique_ptr<image_drive> d;
    if (!c.mkfs.empty()) {
        make_stick(c.mkfs);
        d = std::make_unique<image_drive>(img, 512);
        d->read_only = c.read_only;
    }
    usb.init_failures = c.init_failures;
    usb.can_rescan = c.can_rescan;
    std::string before = read_file(img);
    save(d.get());
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), c.last);
    EXPECT_EQ(usb.inits, c.inits);
    if (std::string(c.last).rfind("Saved", 0) != 0) EXPECT_TRUE(read_file(img) == before) << "the drive was changed";
}

const outcome_case OUTCOMES[] = {
    {"no_drive", "", false, 0, true, "No USB drive found.         ", 0},
    {"unformatted", "true", false, 0, true, "No FAT32 filesystem found.  ", 1},
    {"exfat", "mkfs.exfat", false, 0, true, "No FAT32 filesystem found.  ", 1},
    {"read_only", "mkfs.fat -F 16 -s 1", true, 0, true, "Write failed!               ", 1},
    {"init_fails_twice", "mkfs.fat -F 16 -s 1", false, 2, true, "USB drive init failed.      ", 2},
    {"init_fails_without_rescan", "mkfs.fat -F 16 -s 1", false, 1, false, "USB drive init failed.      ", 1},
    {"second_attempt_works", "mkfs.fat -F 16 -s 1", false, 1, true, "Saved KVNDL_01.TXT successfully.", 2},
};

INSTANTIATE_TEST_SUITE_P(Drives, SaveOutcomes, ::testing::ValuesIn(OUTCOMES),
                         [](const auto &info) { return std::string(info.param.what); });

// A drive that fails to initialise is forgotten and searched for again.
TEST_F(Save, FailedInitForgetsTheDriveAndScansAgain)
{
    make_stick();
    image_drive d(img, 512);
    usb.init_failures = 1;
    save(&d);
    EXPECT_EQ(usb.forgets, 1);
    EXPECT_EQ(usb.scans, 2);
    std::vector<std::string> m = messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), std::string("Scanning for USB drive...   ")), 2);
}

TEST_F(Save, AllNamesTaken)
{
    make_stick();
    std::string files;
    for (int n = 1; n <= 99; n++) {
        char name[16];
        snprintf(name, sizeof name, "KVNDL_%02d.TXT", n);
        write_file(dir / name, "x");
        files += " '" + dir / name + "'";
    }
    run("mcopy -i '" + img + "'" + files + " ::/");
    image_drive d(img, 512);
    save(&d);
    EXPECT_EQ(messages().back(), "All filename slots full.    ");
    EXPECT_TRUE(d.written.empty());
}

// With no DMA memory left the attempt ends with its message, and what it
// took is still given back.
TEST_F(Save, NoMemory)
{
    make_stick();
    image_drive d(img, 512);
    // Every pool the allocator can have, used up.
    while (dma_alloc(4096, 64) != nullptr) {
    }
    save(&d);
    EXPECT_EQ(messages().back(), "Memory allocation failed.   ");
}

}  // namespace
