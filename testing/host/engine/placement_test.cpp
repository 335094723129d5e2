// Choosing the program's two homes, the early move and the copy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/control.h"
#include "engine/placement.h"
#include "engine/test.h"
#include "engine_world.h"

namespace {

const uint32_t MIB = 0x100000;

class Placement : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_reset();
        kv_host_image_size = 0x40000;   // 256 KiB image
        num_enabled_cpus = 1;
    }
};

TEST_F(Placement, UsableRangeMustLieInOneSegment)
{
    set_pm_map({{0, 0x9F}, {0x100, 0x800}, {0x800 + 1, 0x1000}});
    struct {
        uint32_t addr, size;
        bool ok;
    } cases[] = {
        {0x1000, 0x9E000, true},       // up to the end of the first segment
        {0x1000, 0x9E001, false},      // one byte past it
        {0x100000, 0x700000, true},    // the whole second segment
        {0x7FF000, 0x2000, false},     // across a gap into the third
        {0xA0000, 0x1000, false},      // in no segment
        {0xFFF000, 0x1000, true},
        {0xFFF000, 0x1001, false},
    };
    for (auto &c : cases) EXPECT_EQ(is_usable_range(c.addr, c.size), c.ok) << std::hex << c.addr << " " << c.size;
}

TEST_F(Placement, ProgramSizeGrowsWithCpus)
{
    EXPECT_EQ(program_size(), 0x40000u + 0x4000u);
    num_enabled_cpus = 512;
    EXPECT_EQ(program_size(), 0x40000u + 0x4000u + 511u * 0x800u);
}

TEST_F(Placement, ProgramSizeReachesTheHighestCpusStack)
{
    // CPUs 0 and 7 enabled: CPU 7's stack block is the eighth.
    num_available_cpus = 8;
    for (int c = 1; c < 7; c++) cpu_state[c] = CPU_STATE_DISABLED;
    number_enabled_cpus();
    EXPECT_EQ(num_enabled_cpus, 2);
    EXPECT_EQ(program_size(), 0x40000u + 0x4000u + 7u * 0x800u);
}

TEST_F(Placement, LoadedAtOneMegabyteStaysForTheLowHome)
{
    set_pm_map({{0, 0x9F}, {0x100, 0x80000}});
    kv_host_program_base = MIB;
    ASSERT_TRUE(choose_load_addrs());
    EXPECT_EQ(low_load_addr, MIB);
    EXPECT_EQ(high_load_addr, 4 * MIB);
    EXPECT_TRUE(is_usable_range(program_base(), program_size()));   // no early move
}

TEST_F(Placement, LoadedAtSixteenMegabytesStaysForTheHighHome)
{
    set_pm_map({{0, 0x9F}, {0x100, 0x80000}});
    kv_host_program_base = 16 * MIB;
    ASSERT_TRUE(choose_load_addrs());
    EXPECT_EQ(high_load_addr, 16 * MIB);
    EXPECT_EQ(low_load_addr, 0x1000u);
}

TEST_F(Placement, FirstFittingSegmentWithinTheRange)
{
    // The segments below 640 KiB and from 1 to 2 MiB are too small for
    // 1 MiB + stack; the one from 2 MiB + 64 KiB holds it below 4 MiB.
    kv_host_image_size = MIB;
    kv_host_program_base = 0x10000000;
    set_pm_map({{0, 0x9F}, {0x100, 0x200}, {0x210, 0x8000}});
    ASSERT_TRUE(choose_load_addrs());
    EXPECT_EQ(low_load_addr, 0x210000u);
    EXPECT_EQ(high_load_addr, 4 * MIB);
}

TEST_F(Placement, NoLowHomeWhenUsableRamStartsJustBelowFourMegabytes)
{
    kv_host_image_size = MIB - 0x4000;
    set_pm_map({{0x3F0, 0x80000}});
    kv_host_program_base = 0x10000000;
    EXPECT_FALSE(find_load_addr(&low_load_addr, program_size(), 0x1000, 0x400000));
    EXPECT_TRUE(enable_trace);
    EXPECT_EQ(world().traces, (std::vector<std::string>{"0: Insufficient free space in range 0x1000 to 0x3fffff"}));
}

TEST_F(Placement, NoHighHomeBelowTwoGigabytes)
{
    set_pm_map({{0x100, 0x400}, {0x80000, 0x100000}});
    kv_host_program_base = MIB;
    EXPECT_FALSE(choose_load_addrs());
    EXPECT_EQ(world().traces.front(), "0: Insufficient free space in range 0x400000 to 0x7fffffff");
}

TEST_F(Placement, RunningPlaceMustFitTheRangeWhole)
{
    // Running at 3.9 MiB: usable, but the program would cross 4 MiB.
    set_pm_map({{0x100, 0x8000}});
    kv_host_program_base = 0x3E0000;
    uint32_t a = 0;
    ASSERT_TRUE(find_load_addr(&a, program_size(), 0x1000, 0x400000));
    EXPECT_EQ(a, MIB);
    ASSERT_TRUE(find_load_addr(&a, program_size(), 0x400000, 0x80000000));
    EXPECT_EQ(a, 0x400000u);
}

TEST_F(Placement, StartupTraceLines)
{
    set_pm_map({{0, 0x9F}, {0x100, 0x80000}});
    enable_trace = true;
    acpi_config.rsdp_addr = 0xF5A40;
    acpi_config.ver_maj = 2;
    acpi_config.ver_min = 0;
    acpi_config.fadt_addr = 0x7FFE1234;
    acpi_config.srat_addr = 0;
    rsdp_source = "BIOS reserved area";
    ASSERT_TRUE(choose_load_addrs());
    EXPECT_EQ(world().traces, (std::vector<std::string>{
                                  "0: program size 272kB",
                                  "0:  low_load_addr 00100000",
                                  "0: high_load_addr 00400000",
                                  "0: pm 00000000 - 0000009f",
                                  "0: pm 00000100 - 00080000",
                                  "0: ACPI RSDP (v2.0) found in BIOS reserved area at 000f5a40",
                                  "0: ACPI FADT found at 7ffe1234",
                                  "0: ACPI SRAT found at 00000000",
                              }));
}

// No room below 4 MiB, or none from 4 MiB to 2 GiB: the screen and the log
// say which range, and the program waits to reboot (for a key, or in a
// logged run that ends by itself only for a bounded time).
TEST_F(Placement, FailedPlacementIsShownLoggedAndReboots)
{
    struct failure_case {
        uint32_t first_page, end_page;   // the only usable RAM
        bool ends_run;
        const char *range;
    };
    const failure_case cases[] = {
        {0x3F0, 0x400, false, "0x1000 to 0x3fffff"},
        {0x100, 0x3E0, true, "0x400000 to 0x7fffffff"},
    };
    for (const failure_case &c : cases) {
        SetUp();
        set_pm_map({{c.first_page, c.end_page}});
        kv_host_program_base = MIB;
        world().log_ends_run = c.ends_run;
        EXPECT_FALSE(place_program());
        EXPECT_EQ(world().reboots.load(), 1);
        EXPECT_EQ(world().traces.back(), "0: Cannot relocate program. Press any key to reboot...");
        EXPECT_EQ(world().traces.front(), std::string("0: Insufficient free space in range ") + c.range);
        EXPECT_EQ(world().calls,
                  (std::vector<std::string>{
                      std::string("serial_log_fatal Cannot relocate program: insufficient free space in range ") +
                          c.range,
                      c.ends_run ? "reboot_after_key unattended" : "reboot_after_key"}));
    }
}

TEST_F(Placement, EarlyMoveTargetAvoidsTheRunningImage)
{
    low_load_addr = MIB;
    high_load_addr = 8 * MIB;
    kv_host_program_base = 0x80000000u - 0x10000;   // e.g. loaded into reserved memory
    EXPECT_EQ(early_move_target(program_size()), MIB);
    kv_host_program_base = MIB + 0x1000;   // overlaps the low home
    EXPECT_EQ(early_move_target(program_size()), 8 * MIB);
    kv_host_program_base = MIB - program_size();   // ends where the low home begins
    EXPECT_EQ(early_move_target(program_size()), MIB);
}

TEST_F(Placement, CopyKeepsOrClearsEveryRunningCpusFlags)
{
    const uint32_t image = 0x2000;
    const uint32_t total = image + 0x4000 + 4 * 0x800;
    std::vector<uint8_t> src(total), dst(total, 0xEE);
    for (uint32_t i = 0; i < image; i++) src[i] = (uint8_t)(i * 7);
    num_available_cpus = 4;
    highest_enabled_cpu = 2;
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < 16; k++) src[image + 0x3FF0 + c * 0x800 + k] = (uint8_t)(0x10 * c + k + 1);

    program_copy_to(dst.data(), src.data(), image, true);
    EXPECT_EQ(memcmp(dst.data(), src.data(), image), 0);
    for (int c = 0; c <= 2; c++)
        EXPECT_EQ(memcmp(&dst[image + 0x3FF0 + c * 0x800], &src[image + 0x3FF0 + c * 0x800], 16), 0) << c;
    // CPU 3 has no stack block in the program: nothing is written there.
    EXPECT_EQ(dst[image + 0x3FF0 + 3 * 0x800], 0xEE);
    // The rest of the stacks is not copied.
    EXPECT_EQ(dst[image + 0x100], 0xEE);

    std::fill(dst.begin(), dst.end(), 0xEE);
    program_copy_to(dst.data(), src.data(), image, false);
    for (int c = 0; c <= 2; c++)
        for (int k = 0; k < 16; k++) EXPECT_EQ(dst[image + 0x3FF0 + c * 0x800 + k], 0) << c;
}

}  // namespace
