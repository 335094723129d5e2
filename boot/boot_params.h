// The boot parameters record: the Linux x86 boot protocol's "zero page", as
// filled by a loader, by the 16-bit set-up code or by the UEFI set-up. Only
// the fields the program reads or writes are named; the rest is padding.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One firmware memory map record (INT 15h E820).
struct __attribute__((packed)) e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);

enum : uint32_t {
    E820_RAM = 1,
    E820_RESERVED = 2,
    E820_ACPI = 3,
    E820_NVS = 4,
    E820_UNUSABLE = 5,
};

// screen_info.capabilities: ext_lfb_base holds the framebuffer's upper 32 bits.
#define VIDEO_CAPABILITY_64BIT_BASE (1u << 1)

// Video type byte (orig_video_isVGA).
enum : uint8_t {
    VIDEO_TYPE_VLFB = 0x23,   // VESA linear framebuffer
    VIDEO_TYPE_EFI = 0x70,    // UEFI framebuffer
    VIDEO_TYPE_NONE = 0xFF,   // no display at all
};

struct __attribute__((packed)) boot_screen_info {
    uint8_t orig_x, orig_y;          // 0x00
    uint16_t ext_mem_k;              // 0x02
    uint16_t orig_video_page;        // 0x04
    uint8_t orig_video_mode;         // 0x06
    uint8_t orig_video_cols;         // 0x07
    uint8_t flags;                   // 0x08
    uint8_t unused2;                 // 0x09
    uint16_t orig_video_ega_bx;      // 0x0A
    uint16_t unused3;                // 0x0C
    uint8_t orig_video_lines;        // 0x0E
    uint8_t orig_video_isVGA;        // 0x0F
    uint16_t orig_video_points;      // 0x10
    uint16_t lfb_width;              // 0x12
    uint16_t lfb_height;             // 0x14
    uint16_t lfb_depth;              // 0x16
    uint32_t lfb_base;               // 0x18
    uint32_t lfb_size;               // 0x1C
    uint16_t cl_magic, cl_offset;    // 0x20
    uint16_t lfb_linelength;         // 0x24
    uint8_t red_size, red_pos;       // 0x26
    uint8_t green_size, green_pos;   // 0x28
    uint8_t blue_size, blue_pos;     // 0x2A
    uint8_t rsvd_size, rsvd_pos;     // 0x2C
    uint16_t vesapm_seg, vesapm_off; // 0x2E
    uint16_t pages;                  // 0x32
    uint16_t vesa_attributes;        // 0x34
    uint32_t capabilities;           // 0x36
    uint32_t ext_lfb_base;           // 0x3A
    uint8_t reserved[2];             // 0x3E
};
static_assert(sizeof(boot_screen_info) == 64);
static_assert(offsetof(boot_screen_info, orig_video_isVGA) == 0x0F);
static_assert(offsetof(boot_screen_info, lfb_base) == 0x18);
static_assert(offsetof(boot_screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(boot_screen_info, rsvd_pos) == 0x2D);

#define E820_MAP_SIZE 128

struct __attribute__((packed)) boot_params {
    boot_screen_info screen_info;            // 0x000
    uint8_t pad1[0x1C0 - 0x40];
    uint32_t efi_loader_signature;        // 0x1C0 "EL32" or "EL64"
    uint32_t efi_systab;                  // 0x1C4
    uint32_t efi_memdesc_size;            // 0x1C8
    uint32_t efi_memdesc_version;         // 0x1CC
    uint32_t efi_memmap;                  // 0x1D0
    uint32_t efi_memmap_size;             // 0x1D4
    uint32_t efi_systab_hi;               // 0x1D8 upper halves, 64-bit firmware only
    uint32_t efi_memmap_hi;               // 0x1DC
    uint8_t pad2[0x1E4 - 0x1E0];
    // Pages of usable memory the UEFI set-up's E820 table had no room for
    // (the kernel's own scratch word of the zero page; meaningful only
    // after the UEFI set-up, which writes it).
    uint32_t efi_pages_left_out;          // 0x1E4
    uint8_t e820_entries;                 // 0x1E8
    uint8_t pad3[0x1F1 - 0x1E9];
    // Copy of the set-up header.
    uint8_t setup_sects;                  // 0x1F1
    uint16_t root_flags;                  // 0x1F2
    uint32_t syssize;                     // 0x1F4
    uint16_t ram_size;                    // 0x1F8
    uint16_t vid_mode;                    // 0x1FA
    uint16_t root_dev;                    // 0x1FC
    uint16_t boot_flag;                   // 0x1FE
    uint16_t jump;                        // 0x200
    uint32_t header;                      // 0x202
    uint16_t version;                     // 0x206
    uint32_t realmode_swtch;              // 0x208
    uint16_t start_sys_seg;               // 0x20C
    uint16_t kernel_version;              // 0x20E
    uint8_t type_of_loader;               // 0x210
    uint8_t loadflags;                    // 0x211
    uint16_t setup_move_size;             // 0x212
    uint32_t code32_start;                // 0x214
    uint32_t ramdisk_image;               // 0x218
    uint32_t ramdisk_size;                // 0x21C
    uint32_t bootsect_kludge;             // 0x220
    uint16_t heap_end_ptr;                // 0x224
    uint8_t ext_loader_ver;               // 0x226
    uint8_t ext_loader_type;              // 0x227
    uint32_t cmd_line_ptr;                // 0x228
    uint32_t initrd_addr_max;             // 0x22C
    uint32_t kernel_alignment;            // 0x230
    uint8_t relocatable_kernel;           // 0x234
    uint8_t min_alignment;                // 0x235
    uint16_t xloadflags;                  // 0x236
    uint32_t cmdline_size;                // 0x238
    uint32_t hardware_subarch;            // 0x23C
    uint64_t hardware_subarch_data;       // 0x240
    uint32_t payload_offset;              // 0x248
    uint32_t payload_length;              // 0x24C
    uint64_t setup_data;                  // 0x250
    uint64_t pref_address;                // 0x258
    uint32_t init_size;                   // 0x260
    uint32_t handover_offset;             // 0x264
    uint8_t pad4[0x2D0 - 0x268];
    e820_entry e820_map[E820_MAP_SIZE];   // 0x2D0
    uint8_t pad5[0xEBC - 0xCD0];
};
static_assert(offsetof(boot_params, efi_loader_signature) == 0x1C0);
static_assert(offsetof(boot_params, efi_systab_hi) == 0x1D8);
static_assert(offsetof(boot_params, efi_memmap_hi) == 0x1DC);
static_assert(offsetof(boot_params, efi_pages_left_out) == 0x1E4);
static_assert(offsetof(boot_params, e820_entries) == 0x1E8);
static_assert(offsetof(boot_params, setup_sects) == 0x1F1);
static_assert(offsetof(boot_params, code32_start) == 0x214);
static_assert(offsetof(boot_params, cmd_line_ptr) == 0x228);
static_assert(offsetof(boot_params, cmdline_size) == 0x238);
static_assert(offsetof(boot_params, handover_offset) == 0x264);
static_assert(offsetof(boot_params, e820_map) == 0x2D0);
static_assert(sizeof(boot_params) == 0xEBC);

#define EFI_LOADER_SIGNATURE_32 0x32334C45u  // "EL32": 32-bit firmware, 32-bit system table
#define EFI_LOADER_SIGNATURE_64 0x34364C45u  // "EL64": 64-bit firmware (the system table's layout)

// Started through UEFI (either entry): no BIOS services or data areas.
static inline bool efi_booted(const boot_params *bp)
{
    return bp && (bp->efi_loader_signature == EFI_LOADER_SIGNATURE_32 ||
                  bp->efi_loader_signature == EFI_LOADER_SIGNATURE_64);
}
// The EFI system table's physical address (0 when not started through UEFI).
static inline uint64_t efi_systab_addr(const boot_params *bp)
{
    if (!efi_booted(bp)) return 0;
    uint64_t hi = bp->efi_loader_signature == EFI_LOADER_SIGNATURE_64 ? bp->efi_systab_hi : 0;
    return bp->efi_systab | hi << 32;
}

// Bytes of the command line scanned when the boot parameters give no command line size (old
// loaders: 255 characters and the NUL).
constexpr uint32_t CMDLINE_DEFAULT_SIZE = 256;
// Longest command line ever scanned, whatever size the boot parameters claim,
// so that a corrupt size cannot make config_init map or walk a huge region.
// The set-up header declares one less (cmdline_size counts no NUL), so a
// line that fills it was probably cut by the loader.
constexpr uint32_t CMDLINE_MAX_SIZE = 4096;
constexpr uint32_t CMDLINE_MAX_CHARS = CMDLINE_MAX_SIZE - 1;

// Address of the boot parameters record: physical as the entry code leaves
// it, virtual once boot_params_map has run.
extern "C" uintptr_t boot_params_addr;

// Maps the record for the start-up, before any window is mapped; the first
// step of main on the boot CPU after the CPU identification.
void boot_params_map(void);
