// libFuzzer target for what the 64-bit UEFI entry reads besides what the
// 32-bit one reads: the load options (is it a command line?), the options
// file (bytes of any content and encoding), the loaded image's device path
// (node lengths and texts of any value) and the carried image's header.
//
// Oracles: load options with a character above 127 before their end never
// give the command line, and options that do give it hold a word; the
// options file's command line is at most CMDLINE_MAX_CHARS printable ASCII
// characters in words separated by single spaces, the same whether counted
// or written; the path beside the program starts at the root, ends in the
// file's name, has no doubled separator, fits the room given, and nothing
// is read outside the path's bytes (ASan); an accepted image's body lies in
// the file and its memory image holds the body.
//
// Input: a selector byte, then the bytes of the part it picks.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/efi64.h"
#include "config/options.h"

namespace {

bool blank(uint16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void load_options(const uint8_t *data, size_t size)
{
    std::vector<uint16_t> opts(size / 2 + 1, 0);
    memcpy(opts.data(), data, size & ~(size_t)1);
    bool gives = efi_load_options_give_cmdline(opts.data(), (uint32_t)(size & ~(size_t)1));
    size_t chars = size / 2, i = chars > 0 && opts[0] == 0xFEFF ? 1 : 0;
    bool word = false;
    for (; i < chars && opts[i] != 0; i++) {
        if (opts[i] > 127 && gives) __builtin_trap();
        if (!blank(opts[i])) word = true;
    }
    if (gives && !word) __builtin_trap();
}

void options_file(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);   // exactly the file's bytes
    std::vector<char> out(CMDLINE_MAX_CHARS + 2, 'Z');
    uint32_t n = efi_cmdline_from_file(bytes.data(), (uint32_t)bytes.size(), out.data());
    if (n > CMDLINE_MAX_CHARS || out[n] != '\0' || out[CMDLINE_MAX_CHARS + 1] != 'Z') __builtin_trap();
    if (efi_cmdline_from_file(bytes.data(), (uint32_t)bytes.size(), nullptr) != n) __builtin_trap();
    for (uint32_t i = 0; i < n; i++) {
        char c = out[i];
        if (c == ' ') {
            if (i == 0 || out[i - 1] == ' ') __builtin_trap();
        } else if (c < 0x21 || c > 0x7E) {
            __builtin_trap();
        }
    }
    if (n > 0 && n < CMDLINE_MAX_CHARS && out[n - 1] == ' ') __builtin_trap();
}

void device_path(const uint8_t *data, size_t size)
{
    if (size < 1) return;
    uint32_t room = 1 + data[0] % 300;   // 1..300 characters, NUL included
    std::vector<uint8_t> dp(data + 1, data + size);
    std::vector<uint16_t> out(room + 1, 0xAAAA);
    uint32_t n = efi_path_beside(dp.empty() ? nullptr : dp.data(), (uint32_t)dp.size(), EFI_OPTIONS_FILE,
                                 out.data(), room);
    if (out[room] != 0xAAAA) __builtin_trap();
    const std::string name = std::string("\\") + EFI_OPTIONS_FILE;
    if (n == 0) {
        if (room > name.size()) __builtin_trap();   // the root folder always fits then
        return;
    }
    if (n >= room || out[n] != 0 || out[0] != '\\' || n < name.size()) __builtin_trap();
    for (size_t i = 0; i < name.size(); i++) {
        if (out[n - name.size() + i] != (uint8_t)name[i]) __builtin_trap();
    }
    for (uint32_t i = 1; i < n; i++) {
        if (out[i] == '\\' && out[i - 1] == '\\') __builtin_trap();
        if (out[i] == 0) __builtin_trap();
    }
}

void payload(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> img(data, data + size);
    efi_payload p;
    if (!efi_payload_check(img.data(), img.size(), &p)) return;
    if ((uint64_t)p.body_offset + p.body_size > size || p.body_size == 0 || p.mem_size < p.body_size)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    switch (data[0] & 3) {
    case 0: load_options(data + 1, size - 1); break;
    case 1: options_file(data + 1, size - 1); break;
    case 2: device_path(data + 1, size - 1); break;
    default: payload(data + 1, size - 1); break;
    }
    return 0;
}
