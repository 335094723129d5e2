// The SLIT: its checks, and the matrix found through the RSDT.
#include <gtest/gtest.h>

#include <string.h>

#include "boot/boot_params.h"
#include "fakes.h"
#include "platform/acpi.h"
#include "platform/slit.h"

namespace {

// A SLIT of n localities: 10 on the diagonal, `far` elsewhere.
std::vector<uint8_t> slit(uint64_t n, uint8_t far, size_t matrix_bytes)
{
    // Tables are header, 8-byte count, then matrix, so the first matrix byte lands at offset 44,
    // the base that the tests below index from.
    std::vector<uint8_t> t = acpi_header("SLIT", 1);
    append64(t, n);
    for (size_t i = 0; i < matrix_bytes; i++) t.push_back(far);
    // Cell (i, i) sits at i * n + i. The second bound keeps a short matrix from being written past
    // its end: n = 3 with 8 bytes sets offsets 0 and 4 and stops at 8.
    for (uint64_t i = 0; i < n && i * n + i < matrix_bytes; i++) t[44 + i * n + i] = 10;
    acpi_finish(t);
    return t;
}

}  // namespace

TEST(Slit, Check)
{
    // An expected count of 0 means the table is refused. Three localities need 9 matrix bytes, so
    // 12 pass and 8 do not. The count 0x100000001 has 1 in its low 32 bits and a 10 in the first
    // cell, so a check that cut the count to 32 bits would wrongly accept it as one node.
    struct {
        const char *what;
        std::vector<uint8_t> table;
        uint32_t localities;
    } cases[] = {
        {"two nodes", slit(2, 21, 4), 2},
        {"one node", slit(1, 0, 1), 1},
        {"longer than its matrix", slit(3, 20, 12), 3},
        {"matrix cut short", slit(3, 20, 8), 0},
        {"no localities", slit(0, 20, 4), 0},
        {"locality count beyond any machine", slit(0x100000001ull, 20, 16), 0},
        {"another node at distance 10", slit(2, 10, 4), 0},
        {"another node nearer than itself", slit(2, 9, 4), 0},
        {"shorter than the locality count", std::vector<uint8_t>(40, 0), 0},
    };
    for (auto &c : cases) EXPECT_EQ(slit_check(c.table.data(), (uint32_t)c.table.size()), c.localities) << c.what;
    std::vector<uint8_t> t = slit(2, 21, 4);
    // Offset 44 is cell (0, 0). The checksum is not redone, because slit_check is expected to
    // judge only the length and the matrix.
    t[44] = 11;   // a node's distance to itself is 10
    EXPECT_EQ(slit_check(t.data(), (uint32_t)t.size()), 0u);
    EXPECT_EQ(slit_check(nullptr, 100), 0u);
}

TEST(Slit, MatrixFromTheFirmwareTables)
{
    boot_params bp{};
    boot_params_addr = (uintptr_t)&bp;
    // The first pass uses a valid SLIT, the second the same table with a wrong checksum. Memory
    // and acpi_config are rebuilt each time so that nothing found in pass one survives.
    for (int bad_sum = 0; bad_sum < 2; bad_sum++) {
        phys().clear();
        phys().add(0, 0x100000);
        acpi_config = {};
        std::vector<uint8_t> s = slit(3, 20, 9);
        // Only 0 to 1 becomes 30 while 1 to 0 stays 20, so a matrix read with rows and columns
        // swapped would show. The changed byte makes a second acpi_finish necessary.
        s[44 + 1] = 30;   // from 0 to 1
        acpi_finish(s);
        if (bad_sum) s[9] ^= 1;
        const uint32_t slit_at = 0x7FE00000, rsdt_at = 0x7FE01000;
        phys().add(slit_at, s);
        std::vector<uint8_t> rsdt = acpi_header("RSDT", 1);
        append32(rsdt, slit_at);
        acpi_finish(rsdt);
        phys().add(rsdt_at, rsdt);
        std::vector<uint8_t> rsdp(20, 0);
        memcpy(rsdp.data(), "RSD PTR ", 8);
        put32(rsdp, 16, rsdt_at);
        uint8_t sum = 0;
        for (uint8_t b : rsdp) sum = (uint8_t)(sum + b);
        // The sum was taken with byte 8 still zero, so storing its negative makes all 20 bytes add
        // up to 0 modulo 256.
        rsdp[8] = (uint8_t)(0 - sum);
        memcpy(phys().at(0xE0000, 20), rsdp.data(), 20);
        acpi_init();
        // The odd starting value shows that slit_matrix itself writes 0 to the count when it finds
        // no usable table.
        uint32_t n = 99;
        const uint8_t *m = slit_matrix(&n);
        if (bad_sum) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(n, 0u);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(n, 3u);
            EXPECT_EQ(m[0 * 3 + 1], 30);
            EXPECT_EQ(m[2 * 3 + 2], 10);
            EXPECT_EQ(m[2 * 3 + 0], 20);
        }
    }
}

TEST(Slit, CapturedTables)
{
    // Real machines' SLITs beside iasl's reading of them: the locality
    // count and every row of the matrix.
    std::string dir = refs_dir() + "/acpi/linuxhw";
    const char *machines[] = {"DEPO_Computers_Super_Server_5ED617DD5961", "EVGA_X299_MICRO_4B645993A72D",
                              "H8_H8QG6_28567EC2EFB1", "PowerEdge_PowerEdge_R820_E5985CCBA349"};
    std::vector<uint8_t> probe = read_file(dir + "/" + machines[0] + "/slit.dat");
    if (probe.empty()) GTEST_SKIP() << "no reference data in " << dir;
    for (const char *m : machines) {
        std::vector<uint8_t> t = read_file(dir + "/" + m + "/slit.dat");
        std::vector<uint8_t> dsl = read_file(dir + "/" + m + "/slit.dsl");
        ASSERT_FALSE(t.empty()) << m;
        std::string text(dsl.begin(), dsl.end());
        // "Localities : 0000000000000008", then "Locality   i : 0A 10 ..".
        size_t at = text.find("Localities : ");
        ASSERT_NE(at, std::string::npos) << m;
        // 13 is the length of the search text, so parsing starts at the first digit. The listing
        // prints the count in hexadecimal.
        uint32_t n = (uint32_t)strtoul(text.c_str() + at + 13, nullptr, 16);
        EXPECT_EQ(slit_check(t.data(), (uint32_t)t.size()), n) << m;
        for (uint32_t i = 0; i < n; i++) {
            char key[32];
            snprintf(key, sizeof key, "Locality %3u : ", i);
            size_t row = text.find(key);
            ASSERT_NE(row, std::string::npos) << m << " row " << i;
            const char *p = text.c_str() + row + strlen(key);
            // strtoul skips leading blanks and leaves end behind the number it read, so p walks
            // along the row one distance at a time.
            for (uint32_t j = 0; j < n; j++) {
                char *end;
                unsigned long v = strtoul(p, &end, 16);
                EXPECT_EQ(t[44 + i * n + j], v) << m << " " << i << "," << j;
                p = end;
            }
        }
    }
}
