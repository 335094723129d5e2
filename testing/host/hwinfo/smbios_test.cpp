// SMBIOS: real firmware dumps (KV_REFS_DIR/smbios, dmidecode --dump-bin
// files) compared with dmidecode's reading of them; hostile tables; the
// texts, the module summary and the module of an address.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "display/memory_list.h"
#include "hwinfo/smbios.h"
#include "support/peer_readings.h"
#include "world.h"

namespace {

// --- Tables built structure by structure.

struct table {
    std::vector<uint8_t> t;
    // A structure: type, formatted part (after the 4-byte header) and strings.
    // (An empty string would end the set: strings here are never empty.)
    table &add(uint8_t type, uint16_t handle, std::vector<uint8_t> body, std::vector<std::string> strings = {})
    {
        t.push_back(type);
        // The length byte counts the 4-byte header as well as the body, but not the strings. It is
        // one byte wide, so a body can have at most 251 bytes.
        t.push_back((uint8_t)(4 + body.size()));
        t.push_back((uint8_t)handle);
        t.push_back((uint8_t)(handle >> 8));
        t.insert(t.end(), body.begin(), body.end());
        for (auto &s : strings) {
            t.insert(t.end(), s.begin(), s.end());
            t.push_back(0);
        }
        // A string set ends with two NULs. After a string one is already there and the push below
        // adds the second; without strings both have to be written here.
        if (strings.empty()) t.push_back(0);
        t.push_back(0);
        return *this;
    }
    // Type 127 marks the end of the table. Some tests leave it out, as a walk may also end exactly
    // at the table's length.
    table &end() { return add(127, 0xFFFF, {}); }
};

// SMBIOS numbers are stored low byte first. The vector must already reach past off + 1, since it
// is not grown here.
void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = (uint8_t)v;
    b[off + 1] = (uint8_t)(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    put16(b, off, (uint16_t)v);
    put16(b, off + 2, (uint16_t)(v >> 16));
}
void put64(std::vector<uint8_t> &b, size_t off, uint64_t v)
{
    put32(b, off, (uint32_t)v);
    put32(b, off + 4, (uint32_t)(v >> 32));
}

// A type 17 of 40 bytes (SMBIOS 2.8): body offsets are structure offsets - 4.
std::vector<uint8_t> memory_device(uint16_t array, uint16_t size_word, uint8_t type, uint16_t speed,
                                   uint32_t ext_size = 0)
{
    // With the header this ends at offset 0x27, enough for the configured speed at 0x20. Fields
    // further on need a longer body, as the JEDEC test builds.
    std::vector<uint8_t> b(36, 0);
    put16(b, 0x04 - 4, array);
    put16(b, 0x0C - 4, size_word);
    // The string numbers are fixed, so callers list locator, bank, manufacturer and part number in
    // that order. With a shorter list the later numbers name strings that are not there.
    b[0x10 - 4] = 1;   // locator: string 1
    b[0x11 - 4] = 2;   // bank locator
    b[0x12 - 4] = type;
    put16(b, 0x15 - 4, speed);
    b[0x17 - 4] = 3;   // manufacturer
    // String number 0 means that the structure has no such string, here the serial number.
    b[0x18 - 4] = 0;
    b[0x1A - 4] = 4;   // part number
    put32(b, 0x1C - 4, ext_size);
    put16(b, 0x20 - 4, speed);
    return b;
}

// Type 19 / 20 with 64-bit extended addresses ([lo, hi] in bytes).
std::vector<uint8_t> array_map(uint16_t array, uint64_t lo, uint64_t hi)
{
    std::vector<uint8_t> b(0x1F - 4, 0);
    // All ones in the 32-bit start and end fields send the reader to the 64-bit addresses at 0x0F
    // and 0x17.
    put32(b, 0, 0xFFFFFFFFu);
    put32(b, 4, 0xFFFFFFFFu);
    // The handle of the memory array. It links this range to the type 17 devices that carry the
    // same handle at offset 4.
    put16(b, 0x0C - 4, array);
    b[0x0E - 4] = 1;
    put64(b, 0x0F - 4, lo);
    put64(b, 0x17 - 4, hi);
    return b;
}
std::vector<uint8_t> device_map(uint16_t device, uint64_t lo_kb, uint64_t hi_kb, uint8_t position)
{
    // This shorter form has 32-bit addresses only, counted in KiB and with the end included: the
    // first 8 GiB run from 0 to 8388607.
    std::vector<uint8_t> b(0x13 - 4, 0);
    put32(b, 0, (uint32_t)lo_kb);
    put32(b, 4, (uint32_t)hi_kb);
    put16(b, 0x0C - 4, device);
    b[0x10 - 4] = 0xFF;
    // Position 0 says that the device is not interleaved, and the depth after it is then 0 too.
    // Another position puts the device inside an interleave set.
    b[0x11 - 4] = position;
    b[0x12 - 4] = position == 0 ? 0 : 2;
    return b;
}

uint16_t handle_of_first(const uint8_t *s) { return (uint16_t)(s[2] | s[3] << 8); }

// The result points into t, so the vector must outlive it. The walk's verdict is not returned: a
// refused table shows as null pointers and zero counts.
dmi_tables walk(const std::vector<uint8_t> &t, uint32_t max = 0xFFFF)
{
    dmi_tables d;
    smbios_walk(t.data(), (uint32_t)t.size(), max, &d);
    return d;
}

TEST(Smbios, EntryPoints)
{
    std::vector<uint8_t> ep(32, 0);
    memcpy(ep.data(), "_SM_", 4);
    // The entry point is 0x1F bytes long and the buffer one byte longer. The table's length,
    // address and structure count sit at 0x16, 0x18 and 0x1C.
    ep[5] = 0x1F;
    ep[6] = 2, ep[7] = 8;
    put16(ep, 0x16, 0x1234);
    put32(ep, 0x18, 0x000F0000);
    put16(ep, 0x1C, 42);
    auto seal = [](std::vector<uint8_t> &e, int len) {
        // The checksum byte makes the sum of the bytes 0 modulo 256. It is zeroed first, because a
        // copy that is sealed again still holds the old value.
        e[4] = 0;
        uint8_t s = 0;
        for (int i = 0; i < len; i++) s = (uint8_t)(s + e[i]);
        e[4] = (uint8_t)(0x100 - s);
    };
    seal(ep, 0x1F);
    smbios_entry e;
    ASSERT_TRUE(smbios_entry_parse(ep.data(), ep.size(), &e));
    EXPECT_EQ(e.table_addr, 0xF0000u);
    EXPECT_EQ(e.table_len, 0x1234u);
    EXPECT_EQ(e.max_count, 42u);
    EXPECT_FALSE(e.is64);

    std::vector<uint8_t> bad = ep;
    // One flipped bit without sealing again spoils the sum. The cases after it are sealed, so that
    // the version or the length is what gets them refused.
    bad[0x10] ^= 1;
    EXPECT_FALSE(smbios_entry_parse(bad.data(), bad.size(), &e)) << "checksum";
    bad = ep;
    bad[6] = 1, bad[7] = 2;
    seal(bad, 0x1F);
    EXPECT_FALSE(smbios_entry_parse(bad.data(), bad.size(), &e)) << "version 1.2";
    bad = ep;
    // A claimed length of 255 in a buffer of 32 bytes: it has to be judged before the checksum
    // loop, which would otherwise run past the end.
    bad[5] = 0xFF;
    seal(bad, 32);
    EXPECT_FALSE(smbios_entry_parse(bad.data(), bad.size(), &e)) << "a length beyond what is mapped";
    EXPECT_FALSE(smbios_entry_parse(ep.data(), 16, &e)) << "fewer bytes than an entry point";

    std::vector<uint8_t> ep3(24, 0);
    memcpy(ep3.data(), "_SM3_", 5);
    // In the 64-bit form the length is at offset 6, the version at 7 and 8, the table's size at
    // 0x0C and its address, 8 bytes wide, at 0x10.
    ep3[6] = 0x18, ep3[7] = 3, ep3[8] = 2;
    put32(ep3, 0x0C, 0x2000);
    put64(ep3, 0x10, 0x7FF00000);
    auto seal3 = [](std::vector<uint8_t> &e) {
        e[5] = 0;
        uint8_t s = 0;
        for (int i = 0; i < 0x18; i++) s = (uint8_t)(s + e[i]);
        e[5] = (uint8_t)(0x100 - s);
    };
    seal3(ep3);
    ASSERT_TRUE(smbios_entry_parse(ep3.data(), ep3.size(), &e));
    EXPECT_TRUE(e.is64);
    EXPECT_EQ(e.table_addr, 0x7FF00000u);
    EXPECT_EQ(e.table_len, 0x2000u);
    // The first address that does not fit in 32 bits. Cut to 32 bits it would become 0, so it has
    // to be refused.
    put64(ep3, 0x10, 0x100000000ull);
    seal3(ep3);
    EXPECT_FALSE(smbios_entry_parse(ep3.data(), ep3.size(), &e)) << "a table above 4 GiB";
}

TEST(Smbios, HostileTablesAreRefusedWithoutReadingPastThem)
{
    table good;
    good.add(1, 1, std::vector<uint8_t>(23, 0), {"Maker", "Product"}).add(2, 2, std::vector<uint8_t>(11, 0), {"Board"});
    std::vector<uint8_t> ok = good.t;
    ASSERT_TRUE(walk(ok).system_info != nullptr);

    std::vector<std::vector<uint8_t>> bad;
    // Type 1: 27 bytes and "Maker\0Product\0\0"; the type 2 follows at 42.
    ASSERT_EQ(ok[42], 2);
    std::vector<uint8_t> past = ok;
    // Byte 43 is the length of the type 2 structure: 42 + 240 = 282, far beyond the 64 bytes of
    // the table.
    past[43] = 0xF0;   // the type 2's length runs past the table
    bad.push_back(past);
    std::vector<uint8_t> open_string = ok;
    open_string.pop_back();
    open_string.pop_back();   // the last string set loses its terminating NULs
    open_string.push_back('x');
    bad.push_back(open_string);
    std::vector<uint8_t> short_header = ok;
    // A length below 4 would not even cover the type, length and handle.
    short_header[1] = 2;   // a formatted part shorter than the header
    bad.push_back(short_header);
    bad.push_back({});
    for (auto &t : bad) {
        // The bytes live in a buffer of exactly their size: a read beyond
        // it is caught by the sanitizers.
        std::vector<uint8_t> exact(t.begin(), t.end());
        dmi_tables d;
        EXPECT_FALSE(smbios_walk(exact.data(), (uint32_t)exact.size(), 0xFFFF, &d));
        // The type 1 structure comes first and is intact in two of these tables, so a walk may
        // have recorded it before it met the damage. A refusal must take that back.
        EXPECT_EQ(d.system_info, nullptr);
        EXPECT_EQ(d.baseboard_info, nullptr);
        EXPECT_EQ(d.memory_device_type, 0);
        EXPECT_EQ(d.num_memory_devices, 0);
    }
    dmi_tables d;
    EXPECT_FALSE(smbios_walk(ok.data(), 0, 0xFFFF, &d)) << "a table of length 0";
    EXPECT_FALSE(smbios_walk(ok.data(), (uint32_t)ok.size(), 1, &d)) << "more structures than the count";
}

TEST(Smbios, StringsOfAStructure)
{
    table t;
    t.add(1, 1, std::vector<uint8_t>(23, 0), {"  Maker  ", "To Be Filled By O.E.M.", "default STRING", "x\x01\"y",
                                               "abcdefghij"});
    const uint8_t *s = t.t.data();
    uint32_t left = (uint32_t)t.t.size();
    EXPECT_EQ(smbios_get_string(s, left, 0), nullptr);
    EXPECT_STREQ(smbios_get_string(s, left, 1), "  Maker  ");
    EXPECT_EQ(smbios_get_string(s, left, 6), nullptr) << "only five strings";
    // The formatted part takes 27 of the 30 bytes, which leaves three characters of the string and
    // no NUL.
    EXPECT_EQ(smbios_get_string(s, 30, 1), nullptr) << "the table ends inside the first string";
    char buf[8];
    EXPECT_TRUE(smbios_copy_string(buf, sizeof buf, s, left, 1));
    EXPECT_STREQ(buf, "Maker");
    EXPECT_FALSE(smbios_copy_string(buf, sizeof buf, s, left, 2));
    // A placeholder counts as no text: the copy reports false and leaves an empty string in the
    // buffer, so a caller can still print it.
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(smbios_copy_string(buf, sizeof buf, s, left, 3)) << "placeholders ignore case";
    EXPECT_TRUE(smbios_copy_string(buf, sizeof buf, s, left, 4));
    EXPECT_STREQ(buf, "x?'y") << "no control characters or double quotes reach the screen or the log";
    EXPECT_TRUE(smbios_copy_string(buf, sizeof buf, s, left, 5));
    // Seven characters and the NUL fill the 8 bytes.
    EXPECT_STREQ(buf, "abcdefg") << "cut to the buffer";
}

TEST(Smbios, DeviceSizesAndSpeeds)
{
    // In the size word, bit 15 selects KiB (0x8200 is 512 KiB); otherwise it counts MiB (4096 x
    // 1024 = 4194304). 0x7FFF refers to the extended size in MiB, 65536 x 1024 = 67108864. An
    // empty slot (0) and an unknown size (0xFFFF) both give 0.
    struct {
        uint16_t word;
        uint32_t ext;
        uint64_t kb;
    } sizes[] = {{0x8200, 0, 512}, {0x0000, 0, 0}, {0xFFFF, 0, 0}, {4096, 0, 4194304}, {0x7FFF, 65536, 67108864}};
    for (auto &c : sizes) {
        table t;
        t.add(17, 0x10, memory_device(1, c.word, 0x1A, 3200, c.ext), {"DIMM0", "B0", "M", "P"});
        EXPECT_EQ(dmi_device_size_kb(t.t.data()), c.kb) << std::hex << c.word;
    }
    table t;
    std::vector<uint8_t> body = memory_device(1, 4096, 0x1A, 2666);
    // Zero in the configured speed means unknown, so dmi_device_speed has to fall back to the
    // speed at 0x15.
    put16(body, 0x20 - 4, 0);   // no configured speed: the speed
    t.add(17, 0x10, body, {"DIMM0"});
    EXPECT_EQ(dmi_device_speed(t.t.data()), 2666u);
    EXPECT_STREQ(dmi_memory_type_name(0x22), "DDR5");
    EXPECT_EQ(dmi_memory_type_name(0x07), nullptr);
}

// Prints from the global dmi onto the fake screen, whose rows the tests then compare.
class SmbiosScreen : public testing::Test {
protected:
    std::vector<uint8_t> bytes;
    void SetUp() override { screen_reset(); }
    // Walks t as the firmware's table of this run.
    void use(const table &t)
    {
        // dmi keeps pointers into the table, so the bytes are copied to the fixture first and stay
        // put while the test prints.
        bytes = t.t;
        ASSERT_TRUE(smbios_walk(bytes.data(), (uint32_t)bytes.size(), 0xFFFF, &dmi));
    }
};

TEST_F(SmbiosScreen, IdenticalModulesShareOneRow)
{
    table t;
    // The modules differ only in handle and locator, neither of which may keep them from sharing a
    // row.
    for (int i = 0; i < 4; i++)
        t.add(17, (uint16_t)(0x20 + i), memory_device(1, 16384, 0x1A, 3200), {"DIMM" + std::to_string(i), "B", "Kingston", "KF432C16BB/16"});
    t.add(17, 0x30, memory_device(1, 0, 0x02, 0), {"DIMM4", "B"});   // an empty slot
    t.end();
    use(t);
    // The empty slot has size 0 and is not counted among the devices.
    EXPECT_EQ(dmi.num_memory_devices, 4);
    print_dmi_memory_info();
    // The modules agree, so the heading carries type and speed. The underline has the same 34
    // characters as the heading.
    EXPECT_EQ(screen_row(11).substr(0, 35), "Memory DMI Information (DDR4-3200) ");
    EXPECT_EQ(screen_row(12).substr(0, 35), "---------------------------------- ");
    EXPECT_EQ(screen_row(13).substr(0, 46), " - 4x 16GB DDR4-3200 - Kingston KF432C16BB/16 ");
    EXPECT_EQ(screen_row(14), std::string(80, ' '));
}

TEST_F(SmbiosScreen, MixedModulesAndJedecMakers)
{
    table t;
    // The structure is made 0x54 bytes long to reach the manufacturer code at 0x2C. The 36 bytes
    // of the usual body are copied to its front and the rest stays 0.
    std::vector<uint8_t> jedec(0x54 - 4, 0);
    std::vector<uint8_t> base = memory_device(1, 8192, 0x22, 5600);
    std::copy(base.begin(), base.end(), jedec.begin());
    put16(jedec, 0x2C - 4, 0xCE80);   // Samsung: bank 1, code 0xCE
    t.add(17, 0x20, jedec, {"DIMM0", "B", "Not Specified", "M425R1GB4BB0"});
    // Type 0x07 has no name and the speed is 0, so the row shows just the size and the texts.
    t.add(17, 0x21, memory_device(1, 0x8200, 0x07, 0), {"DIMM1", "B", "Acme", "X"});
    t.end();
    use(t);
    print_dmi_memory_info();
    // The modules differ in type and speed, so the heading names neither and the underline shrinks
    // to 22 characters.
    EXPECT_EQ(screen_row(11).substr(0, 23), "Memory DMI Information ");
    EXPECT_EQ(screen_row(12).substr(0, 23), "---------------------- ");
    EXPECT_EQ(screen_row(13).substr(0, 40), " - 8GB DDR5-5600 - Samsung M425R1GB4BB0 ");
    EXPECT_EQ(screen_row(14).substr(0, 20), " - 512KB - Acme X   ");
}

TEST_F(SmbiosScreen, BoardLineAndSerials)
{
    table t;
    std::vector<uint8_t> sys(23, 0);
    sys[0] = 1, sys[1] = 2, sys[3] = 3;   // manufacturer, product, serial (offset 7)
    std::vector<uint8_t> board(11, 0);
    board[0] = 1, board[1] = 2, board[3] = 3;
    t.add(1, 1, sys, {"QEMU", "Standard PC", "  Default string "});
    t.add(2, 2, board, {"Korvan Boards", "KB-9000", "BSN-42"});
    t.end();
    use(t);
    print_smbios_startup_info();
    // The text takes 22 of the 80 columns from column 29, which leaves 29 on its right as well.
    EXPECT_EQ(screen_row(23).substr(29, 22), " Korvan Boards KB-9000");
    const char *maker, *product;
    get_smbios_board_info(&maker, &product);
    // Both structures name a maker and a product, and those of the board win over those of the
    // system.
    EXPECT_STREQ(maker, "Korvan Boards");
    EXPECT_STREQ(product, "KB-9000");
}

// smbios_init over a fake machine: where the entry point is found, and
// that the table stays mapped for the run.
class SmbiosInit : public testing::Test {
protected:
    boot_params bp{};
    void SetUp() override
    {
        phys().clear();
        bp = boot_params{};
        // smbios_init finds the boot parameters through this global address. TearDown sets it back
        // to 0, since bp goes away with the fixture.
        boot_params_addr = (uintptr_t)&bp;
        // The whole BIOS area as zeros, so that a search through it finds no entry point until a
        // test places one.
        phys().add(0xF0000, std::vector<uint8_t>(0x10000, 0));
    }
    void TearDown() override { boot_params_addr = 0; }
    static std::vector<uint8_t> entry32(uint32_t addr, uint16_t len, uint16_t count)
    {
        std::vector<uint8_t> ep(32, 0);
        memcpy(ep.data(), "_SM_", 4);
        ep[5] = 0x1F, ep[6] = 2, ep[7] = 8;
        put16(ep, 0x16, len);
        put32(ep, 0x18, addr);
        put16(ep, 0x1C, count);
        uint8_t s = 0;
        for (int i = 0; i < 0x1F; i++) s = (uint8_t)(s + ep[i]);
        // Byte 4 is still 0 while the sum is made, so it needs no clearing first.
        ep[4] = (uint8_t)(0x100 - s);
        return ep;
    }
    static std::vector<uint8_t> entry64(uint32_t addr, uint32_t len)
    {
        std::vector<uint8_t> ep(24, 0);
        memcpy(ep.data(), "_SM3_", 5);
        ep[6] = 0x18, ep[7] = 3;
        put32(ep, 0x0C, len);
        put64(ep, 0x10, addr);
        uint8_t s = 0;
        for (int i = 0; i < 0x18; i++) s = (uint8_t)(s + ep[i]);
        ep[5] = (uint8_t)(0x100 - s);
        return ep;
    }
    // Three structures with the end marker, which is the count the tests pass to entry32.
    static table sample()
    {
        table t;
        std::vector<uint8_t> sys(23, 0);
        sys[0] = 1, sys[1] = 2, sys[3] = 3;
        t.add(1, 1, sys, {"M", "P", "SER-1"});
        t.add(17, 0x11, memory_device(0x10, 1024, 0x1A, 2400), {"DIMM 0", "B", "M", "P"});
        t.end();
        return t;
    }
    void place(uint32_t at, const std::vector<uint8_t> &bytes)
    {
        uint8_t *p = phys().at(at, bytes.size());
        // The range must lie in memory added before. A null here stops the copy.
        ASSERT_NE(p, nullptr);
        memcpy(p, bytes.data(), bytes.size());
    }
};

TEST_F(SmbiosInit, BiosAreaEntryPoints)
{
    table t = sample();
    phys().add(0x7FFE0000, t.t);
    // The table itself lies outside the BIOS area, so it has to be mapped separately. Entry points
    // are looked for on 16-byte boundaries, which this address and 0xF6000 below keep to.
    place(0xF5A30, entry32(0x7FFE0000, (uint16_t)t.t.size(), 3));
    ASSERT_EQ(smbios_init(), 0);
    EXPECT_EQ(dmi_memory_device_type, 0x1A);
    const char *sys_serial, *board_serial;
    get_smbios_serial_info(&sys_serial, &board_serial);
    EXPECT_STREQ(sys_serial, "SER-1");
    EXPECT_EQ(board_serial, nullptr);
    bool mapped_for_the_run = false;
    // An early mapping of the table would not do, because dmi goes on pointing into it. The log
    // must therefore show a mapping at its base that is not early.
    for (auto &c : phys().calls) mapped_for_the_run |= c.base == 0x7FFE0000 && !c.early;
    EXPECT_TRUE(mapped_for_the_run);

    // Only a 64-bit entry point, as SeaBIOS gives with smbios-entry-point-type=64.
    phys().add(0xF0000, std::vector<uint8_t>(0x10000, 0));
    place(0xF6000, entry64(0x7FFE0000, (uint32_t)t.t.size()));
    ASSERT_EQ(smbios_init(), 0);
    EXPECT_EQ(dmi.num_memory_devices, 1);

    // Replaces the area with zeros, which removes the entry point. The failed call must then also
    // drop the memory type that the earlier runs found.
    phys().add(0xF0000, std::vector<uint8_t>(0x10000, 0));
    EXPECT_EQ(smbios_init(), -1);
    EXPECT_EQ(dmi_memory_device_type, 0);
}

TEST_F(SmbiosInit, UefiConfigurationTable)
{
    // An EFI system table with two configuration entries, an unrelated one
    // and the SMBIOS entry: the 32-bit layout (20-byte entries), and the
    // 64-bit one (24-byte entries, 64-bit counts and addresses).
    struct {
        uint32_t signature;
        uint64_t systab;
        uint32_t size, count_at, tables_at, entry;
    } layouts[] = {
        {EFI_LOADER_SIGNATURE_32, 0x3F300000, 72, 64, 68, 20},
        {EFI_LOADER_SIGNATURE_64, 0x3F400000, 120, 104, 112, 24},
    };
    const uint8_t guid[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                              0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.entry);
        table t = sample();
        phys().add(0x3F000000, t.t);
        phys().add(0x3F100000, entry32(0x3F000000, (uint16_t)t.t.size(), 3));
        std::vector<uint8_t> systab(l.size, 0);
        put32(systab, l.count_at, 2);
        // In the 64-bit layout the count and the pointer are 8 bytes wide. Writing the low halves
        // is enough, as the rest of the vector is 0.
        put32(systab, l.tables_at, 0x3F200000);
        phys().add(l.systab, systab);
        std::vector<uint8_t> config(2 * l.entry, 0);
        // The entry before this one has a GUID of zeros and must be passed over. A wrong entry
        // size (20 for 24, or the reverse) would miss this GUID.
        memcpy(config.data() + l.entry, guid, 16);
        put32(config, l.entry + 16, 0x3F100000);
        phys().add(0x3F200000, config);
        bp.efi_loader_signature = l.signature;
        bp.efi_systab = (uint32_t)l.systab;
        bp.efi_systab_hi = (uint32_t)(l.systab >> 32);
        // The BIOS area holds no entry point in this test, so success can come only through the
        // EFI tables.
        ASSERT_EQ(smbios_init(), 0);
        EXPECT_EQ(dmi.num_memory_devices, 1);
    }
}

TEST(SmbiosLocator, DeviceMapsArraysAndInterleaving)
{
    const uint64_t G = 1ull << 30;
    table t;
    t.add(16, 0x10, std::vector<uint8_t>(15 - 4 + 8, 0));
    // 0x7FFF sends the reader to the extended size: 8192 MiB for each of the two modules. Both
    // name array 0x10, as does the empty slot.
    t.add(17, 0x11, memory_device(0x10, 0x7FFF, 0x1A, 3200, 8192), {"DIMM_A1", "BANK 0", "M", "P"});
    t.add(17, 0x12, memory_device(0x10, 0x7FFF, 0x1A, 3200, 8192), {"DIMM_B1", "BANK 1", "M", "P"});
    t.add(17, 0x13, memory_device(0x10, 0, 0x02, 0), {"DIMM_C1", "BANK 2"});
    t.add(19, 0x14, array_map(0x10, 0, 16 * G - 1));
    t.add(20, 0x15, device_map(0x11, 0, 8 * G / 1024 - 1, 0));
    t.add(20, 0x16, device_map(0x12, 8 * G / 1024, 16 * G / 1024 - 1, 0));
    t.end();
    dmi_tables d = walk(t.t);
    char loc[32];
    struct {
        uint64_t phys;
        // Addresses on both sides of the edge: the last dword of the first 8 GiB belongs to
        // DIMM_A1 and the next one to DIMM_B1. 16 GiB is one byte past the last range, so it has
        // no module.
        const char *want;
    } cases[] = {{0x1000, "DIMM_A1"}, {8 * G - 4, "DIMM_A1"}, {8 * G, "DIMM_B1"}, {16 * G - 4, "DIMM_B1"}, {16 * G, nullptr}};
    for (auto &c : cases) {
        bool found = dmi_find_locator(d, c.phys, loc, sizeof loc);
        EXPECT_EQ(found, c.want != nullptr) << std::hex << c.phys;
        if (c.want) EXPECT_STREQ(loc, c.want);
    }

    // Both modules claim the whole range (interleaved): no answer.
    table il;
    il.add(17, 0x11, memory_device(0x10, 8192, 0x1A, 3200), {"DIMM_A1"});
    il.add(17, 0x12, memory_device(0x10, 8192, 0x1A, 3200), {"DIMM_B1"});
    il.add(20, 0x15, device_map(0x11, 0, 16 * G / 1024 - 1, 0));
    il.add(20, 0x16, device_map(0x12, 0, 16 * G / 1024 - 1, 0));
    il.end();
    EXPECT_FALSE(dmi_find_locator(walk(il.t), 0x1000, loc, sizeof loc));
    // A position inside an interleave set: no answer either.
    table pos;
    pos.add(17, 0x11, memory_device(0x10, 8192, 0x1A, 3200), {"DIMM_A1"});
    pos.add(20, 0x15, device_map(0x11, 0, 8 * G / 1024 - 1, 1));
    pos.end();
    EXPECT_FALSE(dmi_find_locator(walk(pos.t), 0x1000, loc, sizeof loc));

    // No device maps: one populated module in the array is the answer...
    table one;
    one.add(17, 0x11, memory_device(0x10, 8192, 0x1A, 3200), {"DIMM 0"});
    // The empty slot shares the array but must not count as a second candidate.
    one.add(17, 0x12, memory_device(0x10, 0, 0x02, 0), {"DIMM 1"});
    one.add(19, 0x14, array_map(0x10, 0, 8 * G - 1));
    one.end();
    ASSERT_TRUE(dmi_find_locator(walk(one.t), 0x2000, loc, sizeof loc));
    EXPECT_STREQ(loc, "DIMM 0");
    // ...two are not.
    table two;
    two.add(17, 0x11, memory_device(0x10, 8192, 0x1A, 3200), {"DIMM 0"});
    two.add(17, 0x12, memory_device(0x10, 8192, 0x1A, 3200), {"DIMM 1"});
    two.add(19, 0x14, array_map(0x10, 0, 16 * G - 1));
    two.end();
    EXPECT_FALSE(dmi_find_locator(walk(two.t), 0x2000, loc, sizeof loc));
}

// --- Real firmware dumps against dmidecode.

std::vector<std::string> dumps()
{
    // Gives the suite one instance, which then shows up as skipped and names the missing
    // directory.
    if (!refs_present()) return {"absent"};
    std::vector<std::string> v;
    for (const std::string &f : files_in(refs_dir() + "/smbios/u-root", ".bin")) {
        std::string n = f.substr(0, f.size() - 4);
        // A dump without a dmidecode reading beside it has nothing to be compared with and is left
        // out.
        if (read_bytes(refs_dir() + "/smbios/u-root/" + n + ".dmidecode-3.4.txt").size() > 0) v.push_back(n);
    }
    return v;
}

// Brings dmidecode's text into the form smbios_copy_string gives: trimmed, and empty for a
// placeholder whatever its case.
std::string dmi_text(const std::string &v)
{
    static const char *const none[] = {"Not Specified", "To Be Filled By O.E.M.", "Default string", "None",
                                       "Unknown", "Not Available", "N/A", ""};
    std::string t = trim(v);
    for (const char *n : none) {
        if (strcasecmp(t.c_str(), n) == 0) return "";
    }
    return t;
}

uint64_t size_kb(const std::string &s)
{
    long n = leading_number(s);
    // A text that starts with no number, such as "No Module Installed", gives 0, as the code under
    // test does for an empty slot.
    if (n < 0) return 0;
    // The result is in kB, so GB shifts by 20 and MB by 10: "16 GB" becomes 16777216.
    if (s.find(" GB") != std::string::npos) return (uint64_t)n << 20;
    if (s.find(" MB") != std::string::npos) return (uint64_t)n << 10;
    if (s.find(" kB") != std::string::npos) return (uint64_t)n;
    return 0;
}

// A field of a dmidecode record; dmidecode leaves some out (an interleave
// position of 0, for one).
std::string field(const dmi_record &r, const std::string &name, const std::string &missing = "")
{
    auto it = r.fields.find(name);
    return it == r.fields.end() ? missing : it->second;
}

class SmbiosRefs : public testing::TestWithParam<std::string> {};

TEST_P(SmbiosRefs, ReadsAsDmidecodeDoes)
{
    const std::string &name = GetParam();
    if (name == "absent") GTEST_SKIP() << "reference data " << refs_dir() << " is absent";
    std::vector<uint8_t> file = read_bytes(refs_dir() + "/smbios/u-root/" + name + ".bin");
    dmidecode_output peer = read_dmidecode(refs_dir() + "/smbios/u-root/" + name + ".dmidecode-3.4.txt");
    ASSERT_FALSE(peer.records.empty());

    // A --dump-bin file: the entry point, its table address rewritten to
    // the table's offset in the file.
    smbios_entry e;
    ASSERT_TRUE(smbios_entry_parse(file.data(), file.size(), &e));
    // Only the start has to match, because dmidecode may print a third part after major and minor.
    EXPECT_EQ(peer.version.rfind(std::to_string(e.major) + "." + std::to_string(e.minor), 0), 0u) << peer.version;
    // Checked before the slice below, as a table reaching past the file would give iterators
    // beyond its end.
    ASSERT_LE(e.table_addr + e.table_len, file.size());
    // A copy of exactly the table's size, so that the sanitizers catch a read beyond it.
    std::vector<uint8_t> tbl(file.begin() + (long)e.table_addr, file.begin() + (long)(e.table_addr + e.table_len));
    dmi_tables d;
    ASSERT_TRUE(smbios_walk(tbl.data(), (uint32_t)tbl.size(), e.max_count, &d));
    EXPECT_EQ(d.num_structures, (int)peer.records.size());

    auto first = [&](int type) -> const dmi_record * {
        for (auto &r : peer.records) {
            if (r.type == type) return &r;
        }
        return nullptr;
    };
    // The bytes from a structure to the end of the table, the bound within which its strings are
    // looked for.
    auto left = [&](const uint8_t *s) { return (uint32_t)(tbl.data() + tbl.size() - s); };
    char buf[64];
    if (const dmi_record *sys = first(1)) {
        ASSERT_NE(d.system_info, nullptr);
        EXPECT_EQ(handle_of_first(d.system_info), sys->handle);
        // Offset 7 of a type 1 holds the number of the serial string. The expected text passes
        // through dmi_text because the copy trims and drops placeholders.
        smbios_copy_string(buf, sizeof buf, d.system_info, left(d.system_info), d.system_info[7]);
        EXPECT_EQ(std::string(buf), dmi_text(sys->fields.at("Serial Number")));
    }
    if (const dmi_record *board = first(2)) {
        ASSERT_NE(d.baseboard_info, nullptr);
        // smbios_get_string hands out the raw string, so it is compared with dmidecode's text as
        // it stands. Offsets 4 and 5 are manufacturer and product.
        EXPECT_EQ(std::string(smbios_get_string(d.baseboard_info, left(d.baseboard_info), d.baseboard_info[4])),
                  board->fields.at("Manufacturer"));
        EXPECT_EQ(std::string(smbios_get_string(d.baseboard_info, left(d.baseboard_info), d.baseboard_info[5])),
                  board->fields.at("Product Name"));
    }

    // The memory devices: the populated ones in table order, their size,
    // speed and locator; the memory type of the first device that has one.
    static const std::map<std::string, uint8_t> types = {{"Other", 1}, {"Unknown", 2}, {"DRAM", 3}, {"DDR3", 0x18},
                                                         {"DDR4", 0x1A}, {"LPDDR3", 0x1D}, {"DDR5", 0x22}};
    std::vector<const dmi_record *> populated;
    uint8_t want_type = 0;
    for (auto &r : peer.records) {
        // A structure must be longer than 26 bytes to contain the part number at offset 0x1A.
        if (r.type != 17 || r.length <= 26) continue;
        // Other (1) and Unknown (2) do not settle the type, so the search goes on: Unknown
        // followed by DDR4 gives 0x1A. A type name that is not in the map makes at() throw, and
        // the test fails.
        if (want_type <= 2) want_type = types.at(field(r, "Type"));
        if (field(r, "Size") != "No Module Installed") populated.push_back(&r);
    }
    EXPECT_EQ(d.memory_device_type, want_type);
    // The walk stores no more than DMI_MAX_MEMORY_DEVICES, so larger machines are compared up to
    // that number.
    ASSERT_EQ(d.num_memory_devices, (int)std::min<size_t>(populated.size(), DMI_MAX_MEMORY_DEVICES));
    for (int i = 0; i < d.num_memory_devices; i++) {
        const dmi_record &r = *populated[i];
        const uint8_t *dev = d.memory_devices[i];
        EXPECT_EQ(handle_of_first(dev), r.handle);
        EXPECT_EQ(dmi_device_size_kb(dev), size_kb(field(r, "Size"))) << field(r, "Size");
        // dmidecode has two names for the configured speed, and the other one is tried when the
        // first is not there.
        std::string speed = field(r, "Configured Memory Speed", field(r, "Configured Clock Speed"));
        // "Unknown" has no leading number. Taking the plain speed then mirrors the fallback in
        // dmi_device_speed.
        if (leading_number(speed) <= 0) speed = field(r, "Speed");
        EXPECT_EQ((long)dmi_device_speed(dev), std::max(0L, leading_number(speed))) << speed;
        smbios_copy_string(buf, sizeof buf, dev, left(dev), dev[0x10]);
        EXPECT_EQ(std::string(buf), dmi_text(field(r, "Locator")));
    }

    // The module of an address, from dmidecode's device mapped addresses:
    // a range one device alone claims, outside an interleave set.
    for (auto &m : peer.records) {
        if (m.type != 20) continue;
        uint64_t lo = strtoull(field(m, "Starting Address").c_str(), nullptr, 16);
        uint64_t hi = strtoull(field(m, "Ending Address").c_str(), nullptr, 16);
        uint16_t dev = (uint16_t)strtoul(field(m, "Physical Device Handle").c_str(), nullptr, 16);
        std::string pos = field(m, "Interleave Position", "0");
        // Position 0 and "Unknown" both count as not interleaved. dmidecode leaves out a position
        // of 0, hence the default.
        bool alone = pos == "Unknown" || leading_number(pos) == 0;
        for (auto &o : peer.records) {
            if (o.type != 20 || &o == &m) continue;
            uint64_t olo = strtoull(field(o, "Starting Address").c_str(), nullptr, 16);
            uint64_t ohi = strtoull(field(o, "Ending Address").c_str(), nullptr, 16);
            uint16_t odev = (uint16_t)strtoul(field(o, "Physical Device Handle").c_str(), nullptr, 16);
            // Another device whose range contains the start address makes the answer ambiguous. A
            // second range of the same device does not.
            if (olo <= lo && lo <= ohi && odev != dev) alone = false;
            std::string opos = field(o, "Interleave Position", "0");
            // A covering range inside an interleave set spoils the answer too, even if it belongs
            // to the same device.
            if (olo <= lo && lo <= ohi && !(opos == "Unknown" || leading_number(opos) == 0)) alone = false;
        }
        std::string want;
        for (auto &r : peer.records) {
            if (r.type == 17 && r.handle == dev) want = dmi_text(field(r, "Locator"));
        }
        char loc[32];
        bool found = dmi_find_locator(d, lo, loc, sizeof loc);
        // A placeholder locator becomes empty in dmi_text, and then no module may be reported even
        // for a range with one owner.
        if (alone && !want.empty()) {
            EXPECT_TRUE(found) << std::hex << lo << "-" << hi;
            // loc has room for 31 characters and the NUL, so a longer locator is compared up to
            // there.
            EXPECT_EQ(std::string(loc), want.substr(0, 31));
        } else {
            EXPECT_FALSE(found) << std::hex << lo << " " << loc;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dumps, SmbiosRefs, testing::ValuesIn(dumps()),
                         [](const testing::TestParamInfo<std::string> &i) {
                             // GoogleTest takes only letters, digits and underscores in a test
                             // name, and file names may hold others. The cast is needed because
                             // isalnum is undefined for negative char values.
                             std::string n = i.param;
                             for (char &c : n) {
                                 if (!isalnum((unsigned char)c)) c = '_';
                             }
                             return n;
                         });

}  // namespace
