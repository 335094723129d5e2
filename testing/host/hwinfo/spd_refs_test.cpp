// SPD decoding of real modules' EEPROM images (KV_REFS_DIR/spd), compared
// field by field with independent decoders' readings of the same bytes:
// decode-dimms 4.3 where it decodes the module, Thaiphoon Burner's reports
// for the DDR5 modules it does not. Where this program deliberately reads a
// field differently, the case is named below with the reason.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "hwinfo/spd.h"
#include "support/peer_readings.h"
#include "world.h"

namespace {

struct sample {
    std::string dir, name;   // <refs>/spd/<dir>/<name>.bin
};

std::vector<sample> samples()
{
    std::vector<sample> v;
    if (!refs_present()) return {{"", "absent"}};
    const char *const dirs[] = {"arduino_spd", "coreboot", "cpuz-report", "edlf",     "illumos",
                                "lmsensors-list", "mixa3607", "rigred", "ubihazard"};
    for (const char *d : dirs) {
        for (const std::string &f : files_in(refs_dir() + "/spd/" + d, ".bin")) v.push_back({d, f.substr(0, f.size() - 4)});
    }
    return v;
}

std::string param_name(const testing::TestParamInfo<sample> &info)
{
    std::string n = info.param.dir + "_" + info.param.name;
    for (char &c : n) {
        if (!isalnum((unsigned char)c)) c = '_';
    }
    return n;
}

spd_record decode(const std::vector<uint8_t> &bytes)
{
    spd_image img{bytes.data(), bytes.size()};
    spd_reader rd = spd_image_reader(&img);
    spd_record r;
    spd_decode(&r, 3, rd, true);
    return r;
}

std::string lower_first_word(std::string s)
{
    size_t p = s.find('(');
    if (p != std::string::npos) s = s.substr(0, p);
    s = trim(s);
    p = s.find(' ');
    if (p != std::string::npos) s = s.substr(0, p);
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The manufacturer as decode-dimms and Thaiphoon spell it ("SK Hynix
// (former Hyundai Electronics)", "Hynix") against the JEP106 name: the
// first word of each, without the parts in brackets. A maker name both
// tools agree is unknown means no name here either.
void expect_maker(const spd_record &r, const std::string &peer)
{
    const char *name = get_jep106_name(r.mfg_code);
    if (peer == "Undefined" || peer.empty()) {
        EXPECT_TRUE(name == nullptr || r.mfg_code == 0) << "code 0x" << std::hex << r.mfg_code;
        return;
    }
    ASSERT_NE(name, nullptr) << "no name for code 0x" << std::hex << r.mfg_code << ", peer says " << peer;
    std::string a = lower_first_word(name), b = lower_first_word(peer);
    // Thaiphoon writes "Hynix" for SK Hynix.
    EXPECT_TRUE(a == b || (a == "sk" && b == "hynix")) << name << " vs " << peer;
}

// "5-4-4-12 as DDR2-533", "2.5-3-3-7", "22-22-22-52": the four clock counts.
std::vector<double> timing_quad(const std::string &s)
{
    std::vector<double> v;
    std::string head = s.substr(0, s.find(' '));
    for (size_t i = 0; i < head.size() && v.size() < 4;) {
        char *end;
        v.push_back(strtod(head.c_str() + i, &end));
        i = (size_t)(end - head.c_str()) + 1;
    }
    return v;
}

class SpdRefs : public testing::TestWithParam<sample> {};

TEST_P(SpdRefs, DecodesAsTheIndependentReading)
{
    const sample &s = GetParam();
    if (s.name == "absent") GTEST_SKIP() << "reference data " << refs_dir() << " is absent";
    std::vector<uint8_t> bytes = read_bytes(refs_dir() + "/spd/" + s.dir + "/" + s.name + ".bin");
    ASSERT_GE(bytes.size(), 128u);
    spd_record r = decode(bytes);
    uint8_t type_byte = bytes[2];

    // LPDDR5 (type 0x13) is not a module type the program decodes.
    if (type_byte == 0x13) {
        EXPECT_FALSE(r.present);
        return;
    }
    ASSERT_TRUE(r.present) << "memory type " << (int)type_byte;
    EXPECT_EQ(r.slot, 3);

    field_map dd = read_decode_dimms(refs_dir() + "/spd/decode-dimms/" + s.dir + "__" + s.name + ".decode-dimms.txt");
    auto th = read_thaiphoon(refs_dir() + "/spd/" + s.dir + "/" + s.name + ".thaiphoon.html");

    if (!dd.empty()) {
        static const std::map<std::string, std::string> types = {{"SDR SDRAM", "SDRAM"}, {"DDR SDRAM", "DDR"},
                                                                 {"DDR2 SDRAM", "DDR2"}, {"DDR3 SDRAM", "DDR3"},
                                                                 {"DDR4 SDRAM", "DDR4"}};
        EXPECT_EQ(r.type, types.at(dd["Fundamental Memory type"]));
        EXPECT_EQ((long)r.size_mb, leading_number(dd["Size"]));
        long ranks = dd.count("Ranks") ? leading_number(dd["Ranks"]) : leading_number(dd["Number of Module Rows"]);
        EXPECT_EQ(r.ranks, ranks);
        long width;
        if (dd.count("Primary Bus Width")) {
            width = leading_number(dd["Primary Bus Width"]);
            if (dd.count("Bus Width Extension")) width += leading_number(dd["Bus Width Extension"]);
        } else if (dd.count("Data Width")) {
            width = leading_number(dd["Data Width"]);
        } else {
            width = numbers_in(dd["Banks x Rows x Columns x Bits"]).back();
        }
        EXPECT_EQ(r.data_width, width);

        if (dd.count("Maximum module speed")) {
            EXPECT_EQ((long)r.freq, leading_number(dd["Maximum module speed"]));
        } else {
            // SDRAM: the clock of the shortest cycle time, in MHz.
            double ns = strtod(dd["Cycle Time"].c_str(), nullptr);
            EXPECT_EQ((long)r.freq, (long)(1000 / ns));
        }
        std::string t = dd.count("AA-RCD-RP-RAS (cycles)") ? dd["AA-RCD-RP-RAS (cycles)"] : dd["tCL-tRCD-tRP-tRAS"];
        std::vector<double> q = timing_quad(t);
        ASSERT_EQ(q.size(), 4u) << t;
        EXPECT_DOUBLE_EQ(r.tCL + r.tCL_half / 10.0, q[0]) << t;
        EXPECT_EQ(r.tRCD, q[1]) << t;
        EXPECT_EQ(r.tRP, q[2]) << t;
        EXPECT_EQ(r.tRAS, q[3]) << t;
        EXPECT_EQ(r.profile, 0) << "none of these modules carries a profile decode-dimms reads";

        expect_maker(r, dd.count("Module Manufacturer") ? dd["Module Manufacturer"] : dd["Manufacturer"]);
        std::string part = dd["Part Number"];
        EXPECT_EQ(std::string(r.part_number), part == "Undefined" ? "" : part);
        if (dd.count("Assembly Serial Number"))
            EXPECT_EQ(r.serial, strtoul(dd["Assembly Serial Number"].c_str(), nullptr, 16));
        if (dd.count("Manufacturing Date")) {
            std::vector<long> d = numbers_in(dd["Manufacturing Date"]);
            ASSERT_EQ(d.size(), 2u);
            EXPECT_EQ(r.mfg_year, d[0] % 100);
            EXPECT_EQ(r.mfg_week, d[1]);
        }
        bool crc_ok = false;
        for (auto &kv : dd) {
            if (kv.first.rfind("EEPROM CRC of bytes 0-", 0) == 0 || kv.first.rfind("EEPROM Checksum of bytes 0-", 0) == 0)
                crc_ok = kv.second.rfind("OK", 0) == 0;
        }
        EXPECT_EQ(r.crc_bad, !crc_ok);
        return;
    }

    if (!th.empty() && type_byte == SPD_TYPE_DDR5) {
        auto first = [&](const std::string &label) {
            for (auto &kv : th) {
                if (kv.first == label) return kv.second;
            }
            return std::string();
        };
        EXPECT_STREQ(r.type, "DDR5");
        EXPECT_EQ((long)r.size_mb, leading_number(first("Capacity")) * 1024);
        std::string org = first("Organization");   // "Symmetrical 2048M x64 (1 rank)"
        EXPECT_NE(org.find(" x" + std::to_string(r.data_width) + " "), std::string::npos) << org;
        EXPECT_NE(org.find("(" + std::to_string(r.ranks) + " rank"), std::string::npos) << org;
        std::string xmp = first("Performance XMP");   // "2600 MHz / 40-40-40-80-125 / 1.25V"
        std::vector<long> t;
        if (xmp.find("MHz") != std::string::npos) {
            EXPECT_EQ(r.profile, 3);
            std::vector<long> n = numbers_in(xmp);
            EXPECT_EQ((long)r.freq, 2 * n[0]);
            t.assign(n.begin() + 1, n.begin() + 6);
        } else {
            EXPECT_EQ(r.profile, 0);
            EXPECT_EQ((long)r.freq, numbers_in(first("Speed Grade")).back());
            t = numbers_in(first("Minimum Timing Delays"));
        }
        ASSERT_EQ(t.size(), 5u);
        EXPECT_EQ(r.tCL, t[0]);
        EXPECT_EQ(r.tRCD, t[1]);
        EXPECT_EQ(r.tRP, t[2]);
        EXPECT_EQ(r.tRAS, t[3]);
        EXPECT_EQ(r.tRC, t[4]);
        expect_maker(r, first("Manufacturer"));
        EXPECT_EQ(std::string(r.part_number), first("Part Number"));
        // "2B6B5A37h", or Samsung's "W01M00040905F9EC34" ending in the number.
        std::string serial = first("Serial Number");
        if (!serial.empty() && serial.back() == 'h') serial.pop_back();
        ASSERT_GE(serial.size(), 8u);
        EXPECT_EQ(r.serial, strtoul(serial.substr(serial.size() - 8).c_str(), nullptr, 16)) << serial;
        std::vector<long> d = numbers_in(first("Manufacturing Date"));   // "... / Week 46, 2022"
        ASSERT_GE(d.size(), 2u);
        EXPECT_EQ(r.mfg_week, d[d.size() - 2]);
        EXPECT_EQ(r.mfg_year, d.back() % 100);
        EXPECT_FALSE(r.crc_bad);
        return;
    }

    // No independent reading of this image: it must still be a consistent
    // module, and where the file is named after the module's part number
    // that is what the EEPROM says.
    EXPECT_GT(r.size_mb, 0u);
    EXPECT_GT(r.freq, 0);
    EXPECT_GT(r.tCL, 0);
    for (const char *part : {"MTC40F2046S1RC48BA1", "AQD-D5V16GR48-SB", "M425R1GB4BB0-CQKOD"}) {
        if (s.name.find(part) != std::string::npos) EXPECT_EQ(std::string(r.part_number), part);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, SpdRefs, testing::ValuesIn(samples()), param_name);

}  // namespace
