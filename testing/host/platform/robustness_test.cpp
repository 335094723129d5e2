// Random and corrupted firmware tables: the parsers must keep their
// invariants and never read outside a table (run under KV_SANITIZE to see
// stray reads; the fake physical memory ends exactly where a table ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fakes.h"
#include "hwinfo/cpuid.h"
#include "lib/cpuid_bits.h"
#include "platform/acpi.h"
#include "platform/heap.h"
#include "platform/pmem.h"
#include "platform/smp.h"

namespace {

// A linear congruential generator with fixed seeds, so a failing iteration comes back on every
// run. The product wraps modulo 2^64, and next returns the upper 31 bits, so its bit 31 is always
// clear.
struct rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33);
    }
    // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero.
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// A table with a sound header and checksum and a body of random entries,
// mostly of the types the parser knows, with random lengths and fields.
std::vector<uint8_t> random_table(rng &r, const char *sig, size_t header, const std::vector<uint8_t> &types)
{
    std::vector<uint8_t> t = acpi_header(sig, 3);
    t.resize(header, 0);
    int entries = (int)r.below(40);
    for (int i = 0; i < entries; i++) {
        uint8_t type = r.below(4) ? types[r.below((uint32_t)types.size())] : (uint8_t)r.next();
        static const uint8_t good_len[] = {8, 16, 12, 40, 24};
        // The length is drawn without regard to the type, so the two often disagree. One time in
        // five it is anything from 0 to 47.
        uint8_t len = r.below(5) ? good_len[r.below(5)] : (uint8_t)r.below(48);
        size_t o = t.size();
        // Type and length bytes are present even when the length says 0 or 1. A parser that steps
        // by such a length would stand still or land inside the entry.
        t.resize(o + std::max<uint8_t>(len, 2), 0);
        t[o] = type;
        t[o + 1] = len;
        // Two bytes in three are 0 to 3, so IDs repeat and flags are often set.
        for (size_t k = o + 2; k < t.size(); k++) t[k] = r.below(3) ? (uint8_t)r.below(4) : (uint8_t)r.next();
    }
    if (r.below(8) == 0 && t.size() > header) t.resize(t.size() - 1 - r.below(3));   // cut short
    // Must come after the last change to the bytes: a bad checksum could get the table rejected
    // before its entries are parsed.
    acpi_finish(t);
    return t;
}

class Robustness : public ::testing::Test {
protected:
    void SetUp() override
    {
        hw_host_reset();
        phys().clear();
        phys().add(0, 0x100000);
        cpuid_info = {};
        cpuid_info.features_ecx = CPUID_ECX_X2APIC;
        // Bits 10 and 11 are set: the APIC is on and in x2APIC mode, so its ID comes from MSR
        // 0x802.
        hw_host().msrs[MSR_IA32_APIC_BASE] = 0xFEE00C00;
        acpi_config = {};
        pm_map[0] = {0, 0x9F};
        pm_map_size = 1;
        heap_init_for(0x100, 0x200);
    }
};

TEST_F(Robustness, RandomMadtAndSrat)
{
    rng r{42};
    for (int iter = 0; iter < 3000; iter++) {
        SetUp();
        // Boot CPU IDs 0 to 3 share the range of the small table bytes, so the MADT may list this
        // CPU late, twice or not at all.
        hw_host().msrs[0x802] = r.below(4);
        auto madt = random_table(r, "APIC", 44, {0, 9, 5, 1, 2, 4});
        auto srat = random_table(r, "SRAT", 48, {0, 1, 2});
        phys().add(0x7F000000, madt);
        phys().add(0x7F100000, srat);
        acpi_config.madt_addr = 0x7F000000;
        acpi_config.srat_addr = 0x7F100000;
        smp_init(true);

        ASSERT_GE(num_available_cpus, 1);
        ASSERT_LE(num_available_cpus, MAX_CPUS);
        std::set<uint32_t> ids(cpu_apic_id, cpu_apic_id + num_available_cpus);
        ASSERT_EQ(ids.size(), (size_t)num_available_cpus) << "iteration " << iter;
        ASSERT_EQ(cpu_apic_id[0], (uint32_t)hw_host().msrs[0x802]) << "the boot CPU is number 0";
        ASSERT_LE(num_proximity_domains, MAX_PROXIMITY_DOMAINS);
        for (int i = 0; i < num_available_cpus; i++) {
            // Index 0 is also valid when no proximity domain was found.
            ASSERT_TRUE(cpu_proximity_domain_idx[i] == 0 || (int)cpu_proximity_domain_idx[i] < num_proximity_domains);
        }
        for (int i = 0; i < num_memory_affinity_ranges; i++) {
            ASSERT_LT(memory_affinity_ranges[i].proximity_domain_idx, num_proximity_domains);
            ASSERT_LE(memory_affinity_ranges[i].start, memory_affinity_ranges[i].end);
        }
    }
}

TEST_F(Robustness, RandomE820Tables)
{
    rng r{7};
    std::vector<e820_entry> t(128);
    for (int iter = 0; iter < 2000; iter++) {
        // 0 to 128 records, so both the empty and the full table occur.
        int n = (int)r.below(129);
        for (int i = 0; i < n; i++) {
            uint64_t a = (uint64_t)r.below(1u << 20) << r.below(24);
            uint64_t s = (uint64_t)r.below(1u << 20) << r.below(24);
            if (r.below(50) == 0) s = ~0ull - r.below(100);   // wraps
            t[i] = {a, s, r.below(8)};
        }
        pmem_build(t.data(), n);
        ASSERT_LE(pm_map_size, MAX_MEM_SEGMENTS);
        uint64_t total = 0;
        for (int i = 0; i < pm_map_size; i++) {
            ASSERT_LT(pm_map[i].start, pm_map[i].end) << iter;
            // Strictly greater: segments that touch must have been joined.
            if (i) ASSERT_GT(pm_map[i].start, pm_map[i - 1].end) << iter;
            total += pm_map[i].end - pm_map[i].start;
        }
        ASSERT_EQ(total, num_pm_pages);
    }
}

TEST_F(Robustness, RandomRootTables)
{
    // Random RSDT/XSDT entries pointing into and beyond the fake memory.
    rng r{99};
    for (int iter = 0; iter < 500; iter++) {
        SetUp();
        boot_params bp{};
        boot_params_addr = (uintptr_t)&bp;
        bool xsdt = r.below(2);
        auto root = acpi_header(xsdt ? "XSDT" : "RSDT", 1);
        int n = (int)r.below(20);
        for (int i = 0; i < n; i++) {
            // Two in three entries point into the junk block. The rest are random, half of them
            // shifted into the upper 32 bits; an RSDT entry keeps only the lower half, which is
            // then 0.
            uint64_t e = r.below(3) ? 0x7E000000 + r.below(0x3000) : ((uint64_t)r.next() << (r.below(2) * 32));
            if (xsdt) append64(root, e); else append32(root, (uint32_t)e);
        }
        if (r.below(4) == 0) root.push_back((uint8_t)r.next());   // a partial entry
        acpi_finish(root);
        phys().add(0x7D000000, root);
        std::vector<uint8_t> junk(0x3000);
        for (auto &b : junk) b = (uint8_t)r.next();
        memcpy(junk.data() + 0x100, "APIC", 4);
        // 32 bytes is less than the 36-byte ACPI table header.
        memcpy(junk.data() + 0x800, "FACP\x20\x00\x00\x00", 8);   // FADT claiming 32 bytes
        phys().add(0x7E000000, junk);
        std::vector<uint8_t> rsdp(36, 0);
        memcpy(rsdp.data(), "RSD PTR ", 8);
        rsdp[15] = xsdt ? 2 : 0;
        // Both the RSDT field at 16 and the XSDT field at 24 name the same table; the revision in
        // byte 15 tells which kind it is.
        put32(rsdp, 16, 0x7D000000);
        put32(rsdp, 20, 36);
        put64(rsdp, 24, 0x7D000000);
        // The first checksum covers 20 bytes and the second all 36, including the first checksum
        // at byte 8. Hence byte 8 is settled before the second sum starts.
        uint8_t sum = 0;
        for (int i = 0; i < 20; i++) sum = (uint8_t)(sum + rsdp[i]);
        rsdp[8] = (uint8_t)-sum;
        sum = 0;
        for (uint8_t b : rsdp) sum = (uint8_t)(sum + b);
        rsdp[32] = (uint8_t)-sum;
        // 0xE0000 starts the BIOS area that is searched for the RSDP on 16-byte boundaries.
        memcpy(phys().at(0xE0000, 36), rsdp.data(), 36);
        acpi_init();
        ASSERT_EQ(acpi_config.rsdp_addr, 0xE0000u);
        // Random entries may lead nowhere, so a missing MADT is fine, but an accepted one must
        // carry the signature.
        if (acpi_config.madt_addr) ASSERT_EQ(acpi_read32(phys().at(acpi_config.madt_addr, 4)), ACPI_SIG_MADT);
    }
}

}  // namespace
