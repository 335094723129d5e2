// SPD decoding on small EEPROM images built byte by byte from the JEDEC
// layouts: the edge cases of each generation, the checksum retry, the
// module line and the status-line record. Real modules are compared with
// other decoders in spd_refs_test.cpp.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "display/memory_list.h"
#include "display/screen.h"
#include "hwinfo/spd.h"
#include "world.h"

namespace {

// The setters return the image itself so that a test can chain them. seal() has to come last in
// the chain, because a byte changed after it leaves the stored check value stale; some tests use
// exactly that to build a bad checksum.
struct image {
    std::vector<uint8_t> b = std::vector<uint8_t>(1024, 0);
    // The index is not checked, so i must stay below 1024.
    image &set(int i, uint8_t v)
    {
        b[i] = v;
        return *this;
    }
    // Stores the low byte first: 416 is 0x01A0, so set16(20, 416) puts 0xA0 in byte 20 and 0x01 in
    // byte 21.
    image &set16(int i, uint16_t v)
    {
        b[i] = (uint8_t)v;
        b[i + 1] = (uint8_t)(v >> 8);
        return *this;
    }
    // Copies no terminating zero. The text ends in the image only because the bytes after it are
    // still zero, or because the test puts a stop byte there itself.
    image &text(int i, const char *s)
    {
        for (; *s; s++) b[i++] = (uint8_t)*s;
        return *this;
    }
    // Runs the program's own spd_crc16, so a sealed image agrees with the decoder even if both
    // were wrong. Crc16IsTheJedecXmodemCrc pins that function to a fixed value.
    uint16_t crc(int n) const
    {
        spd_image img{b.data(), b.size()};
        return spd_crc16(spd_image_reader(&img), 0, (uint16_t)n);
    }
    // The check value each generation keeps.
    image &seal()
    {
        // The layout is chosen by byte 2, so the type must be set before sealing. For DDR3, bit 7
        // of byte 0 shortens the covered range from 126 bytes to 117: the 0x92 in ddr3_xmp gives
        // 117.
        switch (b[2]) {
        case SPD_TYPE_DDR3: set16(126, crc((b[0] & 0x80) ? 117 : 126)); break;
        case SPD_TYPE_DDR4: set16(126, crc(126)); break;
        case SPD_TYPE_DDR5: set16(510, crc(510)); break;
        // The older types keep a plain sum of bytes 0 to 62, modulo 256, in byte 63. Bytes from 64
        // on, such as the maker and part number, are not covered.
        default: {
            uint8_t sum = 0;
            for (int i = 0; i < 63; i++) sum = (uint8_t)(sum + b[i]);
            b[63] = sum;
        }
        }
        return *this;
    }
};

// Decodes as slot 0 with the checksum on unless told otherwise. The reader points into the local
// spd_image, which lives until spd_decode has returned.
spd_record decode(const image &img, bool crc = true)
{
    spd_image i{img.b.data(), img.b.size()};
    spd_record r;
    spd_decode(&r, 0, spd_image_reader(&i), crc);
    return r;
}

// A 16 GiB single-rank x8 DDR4 UDIMM of 8 Gb dies at tCK 0.625 ns.
image ddr4()
{
    image m;
    // Eight 8 Gb dies, each 8 bits wide, fill the 64-bit bus, so one rank holds 8192 MB, the size
    // the tests expect from this base.
    m.set(0, 0x23).set(1, 0x11).set(2, SPD_TYPE_DDR4).set(4, 0x85).set(12, 0x01).set(13, 0x03);
    m.set(18, 5).set(125, 0);                  // tCK = 5 x 0.125 = 0.625 ns
    m.set(24, 110).set(25, 110).set(26, 110);  // 13.75 ns
    // The low nibble of byte 27 is the high part of tRAS and byte 28 the low part: 0x100 = 256
    // units of 0.125 ns, or 32 ns.
    m.set(27, 0x11).set(28, 0x00).set(29, 0x4A);
    // The week and year are BCD, so 0x21 and 0x43 read as 21 and 43. The maker's first byte
    // carries a parity bit: 0x80, 0x2C decodes to 0x002C.
    m.set(320, 0x80).set(321, 0x2C).set(323, 0x21).set(324, 0x43).text(329, "TESTPART-4");
    return m;
}

// A 16 GiB DDR5 UDIMM (16 Gb x8, two 32-bit sub-channels), JEDEC 4800.
image ddr5()
{
    image m;
    m.set(0, 0x30).set(1, 0x10).set(2, SPD_TYPE_DDR5).set(4, 0x04).set(6, 0x20).set(234, 0x00).set(235, 0x22);
    // DDR5 keeps times in picoseconds: a clock of 416 ps, then 16 ns for CAS, tRCD and tRP, 32 ns
    // for tRAS and 48 ns for tRC.
    m.set16(20, 416).set16(30, 16000).set16(32, 16000).set16(34, 16000).set16(36, 32000).set16(38, 48000);
    m.set(512, 0x80).set(513, 0xCE).text(521, "DDR5-TEST");
    return m;
}

// Fills one XMP 3.0 profile, off being 0 for profile 1 and 64 for profile 2. It writes only the
// times, in ps, with taa serving for CAS, tRCD and tRP alike. The caller must set the block's
// marker bytes 640 and 641 itself.
void xmp3_profile(image &m, int off, uint16_t tck, uint16_t taa)
{
    m.set16(709 + off, tck).set16(717 + off, taa).set16(719 + off, taa).set16(721 + off, taa);
    m.set16(723 + off, 32000).set16(725 + off, 48000);
}

TEST(Spd, NoModuleWhereNothingAnswersOrTheTypeIsUnknown)
{
    image none;
    std::fill(none.b.begin(), none.b.end(), 0xFF);
    image blank;   // QEMU's SPD devices: zeros everywhere
    // The rest of this image is a valid DDR5 module, so only the type byte can be the reason to
    // reject it.
    image lpddr5 = ddr5();
    lpddr5.set(2, 0x13);
    for (const image *m : {&none, &blank, &lpddr5}) {
        spd_record r = decode(*m);
        EXPECT_FALSE(r.present);
        EXPECT_EQ(r.slot, 0);
        EXPECT_EQ(r.size_mb, 0u);
    }
}

TEST(Spd, Ddr4RatesSnapToTheStandardGrades)
{
    // The period is mtb x 125 + ftb ps, where ftb is a signed correction: 8 x 125 - 62 = 938 ps.
    // 2000000 / 938 is 2132, so plain division would miss the 2133 grade.
    struct {
        uint8_t mtb;
        int8_t ftb;
        uint16_t freq;
    } cases[] = {
        {8, -62, 2133},   // 0.938 ns: 2132.2 MT/s
        {6, 0, 2666},     // 0.750 ns: 2666.7
        {7, -42, 2400},   // 0.833 ns: 2400.96
        {5, 0, 3200},
        {6, -68, 2933},   // 0.682 ns: 2932.6
        {9, -54, 1866},   // 1.071 ns: 1867.4
    };
    for (auto &c : cases) {
        image m = ddr4();
        // The cast stores the negative correction in two's complement: -62 becomes 0xC2.
        m.set(18, c.mtb).set(125, (uint8_t)c.ftb).seal();
        EXPECT_EQ(decode(m).freq, c.freq) << "tCK " << c.mtb * 125 + c.ftb << " ps";
    }
}

TEST(Spd, Ddr4SizeCountsRanksAndStackedDies)
{
    // Bits 3 to 5 of byte 12 hold the ranks less one. Bits 4 to 6 of byte 6 hold the dies less
    // one, which multiply the size only when its low two bits are 2 (3DS). 0xB2 with 0x09 is 8192
    // x 2 ranks x 4 dies = 65536 MB, while the rank count reported stays 2.
    struct {
        uint8_t b6, b12;
        uint32_t mb;
        uint8_t ranks;
    } cases[] = {
        {0x00, 0x01, 8192, 1},    // 8 Gb x8, one rank
        {0x00, 0x09, 16384, 2},
        {0x00, 0x19, 32768, 4},   // four ranks: four times, not eight
        {0xB2, 0x09, 65536, 2},   // 3DS, four dies per package rank
        {0x91, 0x09, 16384, 2},   // dual-die package, not stacked: the ranks count the dies
    };
    for (auto &c : cases) {
        image m = ddr4();
        m.set(6, c.b6).set(12, c.b12).seal();
        spd_record r = decode(m);
        EXPECT_EQ(r.size_mb, c.mb) << std::hex << (int)c.b6 << " " << (int)c.b12;
        EXPECT_EQ(r.ranks, c.ranks);
    }
}

TEST(Spd, Ddr4TimingsAndIdentity)
{
    image m = ddr4();
    m.set(125, 0).set(123, 0).seal();
    spd_record r = decode(m);
    ASSERT_TRUE(r.present);
    EXPECT_STREQ(r.type, "DDR4");
    EXPECT_EQ(r.size_mb, 8192u);
    EXPECT_EQ(r.freq, 3200);
    EXPECT_EQ(r.tCL, 22);   // 13.75 / 0.625
    EXPECT_EQ(r.tRCD, 22);
    EXPECT_EQ(r.tRP, 22);
    // 32 ns / 0.625 ns is 51.2 clocks, and a part of a clock counts as a whole one.
    EXPECT_EQ(r.tRAS, 52);   // 0x100 + 0 = 256 x 0.125 = 32 ns
    EXPECT_EQ(r.mfg_code, 0x002C);
    EXPECT_STREQ(r.part_number, "TESTPART-4");
    EXPECT_EQ(r.mfg_year, 21);
    EXPECT_EQ(r.mfg_week, 43);
    EXPECT_FALSE(r.crc_bad);
    EXPECT_FALSE(r.has_hub);
}

TEST(Spd, Ddr5TakesTheFasterValidXmpProfile)
{
    struct {
        uint16_t t1, t2, tck;
        bool present;
    } cases[] = {
        {0, 357, 357, true},      // only profile 2
        {50, 357, 357, true},     // a profile 1 of 99 ps or less does not count
        {384, 357, 357, true},    // both: the shorter period
        {357, 384, 357, true},
        {357, 357, 357, true},    // a tie: profile 1
        {384, 0, 384, true},
        {0, 0, 0, false},         // no usable profile: no module
    };
    for (auto &c : cases) {
        image m = ddr5();
        m.set(640, 0x0C).set(641, 0x4A);
        // The two profiles get different CAS times, 16000 and 15000 ps, so that tCL shows which
        // one was taken even when their periods are equal.
        xmp3_profile(m, 0, c.t1, 16000);
        xmp3_profile(m, 64, c.t2, 15000);
        m.seal();
        spd_record r = decode(m);
        EXPECT_EQ(r.present, c.present) << c.t1 << "/" << c.t2;
        if (!c.present) continue;
        EXPECT_EQ(r.profile, 3);
        // The rate is rounded to the nearest hundred: 2000000 / 357 = 5602, plus 50 is 5652, cut
        // to 5600.
        EXPECT_EQ(r.freq, (2000000 / c.tck + 50) / 100 * 100);
        // In a tie c.tck equals c.t1, so the expected CAS time is that of profile 1.
        uint32_t taa = c.tck == c.t1 ? 16000 : 15000;
        // The 30 ps allowance keeps a small excess from costing a whole clock, and CAS is then
        // made even. For 357 and 15000 ps: 15327 / 357 = 42, plus 1 is 43, cleared to 42; with
        // 16000 ps it is 46.
        EXPECT_EQ(r.tCL, ((c.tck + taa - 30) / c.tck + 1) & ~1u) << c.t1 << "/" << c.t2;
    }
}

TEST(Spd, Ddr5JedecTimingsSizeAndHub)
{
    spd_record r = decode(ddr5().seal());
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.profile, 0);
    EXPECT_EQ(r.freq, 4800);
    EXPECT_EQ(r.tCL, 40);    // (416 + 16000 - 30) / 416 = 39, + 1, even
    // The other counts use the same 30 ps allowance but are not made even: 16386 / 416 = 39, and
    // for tRAS 32386 / 416 = 77.
    EXPECT_EQ(r.tRCD, 39);
    EXPECT_EQ(r.tRP, 39);
    EXPECT_EQ(r.tRAS, 77);
    EXPECT_EQ(r.tRC, 116);
    EXPECT_EQ(r.size_mb, 16384u);
    EXPECT_EQ(r.data_width, 64);
    EXPECT_TRUE(r.has_hub);
    EXPECT_FALSE(r.ecc);

    image zero = ddr5();
    // The period is the divisor of the rate and of the clock counts, so zero has to be caught
    // before either is worked out.
    zero.set16(20, 0).seal();
    EXPECT_FALSE(decode(zero).present) << "a module without a clock period is skipped";
}

TEST(Spd, Ddr5SizeOfStacksRanksAndEcc)
{
    // The low bits of b4 give the die density and its top three bits the package; codes 2 and 3
    // both mean two dies. Bits 3 to 5 of b234 are the ranks less one. 0x84 with 0x08 gives 16384 x
    // 4 dies x 2 ranks = 131072 MB, and the ECC bits add nothing to the size.
    struct {
        uint8_t b4, b234, b235;
        uint32_t mb;
        bool ecc;
    } cases[] = {
        {0x04, 0x00, 0x22, 16384, false},
        {0x44, 0x00, 0x22, 32768, false},   // dual-die package
        {0x64, 0x00, 0x22, 32768, false},   // 2-high 3DS: two dies
        {0x84, 0x08, 0x2A, 131072, true},   // 4-high 3DS, two ranks, ECC
        {0x04, 0x18, 0x22, 65536, false},   // four package ranks
        {0x02, 0x00, 0x22, 8192, false},    // 8 Gb dies
    };
    for (auto &c : cases) {
        image m = ddr5();
        m.set(4, c.b4).set(234, c.b234).set(235, c.b235).seal();
        spd_record r = decode(m);
        EXPECT_EQ(r.size_mb, c.mb) << std::hex << (int)c.b4 << " " << (int)c.b234;
        EXPECT_EQ(r.ecc, c.ecc);
    }
}

// A DDR3-1600 module with an XMP 1.x block: profile 1 at speed code 10.
image ddr3_xmp(uint8_t p2_code)
{
    image m;
    m.set(0, 0x92).set(2, SPD_TYPE_DDR3).set(4, 0x04).set(7, 0x01).set(8, 0x03);
    // The time unit is 1/8 ns, so a cycle of 10 units is 1.25 ns, which is DDR3-1600.
    m.set(10, 1).set(11, 8).set(12, 10);
    // The XMP block has its own time unit in bytes 180 and 181. Bytes 186 and 221 are the cycle
    // times of profiles 1 and 2, where a smaller code means a faster clock.
    m.set(176, 0x0C).set(177, 0x4A).set(180, 1).set(181, 8).set(186, 10).set(221, p2_code);
    // As in the base block, the high part of tRAS is a low nibble: 0x11 and 0x18 give 0x118 = 280
    // units, or 35 ns.
    m.set(187, 110).set(191, 110).set(192, 110).set(194, 0x11).set(195, 0x18).set(196, 0x90);
    return m.seal();
}

TEST(Spd, Ddr3XmpSpeedFromTheFasterProfileTimingsFromProfileOne)
{
    spd_record r = decode(ddr3_xmp(8));
    EXPECT_EQ(r.profile, 1);
    EXPECT_EQ(r.freq, 2133) << "profile 2's code 8 is faster than profile 1's 10";
    // freq > 1865 with divisor 8: the clock count is taken as 9.6.
    EXPECT_EQ(r.tCL, 12);    // 110 / 9.6 = 11.46
    EXPECT_EQ(r.tRAS, 30);   // 280 / 9.6 = 29.2

    // Code 5 would be the faster of the two, but it is passed over. Speed and timings then both
    // come from profile 1: 110 / 10 = 11 clocks and 280 / 10 = 28.
    r = decode(ddr3_xmp(5));
    EXPECT_EQ(r.freq, 1600) << "a profile 2 code below 6 is not used";
    EXPECT_EQ(r.tCL, 11);
    EXPECT_EQ(r.tRCD, 11);
    EXPECT_EQ(r.tRP, 11);
    EXPECT_EQ(r.tRAS, 28);
    EXPECT_EQ(r.size_mb, 4096u);   // 4 Gb x8, 64-bit bus, one rank

    // Byte 180 is the dividend of the XMP time unit. With a zero unit the module must still be
    // listed, only without clock counts.
    image no_base = ddr3_xmp(5);
    no_base.set(180, 0).seal();
    r = decode(no_base);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.tCL, 0) << "a time base of 0 ns gives no clock counts";
}

TEST(Spd, Ddr2EppProfileAndQuarterNanoseconds)
{
    image m;
    // Two ranks (byte 5 holds the count less one) of 2 GB each make 4096 MB; byte 11 marks ECC.
    m.set(2, SPD_TYPE_DDR2).set(5, 0x01).set(31, 0x02).set(11, 0x02);
    // Bytes 27 and 29 are in quarter nanoseconds, 0x3C = 60 being 15 ns, or 5 clocks of 3 ns. Byte
    // 30 is in whole nanoseconds: 45 / 3 = 15. The highest bit set in byte 18, bit 5, is the CAS
    // latency.
    m.set(9, 0x30).set(18, 0x38).set(27, 0x3C).set(29, 0x3C).set(30, 45);   // 3.0 ns, CL 5, 15 ns
    spd_record r = decode(m.seal());
    EXPECT_EQ(r.profile, 0);
    EXPECT_EQ(r.freq, 666);
    EXPECT_EQ(r.tCL, 5);
    EXPECT_EQ(r.tRCD, 5);
    EXPECT_EQ(r.tRP, 5);
    EXPECT_EQ(r.tRAS, 15);
    EXPECT_EQ(r.size_mb, 4096u);
    EXPECT_TRUE(r.ecc);

    // EPP, profile 1 (offset 12): 2.5 ns, CL 4 (bit 4), 12.5 ns.
    m.set(99, 0x6D).set(102, 0xB1).set(103, 1);
    // tRAS is 36 ns here, and 36 / 2.5 = 14.4 rounds up to 15 clocks, the same count as without
    // the profile.
    m.set(121, 0x25).set(122, 0x10).set(123, 0x32).set(124, 0x32).set(125, 36);
    r = decode(m.seal());
    EXPECT_EQ(r.profile, 20);
    EXPECT_EQ(r.freq, 800);
    EXPECT_EQ(r.tCL, 4);
    EXPECT_EQ(r.tRCD, 5);   // 12.5 / 2.5
    EXPECT_EQ(r.tRAS, 15);
}

TEST(Spd, DdrHalfClockCasAndOldManufacturerCodes)
{
    image m;
    // The highest bit set in byte 18, bit 3, stands for CL 2.5, which the record splits into tCL 2
    // and tCL_half 5.
    m.set(2, SPD_TYPE_DDR).set(5, 1).set(31, 0x40).set(9, 0x60).set(18, 0x0A);   // 6 ns, CL 2 and 2.5
    m.set(27, 0x48).set(29, 0x48).set(30, 42);
    // Bank 3 (two continuation codes), then the identification code.
    m.set(64, 0x7F).set(65, 0x7F).set(66, 0x9E).text(73, "HALF CAS  ");
    spd_record r = decode(m.seal());
    EXPECT_EQ(r.freq, 333);
    EXPECT_EQ(r.tCL, 2);
    EXPECT_EQ(r.tCL_half, 5);
    EXPECT_EQ(r.tRCD, 3);   // 18 ns / 6 ns
    EXPECT_EQ(r.tRAS, 7);
    EXPECT_EQ(r.size_mb, 256u);
    // Two continuation codes make the high byte 2, and 0x9E without its parity bit is 0x1E.
    EXPECT_EQ(r.mfg_code, 0x021E);
    EXPECT_STREQ(get_jep106_name(r.mfg_code), "Corsair");
    EXPECT_STREQ(r.part_number, "HALF CAS") << "trailing blanks removed";

    // With all eight maker bytes used up by continuation codes, the count stops at 8 and byte 72
    // is taken as the code: 0x85 loses its top bit, giving 0x0805.
    image all_continuation = m;
    for (int i = 64; i < 72; i++) all_continuation.set(i, 0x7F);
    all_continuation.set(72, 0x85);
    EXPECT_EQ(decode(all_continuation.seal()).mfg_code, 0x0805);
}

TEST(Spd, SdramAndRdram)
{
    image s;
    // 2^(12 + 9) cells x 4 banks x 8 bytes is 64 MB a rank, and two ranks make 128 MB. The BCD
    // cycle time 0x75 is 7.5 ns, or 133 MHz.
    s.set(2, SPD_TYPE_SDRAM).set(3, 12).set(4, 9).set(5, 2).set(17, 4).set(9, 0x75).set(18, 0x06);
    s.set(27, 20).set(29, 20).set(30, 45).set(6, 64);
    spd_record r = decode(s.seal());
    EXPECT_STREQ(r.type, "SDRAM");
    EXPECT_EQ(r.size_mb, 128u);
    EXPECT_EQ(r.freq, 133);
    EXPECT_EQ(r.tCL, 3);
    EXPECT_EQ(r.tRCD, 3);
    EXPECT_EQ(r.tRAS, 6);

    // Unlike DDR5, an SDRAM module without a clock period stays listed, with its speed and clock
    // counts at 0.
    image zero_clock = s;
    zero_clock.set(9, 0);
    r = decode(zero_clock.seal());
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.freq, 0);
    EXPECT_EQ(r.tRCD, 0);

    // RDRAM: 16 Mbit devices (0xC5) x 8 devices, 600 MHz; a row/column
    // byte above 150 scales the count.
    image d;
    d.set(1, 8).set(2, SPD_TYPE_RDRAM).set(4, 0x99).set(5, 0xC5).set(99, 8).set(100, 18).set(15, 26);
    d.set(14, 8).set(12, 7).set(10, 8).set(11, 20);
    r = decode(d);
    EXPECT_STREQ(r.type, "RDRAM");
    EXPECT_EQ(r.size_mb, 16u * 8 * 4);   // (9 + 9 - 14) = 4
    EXPECT_EQ(r.freq, 600);
    EXPECT_TRUE(r.ecc);
    EXPECT_EQ(r.tCL, 8);
    EXPECT_EQ(r.tRAS, 20);
    EXPECT_FALSE(r.crc_bad) << "RDRAM has no checksum";
    // 10 + 1 - 14 is negative, so there is no whole factor to multiply the device size by.
    d.set(4, 0xA1);
    EXPECT_EQ(decode(d).size_mb, 0u) << "a scale below one leaves the size unknown";
    d.set(15, 13);
    EXPECT_FALSE(decode(d).present) << "unknown RDRAM clock code";
}

TEST(Spd, PartNumberEndsAtTheFirstByteOutsidePrintableText)
{
    image m = ddr4();
    // The name fills bytes 329 to 336 and 0x80 follows at once. XYZ behind it must not appear,
    // while the two blanks inside the name must stay.
    m.text(329, "ABC  DEF").set(337, 0x80).text(338, "XYZ");
    EXPECT_STREQ(decode(m.seal()).part_number, "ABC  DEF");
    // The stop byte lands at 335, right after the blanks. They have to be trimmed once the end is
    // found, not only at the end of the field.
    m.text(329, "ABC   ").set(335, 0x0A);
    EXPECT_STREQ(decode(m.seal()).part_number, "ABC");
}

// A reader that gives one wrong byte on its first `bad_passes` passes over
// the checked range, as a disturbed bus transfer would (byte 5 is read by
// the checksum only).
struct flaky {
    const image *img;
    int bad_passes;
    int passes = 0;
    static uint8_t read(void *ctx, uint16_t i)
    {
        flaky *f = (flaky *)ctx;
        uint8_t v = f->img->b[i];
        // passes goes up only when byte 5 is read, so it counts checksum passes. If the decoder
        // came to read byte 5 for something else, the count would no longer match.
        if (i == 5 && ++f->passes <= f->bad_passes) v ^= 0x40;
        return v;
    }
};

TEST(Spd, ChecksumIsReadAgainBeforeTheModuleIsCalledBad)
{
    image m = ddr4().seal();
    // One bad pass is forgiven by the second reading. With two bad passes both readings fail and
    // the module is reported bad.
    for (int bad : {0, 1, 2}) {
        flaky f{&m, bad};
        spd_record r;
        spd_decode(&r, 0, spd_reader{&flaky::read, &f}, true);
        EXPECT_TRUE(r.present);
        EXPECT_EQ(r.crc_bad, bad == 2) << bad << " bad passes";
    }
    image broken = m;
    broken.set(126, (uint8_t)(m.b[126] ^ 1));
    EXPECT_TRUE(decode(broken).crc_bad);
    EXPECT_FALSE(decode(broken, false).crc_bad) << "no checksum is read with the check off";
    image sdr;
    // Only the type byte is non-zero, so the right sum is SPD_TYPE_SDRAM. The 1 written after
    // sealing does not match it.
    sdr.set(2, SPD_TYPE_SDRAM).seal().set(63, 1);
    EXPECT_TRUE(decode(sdr).crc_bad);
}

TEST(Spd, Crc16IsTheJedecXmodemCrc)
{
    image m;
    m.text(0, "123456789");
    spd_image img{m.b.data(), m.b.size()};
    // 0x31C3 is the well-known check value of CRC-16/XMODEM for the text "123456789". As seal()
    // uses the same function, this is the test that would notice a wrong polynomial or start
    // value.
    EXPECT_EQ(spd_crc16(spd_image_reader(&img), 0, 9), 0x31C3);
}

TEST(Spd, HostileBytesDecodeWithoutOverflow)
{
    image m = ddr4();
    // The fields are at or near their largest codes: 2^20 MB a die, 1024 / 4 = 256 dies a rank, 8
    // ranks and 8 stacked dies come to 2^34 MB, more than size_mb can hold.
    m.set(4, 0x0F).set(13, 0x07).set(12, 0x38).set(6, 0x72).seal();
    spd_record r = decode(m);
    EXPECT_EQ(r.size_mb, 0xFFFFFFFFu) << "a size beyond 32 bits saturates";
    image d5 = ddr5();
    d5.set16(20, 1).seal();   // a 1 ps clock
    r = decode(d5);
    EXPECT_TRUE(r.present);
    // The true rate would be 2000000 MT/s. 65500 is the largest multiple of 100 that fits 16 bits.
    EXPECT_EQ(r.freq, 65500);
    image d3;
    d3.set(2, SPD_TYPE_DDR3).set(4, 0).set(8, 0).set(7, 7);
    r = decode(d3.seal());
    EXPECT_EQ(r.size_mb, 0u) << "a negative size exponent";
}

class SpdScreen : public testing::Test {
protected:
    // The screen and ram are globals that outlive a test, so rows or timings from an earlier one
    // would otherwise show up here.
    void SetUp() override
    {
        screen_reset();
        ram = ram_info{};
    }
};

TEST_F(SpdScreen, ModuleLineAndDate)
{
    // The two-digit year picks the century: 98 is 1998 and 21 is 2021. For 45 no date is printed
    // at all.
    struct {
        uint8_t year;
        const char *tail;
    } cases[] = {{0x21, "(2021-W43)"}, {0x98, "(1998-W43)"}, {0x45, ""}};
    for (auto &c : cases) {
        // Without this, the date printed by the case before could still stand in the row when the
        // case without a date is checked.
        screen_reset();
        image m = ddr4();
        // Bit 3 of byte 13 adds the ECC lines to the 64-bit bus. The line gains "ECC" but the size
        // stays 8GB.
        m.set(13, 0x0B).set(323, c.year).seal();
        spd_record r = decode(m);
        print_spdi(r, 13);
        std::string want = std::string(" - Slot 0: 8GB DDR4-3200 ECC - Micron Technology TESTPART-4 ") + c.tail;
        EXPECT_EQ(screen_row(13).substr(0, want.size()), want);
        EXPECT_EQ(screen_row(13).substr(want.size()), std::string(80 - want.size(), ' '));
    }
}

TEST_F(SpdScreen, BadCrcProfileAndUnknownMaker)
{
    image m = ddr5();
    m.set(640, 0x0C).set(641, 0x4A);
    xmp3_profile(m, 0, 357, 16000);
    m.set(512, 0x0A).set(513, 0x7E).seal();
    // This must follow seal(), which would put the right value back. Flipping the whole byte makes
    // sure that it differs.
    m.set(510, (uint8_t)(m.b[510] ^ 0xFF));
    spd_record r = decode(m);
    ASSERT_TRUE(r.crc_bad);
    print_spdi(r, 14);
    std::string row = screen_row(14);
    EXPECT_EQ(row.rfind(" - Slot 0: 16GB DDR5-5600 BAD CRC! XMP - Unknown (0xa7e) DDR5-TEST", 0), 0u) << row;
    size_t bad = row.find("BAD CRC!");
    EXPECT_EQ(screen_attr(14, (int)bad) & 0x0F, LIGHT_RED);
    // The warning is 8 characters long, so +8 is the blank after it and +9 the first letter of
    // "XMP".
    EXPECT_EQ(screen_attr(14, (int)bad + 9) & 0x0F, LIGHT_GREY) << "the colour goes back after the warning";

    screen_reset();
    image noname = ddr4();
    // Only the first letter of the part number is cleared, which ends the name at once. With maker
    // code 0 and no part number the line says "Noname", whereas a non-zero code without a name is
    // printed as "Unknown" with its number.
    noname.set(320, 0).set(321, 0).set(329, 0).seal();
    print_spdi(decode(noname), 15);
    EXPECT_EQ(screen_row(15).rfind(" - Slot 0: 8GB DDR4-3200 - Noname (2021-W43)", 0), 0u) << screen_row(15);
}

uint8_t from_image(void *ctx, uint16_t i)
{
    const image *m = (const image *)ctx;
    return m->b[i];
}

TEST_F(SpdScreen, ScanPrintsEachModuleAndFoldsTheSlowestSpeedAndLongestCas)
{
    image empty;
    std::fill(empty.b.begin(), empty.b.end(), 0xFF);
    image fast = ddr4(), slow = ddr4();
    // 100 x 0.125 = 12.5 ns, or 20 clocks of 0.625 ns.
    fast.set(25, 100).seal();                                     // 3200, CL 22, tRCD 20
    // The clock is 0.75 ns: 15.625 ns of CAS is 20.8, rounded up to 21 clocks, and 15 ns is
    // exactly 20.
    slow.set(18, 6).set(24, 125).set(25, 120).set(26, 120).seal();   // 2666, CL 21, tRCD 20
    image d5 = ddr5().seal();
    spd_reader readers[8];
    // Each slot starts as one where nothing answers. The modules then go into slots 1, 4 and 6,
    // leaving gaps so that slot numbers and display positions cannot be mixed up unnoticed.
    for (auto &r : readers) r = spd_reader{&from_image, &empty};
    readers[1] = spd_reader{&from_image, &slow};
    readers[4] = spd_reader{&from_image, &fast};
    readers[6] = spd_reader{&from_image, &d5};
    // The scan must run before the print, which takes no arguments and shows what the scan left in
    // the shared state.
    EXPECT_EQ(spd_scan_slots(readers, true), 3);
    print_spd_modules();
    EXPECT_EQ(screen_row(11).substr(0, 22), "Memory SPD Information");
    EXPECT_EQ(screen_row(12).substr(0, 23), "---------------------- ");
    EXPECT_EQ(screen_row(13).substr(0, 26), " - Slot 1: 8GB DDR4-2666 -");
    EXPECT_EQ(screen_row(14).substr(0, 26), " - Slot 4: 8GB DDR4-3200 -");
    EXPECT_EQ(screen_row(15).substr(0, 27), " - Slot 6: 16GB DDR5-4800 -");
    EXPECT_EQ(ram.freq, 2666);
    EXPECT_EQ(ram.tCL, 40) << "the DDR5 module has the longest CAS latency";
    EXPECT_EQ(ram.tRCD, 39);
    EXPECT_STREQ(ram.type, "DDR5") << "the type of the last module";
    for (int s = 0; s < 8; s++) {
        EXPECT_EQ(spd_slot_cache[s].slot, s);
        EXPECT_EQ(spd_slot_cache[s].present, s == 1 || s == 4 || s == 6);
        EXPECT_EQ(ram_slot_info[s].slot, s);
        EXPECT_EQ(ram_slot_info[s].valid, s == 1 || s == 4 || s == 6);
    }
    // display_index counts the modules found, not the slots: slot 4 holds the second module, so
    // its index is 1.
    EXPECT_EQ(ram_slot_info[4].display_index, 1);
    EXPECT_EQ(ram_slot_info[6].display_index, 2);
    EXPECT_TRUE(ram_slot_info[6].has_hub);
    EXPECT_FALSE(ram_slot_info[1].has_hub);

    screen_reset();
    ram = ram_info{};
    // The earlier scan left three modules behind. Scanning empty slots must clear them, or the
    // heading and lines would be printed again.
    for (auto &r : readers) r = spd_reader{&from_image, &empty};
    EXPECT_EQ(spd_scan_slots(readers, true), 0);
    print_spd_modules();
    EXPECT_EQ(screen_row(11), std::string(80, ' ')) << "no heading without a module";
    EXPECT_EQ(ram.freq, 0);
}

TEST(Jep106, KnownCodesAndTheUnknownEntry)
{
    EXPECT_STREQ(get_jep106_name(0x0001), "AMD");
    EXPECT_STREQ(get_jep106_name(0x0004), "Fujitsu");
    EXPECT_STREQ(get_jep106_name(0x0009), "Intel");
    // The high byte counts the continuation codes and the low byte is the code without parity.
    EXPECT_STREQ(get_jep106_name(0x0118), "Kingston");
    EXPECT_STREQ(get_jep106_name(0xFFFF), "Unknown");
    // Codes without an entry give a null pointer, not the text "Unknown", so a caller has to test
    // the result before printing it.
    EXPECT_EQ(get_jep106_name(0x0000), nullptr);
    EXPECT_EQ(get_jep106_name(0x1F7F), nullptr);
}

}  // namespace
