// UEFI set-up: turning what 32-bit UEFI firmware offers (load options, the
// Graphics Output Protocol, the memory map) into the boot parameters record
// that a BIOS boot produces. The decisions are made by the portable helpers
// below; boot/efi_x86.cpp calls the firmware.
//
// Everything here runs before the image's relocation records are applied
// and before its zero-initialised data is cleared: no stored pointers (no
// tables of text pointers), no reliance on zero-initialised globals.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"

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
