// SMBIOS entry points, the structure walk, and the texts and module groups
// the program shows. Layouts follow the SMBIOS specification (DSP0134).
#include "hwinfo/smbios.h"

#include "boot/boot_params.h"
#include "hwinfo/spd.h"
#include "lib/bytes.h"
#include "lib/string.h"
#include "platform/efi_tables.h"
#include "platform/mapping.h"

// Finds the firmware's SMBIOS table, walks it once and answers later questions about the board and
// its memory modules from what the walk kept. smbios_init drives the start: find_entry locates a
// valid entry point, smbios_walk sorts the structures of the mapped table into dmi, and the serial
// and locator texts are copied out. dmi holds pointers into that mapping, not copies, so the
// mapping has to outlive their users. Until smbios_init succeeds dmi is empty, and the lookups
// then report nothing found. The walk also settles how long a structure must be, which is why
// later readers index its early fields without a check of their own.
dmi_tables dmi;
// Written only after a successful walk; the SMBus code takes its SPD paging scheme from this
// value.
uint8_t dmi_memory_device_type;

namespace {

// Structure types and the offsets the program reads.
constexpr uint8_t T_SYSTEM = 1, T_BASEBOARD = 2, T_CPU = 4, T_MEMORY_DEVICE = 17, T_ARRAY_MAP = 19,
                  T_DEVICE_MAP = 20, T_END = 127;
// Offsets up to MD_PART are covered by the 27 bytes the walk demands of a type 17 structure. The
// later ones exist only in longer structures, so compare the structure's length byte before
// reading them.
constexpr uint8_t MD_ARRAY_HANDLE = 0x04, MD_SIZE = 0x0C, MD_LOCATOR = 0x10, MD_TYPE = 0x12, MD_SPEED = 0x15,
                  MD_MANUFACTURER = 0x17, MD_PART = 0x1A, MD_EXT_SIZE = 0x1C, MD_CONF_SPEED = 0x20,
                  MD_MODULE_MFG_ID = 0x2C, MD_EXT_SPEED = 0x54, MD_EXT_CONF_SPEED = 0x58;

// Larger than any real structure table; a 3.x table's maximum size beyond
// it is walked only this far.
constexpr uint32_t TABLE_MAX_LENGTH = 0x100000;
constexpr uint32_t EP32_MAP = 32, EP64_MAP = 32;

// Buffer sizes include the terminating NUL, so a text keeps at most 63 characters, or 31 for a
// locator.
constexpr int TEXT_SIZE = 64;
constexpr int LOCATOR_SIZE = 32;

// Matched against the whole trimmed text without regard to case, so a real part number that merely
// contains one of these words is kept.
const char *const placeholders[] = {
    "Unknown", "Not Specified", "Not Available", "To Be Filled By O.E.M.", "NO DIMM", "No Module Installed",
    "None", "N/A", "Undefined", "Default string", "Part Num", "PartNum", "Manufacturer", "Module Manufacturer",
};

// An empty serial buffer means that no usable text was found; get_smbios_serial_info turns that
// into null.
char system_serial[TEXT_SIZE];
char board_serial[TEXT_SIZE];
char board_maker[TEXT_SIZE];
char board_product[TEXT_SIZE];
// Tells a stored board name from buffers never filled; smbios_read_board_info sets it once both
// texts are in place.
bool board_info_set;
// Locator texts of dmi.all_devices, copied once so that the error path
// reads fixed text.
char locators[DMI_MAX_ALL_DEVICES][LOCATOR_SIZE];

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// a is n characters long and need not be terminated there, while b must be. Both have to end
// together: "none" with n = 4 matches "None", but "nonex" with n = 5 fails when b[4] turns out to
// be the NUL.
bool same_text_nocase(const char *a, int n, const char *b)
{
    int i = 0;
    for (; i < n; i++) {
        if (b[i] == '\0' || lower(a[i]) != lower(b[i])) return false;
    }
    return b[i] == '\0';
}

// The sum wraps at 256; an entry point is valid when all its bytes, the checksum byte included,
// add up to 0.
uint8_t byte_sum(const uint8_t *p, int n)
{
    uint8_t s = 0;
    for (int i = 0; i < n; i++) s = (uint8_t)(s + p[i]);
    return s;
}

// Printable ASCII for the screen and the quoted fields of the serial log.
char safe_char(uint8_t c)
{
    if (c < 0x20 || c > 0x7E) return '?';
    return c == '"' ? '\'' : (char)c;
}

// Needs size of at least 1. Unlike smbios_copy_string it neither trims spaces nor drops
// placeholders; a null src gives an empty text.
int copy_safe(char *dst, int size, const char *src)
{
    int n = 0;
    if (src != nullptr) {
        for (; src[n] != '\0' && n < size - 1; n++) dst[n] = safe_char((uint8_t)src[n]);
    }
    dst[n] = '\0';
    return n;
}

// Handles are how the mapped-address structures refer to a memory device or array.
uint16_t handle_of(const uint8_t *s) { return get_le16(s + 2); }

// Bytes from s to the end of the firmware's table (0 outside it).
uint32_t left_in(const dmi_tables &t, const uint8_t *s)
{
    // A t.start of null means no completed walk. The zero returned then makes smbios_get_string
    // refuse the structure.
    if (t.start == nullptr || s < t.start || s >= t.start + t.length) return 0;
    return (uint32_t)(t.start + t.length - s);
}

// The physical range [*lo, *hi] of a type 19 or 20 structure; `ext` is the
// offset of its 64-bit starting address.
bool mapped_range(const uint8_t *s, uint8_t ext, uint64_t *lo, uint64_t *hi)
{
    // The 32-bit fields count KiB and the end names the last KiB included, so its low ten bits are
    // filled with ones. Start 0x400 and end 0x7FF give 0x100000 to 0x1FFFFF.
    uint32_t start = get_le32(s + 4), end = get_le32(s + 8);
    // All ones in the start field refers to the 64-bit byte addresses at ext. Both take 16 bytes,
    // so a type 20 structure (ext 0x13) must be at least 35 bytes long and a type 19 (ext 0x0F) at
    // least 31.
    if (start == 0xFFFFFFFFu) {
        if (s[1] < ext + 16) return false;
        *lo = get_le64(s + ext);
        *hi = get_le64(s + ext + 8);
    } else {
        *lo = (uint64_t)start << 10;
        *hi = ((uint64_t)end << 10) | 0x3FF;
    }
    // A reversed range counts as no range, and callers skip the structure.
    return *lo <= *hi;
}

// Index in t.all_devices of the memory device holding phys, or -1.
int find_device(const dmi_tables &t, uint64_t phys)
{
    // Device maps are tried first, as they name one module directly. All of them are checked, not
    // just the first hit, because a second map naming another module makes the answer ambiguous.
    int found = -1;
    bool covered = false;
    for (int i = 0; i < t.num_device_maps; i++) {
        const uint8_t *m = t.device_maps[i];
        uint64_t lo, hi;
        if (!mapped_range(m, 0x13, &lo, &hi) || phys < lo || phys > hi) continue;
        covered = true;
        // A position within an interleave set: the word may be on any of
        // the set's modules.
        uint8_t position = m[0x11];
        // Only 0 (not interleaved) and 0xFF (position unknown) go on to name a module.
        if (position != 0 && position != 0xFF) return -1;
        int dev = -1;
        for (int d = 0; d < t.num_all_devices; d++) {
            if (handle_of(t.all_devices[d]) == get_le16(m + 0x0C)) dev = d;
        }
        // The map covers the address but its handle matches no recorded device, so there is no
        // module to name.
        if (dev < 0) return -1;
        if (found >= 0 && found != dev) return -1;   // two modules claim it
        found = dev;
    }
    // Once a device map covers the address its result stands; the coarser array maps are consulted
    // only when none does.
    if (covered) return found;

    // No device map: one populated module in the array that holds the
    // address is the module.
    for (int i = 0; i < t.num_array_maps; i++) {
        const uint8_t *a = t.array_maps[i];
        uint64_t lo, hi;
        if (!mapped_range(a, 0x0F, &lo, &hi) || phys < lo || phys > hi) continue;
        int dev = -1, populated = 0;
        for (int d = 0; d < t.num_all_devices; d++) {
            const uint8_t *m = t.all_devices[d];
            // Only devices of the mapped array count, and a size of 0 marks an empty slot.
            if (get_le16(m + MD_ARRAY_HANDLE) != get_le16(a + 0x0C) || get_le16(m + MD_SIZE) == 0) continue;
            populated++;
            dev = d;
        }
        // The first array range holding the address decides. With two or more populated modules
        // any of them could hold it, so the answer is -1.
        return populated == 1 ? dev : -1;
    }
    return -1;
}

}  // namespace

bool smbios_entry_parse(const uint8_t *p, size_t avail, smbios_entry *e)
{
    *e = smbios_entry{};
    // The 32-byte minimum covers every field read below, up to the count at 0x1C.
    if (avail >= 0x20 && mem_eq(p, "_SM_", 4)) {
        uint8_t len = p[5];
        // The length is bounded before byte_sum runs, as the evaluation order keeps a bad length
        // byte from sending the sum past the caller's bytes.
        if (len < 0x1E || len > avail || len > EP32_MAP || byte_sum(p, len) != 0) return false;
        e->major = p[6];
        e->minor = p[7];
        // Turns down versions such as 1.2 or 0.0, while 2.0 passes because its major number is
        // above 1.
        if (e->major <= 1 && e->minor <= 2) return false;
        e->table_len = get_le16(p + 0x16);
        e->table_addr = get_le32(p + 0x18);
        e->max_count = get_le16(p + 0x1C);
        return true;
    }
    if (avail >= 0x18 && mem_eq(p, "_SM3_", 5)) {
        uint8_t len = p[6];
        if (len < 0x18 || len > avail || len > EP64_MAP || byte_sum(p, len) != 0) return false;
        e->major = p[7];
        e->minor = p[8];
        e->table_len = get_le32(p + 0x0C);
        e->table_addr = get_le64(p + 0x10);
        // smbios_init maps the table through a 32-bit address, so a table above 4 GiB is refused
        // here rather than truncated there.
        if (e->table_addr >> 32) return false;
        // This entry point carries no structure count, so the largest 16-bit value serves as the
        // limit for the walk.
        e->max_count = 0xFFFF;
        e->is64 = true;
        return true;
    }
    return false;
}

bool smbios_walk(const uint8_t *table, uint32_t length, uint32_t max_count, dmi_tables *t)
{
    *t = dmi_tables{};
    if (table == nullptr || length <= 24) return false;
    const uint8_t *end = table + length;
    const uint8_t *s = table;
    uint32_t count = 0;
    bool ok = true;
    // Running out of bytes without an end marker still counts as success, provided that the last
    // structure's strings were complete.
    while (end - s >= 3) {
        uint8_t type = s[0], len = s[1];
        // A formatted part shorter than its own header, or longer than
        // what is left, is no structure.
        if (len < 4 || len > end - s) {
            // Without a credible length the next structure cannot be located, so the walk gives
            // up.
            ok = false;
            break;
        }
        t->num_structures++;
        // The marker is counted but its strings are not looked at, so a table that ends right
        // behind it is fine.
        if (type == T_END) break;
        // The limit counts the structures before the end marker; some
        // firmware counts the marker too.
        if (++count > max_count) {
            ok = false;
            break;
        }
        switch (type) {
        case T_SYSTEM:
            // The first long enough structure wins. The length test also covers the string numbers
            // at offsets 4, 5 and 7 that are read later without a check.
            if (len > 24 && t->system_info == nullptr) t->system_info = s;
            break;
        case T_BASEBOARD:
            if (len > 7 && t->baseboard_info == nullptr) t->baseboard_info = s;
            break;
        case T_CPU:
            if (len > 16 && t->cpu_info == nullptr) t->cpu_info = s;
            break;
        case T_MEMORY_DEVICE:
            if (len <= 26) break;
            // A type of 2 or less names no memory technology, which is common for empty slots, so
            // the choice keeps moving on until a device names one. If none does, the last device
            // stays.
            if (t->memory_device_type <= 2) {
                t->memory_device = s;
                t->memory_device_type = s[MD_TYPE];
            }
            // Populated devices go into their own list for the module groups; the full list below
            // keeps empty slots too. Either list, once full, ignores further devices.
            if (get_le16(s + MD_SIZE) != 0 && t->num_memory_devices < DMI_MAX_MEMORY_DEVICES)
                t->memory_devices[t->num_memory_devices++] = s;
            if (t->num_all_devices < DMI_MAX_ALL_DEVICES) t->all_devices[t->num_all_devices++] = s;
            break;
        case T_ARRAY_MAP:
            if (len >= 0x0F && t->num_array_maps < DMI_MAX_MAPPED) t->array_maps[t->num_array_maps++] = s;
            break;
        case T_DEVICE_MAP:
            // The minimum of 0x13 bytes makes the interleave position at 0x11 readable in
            // find_device.
            if (len >= 0x13 && t->num_device_maps < DMI_MAX_MAPPED) t->device_maps[t->num_device_maps++] = s;
            break;
        default:
            break;
        }
        // The string set: NUL-terminated strings up to an empty one.
        const uint8_t *p = s + len;
        while (end - p >= 2 && !(p[0] == 0 && p[1] == 0)) p++;
        // The scan looks for two zero bytes in a row, which also fits a structure without strings,
        // where they follow the formatted part directly. Fewer than two bytes left means the set
        // ran off the table.
        if (end - p < 2) {
            ok = false;
            break;
        }
        // With a 27-byte formatted part and the strings "A" and "B", the zero pair sits at offsets
        // 30 and 31 and the next structure starts at 32.
        s = p + 2;
    }
    // Pointers gathered before the fault are dropped as well, so callers see a whole table or
    // none.
    if (!ok) {
        *t = dmi_tables{};
        return false;
    }
    // Set last, on success alone; left_in measures every later string read against these two.
    t->start = table;
    t->length = length;
    return true;
}

const char *smbios_get_string(const uint8_t *s, uint32_t left, int n)
{
    // The order matters: left must cover the length byte before s[1] is read, and the formatted
    // part must fit before the strings behind it are touched.
    if (n <= 0 || s == nullptr || left < 2 || s[1] > left) return nullptr;
    const uint8_t *end = s + left;
    const uint8_t *p = s + s[1];
    for (int k = 1; p < end; k++) {
        // A zero where a string should start is the end of the set, so a number beyond the last
        // string gives null instead of running into the next structure.
        if (*p == 0) return nullptr;   // the set ended
        const uint8_t *q = p;
        while (q < end && *q != 0) q++;
        // The returned text is therefore known to be terminated inside the table, and callers may
        // scan it without a limit.
        if (q == end) return nullptr;   // a string without its end
        if (k == n) return (const char *)p;
        p = q + 1;
    }
    return nullptr;
}

bool smbios_copy_string(char *dst, int size, const uint8_t *s, uint32_t left, int n)
{
    if (size <= 0) return false;
    // dst is emptied before anything can fail, so it holds a valid text on every path with a
    // positive size.
    dst[0] = '\0';
    const char *str = smbios_get_string(s, left, n);
    if (str == nullptr) return false;
    while (*str == ' ') str++;
    int len = 0;
    while (str[len] != '\0') len++;
    while (len > 0 && str[len - 1] == ' ') len--;
    if (len == 0) return false;
    // Compared after trimming and before character replacement, on the full text, so a small dst
    // cannot hide a placeholder.
    for (const char *ph : placeholders) {
        if (same_text_nocase(str, len, ph)) return false;
    }
    int i = 0;
    // A text longer than dst is cut and still reported as true.
    for (; i < len && i < size - 1; i++) dst[i] = safe_char((uint8_t)str[i]);
    dst[i] = '\0';
    return true;
}

uint64_t dmi_device_size_kb(const uint8_t *dev)
{
    uint16_t w = get_le16(dev + MD_SIZE);
    // 0 is an empty slot and 0xFFFF an unknown size; both come back as 0, so the caller cannot
    // tell them apart.
    if (w == 0 || w == 0xFFFF) return 0;
    // 0x7FFF sends the reader to the 32-bit size in MiB, which ends at byte 32 of the structure.
    if (w == 0x7FFF) return dev[1] >= 32 ? (uint64_t)get_le32(dev + MD_EXT_SIZE) * 1024 : 0;
    // Bit 15 switches the unit to KiB: 0x8200 is 512 KiB, whereas 0x4000 is 16384 MiB and returns
    // 16777216.
    if (w & 0x8000) return w & 0x7FFF;
    return (uint64_t)w * 1024;
}

uint32_t dmi_device_speed(const uint8_t *dev)
{
    uint8_t len = dev[1];
    uint32_t speed = 0;
    // The configured speed is preferred, as it is what the module runs at; a structure too short
    // for it falls through to the rated speed.
    if (len > 33) {
        speed = get_le16(dev + MD_CONF_SPEED);
        // 0xFFFF points to the 32-bit field at 0x58, readable from a length of 92 on. A shorter
        // structure yields 0 and so falls back as well.
        if (speed == 0xFFFF) speed = len >= 92 ? get_le32(dev + MD_EXT_CONF_SPEED) : 0;
    }
    if (speed == 0) {
        speed = get_le16(dev + MD_SPEED);
        if (speed == 0xFFFF) speed = len >= 88 ? get_le32(dev + MD_EXT_SPEED) : 0;
    }
    return speed;
}

// Null also serves dmi_memory_groups as a sign that a device's type says nothing.
const char *dmi_memory_type_name(uint8_t type)
{
    switch (type) {
    case 0x0F: return "SDRAM";
    case 0x11: return "RDRAM";
    case 0x12: return "DDR";
    case 0x13:
    case 0x14: return "DDR2";
    case 0x18: return "DDR3";
    case 0x1A: return "DDR4";
    case 0x1B: return "LPDDR";
    case 0x1C: return "LPDDR2";
    case 0x1D: return "LPDDR3";
    case 0x1E: return "LPDDR4";
    case 0x22: return "DDR5";
    case 0x23: return "LPDDR5";
    default: return nullptr;
    }
}

bool dmi_find_locator(const dmi_tables &t, uint64_t phys, char *dst, int size)
{
    // Cleared first because a failed lookup returns before the copy that would otherwise empty it.
    if (size > 0) dst[0] = '\0';
    int d = find_device(t, phys);
    if (d < 0) return false;
    const uint8_t *dev = t.all_devices[d];
    return smbios_copy_string(dst, size, dev, left_in(t, dev), dev[MD_LOCATOR]);
}

// --- The firmware's table.

namespace {

// SMBIOS and SMBIOS 3 configuration table GUIDs, in their in-memory byte order.
constexpr uint8_t SMBIOS_GUID[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                     0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
constexpr uint8_t SMBIOS3_GUID[16] = {0x44, 0x15, 0xFD, 0xF2, 0x94, 0x97, 0x2C, 0x4A,
                                      0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94};

const uint8_t *map(uint32_t addr, uint32_t size) { return (const uint8_t *)map_region(addr, size, true); }

// The entry point the UEFI configuration table names (either firmware
// layout, platform/efi_tables.h); 0 when there is none.
uint64_t efi_config_table(const uint8_t (&guid)[16])
{
    return efi_config_table_find((const boot_params *)boot_params_addr, guid);
}

bool entry_at(uint64_t addr, uint32_t size, smbios_entry *e)
{
    // efi_config_table reports a missing table as 0, which must not be mapped as an address.
    if (addr == 0) return false;
    const uint8_t *p = (const uint8_t *)map_region64(addr, size, true);
    return p != nullptr && smbios_entry_parse(p, size, e);
}

// The BIOS area's entry point with the given anchor, on a 16-byte boundary.
bool scan_bios_area(const char *anchor, int anchor_len, smbios_entry *e)
{
    const uint8_t *area = map(0xF0000, 0x10000);
    if (area == nullptr) return false;
    // The bound leaves 32 readable bytes at each offset, so the last one tried is 0xFFE0.
    for (uint32_t off = 0; off + 0x20 <= 0x10000; off += 16) {
        // A matching anchor with a bad checksum or length does not end the search; the same bytes
        // may occur by chance before the real entry point.
        if (mem_eq(area + off, anchor, anchor_len) && smbios_entry_parse(area + off, 0x20, e)) return true;
    }
    return false;
}

bool find_entry(smbios_entry *e)
{
    // A 32-bit entry point is preferred wherever it is found, and for each kind the UEFI table is
    // asked before the BIOS area is scanned.
    if (entry_at(efi_config_table(SMBIOS_GUID), EP32_MAP, e)) return true;
    if (scan_bios_area("_SM_", 4, e)) return true;
    if (entry_at(efi_config_table(SMBIOS3_GUID), EP64_MAP, e)) return true;
    // A BIOS with only a 64-bit entry point puts it in the same area.
    return scan_bios_area("_SM3_", 5, e);
}

}  // namespace

int smbios_init(void)
{
    dmi = dmi_tables{};
    dmi_memory_device_type = 0;
    smbios_entry e;
    if (!find_entry(&e)) return -1;
    // A 3.x length is only an upper bound, so the cap does no harm when the end marker comes
    // before it. A structure that crosses the cut fails the walk.
    uint32_t len = e.table_len > TABLE_MAX_LENGTH ? TABLE_MAX_LENGTH : e.table_len;
    if (len <= 24) return -1;
    // The table stays mapped for the whole run: the error reports name the
    // module of a failing address from it.
    const uint8_t *table = (const uint8_t *)map_region((uint32_t)e.table_addr, len, false);
    // A failed walk leaves dmi empty, so returning here needs no clean-up.
    if (table == nullptr || !smbios_walk(table, len, e.max_count, &dmi)) return -1;
    dmi_memory_device_type = dmi.memory_device_type;
    if (dmi.system_info)
        smbios_copy_string(system_serial, TEXT_SIZE, dmi.system_info, left_in(dmi, dmi.system_info), dmi.system_info[7]);
    if (dmi.baseboard_info)
        smbios_copy_string(board_serial, TEXT_SIZE, dmi.baseboard_info, left_in(dmi, dmi.baseboard_info),
                           dmi.baseboard_info[7]);
    // locators shares its index with dmi.all_devices, which lets dmi_locator_for use find_device's
    // result directly. A device without a usable text leaves its entry empty.
    for (int i = 0; i < dmi.num_all_devices; i++) {
        const uint8_t *d = dmi.all_devices[i];
        smbios_copy_string(locators[i], LOCATOR_SIZE, d, left_in(dmi, d), d[MD_LOCATOR]);
    }
    return 0;
}

void get_smbios_board_info(const char **manufacturer, const char **product)
{
    *manufacturer = board_info_set ? board_maker : nullptr;
    *product = board_info_set ? board_product : nullptr;
}

void get_smbios_serial_info(const char **sys_serial, const char **brd_serial)
{
    *sys_serial = system_serial[0] != '\0' ? system_serial : nullptr;
    *brd_serial = board_serial[0] != '\0' ? board_serial : nullptr;
}

bool smbios_read_board_info(const char **manufacturer, const char **product)
{
    *manufacturer = *product = nullptr;
    // Both structure types keep the maker's string number at offset 4 and the product's at 5, so
    // one path serves either.
    const uint8_t *s = dmi.baseboard_info != nullptr ? dmi.baseboard_info : dmi.system_info;
    if (s == nullptr) return false;
    uint32_t left = left_in(dmi, s);
    const char *maker = smbios_get_string(s, left, s[4]);
    const char *name = smbios_get_string(s, left, s[5]);
    if (maker == nullptr || name == nullptr || maker[0] == '\0' || name[0] == '\0') return false;
    // Placeholder texts are kept here, since copy_safe does not filter them.
    copy_safe(board_maker, TEXT_SIZE, maker);
    copy_safe(board_product, TEXT_SIZE, name);
    board_info_set = true;
    get_smbios_board_info(manufacturer, product);
    return true;
}

int dmi_memory_groups(dmi_module_group *groups)
{
    int num_groups = 0;
    // The loop runs until both texts have ended, so a text that is only the beginning of the other
    // differs at its NUL.
    auto same = [](const char *a, const char *b) {
        int i = 0;
        for (; a[i] != '\0' || b[i] != '\0'; i++) {
            if (a[i] != b[i]) return false;
        }
        return true;
    };

    for (int i = 0; i < dmi.num_memory_devices; i++) {
        const uint8_t *d = dmi.memory_devices[i];
        uint32_t left = left_in(dmi, d);
        dmi_module_group g{};
        g.size_kb = dmi_device_size_kb(d);
        g.speed = dmi_device_speed(d);
        g.type = d[MD_TYPE];
        uint16_t id = d[1] > 45 ? get_le16(d + MD_MODULE_MFG_ID) : 0;
        // The high byte is the maker's code with a parity bit on top, and the low byte the bank
        // with its own. An id of 0x9E02 gives code 0x1E in bank 2, looked up as 0x021E.
        uint8_t id_byte = (id >> 8) & 0x7F;
        const char *jedec = nullptr;
        if (id != 0 && id != 0xFFFF && id_byte != 0 && id_byte != 0x7F)
            jedec = get_jep106_name((uint16_t)((id & 0x1F) << 8 | id_byte));
        // The JEDEC name is preferred because firmware texts for one maker vary; the text is used
        // when the id is absent or not in the list.
        if (jedec != nullptr) copy_safe(g.maker, sizeof g.maker, jedec);
        else smbios_copy_string(g.maker, sizeof g.maker, d, left, d[MD_MANUFACTURER]);
        smbios_copy_string(g.part, sizeof g.part, d, left, d[MD_PART]);
        // A device that gives no size, speed, known type, maker or part would only add an empty
        // group.
        if (g.size_kb == 0 && g.speed == 0 && dmi_memory_type_name(g.type) == nullptr && g.maker[0] == '\0' &&
            g.part[0] == '\0')
            continue;
        int k = 0;
        for (; k < num_groups; k++) {
            const dmi_module_group &o = groups[k];
            if (o.size_kb == g.size_kb && o.speed == g.speed && o.type == g.type && same(o.maker, g.maker) &&
                same(o.part, g.part))
                break;
        }
        if (k < num_groups) {
            groups[k].count++;
        } else {
            g.count = 1;
            // Cannot overrun groups: at most one is added per entry of dmi.memory_devices, which
            // holds no more than DMI_MAX_MEMORY_DEVICES.
            groups[num_groups++] = g;
        }
    }
    return num_groups;
}

const char *dmi_locator_for(uint64_t phys)
{
    int d = find_device(dmi, phys);
    // An empty entry means the device was found but gave no usable locator, which callers see as
    // null.
    if (d < 0 || locators[d][0] == '\0') return nullptr;
    return locators[d];
}
