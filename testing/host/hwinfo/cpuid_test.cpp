// CPU identification over CPUID leaves of real processor families.
//
// The leaf values are written from each part's documented identification,
// topology and cache geometry (Intel SDM / AMD PPR encodings), reduced to
// the leaves this code reads; they are not byte-for-byte dumps. Where a
// value is a classic published dump it says so.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "config/options.h"
#include "hwinfo/cpuid.h"
#include "hwinfo/memctrl.h"
#include "lib/cpuid_bits.h"
#include "support/hw_host.h"

namespace {

struct cpu_leaves {
    void set(uint32_t leaf, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        hw_host().cpuid[{leaf, sub}] = {a, b, c, d};
    }
    void vendor(const char *v, uint32_t max_leaf)
    {
        uint32_t r[3];
        memcpy(r, v, 12);
        set(0, 0, max_leaf, r[0], r[2], r[1]);
    }
    void brand(const std::string &text)
    {
        char b[48] = {};
        memcpy(b, text.data(), std::min<size_t>(48, text.size()));
        for (uint32_t i = 0; i < 3; i++) {
            uint32_t r[4];
            memcpy(r, b + 16 * i, 16);
            set(0x80000002 + i, 0, r[0], r[1], r[2], r[3]);
        }
    }
    // Leaf 4 entry: type 1 data, 2 instruction, 3 unified.
    void cache(uint32_t sub, uint32_t type, uint32_t level, uint32_t ways, uint32_t sets, uint32_t cores_minus_1 = 0)
    {
        set(4, sub, type | level << 5 | cores_minus_1 << 26, (ways - 1) << 22 | 63, sets - 1, 0);
    }
};

class Cpuid : public ::testing::Test {
protected:
    cpu_leaves c;
    void SetUp() override
    {
        hw_host_reset();
        cpuid_info = {};
        l1_cache = l2_cache = l3_cache = 0;
        cpu_model = "";
        imc.family = 0;
        enable_temp_cpu = true;
    }
    // The start-up steps that read CPUID, in their order; the memory
    // controller's set-up records the family code.
    void identify()
    {
        cpuid_init();
        cpuinfo_init();
        memctrl_init();
    }
};

TEST_F(Cpuid, AlderLakeHybrid)
{
    // Core i9-12900K (family 6 model 0x97), read on a P-core: 8 P-cores with
    // two threads and 8 E-cores, 24 logical processors.
    c.vendor("GenuineIntel", 0x20);
    c.set(1, 0, 0x00090672, 0x00800800, 0x7FFAFBFF, 0xBFEBFBFF);
    c.set(6, 0, 0x00DFCFF7, 0, 0, 0);
    c.set(7, 0, 2, 0x239CA7EB, 0x98C027AC, 0xFC1CC410);   // EDX bit 15: hybrid
    c.cache(0, 1, 1, 12, 64, 63);     // 48 KiB L1 data
    c.cache(1, 2, 1, 8, 64, 63);      // 32 KiB L1 instruction (not counted)
    c.cache(2, 3, 2, 10, 2048, 63);   // 1.25 MiB L2
    c.cache(3, 3, 3, 12, 40960, 63);  // 30 MiB L3
    c.set(0xB, 0, 1, 2, 0x100, 0);
    c.set(0xB, 1, 7, 24, 0x201, 0);
    c.set(0x1A, 0, 0x40000001, 0, 0, 0);
    c.set(0x80000000, 0, 0x80000008, 0, 0, 0);
    c.set(0x80000001, 0, 0, 0, 0x121, 0x2C100800);
    c.brand("12th Gen Intel(R) Core(TM) i9-12900K");
    identify();

    EXPECT_STREQ(cpuid_info.vendor_id, "GenuineIntel");
    EXPECT_EQ(cpu_base_family(), 6u);
    EXPECT_EQ(cpu_ext_model() << 4 | cpu_base_model(), 0x97u);
    EXPECT_EQ(cpuid_info.is_hybrid, 1);
    EXPECT_EQ(cpuid_info.pcore_count, 1);
    EXPECT_EQ(cpuid_info.ecore_count, 0);
    EXPECT_EQ(cpuid_info.thread_count, 24);
    EXPECT_EQ(cpuid_info.threads_per_core, 2);
    EXPECT_EQ(cpuid_info.core_count, 12);
    EXPECT_EQ(l1_cache, 48);
    EXPECT_EQ(l2_cache, 1280);
    EXPECT_EQ(l3_cache, 30720);
    EXPECT_STREQ(cpu_model, "12th Gen Intel(R) Core(TM) i9-12900K");
    EXPECT_EQ(imc.family, 0x1100);
    EXPECT_TRUE(enable_temp_cpu);
    EXPECT_EQ(get_ap_hybrid_type(), HYBRID_PCORE);
    c.set(0x1A, 0, 0x20000001, 0, 0, 0);
    EXPECT_EQ(get_ap_hybrid_type(), HYBRID_ECORE);
    c.set(0x1A, 0, 0, 0, 0, 0);
    EXPECT_EQ(get_ap_hybrid_type(), HYBRID_UNKNOWN);
}

TEST_F(Cpuid, NehalemLeafB)
{
    // Core i7-920 (family 6 model 0x1A): SMT 2, 8 logical processors.
    c.vendor("GenuineIntel", 0xB);
    c.set(1, 0, 0x000106A5, 0x00100800, 0x0098E3BD, 0xBFEBFBFF);
    c.set(7, 0, 0, 0, 0, 0);
    c.set(0xB, 0, 1, 2, 0x100, 0);
    c.set(0xB, 1, 4, 8, 0x201, 0);
    c.cache(0, 1, 1, 8, 64, 7);
    c.cache(1, 2, 1, 4, 128, 7);
    c.cache(2, 3, 2, 8, 512, 7);
    c.cache(3, 3, 3, 16, 8192, 7);
    c.set(0x80000000, 0, 0x80000008, 0, 0, 0);
    c.brand("Intel(R) Core(TM) i7 CPU         920  @ 2.67GHz");
    identify();
    EXPECT_EQ(cpuid_info.core_count, 4);
    EXPECT_EQ(cpuid_info.thread_count, 8);
    EXPECT_EQ(cpuid_info.is_hybrid, 0);
    EXPECT_EQ(cpuid_info.pcore_count, -1);
    EXPECT_EQ(l1_cache, 32);
    EXPECT_EQ(l2_cache, 256);
    EXPECT_EQ(l3_cache, 8192);
    EXPECT_EQ(imc.family, 0x2010);
}

TEST_F(Cpuid, SmtTwoWithSixteenLogical)
{
    c.vendor("GenuineIntel", 0x16);
    c.set(1, 0, 0x000906EA, 0x00100800, 0, 0x1FEBFBFF | (1u << 28));
    c.set(0xB, 0, 1, 2, 0x100, 0);
    c.set(0xB, 1, 4, 16, 0x201, 0);
    cpuid_init();
    EXPECT_EQ(cpuid_info.core_count, 8);
    EXPECT_EQ(cpuid_info.thread_count, 16);
}

TEST_F(Cpuid, Core2DuoLeaf4)
{
    // Core 2 Duo E8400 (family 6 model 0x17): no leaf 0xB topology, two
    // cores, HTT set with two logical processors, so no second thread.
    c.vendor("GenuineIntel", 0xD);
    c.set(1, 0, 0x0001067A, 0x00020800, 0x0408E3FD, 0xBFEBFBFF);
    c.cache(0, 1, 1, 8, 64, 1);
    c.cache(1, 2, 1, 8, 64, 1);
    c.cache(2, 3, 2, 24, 4096, 1);
    c.set(0x80000000, 0, 0x80000008, 0, 0, 0);
    c.brand("Intel(R) Core(TM)2 Duo CPU     E8400  @ 3.00GHz");
    identify();
    EXPECT_EQ(cpuid_info.core_count, 2);
    EXPECT_EQ(cpuid_info.thread_count, 2);
    EXPECT_FALSE(cpuid_info.features_edx & CPUID_EDX_HTT);
    EXPECT_EQ(l1_cache, 32);
    EXPECT_EQ(l2_cache, 6144);
    EXPECT_EQ(l3_cache, 0);
    EXPECT_EQ(imc.family, 0) << "no integrated memory controller";
}

TEST_F(Cpuid, Leaf4CoresWithHyperThreading)
{
    // No leaf 0xB, leaf 4 says 4 cores, leaf 1 says 8 logical with HTT.
    c.vendor("GenuineIntel", 0xA);
    c.set(1, 0, 0x000106E5, 0x00080800, 0, 0xBFEBFBFF);
    c.cache(0, 1, 1, 8, 64, 3);
    cpuid_init();
    EXPECT_EQ(cpuid_info.core_count, 4);
    EXPECT_EQ(cpuid_info.thread_count, 8);
    EXPECT_TRUE(cpuid_info.features_edx & CPUID_EDX_HTT);
}

TEST_F(Cpuid, HttWithOneLogicalProcessorIsCleared)
{
    c.vendor("GenuineIntel", 0x2);
    c.set(1, 0, 0x00000F29, 0x00010800, 0, 0xBFEBFBFF);
    cpuid_init();
    EXPECT_FALSE(cpuid_info.features_edx & CPUID_EDX_HTT);
    EXPECT_EQ(cpuid_info.thread_count, -1);
}

TEST_F(Cpuid, Zen3)
{
    // Ryzen 9 5950X (family 0x19 model 0x21): 16 cores, SMT, 64 MiB L3.
    c.vendor("AuthenticAMD", 0x10);
    c.set(1, 0, 0x00A20F10, 0x00200800, 0x7ED8320B, 0x178BFBFF);
    c.set(7, 0, 0, 0x219C97A9, 0x0040068C, 0x00000010);
    c.set(0x80000000, 0, 0x80000023, 0, 0, 0);
    c.set(0x80000001, 0, 0x00A20F10, 0x20000000, 0x75C237FF, 0x2FD3FBFF);
    c.set(0x80000005, 0, 0xFF40FF40, 0xFF40FF40, 0x20080140, 0x20080140);
    c.set(0x80000006, 0, 0x48002200, 0x68004200, 0x02006140, 0x02009140);
    c.set(0x80000008, 0, 0x00003030, 0x111EF657, 0x0000501F, 0);
    c.set(0x8000001E, 0, 0, 0x00000100, 0, 0);
    c.brand("AMD Ryzen 9 5950X 16-Core Processor             ");
    identify();
    EXPECT_EQ(cpuid_info.thread_count, 32);
    EXPECT_EQ(cpuid_info.threads_per_core, 2);
    EXPECT_EQ(cpuid_info.core_count, 16);
    EXPECT_EQ(l1_cache, 32);
    EXPECT_EQ(l2_cache, 512);
    EXPECT_EQ(l3_cache, 65536);
    EXPECT_EQ(imc.family, 0x8080);
    EXPECT_EQ(strncmp(cpu_model, "AMD Ryzen 9 5950X 16-Core Processor", 35), 0);
}

TEST_F(Cpuid, AmdTopologyEdgeCase)
{
    // 0x8000001E EBX bits 9:8 = 1 and 0x80000008 ECX = 15: 16 threads, 8 cores.
    c.vendor("AuthenticAMD", 0x10);
    c.set(1, 0, 0x00800F11, 0x00100800, 0, 0x178BFBFF);
    c.set(0x80000000, 0, 0x8000001F, 0, 0, 0);
    c.set(0x80000008, 0, 0, 0, 15, 0);
    c.set(0x8000001E, 0, 0, 0x100, 0, 0);
    cpuid_init();
    EXPECT_EQ(cpuid_info.thread_count, 16);
    EXPECT_EQ(cpuid_info.core_count, 8);
}

TEST_F(Cpuid, AmdWithoutLeaf1EUsesFamilyForSmt)
{
    // Family 0x15 (Bulldozer modules, extended family 6): HTT and no 0x8000001E.
    c.vendor("AuthenticAMD", 0xD);
    c.set(1, 0, 0x00600F20, 0x00080800, 0, 0x178BFBFF);
    c.set(0x80000000, 0, 0x8000001B, 0, 0, 0);
    c.set(0x80000008, 0, 0, 0, 7, 0);
    cpuid_init();
    EXPECT_EQ(cpuid_info.thread_count, 8);
    EXPECT_EQ(cpuid_info.threads_per_core, 1);
    EXPECT_EQ(cpuid_info.core_count, 8);
    EXPECT_FALSE(cpuid_info.features_edx & CPUID_EDX_HTT);
}

TEST_F(Cpuid, BrandLeadingSpacesRemoved)
{
    // Pentium 4 parts pad their brand text on the left.
    c.vendor("GenuineIntel", 0x2);
    c.set(1, 0, 0x00000F27, 0x00010809, 0, 0x3FEBFBFF);
    c.set(0x80000000, 0, 0x80000004, 0, 0, 0);
    c.brand("   Intel(R) Pentium(R) 4 CPU 2.40GHz");
    cpuid_init();
    EXPECT_STREQ(cpuid_info.brand_id, "Intel(R) Pentium(R) 4 CPU 2.40GHz");
    for (int i = (int)strlen(cpuid_info.brand_id); i < 49; i++) EXPECT_EQ(cpuid_info.brand_id[i], 0) << i;
}

TEST_F(Cpuid, PentiumIIILeaf2Descriptors)
{
    // Pentium III Coppermine: the classic leaf 2 value 03020101 / 0C040882
    // (TLBs, 16 KiB L1 instruction and data, 256 KiB L2); no brand text.
    c.vendor("GenuineIntel", 0x3);
    c.set(1, 0, 0x00000683, 0, 0, 0x0383FBFF);
    c.set(2, 0, 0x03020101, 0, 0, 0x0C040882);
    identify();
    EXPECT_EQ(l1_cache, 32);
    EXPECT_EQ(l2_cache, 256);
    EXPECT_STREQ(cpu_model, "Intel Pentium III");
}

struct legacy_case {
    const char *vendor;
    uint32_t version;
    uint32_t leaf2_edx;   // 0: no leaf 2
    const char *name;
    int l1, l2;
};

class CpuidLegacy : public Cpuid, public ::testing::WithParamInterface<legacy_case> {};

TEST_P(CpuidLegacy, NameAndCaches)
{
    const legacy_case &p = GetParam();
    c.vendor(p.vendor, p.leaf2_edx ? 2 : 1);
    c.set(1, 0, p.version, 0, 0, 0x0183F9FF);
    if (p.leaf2_edx) c.set(2, 0, 0x00000001, 0, 0, p.leaf2_edx);
    identify();
    EXPECT_STREQ(cpu_model, p.name);
    EXPECT_EQ(l1_cache, p.l1);
    EXPECT_EQ(l2_cache, p.l2);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CpuidLegacy,
    ::testing::Values(legacy_case{"GenuineIntel", 0x0521, 0, "Intel Pentium", 8, 0},
                      legacy_case{"GenuineIntel", 0x0543, 0, "Intel Pentium MMX", 16, 0},
                      legacy_case{"GenuineIntel", 0x0480, 0, "Intel 486DX4", 0, 0},
                      legacy_case{"GenuineIntel", 0x0660, 0x00000041, "Intel Celeron", 0, 128},   // Mendocino
                      legacy_case{"GenuineIntel", 0x0652, 0x0C040843, "Intel Pentium II", 32, 512},
                      legacy_case{"GenuineIntel", 0x06B1, 0x0C040841, "Intel Celeron", 32, 128},
                      legacy_case{"AuthenticAMD", 0x0580, 0, "AMD K6-2", 0, 0},
                      legacy_case{"AuthenticAMD", 0x0501, 0, "AMD K5", 8, 0},
                      legacy_case{"CyrixInstead", 0x0520, 0, "Cyrix 6x86/6x86L", 16, 0},
                      legacy_case{"CentaurHauls", 0x0540, 0, "IDT WinChip C6", 32, 0},
                      legacy_case{"Vortex86 SoC", 0x0522, 0, "Vortex86DX", 16, 256},
                      legacy_case{"GenuineTMx86", 0x0543, 0, "Transmeta TM 5x00", 0, 0},
                      legacy_case{"UMC UMC UMC ", 0x0610, 0, "686-class CPU (unknown)", 0, 0},
                      legacy_case{"NexGenDriven", 0x0400, 0, "Unidentified Processor", 0, 0}),
    [](const auto &i) { return std::to_string(i.index); });

struct imc_case {
    uint32_t version;
    uint16_t family;
    bool temp_off;
};

class CpuidImc : public Cpuid, public ::testing::WithParamInterface<imc_case> {};

TEST_P(CpuidImc, FamilyCode)
{
    const imc_case &p = GetParam();
    bool amd = (p.version & 0xF00) == 0xF00 && (p.version >> 20) >= 8;
    c.vendor(amd ? "AuthenticAMD" : "GenuineIntel", 0x10);
    c.set(1, 0, p.version, 0, 0, 0);
    c.set(0x80000000, 0, 0x80000008, 0, 0, 0);
    c.brand("x");
    identify();
    EXPECT_EQ(imc.family, p.family) << std::hex << p.version;
    EXPECT_EQ(enable_temp_cpu, !p.temp_off) << std::hex << p.version;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CpuidImc,
    ::testing::Values(imc_case{0x000306A9, 0x1030, false},   // Ivy Bridge
                      imc_case{0x000306C3, 0x1040, false},   // Haswell
                      imc_case{0x000906EA, 0x1070, false},   // Coffee Lake
                      imc_case{0x000A06A4, 0x1120, false},   // Meteor Lake
                      imc_case{0x000106C2, 0x4020, true},    // Atom (Pineview) stepping 2
                      imc_case{0x000106CA, 0x4030, true},    // Atom stepping 10
                      imc_case{0x00030661, 0x4050, true},    // Cedarview
                      imc_case{0x00000F41, 0, false},        // Pentium 4: no code
                      imc_case{0x00800F11, 0x8060, false},   // Zen
                      imc_case{0x00A60F12, 0x8110, false},   // Zen 4 desktop
                      imc_case{0x00B40F40, 0x8210, false},   // Zen 5 desktop
                      imc_case{0x00A30F10, 0, false}),       // extended family 10, model 3: none
    [](const auto &i) { return std::to_string(i.index); });

}  // namespace
