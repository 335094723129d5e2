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

uint32_t cpu_phys_addr_bits(void)
{
    if (cpuid_info.max_xcpuid >= 0x80000008u) {
        uint32_t bits = cpuid_query(0x80000008u, 0).eax & 0xFF;
        if (bits >= 32) return bits > 52 ? 52 : bits;
    }
    // Without the leaf the usual answer is 36 bits with PAE, but CPUs that
    // have PAE and no PSE-36 (QEMU's qemu32, for one) may drive only 32
    // address lines, and a page entry beyond them faults: 36 bits only where
    // PSE-36 shows the lines exist.
    return (cpuid_info.features_edx & CPUID_EDX_PSE36) ? 36 : 32;
}

uint64_t paging_reach_limit(void)
{
    if (!(cpuid_info.features_edx & CPUID_EDX_PAE)) return 0xC0000000ull;
    uint64_t limit = 1ull << cpu_phys_addr_bits();
    if (!(cpuid_info.ext_features_edx & CPUID_EXT_EDX_LM) && limit > (1ull << 36)) limit = 1ull << 36;
    return limit;
}

uintptr_t map_region64(uint64_t base, size_t size, bool early)
{
    if (size == 0) size = 1;
    uint64_t last = base + size - 1;
    if (last < base) return 0;
    // The early limit includes the window area, which shows physical
    // 2..3 GiB until the first window is mapped.
    if (last < (early ? 0xC0000000u : 0x80000000u)) return (uintptr_t)base;
    // The top 512 MiB are identity mapped, but only up to 4 GiB.
    if (base > 0xDFFFFFFFu && last <= 0xFFFFFFFFu) return (uintptr_t)base;
    // Without PAE paging stays off and every physical address below 4 GiB
    // is reached as it is; a pool address would land in other memory.
    if (!(cpuid_info.features_edx & CPUID_EDX_PAE)) return last <= 0xFFFFFFFFu ? (uintptr_t)base : 0;
    if (last >> cpu_phys_addr_bits()) return 0;
    uint64_t first = base >> 21;
    uint64_t lastp = last >> 21;

    uint64_t cur = first;
    int match = 0;
    for (int i = 0; i < pd3_used && cur <= lastp; i++) {
        if ((pd3[i] >> 21) == cur) {
            cur++;
        } else {
            cur = first;
            match = i + 1;
        }
    }
    // All or nothing: a request the pool cannot hold leaves the pool as it
    // was, so later, smaller mappings still succeed.
    if (cur <= lastp && lastp - cur + 1 > (uint64_t)(REGION_POOL_ENTRIES - pd3_used)) return 0;
    while (cur <= lastp) {
        store64_atomic(&pd3[pd3_used], (cur << 21) + PAGE_2M_FLAGS);
        pd3_used++;
        cur++;
    }
    load_page_table();
    return REGION_POOL + (uintptr_t)match * 0x200000u + (uintptr_t)(base % 0x200000u);
}

uintptr_t map_region(uint32_t base, size_t size, bool early)
{
    return map_region64(base, size, early);
}
