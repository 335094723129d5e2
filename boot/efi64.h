// The 64-bit UEFI entry (BOOTX64.EFI): a PE32+ application that carries the
// program's image, sets up the boot parameters record as the 32-bit entry
// does (the steps of boot/efi_setup.h), places the image below 4 GiB, leaves
// boot services and enters the image's 32-bit entry in protected mode.
//
// This file holds the portable decisions of that entry (built into the
// x86_64 loader and into the host tests, not into the 32-bit image); the
// firmware calls and the mode switch live in boot/efi64/.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The options file read beside BOOTX64.EFI when the firmware passes no
// options: any number of lines of boot options; a line whose first
// character other than blanks is '#' is a comment.
#define EFI_OPTIONS_FILE "cmdline.txt"
// The most of it that is read; a longer file is cut (the command line
// itself holds at most CMDLINE_MAX_CHARS characters).
constexpr uint32_t EFI_OPTIONS_FILE_MAX = 16384;

// Whether the firmware's load options give the command line: they must be
// text (UCS-2 characters 1..127 up to a NUL or their end, after an optional
// byte-order mark; firmware boot entries often carry binary data there) and
// hold a word besides the program's own file name (the UEFI shell passes
// the command as typed, name first). Otherwise the options file is read.
bool efi_load_options_give_cmdline(const uint16_t *options, uint32_t size_bytes);

// The command line from the options file's bytes (ASCII or UTF-8, with or
// without a byte-order mark, or UTF-16 with one): comment lines dropped,
// line breaks, tabs and other control characters as spaces, runs of
// blanks as one, none at either end. The text ends at a NUL, at a character
// outside ASCII (other than in a comment), and after CMDLINE_MAX_CHARS
// characters (the option parser tells a line of that length as cut).
// Returns its length; with out non-null (room for CMDLINE_MAX_CHARS + 1)
// writes it and a NUL.
uint32_t efi_cmdline_from_file(const uint8_t *data, uint32_t size, char *out);

// The path, on the volume the program was loaded from, of `name` in the
// folder of the program's own file: from the loaded image's device path
// (the file path nodes, joined), read no further than max_bytes. Writes
// the UCS-2 path with a NUL into out (out_chars at most, NUL included) and
// returns its length; the volume's root folder when the path gives no
// folder or does not fit.
uint32_t efi_path_beside(const uint8_t *device_path, uint32_t max_bytes, const char *name, uint16_t *out,
                         uint32_t out_chars);

// Where the program's image (a Linux boot protocol kernel) keeps what the
// entry copies: `body_size` bytes from file offset `body_offset`, to run in
// `mem_size` bytes of memory from the load address (its zero-initialised
// data and stacks follow the copied bytes).
struct efi_payload {
    uint32_t body_offset, body_size, mem_size;
};
// Checks the image's set-up header against its size; false for a file that
// is no such image or is cut short.
bool efi_payload_check(const uint8_t *image, uint64_t size, efi_payload *out);
