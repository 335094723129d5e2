#include "boot/efi.h"

#include "lib/string.h"

void efi_options_defaults(efi_options *o)
{
    o->debug = false;
    o->screen_rotated = false;
    o->req_width = -1;
    o->req_height = -1;
}

// Decimal digits in [s, end) as a positive number; -1 when empty or not digits.
static int32_t parse_decimal(const char *s, const char *end)
{
    if (s == end) return -1;
    int32_t v = 0;
    for (; s < end; s++) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
        if (v > 0xFFFF) return -1;  // no framebuffer is that large; also keeps v from overflowing
    }
    return v;
}

void efi_parse_option(const char *word, int len, efi_options *o)
{
    if (len == 8 && mem_eq(word, "efidebug", 8)) {
        o->debug = true;
        return;
    }
    if (len < 8 || !mem_eq(word, "screen.", 7)) return;
    if (len == 13 && (mem_eq(word + 7, "rhs-up", 6) || mem_eq(word + 7, "lhs-up", 6))) {
        o->screen_rotated = true;
        return;
    }
    if (len < 13 || !mem_eq(word + 7, "mode=", 5)) return;
    const char *value = word + 12, *end = word + len;
    if (len == 16 && mem_eq(value, "bios", 4)) {
        o->req_width = 0;
        o->req_height = 0;
        return;
    }
    const char *x = value;
    while (x < end && *x != 'x') x++;
    if (x == end) return;
    int32_t w = parse_decimal(value, x), h = parse_decimal(x + 1, end);
    if (w < 0 || h < 0) return;
    o->req_width = w;
    o->req_height = h;
}

void efi_parse_cmdline(const char *cmdline, uint32_t size, efi_options *o)
{
    uint32_t i = 0;
    while (i < size && cmdline[i]) {
        while (i < size && cmdline[i] == ' ') i++;
        uint32_t start = i;
        while (i < size && cmdline[i] && cmdline[i] != ' ') i++;
        if (i > start) efi_parse_option(cmdline + start, (int)(i - start), o);
    }
}

static const uint16_t *skip_bom(const uint16_t *options, uint32_t *chars)
{
    if (*chars > 0 && options[0] == 0xFEFF) {
        options++;
        (*chars)--;
    }
    return options;
}

uint32_t efi_cmdline_length(const uint16_t *options, uint32_t size_bytes)
{
    if (!options) return 0;
    uint32_t chars = size_bytes / 2;
    options = skip_bom(options, &chars);
    uint32_t n = 0;
    while (n < chars && options[n] >= 1 && options[n] <= 127) n++;
    return n;
}

void efi_cmdline_copy(const uint16_t *options, uint32_t size_bytes, char *out)
{
    uint32_t n = efi_cmdline_length(options, size_bytes);
    if (n) {
        uint32_t chars = size_bytes / 2;
        options = skip_bom(options, &chars);
        for (uint32_t i = 0; i < n; i++) out[i] = (char)options[i];
    }
    out[n] = 0;
}

void mask_to_field(uint32_t mask, uint8_t *pos, uint8_t *size)
{
    uint8_t p = 0, s = 0;
    if (mask) {
        while (!(mask & 1)) {
            mask >>= 1;
            p++;
        }
        while (mask & 1) {
            mask >>= 1;
            s++;
        }
    }
    *pos = p;
    *size = s;
}

int efi_choose_mode(const efi_mode *modes, int count, int32_t req_width, int32_t req_height, bool rotated)
{
    int best = -1;
    for (int i = 0; i < count; i++) {
        const efi_mode &m = modes[i];
        if ((int32_t)m.width == req_width && (int32_t)m.height == req_height) return i;
        if (!rotated) {
            if (m.width >= 640 && m.height >= 400 && (best < 0 || m.width < modes[best].width)) best = i;
        } else {
            if (m.height >= 640 && m.width >= 400 && (best < 0 || m.height < modes[best].height)) best = i;
        }
    }
    return best;
}

void efi_fill_screen_info(boot_screen_info *si, const efi_mode_info *mi, uint32_t fb_base)
{
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = (uint16_t)mi->width;
    si->lfb_height = (uint16_t)mi->height;
    si->lfb_base = fb_base;
    uint32_t line;
    switch (mi->pixel_format) {
    case EFI_PIXEL_RGB32:
    case EFI_PIXEL_BGR32:
        si->lfb_depth = 32;
        line = mi->pixels_per_scan_line * 4;
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->red_pos = mi->pixel_format == EFI_PIXEL_RGB32 ? 0 : 16;
        si->green_pos = 8;
        si->blue_pos = mi->pixel_format == EFI_PIXEL_RGB32 ? 16 : 0;
        si->rsvd_pos = 24;
        break;
    case EFI_PIXEL_BITMASK:
        mask_to_field(mi->red_mask, &si->red_pos, &si->red_size);
        mask_to_field(mi->green_mask, &si->green_pos, &si->green_size);
        mask_to_field(mi->blue_mask, &si->blue_pos, &si->blue_size);
        mask_to_field(mi->reserved_mask, &si->rsvd_pos, &si->rsvd_size);
        si->lfb_depth = (uint16_t)(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        line = mi->pixels_per_scan_line * si->lfb_depth / 8;
        break;
    default:
        si->lfb_depth = 4;
        line = mi->width / 2;
        si->red_size = si->red_pos = si->green_size = si->green_pos = 0;
        si->blue_size = si->blue_pos = si->rsvd_size = si->rsvd_pos = 0;
        break;
    }
    si->lfb_linelength = (uint16_t)line;
    si->lfb_size = mi->height * line;
}

static inline uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static inline uint64_t rd64(const uint8_t *p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }

int efi_convert_memory_map(const uint8_t *map, uint32_t map_size, uint32_t desc_size, e820_entry *out, int max)
{
    if (desc_size < 32) return 0;
    int n = 0;
    for (uint32_t off = 0; off + desc_size <= map_size; off += desc_size) {
        uint32_t type = rd32(map + off);
        uint32_t e820_type;
        if (type == 7 || (type >= 1 && type <= 4)) {
            e820_type = E820_RAM;
        } else if (type == 9) {
            e820_type = E820_ACPI;
        } else {
            continue;
        }
        uint64_t start = rd64(map + off + 8), size = rd64(map + off + 24) * 4096;
        if (n > 0 && out[n - 1].type == e820_type && out[n - 1].addr + out[n - 1].size == start) {
            out[n - 1].size += size;
            continue;
        }
        if (n == max) break;
        out[n].addr = start;
        out[n].size = size;
        out[n].type = e820_type;
        n++;
    }
    return n;
}
