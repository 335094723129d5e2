// The region pool of map_region: which ranges are reached as they are, which
// take pool entries, and what happens when the pool is full.
#include <gtest/gtest.h>

#include <string.h>

#include "boot/boot.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/mapping.h"
#include "support/hw_host.h"

// The entry code's page tables and CPU identification, which the mapping
// code reads and writes.
extern "C" {
alignas(4096) uint64_t pml4[512];
alignas(4096) uint64_t pdp[512];
alignas(4096) uint64_t pd0[512], pd1[512], pd2[512], pd3[512];
}
cpuid_info_t cpuid_info;

namespace {

void mapping_reset()
{
    hw_host_reset();
    memset(pd3, 0, sizeof pd3);
    pd3_used = 0;
}

void cpu_features(bool pae, bool lm)
{
    cpuid_info.features_edx = pae ? CPUID_EDX_PAE : 0;
    cpuid_info.ext_features_edx = lm ? CPUID_EXT_EDX_LM : 0;
}

TEST(MapRegion, IdentityRanges)
{
    mapping_reset();
    cpu_features(true, true);
    EXPECT_EQ(map_region(0x7FF00000, 0x100000, false), 0x7FF00000u);
    EXPECT_EQ(map_region(0x7FF00000, 0x100001, false), 0xC0000000u + 0x1FF00000u % 0x200000u);
    mapping_reset();
    // Early mappings may use the window area, which still shows 2..3 GiB.
    EXPECT_EQ(map_region(0xBFF00000, 0x100000, true), 0xBFF00000u);
    EXPECT_EQ(map_region(0xE0000000, 0x1000, false), 0xE0000000u);
    EXPECT_EQ(map_region(0xFEE00000, 0x1000, false), 0xFEE00000u);
    EXPECT_EQ(pd3_used, 0);
}

TEST(MapRegion, UsesPoolEntriesOnceAndReusesThem)
{
    mapping_reset();
    cpu_features(true, true);
    uintptr_t a = map_region(0xDFF00000, 0x200000, false);
    EXPECT_EQ(a, 0xC0000000u + 0x100000u);
    EXPECT_EQ(pd3_used, 2);
    EXPECT_EQ(pd3[0], (0x6FFull << 21) + 0x83);
    EXPECT_EQ(pd3[1], (0x700ull << 21) + 0x83);
    EXPECT_EQ(map_region(0xDFF00000, 0x200000, false), a);
    EXPECT_EQ(pd3_used, 2);
    // A second region lands after the first and keeps its offset.
    uintptr_t b = map_region(0xD0000123, 16, false);
    EXPECT_EQ(b, 0xC0000000u + 2 * 0x200000u + 0x123u);
    EXPECT_EQ(pd3_used, 3);
    // A region continuing the last run extends it instead of starting anew.
    uintptr_t c = map_region(0xD0000000, 0x300000, false);
    EXPECT_EQ(c, 0xC0000000u + 2 * 0x200000u);
    EXPECT_EQ(pd3_used, 4);
    EXPECT_EQ(hw_host().cr3, (uint32_t)(uintptr_t)pml4);
}

TEST(MapRegion, WithoutPagingIsIdentity)
{
    mapping_reset();
    cpu_features(false, false);
    EXPECT_EQ(map_region(0xD0000000u, 0x1000, false), 0xD0000000u);
    EXPECT_EQ(pd3_used, 0);
    EXPECT_EQ(pd3[0], 0u);
}

TEST(MapRegion, PoolExhaustion)
{
    mapping_reset();
    cpu_features(true, true);
    for (uint32_t i = 0; i < 256; i++) ASSERT_NE(map_region(0x90000000u + i * 0x400000u, 1, false), 0u) << i;
    EXPECT_EQ(pd3_used, 256);
    EXPECT_EQ(map_region(0xD0000000u, 1, false), 0u);
    // Something already mapped is still found.
    EXPECT_EQ(map_region(0x90000000u + 7 * 0x400000u + 5, 1, false), 0xC0000000u + 7 * 0x200000u + 5);
}

}  // namespace
