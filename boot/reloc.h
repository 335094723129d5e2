// Self-relocation of the position-independent image: applies its own ELF
// REL records (R_386_RELATIVE) for the address it runs at.
#pragma once

#include <stdint.h>

enum reloc_status : uint32_t {
    RELOC_OK = 0,
    RELOC_BAD_RELENT,      // DT_RELENT other than 8
    RELOC_BAD_PLTREL,      // DT_PLTREL other than DT_REL
    RELOC_BAD_TYPE,        // a record type other than NONE and RELATIVE
};

// base: run-time address of the image (its link address 0).
// applied_base: the load address the stored pointers currently hold.
// dynamic_link: link address of the dynamic section (the GOT's first word).
// On RELOC_OK every place has had base - *applied_base added and
// *applied_base = base; nothing happens when the two are already equal.
extern "C" uint32_t reloc_process(uintptr_t base, uintptr_t *applied_base, uint32_t dynamic_link);

extern "C" uintptr_t reloc_applied_base;
