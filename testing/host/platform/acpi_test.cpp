// ACPI: RSDP search (UEFI, EBDA, BIOS area), RSDT/XSDT walk, FADT fields.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>

#include "boot/boot_params.h"
#include "fakes.h"
#include "platform/acpi.h"

namespace {

// High enough to stay clear of the 1 MiB of low memory, and below 4 GiB so that a 4-byte RSDT
// entry can name any table put here.
constexpr uint32_t TABLES = 0x7FE00000;   // where the test puts its tables

// Gives 20 bytes below revision 2 and 36 from there on. `length` only goes into the length field:
// the vector stays 36 bytes and the extended checksum covers all of them, so a test can claim a
// wrong length in an otherwise sound structure.
std::vector<uint8_t> rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt, uint32_t length = 36)
{
    std::vector<uint8_t> r(revision >= 2 ? 36 : 20, 0);
    memcpy(r.data(), "RSD PTR ", 8);
    r[15] = revision;
    put32(r, 16, rsdt);
    if (revision >= 2) {
        put32(r, 20, length);
        put64(r, 24, xsdt);
    }
    uint8_t sum = 0;
    // Byte 8 is still 0 here, so storing the negated sum makes the 20 bytes add up to 0. With
    // revision 0 and an RSDT at 0x7FE01000, the signature gives 0x1F and the address 0x6F,
    // together 0x8E, so byte 8 becomes 0x72.
    for (int i = 0; i < 20; i++) sum = (uint8_t)(sum + r[i]);
    r[8] = (uint8_t)(0 - sum);
    if (revision >= 2) {
        // Must come after byte 8 is set, because this sum includes it. The first 20 bytes already
        // add up to 0, so byte 32 balances only the rest: with length 36 and XSDT address 0 it is
        // 0x100 - 0x24 = 0xDC.
        sum = 0;
        for (uint8_t b : r) sum = (uint8_t)(sum + b);
        r[32] = (uint8_t)(0 - sum);
    }
    return r;
}

// Gives each test its own fake physical memory. Tables are built bottom up: a table is placed
// first, its address goes into a root table, and the root's address goes into an RSDP, which is
// copied into low memory or listed by an EFI table. Only then does the test call acpi_init and
// read acpi_config.
class Acpi : public ::testing::Test {
protected:
    boot_params bp{};
    uint8_t *low = nullptr;
    // SetUp does not put this back, so a test that calls SetUp halfway gets new addresses for its
    // second round and cannot pass on an address left from the first.
    uint32_t next = TABLES;

    void SetUp() override
    {
        phys().clear();
        // The pointer belongs to the region just added, so it has to be fetched again after each
        // clear().
        low = phys().add(0, 0x100000);
        acpi_config = {};
        rsdp_source = nullptr;
        bp = {};
        // The code under test reads the fixture's own bp through this address. Its zeroed loader
        // signature stands for a boot without EFI until a test fills it in.
        boot_params_addr = (uintptr_t)&bp;
    }

    // Every table starts on its own 4 KiB step, the first at 0x7FE00000, the next at 0x7FE01000.
    // One longer than 0x1000 bytes would run into its successor.
    uint32_t place(const std::vector<uint8_t> &t)
    {
        uint32_t at = next;
        phys().add(at, t);
        next += 0x1000;
        return at;
    }
    // Overwrites bytes of the region SetUp added instead of adding a new one; addr plus the size
    // must stay within 1 MiB.
    void place_low(uint32_t addr, const std::vector<uint8_t> &t) { memcpy(low + addr, t.data(), t.size()); }

    uint32_t table(const char *sig, uint8_t rev = 1, size_t len = 36)
    {
        auto t = acpi_header(sig, rev);
        t.resize(len, 0);
        acpi_finish(t);
        return place(t);
    }
    // The PM timer port goes to offset 76, so len must be at least 80. The minor version at offset
    // 131 is written only if the table reaches that far.
    uint32_t fadt(uint8_t rev, size_t len, uint32_t pm, uint8_t minor, bool bad_sum = false)
    {
        auto t = acpi_header("FACP", rev);
        t.resize(len, 0);
        put32(t, 76, pm);
        if (len > 131) t[131] = minor;
        acpi_finish(t);
        // Done after acpi_finish, which would otherwise make the checksum right again.
        if (bad_sum) t[9] ^= 0x55;
        return place(t);
    }
    // The first letter of the signature picks the entry size: 8 bytes for "XSDT", 4 for anything
    // else, where an address above 4 GiB would lose its upper half. An empty list gives a root
    // table that is only a header.
    uint32_t root(const char *sig, std::vector<uint64_t> entries)
    {
        auto t = acpi_header(sig, 1);
        for (uint64_t e : entries) {
            if (sig[0] == 'X') append64(t, e); else append32(t, (uint32_t)e);
        }
        acpi_finish(t);
        return place(t);
    }
};

TEST_F(Acpi, BiosAreaXsdt)
{
    uint32_t madt = table("APIC"), facp = fadt(6, 276, 0x808, 5), srat = table("SRAT"), hpet = table("HPET"),
             mcfg = table("MCFG");
    uint32_t xsdt = root("XSDT", {facp, madt, hpet, srat, mcfg});
    place_low(0xF6A40, rsdp(2, 0, xsdt));
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0xF6A40u);
    EXPECT_STREQ(rsdp_source, "BIOS reserved area");
    EXPECT_EQ(acpi_config.madt_addr, madt);
    EXPECT_EQ(acpi_config.fadt_addr, facp);
    EXPECT_EQ(acpi_config.srat_addr, srat);
    EXPECT_EQ(acpi_config.hpet_addr, hpet);
    EXPECT_EQ(acpi_config.mcfg_addr, mcfg);
    // The FADT's revision 6 replaces the RSDP's 2.
    EXPECT_EQ(acpi_config.ver_maj, 6);
    EXPECT_EQ(acpi_config.ver_min, 5);
    EXPECT_EQ(acpi_config.pm_addr, 0x808u);
    EXPECT_TRUE(acpi_config.pm_is_io);
    // No mapping made during acpi_init may be anything but an early one.
    for (auto &c : phys().calls) EXPECT_TRUE(c.early) << std::hex << c.base;
}

TEST_F(Acpi, RsdtForRevisionZero)
{
    uint32_t madt = table("APIC");
    uint32_t rsdt = root("RSDT", {madt});
    place_low(0xE0000, rsdp(0, rsdt, 0));
    acpi_init();
    EXPECT_EQ(acpi_config.madt_addr, madt);
    EXPECT_EQ(acpi_config.fadt_addr, 0u);
    // With no FADT to replace it, the revision of the RSDP itself remains.
    EXPECT_EQ(acpi_config.ver_maj, 0);
}

TEST_F(Acpi, EbdaBeforeBiosArea)
{
    uint32_t rsdt_a = root("RSDT", {table("APIC")});
    uint32_t rsdt_b = root("RSDT", {});
    // The word at 0x40E is a real-mode segment: 0x9F00 * 16 = 0x9F000.
    low[0x40E] = 0x00;
    low[0x40F] = 0x9F;   // EBDA at 0x9F000
    place_low(0x9F000 + 0x40, rsdp(0, rsdt_a, 0));
    // This RSDP is valid too, but its RSDT is empty, so a MADT address other than 0 also shows
    // that the EBDA one was used.
    place_low(0xF0000, rsdp(0, rsdt_b, 0));
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0x9F040u);
    EXPECT_STREQ(rsdp_source, "BIOS EBDA");
    EXPECT_NE(acpi_config.madt_addr, 0u);
}

TEST_F(Acpi, InvalidCandidatesAreSkipped)
{
    uint32_t madt = table("APIC");
    uint32_t xsdt = root("XSDT", {madt});
    auto bad_sum = rsdp(2, 0, xsdt);
    bad_sum[8] ^= 1;
    place_low(0xE0000, bad_sum);
    // Overlaps bytes 16 to 35 of the candidate before it. That one stays invalid: its first 20
    // bytes now add up to 8.
    place_low(0xE0010, rsdp(2, 0, xsdt, 1024));   // length too large
    auto bad_ext = rsdp(2, 0, xsdt);
    // Byte 32 lies outside the first 20 bytes, so their checksum still holds and only the extended
    // one can reject this candidate.
    bad_ext[32] ^= 1;                            // extended checksum wrong
    place_low(0xE0040, bad_ext);
    place_low(0xE0085, rsdp(2, 0, xsdt));        // not on a 16-byte boundary
    place_low(0xE00C0, rsdp(2, 0, xsdt));
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0xE00C0u);
    EXPECT_EQ(acpi_config.madt_addr, madt);
}

TEST_F(Acpi, RevisionTwoWithoutUsableXsdtFallsBackToTheRsdt)
{
    uint32_t rsdt = root("RSDT", {table("APIC")});
    place_low(0xE0000, rsdp(2, rsdt, 0));
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0xE0000u);
    EXPECT_NE(acpi_config.madt_addr, 0u) << "XSDT 0: the RSDT";

    // Starts over with empty memory and a cleared acpi_config, so the first round's result cannot
    // satisfy the second check.
    SetUp();
    rsdt = root("RSDT", {table("APIC")});
    // The table's own checksum is right; only its signature tells that its entries are 4 bytes
    // wide, not 8.
    place_low(0xE0000, rsdp(2, rsdt, rsdt));   // "XSDT" address points at an RSDT
    acpi_init();
    EXPECT_NE(acpi_config.madt_addr, 0u) << "an XSDT with the wrong signature: the RSDT";
}

TEST_F(Acpi, XsdtAbove4GiBIsReadAtItsFullAddress)
{
    uint32_t madt = table("APIC");
    auto x = acpi_header("XSDT", 1);
    append64(x, madt);
    acpi_finish(x);
    // Cut to 32 bits this would be 0x7FFF0000, where the test places nothing.
    const uint64_t high = 0x17FFF0000ull;
    phys().add(high, x);
    uint32_t rsdt = root("RSDT", {table("APIC")});   // a different copy: must not be the one used
    place_low(0xE0000, rsdp(2, rsdt, high));
    acpi_init();
    EXPECT_EQ(acpi_config.madt_addr, madt);
    bool mapped_high = false;
    for (const auto &c : phys().calls) mapped_high |= c.base == high;
    EXPECT_TRUE(mapped_high);
}

TEST_F(Acpi, XsdtThatCannotBeMappedOrListsOnlyHighTablesFallsBackToTheRsdt)
{
    uint32_t low_madt = table("APIC");
    uint32_t rsdt = root("RSDT", {low_madt});
    place_low(0xE0000, rsdp(2, rsdt, 0x2000000000ull));   // nothing mapped there
    acpi_init();
    EXPECT_EQ(acpi_config.madt_addr, low_madt);

    SetUp();
    low_madt = table("APIC");
    // This XSDT is itself valid and reachable, so the fallback has to come from the lookup finding
    // no usable entry, not from rejecting the table.
    uint32_t xsdt = root("XSDT", {0x180000000ull});   // the MADT only above 4 GiB
    rsdt = root("RSDT", {low_madt});
    place_low(0xE0000, rsdp(2, rsdt, xsdt));
    acpi_init();
    EXPECT_EQ(acpi_config.madt_addr, low_madt);
}

TEST_F(Acpi, ExtendedLengthBelow36MakesARevisionOneRsdp)
{
    // The extended length does not cover the XSDT address: the structure is
    // taken (not skipped) but read as revision 1, through the RSDT.
    uint32_t rsdt_madt = table("APIC"), xsdt_madt = table("APIC");
    uint32_t rsdt = root("RSDT", {rsdt_madt}), xsdt = root("XSDT", {xsdt_madt});
    // rsdp() still stores the XSDT address and makes both checksums right, so only the length of
    // 20 keeps the XSDT from being used.
    place_low(0xE0000, rsdp(2, rsdt, xsdt, 20));
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0xE0000u);
    EXPECT_EQ(acpi_config.madt_addr, rsdt_madt);
    EXPECT_EQ(acpi_config.ver_maj, 1);

    SetUp();
    rsdt_madt = table("APIC");
    xsdt_madt = table("APIC");
    rsdt = root("RSDT", {rsdt_madt});
    xsdt = root("XSDT", {xsdt_madt});
    place_low(0xE0000, rsdp(2, rsdt, xsdt, 36));
    acpi_init();
    EXPECT_EQ(acpi_config.madt_addr, xsdt_madt) << "a full revision 2 RSDP uses its XSDT";
}

TEST_F(Acpi, ShortFadtHasNoMinorVersion)
{
    // Offset 131 lies beyond 116 bytes, so the 7 is never stored and the minor version must read
    // as 0.
    uint32_t facp = fadt(3, 116, 0x408, 7);
    place_low(0xE0000, rsdp(0, root("RSDT", {facp}), 0));
    acpi_init();
    EXPECT_EQ(acpi_config.ver_maj, 3);
    EXPECT_EQ(acpi_config.ver_min, 0);
    EXPECT_EQ(acpi_config.pm_addr, 0x408u);
}

TEST_F(Acpi, FadtWithBadChecksumGivesOnlyItsAddress)
{
    uint32_t facp = fadt(4, 244, 0x408, 0, true);
    place_low(0xE0000, rsdp(2, 0, root("XSDT", {facp})));
    acpi_init();
    EXPECT_EQ(acpi_config.fadt_addr, facp);
    EXPECT_FALSE(acpi_config.pm_is_io);
    EXPECT_EQ(acpi_config.pm_addr, 0u);
    EXPECT_EQ(acpi_config.ver_maj, 2) << "the RSDP revision stays";
}

TEST_F(Acpi, XsdtEntryAbove4GiBIsSkipped)
{
    // The first table placed is at 0x7FE00000, so the entry below is 0x17FE00000. The RSDT address
    // of 0 leaves no second way to find the MADT.
    uint32_t madt = table("APIC");
    // Its low half names the real MADT, which must not be taken for it.
    place_low(0xE0000, rsdp(2, 0, root("XSDT", {0x100000000ull | madt})));
    acpi_init();
    EXPECT_EQ(acpi_config.madt_addr, 0u);
}

TEST_F(Acpi, NoAcpiAtAll)
{
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0u);
    EXPECT_EQ(acpi_config.madt_addr, 0u);
    EXPECT_EQ(acpi_config.pm_addr, 0u);
    EXPECT_EQ(rsdp_source, nullptr);
}

// A 32-bit EFI system table whose configuration table lists the entries.
void efi_tables(Acpi &, boot_params &bp, std::vector<std::pair<bool, uint32_t>> entries)
{
    static const uint8_t acpi20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                       0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
    static const uint8_t acpi10[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                       0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    // Differs from acpi10 in its first byte only, so a comparison that leaves that byte out would
    // take the unrelated entry for an ACPI one.
    static const uint8_t other[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                      0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    std::vector<uint8_t> st(72, 0);
    // The extra one counts the unrelated entry put in front.
    put32(st, 64, (uint32_t)entries.size() + 1);
    put32(st, 68, 0x7FD01000);
    std::vector<uint8_t> ct;
    ct.insert(ct.end(), other, other + 16);   // an unrelated table first
    append32(ct, 0x12345678);
    for (auto &e : entries) {
        // Each entry is 20 bytes, a 16-byte GUID and a 32-bit address.
        ct.insert(ct.end(), e.first ? acpi20 : acpi10, (e.first ? acpi20 : acpi10) + 16);
        append32(ct, e.second);
    }
    // Both lie below TABLES, and place() only moves upwards, so they never meet the tables of a
    // test.
    phys().add(0x7FD00000, st);
    phys().add(0x7FD01000, ct);
    bp.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
    bp.efi_systab = 0x7FD00000;
}

TEST_F(Acpi, EfiPrefersTheAcpi20Entry)
{
    uint32_t madt = table("APIC");
    // Listed first and with an empty RSDT: stopping at the ACPI 1.0 entry would give both the
    // wrong RSDP and no MADT.
    uint32_t r1 = place(rsdp(0, root("RSDT", {}), 0));
    uint32_t r2 = place(rsdp(2, 0, root("XSDT", {madt})));
    efi_tables(*this, bp, {{false, r1}, {true, r2}});
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, r2);
    EXPECT_STREQ(rsdp_source, "EFI32 system table");
    EXPECT_EQ(acpi_config.madt_addr, madt);
}

TEST_F(Acpi, EfiAcpi20FirstEndsTheWalk)
{
    uint32_t r2 = place(rsdp(2, 0, root("XSDT", {})));
    uint32_t r1 = place(rsdp(0, root("RSDT", {}), 0));
    // The reverse order: a later ACPI 1.0 entry must not replace the 2.0 one already found.
    efi_tables(*this, bp, {{true, r2}, {false, r1}});
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, r2);
}

TEST_F(Acpi, EfiWithoutAcpiFallsBackToTheBiosAreas)
{
    efi_tables(*this, bp, {});
    place_low(0xE0000, rsdp(0, root("RSDT", {}), 0));
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, 0xE0000u);
    EXPECT_STREQ(rsdp_source, "BIOS reserved area");
}

// A 64-bit EFI system table (entry count at 104, table at 112, 24-byte
// entries with 64-bit addresses), both above 4 GiB as 64-bit firmware may
// place them.
void efi64_tables(boot_params &bp, std::vector<std::pair<bool, uint64_t>> entries)
{
    static const uint8_t acpi20[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                       0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
    static const uint8_t acpi10[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                       0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    constexpr uint64_t SYSTAB = 0x17FD00000ull, CONFIG = 0x17FD01000ull;
    std::vector<uint8_t> st(120, 0);
    put64(st, 104, entries.size());
    put64(st, 112, CONFIG);
    std::vector<uint8_t> ct;
    for (auto &e : entries) {
        ct.insert(ct.end(), e.first ? acpi20 : acpi10, (e.first ? acpi20 : acpi10) + 16);
        append64(ct, e.second);
    }
    phys().add(SYSTAB, st);
    phys().add(CONFIG, ct);
    bp.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    // The address is split over two fields: 0x17FD00000 gives 0x7FD00000 here and 1 in the upper
    // half.
    bp.efi_systab = (uint32_t)SYSTAB;
    bp.efi_systab_hi = (uint32_t)(SYSTAB >> 32);
}

TEST_F(Acpi, Efi64SystemTableAndItsConfigurationTable)
{
    uint32_t madt = table("APIC");
    uint32_t r2 = place(rsdp(2, 0, root("XSDT", {madt})));
    // Nothing is placed at 0x12345000; the entry is there to be passed over for the ACPI 2.0 one.
    efi64_tables(bp, {{false, 0x12345000}, {true, r2}});
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, r2);
    EXPECT_STREQ(rsdp_source, "EFI64 system table");
    EXPECT_EQ(acpi_config.madt_addr, madt);
}

TEST_F(Acpi, Efi64EntryAbove4GiBIsPassedOver)
{
    // The RSDP is kept as a 32-bit address: an entry above 4 GiB is not cut
    // to a wrong one; an ACPI 1.0 entry below it still counts.
    uint32_t r1 = place(rsdp(0, root("RSDT", {}), 0));
    efi64_tables(bp, {{true, 0x100000000ull + r1}, {false, r1}});
    acpi_init();
    EXPECT_EQ(acpi_config.rsdp_addr, r1);
    EXPECT_STREQ(rsdp_source, "EFI64 system table");
}

TEST_F(Acpi, Checksum)
{
    uint8_t bytes[] = {0x10, 0x20, 0xD0};
    // 0x10 + 0x20 + 0xD0 = 0x100, which is 0 in eight bits.
    EXPECT_EQ(acpi_checksum(bytes, 3), 0);
    EXPECT_EQ(acpi_checksum(bytes, 2), 0x30);
    EXPECT_EQ(acpi_checksum(bytes, 0), 0);
}

// Returns what follows " : " on the first line whose left part ends with `name`, since a listing
// puts offsets before the field name. An empty string means no such line or no readable file, and
// std::stoul throws on it.
std::string dsl_field(const std::string &path, const std::string &name)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        size_t c = line.find(" : ");
        if (c == std::string::npos) continue;
        std::string left = line.substr(0, c);
        if (left.size() >= name.size() && left.compare(left.size() - name.size(), name.size(), name) == 0)
            return line.substr(c + 3);
    }
    return "";
}

TEST_F(Acpi, CapturedFadts)
{
    // FADTs captured by hw-probe (linuxhw/ACPI); the PM timer port and the
    // versions are checked against the "iasl -d" listing beside each.
    std::string base = refs_dir() + "/acpi/linuxhw";
    DIR *d = opendir(base.c_str());
    if (!d) GTEST_SKIP() << "refs/acpi/linuxhw not present";
    std::vector<std::string> dirs;
    while (dirent *e = readdir(d)) if (e->d_name[0] != '.') dirs.push_back(base + "/" + e->d_name);
    closedir(d);
    int checked = 0;
    for (auto &dir : dirs) {
        auto t = read_file(dir + "/facp.dat");
        if (t.empty()) continue;
        // Each capture gets fresh memory and a cleared acpi_config, so no value carries over from
        // the one before.
        SetUp();
        uint32_t facp = place(t);
        place_low(0xE0000, rsdp(2, 0, root("XSDT", {facp})));
        acpi_init();
        uint32_t pm = (uint32_t)std::stoul(dsl_field(dir + "/facp.dsl", "PM Timer Block Address"), nullptr, 16);
        // "FADT Minor Revision" ends with " Revision" as well; the table header's line is the one
        // found because it comes earlier in the listing.
        uint32_t rev = (uint32_t)std::stoul(dsl_field(dir + "/facp.dsl", " Revision"), nullptr, 16);
        uint32_t minor = (uint32_t)std::stoul(dsl_field(dir + "/facp.dsl", "FADT Minor Revision"), nullptr, 16);
        EXPECT_TRUE(acpi_config.pm_is_io) << dir;
        EXPECT_EQ(acpi_config.pm_addr, pm) << dir;
        EXPECT_EQ(acpi_config.ver_maj, rev) << dir;
        // Only the low four bits of the byte count as the minor version: 0x15 would have to read
        // as 5.
        EXPECT_EQ(acpi_config.ver_min, minor & 0xF) << dir;
        checked++;
    }
    // Keeps the test from passing when the directory exists but no capture in it could be read.
    EXPECT_GT(checked, 0);
}

}  // namespace
