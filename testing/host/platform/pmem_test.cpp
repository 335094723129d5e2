// Physical memory map: E820 clean-up into sorted, disjoint page segments.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "fakes.h"
#include "platform/pmem.h"

namespace {

using segs = std::vector<std::pair<uint32_t, uint32_t>>;

segs build(const std::vector<e820_entry> &t, int count = -1)
{
    pmem_build(t.data(), count < 0 ? (int)t.size() : count);
    segs out;
    for (int i = 0; i < pm_map_size; i++) out.push_back({pm_map[i].start, pm_map[i].end});
    return out;
}

struct pmem_case {
    const char *name;
    std::vector<e820_entry> table;
    segs expected;
    uint32_t pages;
    uint64_t unreachable = 0;
};

void PrintTo(const pmem_case &c, std::ostream *os) { *os << c.name; }

class PmemCases : public ::testing::TestWithParam<pmem_case> {};

TEST_P(PmemCases, BuildsExpectedSegments)
{
    const pmem_case &c = GetParam();
    EXPECT_EQ(build(c.table), c.expected);
    EXPECT_EQ(num_pm_pages, c.pages);
    EXPECT_EQ(pm_pages_unreachable, c.unreachable);
    EXPECT_EQ(pm_pages_no_room, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PmemCases,
    ::testing::Values(
        pmem_case{"empty", {}, {}, 0},
        pmem_case{"low_reserved_tail_and_high",
                  {{0, 0x9F000, 1}, {0x9F000, 0x1000, 2}, {0x100000, 0x80000000 - 0x100000, 1}},
                  {{0, 0x9F}, {0x100, 0x80000}},
                  0x9F + 0x7FF00},
        pmem_case{"reserved_hole_inside_ram",
                  {{0x100000, 0x100000, 1}, {0x180000, 0x10000, 2}},
                  {{0x100, 0x180}, {0x190, 0x200}},
                  0x80 + 0x70},
        pmem_case{"touching_ram_joined", {{0x100000, 0x100000, 1}, {0x200000, 0x100000, 1}}, {{0x100, 0x300}}, 0x200},
        pmem_case{"ram_and_acpi_touching_merge", {{0x100000, 0x100000, 1}, {0x200000, 0x10000, 3}}, {{0x100, 0x210}}, 0x110},
        pmem_case{"start_in_legacy_area", {{0xC0000, 0x180000 - 0xC0000, 1}}, {{0x100, 0x180}}, 0x80},
        pmem_case{"inside_legacy_area_dropped", {{0xC0000, 0x30000, 1}}, {}, 0},
        pmem_case{"end_in_legacy_area", {{0x90000, 0x20000, 1}}, {{0x90, 0xA0}}, 0x10},
        pmem_case{"zero_size_leaves_no_trace", {{0x100000, 0, 1}, {0x200000, 0x1000, 1}}, {{0x200, 0x201}}, 1},
        pmem_case{"nvs_unusable_and_odd_types_skipped",
                  {{0x100000, 0x1000, 4}, {0x200000, 0x1000, 5}, {0x300000, 0x1000, 12}, {0x400000, 0x1000, 1}},
                  {{0x400, 0x401}},
                  1},
        // A higher type number wins where records overlap, also an odd one.
        pmem_case{"higher_odd_type_overrides_ram", {{0x100000, 0x300000, 1}, {0x200000, 0x1000, 20}},
                  {{0x100, 0x200}, {0x201, 0x400}}, 0x2FF},
        // ACPI data inside RAM stays testable but splits nothing.
        pmem_case{"acpi_inside_ram", {{0x100000, 0x300000, 1}, {0x200000, 0x1000, 3}}, {{0x100, 0x400}}, 0x300},
        pmem_case{"unsorted_input",
                  {{0x40000000, 0x1000000, 1}, {0, 0x9F000, 1}, {0x100000, 0x100000, 1}},
                  {{0, 0x9F}, {0x100, 0x200}, {0x40000, 0x41000}},
                  0x9F + 0x100 + 0x1000},
        pmem_case{"partial_pages_rounded_inward", {{0x100800, 0x2000, 1}}, {{0x101, 0x102}}, 1},
        // A range without one whole page is dropped instead of giving an
        // inverted segment and lowering the total.
        pmem_case{"no_whole_page_dropped", {{0x1800, 0x100, 1}, {0x100000, 0x1000, 1}}, {{0x100, 0x101}}, 1},
        pmem_case{"above_4g", {{0x100000000ull, 0x100000000ull, 1}}, {{0x100000, 0x200000}}, 0x100000},
        // Page numbers are 32 bits: RAM from 16 TiB on is left out (and
        // counted), never folded onto low page numbers.
        pmem_case{"ram_at_16tib_left_out", {{0x100000, 0x100000, 1}, {0x100000000000ull, 0x40000000, 1}},
                  {{0x100, 0x200}}, 0x100, 0x40000},
        pmem_case{"ram_across_16tib_cut_at_the_last_page_number", {{0xFFFC0000000ull, 0x80000000, 1}},
                  {{0xFFFC0000u, 0xFFFFFFFFu}}, 0x3FFFF, 0x40001},
        // Ending exactly at 2^64 is no wrap: the table stays.
        pmem_case{"record_ending_at_2_64_keeps_the_map",
                  {{0x100000, 0x100000, 1}, {0xFFFFFFFF00000000ull, 0x100000000ull, 2}}, {{0x100, 0x200}}, 0x100},
        pmem_case{"zero_size_record_mid_page_splits_nothing", {{0x100000, 0x100000, 1}, {0x150800, 0, 2}},
                  {{0x100, 0x200}}, 0x100},
        pmem_case{"reserved_mid_page_costs_its_pages", {{0x100000, 0x100000, 1}, {0x150800, 0x100, 2}},
                  {{0x100, 0x150}, {0x151, 0x200}}, 0xFF},
        pmem_case{"ram_and_acpi_meeting_mid_page_lose_nothing", {{0x100000, 0x50800, 1}, {0x150800, 0xAF800, 3}},
                  {{0x100, 0x200}}, 0x100},
        // Video memory and ROMs are never tested, whatever a record says.
        pmem_case{"record_spanning_legacy_area", {{0, 0x200000, 1}}, {{0, 0xA0}, {0x100, 0x200}}, 0x1A0},
        pmem_case{"legacy_area_from_a_mid_page_start", {{0x9F800, 0x70800, 1}}, {{0x100, 0x110}}, 0x10},
        pmem_case{"wrapping_record_empties_map",
                  {{0x100000, 0x100000, 1}, {0xFFFFFFFFFFFFF000ull, 0x2000, 2}},
                  {},
                  0}),
    [](const ::testing::TestParamInfo<pmem_case> &i) { return std::string(i.param.name); });

TEST(Pmem, ReadsOnlyTheFirst128Records)
{
    std::vector<e820_entry> t;
    for (int i = 0; i < 200; i++) t.push_back({(uint64_t)(i + 1) * 0x200000, 0x1000, 1});
    segs s = build(t, 200);
    ASSERT_EQ(s.size(), 128u);
    EXPECT_EQ(s.back().first, 128u * 0x200);
    EXPECT_EQ(num_pm_pages, 128u);
}

TEST(Pmem, KeepsTheLowest128SegmentsAndCountsTheRest)
{
    // One RAM record over the first GiB with 127 reserved pages in it, every
    // 2 MiB, and the legacy area cut out: 129 pieces. The highest one finds
    // no room and is counted as left out.
    std::vector<e820_entry> t = {{0, 0x40000000, 1}};
    for (int i = 1; i <= 127; i++) t.push_back({(uint64_t)i << 21, 0x1000, 2});
    segs s = build(t);
    ASSERT_EQ(s.size(), 128u);
    EXPECT_EQ(s[0], std::make_pair(0u, 0xA0u));
    EXPECT_EQ(s[1], std::make_pair(0x100u, 0x200u));
    EXPECT_EQ(s.back(), std::make_pair((126u << 9) + 1, 127u << 9));
    uint64_t last_piece = 0x40000 - ((127u << 9) + 1);
    EXPECT_EQ(pm_pages_no_room, last_piece);
    EXPECT_EQ(num_pm_pages, 0x40000u - 0x60 - 127 - last_piece);
}

struct reach_case {
    const char *name;
    uint64_t reach;
    segs expected;
    uint64_t unreachable;
};

// The reach comes from the paging mode and the CPU's address width: memory
// beyond it is left out and counted, so the windows never map it.
TEST(Pmem, MemoryBeyondTheReachIsLeftOutAndCounted)
{
    const std::vector<e820_entry> t = {
        {0, 0x9F000, 1}, {0x100000, 0xBFF00000, 1}, {0x100000000ull, 0x80000000, 1}};
    const reach_case cases[] = {
        {"32 address bits", 1ull << 32, {{0, 0x9F}, {0x100, 0xC0000}}, 0x80000},
        {"no PAE: up to 3 GiB", 0xC0000000ull, {{0, 0x9F}, {0x100, 0xC0000}}, 0x80000},
        {"2 GiB", 0x80000000ull, {{0, 0x9F}, {0x100, 0x80000}}, 0x40000 + 0x80000},
        {"36 bits", 1ull << 36, {{0, 0x9F}, {0x100, 0xC0000}, {0x100000, 0x180000}}, 0},
        {"not page aligned: rounded down", (1ull << 32) + 0x1FFF, {{0, 0x9F}, {0x100, 0xC0000}, {0x100000, 0x100001}},
         0x7FFFF},
    };
    for (const reach_case &c : cases) {
        pmem_build(t.data(), (int)t.size(), c.reach);
        segs got;
        for (int i = 0; i < pm_map_size; i++) got.push_back({pm_map[i].start, pm_map[i].end});
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(pm_pages_unreachable, c.unreachable) << c.name;
    }
}

TEST(Pmem, SegmentsAreSortedDisjointAndNotTouching)
{
    // Many overlapping records of mixed types in scrambled order.
    std::vector<e820_entry> t;
    uint32_t x = 12345;
    for (int i = 0; i < 100; i++) {
        x = x * 1103515245 + 12345;
        uint64_t start = (uint64_t)(x % 4096) << 20;
        uint64_t size = (uint64_t)((x >> 12) % 64 + 1) << 20;
        t.push_back({start, size, 1 + (x >> 20) % 5});
    }
    segs s = build(t);
    ASSERT_FALSE(s.empty());
    uint64_t total = 0;
    for (size_t i = 0; i < s.size(); i++) {
        EXPECT_LT(s[i].first, s[i].second);
        if (i) EXPECT_GT(s[i].first, s[i - 1].second) << "segments " << i - 1 << " and " << i;
        total += s[i].second - s[i].first;
        // Every page of a segment is covered by a type 1 or 3 record and by
        // nothing with a higher type.
        for (uint32_t p : {s[i].first, s[i].second - 1}) {
            uint64_t a = (uint64_t)p << 12;
            uint32_t best = 0;
            for (const e820_entry &e : t) {
                if (e.addr <= a && a < e.addr + e.size) best = std::max(best, e.type);
            }
            EXPECT_TRUE(best == 1 || best == 3) << "page " << std::hex << p;
        }
    }
    EXPECT_EQ(total, num_pm_pages);
}

// Linux "BIOS-e820:" lines from real machines (refs/e820, copied from public
// logs); ranges there are inclusive.
std::map<std::string, std::vector<e820_entry>> read_e820_samples()
{
    std::map<std::string, std::vector<e820_entry>> out;
    std::ifstream f(refs_dir() + "/e820/e820-samples.txt");
    std::string line, current;
    while (std::getline(f, line)) {
        if (line.rfind("## ", 0) == 0) {
            current = line.substr(3, 1);
            continue;
        }
        size_t m = line.find("[mem ");
        if (m == std::string::npos || current.empty()) continue;
        uint64_t a = std::stoull(line.substr(m + 5, 18), nullptr, 16);
        uint64_t b = std::stoull(line.substr(m + 24, 18), nullptr, 16);
        std::string kind = line.substr(line.find(']') + 2);
        uint32_t type = kind == "usable" ? 1 : kind == "reserved" ? 2 : kind == "ACPI data" ? 3 : kind == "ACPI NVS" ? 4 : 5;
        out[current].push_back({a, b - a + 1, type});
    }
    return out;
}

TEST(Pmem, RealFirmwareMaps)
{
    auto samples = read_e820_samples();
    if (samples.empty()) GTEST_SKIP() << "refs/e820 not present";
    ASSERT_TRUE(samples.count("C"));
    // QEMU/SeaBIOS: the reserved 0x9FC00 tail costs the partial page.
    EXPECT_EQ(build(samples["C"]), (segs{{0, 0x9F}, {0x100, 0xBFFDD}, {0x100000, 0x240000}}));
    // Hyper-V: ACPI data at 1 MiB merges with the RAM after it.
    EXPECT_EQ(build(samples["B"]), (segs{{0, 0xA0}, {0x100, 0xF8000}, {0x100000, 0x208000}}));
    // Holes below 1 MiB; ACPI data between NVS and RAM joins the RAM.
    EXPECT_EQ(build(samples["A"]), (segs{{0, 0x8E}, {0x90, 0xA0}, {0x100, 0x5CC0B}, {0x6035D, 0x7BB00},
                                          {0x100000, 0x118FFFF}}));
    // kdump map starting at 0x100: the first page is partial.
    EXPECT_EQ(build(samples["D"]), (segs{{1, 0x9A}, {0x100, 0x20000}}));
}

TEST(Pmem, InitReadsTheBootParameters)
{
    static boot_params bp;
    bp.e820_entries = 2;
    bp.e820_map[0] = {0, 0xA0000, 1};
    bp.e820_map[1] = {0x100000, 0x7F00000, 1};
    boot_params_addr = (uintptr_t)&bp;
    pmem_init();
    ASSERT_EQ(pm_map_size, 2);
    EXPECT_EQ(pm_map[1].end, 0x8000u);
    EXPECT_EQ(num_pm_pages, 0xA0u + 0x7F00u);
}

TEST(Pmem, InitKeepsWithinThePagingReachAndAddsWhatTheUefiTableHadNoRoomFor)
{
    static boot_params bp;
    memset(&bp, 0, sizeof bp);
    bp.e820_entries = 2;
    bp.e820_map[0] = {0x100000, 0x7F00000, 1};
    bp.e820_map[1] = {0x100000000ull, 0x40000000, 1};
    bp.efi_pages_left_out = 0x300;
    boot_params_addr = (uintptr_t)&bp;
    fake_paging_reach = 1ull << 32;
    pmem_init();
    EXPECT_EQ(pm_map_size, 1);
    EXPECT_EQ(pm_pages_unreachable, 0x40000u);
    EXPECT_EQ(pm_pages_no_room, 0u) << "the count is the UEFI set-up's only";
    for (uint32_t signature : {EFI_LOADER_SIGNATURE_32, EFI_LOADER_SIGNATURE_64}) {
        bp.efi_loader_signature = signature;
        pmem_init();
        EXPECT_EQ(pm_pages_no_room, 0x300u) << std::hex << signature;
    }
    fake_paging_reach = ~0ull;
}

}  // namespace
