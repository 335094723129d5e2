// UEFI set-up on the firmware: runs on the boot CPU from the EFI entries,
// with the firmware's stack and page tables, before the image's relocation
// records are applied. It fills a boot parameters record (command line,
// framebuffer, memory map), leaves boot services and returns the record.
#include <stdint.h>

#include "boot/boot.h"
#include "boot/boot_params.h"
#include "boot/efi.h"
#include "platform/hw.h"

namespace {

typedef uint32_t efi_status;
typedef uint32_t efi_handle;

enum : efi_status {
    EFI_SUCCESS = 0,
    EFI_INVALID_PARAMETER = 0x80000002,
    EFI_BUFFER_TOO_SMALL = 0x80000005,
    EFI_NOT_READY = 0x80000006,
    EFI_NOT_FOUND = 0x8000000E,
};

enum : uint32_t {
    EFI_LOADER_DATA = 2,
    ALLOCATE_MAX_ADDRESS = 1,
    BY_PROTOCOL = 2,
};

struct efi_guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};

constexpr efi_guid LOADED_IMAGE_GUID = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid GOP_GUID = {0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr efi_guid CONSOLE_OUT_GUID = {0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
constexpr int MAX_MODES = 128;  // firmware offers a few dozen

// Table layouts (32-bit UEFI): byte offsets of the fields used.
enum : uint32_t {
    ST_CON_IN = 36, ST_CON_OUT = 44, ST_BOOT_SERVICES = 60,
    BS_ALLOCATE_PAGES = 32, BS_GET_MEMORY_MAP = 40, BS_ALLOCATE_POOL = 44, BS_FREE_POOL = 48,
    BS_HANDLE_PROTOCOL = 88, BS_LOCATE_HANDLE = 100, BS_EXIT_BOOT_SERVICES = 128,
    LI_LOAD_OPTIONS_SIZE = 24, LI_LOAD_OPTIONS = 28,
    GOP_QUERY_MODE = 0, GOP_SET_MODE = 4, GOP_MODE = 12,
    MODE_MAX_MODE = 0, MODE_MODE = 4, MODE_INFO = 8, MODE_FB_BASE = 16,
    INFO_WIDTH = 4, INFO_HEIGHT = 8, INFO_PIXEL_FORMAT = 12, INFO_MASKS = 16, INFO_PIXELS_PER_LINE = 32,
};

uint32_t at(uintptr_t table, uint32_t offset) { return *(volatile uint32_t *)(table + offset); }

// Every UEFI service is cdecl with 32-bit arguments on i386.
template <typename... A>
efi_status call(uintptr_t table, uint32_t offset, A... args)
{
    typedef efi_status (*fn)(A...);
    return ((fn)(uintptr_t)at(table, offset))(args...);
}

struct efi_env {
    uintptr_t systab, boot, con_out, con_in;
    efi_options opt;
};

void efi_print_string(const efi_env &e, const char *s)
{
    for (; *s; s++) {
        uint16_t text[2] = {0, 0};
        if (*s == '\n') {
            text[0] = '\r';
            call(e.con_out, 4, (uint32_t)e.con_out, (uint32_t)(uintptr_t)text);
        }
        text[0] = (uint8_t)*s;
        call(e.con_out, 4, (uint32_t)e.con_out, (uint32_t)(uintptr_t)text);
    }
}

void efi_print_dec(const efi_env &e, uint32_t v)
{
    char buf[12];
    int i = 11;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    efi_print_string(e, buf + i);
}

void efi_print_hex(const efi_env &e, uint32_t v)
{
    char buf[9];
    for (int i = 0; i < 8; i++) buf[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xF];
    buf[8] = 0;
    efi_print_string(e, buf);
}

void efi_wait_key(const efi_env &e)
{
    uint32_t key[1];
    while (call(e.con_in, 4, (uint32_t)e.con_in, (uint32_t)(uintptr_t)key) == EFI_NOT_READY) {
    }
}

[[noreturn]] void fatal(const efi_env &e, const char *msg)
{
    efi_print_string(e, msg);
    efi_print_string(e, "efi_setup() failed\n");
    for (;;) cpu_halt();
}

uint32_t handle_protocol(const efi_env &e, efi_handle h, const efi_guid &guid, uintptr_t *iface)
{
    uint32_t p = 0;
    efi_status s = call(e.boot, BS_HANDLE_PROTOCOL, h, (uint32_t)(uintptr_t)&guid, (uint32_t)(uintptr_t)&p);
    *iface = p;
    return s;
}

boot_params *alloc_boot_params(const efi_env &e, efi_handle image)
{
    uintptr_t li;
    if (handle_protocol(e, image, LOADED_IMAGE_GUID, &li) != EFI_SUCCESS)
        fatal(e, "failed to get handle for loaded image protocol\n");
    const uint16_t *opts = (const uint16_t *)(uintptr_t)at(li, LI_LOAD_OPTIONS);
    uint32_t opts_size = at(li, LI_LOAD_OPTIONS_SIZE);
    uint32_t len = efi_cmdline_length(opts, opts_size);
    uint64_t addr = 0xBFFFFFFF;
    if (call(e.boot, BS_ALLOCATE_PAGES, ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, (len + 0x1EBC) >> 12,
             (uint32_t)(uintptr_t)&addr) != EFI_SUCCESS)
        fatal(e, "failed to allocate low memory for boot params\n");
    boot_params *bp = (boot_params *)(uintptr_t)addr;
    uint8_t *raw = (uint8_t *)bp;
    for (uint32_t i = 0; i < sizeof(boot_params); i++) raw[i] = 0;
    char *cmdline = (char *)raw + sizeof(boot_params);
    efi_cmdline_copy(opts, opts_size, cmdline);
    bp->cmd_line_ptr = (uint32_t)(uintptr_t)cmdline;
    bp->cmdline_size = len + 1;
    return bp;
}

efi_mode_info read_mode_info(uintptr_t info)
{
    efi_mode_info mi;
    mi.width = at(info, INFO_WIDTH);
    mi.height = at(info, INFO_HEIGHT);
    mi.pixel_format = at(info, INFO_PIXEL_FORMAT);
    mi.red_mask = at(info, INFO_MASKS);
    mi.green_mask = at(info, INFO_MASKS + 4);
    mi.blue_mask = at(info, INFO_MASKS + 8);
    mi.reserved_mask = at(info, INFO_MASKS + 12);
    mi.pixels_per_scan_line = at(info, INFO_PIXELS_PER_LINE);
    return mi;
}

void no_display(boot_params *bp) { bp->screen_info.orig_video_isVGA = VIDEO_TYPE_NONE; }

uint64_t fb_base(uintptr_t mode) { return at(mode, MODE_FB_BASE) | (uint64_t)at(mode, MODE_FB_BASE + 4) << 32; }

// A frame buffer mode from the Graphics Output Protocol, preferring the GOP
// of the console device. Not finding one is not fatal: the program then
// runs with the serial console only.
void set_screen_info(const efi_env &e, boot_params *bp)
{
    uint32_t size = 0;
    efi_status s = call(e.boot, BS_LOCATE_HANDLE, BY_PROTOCOL, (uint32_t)(uintptr_t)&GOP_GUID, 0u,
                        (uint32_t)(uintptr_t)&size, 0u);
    if (s == EFI_NOT_FOUND) {
        no_display(bp);
        return;
    }
    uint32_t handles = 0;
    if (s != EFI_BUFFER_TOO_SMALL ||
        call(e.boot, BS_ALLOCATE_POOL, EFI_LOADER_DATA, size, (uint32_t)(uintptr_t)&handles) != EFI_SUCCESS ||
        call(e.boot, BS_LOCATE_HANDLE, BY_PROTOCOL, (uint32_t)(uintptr_t)&GOP_GUID, 0u, (uint32_t)(uintptr_t)&size,
             handles) != EFI_SUCCESS)
        fatal(e, "set_screen_info() failed\n");

    uintptr_t gop = 0;
    for (uint32_t i = 0; i < size / 4; i++) {
        efi_handle h = at(handles, 4 * i);
        uintptr_t g;
        if (handle_protocol(e, h, GOP_GUID, &g) != EFI_SUCCESS) continue;
        uintptr_t mode = at(g, GOP_MODE);
        if (at(at(mode, MODE_INFO), INFO_PIXEL_FORMAT) == EFI_PIXEL_BLT_ONLY) continue;
        if (e.opt.debug) {
            efi_print_string(e, "Found GOP with ");
            efi_print_dec(e, at(mode, MODE_MAX_MODE));
            efi_print_string(e, " modes\n");
        }
        uintptr_t con;
        if (handle_protocol(e, h, CONSOLE_OUT_GUID, &con) == EFI_SUCCESS) {
            if (e.opt.debug) efi_print_string(e, "This GOP implements the ConOut protocol\n");
            gop = g;
            break;
        }
        if (!gop) gop = g;
    }
    if (!gop) {
        efi_print_string(e, "No graphics display found\n");
        no_display(bp);
        call(e.boot, BS_FREE_POOL, handles);
        return;
    }
    if (e.opt.debug) {
        efi_print_string(e, "Requested size : ");
        if (e.opt.req_width == -1 && e.opt.req_height == -1) {
            efi_print_string(e, "auto");
        } else {
            efi_print_dec(e, (uint32_t)e.opt.req_width);
            efi_print_string(e, " x ");
            efi_print_dec(e, (uint32_t)e.opt.req_height);
        }
        if (e.opt.screen_rotated) efi_print_string(e, " rotated");
        efi_print_string(e, "\n");
    }

    uintptr_t mode = at(gop, GOP_MODE);
    bool choose = e.opt.req_width != 0 || e.opt.req_height != 0;
    int32_t chosen = -1;
    efi_mode_info mi = {};
    if (choose) {
        efi_mode modes[MAX_MODES];
        uint32_t numbers[MAX_MODES];
        int count = 0;
        for (uint32_t m = 0; m < at(mode, MODE_MAX_MODE) && count < MAX_MODES; m++) {
            uint32_t info_size = 0, info = 0;
            if (call(gop, GOP_QUERY_MODE, (uint32_t)gop, m, (uint32_t)(uintptr_t)&info_size,
                     (uint32_t)(uintptr_t)&info) != EFI_SUCCESS)
                continue;
            efi_mode_info mode_info = read_mode_info(info);
            call(e.boot, BS_FREE_POOL, info);
            if (!efi_mode_fits(&mode_info)) continue;
            modes[count] = {mode_info.width, mode_info.height};
            numbers[count++] = m;
        }
        int pick = efi_choose_mode(modes, count, e.opt.req_width, e.opt.req_height, e.opt.screen_rotated);
        if (pick >= 0) {
            uint32_t info_size = 0, info = 0;
            if (call(gop, GOP_QUERY_MODE, (uint32_t)gop, numbers[pick], (uint32_t)(uintptr_t)&info_size,
                     (uint32_t)(uintptr_t)&info) == EFI_SUCCESS) {
                chosen = (int32_t)numbers[pick];
                mi = read_mode_info(info);
                call(e.boot, BS_FREE_POOL, info);
            }
        }
    } else if ((int32_t)at(mode, MODE_MODE) >= 0) {
        chosen = (int32_t)at(mode, MODE_MODE);
        mi = read_mode_info(at(mode, MODE_INFO));
    }
    if (chosen < 0) {
        efi_print_string(e, "No suitable screen resolution found\n");
        no_display(bp);
        call(e.boot, BS_FREE_POOL, handles);
        return;
    }

    // The frame buffer may move with the mode: its base is read again after
    // SetMode below.
    if (!efi_fill_screen_info(&bp->screen_info, &mi, fb_base(mode))) {
        efi_print_string(e, "No suitable screen resolution found\n");
        no_display(bp);
        call(e.boot, BS_FREE_POOL, handles);
        return;
    }
    if (e.opt.debug) {
        const char *fmt = mi.pixel_format == EFI_PIXEL_RGB32 ? "RGB32 mode\n"
                          : mi.pixel_format == EFI_PIXEL_BGR32 ? "BGR32 mode\n"
                          : mi.pixel_format == EFI_PIXEL_BITMASK ? "Bit mask mode\n"
                                                                 : "Unsupported mode\n";
        efi_print_string(e, fmt);
    }
    if (choose) {
        if (call(gop, GOP_SET_MODE, (uint32_t)gop, (uint32_t)chosen) != EFI_SUCCESS) {
            efi_print_string(e, "Set GOP mode failed\n");
            fatal(e, "set_screen_info() failed\n");
        }
        efi_fill_screen_info(&bp->screen_info, &mi, fb_base(at(gop, GOP_MODE)));
    }
    const boot_screen_info &si = bp->screen_info;
    if (e.opt.debug) {
        efi_print_string(e, "FB base   : ");
        efi_print_hex(e, si.lfb_base);
        efi_print_string(e, "\nFB size   : ");
        efi_print_dec(e, si.lfb_width);
        efi_print_string(e, " x ");
        efi_print_dec(e, si.lfb_height);
        efi_print_string(e, "\nFB format : R");
        efi_print_dec(e, si.red_size);
        efi_print_string(e, " G");
        efi_print_dec(e, si.green_size);
        efi_print_string(e, " B");
        efi_print_dec(e, si.blue_size);
        efi_print_string(e, " A");
        efi_print_dec(e, si.rsvd_size);
        efi_print_string(e, "\nFB stride : ");
        efi_print_dec(e, si.lfb_linelength);
        efi_print_string(e, "\nPress any key to continue...\n");
        efi_wait_key(e);
        if (choose && si.lfb_depth >= 8) {
            uint32_t bpp = si.lfb_depth / 8;
            uint32_t red = ((1u << si.red_size) - 1) << si.red_pos;
            const int rows[] = {0, 2, 4, 6, -8, -6, -4, -2};
            for (int r : rows) {
                uint32_t y = r >= 0 ? (uint32_t)r : si.lfb_height + r;
                uint8_t *line = (uint8_t *)(uintptr_t)si.lfb_base + y * si.lfb_linelength;
                for (uint32_t x = 0; x < si.lfb_width; x++) {
                    for (uint32_t b = 0; b < bpp; b++) line[x * bpp + b] = (uint8_t)(red >> (8 * b));
                }
            }
            efi_print_string(e, "Press any key to continue...\n");
            efi_wait_key(e);
        }
    }
    call(e.boot, BS_FREE_POOL, handles);
}

bool set_efi_info_and_exit_boot_services(const efi_env &e, efi_handle image, boot_params *bp)
{
    uint32_t size = 1280;
    for (;;) {
        uint32_t buf = 0, map_size = size, key = 0, desc_size = 0, desc_version = 0;
        if (call(e.boot, BS_ALLOCATE_POOL, EFI_LOADER_DATA, size, (uint32_t)(uintptr_t)&buf) != EFI_SUCCESS)
            return false;
        efi_status s = call(e.boot, BS_GET_MEMORY_MAP, (uint32_t)(uintptr_t)&map_size, buf, (uint32_t)(uintptr_t)&key,
                            (uint32_t)(uintptr_t)&desc_size, (uint32_t)(uintptr_t)&desc_version);
        if (s == EFI_BUFFER_TOO_SMALL || (s == EFI_SUCCESS && desc_size && (size - map_size) / desc_size < 8)) {
            call(e.boot, BS_FREE_POOL, buf);
            size = map_size + 8 * (desc_size ? desc_size : 48);
            continue;
        }
        if (s != EFI_SUCCESS) {
            call(e.boot, BS_FREE_POOL, buf);
            return false;
        }
        s = call(e.boot, BS_EXIT_BOOT_SERVICES, image, key);
        if (s == EFI_INVALID_PARAMETER) {
            // The map changed under us (our own pool allocation, a timer):
            // fetch it again and try once more.
            map_size = size;
            s = call(e.boot, BS_GET_MEMORY_MAP, (uint32_t)(uintptr_t)&map_size, buf, (uint32_t)(uintptr_t)&key,
                     (uint32_t)(uintptr_t)&desc_size, (uint32_t)(uintptr_t)&desc_version);
            if (s != EFI_SUCCESS) return false;
            s = call(e.boot, BS_EXIT_BOOT_SERVICES, image, key);
        }
        if (s != EFI_SUCCESS) return false;
        bp->efi_loader_signature = EFI_LOADER_SIGNATURE_32;
        bp->efi_systab = (uint32_t)e.systab;
        bp->efi_memdesc_size = desc_size;
        bp->efi_memdesc_version = desc_version;
        bp->efi_memmap = buf;
        bp->efi_memmap_size = map_size;
        uint64_t left_out = 0;
        bp->e820_entries = (uint8_t)efi_convert_memory_map((const uint8_t *)(uintptr_t)buf, map_size, desc_size,
                                                           bp->e820_map, E820_MAP_SIZE, &left_out);
        bp->efi_pages_left_out = left_out > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)left_out;
        return true;
    }
}

}  // namespace

extern "C" boot_params *efi_setup(uintptr_t image_handle, uintptr_t system_table, boot_params *bp)
{
    efi_env e;
    e.systab = system_table;
    e.con_in = at(system_table, ST_CON_IN);
    e.con_out = at(system_table, ST_CON_OUT);
    e.boot = at(system_table, ST_BOOT_SERVICES);
    if (*(volatile uint64_t *)system_table != SYSTEM_TABLE_SIGNATURE) fatal(e, "bad system table signature\n");
    if (!bp) bp = alloc_boot_params(e, (efi_handle)image_handle);
    bp->code32_start = (uint32_t)(uintptr_t)_start;

    efi_options_defaults(&e.opt);
    if (bp->cmd_line_ptr) {
        uint32_t size = bp->cmdline_size ? bp->cmdline_size + 1 : CMDLINE_DEFAULT_SIZE;
        efi_parse_cmdline((const char *)(uintptr_t)bp->cmd_line_ptr, size > CMDLINE_MAX_SIZE ? CMDLINE_MAX_SIZE : size,
                          &e.opt);
    }
    set_screen_info(e, bp);
    if (!set_efi_info_and_exit_boot_services(e, (efi_handle)image_handle, bp))
        fatal(e, "set_efi_info_and_exit_boot_services() failed\n");
    return bp;
}
