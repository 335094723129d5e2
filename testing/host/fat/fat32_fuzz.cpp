// libFuzzer target for the FAT writer's parsers of a user's drive: the MBR,
// the GPT header and entries, the boot sector, the FAT chains and the root
// directory. The input is the start of a drive; the rest of the drive reads
// as zeros. The writer mounts it and, when it finds a volume, writes one
// report.
//
// Oracle: nothing is ever written outside the volume the boot sector
// describes (never its boot sector, never beyond its end, never beyond its
// partition or the drive); nothing is written when no volume was found; a
// report that was written takes its name, so the next search picks another.
// A crash, a sanitizer report or a hang (libFuzzer's -timeout) is a finding.
//
// Seeds in fat32_corpus/: the first 4 KiB of a FAT16 drive, of a FAT32
// drive and of an MBR drive with a FAT16 partition (first byte: sector size
// selector; second: report size). The clock is a fixed double so that every
// run stamps the same date.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "export/fat32.h"
#include "platform/hwctrl.h"

bool rtc_get_time(rtc_time *t)
{
    *t = rtc_time{2026, 10, 15, 11, 37, 28};
    return true;
}

namespace {

constexpr uint64_t DRIVE_SECTORS = 80000;   // room for the smallest FAT32 volume

struct fuzz_drive {
    const uint8_t *data;
    size_t size;
    uint32_t sector_size;
    std::map<uint64_t, std::vector<uint8_t>> written;
    std::vector<uint64_t> writes;
};

bool read_op(void *ctx, uint32_t lba, uint32_t high, uint32_t count, void *buf)
{
    auto *d = (fuzz_drive *)ctx;
    uint64_t at = (uint64_t)high << 32 | lba;
    if (count != 1 || at >= DRIVE_SECTORS) return false;
    auto w = d->written.find(at);
    if (w != d->written.end()) {
        memcpy(buf, w->second.data(), d->sector_size);
        return true;
    }
    uint8_t *out = (uint8_t *)buf;
    for (uint32_t i = 0; i < d->sector_size; i++) {
        uint64_t pos = at * d->sector_size + i;
        out[i] = pos < d->size ? d->data[pos] : 0;
    }
    return true;
}

bool write_op(void *ctx, uint32_t lba, uint32_t high, uint32_t count, const void *buf)
{
    auto *d = (fuzz_drive *)ctx;
    uint64_t at = (uint64_t)high << 32 | lba;
    if (count != 1 || at >= DRIVE_SECTORS) abort();   // outside the drive
    d->written[at].assign((const uint8_t *)buf, (const uint8_t *)buf + d->sector_size);
    d->writes.push_back(at);
    return true;
}

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The volume lies inside something the drive's own tables give it: the
// whole drive, an MBR entry at least as large, or (GPT) the drive.
bool volume_fits_its_partition(const fuzz_drive &d, const fat_volume &v)
{
    uint64_t end = (uint64_t)v.part_start + v.total_sectors;
    if (end > DRIVE_SECTORS) return false;
    if (v.part_start == 0 || d.size < 512) return true;
    for (int k = 0; k < 4; k++) {
        const uint8_t *e = d.data + 446 + 16 * k;
        if (e[4] == 0xEE) return true;
        if (le32(e + 8) == v.part_start && le32(e + 12) >= v.total_sectors) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    static const fat_drive_ops ops = {read_op, write_op};
    fuzz_drive d{data + 2, size - 2, (data[0] & 1) ? 4096u : 512u, {}, {}};
    uint32_t report_size = 1 + data[1] * 23u;   // up to about 6 KiB
    fat_drive drive{&ops, &d, d.sector_size, DRIVE_SECTORS};
    std::vector<uint8_t> buffer(d.sector_size);
    fat_volume vol;
    if (!fat32_mount(&vol, &drive, buffer.data())) {
        if (!d.writes.empty()) abort();
        return 0;
    }
    if (!volume_fits_its_partition(d, vol)) abort();
    char name[12];
    if (!fat32_next_filename(&vol, name)) {
        if (!d.writes.empty()) abort();
        return 0;
    }
    std::vector<uint8_t> report(report_size, 'r');
    bool ok = fat32_write_file(&vol, name, report.data(), report_size);
    for (uint64_t lba : d.writes) {
        if (lba <= vol.part_start || lba >= (uint64_t)vol.part_start + vol.total_sectors) abort();
    }
    if (ok) {
        fat_volume again;
        char next[12];
        if (!fat32_mount(&again, &drive, buffer.data())) abort();
        if (fat32_next_filename(&again, next) && memcmp(next, name, 11) == 0) abort();
    }
    return 0;
}
