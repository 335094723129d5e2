// The region pool of map_region: which ranges are reached as they are, which
// take pool entries, what happens when the pool is full, and how far the
// CPU's physical address width lets the pool and the windows reach.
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
    cpuid_info = {};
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

TEST(MapRegion, TooLargeForThePoolChangesNothing)
{
    mapping_reset();
    cpu_features(true, true);
    ASSERT_NE(map_region(0xD0000000u, 0x1000, false), 0u);
    // 300 pool entries' worth: refused whole, the pool as it was.
    EXPECT_EQ(map_region(0x80000000u, 300u * 0x200000u, false), 0u);
    EXPECT_EQ(pd3_used, 1);
    // What fits still fits, up to the last entry.
    EXPECT_NE(map_region(0x90000000u, 255u * 0x200000u, false), 0u);
    EXPECT_EQ(pd3_used, 256);
    EXPECT_EQ(map_region(0xB0000000u, 1, false), 0u);
    EXPECT_EQ(pd3_used, 256);
}

struct map_case {
    const char *what;
    bool pae, lm;
    uint32_t phys_bits;   // 0: no CPUID leaf 0x80000008
    uint64_t base;
    size_t size;
    bool mapped;          // a non-zero address
    bool pooled;          // from the region pool (else identity)
};

// Where a request lands: the top 512 MiB are identity only up to 4 GiB;
// above 4 GiB only the pool with PAE reaches, and never beyond the CPU's
// physical address width.
TEST(MapRegion, AtAndAbove4GiB)
{
    const map_case cases[] = {
        {"top of 4 GiB", true, true, 40, 0xFFFFF000u, 0x1000, true, false},
        {"across 4 GiB with PAE: pool", true, true, 40, 0xFFFFF000u, 0x2000, true, true},
        {"across 4 GiB without PAE", false, false, 0, 0xFFFFF000u, 0x2000, false, false},
        {"5 GiB with PAE", true, false, 36, 0x140000000ull, 0x1000, true, true},
        {"5 GiB without PAE", false, false, 0, 0x140000000ull, 0x1000, false, false},
        {"5 GiB with 32 address bits", true, false, 32, 0x140000000ull, 0x1000, false, false},
        {"64 GiB with 36 bits", true, false, 36, 0x1000000000ull, 0x1000, false, false},
        {"just below 64 GiB with 36 bits", true, false, 36, 0xFFFFFF000ull, 0x1000, true, true},
        {"wrapping past 2^64", true, true, 52, 0xFFFFFFFFFFFFF000ull, 0x2000, false, false},
    };
    for (const map_case &c : cases) {
        mapping_reset();
        cpu_features(c.pae, c.lm);
        if (c.phys_bits) {
            cpuid_info.max_xcpuid = 0x80000008u;
            hw_host().cpuid[{0x80000008u, 0}] = {c.phys_bits | 48u << 8, 0, 0, 0};
        }
        uintptr_t v = map_region64(c.base, c.size, false);
        EXPECT_EQ(v != 0, c.mapped) << c.what;
        EXPECT_EQ(pd3_used != 0, c.pooled) << c.what;
        if (c.pooled && c.mapped) {
            EXPECT_EQ(v, REGION_POOL + (uintptr_t)(c.base % 0x200000u)) << c.what;
            EXPECT_EQ(pd3[0] >> 21, c.base >> 21) << c.what;
        } else if (c.mapped) {
            EXPECT_EQ(v, (uintptr_t)c.base) << c.what;
        }
    }
}

struct reach_case {
    const char *what;
    uint32_t features_edx, ext_edx, max_xcpuid, leaf_eax;
    uint32_t bits;
    uint64_t reach;
};

constexpr uint32_t PAE = 1u << 6, PSE36 = 1u << 17, LM = 1u << 29;

TEST(MapRegion, PhysicalAddressWidthAndReach)
{
    const reach_case cases[] = {
        {"no PAE, no leaf", 0, 0, 0x80000004u, 0, 32, 0xC0000000ull},
        {"PAE without PSE-36, no leaf (qemu32)", PAE, 0, 0x80000004u, 0, 32, 1ull << 32},
        {"PAE and PSE-36, no leaf", PAE | PSE36, 0, 0x80000004u, 0, 36, 1ull << 36},
        {"leaf says 40, no long mode: 64 GiB", PAE, 0, 0x80000008u, 0x3028, 40, 1ull << 36},
        {"leaf says 46 with long mode", PAE, LM, 0x80000008u, 0x302E, 46, 1ull << 46},
        {"leaf says 57: at most 52", PAE, LM, 0x80000008u, 0x39, 52, 1ull << 52},
        {"leaf says 0: the default", PAE | PSE36, LM, 0x80000008u, 0, 36, 1ull << 36},
    };
    for (const reach_case &c : cases) {
        mapping_reset();
        cpuid_info.features_edx = c.features_edx;
        cpuid_info.ext_features_edx = c.ext_edx;
        cpuid_info.max_xcpuid = c.max_xcpuid;
        hw_host().cpuid[{0x80000008u, 0}] = {c.leaf_eax, 0, 0, 0};
        EXPECT_EQ(cpu_phys_addr_bits(), c.bits) << c.what;
        EXPECT_EQ(paging_reach_limit(), c.reach) << c.what;
    }
}

}  // namespace
