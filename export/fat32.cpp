// The FAT16/FAT32 writer of the results report.
//
// The boot sector, the partition tables and the directory come from a drive
// the user brought: every field is checked before it is used to address a
// sector, and every sector the writer touches lies inside the volume that the
// boot sector and its partition entry describe.
//
// Write order. A new file becomes visible only with its directory entry, so
// the writer first does all its searching without writing (free clusters, a
// free directory entry, the name), then writes the file's data into clusters
// that are still free, then links the clusters in each FAT copy, then writes
// the directory entry. Cut off after any sector, the volume holds every old
// file unchanged and either no new file or the whole new one; the only traces
// of a cut between the first FAT sector and the directory entry are clusters
// marked in use that no file owns (and, for a moment, a second FAT that lags
// the first), which a file system check gives back without losing anything.
// On FAT32 the FSInfo free-cluster count is marked unknown before the first
// change and set to its new value after the last, so it is never wrong.
#include "export/fat32.h"

#include "export/fat_layout.h"
#include "lib/bytes.h"
#include "platform/hwctrl.h"

namespace {

constexpr uint32_t FAT16_EOC = 0xFFFF;
constexpr uint32_t FAT32_EOC = 0x0FFFFFFF;
constexpr uint32_t FAT32_MASK = 0x0FFFFFFF;
constexpr uint32_t FAT12_MAX_CLUSTERS = 4084;
constexpr uint32_t FAT16_MAX_CLUSTERS = 65524;
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;   // cluster numbers up to 0x0FFFFFF6

// A directory holds at most 65536 entries (2 MiB); a FAT32 root chain that
// claims more is looped or corrupt, and the walk stops there.
constexpr uint32_t DIR_MAX_BYTES = 65536 * 32;

// Partition-entry arrays of real GPT drives hold 128 entries; far more is a
// corrupt header, and only this many are looked at.
constexpr uint32_t GPT_MAX_ENTRIES = 1024;

// Basic data partition EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as stored
// (the first three fields little-endian).
constexpr uint8_t GPT_BASIC_DATA[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

constexpr char REPORT_PREFIX[] = "KVNDL_";
constexpr char REPORT_EXTENSION[] = "TXT";


bool drive_read(fat_drive *d, uint64_t lba, uint8_t *buf)
{
    return d->ops->read_sectors(d->ctx, (uint32_t)lba, (uint32_t)(lba >> 32), 1, buf);
}

bool drive_write(fat_drive *d, uint64_t lba, const uint8_t *buf)
{
    return d->ops->write_sectors(d->ctx, (uint32_t)lba, (uint32_t)(lba >> 32), 1, buf);
}

// --- the one-sector cache, volume-relative sector numbers ---

bool fat_read_sector(fat_volume *v, uint32_t n)
{
    if (v->cache_valid && v->cached_sector == n) return true;
    v->cache_valid = false;
    if (n >= v->total_sectors) return false;
    if (!drive_read(v->drive, (uint64_t)v->part_start + n, v->sector_buffer)) return false;
    v->cached_sector = n;
    v->cache_valid = true;
    return true;
}

// Writes the buffer to sector n. Nothing outside the volume is ever written.
bool fat_write_sector(fat_volume *v, uint32_t n)
{
    v->cache_valid = false;
    if (n >= v->total_sectors) return false;
    if (!drive_write(v->drive, (uint64_t)v->part_start + n, v->sector_buffer)) return false;
    v->cached_sector = n;
    v->cache_valid = true;
    return true;
}

// Reads drive sector `lba` into the buffer outside the cache (mounting).
bool read_raw(fat_volume *v, uint64_t lba)
{
    v->cache_valid = false;
    return drive_read(v->drive, lba, v->sector_buffer);
}

bool has_boot_signature(const uint8_t *s)
{
    return s[BOOT_SIGNATURE_OFFSET] == 0x55 && s[BOOT_SIGNATURE_OFFSET + 1] == 0xAA;
}

// Checks the boot sector in the buffer and fills the volume's geometry.
// `room` is how many sectors the volume may occupy (partition size, or what
// is left of the drive); 0 when not known.
bool fat_parse_boot_sector(fat_volume *v, uint64_t room)
{
    const uint8_t *s = v->sector_buffer;
    if (!has_boot_signature(s)) return false;
    uint32_t bps = get_le16(s + offsetof(fat_boot_sector, bytes_per_sector));
    uint32_t spc = s[offsetof(fat_boot_sector, sectors_per_cluster)];
    uint32_t reserved = get_le16(s + offsetof(fat_boot_sector, reserved_sectors));
    uint32_t num_fats = s[offsetof(fat_boot_sector, num_fats)];
    uint32_t root_entries = get_le16(s + offsetof(fat_boot_sector, root_entries));
    if (spc == 0 || bps == 0 || bps != v->drive->sector_size) return false;
    // No reserved sector would put the FAT over the boot sector, and without
    // a FAT nothing could record the new file's clusters.
    if (reserved == 0 || num_fats == 0) return false;

    uint32_t fat_size = get_le16(s + offsetof(fat_boot_sector, fat_size16));
    if (fat_size == 0) fat_size = get_le32(s + offsetof(fat_boot_sector, fat_size32));
    uint32_t total = get_le16(s + offsetof(fat_boot_sector, total_sectors16));
    if (total == 0) total = get_le32(s + offsetof(fat_boot_sector, total_sectors32));
    if (fat_size == 0 || total == 0) return false;
    if (room != 0 && total > room) return false;

    uint32_t root_dir_sectors = (root_entries * 32 + bps - 1) / bps;
    uint64_t root_start = reserved + (uint64_t)num_fats * fat_size;
    uint64_t data_start = root_start + root_dir_sectors;
    if (data_start >= total) return false;

    uint32_t clusters = (uint32_t)((total - data_start) / spc);
    if (clusters <= FAT12_MAX_CLUSTERS || clusters > FAT32_MAX_CLUSTERS) return false;
    uint8_t type = clusters > FAT16_MAX_CLUSTERS ? 32 : 16;
    uint32_t max_cluster = clusters + 2;
    // Every cluster needs its entry inside one FAT copy.
    if ((uint64_t)fat_size * bps / (type / 8) < max_cluster) return false;

    uint32_t root_cluster = 0, fsinfo = 0;
    if (type == 32) {
        if (root_entries != 0) return false;
        root_cluster = get_le32(s + offsetof(fat_boot_sector, root_cluster));
        if (root_cluster < 2 || root_cluster >= max_cluster) return false;
        fsinfo = get_le16(s + offsetof(fat_boot_sector, fsinfo_sector));
        if (fsinfo == 0 || fsinfo >= reserved) fsinfo = 0;
    } else if (root_entries == 0) {
        return false;
    }

    v->bytes_per_sector = bps;
    v->sectors_per_cluster = (uint8_t)spc;
    v->reserved_sectors = (uint16_t)reserved;
    v->num_fats = (uint8_t)num_fats;
    v->fat_type = type;
    v->fat_size = fat_size;
    v->root_cluster = root_cluster;
    v->root_start = (uint32_t)root_start;
    v->root_dir_sectors = type == 32 ? 0 : root_dir_sectors;
    v->max_cluster = max_cluster;
    v->fat_start = reserved;
    v->data_start = (uint32_t)data_start;
    v->total_sectors = total;
    v->fsinfo_sector = fsinfo;
    return true;
}

// Sectors of the drive from `start` on, or 0 when its size is not known.
uint64_t drive_room(const fat_volume *v, uint64_t start)
{
    uint64_t n = v->drive->num_sectors;
    if (n == 0) return 0;
    return start < n ? n - start : 0;
}

uint64_t smaller_room(uint64_t a, uint64_t b)
{
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// Tries a partition of `size` sectors at `start` as the volume.
bool try_partition(fat_volume *v, uint64_t start, uint64_t size)
{
    if (start == 0 || start > 0xFFFFFFFFu || size == 0) return false;
    if (v->drive->num_sectors != 0 && start >= v->drive->num_sectors) return false;
    uint64_t room = smaller_room(size, drive_room(v, start));
    if (!read_raw(v, start)) return false;
    v->part_start = (uint32_t)start;
    if (fat_parse_boot_sector(v, room)) return true;
    v->part_start = 0;
    return false;
}

bool is_fat_partition_type(uint8_t type)
{
    return type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

int log2_of(uint32_t x)
{
    int n = 0;
    while ((1u << n) < x) n++;
    return n;
}

bool mount_gpt(fat_volume *v)
{
    if (!read_raw(v, 1)) return false;
    const uint8_t *h = v->sector_buffer;
    static const char signature[] = "EFI PART";
    for (int i = 0; i < 8; i++) {
        if (h[i] != (uint8_t)signature[i]) return false;
    }
    uint64_t entries_lba = get_le64(h + offsetof(gpt_header, entries_lba));
    uint32_t count = get_le32(h + offsetof(gpt_header, num_entries));
    uint32_t entry_size = get_le32(h + offsetof(gpt_header, entry_size));
    if (entry_size < 128 || count == 0) return false;
    if (count > GPT_MAX_ENTRIES) count = GPT_MAX_ENTRIES;

    uint32_t ss = v->drive->sector_size;
    int shift = log2_of(ss);
    bool have_sector = false;
    uint64_t sector_in_buffer = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t pos = (uint64_t)i * entry_size;
        uint64_t sector = entries_lba + (pos >> shift);
        uint32_t off = (uint32_t)(pos & (ss - 1));
        if (off + sizeof(gpt_entry) > ss) continue;
        if (!have_sector || sector != sector_in_buffer) {
            if (!read_raw(v, sector)) return false;
            have_sector = true;
            sector_in_buffer = sector;
        }
        const uint8_t *e = v->sector_buffer + off;
        bool basic_data = true;
        for (int k = 0; k < 16; k++) {
            if (e[k] != GPT_BASIC_DATA[k]) basic_data = false;
        }
        if (!basic_data) continue;
        uint64_t first = get_le64(e + offsetof(gpt_entry, first_lba));
        uint64_t last = get_le64(e + offsetof(gpt_entry, last_lba));
        if (first < 1 || first > 0xFFFFFFFFu || last < first) continue;
        if (try_partition(v, first, last - first + 1)) return true;
        have_sector = false;   // the buffer now holds the tried sector
    }
    return false;
}

// --- FAT entries ---

uint32_t entry_bytes(const fat_volume *v) { return v->fat_type / 8u; }

uint32_t eoc(const fat_volume *v) { return v->fat_type == 32 ? FAT32_EOC : FAT16_EOC; }

bool valid_cluster(const fat_volume *v, uint32_t c) { return c >= 2 && c < v->max_cluster; }

// Sector and offset of cluster c's entry in FAT copy `copy`.
uint32_t entry_sector(const fat_volume *v, uint32_t c, uint32_t copy, uint32_t *offset)
{
    uint64_t pos = (uint64_t)c * entry_bytes(v);
    *offset = (uint32_t)(pos % v->bytes_per_sector);
    return v->fat_start + copy * v->fat_size + (uint32_t)(pos / v->bytes_per_sector);
}

// Cluster c's entry in the first FAT. A failed read answers end-of-chain
// and false.
bool fat_get_entry(fat_volume *v, uint32_t c, uint32_t *value)
{
    uint32_t off;
    uint32_t sector = entry_sector(v, c, 0, &off);
    if (!fat_read_sector(v, sector)) {
        *value = eoc(v);
        return false;
    }
    const uint8_t *p = v->sector_buffer + off;
    *value = v->fat_type == 32 ? get_le32(p) & FAT32_MASK : get_le16(p);
    return true;
}

void store_entry(fat_volume *v, uint32_t off, uint32_t value)
{
    uint8_t *p = v->sector_buffer + off;
    if (v->fat_type == 32) {
        put_le32(p, (get_le32(p) & ~FAT32_MASK) | (value & FAT32_MASK));   // the top 4 bits are reserved
    } else {
        put_le16(p, value);
    }
}

// Sets the entries of `clusters` (ascending) in every FAT copy, copy by copy:
// linked into one chain, or back to free. Each FAT sector is written once.
bool fat_set_chain(fat_volume *v, const uint32_t *clusters, uint32_t n, bool link)
{
    for (uint32_t copy = 0; copy < v->num_fats; copy++) {
        for (uint32_t k = 0; k < n; k++) {
            uint32_t off;
            uint32_t sector = entry_sector(v, clusters[k], copy, &off);
            if (!fat_read_sector(v, sector)) return false;
            uint32_t value = !link ? 0 : k + 1 < n ? clusters[k + 1] : eoc(v);
            store_entry(v, off, value);
            uint32_t next_off;
            if (k + 1 < n && entry_sector(v, clusters[k + 1], copy, &next_off) == sector) continue;
            if (!fat_write_sector(v, sector)) return false;
        }
    }
    return true;
}

// The first `n` free clusters from cluster 2 upwards; false when there are
// fewer or the FAT cannot be read.
bool find_free_clusters(fat_volume *v, uint32_t *clusters, uint32_t n)
{
    uint32_t found = 0;
    for (uint32_t c = 2; c < v->max_cluster && found < n; c++) {
        uint32_t value;
        if (!fat_get_entry(v, c, &value)) return false;
        if (value == 0) clusters[found++] = c;
    }
    return found == n;
}

uint32_t cluster_sector(const fat_volume *v, uint32_t c)
{
    return v->data_start + (c - 2) * v->sectors_per_cluster;
}

// --- the root directory ---

enum walk_result { WALK_DONE, WALK_STOPPED, WALK_FAILED };

// Calls visit(sector, entry) for every 32-byte entry of the root directory
// in order until it returns true (WALK_STOPPED). The entry points into the
// sector buffer, which holds `sector`.
template <typename F>
walk_result root_walk(fat_volume *v, F visit)
{
    uint32_t per_sector = v->bytes_per_sector / 32;
    if (v->fat_type == 16) {
        for (uint32_t i = 0; i < v->root_dir_sectors; i++) {
            uint32_t sector = v->root_start + i;
            if (!fat_read_sector(v, sector)) return WALK_FAILED;
            for (uint32_t e = 0; e < per_sector; e++) {
                if (visit(sector, v->sector_buffer + e * 32)) return WALK_STOPPED;
            }
        }
        return WALK_DONE;
    }
    uint32_t cluster_bytes = v->bytes_per_sector * v->sectors_per_cluster;
    uint32_t limit = DIR_MAX_BYTES / cluster_bytes;
    if (limit == 0) limit = 1;
    if (limit > v->max_cluster) limit = v->max_cluster;
    uint32_t c = v->root_cluster;
    for (uint32_t steps = 0; steps < limit && valid_cluster(v, c); steps++) {
        for (uint32_t j = 0; j < v->sectors_per_cluster; j++) {
            uint32_t sector = cluster_sector(v, c) + j;
            if (!fat_read_sector(v, sector)) return WALK_FAILED;
            for (uint32_t e = 0; e < per_sector; e++) {
                if (visit(sector, v->sector_buffer + e * 32)) return WALK_STOPPED;
            }
        }
        if (!fat_get_entry(v, c, &c)) return WALK_FAILED;
    }
    return WALK_DONE;
}

// The report number 1..99 of a directory entry named KVNDL_nn.TXT, else 0.
int fat_match_report_name(const uint8_t *entry)
{
    for (int i = 0; i < 6; i++) {
        if (entry[i] != (uint8_t)REPORT_PREFIX[i]) return 0;
    }
    for (int i = 0; i < 3; i++) {
        if (entry[8 + i] != (uint8_t)REPORT_EXTENSION[i]) return 0;
    }
    uint8_t hi = entry[6], lo = entry[7];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return 0;
    return (hi - '0') * 10 + (lo - '0');
}

// The FSInfo free count, when the volume keeps a valid one.
bool read_fsinfo_free(fat_volume *v, uint32_t *free_count)
{
    if (v->fat_type != 32 || v->fsinfo_sector == 0) return false;
    if (!fat_read_sector(v, v->fsinfo_sector)) return false;
    const uint8_t *s = v->sector_buffer;
    if (get_le32(s + offsetof(fat_fsinfo, lead_signature)) != FSINFO_LEAD_SIGNATURE ||
        get_le32(s + offsetof(fat_fsinfo, struct_signature)) != FSINFO_STRUCT_SIGNATURE ||
        get_le32(s + offsetof(fat_fsinfo, trail_signature)) != FSINFO_TRAIL_SIGNATURE) {
        return false;
    }
    *free_count = get_le32(s + offsetof(fat_fsinfo, free_count));
    return *free_count != FSINFO_UNKNOWN;
}

bool write_fsinfo_free(fat_volume *v, uint32_t free_count)
{
    if (!fat_read_sector(v, v->fsinfo_sector)) return false;
    put_le32(v->sector_buffer + offsetof(fat_fsinfo, free_count), free_count);
    return fat_write_sector(v, v->fsinfo_sector);
}

int clamp(int value, int lo, int hi) { return value < lo ? lo : value > hi ? hi : value; }

void fill_dir_entry(uint8_t *e, const char *name, uint32_t first_cluster, uint32_t size)
{
    for (uint32_t i = 0; i < sizeof(fat_dir_entry); i++) e[i] = 0;
    for (int i = 0; i < 11; i++) e[i] = (uint8_t)name[i];
    e[offsetof(fat_dir_entry, attributes)] = ATTR_ARCHIVE;
    rtc_time t;
    rtc_get_time(&t);   // when the clock cannot be read it still gives a fixed date
    uint32_t time = (uint32_t)clamp(t.hour, 0, 23) << 11 | (uint32_t)clamp(t.minute, 0, 59) << 5 |
                    (uint32_t)clamp(t.second, 0, 59) / 2;
    uint32_t date = (uint32_t)(clamp(t.year, 1980, 2107) - 1980) << 9 | (uint32_t)clamp(t.month, 1, 12) << 5 |
                    (uint32_t)clamp(t.day, 1, 31);
    put_le16(e + offsetof(fat_dir_entry, create_time), time);
    put_le16(e + offsetof(fat_dir_entry, write_time), time);
    put_le16(e + offsetof(fat_dir_entry, create_date), date);
    put_le16(e + offsetof(fat_dir_entry, access_date), date);
    put_le16(e + offsetof(fat_dir_entry, write_date), date);
    put_le16(e + offsetof(fat_dir_entry, first_cluster_high), first_cluster >> 16);
    put_le16(e + offsetof(fat_dir_entry, first_cluster_low), first_cluster & 0xFFFF);
    put_le32(e + offsetof(fat_dir_entry, size), size);
}

}  // namespace

bool fat32_mount(fat_volume *vol, fat_drive *drive, uint8_t *sector_buffer)
{
    *vol = fat_volume{};
    vol->drive = drive;
    vol->sector_buffer = sector_buffer;
    uint32_t ss = drive->sector_size;
    if (ss < 512 || ss > 4096 || (ss & (ss - 1)) != 0) return false;

    if (!read_raw(vol, 0)) return false;
    if (fat_parse_boot_sector(vol, drive_room(vol, 0))) return true;   // no partition table
    if (!has_boot_signature(sector_buffer)) return false;

    // The buffer is reused for every sector tried: keep the table.
    uint8_t table[4 * sizeof(mbr_partition)];
    for (uint32_t i = 0; i < sizeof table; i++) table[i] = sector_buffer[MBR_PARTITION_TABLE + i];
    for (int k = 0; k < 4; k++) {
        if (table[k * 16 + offsetof(mbr_partition, type)] == MBR_TYPE_GPT_PROTECTIVE) return mount_gpt(vol);
    }
    for (int k = 0; k < 4; k++) {
        const uint8_t *p = table + k * 16;
        if (!is_fat_partition_type(p[offsetof(mbr_partition, type)])) continue;
        if (try_partition(vol, get_le32(p + offsetof(mbr_partition, first_lba)),
                          get_le32(p + offsetof(mbr_partition, num_sectors)))) {
            return true;
        }
    }
    return false;
}

bool fat32_next_filename(fat_volume *vol, char name[12])
{
    bool used[100] = {};
    walk_result r = root_walk(vol, [&](uint32_t, const uint8_t *e) {
        if (e[0] == DIR_END) return true;
        if (e[0] != DIR_DELETED) used[fat_match_report_name(e)] = true;
        return false;
    });
    if (r == WALK_FAILED) return false;
    for (int n = 1; n <= 99; n++) {
        if (used[n]) continue;
        for (int i = 0; i < 6; i++) name[i] = REPORT_PREFIX[i];
        name[6] = (char)('0' + n / 10);
        name[7] = (char)('0' + n % 10);
        for (int i = 0; i < 3; i++) name[8 + i] = REPORT_EXTENSION[i];
        name[11] = '\0';
        return true;
    }
    return false;
}

bool fat32_write_file(fat_volume *vol, const char *name, const void *data, uint32_t size)
{
    if (size == 0) return false;
    uint32_t bps = vol->bytes_per_sector;
    uint32_t cluster_bytes = bps * vol->sectors_per_cluster;
    uint32_t needed = size / cluster_bytes + (size % cluster_bytes != 0);
    if (needed > FAT_MAX_FILE_CLUSTERS) return false;

    // Searching first, without writing anything.
    uint32_t dir_sector = 0, dir_offset = 0;
    walk_result r = root_walk(vol, [&](uint32_t sector, const uint8_t *e) {
        if (e[0] != DIR_END && e[0] != DIR_DELETED) return false;
        dir_sector = sector;
        dir_offset = (uint32_t)(e - vol->sector_buffer);
        return true;
    });
    if (r != WALK_STOPPED) return false;   // directory full or unreadable
    uint32_t clusters[FAT_MAX_FILE_CLUSTERS];
    if (!find_free_clusters(vol, clusters, needed)) return false;
    uint32_t old_free = 0;
    bool fsinfo = read_fsinfo_free(vol, &old_free);

    if (fsinfo && !write_fsinfo_free(vol, FSINFO_UNKNOWN)) return false;
    // The data goes into clusters that no file owns yet.
    const uint8_t *src = (const uint8_t *)data;
    uint32_t written = 0;
    bool ok = true;
    for (uint32_t k = 0; k < needed && ok; k++) {
        for (uint32_t j = 0; j < vol->sectors_per_cluster && written < size; j++) {
            uint32_t n = size - written < bps ? size - written : bps;
            for (uint32_t i = 0; i < bps; i++) vol->sector_buffer[i] = i < n ? src[written + i] : 0;
            if (!fat_write_sector(vol, cluster_sector(vol, clusters[k]) + j)) {
                ok = false;
                break;
            }
            written += n;
        }
    }
    bool linked = ok && fat_set_chain(vol, clusters, needed, true);
    if (linked && fat_read_sector(vol, dir_sector)) {
        fill_dir_entry(vol->sector_buffer + dir_offset, name, clusters[0], size);
        if (fat_write_sector(vol, dir_sector)) {
            if (fsinfo) write_fsinfo_free(vol, old_free >= needed ? old_free - needed : FSINFO_UNKNOWN);
            return true;
        }
    }
    // Give the clusters back; a drive that fails here keeps the rest marked,
    // which loses no file.
    if (!ok || fat_set_chain(vol, clusters, needed, false)) {
        if (fsinfo) write_fsinfo_free(vol, old_free);
    }
    return false;
}
