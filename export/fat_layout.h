// On-disk layouts the FAT writer reads and writes: the boot sector's BIOS
// parameter block (Microsoft FAT specification), the FAT32 FSInfo sector,
// 32-byte directory entries, MBR partition entries and the GPT header and
// partition entries (UEFI 2.x chapter 5). All little-endian; no logic here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Packed because 16-bit fields sit at odd offsets, such as 11 and 17, where the compiler would
// otherwise insert padding. The struct ends at byte 52, so the boot signature at 510 has to be
// checked separately in the sector buffer.
struct __attribute__((packed)) fat_boot_sector {
    uint8_t jump[3];
    char oem_name[8];
    uint16_t bytes_per_sector;      // 11
    uint8_t sectors_per_cluster;    // 13
    // Counts the boot sector too, so the first FAT starts at this sector of the volume.
    uint16_t reserved_sectors;      // 14
    uint8_t num_fats;               // 16
    // Entries of 32 bytes: 512 of them take 16384 bytes, or 32 sectors of 512. Zero on FAT32,
    // whose root directory is a cluster chain.
    uint16_t root_entries;          // 17
    // Zero when the count is in total_sectors32 instead.
    uint16_t total_sectors16;       // 19
    uint8_t media;                  // 21
    // Zero on FAT32, where fat_size32 holds the value.
    uint16_t fat_size16;            // 22
    uint16_t sectors_per_track;     // 24
    uint16_t num_heads;             // 26
    uint32_t hidden_sectors;        // 28
    uint32_t total_sectors32;       // 32
    // FAT32 extension (FAT16 keeps its drive number and label here instead).
    uint32_t fat_size32;            // 36
    uint16_t ext_flags;             // 40
    uint16_t fs_version;            // 42
    uint32_t root_cluster;          // 44
    // Relative to the start of the volume, not of the drive.
    uint16_t fsinfo_sector;         // 48
    uint16_t backup_boot_sector;    // 50
};
// These checks turn a shifted field into a build error instead of a misread disk.
static_assert(offsetof(fat_boot_sector, bytes_per_sector) == 11);
static_assert(offsetof(fat_boot_sector, sectors_per_cluster) == 13);
static_assert(offsetof(fat_boot_sector, reserved_sectors) == 14);
static_assert(offsetof(fat_boot_sector, num_fats) == 16);
static_assert(offsetof(fat_boot_sector, root_entries) == 17);
static_assert(offsetof(fat_boot_sector, total_sectors16) == 19);
static_assert(offsetof(fat_boot_sector, fat_size16) == 22);
static_assert(offsetof(fat_boot_sector, total_sectors32) == 32);
static_assert(offsetof(fat_boot_sector, fat_size32) == 36);
static_assert(offsetof(fat_boot_sector, root_cluster) == 44);
static_assert(offsetof(fat_boot_sector, fsinfo_sector) == 48);
static_assert(sizeof(fat_boot_sector) == 52);

// Stays at 510 on larger sectors too; it is not counted back from the sector's end.
constexpr uint32_t BOOT_SIGNATURE_OFFSET = 510;   // 0x55, 0xAA

// FSInfo sector (FAT32): three signatures and two hints.
struct __attribute__((packed)) fat_fsinfo {
    uint32_t lead_signature;        // 0: 0x41615252
    uint8_t reserved1[480];
    uint32_t struct_signature;      // 484: 0x61417272
    // Both counts are only hints and may be stale, so the FAT itself decides which clusters are
    // free.
    uint32_t free_count;            // 488: free clusters, 0xFFFFFFFF unknown
    uint32_t next_free;             // 492: where to look first, 0xFFFFFFFF unknown
    uint8_t reserved2[12];
    uint32_t trail_signature;       // 508: 0xAA550000
};
static_assert(offsetof(fat_fsinfo, struct_signature) == 484);
static_assert(offsetof(fat_fsinfo, free_count) == 488);
static_assert(offsetof(fat_fsinfo, trail_signature) == 508);
// Fills a 512-byte sector exactly; on larger sectors it covers only the first 512 bytes.
static_assert(sizeof(fat_fsinfo) == 512);

constexpr uint32_t FSINFO_LEAD_SIGNATURE = 0x41615252;
constexpr uint32_t FSINFO_STRUCT_SIGNATURE = 0x61417272;
// Stored little-endian as 00 00 55 AA, which puts 55 AA at bytes 510 and 511, the same place as in
// a boot sector.
constexpr uint32_t FSINFO_TRAIL_SIGNATURE = 0xAA550000;
constexpr uint32_t FSINFO_UNKNOWN = 0xFFFFFFFF;

struct __attribute__((packed)) fat_dir_entry {
    // Padded with spaces, with neither dot nor NUL: "KVNDL_01TXT" fills all 11 bytes, so string
    // functions must not be used on it.
    char name[11];                  // 0: 8 name characters, 3 extension characters
    uint8_t attributes;             // 11
    uint8_t nt_reserved;            // 12
    uint8_t create_tenths;          // 13
    uint16_t create_time;           // 14
    uint16_t create_date;           // 16
    uint16_t access_date;           // 18
    // Upper half of the cluster number: cluster 0x00012345 is split into 0x0001 here and 0x2345 in
    // first_cluster_low.
    uint16_t first_cluster_high;    // 20
    uint16_t write_time;            // 22
    uint16_t write_date;            // 24
    uint16_t first_cluster_low;     // 26
    uint32_t size;                  // 28
};
static_assert(offsetof(fat_dir_entry, attributes) == 11);
static_assert(offsetof(fat_dir_entry, create_time) == 14);
static_assert(offsetof(fat_dir_entry, create_date) == 16);
static_assert(offsetof(fat_dir_entry, access_date) == 18);
static_assert(offsetof(fat_dir_entry, first_cluster_high) == 20);
static_assert(offsetof(fat_dir_entry, write_time) == 22);
static_assert(offsetof(fat_dir_entry, write_date) == 24);
static_assert(offsetof(fat_dir_entry, first_cluster_low) == 26);
static_assert(offsetof(fat_dir_entry, size) == 28);
// The size divides every sector size, so an entry never straddles two sectors; 512 bytes hold 16.
static_assert(sizeof(fat_dir_entry) == 32);

constexpr uint8_t DIR_END = 0x00;       // first name byte: this and all later entries are free
// Compare through uint8_t: where char is signed, this byte in `name` reads as -27 and never equals
// 229.
constexpr uint8_t DIR_DELETED = 0xE5;   // first name byte: a free entry
constexpr uint8_t ATTR_ARCHIVE = 0x20;

struct __attribute__((packed)) mbr_partition {
    uint8_t status;
    uint8_t chs_first[3];
    uint8_t type;                   // 4
    uint8_t chs_last[3];
    uint32_t first_lba;             // 8
    uint32_t num_sectors;           // 12
};
static_assert(offsetof(mbr_partition, type) == 4);
static_assert(offsetof(mbr_partition, first_lba) == 8);
static_assert(sizeof(mbr_partition) == 16);

// Four 16-byte entries follow, ending at 446 + 64 = 510, right where the signature begins.
constexpr uint32_t MBR_PARTITION_TABLE = 446;
constexpr uint8_t MBR_TYPE_GPT_PROTECTIVE = 0xEE;

struct __attribute__((packed)) gpt_header {
    // Not NUL-terminated; compare exactly eight bytes.
    char signature[8];              // 0: "EFI PART"
    uint32_t revision;
    uint32_t header_size;
    uint32_t header_crc;
    uint32_t reserved;
    uint64_t my_lba;
    uint64_t alternate_lba;
    uint64_t first_usable_lba;
    uint64_t last_usable_lba;
    uint8_t disk_guid[16];
    uint64_t entries_lba;           // 72
    uint32_t num_entries;           // 80
    // The stride between entries, which may exceed sizeof(gpt_entry). With a stride of 128, entry
    // 5 starts at byte 640 of the table, not at 240.
    uint32_t entry_size;            // 84
    uint32_t entries_crc;
};
static_assert(offsetof(gpt_header, entries_lba) == 72);
static_assert(offsetof(gpt_header, num_entries) == 80);
static_assert(offsetof(gpt_header, entry_size) == 84);
static_assert(sizeof(gpt_header) == 92);

struct __attribute__((packed)) gpt_entry {
    // All zero marks an unused entry.
    uint8_t type_guid[16];          // 0
    uint8_t unique_guid[16];
    uint64_t first_lba;             // 32
    // Being inclusive, the length is last - first + 1: 2048 to 4095 is 2048 sectors.
    uint64_t last_lba;              // 40 (inclusive)
};
static_assert(offsetof(gpt_entry, first_lba) == 32);
static_assert(offsetof(gpt_entry, last_lba) == 40);
static_assert(sizeof(gpt_entry) == 48);
