// libFuzzer target for SPD decoding: any EEPROM contents, of any length (a
// device that stops answering reads as 0xFF beyond it).
//
// The oracle: the decoder asks only for bytes the SPD address space has,
// gives the same record for the same bytes, and a record it calls present
// holds a known type, a printable part number without trailing blanks and
// the checksum verdict of the bytes.
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "hwinfo/spd.h"

namespace {

struct watched {
    spd_image img;
    uint32_t highest;
};

uint8_t watched_read(void *ctx, uint16_t index)
{
    watched *w = (watched *)ctx;
    if (index > w->highest) w->highest = index;
    return index < w->img.size ? w->img.bytes[index] : 0xFF;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so that a read past the image is caught by the
    // address sanitizer rather than by chance.
    std::vector<uint8_t> bytes(data, data + (size > 1024 ? 1024 : size));
    watched w{{bytes.data(), bytes.size()}, 0};
    spd_reader rd{&watched_read, &w};
    spd_record a, b;
    spd_decode(&a, 5, rd, true);
    check(w.highest < 1024);
    if (!(bytes.size() > 2 && bytes[2] == SPD_TYPE_DDR5)) check(w.highest < 512);
    spd_decode(&b, 5, rd, true);
    check(memcmp(&a, &b, sizeof a) == 0);
    check(a.slot == 5);
    if (!a.present) return 0;

    static const char *const types[] = {"RDRAM", "SDRAM", "DDR", "DDR2", "DDR3", "DDR4", "DDR5"};
    bool known = false;
    for (const char *t : types) known |= strcmp(a.type, t) == 0;
    check(known);
    size_t n = strnlen(a.part_number, sizeof a.part_number);
    check(n < sizeof a.part_number);
    for (size_t i = 0; i < n; i++) check(a.part_number[i] >= 0x20 && a.part_number[i] <= 0x7F);
    check(n == 0 || a.part_number[n - 1] != ' ');
    check(a.tCL_half == 0 || a.tCL_half == 5);
    check(a.has_hub == (strcmp(a.type, "DDR5") == 0));
    check(a.profile == 0 || a.profile == 1 || a.profile == 2 || a.profile == 3 || a.profile == 20);
    check(a.crc_bad == !spd_checksum_ok(rd, bytes[2]));
    spd_decode(&b, 5, rd, false);
    check(!b.crc_bad);
    return 0;
}
