// The region pool of map_region and the page-table reload.
#include "platform/mapping.h"

#include "boot/boot.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/hw.h"

int pd3_used = 0;

void load_page_table(void)
{
    if (cpuid_info.ext_features_edx & CPUID_EXT_EDX_LM)
        paging_reload((uintptr_t)pml4);
    else
        paging_reload((uintptr_t)pdp);
}

uintptr_t map_region(uint32_t base, size_t size, bool early)
{
    if (size == 0) size = 1;
    uint64_t last = (uint64_t)base + size - 1;
    // The early limit includes the window area, which shows physical
    // 2..3 GiB until the first window is mapped.
    if (last < (early ? 0xC0000000u : 0x80000000u)) return base;
    if (base > 0xDFFFFFFFu) return base;
    // Without PAE paging stays off and every physical address below 4 GiB
    // is reached as it is; a pool address would land in other memory.
    if (!(cpuid_info.features_edx & CPUID_EDX_PAE)) return base;
    uint32_t first = base >> 21;
    uint32_t lastp = (uint32_t)(last >> 21);

    uint32_t cur = first;
    int match = 0;
    for (int i = 0; i < pd3_used && cur <= lastp; i++) {
        if ((uint32_t)(pd3[i] >> 21) == cur) {
            cur++;
        } else {
            cur = first;
            match = i + 1;
        }
    }
    while (cur <= lastp) {
        if (pd3_used >= REGION_POOL_ENTRIES) return 0;
        store64_atomic(&pd3[pd3_used], ((uint64_t)cur << 21) + PAGE_2M_FLAGS);
        pd3_used++;
        cur++;
    }
    load_page_table();
    return REGION_POOL + (uintptr_t)match * 0x200000u + (base % 0x200000u);
}
