// The start-up screen's memory lines (see memory_list.h).
#include "display/memory_list.h"

#include "display/print.h"
#include "display/screen.h"
#include "hwinfo/smbios.h"
#include "lib/string.h"

// Draws nothing when the firmware gives no board texts. The start column is 40 less half the joint
// length, so a maker of 10 and a product of 11 characters start at column 30; a pair too long to
// centre starts at column 0.
void print_smbios_startup_info(void)
{
    const char *maker, *product;
    if (!smbios_read_board_info(&maker, &product)) return;
    int col = 40 - (int)(str_len(maker) + str_len(product)) / 2;
    if (col < 0) col = 0;
    col = prints(23, col, maker);
    prints(23, col + 1, product);
}

// Builds the line from left to right: col is the column after the last piece drawn, and each
// further piece starts at col + 1, which leaves one blank between them.
void print_spdi(spd_record r, uint8_t row)
{
    uint64_t kb = (uint64_t)r.size_mb * 1024;
    // A text that fills its whole field in the record has no NUL, so it is copied into a zeroed
    // buffer one byte longer before it is printed as a string.
    char type[sizeof r.type + 1] = {};
    for (size_t i = 0; i < sizeof r.type && r.type[i] != '\0'; i++) type[i] = r.type[i];
    char part[sizeof r.part_number + 1] = {};
    for (size_t i = 0; i < sizeof r.part_number && r.part_number[i] != '\0'; i++) part[i] = r.part_number[i];

    // %k takes a 32-bit count of kB, so a size from 4194304 MB up is held at the greatest value
    // instead of wrapping to a small one.
    int col = printf(row, 0, " - Slot %i: %kB %s-%i", (int32_t)r.slot, kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)kb,
                     type, (int32_t)r.freq);
    if (r.crc_bad) {
        set_foreground_colour(LIGHT_RED);
        col = prints(row, col + 1, "BAD CRC!");
        set_foreground_colour(palette[PAL_MAIN_FG]);
    }
    if (r.ecc) col = prints(row, col + 1, "ECC");
    if (r.profile >= 1 && r.profile <= 19) col = prints(row, col + 1, "XMP");
    else if (r.profile == 20) col = prints(row, col + 1, "EPP");
    // A maker code without a known name is shown as a number; code 0 without one counts as no
    // maker.
    const char *maker = get_jep106_name(r.mfg_code);
    if (maker != nullptr) col = printf(row, col + 1, "- %s", maker);
    else if (r.mfg_code != 0) col = printf(row, col + 1, "- Unknown (0x%x)", (uint32_t)r.mfg_code);
    else col = prints(row, col + 1, "- Noname");
    if (part[0] != '\0') col = prints(row, col + 1, part);
    // Two-digit years: 0 to 31 mean 20xx and 96 to 99 mean 19xx; others drop the date. The date
    // takes ten characters, so with col at 69 it fills columns 70 to 79 exactly.
    bool year_ok = r.mfg_year <= 31 || (r.mfg_year >= 96 && r.mfg_year <= 99);
    if (col <= 69 && r.mfg_week >= 1 && r.mfg_week <= 53 && year_ok) {
        printf(row, col + 1, "(%02i%02i-W%02i)", r.mfg_year < 96 ? 20 : 19, (int32_t)r.mfg_year, (int32_t)r.mfg_week);
    }
}

void print_spd_modules(void)
{
    int count = 0;
    for (const spd_record &r : spd_slot_cache) {
        if (!r.present) continue;
        // The heading waits for the first valid module, so an empty cache draws nothing. Rows
        // follow count, not the slot number, so empty slots leave no gaps.
        if (count == 0) {
            prints(11, 0, "Memory SPD Information");
            prints(12, 0, "----------------------");
        }
        print_spdi(r, (uint8_t)(13 + count));
        count++;
    }
}

int print_spd_startup_info(void)
{
    // The read must come first, as the list is drawn from spd_slot_cache.
    int count = spd_read_modules();
    print_spd_modules();
    return count;
}

void print_dmi_memory_info(void)
{
    constexpr int MAX_GROUPS = 8;
    dmi_module_group groups[DMI_MAX_MEMORY_DEVICES];
    int num_groups = dmi_memory_groups(groups);
    if (num_groups == 0) return;

    // The heading names type and speed only if the groups share one type and each has a known
    // speed; it then gives the fastest, so 3200 and 2666 show as 3200.
    bool one_type = true;
    uint32_t top_speed = 0;
    for (int k = 0; k < num_groups; k++) {
        if (groups[k].type != groups[0].type || groups[k].speed == 0) one_type = false;
        if (groups[k].speed > top_speed) top_speed = groups[k].speed;
    }
    const char *type0 = dmi_memory_type_name(groups[0].type);
    int width = type0 != nullptr && one_type ? printf(11, 0, "Memory DMI Information (%s-%i)", type0, top_speed)
                                             : prints(11, 0, "Memory DMI Information");
    for (int c = 0; c < width && c < 79; c++) printc(12, c, '-');

    for (int k = 0; k < num_groups && k < MAX_GROUPS; k++) {
        const dmi_module_group &g = groups[k];
        int row = 13 + k;
        int col = prints(row, 0, " -");
        if (g.count > 1) col = printf(row, col + 1, "%ix", g.count);
        if (g.size_kb != 0)
            col = printf(row, col + 1, "%kB", g.size_kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)g.size_kb);
        const char *name = dmi_memory_type_name(g.type);
        if (name != nullptr && g.speed != 0) col = printf(row, col + 1, "%s-%i", name, g.speed);
        else if (name != nullptr) col = prints(row, col + 1, name);
        else if (g.speed != 0) col = printf(row, col + 1, "%i MT/s", g.speed);
        if (g.maker[0] != '\0') col = printf(row, col + 1, "- %s", g.maker);
        int plen = 0;
        while (g.part[plen] != '\0') plen++;
        // The part number is drawn whole or not at all; its last character may reach column 78.
        if (g.part[0] != '\0' && col + 1 + plen <= 79) prints(row, col + 1, g.part);
    }
}
