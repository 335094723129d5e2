// libFuzzer target for the SMBIOS parser: an entry point and a structure
// table from the input, as firmware would hand them over.
//
// The oracle: every structure the walk keeps, and every string it hands
// out, lies inside the table; copied texts are printable; the module of an
// address and the sizes are found without reading outside (the table sits
// in a buffer of its exact size, watched by the address sanitizer).
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "hwinfo/smbios.h"

namespace {

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

const uint8_t *table_begin, *table_end;

void inside(const uint8_t *s, size_t n)
{
    check(s >= table_begin && s + n <= table_end);
}

void strings_of(const uint8_t *s)
{
    inside(s, 4);
    inside(s, s[1]);
    uint32_t left = (uint32_t)(table_end - s);
    for (int n = 0; n < 8; n++) {
        const char *str = smbios_get_string(s, left, n);
        if (str == nullptr) continue;
        size_t len = strnlen(str, (size_t)(table_end - (const uint8_t *)str));
        inside((const uint8_t *)str, len + 1);
        char buf[24];
        if (smbios_copy_string(buf, sizeof buf, s, left, n)) {
            size_t k = strlen(buf);
            check(k > 0 && k < sizeof buf);
            for (size_t i = 0; i < k; i++) check(buf[i] >= 0x20 && buf[i] <= 0x7E && buf[i] != '"');
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    // The first byte splits the input: entry point, then table.
    size_t ep_len = data[0] % 33;
    if (1 + ep_len > size) return 0;
    std::vector<uint8_t> ep(data + 1, data + 1 + ep_len);
    smbios_entry e;
    if (smbios_entry_parse(ep.data(), ep.size(), &e)) check(e.is64 ? ep_len >= 0x18 : ep_len >= 0x1E);

    std::vector<uint8_t> table(data + 1 + ep_len, data + size);
    table_begin = table.data();
    table_end = table.data() + table.size();
    dmi_tables t;
    uint32_t max = ep_len > 0 ? (uint32_t)data[1] * 4 + 1 : 0xFFFF;
    if (!smbios_walk(table.data(), (uint32_t)table.size(), max, &t)) {
        check(t.system_info == nullptr && t.num_memory_devices == 0 && t.num_all_devices == 0);
        return 0;
    }
    check(t.start == table.data() && t.length == table.size());
    for (const uint8_t *s : {t.system_info, t.baseboard_info, t.cpu_info, t.memory_device}) {
        if (s) strings_of(s);
    }
    for (int i = 0; i < t.num_memory_devices; i++) {
        strings_of(t.memory_devices[i]);
        dmi_device_size_kb(t.memory_devices[i]);
        dmi_device_speed(t.memory_devices[i]);
    }
    for (int i = 0; i < t.num_all_devices; i++) inside(t.all_devices[i], 0x1B);
    for (int i = 0; i < t.num_device_maps; i++) inside(t.device_maps[i], 0x13);
    for (int i = 0; i < t.num_array_maps; i++) inside(t.array_maps[i], 0x0F);
    char loc[32];
    uint64_t probes[] = {0, 0x1000, 0xFFFFFFFFull, 0x100000000ull, ~0ull};
    for (uint64_t p : probes) {
        if (dmi_find_locator(t, p, loc, sizeof loc)) check(strlen(loc) > 0);
    }
    return 0;
}
