// Windows, address translation and the window list.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "engine/test.h"
#include "engine/vmem.h"
#include "engine_world.h"
#include "lib/cpuid_bits.h"
#include "support/hw_host.h"

namespace {

// Sets the two feature words that decide how far map_window can reach. Each word is overwritten
// whole, so no other feature bit from an earlier case survives.
void cpu_features(bool pae, bool lm)
{
    cpuid_info.features_edx = pae ? CPUID_EDX_PAE : 0;
    cpuid_info.ext_features_edx = lm ? CPUID_EXT_EDX_LM : 0;
}

// Pages below 0x80000 are reached at their own address. Higher pages appear in the 1 GiB area at
// 0x80000000, at their position within a block of 0x40000 pages: 0x17FFFF leaves 0x3FFFF, which
// gives 0xBFFFF000. The mapping is pure arithmetic and does not say whether that window is shown
// at the moment.
TEST(Vmem, FirstWordMapping)
{
    struct {
        uint32_t page;
        uintptr_t addr;
    } cases[] = {{0, 0},
                 {0x7FFFF, 0x7FFFF000u},
                 {0x80000, 0x80000000u},
                 {0x80001, 0x80001000u},
                 {0xBFFFF, 0xBFFFF000u},
                 {0xC0000, 0x80000000u},
                 {0x140000, 0x80000000u},
                 {0x17FFFF, 0xBFFFF000u}};
    for (auto &c : cases) EXPECT_EQ(first_word_mapping(c.page), c.addr) << std::hex << c.page;
    // The second argument is the word size in bytes, taken off the end of the page: 0x80000000 +
    // 0x1000 - 4, and below 0x5000 + 0x1000 - 8.
    EXPECT_EQ(last_word_mapping(0x140000, 4), 0x80000FFCu);
    EXPECT_EQ(last_word_mapping(5, 8), 0x5FF8u);
}

TEST(Vmem, PageOfFollowsTheShownWindow)
{
    engine_reset();
    EXPECT_EQ(page_of((void *)0x7FFFF123), 0x7FFFFu);
    EXPECT_EQ(page_of((void *)0x80001000), 0x80001u);   // window 2 at start-up
    // The same pointer now names another page, because addresses in the window area count from
    // current_window * 0x40000: 5 * 0x40000 + 1 is 0x140001. Addresses below 2 GiB do not depend
    // on the window.
    current_window = 5;
    EXPECT_EQ(page_of((void *)0x80001000), 0x140001u);
    EXPECT_EQ(page_of((void *)0xBFFFFFFC), 0x17FFFFu);
    EXPECT_EQ(page_of((void *)0x1000), 1u);
}

TEST(Vmem, MapWindowBelowTwoGigabytesChangesNothing)
{
    engine_reset();
    cpu_features(true, true);
    // Success here means that the page is reachable already, so neither the window, the page
    // directory nor cr3 is touched.
    EXPECT_TRUE(map_window(0x7FFFF));
    EXPECT_EQ(current_window, 2);
    EXPECT_EQ(pd2[0], 0u);
    EXPECT_EQ(hw_host().cr3, 0u);
}

TEST(Vmem, MapWindowWritesPd2AndReloadsTheRoot)
{
    engine_reset();
    cpu_features(true, true);
    ASSERT_TRUE(map_window(0x140000));
    EXPECT_EQ(current_window, 5);
    // The 512 entries step by 2 MiB and together cover the 1 GiB of window 5, which starts at 5 <<
    // 30. The samples take both ends and two entries between them.
    for (int i : {0, 1, 255, 511}) EXPECT_EQ(pd2[i], (5ull << 30) + (uint64_t)i * 0x200000 + 0x83) << i;
    // The root that is reloaded depends on the paging mode: pml4 with long mode, pdp with PAE
    // alone, as the second half shows.
    EXPECT_EQ(hw_host().cr3, (uint32_t)(uintptr_t)pml4);
    EXPECT_EQ(page_of((void *)first_word_mapping(0x140000)), 0x140000u);

    cpu_features(true, false);
    ASSERT_TRUE(map_window(0xFFFFFF));   // last page below 64 GiB
    // 0xFFFFFF / 0x40000 is 63 after truncation. The next page, 0x1000000, would open window 64.
    EXPECT_EQ(current_window, 63);
    EXPECT_EQ(hw_host().cr3, (uint32_t)(uintptr_t)pdp);
}

TEST(Vmem, MapWindowLimitsByPagingMode)
{
    struct {
        bool pae, lm;
        uint32_t page;
        bool ok;
    } cases[] = {
        {false, false, 0x80000, true},    // no paging: 2..3 GiB is physical
        {false, false, 0xBFFFF, true},
        {false, false, 0xC0000, false},   // 3 GiB and above unreachable
        {true, false, 0xFFFFFF, true},
        {true, false, 0x1000000, false},  // 64 GiB refused without long mode
        {true, true, 0x1000000, true},
        {true, true, 0xFFFC0000, true},
    };
    for (auto &c : cases) {
        engine_reset();
        cpu_features(c.pae, c.lm);
        EXPECT_EQ(map_window(c.page), c.ok) << std::hex << c.page << " pae " << c.pae << " lm " << c.lm;
        // A refused request must leave the earlier window in force, since page_of relies on
        // current_window to describe what is really mapped.
        if (!c.ok) EXPECT_EQ(current_window, 2);
        // Without PAE there is no directory to fill, and that holds for the accepted pages as
        // well.
        if (!c.pae) EXPECT_EQ(pd2[0], 0u);
    }
}

// Cuts a byte range to its first part that lies in one proximity domain and reports that part. In
// the second case the affinity range runs on to 4 GiB, but the result stops at the end of the
// request. In the third the part before the first range is returned alone, up to 0x80000000.
TEST(Vmem, NarrowToProximityDomain)
{
    engine_reset();
    memory_affinity_ranges[0] = {0, 0x80000000ull, 0xA0000000ull};
    memory_affinity_ranges[1] = {1, 0xA0000000ull, 0x100000000ull};
    num_memory_affinity_ranges = 2;
    struct {
        uint64_t s, e;
        bool ok;
        uint32_t d;
        uint64_t ns, ne;
    } cases[] = {
        {0x80000000ull, 0xC0000000ull, true, 0, 0x80000000ull, 0xA0000000ull},
        {0xA0000000ull, 0xC0000000ull, true, 1, 0xA0000000ull, 0xC0000000ull},
        {0x40000000ull, 0x90000000ull, true, 0, 0x40000000ull, 0x80000000ull},  // before a range: its domain
        {0x40000000ull, 0x60000000ull, false, 0, 0, 0},                         // wholly before: no range
        {0x100000000ull, 0x140000000ull, false, 0, 0, 0},                       // above all ranges
    };
    for (auto &c : cases) {
        // 99 is no domain used in the table, so an output that was never written cannot pass for
        // domain 0.
        uint32_t d = 99;
        uint64_t ns = 0, ne = 0;
        EXPECT_EQ(smp_narrow_to_proximity_domain(c.s, c.e, &d, &ns, &ne), c.ok) << std::hex << c.s;
        // After a refusal the outputs carry no meaning here and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(ns, c.ns);
        EXPECT_EQ(ne, c.ne);
    }
}

TEST(VmMap, ClipsSegmentsToWindowAndLimits)
{
    engine_reset();
    // Segments, limits and the window are page numbers with an exclusive end, while affinity
    // ranges are byte addresses.
    set_pm_map({{0, 0x9F}, {0x100, 0x7FF00}, {0x100000, 0x140000}});
    pm_limit_lower = 0;
    pm_limit_upper = 0x140000;
    vm_map_build(0x400, 0x40000);
    ASSERT_EQ(vm_map_size, 1);
    EXPECT_EQ(vm_map[0].pm_base_addr, 0x400u);
    EXPECT_EQ((uintptr_t)vm_map[0].start, 0x400000u);
    // The end in the list is inclusive and points at the last 32-bit word, hence the 4 bytes off
    // the exclusive limit.
    EXPECT_EQ((uintptr_t)vm_map[0].end, 0x40000000u - 4);
    EXPECT_EQ(num_mapped_pages, 0x40000u - 0x400u);

    vm_map_build(0, 0x400);
    // The hole between pages 0x9F and 0x100 gives two entries. They hold 0x9F and 0x300 pages, and
    // the mapped total leaves the hole out.
    ASSERT_EQ(vm_map_size, 2);
    EXPECT_EQ((uintptr_t)vm_map[0].start, 0u);
    EXPECT_EQ((uintptr_t)vm_map[0].end, 0x9F000u - 4);
    EXPECT_EQ((uintptr_t)vm_map[1].start, 0x100000u);
    EXPECT_EQ(num_mapped_pages, 0x9Fu + 0x300u);

    // Window 5 (4..5 GiB) is reached through the window area.
    vm_map_build(0x100000, 0x140000);
    ASSERT_EQ(vm_map_size, 1);
    EXPECT_EQ(vm_map[0].pm_base_addr, 0x100000u);
    EXPECT_EQ((uintptr_t)vm_map[0].start, 0x80000000u);
    EXPECT_EQ((uintptr_t)vm_map[0].end, 0xBFFFFFFCu);

    // Limits cut the window; a window wholly outside them stays empty.
    pm_limit_lower = 0x1000;
    pm_limit_upper = 0x2000;
    vm_map_build(0x400, 0x40000);
    ASSERT_EQ(vm_map_size, 1);
    EXPECT_EQ(vm_map[0].pm_base_addr, 0x1000u);
    EXPECT_EQ(num_mapped_pages, 0x1000u);
    // Each build starts the list and its page count afresh. Nothing of the entry built just before
    // may remain.
    vm_map_build(0x40000, 0x80000);
    EXPECT_EQ(vm_map_size, 0);
    EXPECT_EQ(num_mapped_pages, 0u);
}

TEST(VmMap, NumaSplitsWindowByDomain)
{
    engine_reset();
    enable_numa = true;
    set_pm_map({{0x100, 0x100000}});
    pm_limit_upper = 0x100000;
    memory_affinity_ranges[0] = {0, 0x80000000ull, 0xA0000000ull};
    memory_affinity_ranges[1] = {1, 0xA0000000ull, 0x100000000ull};
    num_memory_affinity_ranges = 2;
    // The border at byte 0xA0000000 is page 0xA0000, so one memory segment becomes two entries of
    // 0x20000 pages. Together they still cover the full window of 0x40000 pages.
    vm_map_build(0x80000, 0xC0000);
    ASSERT_EQ(vm_map_size, 2);
    EXPECT_EQ(vm_map[0].pm_base_addr, 0x80000u);
    EXPECT_EQ(vm_map[0].proximity_domain, 0u);
    EXPECT_EQ((uintptr_t)vm_map[0].end, 0x9FFFFFFCu);
    EXPECT_EQ(vm_map[1].pm_base_addr, 0xA0000u);
    EXPECT_EQ(vm_map[1].proximity_domain, 1u);
    EXPECT_EQ((uintptr_t)vm_map[1].start, 0xA0000000u);
    EXPECT_EQ((uintptr_t)vm_map[1].end, 0xBFFFFFFCu);
    EXPECT_EQ(num_mapped_pages, 0x40000u);

    // Memory outside every affinity range is listed whole, in domain 0.
    num_memory_affinity_ranges = 0;
    vm_map_build(0x400, 0x40000);
    ASSERT_EQ(vm_map_size, 1);
    EXPECT_EQ(vm_map[0].proximity_domain, 0u);
    EXPECT_EQ(num_mapped_pages, 0x40000u - 0x400u);
}

TEST(VmMap, MoreThan128PiecesAreDroppedAndCounted)
{
    engine_reset();
    pm_map_size = 0;
    // 128 segments of 2 pages with gaps of 2 pages, so none can join its neighbour. They fill the
    // list exactly, which must not count as a loss yet.
    for (uint32_t i = 0; i < 128; i++) pm_map[pm_map_size++] = {0x400 + i * 4, 0x400 + i * 4 + 2};
    pm_limit_upper = 0x100000;
    vm_map_build(0x400, 0x40000);
    EXPECT_EQ(vm_map_size, 128);
    EXPECT_EQ(vm_map_dropped_pages, 0u);

    // With NUMA, pieces split by domain fill the list and the rest is lost.
    engine_reset();
    enable_numa = true;
    set_pm_map({{0x400, 0x40000}});
    pm_limit_upper = 0x40000;
    // Each range is 0x10000 bytes, or 16 pages, and neighbours alternate between domains 0 and 1,
    // so one segment breaks into more pieces than the list holds.
    for (int i = 0; i < 200; i++)
        memory_affinity_ranges[i] = {i % 2, 0x400000ull + (uint64_t)i * 0x10000, 0x400000ull + (uint64_t)(i + 1) * 0x10000};
    num_memory_affinity_ranges = 200;
    vm_map_build(0x400, 0x40000);
    EXPECT_EQ(vm_map_size, 128);
    // The first 128 pieces are kept, 2048 pages in all, and piece 127 is odd and so in domain 1.
    // The other 259072 pages of the window are counted as dropped, including those beyond the last
    // range.
    EXPECT_EQ(num_mapped_pages, 128u * 16);
    EXPECT_EQ(vm_map[127].proximity_domain, 1u);
    EXPECT_EQ(vm_map_dropped_pages, 0x40000u - 0x400u - 128u * 16);
}

}  // namespace
