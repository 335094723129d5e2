// libFuzzer target for the walks over descriptors a device sends: boot
// keyboards, a hub's interrupt endpoint and a bulk-only drive in a
// configuration descriptor, the hub descriptor and the product string. Each
// walk runs on an exact-size heap copy (so that a read past the end is
// caught by the sanitizer) and is checked against a plain reference walk
// written here from the descriptor rules. The first byte picks the room
// for keyboards and the string; seeds are in descriptor_corpus/. The fuzz
// build (cmake -DKV_FUZZ=ON with clang++) builds it as kv_usb_descriptor_fuzz.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "usb/descriptors.h"

namespace {

struct desc {
    size_t at;
    uint8_t len, type;
};

// The descriptors after the 9-byte header, up to the first malformed one.
std::vector<desc> reference_split(const uint8_t *b, size_t n)
{
    std::vector<desc> out;
    size_t at = 9;
    while (at + 2 <= n) {
        uint8_t len = b[at];
        if (len < 2 || at + len > n) break;
        out.push_back({at, len, b[at + 1]});
        at += len;
    }
    return out;
}

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void check(bool ok)
{
    if (!ok) abort();
}

void check_keyboards(const uint8_t *b, size_t n, int room)
{
    usb_keyboard_iface got[8];
    int found = usb_find_boot_keyboards(b, (uint32_t)n, got, room, nullptr, nullptr);
    check(found >= 0 && found <= room);
    int want = 0;
    bool open = false;
    uint8_t iface = 0;
    for (const desc &d : reference_split(b, n)) {
        if (want == room) break;
        const uint8_t *p = b + d.at;
        if (d.type == 4 && d.len >= 9) {
            open = p[5] == 3 && p[6] == 1 && p[7] == 1;
            iface = p[2];
        } else if (d.type == 5 && d.len >= 7 && open && (p[2] & 0x80) && (p[3] & 3) == 3) {
            check(want < found);
            check(got[want].iface == iface && got[want].ep_num == (p[2] & 0xF) && got[want].max_packet == le16(p + 4) &&
                  got[want].poll_interval == p[6]);
            want++;
            open = false;
        }
    }
    check(found == want);
}

void check_interrupt_in(const uint8_t *b, size_t n)
{
    usb_interrupt_ep got;
    bool found = usb_find_interrupt_in(b, (uint32_t)n, &got, nullptr, nullptr);
    for (const desc &d : reference_split(b, n)) {
        const uint8_t *p = b + d.at;
        if (d.type == 5 && d.len >= 7 && (p[2] & 0x80) && (p[3] & 3) == 3) {
            check(found && got.ep_num == (p[2] & 0xF) && got.max_packet == le16(p + 4));
            return;
        }
    }
    check(!found);
}

void check_drive(const uint8_t *b, size_t n)
{
    usb_drive_iface got;
    bool found = usb_find_drive_interface(b, (uint32_t)n, &got);
    bool candidate = false, in = false, out = false;
    uint8_t iface = 0, in_ep = 0, out_ep = 0;
    for (const desc &d : reference_split(b, n)) {
        const uint8_t *p = b + d.at;
        if (d.type == 4 && d.len >= 9) {
            candidate = p[5] == 8 && p[6] == 6 && p[7] == 0x50;
            if (candidate) {
                iface = p[2];
                in = out = false;
            }
        } else if (candidate && d.type == 5 && d.len >= 7 && (p[3] & 3) == 2) {
            if (p[2] & 0x80) {
                in = true;
                in_ep = p[2] & 0xF;
            } else {
                out = true;
                out_ep = p[2] & 0xF;
            }
            if (in && out) {
                check(found && got.iface == iface && got.in_ep == in_ep && got.out_ep == out_ep);
                return;
            }
        }
    }
    check(!found);
}

void check_hub(const uint8_t *b, size_t n)
{
    usb_hub_fields f;
    bool ok = usb_parse_hub_descriptor(b, (uint32_t)n, &f);
    check(ok == (n >= 7 && b[0] >= 7 && b[1] == 0x29));
    if (ok) check(f.port_count == b[2] && f.power_switching == (b[3] & 3) && f.power_on_delay == b[5]);
}

void check_ss_hub(const uint8_t *b, size_t n)
{
    usb_hub_fields f;
    bool ok = usb_parse_ss_hub_descriptor(b, (uint32_t)n, &f);
    check(ok == (n >= 12 && b[0] >= 12 && b[1] == 0x2A));
    if (ok) {
        check(f.port_count == b[2] && f.power_switching == (b[3] & 3) && f.power_on_delay == b[5] &&
              f.tt_think_time == 0);
    }
}

void check_string(const uint8_t *b, size_t n, int room)
{
    char out[64];
    memset(out, 0x5A, sizeof out);
    int len = usb_string_to_ascii(b, (uint32_t)n, out, room);
    check(len >= 0 && len < room && out[len] == '\0');
    for (int i = 0; i < len; i++) check(out[i] >= 0x20 && out[i] <= 0x7E);
    check(len == 0 || out[len - 1] != ' ');
    for (int i = len + 1; i < 64; i++) check(i < room || out[i] == 0x5A);   // nothing written past the room
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int room = 1 + data[0] % 8;
    std::vector<uint8_t> copy(data + 1, data + size);
    // An exact-size allocation: one byte past it is outside the heap block.
    uint8_t *b = copy.empty() ? nullptr : (uint8_t *)malloc(copy.size());
    if (b) memcpy(b, copy.data(), copy.size());
    size_t n = copy.size();
    static const uint8_t none[1] = {0};
    const uint8_t *p = b ? b : none;
    check_keyboards(p, n, room);
    check_interrupt_in(p, n);
    check_drive(p, n);
    check_hub(p, n);
    check_ss_hub(p, n);
    check_string(p, n, room * 8);
    free(b);
    return 0;
}
