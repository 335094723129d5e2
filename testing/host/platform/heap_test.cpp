// Page heaps on pm_map segments, and the stack canaries.
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "platform/heap.h"
#include "platform/pmem.h"
#include "platform/smp.h"
#include "platform/stack_guard.h"

namespace {

// Bounds are page numbers with an exclusive end: {0x100, 0x200} covers 1 MiB up to 2 MiB. Entries
// beyond the new count keep old values but are outside the map.
void segments(std::vector<pm_map_t> s)
{
    pm_map_size = (int)s.size();
    for (size_t i = 0; i < s.size(); i++) pm_map[i] = s[i];
}

TEST(Heap, AllocatesDownwardsAndRewinds)
{
    segments({{0x100, 0x200}});
    heap_init_for(0x1000, 0x1100);   // program elsewhere
    uint32_t mark = heap_mark(HEAP_HIGH);
    EXPECT_EQ(mark, 0x200u);
    // The end drops from page 0x200 to 0x1FF, and that page's address is returned.
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 4096, 0), 0x1FF000u);
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 4096, 0), 0x1FE000u);
    EXPECT_EQ(pm_map[0].end, 0x1FEu) << "heap pages leave the tested segment";
    heap_rewind(HEAP_HIGH, mark);
    EXPECT_EQ(pm_map[0].end, 0x200u);
}

TEST(Heap, AlignmentAndRounding)
{
    segments({{0x100, 0x1FF}});
    heap_init_for(0x1000, 0x1100);
    // One page below 0x1FF would be 0x1FE; rounding down to 64 KiB gives page 0x1F0. The pages
    // skipped above it are not reused, so the next request ends at 0x1F0.
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 1, 0x10000), 0x1F0000u);
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 4097, 16), 0x1EE000u) << "two pages, page alignment";
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 0, 0), 0x1EE000u) << "an empty request takes nothing";
}

TEST(Heap, RefusesWhatDoesNotFit)
{
    segments({{0x100, 0x110}});
    heap_init_for(0x1000, 0x1100);
    // The segment has 16 pages and this asks for 17. The refusal must leave the segment whole, as
    // the next request takes all of it.
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 0x11000, 0), 0u);
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 0x10000, 0), 0x100000u) << "exactly the whole segment";
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 1, 0), 0u);
    // Rounding this size up to pages by plain addition would wrap to zero and look like an empty
    // request.
    EXPECT_EQ(heap_alloc(HEAP_HIGH, (size_t)-1, 0), 0u) << "no wrap-around for huge sizes";
    EXPECT_EQ(heap_alloc(7, 4096, 0), 0u);
}

TEST(Heap, RewindNeverRaisesAboveTheSegmentsEnd)
{
    segments({{0x100, 0x200}});
    heap_init_for(0x1000, 0x1100);
    heap_alloc(HEAP_HIGH, 4096, 0);
    // The mark lies above the original end 0x200, so it is ignored as a whole: the end stays at
    // 0x1FF and is not clamped to 0x200.
    heap_rewind(HEAP_HIGH, 0x300);
    EXPECT_EQ(pm_map[0].end, 0x1FFu);
    heap_rewind(HEAP_HIGH, 0x150);   // a mark below the top frees nothing
    EXPECT_EQ(pm_map[0].end, 0x1FFu);
}

TEST(Heap, ChoosesLargestSegmentsBelow4GiB)
{
    // The program occupies the start of the 16 MiB..2 GiB segment; the
    // segment above 4 GiB is never a heap.
    segments({{0, 0x9F}, {0x100, 0x800}, {0x1000, 0x80000}, {0x100000, 0x900000}});
    heap_init_for(0x1000, 0x1200);
    EXPECT_EQ(heap_segments[HEAP_LOW].segment, 0);
    EXPECT_EQ(heap_segments[HEAP_HIGH].segment, 2);
    EXPECT_EQ(heap_segments[HEAP_HIGH].start_page, 0x1200u) << "the program's pages are not handed out";
    EXPECT_EQ(heap_alloc(HEAP_LOW, 4096, 4096), 0x9E000u);
}

TEST(Heap, TiesGoToTheLaterSegment)
{
    // All three segments have 16 pages, so only the order decides. The low heap picks between the
    // two below 1 MiB.
    segments({{0x10, 0x20}, {0x30, 0x40}, {0x1000, 0x1010}});
    heap_init_for(0x5000, 0x5100);
    EXPECT_EQ(heap_segments[HEAP_LOW].segment, 1);
    EXPECT_EQ(heap_segments[HEAP_HIGH].segment, 2);
}

TEST(Heap, NoLowSegment)
{
    // The only segment starts at 1 MiB, leaving the low heap without one; both allocation and mark
    // then answer 0.
    segments({{0x100, 0x80000}});
    heap_init_for(0x1000, 0x1100);
    EXPECT_EQ(heap_alloc(HEAP_LOW, 4096, 4096), 0u);
    EXPECT_EQ(heap_mark(HEAP_LOW), 0u);
}

TEST(Heap, EmptyMap)
{
    segments({});
    heap_init_for(0x100, 0x200);
    EXPECT_EQ(heap_alloc(HEAP_HIGH, 4096, 0), 0u);
}

TEST(StackGuard, DetectsAnOverwrittenCanary)
{
    num_available_cpus = 4;
    stack_canary_disarm_all();
    EXPECT_EQ(stack_canary_check(), -1);
    for (int cpu = 0; cpu < 4; cpu++) stack_canary_arm(cpu);
    EXPECT_EQ(stack_canary_check(), -1);
    *(volatile uint32_t *)cpu_stack_block(2) = 0;
    EXPECT_EQ(stack_canary_check(), 2);
    *(volatile uint32_t *)cpu_stack_block(1) = 0x12345678;
    // CPU 2's canary is still broken here, so the check reports the lowest damaged CPU, not the
    // latest.
    EXPECT_EQ(stack_canary_check(), 1);
    stack_canary_disarm_all();
    EXPECT_EQ(stack_canary_check(), -1) << "disarmed canaries are not checked";
    stack_canary_arm(600);   // out of range: ignored
    // The CPU count is global, so it is set back to one for tests that run later.
    num_available_cpus = 1;
}

}  // namespace
