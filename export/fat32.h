// A minimal FAT16/FAT32 writer for the results report: finds the volume on a
// drive (whole drive, MBR or GPT), picks the next free report name
// KVNDL_nn.TXT in the root directory and creates one new file there. It never
// changes an existing file and never grows a directory.
//
// All I/O goes through a fat_drive, one sector at a time, with one sector
// buffer supplied by the caller that doubles as a one-sector cache. The
// report code puts a USB drive behind it; host tests put a drive image.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sector I/O of a drive: `count` sectors at LBA (lba_high << 32 | lba); true
// on success. The FAT writer only ever asks for one sector.
struct fat_drive_ops {
    bool (*read_sectors)(void *ctx, uint32_t lba, uint32_t lba_high, uint32_t count, void *buffer);
    bool (*write_sectors)(void *ctx, uint32_t lba, uint32_t lba_high, uint32_t count, const void *buffer);
};

struct fat_drive {
    const fat_drive_ops *ops;
    void *ctx;
    uint32_t sector_size;    // bytes: 512, 1024, 2048 or 4096
    uint64_t num_sectors;    // capacity; 0 when not known
};

struct fat_volume {
    fat_drive *drive;
    uint32_t part_start;          // first sector of the volume on the drive (0 without partition table)
    uint32_t bytes_per_sector;    // equals the drive's sector size
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint8_t num_fats;
    uint8_t fat_type;             // 16 or 32
    uint32_t fat_size;            // sectors per FAT
    uint32_t root_cluster;        // FAT32: first cluster of the root directory; FAT16: 0
    uint32_t root_start;          // reserved + num_fats * fat_size (FAT16 root directory)
    uint32_t root_dir_sectors;    // FAT16 root directory size in sectors; FAT32: 0
    uint32_t max_cluster;         // data clusters + 2: valid clusters are 2 .. max_cluster - 1
    uint32_t fat_start;           // = reserved sectors
    uint32_t data_start;          // root_start + root_dir_sectors: sector of cluster 2
    uint32_t total_sectors;       // size of the volume; nothing at or beyond it is touched
    uint32_t fsinfo_sector;       // FAT32 FSInfo sector, 0 when there is none
    uint8_t *sector_buffer;       // one sector, supplied by the caller
    uint32_t cached_sector;       // volume-relative number of the sector in the buffer
    bool cache_valid;
};

// Largest file fat32_write_file takes, in clusters (the report is at most
// 8 KiB: 16 clusters of 512 bytes).
constexpr uint32_t FAT_MAX_FILE_CLUSTERS = 64;

// Finds a FAT16 or FAT32 volume on the drive: the drive itself, else the
// first usable partition of an MBR or a GPT. `sector_buffer` holds one sector
// of the drive's size and stays in use by the volume.
bool fat32_mount(fat_volume *vol, fat_drive *drive, uint8_t *sector_buffer);

// Writes the first free 8.3 name "KVNDL_nnTXT" (nn = 01..99, no dot) and a
// NUL into `name`; false when all 99 are taken or the directory is unreadable.
bool fat32_next_filename(fat_volume *vol, char name[12]);

// Creates the file `name` (11 characters of an 8.3 name) in the root
// directory with `size` bytes of `data`. False, with the directory and every
// existing file left as they were, when the volume is full, the root
// directory has no free entry or the drive fails.
bool fat32_write_file(fat_volume *vol, const char *name, const void *data, uint32_t size);
