/*
 * Decodes plain data from UEFI firmware into option settings, framebuffer fields and E820 records,
 * without calling the firmware. A command line, first narrowed from 16-bit characters, is cut into
 * words whose recognised values land in an options record; the size and rotation held there are
 * inputs for picking a graphics mode. A mode's raw description is decoded, checked against 16-bit
 * limits and written to the screen information. Memory descriptors pass through a sorted table,
 * usable ranges first. Nothing is kept between calls.
 */
#include "boot/efi.h"

#include "boot/boot_params.h"
#include "lib/bytes.h"
#include "lib/string.h"

// Must run before the parsers, which write a field only when they recognise its option.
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

// Each length test guards the comparison after it, because the word has no NUL to stop at. An
// unknown or malformed option leaves the record as it was.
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
    // For "screen.mode=1024x768" the value starts at offset 12 and splits into 1024 and 768.
    // "800x" has an empty height, which parses as -1, so both old values stay.
    const char *x = value;
    while (x < end && *x != 'x') x++;
    if (x == end) return;
    int32_t w = parse_decimal(value, x), h = parse_decimal(x + 1, end);
    if (w < 0 || h < 0) return;
    o->req_width = w;
    o->req_height = h;
}

// Words are applied from left to right, so a later option overrides an earlier one.
void efi_parse_cmdline(const char *cmdline, uint32_t size, efi_options *o)
{
    uint32_t i = 0;
    while (i < size && cmdline[i]) {
        while (i < size && (cmdline[i] == ' ' || cmdline[i] == '\t')) i++;
        uint32_t start = i;
        while (i < size && cmdline[i] && cmdline[i] != ' ' && cmdline[i] != '\t') i++;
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
    while (n < chars && n < CMDLINE_MAX_CHARS && options[n] >= 1 && options[n] <= 127) n++;
    return n;
}

// out needs room for efi_cmdline_length characters, counted from the same arguments, plus the NUL.
// Length 0 skips the block, so null options are not read and out becomes an empty string.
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
    // A zero mask would keep the first loop shifting forever. 0x00FF0000 gives position 16 and
    // size 8; a second run of bits higher up is ignored.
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
        // The strict comparison keeps the first of equally small modes. With no exact match among
        // 1024x768, 800x600 and 640x480, index 2 wins.
        if (!rotated) {
            if (m.width >= 640 && m.height >= 400 && (best < 0 || m.width < modes[best].width)) best = i;
        } else {
            if (m.height >= 640 && m.width >= 400 && (best < 0 || m.height < modes[best].height)) best = i;
        }
    }
    return best;
}

// info must hold at least 36 bytes, as the last field starts at offset 32.
efi_mode_info efi_read_mode_info(const uint8_t *info)
{
    efi_mode_info mi;
    mi.width = get_le32(info + 4);
    mi.height = get_le32(info + 8);
    mi.pixel_format = get_le32(info + 12);
    mi.red_mask = get_le32(info + 16);
    mi.green_mask = get_le32(info + 20);
    mi.blue_mask = get_le32(info + 24);
    mi.reserved_mask = get_le32(info + 28);
    mi.pixels_per_scan_line = get_le32(info + 32);
    return mi;
}

uint64_t efi_mode_line_length(const efi_mode_info *mi)
{
    switch (mi->pixel_format) {
    case EFI_PIXEL_RGB32:
    case EFI_PIXEL_BGR32:
        return (uint64_t)mi->pixels_per_scan_line * 4;
    case EFI_PIXEL_BITMASK: {
        uint8_t pos, size;
        uint32_t depth = 0;
        const uint32_t masks[4] = {mi->red_mask, mi->green_mask, mi->blue_mask, mi->reserved_mask};
        for (uint32_t m : masks) {
            mask_to_field(m, &pos, &size);
            depth += size;
        }
        // 1024 pixels with 5, 6 and 5 mask bits give 1024 * 16 / 8 = 2048 bytes.
        return (uint64_t)mi->pixels_per_scan_line * depth / 8;
    }
    default:
        return mi->width / 2;
    }
}

bool efi_mode_fits(const efi_mode_info *mi)
{
    return mi->width <= 0xFFFF && mi->height <= 0xFFFF && efi_mode_line_length(mi) <= 0xFFFF;
}

bool efi_fill_screen_info(boot_screen_info *si, const efi_mode_info *mi, uint64_t fb_base)
{
    if (!efi_mode_fits(mi)) return false;
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = (uint16_t)mi->width;
    si->lfb_height = (uint16_t)mi->height;
    si->lfb_base = (uint32_t)fb_base;
    si->ext_lfb_base = (uint32_t)(fb_base >> 32);
    // Base 0x480000000 is stored as lfb_base 0x80000000 and ext_lfb_base 4. The flag is also
    // cleared when not needed, so a bit already in the record cannot contradict the base.
    if (fb_base >> 32) {
        si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    } else {
        si->capabilities &= ~VIDEO_CAPABILITY_64BIT_BASE;
    }
    switch (mi->pixel_format) {
    case EFI_PIXEL_RGB32:
    case EFI_PIXEL_BGR32:
        si->lfb_depth = 32;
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
        break;
    default:
        si->lfb_depth = 4;
        si->red_size = si->red_pos = si->green_size = si->green_pos = 0;
        si->blue_size = si->blue_pos = si->rsvd_size = si->rsvd_pos = 0;
        break;
    }
    uint32_t line = (uint32_t)efi_mode_line_length(mi);
    si->lfb_linelength = (uint16_t)line;
    // Cannot overflow: efi_mode_fits has limited both factors to 0xFFFF.
    si->lfb_size = mi->height * line;
    return true;
}

namespace {

// No physical address reaches 2^52; ends are clipped there, so that no
// page count can overflow and no joined record can wrap.
constexpr uint64_t EFI_ADDR_CLIP = 1ull << 52;

// Records stay sorted by address, and no two of one type touch or overlap. insert_range keeps both
// rules.
struct e820_table {
    e820_entry *out;
    int n, max;
    uint64_t left_out;   // pages
};

uint64_t end_of(const e820_entry &e) { return e.addr + e.size; }

void remove_at(e820_table &t, int i)
{
    for (int k = i; k + 1 < t.n; k++) t.out[k] = t.out[k + 1];
    t.n--;
}

// Inserts [start, end) of `type` in address order, joining the records of
// the same type it touches or overlaps. False (nothing lost) when the table
// is full.
bool insert_range(e820_table &t, uint64_t start, uint64_t end, uint32_t type)
{
    // The range grows as it swallows records: 0x2000-0x3000 between 0x1000-0x2000 and
    // 0x3000-0x4000 ends as one record, 0x1000-0x4000. One pass is enough, because records of one
    // type never touch each other, so growth cannot reach one already passed.
    for (int i = 0; i < t.n;) {
        e820_entry &e = t.out[i];
        if (e.type == type && e.addr <= end && start <= end_of(e)) {
            if (e.addr < start) start = e.addr;
            if (end_of(e) > end) end = end_of(e);
            remove_at(t, i);
            continue;
        }
        i++;
    }
    // Each join above frees a slot, so a table still full here had nothing removed.
    if (t.n == t.max) return false;
    int pos = 0;
    while (pos < t.n && t.out[pos].addr <= start) pos++;
    for (int k = t.n; k > pos; k--) t.out[k] = t.out[k - 1];
    t.out[pos] = {start, end - start, type};
    t.n++;
    return true;
}

bool is_usable(uint32_t t) { return t == E820_RAM || t == E820_ACPI; }

// Usable memory: when the table is full, the record with the highest
// address gives way to a lower one (its pages are counted as left out).
void add_usable(e820_table &t, uint64_t start, uint64_t end, uint32_t type)
{
    if (insert_range(t, start, end, type)) return;
    // The sort order makes the last record the highest. Dropping it frees the one slot the second
    // insert needs.
    if (t.n > 0 && t.out[t.n - 1].addr > start && is_usable(t.out[t.n - 1].type)) {
        const e820_entry &last = t.out[t.n - 1];
        t.left_out += last.size >> 12;
        t.n--;
        insert_range(t, start, end, type);
        return;
    }
    t.left_out += (end - start) >> 12;
}

// A descriptor of another type that overlaps usable memory (firmware must
// not report such a thing, but a page it claims must never be tested):
// an unusable record where it overlaps, or, without room for one, the
// usable records it touches are given up.
void add_blocker(e820_table &t, uint64_t start, uint64_t end)
{
    bool overlaps = false;
    for (int i = 0; i < t.n; i++) {
        if (is_usable(t.out[i].type) && t.out[i].addr < end && start < end_of(t.out[i])) overlaps = true;
    }
    if (!overlaps || insert_range(t, start, end, E820_UNUSABLE)) return;
    // Whole records go, including pages outside the overlap, and all their pages count as left
    // out.
    for (int i = 0; i < t.n;) {
        if (is_usable(t.out[i].type) && t.out[i].addr < end && start < end_of(t.out[i])) {
            t.left_out += t.out[i].size >> 12;
            remove_at(t, i);
            continue;
        }
        i++;
    }
}

// The descriptor's range, clipped; false for an empty one.
bool descriptor_range(const uint8_t *d, uint64_t *start, uint64_t *end)
{
    uint64_t s = get_le64(d + 8), pages = get_le64(d + 24);
    if (s >= EFI_ADDR_CLIP || pages == 0) return false;
    // Comparing page counts first keeps pages * 4096 from overflowing. A start one page below the
    // clip has room for 1, so a count of 5 ends at the clip.
    uint64_t room = (EFI_ADDR_CLIP - s) >> 12;
    *start = s;
    *end = pages > room ? EFI_ADDR_CLIP : s + pages * 4096;
    return *end > s;
}

uint32_t e820_type_of(uint32_t efi_type)
{
    // Loader and boot services memory (1 to 4) counts as RAM like conventional memory (7), since
    // it is free once boot services have ended. 0 marks a type that is not usable.
    if (efi_type == 7 || (efi_type >= 1 && efi_type <= 4)) return E820_RAM;
    if (efi_type == 9) return E820_ACPI;
    return 0;
}

}  // namespace

int efi_convert_memory_map(const uint8_t *map, uint32_t map_size, uint32_t desc_size, e820_entry *out, int max,
                           uint64_t *pages_left_out)
{
    e820_table t = {out, 0, max < 0 ? 0 : max, 0};
    // The fields read end at byte 32. A smaller size yields no records, and a size of 0 would
    // never advance the loop.
    if (desc_size >= 32) {
        // Usable ranges all go in first, because add_blocker can only find overlaps with records
        // already in the table.
        for (int pass = 0; pass < 2; pass++) {
            // Testing the remaining bytes by subtraction cannot wrap, and a partial descriptor at
            // the end is ignored.
            for (uint32_t off = 0; off < map_size && desc_size <= map_size - off; off += desc_size) {
                uint32_t type = e820_type_of(get_le32(map + off));
                uint64_t start, end;
                if ((type != 0) != (pass == 0) || !descriptor_range(map + off, &start, &end)) continue;
                if (pass == 0) {
                    add_usable(t, start, end, type);
                } else {
                    add_blocker(t, start, end);
                }
            }
        }
    }
    if (pages_left_out) *pages_left_out = t.left_out;
    return t.n;
}
