#include "boot/reloc.h"

#include <stddef.h>

// Dynamic section tags.
enum : int32_t {
    DT_NULL = 0,
    DT_PLTRELSZ = 2,
    DT_REL = 17,
    DT_RELSZ = 18,
    DT_RELENT = 19,
    DT_PLTREL = 20,
    DT_JMPREL = 23,
    DT_MAX_TAG = 33,
};

enum : uint32_t {
    R_386_NONE = 0,
    R_386_RELATIVE = 8,
};

// Survives a program move (the whole image is copied), so after a move only
// the difference between the two load addresses is applied.
uintptr_t reloc_applied_base;

// Addresses in the dynamic section and relocation offsets are 32-bit image
// addresses; the host tests run this over a buffer anywhere in a 64-bit
// address space, so places are always reached as base + 32-bit offset.
static inline uint32_t *image_word(uintptr_t base, uint32_t offset)
{
    return (uint32_t *)(base + offset);
}

static uint32_t apply_rel_table(uintptr_t base, uint32_t displacement, uint32_t table, uint32_t size)
{
    // The table address was already moved to the run-time place.
    const uint32_t *rel = image_word(base, table - (uint32_t)base);
    for (uint32_t i = 0; i < size / 8; i++) {
        uint32_t offset = rel[2 * i];
        uint32_t type = rel[2 * i + 1] & 0xFF;
        if (type == R_386_RELATIVE) {
            *image_word(base, offset) += displacement;
        } else if (type != R_386_NONE) {
            return RELOC_BAD_TYPE;
        }
    }
    return RELOC_OK;
}

uint32_t reloc_process(uintptr_t base, uintptr_t *applied_base, uint32_t dynamic_link)
{
    if (base == *applied_base) return RELOC_OK;
    uint32_t displacement = (uint32_t)(base - *applied_base);

    uint32_t *entry[DT_MAX_TAG + 1] = {};
    for (uint32_t *dyn = image_word(base, dynamic_link); (int32_t)dyn[0] != DT_NULL; dyn += 2) {
        int32_t tag = (int32_t)dyn[0];
        if (tag >= 1 && tag <= DT_MAX_TAG) entry[tag] = dyn;
    }

    // Check everything before changing anything, so a malformed image is
    // left as it was.
    if (entry[DT_REL] && (!entry[DT_RELENT] || entry[DT_RELENT][1] != 8)) return RELOC_BAD_RELENT;
    if (entry[DT_PLTREL] && entry[DT_PLTREL][1] != (uint32_t)DT_REL) return RELOC_BAD_PLTREL;

    *applied_base = base;
    if (entry[DT_REL]) entry[DT_REL][1] += displacement;
    if (entry[DT_JMPREL]) entry[DT_JMPREL][1] += displacement;

    if (entry[DT_REL]) {
        uint32_t size = entry[DT_RELSZ] ? entry[DT_RELSZ][1] : 0;
        uint32_t r = apply_rel_table(base, displacement, entry[DT_REL][1], size);
        if (r != RELOC_OK) return r;
    }
    if (entry[DT_PLTREL] && entry[DT_JMPREL]) {
        uint32_t size = entry[DT_PLTRELSZ] ? entry[DT_PLTRELSZ][1] : 0;
        uint32_t r = apply_rel_table(base, displacement, entry[DT_JMPREL][1], size);
        if (r != RELOC_OK) return r;
    }
    return RELOC_OK;
}
