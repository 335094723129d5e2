// DMA pages: zeroed, aligned, inside one page when small, addressable below
// 4 GiB both ways, and reusable after a rewind.

#include <gtest/gtest.h>

#include <string.h>

#include "platform/dma.h"

namespace {

class DmaTest : public ::testing::Test {
protected:
    // Allocator state outlives a single test, so both ends reset it; TearDown also drops pools
    // handed over by a test.
    void SetUp() override { dma_reset(); }
    void TearDown() override { dma_reset(); }
};

TEST_F(DmaTest, AllocationsAreZeroedAlignedAndTranslate)
{
    uint8_t *a = (uint8_t *)dma_alloc(100, 32);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % 32, 0u);
    for (int i = 0; i < 100; i++) ASSERT_EQ(a[i], 0);
    memset(a, 0xAB, 100);
    uint32_t pa = dma_phys(a);
    EXPECT_NE(pa, 0u);
    EXPECT_EQ(dma_virt(pa), a);
    EXPECT_EQ(dma_virt(pa + 7), a + 7);
    int local = 0;
    EXPECT_EQ(dma_phys(&local), 0u) << "stack memory is not DMA memory";
}

TEST_F(DmaTest, SmallStructuresNeverCrossAPage)
{
    for (int i = 0; i < 200; i++) {
        // Sizes run from 64 to at most 1063 bytes, so each block could fit in one 4096-byte page;
        // i = 28 gives 1036 % 1000 + 64 = 100.
        size_t size = 64 + (size_t)(i * 37) % 1000;
        uint8_t *p = (uint8_t *)dma_alloc(size, 64);
        ASSERT_NE(p, nullptr);
        uint32_t pa = dma_phys(p);
        // Compares the pages of the first and last byte. Without the - 1, a block ending exactly
        // on a page boundary would fail.
        ASSERT_EQ(pa >> 12, (pa + size - 1) >> 12) << "size " << size;
    }
}

TEST_F(DmaTest, RewindReusesAndRezeroes)
{
    void *keep = dma_alloc(4096, 4096);
    dma_mark_t m = dma_mark();
    uint8_t *tmp = (uint8_t *)dma_alloc(512, 16);
    memset(tmp, 0x5A, 512);
    dma_rewind(m);
    uint8_t *again = (uint8_t *)dma_alloc(512, 16);
    EXPECT_EQ(again, tmp);
    for (int i = 0; i < 512; i++) ASSERT_EQ(again[i], 0);
    EXPECT_NE(dma_phys(keep), 0u);
}

TEST_F(DmaTest, GrowsPastOnePoolAndRefusesTheImpossible)
{
    // Leaves at most one page of a pool, so the two-page request below cannot come from the same
    // one.
    void *a = dma_alloc(DMA_POOL_BYTES - 4096, 4096);
    ASSERT_NE(a, nullptr);
    void *b = dma_alloc(8192, 4096);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(dma_phys(b), 0u);
    EXPECT_EQ(dma_alloc(DMA_POOL_BYTES + 1, 16), nullptr);
}

TEST_F(DmaTest, PoolsGivenByTheCallerAreUsed)
{
    // Static, because the allocator still holds the area when TearDown runs, after this function
    // has returned.
    alignas(4096) static uint8_t area[16384];
    ASSERT_TRUE(dma_add_pool(area, 0x00100000, sizeof area));
    uint8_t *p = (uint8_t *)dma_alloc(16, 16);
    EXPECT_GE(p, area);
    EXPECT_LT(p, area + sizeof area);
    EXPECT_EQ(dma_phys(p), 0x00100000u + (uint32_t)(p - area));
}

}  // namespace
