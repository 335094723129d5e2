// libFuzzer target for what the UEFI set-up takes from the firmware besides
// the memory map: the load options (UCS-2 text of any length and content),
// the command line words it reads itself, and the Graphics Output modes
// (sizes, pixel formats, masks and line lengths of any value).
//
// Oracles: the command line copy is at most 4095 plain ASCII characters and
// NUL-terminated, within what the options hold; the options keep their value
// sets; a described mode's 16-bit fields hold exactly its size and line
// length (a mode that does not fit is refused and leaves the record alone);
// the mode choice is an index into the list that satisfies the request.
//
// Input: a selector byte, then the bytes of the part it picks.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot/efi.h"
#include "config/options.h"

namespace {

void load_options(const uint8_t *data, size_t size)
{
    std::vector<uint16_t> opts(size / 2 + 1);
    memcpy(opts.data(), data, size);
    uint32_t size_bytes = (uint32_t)size;
    uint32_t n = efi_cmdline_length(opts.data(), size_bytes);
    if (n > CMDLINE_MAX_CHARS || n > size_bytes / 2) __builtin_trap();
    std::vector<char> line(n + 2, '#');
    efi_cmdline_copy(opts.data(), size_bytes, line.data());
    if (line[n] != '\0' || line[n + 1] != '#') __builtin_trap();
    for (uint32_t i = 0; i < n; i++) {
        if (line[i] < 1) __builtin_trap();   // char is signed: 128..255 would be negative
    }
    efi_options o;
    efi_options_defaults(&o);
    efi_parse_cmdline(line.data(), n + 1, &o);
    if (o.req_width < -1 || o.req_width > 0xFFFF || o.req_height < -1 || o.req_height > 0xFFFF) __builtin_trap();
    if ((o.req_width == -1) != (o.req_height == -1)) __builtin_trap();
}

void modes(const uint8_t *data, size_t size)
{
    std::vector<efi_mode_info> infos;
    while (size >= sizeof(efi_mode_info) && infos.size() < 64) {
        efi_mode_info m;
        memcpy(&m, data, sizeof m);
        infos.push_back(m);
        data += sizeof m;
        size -= sizeof m;
    }
    std::vector<efi_mode> list;
    for (const efi_mode_info &m : infos) {
        boot_screen_info si;
        memset(&si, 0x3C, sizeof si);
        boot_screen_info before = si;
        uint64_t base = (uint64_t)m.red_mask << 32 | m.green_mask;
        bool fits = efi_mode_fits(&m);
        if (efi_fill_screen_info(&si, &m, base) != fits) __builtin_trap();
        if (!fits) {
            if (memcmp(&si, &before, sizeof si) != 0) __builtin_trap();
            continue;
        }
        uint64_t line = efi_mode_line_length(&m);
        if (si.lfb_width != m.width || si.lfb_height != m.height || si.lfb_linelength != line) __builtin_trap();
        if (si.lfb_size != (uint64_t)m.height * line) __builtin_trap();
        uint64_t got = si.lfb_base | ((si.capabilities & VIDEO_CAPABILITY_64BIT_BASE) ? (uint64_t)si.ext_lfb_base << 32 : 0);
        if (got != base) __builtin_trap();
        list.push_back({m.width, m.height});
    }
    if (list.empty()) return;
    int32_t w = (int32_t)list[0].height, h = (int32_t)list[list.size() - 1].width;
    for (int32_t rw : {-1, w}) {
        for (bool rotated : {false, true}) {
            int pick = efi_choose_mode(list.data(), (int)list.size(), rw, rw == -1 ? -1 : h, rotated);
            if (pick < -1 || pick >= (int)list.size()) __builtin_trap();
            if (pick < 0) continue;
            const efi_mode &m = list[pick];
            bool exact = rw != -1 && (int32_t)m.width == rw && (int32_t)m.height == h;
            bool big = rotated ? (m.height >= 640 && m.width >= 400) : (m.width >= 640 && m.height >= 400);
            if (!exact && !big) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] & 1) {
        load_options(data + 1, size - 1);
    } else {
        modes(data + 1, size - 1);
    }
    return 0;
}
