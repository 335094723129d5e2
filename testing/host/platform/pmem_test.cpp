// Physical memory map: E820 clean-up into sorted, disjoint page segments.
#include <gtest/gtest.h>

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
};

void PrintTo(const pmem_case &c, std::ostream *os) { *os << c.name; }

class PmemCases : public ::testing::TestWithParam<pmem_case> {};

TEST_P(PmemCases, BuildsExpectedSegments)
{
    const pmem_case &c = GetParam();
    EXPECT_EQ(build(c.table), c.expected);
    EXPECT_EQ(num_pm_pages, c.pages);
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

TEST(Pmem, KeepsTheLowest128CleanRanges)
{
    // 64 records each split into three ranges by a reserved record in the
    // middle give 192 clean ranges (128 RAM); the sweep keeps the first 128.
    std::vector<e820_entry> t;
    for (int i = 0; i < 64; i++) {
        uint64_t base = (uint64_t)(i + 1) << 24;
        t.push_back({base, 0x3000, 1});
        t.push_back({base + 0x1000, 0x1000, 2});
    }
    segs s = build(t);
    // 128 clean ranges = 42 complete triples (126) + 2 more: RAM, reserved.
    ASSERT_EQ(s.size(), 42u * 2 + 1);
    EXPECT_EQ(s.back(), std::make_pair((uint32_t)(43u << 12), (uint32_t)((43u << 12) + 1)));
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

}  // namespace
