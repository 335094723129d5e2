// CPU discovery (MADT, MP table, SRAT) and the start-up IPI sequence against
// a scripted local APIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <set>

#include "config/options.h"
#include "fakes.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/acpi.h"
#include "platform/heap.h"
#include "platform/pmem.h"
#include "platform/quirks.h"
#include "platform/smp.h"
#include "platform/timers.h"
#include "support/hw_host.h"

namespace {

// Physical addresses at which the fixture places the APIC page and the two tables. They must not
// overlap; the tables have 512 KiB between them.
constexpr uint32_t LAPIC = 0xFEE00000;
constexpr uint32_t MADT_AT = 0x7FF00000;
constexpr uint32_t SRAT_AT = 0x7FF80000;
constexpr uint32_t CR0_PG = 0x80000000;

// Builds a MADT entry by entry. Each method appends in call order and returns the builder, so a
// chained expression reads like the table, and done() must come last because it completes the
// header.
struct madt_builder {
    std::vector<uint8_t> t = acpi_header("APIC", 3);
    explicit madt_builder(uint32_t lapic = LAPIC)
    {
        // The APIC address and the flags word follow the header, which puts the first entry at
        // offset 44.
        append32(t, lapic);
        append32(t, 1);
    }
    madt_builder &lapic(uint8_t id, uint8_t flags = 1)
    {
        // Type 0, length 8. The ID is used both as processor number and as APIC ID; flag bit 0
        // means enabled, bit 1 online capable.
        t.insert(t.end(), {0, 8, id, id, flags, 0, 0, 0});
        return *this;
    }
    madt_builder &x2apic(uint32_t id, uint32_t flags = 1)
    {
        // Type 9, length 16, with a 32-bit APIC ID, so it can name CPUs that the 8-bit entry
        // cannot.
        t.insert(t.end(), {9, 16, 0, 0});
        append32(t, id);
        append32(t, flags);
        append32(t, id);
        return *this;
    }
    madt_builder &override_addr(uint64_t addr)
    {
        t.insert(t.end(), {5, 12, 0, 0});
        append64(t, addr);
        return *this;
    }
    // Appends the bytes unchecked, which is how tests put in entries whose length or contents are
    // wrong.
    madt_builder &raw(std::vector<uint8_t> bytes)
    {
        t.insert(t.end(), bytes.begin(), bytes.end());
        return *this;
    }
    std::vector<uint8_t> done()
    {
        acpi_finish(t);
        return t;
    }
};

// Builds an SRAT in the same chained way. Entries start zero-filled and only the fields the tests
// need are set, so reserved bytes stay 0.
struct srat_builder {
    std::vector<uint8_t> t = acpi_header("SRAT", 3);
    // The fixed part reaches up to 0x30, where the first entry begins.
    srat_builder() { t.resize(0x30, 0); t[36] = 1; }
    // Takes a length, not an end: base 0x80000000 with length 0x80000000 covers memory up to, but
    // not including, 0x100000000. Flag bit 0 means enabled.
    srat_builder &memory(uint32_t domain, uint64_t base, uint64_t length, uint32_t flags = 1)
    {
        size_t o = t.size();
        t.resize(o + 40, 0);
        t[o] = 1;
        t[o + 1] = 40;
        put32(t, o + 2, domain);
        put64(t, o + 8, base);
        put64(t, o + 0x10, length);
        put32(t, o + 0x1C, flags);
        return *this;
    }
    // This entry type splits the domain: the low byte is at offset 2, the upper three at 9 to 11.
    // Domain 0x01000003 is stored as 03 at 2 and 00 00 01 at 9.
    srat_builder &cpu(uint8_t apic_id, uint32_t domain, uint32_t flags = 1)
    {
        size_t o = t.size();
        t.resize(o + 16, 0);
        t[o] = 0;
        t[o + 1] = 16;
        t[o + 2] = (uint8_t)domain;
        t[o + 3] = apic_id;
        put32(t, o + 4, flags);
        t[o + 9] = (uint8_t)(domain >> 8);
        t[o + 10] = (uint8_t)(domain >> 16);
        t[o + 11] = (uint8_t)(domain >> 24);
        return *this;
    }
    srat_builder &x2cpu(uint32_t apic_id, uint32_t domain, uint32_t flags = 1)
    {
        size_t o = t.size();
        t.resize(o + 24, 0);
        t[o] = 2;
        t[o + 1] = 24;
        put32(t, o + 4, domain);
        put32(t, o + 8, apic_id);
        put32(t, o + 12, flags);
        return *this;
    }
    // The padding entries have flags 0, so they add length but no domain. One memory and one CPU
    // entry make 48 + 40 + 16 = 104 bytes and need none.
    std::vector<uint8_t> done()
    {
        // Short tables are refused; pad with a disabled memory entry.
        while (t.size() <= 103) memory(0, 0, 0, 0);
        acpi_finish(t);
        return t;
    }
};

// A fake machine for smp_init. A test picks the APIC mode with xapic() or x2apic(), adds tables
// with madt() and srat(), calls smp_init and then checks the globals it filled. Tests that try
// several machines call SetUp() again between them.
class Smp : public ::testing::Test {
protected:
    // Host pointer to the fake APIC page, set by xapic() or by the test itself. put_reg() writes
    // through it, so it must be set first.
    uint8_t *lapic = nullptr;

    // Puts back the global state that earlier tests changed. The CPU and domain counts are not
    // touched here; smp_init is expected to reset those itself.
    void SetUp() override
    {
        hw_host_reset();
        hw_host().cr0 |= CR0_PG;
        phys().clear();
        phys().add(0, 0x100000);   // the first MiB: BIOS data, trampoline page
        acpi_config = {};
        cpuid_info = {};
        cpuid_info.vendor_id[0] = 'G';
        cpuid_info.version = 0x000906EA;   // family 6: short delays
        clks_per_msec = 0;
        for (int i = 0; i < MAX_CPUS; i++) cpu_state[i] = CPU_STATE_ENABLED;
        // Ranges are in 4 KiB pages with an exclusive end: low memory up to 0x9F000, then 1 MiB to
        // 2 GiB. The trampoline page has to come from the first range.
        pm_map[0] = {0, 0x9F};
        pm_map[1] = {0x100, 0x80000};
        pm_map_size = 2;
        heap_init_for(0x100, 0x200);
    }

    // Sets up an APIC reached through memory. The ID occupies the top 8 bits of its register, so
    // own_id must fit in 8 bits. Without the page added here, mapping the APIC fails.
    void xapic(uint32_t own_id, uint32_t addr = LAPIC)
    {
        lapic = phys().add(addr, 4096);
        put_reg(APIC_REG_ID, own_id << 24);
        put_reg(APIC_REG_VERSION, 0x00050014);
    }
    void put_reg(uint32_t reg, uint32_t v) { memcpy(lapic + reg, &v, 4); }

    // Sets up an APIC already switched to x2APIC mode: the CPUID bit, both enable bits (0xC00) in
    // the base MSR, and the ID and version in MSRs 0x802 and 0x803. No APIC page is created.
    void x2apic(uint32_t own_id)
    {
        cpuid_info.features_ecx |= CPUID_ECX_X2APIC;
        hw_host().msrs[MSR_IA32_APIC_BASE] = LAPIC | 0xC00;
        hw_host().msrs[0x802] = own_id;
        hw_host().msrs[0x803] = 0x00050014;
    }

    // Stores the table address straight into acpi_config, so these tests do not depend on the
    // search for the RSDP.
    void madt(const std::vector<uint8_t> &t)
    {
        phys().add(MADT_AT, t);
        acpi_config.madt_addr = MADT_AT;
    }
    void srat(const std::vector<uint8_t> &t)
    {
        phys().add(SRAT_AT, t);
        acpi_config.srat_addr = SRAT_AT;
    }

    // The APIC IDs in CPU number order: the index is the CPU number, and entries past
    // num_available_cpus are left out.
    std::vector<uint32_t> ids()
    {
        return std::vector<uint32_t>(cpu_apic_id, cpu_apic_id + num_available_cpus);
    }
};

TEST_F(Smp, MadtCpusInTableOrder)
{
    xapic(0);
    madt(madt_builder().lapic(0).lapic(2).lapic(4).lapic(6).done());
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 2, 4, 6}));
    EXPECT_FALSE(use_x2apic);
    EXPECT_EQ(apic_mmio, (uintptr_t)lapic);
}

TEST_F(Smp, BootCpuListedThirdBecomesNumberZero)
{
    xapic(4);
    madt(madt_builder().lapic(0).lapic(2).lapic(4).lapic(6).done());
    smp_init(true);
    // The boot CPU changes places with the first entry and the rest keep their order: 0, 2, 4, 6
    // with boot ID 4 becomes 4, 2, 0, 6.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{4, 2, 0, 6}));
    EXPECT_EQ(smp_my_cpu_num(), 0);
}

TEST_F(Smp, DuplicateAndDisabledEntriesAreDropped)
{
    // x2APIC mode is needed here, since the last entry's ID 0x100 could not be addressed in xAPIC
    // mode.
    x2apic(0);
    madt(madt_builder()
             .lapic(0)
             .lapic(0)
             .lapic(1, 0)        // neither enabled nor online capable
             .lapic(2, 2)        // only online capable: a hot-plug slot, not started
             .x2apic(3, 2)       // x2APIC entry with only online capable: ignored
             .lapic(4)
             .x2apic(4)          // duplicate of an xAPIC entry
             .x2apic(0x100)
             .done());
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 4, 0x100}));
}

struct apic_id_case {
    const char *what;
    bool x2apic_mode;
    std::vector<uint32_t> lapic_ids, x2apic_ids;   // all entries enabled, xAPIC ones first
    std::vector<uint32_t> expected;
};

// Only IDs the start-up IPIs can address become CPUs: in xAPIC mode the ICR
// destination has 8 bits (an INIT to 0x100 would reach CPU 0) and 0xFF is
// the broadcast; in x2APIC mode 0xFFFFFFFF is.
TEST_F(Smp, ApicIdsTheStartUpCannotAddressAreRefused)
{
    // The ID decides, not the entry type: 0xFE from an x2APIC entry is kept in xAPIC mode because
    // it fits in 8 bits. An 8-bit entry with 0xFF is dropped even in x2APIC mode.
    const apic_id_case cases[] = {
        {"xAPIC: wide and broadcast IDs", false, {0, 0xFF, 7}, {0x100, 0xFE, 0x1FF}, {0, 7, 0xFE}},
        {"x2APIC: wide IDs, but no broadcast", true, {0, 0xFF}, {0x100, 0xFFFFFFFF, 0xFFFFFFFE}, {0, 0x100, 0xFFFFFFFE}},
    };
    for (const apic_id_case &c : cases) {
        // Starts each case on a clean machine; otherwise the x2APIC feature bit, the APIC page or
        // the table of the case before would remain.
        SetUp();
        if (c.x2apic_mode) {
            x2apic(0);
        } else {
            xapic(0);
        }
        madt_builder b;
        for (uint32_t id : c.lapic_ids) b.lapic((uint8_t)id);
        for (uint32_t id : c.x2apic_ids) b.x2apic(id);
        madt(b.done());
        smp_init(true);
        EXPECT_EQ(ids(), c.expected) << c.what;
    }
}

TEST_F(Smp, SameIdTwiceIsOneCpu)
{
    xapic(5);
    madt(madt_builder().lapic(5).lapic(5).done());
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
}

TEST_F(Smp, AtMost512Cpus)
{
    x2apic(0);
    madt_builder b;
    // 600 entries against a limit of 512: the surplus must be dropped. The boot CPU is listed
    // first, so nothing is swapped and CPU 511 has APIC ID 511.
    for (uint32_t i = 0; i < 600; i++) b.x2apic(i);
    madt(b.done());
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 512);
    EXPECT_EQ(cpu_apic_id[511], 511u);
}

TEST_F(Smp, AddressOverrideMovesTheApicMapping)
{
    // Only the override address has a page behind it. Using the address from the MADT header would
    // fail to map and leave one CPU. The override also comes after the CPU entries, so the whole
    // table must be read before mapping.
    xapic(0, 0xFED00000);
    madt(madt_builder(0xFEE00000).lapic(0).lapic(1).override_addr(0xFED00000).done());
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 2);
    EXPECT_EQ(apic_mmio, (uintptr_t)lapic);
    bool mapped_late = false;
    for (auto &c : phys().calls) mapped_late |= c.base == 0xFED00000 && c.size == 4096 && !c.early;
    EXPECT_TRUE(mapped_late) << "the APIC page is a lasting mapping";
}

TEST_F(Smp, UnmappableApicMeansOneCpu)
{
    // No host buffer at the APIC address: map_region fails.
    madt(madt_builder().lapic(0).lapic(1).done());
    // Both entries are valid, but a CPU that cannot be sent an IPI cannot be started, so only the
    // boot CPU counts.
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
    EXPECT_EQ(apic_mmio, 0u);
}

// One broken MADT entry. The name becomes part of the test name, so it may hold only letters,
// digits and underscores.
struct malformed_case {
    const char *name;
    std::vector<uint8_t> entry;
};

class SmpMalformed : public Smp, public ::testing::WithParamInterface<malformed_case> {};

TEST_P(SmpMalformed, KeepsEarlierCpusAndFallsBackToOneWithoutMpTable)
{
    // Without an MP table and without an APIC mapping from the MADT there is
    // no usable APIC: one CPU.
    xapic(0);
    // The broken entry sits between CPUs 1 and 2, so the walk has already collected two CPUs when
    // it fails.
    madt(madt_builder().lapic(0).lapic(1).raw(GetParam().entry).lapic(2).done());
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
}

TEST_P(SmpMalformed, InX2apicModeKeepsTheCpusBeforeIt)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).raw(GetParam().entry).lapic(2).done());
    smp_init(true);
    // CPU 2 stands behind the broken entry and is lost. Unlike in xAPIC mode, no page has to be
    // mapped, so the first two stay usable.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 1}));
}

// Length 0 would keep a walk on the same entry forever, and length 1 is less than the type and
// length bytes themselves. The next three are too short for the fields of their type. The last
// claims 0xF0 bytes where only 10 remain.
INSTANTIATE_TEST_SUITE_P(Entries, SmpMalformed,
                         ::testing::Values(malformed_case{"length_1", {0, 1}}, malformed_case{"length_0", {7, 0}},
                                           malformed_case{"lapic_length_6", {0, 6, 3, 3, 1, 0}},
                                           malformed_case{"x2apic_length_12", {9, 12, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}},
                                           malformed_case{"override_length_8", {5, 8, 0, 0, 0, 0, 0, 0}},
                                           malformed_case{"runs_past_the_end", {0x0B, 0xF0}}),
                         [](const auto &i) { return std::string(i.param.name); });

// An MP floating pointer at 0xF0000 and a configuration table after it.
void put_mp_table(std::vector<std::vector<uint8_t>> procs, uint32_t lapic = LAPIC, uint8_t feature1 = 0,
                  std::vector<uint8_t> extra = {})
{
    // The 16-byte floating pointer: table address at 4, its own length in 16-byte units at 8,
    // revision at 9, checksum at 10 and the feature byte at 11.
    std::vector<uint8_t> fp(16, 0);
    memcpy(fp.data(), "_MP_", 4);
    // A non-zero feature byte selects a default configuration, which has no table, so the address
    // is 0. The table is still written below, but nothing points to it.
    put32(fp, 4, feature1 ? 0 : 0xF0100);
    fp[8] = 1;
    fp[9] = 4;
    fp[11] = feature1;
    uint8_t sum = 0;
    for (uint8_t b : fp) sum = (uint8_t)(sum + b);
    fp[10] = (uint8_t)(0 - sum);
    memcpy(phys().at(0xF0000, 16), fp.data(), 16);

    // A 44-byte header, then the entries. The entry count field at 0x22 stays 0, so the tests rely
    // on the walk being bounded by the length at offset 4.
    std::vector<uint8_t> t(44, 0);
    memcpy(t.data(), "PCMP", 4);
    t[6] = 4;
    put32(t, 0x24, lapic);
    for (auto &p : procs) t.insert(t.end(), p.begin(), p.end());
    t.insert(t.end(), extra.begin(), extra.end());
    // The length can be stored only once all entries are in, and must be stored before the sum is
    // taken, which covers it.
    put16(t, 4, (uint16_t)t.size());
    sum = 0;
    for (uint8_t b : t) sum = (uint8_t)(sum + b);
    t[7] = (uint8_t)(0 - sum);
    memcpy(phys().at(0xF0100, t.size()), t.data(), t.size());
}

// A 20-byte processor entry. Flag bit 0 means enabled and bit 1 marks the boot processor. Version
// 0x14 stands for an APIC integrated in the CPU.
std::vector<uint8_t> mp_cpu(uint8_t id, uint8_t flags, uint8_t version = 0x14)
{
    std::vector<uint8_t> e(20, 0);
    e[0] = 0;
    e[1] = id;
    e[2] = version;
    e[3] = flags;
    return e;
}

TEST_F(Smp, MpTableWhenThereIsNoMadt)
{
    xapic(3);
    // CPU 5 is disabled and dropped. The extra bytes are a bus entry and an I/O APIC entry of 8
    // bytes each, which must be stepped over. From 0, 3, 6 the boot CPU 3 moves to the front.
    put_mp_table({mp_cpu(0, 1), mp_cpu(3, 3), mp_cpu(5, 0), mp_cpu(6, 1)}, LAPIC, 0,
                 {1, 0, 'I', 'S', 'A', ' ', ' ', ' ', 2, 0, 0x11, 1, 0, 0, 0xC0, 0xFE});
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{3, 0, 6}));
}

TEST_F(Smp, MpDefaultConfigurationIsTwoCpus)
{
    xapic(0);
    // Feature byte 5 selects a default configuration: no entries are read and the two CPUs get the
    // APIC IDs 0 and 1.
    put_mp_table({}, LAPIC, 5);
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(Smp, MpTableWithoutIntegratedApicIsOneCpu)
{
    xapic(0);
    // Version 0x01 means a separate APIC chip. One such CPU is enough to give up the whole table,
    // even though CPU 0 is fine.
    put_mp_table({mp_cpu(0, 3), mp_cpu(1, 1, 0x01)});
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
}

TEST_F(Smp, MpUnknownEntryTypeIsOneCpu)
{
    xapic(0);
    // The length of an MP entry follows from its type, so an unknown type leaves no way to find
    // the next entry. The CPUs read before it are dropped too.
    put_mp_table({mp_cpu(0, 3), mp_cpu(1, 1)}, LAPIC, 0, {9, 0, 0, 0, 0, 0, 0, 0});
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
}

TEST_F(Smp, BootCpuMissingFromTheTablesIsCountedWithTheOthers)
{
    // Before: the boot CPU took the first listed CPU's place, which was
    // then never started.
    xapic(7);
    // The boot CPU is added behind the listed ones, giving 0, 2, 7, and then swapped with the
    // first: 7, 2, 0. All three remain.
    madt(madt_builder().lapic(0).lapic(2).done());
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{7, 2, 0}));
    EXPECT_EQ(smp_my_cpu_num(), 0);

    SetUp();
    xapic(9);
    // The table flags ID 1 as boot processor, but the running CPU's APIC says 9, and the APIC's
    // answer decides: 1, 3, 9 becomes 9, 3, 1.
    put_mp_table({mp_cpu(1, 3), mp_cpu(3, 1)});
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{9, 3, 1})) << "the MP table's boot processor entry is wrong";
}

TEST_F(Smp, MpEntriesWithTheBroadcastIdAreSkipped)
{
    xapic(0);
    put_mp_table({mp_cpu(0, 3), mp_cpu(0xFF, 1), mp_cpu(2, 1), mp_cpu(0xFF, 3)});
    smp_init(true);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 2}));
}

TEST_F(Smp, MalformedMadtThenMpTableLeavesNoDuplicates)
{
    // The MADT yields CPUs 0 and 1 before a bad entry; the MP table names the
    // same CPUs and two more. Each APIC ID must end up exactly once, or the
    // start-up would send a second INIT to a running CPU.
    xapic(0);
    madt(madt_builder().lapic(0).lapic(1).raw({0, 1}).done());
    put_mp_table({mp_cpu(1, 1), mp_cpu(0, 3), mp_cpu(2, 1), mp_cpu(3, 1)});
    smp_init(true);
    // The order is the same whether the MADT's CPUs are kept or the list starts afresh: the MP
    // order 1, 0, 2, 3 also becomes 0, 1, 2, 3 once boot CPU 0 is swapped to the front.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(Smp, MadtWithBadChecksumIsIgnored)
{
    xapic(0);
    auto t = madt_builder().lapic(0).lapic(1).done();
    // Byte 9 of the header is the checksum. The entries themselves stay valid, so only the
    // checksum test can reject this table.
    t[9] ^= 1;
    madt(t);
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
}

TEST_F(Smp, X2apicModeOnlyWhenTheFirmwareEnabledIt)
{
    // x2APIC mode needs the CPUID bit and both bits of 0xC00 in the base MSR: 0x800 alone is an
    // APIC in xAPIC mode, and 0x400 alone does not count.
    struct {
        bool cpuid_bit;
        uint32_t base_bits;
        bool expected;
    } cases[] = {{true, 0xC00, true}, {true, 0x800, false}, {false, 0xC00, false}, {true, 0x400, false}};
    for (auto &c : cases) {
        SetUp();
        if (c.cpuid_bit) cpuid_info.features_ecx |= CPUID_ECX_X2APIC;
        hw_host().msrs[MSR_IA32_APIC_BASE] = LAPIC | c.base_bits;
        smp_init(false);
        EXPECT_EQ(use_x2apic, c.expected) << c.cpuid_bit << " " << c.base_bits;
    }
}

TEST_F(Smp, NoSmpQuirkMeansOneCpu)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).done());
    quirk.flags = QUIRK_NONE | QUIRK_NO_SMP;
    smp_init(true);
    // SetUp() does not reset the quirk flags, so they are put back here, before the checks, to
    // keep them from later tests.
    quirk.flags = QUIRK_NONE;
    EXPECT_EQ(num_available_cpus, 1);
    EXPECT_NE(ap_trampoline_page, 0u);
}

TEST_F(Smp, SmpDisabledResetsTablesButTakesTheTrampolinePage)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).done());
    srat(srat_builder().memory(0, 0, 0x80000000).cpu(0, 0).done());
    // Stale values from an earlier run; smp_init(false) must overwrite them although it reads no
    // tables.
    num_available_cpus = 7;
    num_proximity_domains = 3;
    smp_init(false);
    EXPECT_EQ(num_available_cpus, 1);
    EXPECT_EQ(num_proximity_domains, 0);
    // Low memory ends before page 0x9F, so its last page, 0x9E, is taken and the range shrinks by
    // one. The allocation area starts behind the trampoline's 0x50 bytes.
    EXPECT_EQ(ap_trampoline_page, 0x9Eu);
    EXPECT_EQ(pm_map[0].end, 0x9Eu) << "the page comes off the low heap";
    EXPECT_EQ(smp_alloc_area, phys().at(0x9E000) + 0x50);
}

TEST_F(Smp, NoLowMemoryMeansNoOtherCpus)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).done());
    // Leaves only memory above 1 MiB. A start-up IPI carries an 8-bit page number, so the
    // trampoline cannot be placed there and no other CPU can be started.
    pm_map[0] = {0x100, 0x80000};
    pm_map_size = 1;
    heap_init_for(0x100, 0x200);
    smp_init(true);
    EXPECT_EQ(num_available_cpus, 1);
    EXPECT_EQ(smp_alloc_area, nullptr);
}

TEST_F(Smp, SratAssignsDomains)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).lapic(2).x2apic(0x200).done());
    // Domains are numbered by first appearance, so 7 becomes 0 and 0x01000003 becomes 1. The large
    // number uses the top byte, so an entry reader that drops the upper domain bytes would fail.
    srat(srat_builder()
             .memory(7, 0, 0x80000000)
             .memory(0x01000003, 0x80000000, 0x80000000)
             .memory(7, 0x100000000, 0x100000000)
             .memory(9, 0x200000000, 0x1000, 0)   // disabled
             .cpu(0, 7)
             .cpu(1, 0x01000003)
             .cpu(2, 0x01000003)
             .x2cpu(0x200, 7)
             .done());
    smp_init(true);
    EXPECT_EQ(num_proximity_domains, 2);
    EXPECT_EQ(proximity_domains[0], 7u);
    EXPECT_EQ(proximity_domains[1], 0x01000003u);
    ASSERT_EQ(num_memory_affinity_ranges, 3);
    EXPECT_EQ(memory_affinity_ranges[1].proximity_domain_idx, 1);
    EXPECT_EQ(memory_affinity_ranges[1].start, 0x80000000u);
    EXPECT_EQ(memory_affinity_ranges[1].end, 0x100000000u);
    // The disabled range is not stored; the slot after the last used one holds -1.
    EXPECT_EQ(memory_affinity_ranges[3].proximity_domain_idx, -1);
    // Indexed by CPU number, not by APIC ID: the CPU with APIC ID 0x200 is number 3.
    EXPECT_EQ(std::vector<uint32_t>(cpu_proximity_domain_idx, cpu_proximity_domain_idx + 4),
              (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(smp_get_proximity_domain_idx(2), 1);
}

TEST_F(Smp, SratUnknownApicIdStopsTheCpuPass)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).lapic(2).done());
    // The entry for APIC ID 9 stands between two valid ones. CPU 1 was assigned before it and
    // keeps domain 1; CPU 2 comes after it and stays at 0.
    srat(srat_builder().memory(0, 0, 0x1000).memory(1, 0x1000, 0x1000).cpu(1, 1).cpu(9, 1).cpu(2, 1).done());
    smp_init(true);
    EXPECT_EQ(num_proximity_domains, 2);
    EXPECT_EQ(cpu_proximity_domain_idx[1], 1u);
    EXPECT_EQ(cpu_proximity_domain_idx[2], 0u) << "after the unknown entry nothing is assigned";
}

TEST_F(Smp, SratWrappingRangeKeepsDomainsAndAssignsNoCpu)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).done());
    // 0xFFFFFFFFFFFFF000 + 0x2000 wraps round to 0x1000. Reading stops there: domains 0 and 1
    // stay, domain 3 is not seen, and the CPU entry is never applied.
    srat(srat_builder()
             .memory(0, 0, 0x1000)
             .memory(1, 0x1000, 0x1000)
             .memory(2, 0xFFFFFFFFFFFFF000ull, 0x2000)
             .memory(3, 0x3000, 0x1000)
             .cpu(1, 1)
             .done());
    smp_init(true);
    EXPECT_EQ(num_proximity_domains, 2);
    EXPECT_EQ(cpu_proximity_domain_idx[1], 0u);
}

TEST_F(Smp, SratSkipsEntryTypesOfLaterVersions)
{
    // A generic initiator (type 5, 32 bytes) and an unknown 8-byte entry
    // between the memory and the CPU entries change nothing.
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).done());
    auto b = srat_builder().memory(0, 0, 0x1000).memory(1, 0x1000, 0x1000);
    std::vector<uint8_t> initiator(32, 0);
    initiator[0] = 5;
    initiator[1] = 32;
    initiator[28] = 1;   // enabled
    b.t.insert(b.t.end(), initiator.begin(), initiator.end());
    // Type 0x7F is unknown, but its length byte of 8 is usable, so the walk can step over it to
    // the CPU entry behind.
    b.t.insert(b.t.end(), {0x7F, 8, 0, 0, 0, 0, 0, 0});
    b.cpu(1, 1);
    srat(b.done());
    smp_init(true);
    EXPECT_EQ(num_proximity_domains, 2);
    EXPECT_EQ(num_memory_affinity_ranges, 2);
    EXPECT_EQ(cpu_proximity_domain_idx[1], 1u);
}

TEST_F(Smp, SratKnownEntryWithWrongLengthIsMalformed)
{
    x2apic(0);
    madt(madt_builder().lapic(0).lapic(1).done());
    auto b = srat_builder().memory(0, 0, 0x1000);
    // A known type with the wrong length ends the walk, unlike an unknown type. Domain 1 comes
    // after it and is not counted.
    b.t.insert(b.t.end(), {0, 8, 0, 1, 1, 0, 0, 0});   // CPU affinity must be 16 bytes
    b.memory(1, 0x1000, 0x1000).cpu(1, 1);
    srat(b.done());
    smp_init(true);
    EXPECT_EQ(num_proximity_domains, 1);
    EXPECT_EQ(cpu_proximity_domain_idx[1], 0u);
}

TEST_F(Smp, MyCpuNumber)
{
    x2apic(0x10);
    madt(madt_builder().x2apic(0x10).x2apic(0x20).x2apic(0x30).done());
    smp_init(true);
    EXPECT_EQ(smp_my_cpu_num(), 0);
    // Changing the ID register makes the next call look as if another CPU had made it.
    hw_host().msrs[0x802] = 0x30;
    EXPECT_EQ(smp_my_cpu_num(), 2);
    hw_host().msrs[0x802] = 0x99;
    EXPECT_EQ(smp_my_cpu_num(), 0) << "an unknown APIC ID counts as CPU 0";
    num_available_cpus = 1;
    hw_host().msrs[0x802] = 0x30;
    EXPECT_EQ(smp_my_cpu_num(), 0) << "one CPU: no APIC access needed";
}

TEST_F(Smp, MyCpuNumberWithPagingOffUsesThePhysicalApicAddress)
{
    // The APIC page reached through a mapping that differs from its
    // physical address: with paging off (an arriving CPU in the entry code)
    // only the physical address is valid.
    madt(madt_builder(0x9F000).lapic(0).lapic(1).done());
    lapic = phys().at(0x9F000, 4096);
    // With own ID 1, the list 0, 1 becomes 1, 0: the boot CPU is number 0, and APIC ID 0 belongs
    // to CPU 1.
    put_reg(APIC_REG_ID, 1u << 24);
    smp_init(true);   // boot CPU reads ID 1 through the mapping
    ASSERT_EQ(num_available_cpus, 2);
    ASSERT_NE(apic_mmio, 0x9F000u);
    EXPECT_EQ(smp_my_cpu_num(), 0);
    // The physical ID register answers for the other CPU (APIC ID 0).
    hw_host().mmio_read = [](uintptr_t a, int, uint32_t &v) {
        if (a != 0x9F000 + APIC_REG_ID) return false;
        v = 0;
        return true;
    };
    EXPECT_EQ(smp_my_cpu_num(), 0) << "paging on: still the mapped page";
    hw_host().cr0 &= ~CR0_PG;
    EXPECT_EQ(smp_my_cpu_num(), 1) << "paging off: the physical page";
}

// Real MADTs and SRATs captured by hw-probe (linuxhw/ACPI), checked against
// the independent "iasl -d" listing beside each table.
std::vector<std::string> capture_dirs()
{
    // Stays empty if the directory is missing, so that the tests skip instead of failing.
    std::vector<std::string> out;
    std::string base = refs_dir() + "/acpi/linuxhw";
    DIR *d = opendir(base.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') out.push_back(base + "/" + e->d_name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes each run go through the machines in the same
    // order.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint32_t> expected_cpus(const std::string &dsl)
{
    std::vector<uint32_t> out;
    std::set<uint32_t> seen;
    for (auto &r : read_dsl_subtables(dsl)) {
        uint64_t type = dsl_hex(r, "Subtable Type");
        uint64_t id;
        if (type == 0 && (dsl_hex(r, "Processor Enabled") == 1 || dsl_hex(r, "Runtime Online Capable") == 1)) {
            id = dsl_hex(r, "Local Apic ID");
        } else if (type == 9 && dsl_hex(r, "Processor Enabled") == 1) {
            id = dsl_hex(r, "Processor x2Apic ID");
        } else {
            continue;
        }
        // Keeps the first appearance of each ID in table order and stops adding at 512, the same
        // limit that smp_init has.
        if (seen.insert((uint32_t)id).second && out.size() < 512) out.push_back((uint32_t)id);
    }
    return out;
}

TEST_F(Smp, CapturedMadts)
{
    auto dirs = capture_dirs();
    if (dirs.empty()) GTEST_SKIP() << "refs/acpi/linuxhw not present";
    int checked = 0;
    for (auto &dir : dirs) {
        auto table = read_file(dir + "/apic.dat");
        if (table.empty()) continue;
        auto expected = expected_cpus(dir + "/apic.dsl");
        ASSERT_FALSE(expected.empty()) << dir;
        SetUp();
        // Taking the last listed CPU as boot CPU makes the swap visible: 0, 2, 4, 6 must become 6,
        // 2, 4, 0.
        x2apic(expected.back());   // the boot CPU listed last
        madt(table);
        smp_init(true);
        std::vector<uint32_t> want = expected;
        std::swap(want.front(), want.back());
        EXPECT_EQ(ids(), want) << dir;
        checked++;
    }
    // Directories without a readable MADT are passed over, so without this the test could succeed
    // having checked nothing.
    EXPECT_GT(checked, 0);
}

TEST_F(Smp, CapturedSrats)
{
    auto dirs = capture_dirs();
    int checked = 0, multi_node = 0;
    for (auto &dir : dirs) {
        auto srat_bytes = read_file(dir + "/srat.dat");
        auto madt_bytes = read_file(dir + "/apic.dat");
        if (srat_bytes.empty() || madt_bytes.empty()) continue;
        SetUp();
        auto cpus = expected_cpus(dir + "/apic.dsl");
        // The first listed CPU is the boot CPU, so nothing is swapped and a position in cpus is
        // also the CPU number.
        x2apic(cpus.front());
        madt(madt_bytes);
        srat(srat_bytes);
        smp_init(true);

        // Independent reading of the listing: domains in order of first
        // appearance among enabled memory entries; CPU domains until the
        // first entry naming an unknown CPU or domain.
        auto recs = read_dsl_subtables(dir + "/srat.dsl");
        std::vector<uint32_t> domains;
        for (auto &r : recs) {
            if (dsl_hex(r, "Subtable Type") != 1 || dsl_hex(r, "Enabled") != 1) continue;
            uint32_t d = (uint32_t)dsl_hex(r, "Proximity Domain");
            if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
        }
        ASSERT_EQ(num_proximity_domains, (int)domains.size()) << dir;
        multi_node += num_proximity_domains >= 2;
        for (size_t i = 0; i < domains.size(); i++) EXPECT_EQ(proximity_domains[i], domains[i]) << dir;

        // CPUs that no entry names are expected in domain index 0.
        std::vector<uint32_t> want(cpus.size(), 0);
        for (auto &r : recs) {
            uint64_t type = dsl_hex(r, "Subtable Type");
            uint32_t apic, dom;
            if (type == 0 && dsl_hex(r, "Enabled") == 1) {
                apic = (uint32_t)dsl_hex(r, "Apic ID");
                dom = (uint32_t)(dsl_hex(r, "Proximity Domain Low(8)") | dsl_hex(r, "Proximity Domain High(24)") << 8);
            } else if (type == 2 && dsl_hex(r, "Enabled") == 1) {
                apic = (uint32_t)dsl_hex(r, "Apic ID");
                dom = (uint32_t)dsl_hex(r, "Proximity Domain");
            } else {
                continue;
            }
            auto c = std::find(cpus.begin(), cpus.end(), apic);
            auto d = std::find(domains.begin(), domains.end(), dom);
            // Leaves the loop instead of skipping the entry: assignments made so far stay, later
            // ones are not made, as in SratUnknownApicIdStopsTheCpuPass.
            if (c == cpus.end() || d == domains.end()) break;
            want[c - cpus.begin()] = (uint32_t)(d - domains.begin());
        }
        EXPECT_EQ(std::vector<uint32_t>(cpu_proximity_domain_idx, cpu_proximity_domain_idx + cpus.size()), want)
            << dir;
        checked++;
    }
    if (checked == 0) GTEST_SKIP() << "no captured SRAT with a MADT";
    EXPECT_GE(multi_node, 3) << "the captures include several multi-node machines";
}

// ---- start-up -------------------------------------------------------------

struct ipi {
    // One recorded IPI: destination APIC ID, low half of the command register, and the fake TSC at
    // the time of sending, from which the delays are measured.
    uint32_t dest, icr;
    uint64_t tsc;
};

// Adds the other side of the start-up to Smp. After smp_init a test calls script_x2apic() or
// script_xapic(), which pass each command write to on_ipi(); that records it and plays the CPU's
// arrival by setting cpu_state, which smp_start waits for.
class SmpStart : public Smp {
protected:
    std::vector<ipi> sent;
    std::vector<uint32_t> esr_writes;
    std::set<uint32_t> never_arrive;
    // What reads of the error status register return; 0 means no error.
    uint32_t esr_value = 0;
    // When set, the command register reads as busy for ever, as if no IPI were ever accepted.
    bool icr_stuck = false;
    std::map<uint32_t, int> sipis;

    // Does not clear sent or sipis, so a test that calls this a second time has to do that itself.
    void SetUp() override
    {
        Smp::SetUp();
        clks_per_msec = 1000000;   // 1 GHz
        // Each TSC read moves the clock on by 500 ticks, 0.5 us at this rate, so waits end without
        // real time passing.
        hw_host().tsc_step = 500;
    }

    // A CPU "arrives" once it has had its second start-up IPI.
    void on_ipi(uint32_t dest, uint32_t icr)
    {
        sent.push_back({dest, icr, hw_host().tsc});
        // Bits 8 to 10 are the delivery mode: 0x600 gives 6, start-up, and 0xC500 gives 5, INIT.
        // The mode is tested first so that only start-up IPIs are counted.
        if (((icr >> 8) & 7) == APIC_DELIVERY_STARTUP && ++sipis[dest] == 2 && !never_arrive.count(dest)) {
            for (int i = 0; i < num_available_cpus; i++) {
                if (cpu_apic_id[i] == dest) cpu_state[i] = CPU_STATE_RUNNING;
            }
        }
    }

    void script_x2apic()
    {
        hw_host().msr_write = [this](uint32_t msr, uint64_t v) {
            // MSR 0x830 takes the whole command in one 64-bit write, with the destination in the
            // upper half. 0x828 is the error status register.
            if (msr == 0x830) on_ipi((uint32_t)(v >> 32), (uint32_t)v);
            if (msr == 0x828) esr_writes.push_back((uint32_t)v);
        };
        hw_host().msr_read = [this](uint32_t msr, uint64_t &v) {
            if (msr == 0x828) { v = esr_value; return true; }
            if (msr == 0x830) { v = icr_stuck ? APIC_ICR_BUSY : 0; return true; }
            return false;
        };
    }

    void script_xapic()
    {
        hw_host().mmio_write = [this](uintptr_t a, int, uint32_t v) {
            // Writing the low half is what sends the IPI, so the destination is read from the high
            // half at this moment. If the code wrote the low half first, the recorded destination
            // would be stale.
            if (a == (uintptr_t)lapic + APIC_REG_ICR_LO) {
                uint32_t hi;
                memcpy(&hi, lapic + APIC_REG_ICR_HI, 4);
                on_ipi(hi >> 24, v);
            }
            if (a == (uintptr_t)lapic + APIC_REG_ESR) esr_writes.push_back(v);
        };
        hw_host().mmio_read = [this](uintptr_t a, int, uint32_t &v) {
            if (a == (uintptr_t)lapic + APIC_REG_ESR) { v = esr_value; return true; }
            if (a == (uintptr_t)lapic + APIC_REG_ICR_LO) { v = icr_stuck ? APIC_ICR_BUSY : 0; return true; }
            return false;
        };
    }

    std::vector<uint32_t> icrs_for(uint32_t dest)
    {
        std::vector<uint32_t> out;
        for (auto &s : sent) if (s.dest == dest) out.push_back(s.icr);
        return out;
    }
};

TEST_F(SmpStart, X2apicInitSipiSipi)
{
    x2apic(0);
    madt(madt_builder().x2apic(0).x2apic(0x101).x2apic(0x102).done());
    smp_init(true);
    script_x2apic();
    cpu_state[2] = CPU_STATE_DISABLED;

    // The result is 0 on success, otherwise the number of the CPU that failed, as the failure
    // tests below expect.
    EXPECT_EQ(smp_start(cpu_state), 0);
    EXPECT_EQ(cpu_state[0], CPU_STATE_RUNNING);
    // The vector is the page number of the trampoline: page 0x9E gives the command 0x069E, and the
    // CPU begins at 0x9E000.
    uint32_t vector = ap_trampoline_page & 0xFF;
    EXPECT_EQ(icrs_for(0x101), (std::vector<uint32_t>{0xC500, 0x8500, 0x0600 | vector, 0x0600 | vector}));
    EXPECT_TRUE(icrs_for(0x102).empty()) << "a disabled CPU is never started";
    EXPECT_FALSE(esr_writes.empty()) << "the ESR is cleared before it is read";
    for (uint32_t w : esr_writes) EXPECT_EQ(w, 0u);

    // The copied trampoline: code, far-jump target, GDT base, entry address.
    uint8_t *page = phys().at(ap_trampoline_page << 12, 0x50);
    // Only the first bytes are compared with the original, since fields further on are filled in
    // after copying and are checked one by one below.
    EXPECT_EQ(memcmp(page, ap_trampoline, 5), 0);
    uint32_t f;
    memcpy(&f, page + 0x3C, 4);
    EXPECT_EQ(f, (uint32_t)(uintptr_t)startup);
    memcpy(&f, page + 0x48, 4);
    EXPECT_EQ(f, (uint32_t)(uintptr_t)gdt);
    memcpy(&f, page + 0x4C, 4);
    EXPECT_EQ(f, (uint32_t)(uintptr_t)startup);
}

TEST_F(SmpStart, XapicWritesDestinationBeforeCommand)
{
    xapic(0);
    madt(madt_builder().lapic(0).lapic(7).done());
    smp_init(true);
    script_xapic();
    EXPECT_EQ(smp_start(cpu_state), 0);
    // INIT, its de-assert and two start-up IPIs. They are recorded under ID 7 only if the
    // destination was written before each command.
    EXPECT_EQ(icrs_for(7).size(), 4u);
}

TEST_F(SmpStart, DelaysFollowTheProcessor)
{
    // The family is in bits 8 to 11 of the version; if it is 15, bits 20 to 27 are added. So
    // 0x00A20F10 is family 25 and 0x00000F29 is family 15. Family 6 alone does not decide: it gets
    // short delays in the first row but long ones in the last two.
    struct {
        char vendor0, vendor7;
        uint32_t version;
        bool long_delays;
    } cases[] = {{'G', 'I', 0x000906EA, false}, {'A', 'c', 0x00A20F10, false}, {'G', 'I', 0x00000F29, true},
                 {'A', 'c', 0x00000630, true},  {'C', 'H', 0x000006F2, true}};
    for (auto &c : cases) {
        SetUp();
        sent.clear();
        // Without this the counts would go on from the last case to 3 and 4, never equal 2 again,
        // and the CPU would never arrive.
        sipis.clear();
        x2apic(0);
        madt(madt_builder().x2apic(0).x2apic(1).done());
        smp_init(true);
        script_x2apic();
        // Set after smp_init, so the delays have to be chosen from cpuid_info when smp_start runs.
        cpuid_info.vendor_id[0] = c.vendor0;
        cpuid_info.vendor_id[7] = c.vendor7;
        cpuid_info.version = c.version;
        ASSERT_EQ(smp_start(cpu_state), 0);
        ASSERT_EQ(sent.size(), 4u);
        // The gap between INIT and its de-assert, in whole milliseconds; the next line takes the
        // gap between the two start-up IPIs in microseconds.
        uint64_t init_gap_ms = (sent[1].tsc - sent[0].tsc) / clks_per_msec;
        uint64_t sipi_gap_us = (sent[3].tsc - sent[2].tsc) * 1000 / clks_per_msec;
        if (c.long_delays) {
            EXPECT_GE(init_gap_ms, 10u) << std::hex << c.version;
            EXPECT_GE(sipi_gap_us, 500u) << std::hex << c.version;
        } else {
            EXPECT_LT(init_gap_ms, 1u) << std::hex << c.version;
            EXPECT_LT(sipi_gap_us, 100u) << std::hex << c.version;
        }
    }
}

TEST_F(SmpStart, IcrNeverIdleFailsThatCpu)
{
    x2apic(0);
    madt(madt_builder().x2apic(0).x2apic(1).x2apic(2).done());
    smp_init(true);
    script_x2apic();
    icr_stuck = true;
    // CPU 1 fails at its first IPI and smp_start returns at once, so CPU 2 gets nothing.
    EXPECT_EQ(smp_start(cpu_state), 1);
    EXPECT_EQ(sent.size(), 1u) << "start-up ends at the INIT that was not accepted";
}

TEST_F(SmpStart, SendErrorFailsThatCpuButReceiveAcceptErrorDoesNot)
{
    x2apic(0);
    madt(madt_builder().x2apic(0).x2apic(1).done());
    smp_init(true);
    script_x2apic();
    esr_value = 0x10;   // receive accept error only
    EXPECT_EQ(smp_start(cpu_state), 0);

    SetUp();
    x2apic(0);
    madt(madt_builder().x2apic(0).x2apic(1).done());
    smp_init(true);
    script_x2apic();
    sent.clear();
    sipis.clear();
    esr_value = 0x40;   // send illegal vector
    EXPECT_EQ(smp_start(cpu_state), 1);
}

TEST_F(SmpStart, CpuThatNeverArrivesIsReported)
{
    x2apic(0);
    madt(madt_builder().x2apic(0).x2apic(1).x2apic(2).x2apic(3).done());
    smp_init(true);
    script_x2apic();
    never_arrive = {2};
    hw_host().tsc_step = 100000;   // 100 us per read: the 10 s wait passes quickly
    // CPU 2 is sent its IPIs but its state never changes to running, so the wait runs out and its
    // number is returned.
    EXPECT_EQ(smp_start(cpu_state), 2);
    EXPECT_EQ(icrs_for(3).size(), 4u) << "all CPUs are started before the wait";
}

TEST_F(SmpStart, OneCpuStartsNothing)
{
    x2apic(0);
    // No tables were added, so only the boot CPU is known. It must still be marked as running.
    smp_init(true);
    script_x2apic();
    EXPECT_EQ(smp_start(cpu_state), 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(cpu_state[0], CPU_STATE_RUNNING);
}

TEST_F(SmpStart, NmiGoesToTheCpusApic)
{
    x2apic(0);
    madt(madt_builder().x2apic(0).x2apic(0x44).done());
    smp_init(true);
    script_x2apic();
    // The argument is a CPU number, which has to be turned into the APIC ID: CPU 1 is 0x44 here.
    smp_send_nmi(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dest, 0x44u);
    EXPECT_EQ(sent[0].icr, 0x400u);
}

TEST_F(SmpStart, XapicNmi)
{
    xapic(0);
    madt(madt_builder().lapic(0).lapic(9).done());
    smp_init(true);
    script_xapic();
    smp_send_nmi(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dest, 9u);
    // Delivery mode 4 in bits 8 to 10 is NMI; the vector bits stay 0.
    EXPECT_EQ(sent[0].icr, 0x400u);
}

// A previous IPI that never leaves the ICR holds the waker up for a bounded
// time only; the NMI is sent all the same.
TEST_F(SmpStart, NmiAfterAStuckIcrIsSentAfterABoundedWait)
{
    xapic(0);
    madt(madt_builder().lapic(0).lapic(9).done());
    smp_init(true);
    script_xapic();
    icr_stuck = true;
    uint64_t t0 = hw_host().tsc;
    smp_send_nmi(1);
    // Elapsed fake time in microseconds: ticks * 1000 / 1000000 at 1 GHz. The limits below ask for
    // a wait of at least 10 ms that ends before 11 ms.
    uint64_t waited_us = (hw_host().tsc - t0) * 1000 / clks_per_msec;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].icr, 0x400u);
    EXPECT_GE(waited_us, 10000u);
    EXPECT_LT(waited_us, 11000u);
}

}  // namespace
