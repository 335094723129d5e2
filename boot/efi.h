// UEFI set-up: turning what UEFI firmware offers (load options, the Graphics
// Output Protocol, the memory map) into the boot parameters record that a
// BIOS boot produces. The decisions are made by the portable helpers below
// and the steps of boot/efi_setup.h; boot/efi_x86.cpp (32-bit firmware) and
// boot/efi64/efi64_x86.cpp (64-bit firmware) call the firmware. Both builds
// compile this code: the image for i386, BOOTX64.EFI for x86-64.
//
// Everything here runs before the image's relocation records are applied
// and before its zero-initialised data is cleared: no stored pointers (no
// tables of text pointers), no reliance on zero-initialised globals.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"

// Status codes the set-up tells apart, as 32-bit firmware returns them;
// the 64-bit firmware access moves its error bit (63) down to bit 31.
enum : uint32_t {
    EFI_SUCCESS = 0,
    EFI_INVALID_PARAMETER = 0x80000002,
    EFI_BUFFER_TOO_SMALL = 0x80000005,
    EFI_NOT_READY = 0x80000006,
    EFI_NOT_FOUND = 0x8000000E,
};

// Memory types the set-up allocates.
enum : uint32_t {
    EFI_LOADER_CODE = 1,
    EFI_LOADER_DATA = 2,
};

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"

struct efi_guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
static_assert(sizeof(efi_guid) == 16);

constexpr efi_guid EFI_LOADED_IMAGE_GUID = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid EFI_GOP_GUID = {0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr efi_guid EFI_CONSOLE_OUT_GUID = {0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr efi_guid EFI_SIMPLE_FS_GUID = {0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

struct efi_options {
    bool debug;            // "efidebug"
    bool screen_rotated;   // "screen.rhs-up" / "screen.lhs-up"
    int32_t req_width;     // -1 automatic, 0 keep the firmware's mode
    int32_t req_height;
};

void efi_options_defaults(efi_options *o);
// One word of the command line (not NUL-terminated).
void efi_parse_option(const char *word, int len, efi_options *o);
// Splits the command line at spaces and tabs (up to size bytes or the first NUL).
void efi_parse_cmdline(const char *cmdline, uint32_t size, efi_options *o);

// UCS-2 load options to the command line text: skips a byte-order mark and
// stops at the first character outside 1..127 and after the longest line the
// option parser reads (CMDLINE_MAX_CHARS). Returns the usable length in
// characters; with out non-null copies their low bytes and a NUL.
uint32_t efi_cmdline_length(const uint16_t *options, uint32_t size_bytes);
void efi_cmdline_copy(const uint16_t *options, uint32_t size_bytes, char *out);

// Position of the lowest set bit and the run of set bits from there.
void mask_to_field(uint32_t mask, uint8_t *pos, uint8_t *size);

struct efi_mode {
    uint32_t width, height;
};
// The mode to set for the request: an exact match at once, else the
// smallest width among modes of at least 640x400 (smallest height among
// modes of at least 400x640 when rotated). -1 when none fits.
int efi_choose_mode(const efi_mode *modes, int count, int32_t req_width, int32_t req_height, bool rotated);

// UEFI pixel formats.
enum : uint32_t {
    EFI_PIXEL_RGB32 = 0,
    EFI_PIXEL_BGR32 = 1,
    EFI_PIXEL_BITMASK = 2,
    EFI_PIXEL_BLT_ONLY = 3,
};
struct efi_mode_info {
    uint32_t width, height, pixel_format;
    uint32_t red_mask, green_mask, blue_mask, reserved_mask;
    uint32_t pixels_per_scan_line;
};
// Reads the mode information the Graphics Output Protocol hands out
// (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION): 32-bit fields after the version,
// at the same offsets under 32- and 64-bit firmware.
efi_mode_info efi_read_mode_info(const uint8_t *info);
// Bytes per line of a mode as the screen information records it.
uint64_t efi_mode_line_length(const efi_mode_info *mi);
// Whether the mode's size and line length fit the 16-bit fields of the
// screen information (a cut line length would draw every row askew).
bool efi_mode_fits(const efi_mode_info *mi);
// Fills the framebuffer fields of the screen information; false, with
// nothing changed, for a mode that does not fit. A base above 4 GiB keeps
// its upper half in ext_lfb_base.
bool efi_fill_screen_info(boot_screen_info *si, const efi_mode_info *mi, uint64_t fb_base);

// UEFI memory descriptors (desc_size apart) to E820 records: usable types
// become RAM, ACPI reclaimable becomes type 3, and records of one type that
// touch or overlap are joined (the firmware's order does not matter). Other
// types are left out, except where one overlaps usable memory: there an
// unusable record (type 5) keeps that memory from being tested. Returns the
// number of records, at most max; *pages_left_out counts the usable pages
// that found no room (the lowest addresses are kept).
int efi_convert_memory_map(const uint8_t *map, uint32_t map_size, uint32_t desc_size, e820_entry *out, int max,
                           uint64_t *pages_left_out);
