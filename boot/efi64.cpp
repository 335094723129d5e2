#include "boot/efi64.h"

#include "boot/boot_params.h"

namespace {

bool is_blank(uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

}  // namespace

bool efi_load_options_give_cmdline(const uint16_t *options, uint32_t size_bytes)
{
    if (!options) return false;
    uint32_t chars = size_bytes / 2, i = 0;
    if (chars > 0 && options[0] == 0xFEFF) i = 1;
    uint32_t end = i;
    while (end < chars && options[end] != 0) {
        if (options[end] > 127) return false;
        end++;
    }
    // The words: the first one is the program's own name when it ends in
    // ".efi" (any case); any other word gives the command line.
    bool first = true;
    while (i < end) {
        while (i < end && is_blank(options[i])) i++;
        uint32_t start = i;
        while (i < end && !is_blank(options[i])) i++;
        if (i == start) break;
        bool own_name = first && i - start >= 4 && options[i - 4] == '.' && lower(options[i - 3]) == 'e' &&
                        lower(options[i - 2]) == 'f' && lower(options[i - 1]) == 'i';
        if (!own_name) return true;
        first = false;
    }
    return false;
}

uint32_t efi_cmdline_from_file(const uint8_t *data, uint32_t size, char *out)
{
    if (!data) size = 0;
    // The encoding: UTF-16 (little-endian) only with its byte-order mark;
    // a UTF-8 mark is skipped.
    bool wide = size >= 2 && data[0] == 0xFF && data[1] == 0xFE;
    uint32_t pos = wide ? 2 : (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ? 3 : 0;
    uint32_t step = wide ? 2 : 1;
    uint32_t n = 0;
    bool line_start = true, comment = false, pending_space = false;
    for (; pos + step <= size && n < CMDLINE_MAX_CHARS; pos += step) {
        uint32_t c = wide ? (uint32_t)(data[pos] | data[pos + 1] << 8) : data[pos];
        if (c == 0) break;
        if (c == '\n') {
            line_start = true;
            comment = false;
            pending_space = n > 0;
            continue;
        }
        if (comment) continue;   // comments may hold any text
        if (c > 127) break;
        if (is_blank(c) || c < 0x20 || c == 0x7F) {
            pending_space = n > 0;
            continue;
        }
        if (line_start && c == '#') {
            comment = true;
            continue;
        }
        line_start = false;
        if (pending_space) {
            if (out) out[n] = ' ';
            pending_space = false;
            if (++n == CMDLINE_MAX_CHARS) break;
        }
        if (out) out[n] = (char)c;
        n++;
    }
    // A line cut at CMDLINE_MAX_CHARS is recognised as cut by the option
    // parser, which drops the word in progress and says so.
    if (out) out[n] = 0;
    return n;
}

namespace {

constexpr uint8_t DP_MEDIA = 4, DP_FILE_PATH = 4, DP_END = 0x7F;

struct path_builder {
    uint16_t *out;
    uint32_t cap, n;
    bool overflow;
    void put(uint16_t c)
    {
        if (n + 1 < cap) {
            out[n++] = c;
        } else {
            overflow = true;
        }
    }
};

bool is_separator(uint16_t c) { return c == '\\' || c == '/'; }

}  // namespace

uint32_t efi_path_beside(const uint8_t *device_path, uint32_t max_bytes, const char *name, uint16_t *out,
                         uint32_t out_chars)
{
    if (!out || out_chars == 0) return 0;
    path_builder p = {out, out_chars, 0, false};
    // The file path nodes, joined with one separator between them.
    uint32_t off = 0;
    while (device_path && off + 4 <= max_bytes) {
        const uint8_t *node = device_path + off;
        uint32_t len = node[2] | node[3] << 8;
        if (node[0] == DP_END || len < 4 || len > max_bytes - off) break;
        if (node[0] == DP_MEDIA && node[1] == DP_FILE_PATH) {
            for (uint32_t i = 4; i + 2 <= len; i += 2) {
                uint16_t c = (uint16_t)(node[i] | node[i + 1] << 8);
                if (c == 0) break;
                if (is_separator(c)) {
                    if (p.n > 0 && p.out[p.n - 1] == '\\') continue;
                    c = '\\';
                } else if (i == 4 && (p.n == 0 || p.out[p.n - 1] != '\\')) {
                    p.put('\\');
                }
                p.put(c);
            }
        }
        off += len;
    }
    // The folder: everything up to the last separator (the root when the
    // path names none, or does not fit).
    uint32_t dir = 0;
    for (uint32_t i = 0; i < p.n; i++) {
        if (p.out[i] == '\\') dir = i;
    }
    if (p.overflow) dir = 0;
    for (;;) {
        p.n = dir;
        p.overflow = false;
        p.put('\\');
        for (const char *c = name; *c; c++) p.put((uint8_t)*c);
        if (!p.overflow) break;
        if (dir == 0) {
            out[0] = 0;   // not even the name fits
            return 0;
        }
        dir = 0;
    }
    out[p.n] = 0;
    return p.n;
}

bool efi_payload_check(const uint8_t *image, uint64_t size, efi_payload *out)
{
    if (!image || size < 0x268) return false;
    const boot_params *h = (const boot_params *)image;   // the set-up header sits at its zero-page offsets
    if (h->header != 0x53726448u || h->version < 0x020C || h->boot_flag != 0xAA55) return false;   // "HdrS"
    uint64_t offset = ((uint64_t)(h->setup_sects ? h->setup_sects : 4) + 1) * 512;
    uint64_t body = (uint64_t)h->syssize * 16;
    if (body == 0 || offset + body > size || h->init_size < body) return false;
    out->body_offset = (uint32_t)offset;
    out->body_size = (uint32_t)body;
    out->mem_size = h->init_size;
    return true;
}
