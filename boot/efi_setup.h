// The steps of the UEFI set-up that both entries take: the 32-bit one
// (boot/efi_x86.cpp, BOOTIA32.EFI and the EFI handover entry) and the 64-bit
// one (boot/efi64/, BOOTX64.EFI). Each step is written once over `Fw`, the
// firmware access of one entry, which reads the firmware's tables in their
// layout and calls its services in its calling convention. Host tests give
// the steps a simulated firmware.
//
// What `Fw` offers (addresses and handles as uint64_t; status codes
// normalised to 32 bits, errors with bit 31 set as in efi_status):
//   uint64_t systab_signature();
//   void output_string(const uint16_t *text);      ConOut->OutputString
//   uint32_t read_key();                           ConIn->ReadKeyStroke
//   [[noreturn]] void halt();
//   uint32_t handle_protocol(uint64_t handle, const efi_guid &guid, uint64_t *iface);
//   uint32_t locate_handles(const efi_guid &guid, uint64_t *size, uint64_t buffer);   by protocol
//   uint64_t handle_at(uint64_t buffer, uint32_t i);   HANDLE_SIZE bytes each
//   uint32_t allocate_pages(uint32_t memory_type, uint64_t pages, uint64_t max_address, uint64_t *addr);
//   uint32_t allocate_pool(uint64_t size, uint64_t *buffer);     EfiLoaderData
//   void free_pool(uint64_t buffer);
//   uint32_t get_memory_map(uint64_t *size, uint64_t buffer, uint64_t *key, uint64_t *desc_size,
//                           uint32_t *desc_version);
//   uint32_t exit_boot_services(uint64_t image, uint64_t key);
//   void load_options(uint64_t loaded_image, uint64_t *options, uint32_t *size_bytes);
//   uint32_t gop_max_mode(uint64_t gop);
//   int32_t gop_mode(uint64_t gop);                      current mode number
//   efi_mode_info gop_mode_info(uint64_t gop);           of the current mode
//   uint64_t gop_fb_base(uint64_t gop);
//   uint32_t gop_query_mode(uint64_t gop, uint32_t mode, efi_mode_info *info);   frees the firmware's copy
//   uint32_t gop_set_mode(uint64_t gop, uint32_t mode);
//
// Like boot/efi.h, all of this runs before the 32-bit image's relocation
// records are applied: no tables of pointers, no zero-initialised globals.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efi.h"
#include "config/options.h"

// Boot parameters, the command line and the program itself must lie where
// the program's initial identity map reaches and its windows never go:
// below 3 GiB (the last GiB below 4 GiB is remapped by the windows).
constexpr uint64_t EFI_LOW_LIMIT = 0xBFFFFFFFu;

template <class Fw>
void efi_print(Fw &fw, const char *s)
{
    for (; *s; s++) {
        uint16_t text[2] = {0, 0};
        if (*s == '\n') {
            text[0] = '\r';
            fw.output_string(text);
        }
        text[0] = (uint8_t)*s;
        fw.output_string(text);
    }
}

template <class Fw>
void efi_print_dec(Fw &fw, uint32_t v)
{
    char buf[12];
    int i = 11;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    efi_print(fw, buf + i);
}

// A label and the decimal figure after it, as the debug lines print them.
template <class Fw>
void efi_print_figure(Fw &fw, const char *label, uint32_t v)
{
    efi_print(fw, label);
    efi_print_dec(fw, v);
}

// Eight hexadecimal digits, sixteen for a value above 4 GiB.
template <class Fw>
void efi_print_hex(Fw &fw, uint64_t v)
{
    char buf[17];
    int digits = v >> 32 ? 16 : 8;
    for (int i = 0; i < digits; i++) buf[i] = "0123456789abcdef"[(v >> (4 * (digits - 1 - i))) & 0xF];
    buf[digits] = 0;
    efi_print(fw, buf);
}

template <class Fw>
void efi_wait_key(Fw &fw)
{
    while (fw.read_key() == EFI_NOT_READY) {
    }
}

template <class Fw>
[[noreturn]] void efi_fatal(Fw &fw, const char *msg)
{
    efi_print(fw, msg);
    efi_print(fw, "efi_setup() failed\n");
    fw.halt();
}

template <class Fw>
void efi_check_system_table(Fw &fw)
{
    if (fw.systab_signature() != EFI_SYSTEM_TABLE_SIGNATURE) efi_fatal(fw, "bad system table signature\n");
}

template <class Fw>
uint64_t efi_loaded_image(Fw &fw, uint64_t image)
{
    uint64_t li = 0;
    if (fw.handle_protocol(image, EFI_LOADED_IMAGE_GUID, &li) != EFI_SUCCESS || li == 0)
        efi_fatal(fw, "failed to get handle for loaded image protocol\n");
    return li;
}

// A cleared boot parameters record in low memory with room for a command
// line of `len` characters behind it (cmd_line_ptr and cmdline_size set;
// the text is the caller's to write).
template <class Fw>
boot_params *efi_new_boot_params(Fw &fw, uint32_t len)
{
    uint64_t addr = 0;
    if (fw.allocate_pages(EFI_LOADER_DATA, (len + 0x1EBC) >> 12, EFI_LOW_LIMIT, &addr) != EFI_SUCCESS || addr == 0)
        efi_fatal(fw, "failed to allocate low memory for boot params\n");
    boot_params *bp = (boot_params *)(uintptr_t)addr;
    uint8_t *raw = (uint8_t *)bp;
    for (uint32_t i = 0; i < sizeof(boot_params); i++) raw[i] = 0;
    char *cmdline = (char *)raw + sizeof(boot_params);
    cmdline[0] = 0;
    bp->cmd_line_ptr = (uint32_t)(uintptr_t)cmdline;
    bp->cmdline_size = len + 1;
    return bp;
}

// The boot parameters with the load options as the command line.
template <class Fw>
boot_params *efi_boot_params_from_load_options(Fw &fw, uint64_t loaded_image)
{
    uint64_t opts = 0;
    uint32_t opts_size = 0;
    fw.load_options(loaded_image, &opts, &opts_size);
    const uint16_t *text = (const uint16_t *)(uintptr_t)opts;
    uint32_t len = efi_cmdline_length(text, opts_size);
    boot_params *bp = efi_new_boot_params(fw, len);
    efi_cmdline_copy(text, opts_size, (char *)(uintptr_t)bp->cmd_line_ptr);
    return bp;
}

// The options the set-up itself reads from the command line.
inline void efi_read_options(const boot_params *bp, efi_options *opt)
{
    efi_options_defaults(opt);
    if (!bp->cmd_line_ptr) return;
    uint32_t size = bp->cmdline_size ? bp->cmdline_size + 1 : CMDLINE_DEFAULT_SIZE;
    efi_parse_cmdline((const char *)(uintptr_t)bp->cmd_line_ptr, size > CMDLINE_MAX_SIZE ? CMDLINE_MAX_SIZE : size,
                      opt);
}

// How the set-up's choice of a display ended, for its caller's tests.
enum efi_screen_result {
    EFI_SCREEN_SET,          // a mode was chosen and described
    EFI_SCREEN_NO_GOP,       // no usable Graphics Output Protocol
    EFI_SCREEN_NO_MODE,      // none of its modes suits
};

template <class Fw>
efi_screen_result efi_no_display(Fw &fw, boot_params *bp, uint64_t handles, efi_screen_result why)
{
    bp->screen_info.orig_video_isVGA = VIDEO_TYPE_NONE;
    if (handles) fw.free_pool(handles);
    return why;
}

// The debug output of the chosen mode and, after SetMode, a test pattern.
template <class Fw>
void efi_show_mode(Fw &fw, const boot_screen_info &si, bool mode_was_set)
{
    uint64_t base = si.lfb_base | ((si.capabilities & VIDEO_CAPABILITY_64BIT_BASE) ? (uint64_t)si.ext_lfb_base << 32 : 0);
    efi_print(fw, "FB base   : ");
    efi_print_hex(fw, base);
    efi_print_figure(fw, "\nFB size   : ", si.lfb_width);
    efi_print_figure(fw, " x ", si.lfb_height);
    efi_print_figure(fw, "\nFB format : R", si.red_size);
    efi_print_figure(fw, " G", si.green_size);
    efi_print_figure(fw, " B", si.blue_size);
    efi_print_figure(fw, " A", si.rsvd_size);
    efi_print_figure(fw, "\nFB stride : ", si.lfb_linelength);
    efi_print(fw, "\nPress any key to continue...\n");
    efi_wait_key(fw);
    // The pattern is drawn where this code can address the frame buffer.
    if (!mode_was_set || si.lfb_depth < 8 || (uint64_t)(uintptr_t)base != base) return;
    uint32_t bpp = si.lfb_depth / 8;
    uint32_t red = ((1u << si.red_size) - 1) << si.red_pos;
    const int rows[] = {0, 2, 4, 6, -8, -6, -4, -2};
    for (int r : rows) {
        uint32_t y = r >= 0 ? (uint32_t)r : si.lfb_height + r;
        uint8_t *line = (uint8_t *)(uintptr_t)base + (size_t)y * si.lfb_linelength;
        for (uint32_t x = 0; x < si.lfb_width; x++) {
            for (uint32_t b = 0; b < bpp; b++) line[x * bpp + b] = (uint8_t)(red >> (8 * b));
        }
    }
    efi_print(fw, "Press any key to continue...\n");
    efi_wait_key(fw);
}

// A frame buffer mode from the Graphics Output Protocol, preferring the GOP
// of the console device. Not finding one is not fatal: the program then
// runs with the serial console only.
template <class Fw>
efi_screen_result efi_set_screen_info(Fw &fw, const efi_options &opt, boot_params *bp)
{
    constexpr int MAX_MODES = 128;  // firmware offers a few dozen
    uint64_t size = 0;
    uint32_t s = fw.locate_handles(EFI_GOP_GUID, &size, 0);
    if (s == EFI_NOT_FOUND) return efi_no_display(fw, bp, 0, EFI_SCREEN_NO_GOP);
    uint64_t handles = 0;
    if (s != EFI_BUFFER_TOO_SMALL || fw.allocate_pool(size, &handles) != EFI_SUCCESS ||
        fw.locate_handles(EFI_GOP_GUID, &size, handles) != EFI_SUCCESS)
        efi_fatal(fw, "set_screen_info() failed\n");

    uint64_t gop = 0;
    for (uint32_t i = 0; i < size / Fw::HANDLE_SIZE; i++) {
        uint64_t h = fw.handle_at(handles, i);
        uint64_t g = 0;
        if (fw.handle_protocol(h, EFI_GOP_GUID, &g) != EFI_SUCCESS || g == 0) continue;
        if (fw.gop_mode_info(g).pixel_format == EFI_PIXEL_BLT_ONLY) continue;
        if (opt.debug) {
            efi_print_figure(fw, "Found GOP with ", fw.gop_max_mode(g));
            efi_print(fw, " modes\n");
        }
        uint64_t con = 0;
        if (fw.handle_protocol(h, EFI_CONSOLE_OUT_GUID, &con) == EFI_SUCCESS) {
            if (opt.debug) efi_print(fw, "This GOP implements the ConOut protocol\n");
            gop = g;
            break;
        }
        if (!gop) gop = g;
    }
    if (!gop) {
        efi_print(fw, "No graphics display found\n");
        return efi_no_display(fw, bp, handles, EFI_SCREEN_NO_GOP);
    }
    if (opt.debug) {
        efi_print(fw, "Requested size : ");
        if (opt.req_width == -1 && opt.req_height == -1) {
            efi_print(fw, "auto");
        } else {
            efi_print_dec(fw, (uint32_t)opt.req_width);
            efi_print_figure(fw, " x ", (uint32_t)opt.req_height);
        }
        if (opt.screen_rotated) efi_print(fw, " rotated");
        efi_print(fw, "\n");
    }

    bool choose = opt.req_width != 0 || opt.req_height != 0;
    int32_t chosen = -1;
    efi_mode_info mi = {};
    if (choose) {
        efi_mode modes[MAX_MODES];
        uint32_t numbers[MAX_MODES];
        int count = 0;
        uint32_t max_mode = fw.gop_max_mode(gop);
        for (uint32_t m = 0; m < max_mode && count < MAX_MODES; m++) {
            efi_mode_info info;
            if (fw.gop_query_mode(gop, m, &info) != EFI_SUCCESS) continue;
            if (!efi_mode_fits(&info)) continue;
            modes[count] = {info.width, info.height};
            numbers[count++] = m;
        }
        int pick = efi_choose_mode(modes, count, opt.req_width, opt.req_height, opt.screen_rotated);
        if (pick >= 0 && fw.gop_query_mode(gop, numbers[pick], &mi) == EFI_SUCCESS) chosen = (int32_t)numbers[pick];
    } else if (fw.gop_mode(gop) >= 0) {
        chosen = fw.gop_mode(gop);
        mi = fw.gop_mode_info(gop);
    }
    // The frame buffer may move with the mode: its base is read again after
    // SetMode below.
    if (chosen < 0 || !efi_fill_screen_info(&bp->screen_info, &mi, fw.gop_fb_base(gop))) {
        efi_print(fw, "No suitable screen resolution found\n");
        return efi_no_display(fw, bp, handles, EFI_SCREEN_NO_MODE);
    }
    if (opt.debug) {
        const char *fmt = mi.pixel_format == EFI_PIXEL_RGB32 ? "RGB32 mode\n"
                          : mi.pixel_format == EFI_PIXEL_BGR32 ? "BGR32 mode\n"
                          : mi.pixel_format == EFI_PIXEL_BITMASK ? "Bit mask mode\n"
                                                                 : "Unsupported mode\n";
        efi_print(fw, fmt);
    }
    if (choose) {
        if (fw.gop_set_mode(gop, (uint32_t)chosen) != EFI_SUCCESS) {
            efi_print(fw, "Set GOP mode failed\n");
            efi_fatal(fw, "set_screen_info() failed\n");
        }
        efi_fill_screen_info(&bp->screen_info, &mi, fw.gop_fb_base(gop));
    }
    if (opt.debug) efi_show_mode(fw, bp->screen_info, choose);
    fw.free_pool(handles);
    return EFI_SCREEN_SET;
}

// Takes the memory map, leaves boot services and converts the map into the
// record's E820 table. `signature` tells the program which system table
// layout `systab` has. False when the firmware refused; no boot service may
// be called after a true result.
template <class Fw>
bool efi_exit_boot_services(Fw &fw, uint64_t image, boot_params *bp, uint32_t signature, uint64_t systab)
{
    uint64_t size = 1280;
    for (;;) {
        uint64_t buf = 0, map_size = size, key = 0, desc_size = 0;
        uint32_t desc_version = 0;
        if (fw.allocate_pool(size, &buf) != EFI_SUCCESS) return false;
        uint32_t s = fw.get_memory_map(&map_size, buf, &key, &desc_size, &desc_version);
        if (s == EFI_BUFFER_TOO_SMALL || (s == EFI_SUCCESS && desc_size && (size - map_size) / desc_size < 8)) {
            fw.free_pool(buf);
            size = map_size + 8 * (desc_size ? desc_size : 48);
            continue;
        }
        if (s != EFI_SUCCESS) {
            fw.free_pool(buf);
            return false;
        }
        s = fw.exit_boot_services(image, key);
        if (s == EFI_INVALID_PARAMETER) {
            // The map changed under us (our own pool allocation, a timer):
            // fetch it again and try once more.
            map_size = size;
            s = fw.get_memory_map(&map_size, buf, &key, &desc_size, &desc_version);
            if (s != EFI_SUCCESS) return false;
            s = fw.exit_boot_services(image, key);
        }
        if (s != EFI_SUCCESS) return false;
        bp->efi_loader_signature = signature;
        bp->efi_systab = (uint32_t)systab;
        bp->efi_systab_hi = (uint32_t)(systab >> 32);
        bp->efi_memdesc_size = (uint32_t)desc_size;
        bp->efi_memdesc_version = desc_version;
        bp->efi_memmap = (uint32_t)buf;
        bp->efi_memmap_hi = (uint32_t)(buf >> 32);
        bp->efi_memmap_size = (uint32_t)map_size;
        uint64_t left_out = 0;
        bp->e820_entries = (uint8_t)efi_convert_memory_map((const uint8_t *)(uintptr_t)buf, (uint32_t)map_size,
                                                           (uint32_t)desc_size, bp->e820_map, E820_MAP_SIZE,
                                                           &left_out);
        bp->efi_pages_left_out = left_out > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)left_out;
        return true;
    }
}
