// The window area: the part of the page tables that shows the gigabyte
// under test.
#include "boot/boot.h"
#include "engine/vmem.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/hw.h"
#include "platform/mapping.h"

bool window_mappable(uint32_t start_page)
{
    if (start_page < 0x80000u) return true;
    // Without PAE paging is off: physical 2..3 GiB is all the window area
    // can show. PAE without long mode reaches 64 GiB.
    if (!(cpuid_info.features_edx & CPUID_EDX_PAE)) return (start_page >> 18) <= 2;
    if (!(cpuid_info.ext_features_edx & CPUID_EXT_EDX_LM) && start_page > 0xFFFFFFu) return false;
    return true;
}

bool map_window(uint32_t start_page)
{
    if (start_page < 0x80000u) return true;
    if (!window_mappable(start_page)) return false;
    uint32_t w = start_page >> 18;
    if (!(cpuid_info.features_edx & CPUID_EDX_PAE)) {
        current_window = (int)w;
        return true;
    }
    for (uint32_t i = 0; i < 512; i++)
        store64_atomic(&pd2[i], ((uint64_t)w << 30) + (uint64_t)i * 0x200000u + PAGE_2M_FLAGS);
    load_page_table();
    current_window = (int)w;
    return true;
}
