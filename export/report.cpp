// The results report file.
//
// The text is built with the serial log's bounded formatter, whose limit is
// set to the report buffer's last byte: whatever would run past it is
// dropped, so the text is cut, never the buffer overrun. The machine facts
// come from the getters and globals of the hardware information area, so
// whatever it learns to read appears here too.
//
// Saving runs from the menu on the master CPU while the other CPUs wait at
// the tick barrier. Its buffers are DMA memory (the drive reads and writes
// the sector buffer itself), taken after a mark and given back by rewinding
// to it, so every attempt leaves the memory as it found it.
#include "export/report.h"

#include "config/options.h"
#include "display/print.h"
#include "display/tty.h"
#include "engine/test.h"
#include "errors/error_data.h"
#include "export/fat32.h"
#include "export/serial_log.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "hwinfo/smbios.h"
#include "hwinfo/spd.h"
#include "platform/dma.h"
#include "platform/hw.h"
#include "platform/hwctrl.h"
#include "platform/pmem.h"
#include "platform/timers.h"
#include "usb/msd.h"
#include "version.h"

namespace {

// Bounds the walk over spd_slot_cache, so it must not exceed that array's length.
constexpr int SPD_SLOTS = 8;
constexpr int TEST_NAME_WIDTH = 38;   // the bracketed name column of the per-test lines

// Null and empty strings both count as unknown, so report_compose leaves their line out.
bool known(const char *s) { return s != nullptr && s[0] != '\0'; }

// Appends at most one line and returns the new end of the text. The controller's values in `imc`
// win; `ram` is used only when imc.freq is zero.
char *memory_speed_line(char *p)
{
    if (imc.freq != 0) {
        const char *type = imc.type != nullptr ? imc.type : "";
        // Tests the characters in order, so a type shorter than four stops at its NUL and is not
        // read past it.
        bool ddr5 = type[0] && type[1] && type[2] && type[3] == '5';
        const char *half = imc.tCL_dec ? ".5" : "";
        if (ddr5) {
            return log_sprintf(p, "IMC: %s-%u / CAS %u%s-%u-%u-%u\r\n", type, (uint32_t)imc.freq, (uint32_t)imc.tCL,
                               half, (uint32_t)imc.tRCD, (uint32_t)imc.tRP, (uint32_t)imc.tRAS);
        }
        // The stored frequency is the data rate, twice the clock: 3200 prints as 1600MHz with 3200
        // after the type.
        return log_sprintf(p, "IMC: %uMHz (%s-%u) CAS %u%s-%u-%u-%u\r\n", (uint32_t)imc.freq / 2, type,
                           (uint32_t)imc.freq, (uint32_t)imc.tCL, half, (uint32_t)imc.tRCD, (uint32_t)imc.tRP,
                           (uint32_t)imc.tRAS);
    }
    if (ram.freq != 0 && ram.tCL != 0) {
        // Above 166 the value is treated as a double data rate and halved, so 400 prints as
        // 200MHz. At or below it is the clock itself: 133 prints as 133MHz and PC133.
        if (ram.freq > 166) {
            return log_sprintf(p, "RAM: %uMHz (%s-%u) CAS %u%s-%u-%u-%u\r\n", (uint32_t)ram.freq / 2, ram.type,
                               (uint32_t)ram.freq, (uint32_t)ram.tCL, ram.tCL_half ? ".5" : "", (uint32_t)ram.tRCD,
                               (uint32_t)ram.tRP, (uint32_t)ram.tRAS);
        }
        return log_sprintf(p, "RAM: %uMHz (%s PC%u) CAS %u-%u-%u-%u\r\n", (uint32_t)ram.freq, ram.type,
                           (uint32_t)ram.freq, (uint32_t)ram.tCL, (uint32_t)ram.tRCD, (uint32_t)ram.tRP,
                           (uint32_t)ram.tRAS);
    }
    // Neither source has data: the unchanged position means no line at all.
    return p;
}

// Builds each module's line in pieces, since the CRC, ECC, maker and part number parts are each
// optional. Empty slots are skipped, and a single notice replaces the list when no slot is filled.
char *spd_lines(char *p)
{
    bool any = false;
    for (int i = 0; i < SPD_SLOTS; i++) {
        const spd_record &r = spd_slot_cache[i];
        if (!r.present) continue;
        any = true;
        p = log_sprintf(p, "  Slot %i: %u MB %s-%u", (int32_t)r.slot, r.size_mb, r.type, (uint32_t)r.freq);
        if (r.crc_bad) p = log_sprintf(p, " [BAD CRC]");
        if (r.ecc) p = log_sprintf(p, " ECC");
        const char *maker = get_jep106_name(r.mfg_code);
        if (maker != nullptr) {
            p = log_sprintf(p, " - %s", maker);
        } else if (r.mfg_code != 0) {
            // A code without a known name is printed raw; a code of zero prints no maker.
            p = log_sprintf(p, " - Unknown (0x%x)", (uint32_t)r.mfg_code);
        }
        if (r.part_number[0] != '\0') p = log_sprintf(p, " %s", r.part_number);
        p = log_sprintf(p, "\r\n");
    }
    if (!any) p = log_sprintf(p, "  No SPD data available\r\n");
    return p;
}

// Disabled tests are skipped but numbering follows the index in test_list, so the printed numbers
// can have gaps.
char *test_lines(char *p)
{
    for (int i = 0; i < NUM_TEST; i++) {
        if (!test_list[i].enabled) continue;
        const char *name = test_short_name(i);
        p = log_sprintf(p, "  Test %02i: [%s", i, name);
        int len = 0;
        while (name[len] != '\0') len++;
        // Pads the name by hand to line up the closing bracket: 30 characters get 8 spaces. A name
        // of 38 or more gets none and is not cut.
        for (; len < TEST_NAME_WIDTH; len++) p = log_sprintf(p, " ");
        p = log_sprintf(p, "]  Errors: %i\r\n", test_list[i].errors);
    }
    return p;
}

// Gives 0 when the clock rate is unknown, which would otherwise divide by zero, or when no start
// time is set.
uint32_t run_seconds(void)
{
    if (clks_per_msec == 0 || run_start_time == 0) return 0;
    uint64_t now = tsc_read();
    // The subtraction is unsigned and would wrap to a huge time if the counter read below the
    // start.
    if (now < run_start_time) return 0;
    // The cast comes before the multiplication because ticks per second can exceed 32 bits:
    // 5,000,000 per millisecond gives 5,000,000,000.
    return (uint32_t)((now - run_start_time) / ((uint64_t)clks_per_msec * 1000));
}

}  // namespace

// Each helper takes the current write position and returns the next, so sections can be added or
// reordered as long as `p` is reassigned every time.
uint32_t report_compose(char *buffer, uint32_t size)
{
    char *limit = buffer + size - 1;
    // Must be set before the first log_sprintf, which takes its bound from this global. For 8192
    // bytes the limit is index 8191, kept for the NUL.
    log_limit = limit;
    char *p = buffer;
    p = log_sprintf(p, "Korvandell v" KV_VERSION " Report\r\n");
    p = log_sprintf(p, "=======================\r\n\r\n");
    rtc_time t;
    if (rtc_get_time(&t)) {
        p = log_sprintf(p, "Date: %04i-%02i-%02i %02i:%02i:%02i\r\n", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
        p = log_sprintf(p, "\r\n");
    }
    if (known(cpu_model)) p = log_sprintf(p, "CPU: %s\r\n", cpu_model);
    // Starting from null makes a value the getter does not set count as unknown.
    const char *maker = nullptr, *product = nullptr;
    get_smbios_board_info(&maker, &product);
    if (known(maker) && known(product)) p = log_sprintf(p, "Motherboard: %s %s\r\n", maker, product);
    const char *sys_serial = nullptr, *board_serial = nullptr;
    get_smbios_serial_info(&sys_serial, &board_serial);
    if (known(sys_serial)) p = log_sprintf(p, "System Serial: %s\r\n", sys_serial);
    if (known(board_serial)) p = log_sprintf(p, "Baseboard Serial: %s\r\n", board_serial);
    // 256 pages of 4 KiB make one MB, so 4194304 pages print as 16384.
    p = log_sprintf(p, "Memory: %u MB\r\n", num_pm_pages / 256);
    p = memory_speed_line(p);

    p = log_sprintf(p, "\r\nMemory SPD Information:\r\n");
    p = spd_lines(p);
    p = log_sprintf(p, "\r\nPer-Test Results:\r\n");
    p = test_lines(p);
    p = log_sprintf(p, "\r\nPasses completed: %i\r\n", pass_num);
    p = log_sprintf(p, "Errors: %u\r\n", (uint32_t)error_count);
    p = log_sprintf(p, "ECC Errors: %u\r\n\r\n", (uint32_t)error_count_cecc);

    uint32_t s = run_seconds();
    // The pass count is tested first, so errors found during the first pass still give "In
    // progress"; the Errors line shows them. The ECC count does not affect the verdict.
    const char *verdict = pass_num == 0 ? "In progress" : error_count != 0 ? "FAIL" : "PASS";
    // For example, 3725 seconds prints as 01:02:05.
    p = log_sprintf(p, "Final Result: %s (running for %02i:%02i:%02i)\r\n", verdict, (int32_t)(s / 3600),
                    (int32_t)(s % 3600 / 60), (int32_t)(s % 60));

    // The clamp keeps the NUL inside the buffer, so the returned length is at most size - 1.
    char *end = p < limit ? p : limit;
    *end = '\0';
    return (uint32_t)(end - buffer);
}

namespace {

// Messages go on one row of the menu window (columns 21-58).
constexpr int MESSAGE_ROW = 17;
constexpr int WINDOW_LEFT = 21;
constexpr int WINDOW_RIGHT = 58;
// Messages from this column are padded to 28 characters or more so that each one wipes the one
// before. Keep the padding when changing a text.
constexpr int MESSAGE_COL = 26;
// Starts further left because the success text is 32 characters long; it ends at column 55, inside
// the window.
constexpr int SUCCESS_COL = 24;
constexpr uint32_t BUFFER_ALIGN = 64;
constexpr uint32_t MESSAGE_SHOWN_S = 2;
constexpr int INIT_ATTEMPTS = 2;

void show(int col, const char *fmt, const char *arg = nullptr)
{
    printf(MESSAGE_ROW, col, fmt, arg);
    // Sends the whole window row, so the terminal also gets the blanks that erase older text.
    if (enable_tty) tty_send_region(MESSAGE_ROW, WINDOW_LEFT, MESSAGE_ROW, WINDOW_RIGHT);
}

// The USB drive as the FAT writer's sector device.
bool drive_read(void *ctx, uint32_t lba, uint32_t lba_high, uint32_t count, void *buffer)
{
    return msd_read_sectors((usb_drive *)ctx, lba, lba_high, count, buffer);
}

bool drive_write(void *ctx, uint32_t lba, uint32_t lba_high, uint32_t count, const void *buffer)
{
    return msd_write_sectors((usb_drive *)ctx, lba, lba_high, count, buffer);
}

constexpr fat_drive_ops USB_DRIVE_OPS = {drive_read, drive_write};

// One attempt from the drive search to the written file; the message to
// show at the end, or null when the message shown last stays.
const char *save_attempt(usb_drive *drive, int *attempts_left, bool *again)
{
    show(MESSAGE_COL, "Searching for USB drive...  ");
    if (!find_usb_mass_storage(drive)) return "No USB drive found.         ";
    show(MESSAGE_COL, "Initializing USB drive...   ");
    if (!msd_init(drive)) {
        (*attempts_left)--;
        // With two attempts, the first failure leaves 1 and allows a rescan; the second leaves 0
        // and reports the failure. A controller without a rescan hook fails at once.
        if (*attempts_left > 0 && drive->controller->ops->rescan_for_drive != nullptr) {
            usb_forget_msd();
            *again = true;
            // The caller ignores the message when `again` is set.
            return nullptr;
        }
        return "USB drive init failed.      ";
    }
    // Allocated after msd_init because the size comes from the drive. No return path frees it; the
    // caller's rewind does.
    uint8_t *sector = (uint8_t *)dma_alloc(drive->sector_size, BUFFER_ALIGN);
    if (sector == nullptr) return "Memory allocation failed.   ";
    show(MESSAGE_COL, "Mounting FAT32 filesystem...");
    fat_drive disk{&USB_DRIVE_OPS, drive, drive->sector_size, drive->num_sectors};
    fat_volume vol;
    if (!fat32_mount(&vol, &disk, sector)) return "No FAT32 filesystem found.  ";
    char name[12];
    if (!fat32_next_filename(&vol, name)) return "All filename slots full.    ";
    char *text = (char *)dma_alloc(REPORT_BUFFER_SIZE, BUFFER_ALIGN);
    if (text == nullptr) return "Memory allocation failed.   ";
    uint32_t length = report_compose(text, REPORT_BUFFER_SIZE);

    // The 8.3 name has no dot, so "KVNDL_01TXT" is rebuilt as "KVNDL_01.TXT": 8 + 4 characters and
    // a NUL make 13.
    char shown[13];
    for (int i = 0; i < 8; i++) shown[i] = name[i];
    shown[8] = '.';
    shown[9] = 'T';
    shown[10] = 'X';
    shown[11] = 'T';
    shown[12] = '\0';
    show(MESSAGE_COL, "Writing %s...        ", shown);
    // The length excludes the NUL, so the terminator does not end up in the file.
    if (!fat32_write_file(&vol, name, text, length)) return "Write failed!               ";
    show(SUCCESS_COL, "Saved %s successfully.", shown);
    return nullptr;
}

}  // namespace

void save_results_to_usb(void)
{
    int attempts_left = INIT_ATTEMPTS;
    const char *message;
    // Declared outside the loop because the final rewind needs the mark of the last attempt.
    dma_mark_t mark;
    for (;;) {
        if (!usb_mass_storage_found) {
            show(MESSAGE_COL, "Scanning for USB drive...   ");
            usb_scan_for_msd();
        }
        // Taken after the scan, so rewinding gives back only what the attempt itself allocated.
        mark = dma_mark();
        usb_drive drive;
        bool again = false;
        message = save_attempt(&drive, &attempts_left, &again);
        if (!again) break;
        // Releases the failed attempt's memory before the next one takes a new mark.
        dma_rewind(mark);
    }
    // The message is passed as the format string with a null argument, so these texts must not
    // contain a percent sign.
    if (message != nullptr) show(MESSAGE_COL, message);
    // Keeps the outcome readable for a moment before control returns to the menu.
    sleep(MESSAGE_SHOWN_S);
    usb_rearm_keyboards();
    dma_rewind(mark);
}
