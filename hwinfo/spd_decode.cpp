// SPD decoding for every memory generation the program knows.
//
// Times are held in picoseconds as integers and every quotient is taken
// exactly: "t / tCK + 0.9, truncated" is floor((10 t + 9 tCK) / (10 tCK)).
// The image has no floating point, and exact arithmetic gives the same clock
// counts as a single-precision evaluation except where such an evaluation
// would round across a whole number, where it gives the true value.
#include "hwinfo/spd.h"

namespace {

struct bytes {
    const spd_reader &rd;
    uint8_t operator[](uint16_t i) const { return rd.read(rd.ctx, i); }
    // Signed fine-correction byte (FTB, 1 ps units).
    int32_t s8(uint16_t i) const { return (int8_t)(*this)[i]; }
    uint16_t u16(uint16_t i) const { return (uint16_t)((*this)[i] | (*this)[(uint16_t)(i + 1)] << 8); }
};

uint16_t clamp16(int64_t v)
{
    return v <= 0 ? 0 : v >= 0xFFFF ? 0xFFFF : (uint16_t)v;
}

// Clocks for a time: t / tCK + 0.9, truncated; 0 without a clock period.
uint16_t clocks(int64_t t_ps, int64_t tck_ps)
{
    if (tck_ps <= 0 || t_ps <= 0) return 0;
    return clamp16((10 * t_ps + 9 * tck_ps) / (10 * tck_ps));
}

// Main time base (0.125 ns) plus fine time base correction (1 ps).
int32_t mtb_ftb(const bytes &b, uint16_t mtb, uint16_t ftb) { return b[mtb] * 125 + b.s8(ftb); }

// Quarter-nanosecond byte of DDR and DDR2: bits 7..2 ns, bits 1..0 quarters.
int32_t quarter_ns(uint8_t v) { return (v >> 2) * 1000 + (v & 3) * 250; }

// Index of the highest set bit among bits 0..6, or -1.
int highest_bit(uint8_t v)
{
    for (int i = 6; i >= 0; i--) {
        if (v & (1u << i)) return i;
    }
    return -1;
}

uint8_t from_bcd(uint8_t v) { return (uint8_t)(v - (v >> 4) * 6); }

uint32_t saturating_mb(uint64_t mb) { return mb > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)mb; }

// 2^e MB for an exponent that hostile bytes can make negative or huge.
uint64_t pow2_mb(int e)
{
    if (e < 0) return 0;
    if (e > 40) e = 40;
    return (uint64_t)1 << e;
}

void set_type(spd_record *r, const char *t)
{
    int i = 0;
    for (; t[i] != '\0' && i < (int)sizeof r->type - 1; i++) r->type[i] = t[i];
    r->type[i] = '\0';
}

// Printable text from `len` bytes at `first`: ends at the first byte outside
// 0x20..0x7F, trailing blanks removed.
void read_string(const bytes &b, uint16_t first, int len, char *out, int out_size)
{
    int n = 0;
    for (; n < len && n < out_size - 1; n++) {
        uint8_t c = b[(uint16_t)(first + n)];
        if (c < 0x20 || c > 0x7F) break;
        out[n] = (char)c;
    }
    while (n > 0 && out[n - 1] == ' ') n--;
    out[n] = '\0';
}

uint32_t serial_at(const bytes &b, uint16_t first)
{
    return (uint32_t)b[first] << 24 | (uint32_t)b[(uint16_t)(first + 1)] << 16 |
           (uint32_t)b[(uint16_t)(first + 2)] << 8 | b[(uint16_t)(first + 3)];
}

// Manufacturer, part number, date and serial: the common last step.
void identity(spd_record *r, const bytes &b, uint8_t type)
{
    uint16_t part, year, week, serial;
    int part_len;
    switch (type) {
    case SPD_TYPE_DDR3:
        r->mfg_code = (uint16_t)((b[117] & 0x1F) << 8 | (b[118] & 0x7F));
        part = 128, part_len = 18, year = 120, week = 121, serial = 122;
        break;
    case SPD_TYPE_DDR4:
        r->mfg_code = (uint16_t)((b[320] & 0x1F) << 8 | (b[321] & 0x7F));
        part = 329, part_len = 20, year = 323, week = 324, serial = 325;
        break;
    case SPD_TYPE_DDR5:
        r->mfg_code = (uint16_t)((b[512] & 0x1F) << 8 | (b[513] & 0x7F));
        part = 521, part_len = 30, year = 515, week = 516, serial = 517;
        break;
    default: {
        // The old JEP106 form: one 0x7F continuation byte per bank.
        int n = 0;
        while (n < 8 && b[(uint16_t)(64 + n)] == 0x7F) n++;
        r->mfg_code = (uint16_t)(n << 8 | (b[(uint16_t)(64 + n)] & 0x7F));
        part = 73, part_len = 18, year = 93, week = 94, serial = 95;
        break;
    }
    }
    read_string(b, part, part_len, r->part_number, (int)sizeof r->part_number);
    r->mfg_year = from_bcd(b[year]);
    r->mfg_week = from_bcd(b[week]);
    r->serial = serial_at(b, serial);
}

bool decode_rdram(spd_record *r, const bytes &b)
{
    if (b[1] != 8) return false;
    set_type(r, "RDRAM");
    uint32_t per_device;
    switch (b[5]) {
    case 0x84: per_device = 8; break;
    case 0xC5: per_device = 16; break;
    default: return false;
    }
    uint64_t size = (uint64_t)per_device * b[99];
    if (b[4] > 150) {
        // Devices per module from the row/column nibbles; a pair that makes
        // no positive count leaves the size unknown.
        int factor = (b[4] >> 4) + (b[4] & 0x0F) - 14;
        size = factor > 0 ? size * (uint32_t)factor : 0;
    }
    r->size_mb = saturating_mb(size);
    r->ecc = b[100] == 18;
    switch (b[15]) {
    case 12: r->freq = 1200; break;
    case 14: r->freq = 1066; break;
    case 19: r->freq = 800; break;
    case 21: r->freq = 711; break;
    case 26: r->freq = 600; break;
    default: return false;
    }
    r->tCL = b[14];
    r->tRCD = b[12];
    r->tRP = b[10];
    r->tRAS = b[11];
    return true;
}

// Clock period in ps of an SDRAM/DDR byte: tenths of a nanosecond in the low nibble.
int32_t tck_tenths(uint8_t v) { return (v >> 4) * 1000 + (v & 0x0F) * 100; }

void old_width(spd_record *r, const bytes &b)
{
    uint32_t w = b[6] | b[7] << 8;
    r->data_width = w > 255 ? 255 : (uint8_t)w;
}

bool decode_sdram(spd_record *r, const bytes &b)
{
    set_type(r, "SDRAM");
    int rows = b[3] & 0x0F, cols = b[4] & 0x0F;
    uint32_t ranks = b[5], banks = b[17];
    if (rows != 0 && cols != 0 && rows + cols != 30 && rows + cols > 17 && ranks <= 8 && banks <= 8)
        r->size_mb = saturating_mb(ranks * banks * pow2_mb(rows + cols - 17));
    r->ecc = (b[11] >> 1) == 1;
    int32_t tck = tck_tenths(b[9]);
    if (tck > 0) r->freq = clamp16(1000000 / tck);
    int cas = highest_bit(b[18]);
    r->tCL = (uint16_t)(cas + 1);
    r->tRCD = clocks(b[29] * 1000, tck);
    r->tRP = clocks(b[27] * 1000, tck);
    r->tRAS = clocks(b[30] * 1000, tck);
    r->ranks = b[5];
    old_width(r, b);
    return true;
}

bool decode_ddr(spd_record *r, const bytes &b)
{
    set_type(r, "DDR");
    uint32_t density;
    switch (b[31]) {
    case 1: density = 1024; break;
    case 2: density = 2048; break;
    case 4: density = 4096; break;
    case 8: density = 32; break;
    case 16: density = 64; break;
    case 32: density = 128; break;
    case 64: density = 256; break;
    case 128: density = 512; break;
    default: density = 0; break;
    }
    r->size_mb = density * b[5];
    r->ecc = (b[11] >> 1) == 1;
    int32_t tck = tck_tenths(b[9]);
    if (tck > 0) r->freq = clamp16(2000000 / tck);
    int cas = highest_bit(b[18]);
    if (cas >= 0) {
        // Bit i is CAS latency 1 + i / 2: the odd bits are the half clocks.
        r->tCL = (uint16_t)(1 + cas / 2);
        r->tCL_half = (cas & 1) ? 5 : 0;
    }
    r->tRCD = clocks(quarter_ns(b[29]), tck);
    r->tRP = clocks(quarter_ns(b[27]), tck);
    r->tRAS = clocks(b[30] * 1000, tck);
    r->ranks = b[5];
    old_width(r, b);
    return true;
}

bool decode_ddr2(spd_record *r, const bytes &b)
{
    set_type(r, "DDR2");
    uint32_t density;
    switch (b[31]) {
    case 1: density = 1024; break;
    case 2: density = 2048; break;
    case 4: density = 4096; break;
    case 8: density = 8192; break;
    case 16: density = 16384; break;
    case 32: density = 128; break;
    case 64: density = 256; break;
    default: density = 512; break;
    }
    uint32_t ranks = (b[5] & 7) + 1;
    r->size_mb = density * ranks;
    r->ecc = (b[11] >> 1) == 1;

    uint16_t clk = 9, cas = 18, trcd = 29, trp = 27, tras = 30;
    if (b[99] == 0x6D && b[102] == 0xB1) {
        r->profile = 20;   // EPP
        uint16_t p = (uint16_t)((b[103] & 3) * 12);
        clk = (uint16_t)(109 + p), cas = (uint16_t)(110 + p), trcd = (uint16_t)(111 + p);
        trp = (uint16_t)(112 + p), tras = (uint16_t)(113 + p);
    }
    static constexpr int16_t FRACTION_PS[16] = {0, 100, 200, 300, 400, 500, 600, 700,
                                                800, 900, 250, 330, 660, 750, 875, 0};
    uint8_t v = b[clk];
    int32_t tck = (v >> 4) * 1000 + FRACTION_PS[v & 0x0F];
    if (tck > 0) r->freq = clamp16(2000000 / tck);
    int bit = highest_bit(b[cas]);
    r->tCL = bit < 0 ? 0 : (uint16_t)bit;
    r->tRCD = clocks(quarter_ns(b[trcd]), tck);
    r->tRP = clocks(quarter_ns(b[trp]), tck);
    r->tRAS = clocks(b[tras] * 1000, tck);
    r->ranks = (uint8_t)ranks;
    old_width(r, b);
    return true;
}

uint16_t ddr3_speed(uint8_t code)
{
    switch (code) {
    case 6: return 2666;
    case 7: return 2400;
    case 8: return 2133;
    case 9: return 1866;
    case 10: return 1600;
    case 12: return 1333;
    case 15: return 1066;
    case 20: return 800;
    default: return 0;
    }
}

bool decode_ddr3(spd_record *r, const bytes &b)
{
    set_type(r, "DDR3");
    int ranks = ((b[7] >> 3) & 7) + 1;
    int e = (b[4] & 0x0F) + (b[8] & 7) - (b[7] & 7) + 6;
    r->size_mb = saturating_mb(pow2_mb(e) * (uint32_t)ranks);
    r->ecc = (b[8] >> 3) & 1;
    r->ranks = (uint8_t)ranks;
    r->data_width = (uint8_t)((8 << (b[8] & 3)) + (((b[8] >> 3) & 3) == 1 ? 8 : 0));

    if (b[176] == 0x0C && b[177] == 0x4A) {
        r->profile = 1;   // XMP 1.x: speed of the faster profile, timings of profile 1
        uint8_t p2 = b[221], p1 = b[186];
        r->freq = ddr3_speed(p2 >= 6 && p2 < p1 ? p2 : p1);
        uint32_t dividend = b[180], divisor = b[181];
        // Clock count in tenths, so that the 0.4 correction stays exact.
        int64_t c10 = (int64_t)b[186] * 10;
        if (divisor == 12 && b[186] == 10) r->freq = 2400;
        else if (divisor == 14 && b[186] == 15) r->freq = 1866;
        else if (r->freq > 1865 && divisor == 8) c10 -= 4;
        // Every time is a count of the profile's time base, like the clock,
        // so the base itself cancels; without one there is nothing to count.
        if (divisor != 0 && dividend == 0) c10 = 0;
        auto count_clocks = [&](int64_t count) -> uint16_t {
            if (c10 <= 0 || count <= 0) return 0;
            return clamp16((100 * count + 9 * c10) / (10 * c10));
        };
        r->tCL = count_clocks(b[187]);
        r->tRCD = count_clocks(b[192]);
        r->tRP = count_clocks(b[191]);
        r->tRAS = count_clocks((b[194] & 0x0F) * 256 + b[195]);
        r->tRC = count_clocks((b[194] >> 4) * 256 + b[196]);
    } else {
        r->freq = ddr3_speed(b[12]);
        int32_t tck = mtb_ftb(b, 12, 34);
        r->tCL = clocks(mtb_ftb(b, 16, 35), tck);
        r->tRCD = clocks(mtb_ftb(b, 18, 36), tck);
        r->tRP = clocks(mtb_ftb(b, 20, 37), tck);
        r->tRAS = clocks(b[22] * 125 + (b[21] & 0x0F) * 32000, tck);
        r->tRC = clocks(b[23] * 125 + (b[21] >> 4) * 32000 + 1000, tck);
    }
    return true;
}

// The data rate of a DDR4 clock period, snapped to the standard grades
// (the nearest hundred, or a third above or below it: 2133, 2666, 2933).
uint16_t ddr4_rate(int64_t tck)
{
    if (tck <= 0) return 0;
    const int64_t two_m = 4000000;   // 2 x 2000000 / tCK, kept as a numerator over tCK
    int64_t n = (2000000 + 50 * tck) / (100 * tck) * 100;
    // o = n - m compared with +-16.5, all multiplied by 2 tCK.
    int64_t o2 = 2 * n * tck - two_m;
    if (o2 < -33 * tck) return clamp16(n + 33);
    if (o2 > 33 * tck) return clamp16(n - 34);
    return clamp16(n);
}

bool decode_ddr4(spd_record *r, const bytes &b)
{
    set_type(r, "DDR4");
    int ranks = ((b[12] >> 3) & 7) + 1;
    // A 3DS stack's dies are logical ranks of their package rank: they add
    // to the capacity. Other multi-die packages count their dies as ranks.
    int dies = (b[6] & 3) == 2 ? ((b[6] >> 4) & 7) + 1 : 1;
    int e = (b[4] & 0x0F) + (b[13] & 7) + 8 - ((b[12] & 7) + 2);
    r->size_mb = saturating_mb(pow2_mb(e) * (uint32_t)(ranks * dies));
    r->ecc = (b[13] >> 3) & 1;
    r->ranks = (uint8_t)ranks;
    r->data_width = (uint8_t)((8 << (b[13] & 3)) + (((b[13] >> 3) & 3) == 1 ? 8 : 0));

    bool xmp = b[384] == 0x0C && b[385] == 0x4A;
    int32_t tck;
    if (xmp) {
        r->profile = 2;
        tck = mtb_ftb(b, 396, 431);
        r->tCL = clocks(mtb_ftb(b, 401, 430), tck);
        r->tRCD = clocks(mtb_ftb(b, 402, 429), tck);
        r->tRP = clocks(mtb_ftb(b, 403, 428), tck);
        r->tRAS = clocks(b[405] * 125 + b.s8(427) + (b[404] & 0x0F) * 32000, tck);
        r->tRC = clocks(b[406] * 125 + (b[404] >> 4) * 32000, tck);
    } else {
        tck = mtb_ftb(b, 18, 125);
        r->tCL = clocks(mtb_ftb(b, 24, 123), tck);
        r->tRCD = clocks(mtb_ftb(b, 25, 122), tck);
        r->tRP = clocks(mtb_ftb(b, 26, 121), tck);
        r->tRAS = clocks(b[28] * 125 + (b[27] & 0x0F) * 32000, tck);
        r->tRC = clocks(b[29] * 125 + (b[27] >> 4) * 32000, tck);
    }
    r->freq = ddr4_rate(tck);
    return true;
}

// Capacity of one DDR5 rank group whose density byte is `g`.
uint32_t ddr5_group_mb(spd_record *r, const bytes &b, uint16_t g)
{
    static constexpr uint32_t DIE_MB[9] = {0, 512, 1024, 1536, 2048, 3072, 4096, 6144, 8192};
    // Dies per package by code: monolithic, reserved, dual-die, then 3DS
    // stacks of 2, 4, 8 and 16 dies.
    static constexpr uint32_t DIES[8] = {1, 1, 2, 2, 4, 8, 16, 1};
    uint8_t d = b[g] & 0x1F;
    uint32_t mb = d <= 8 ? DIE_MB[d] : 0;
    mb *= DIES[b[g] >> 5];
    uint8_t w = b[235];
    if ((w & 0x60) == 0x20) mb *= 2;   // two sub-channels
    mb *= 1u << ((w & 3) + 3);         // sub-channel width in bits
    r->ecc = (w & 0x18) != 0;
    mb /= 1u << (((b[(uint16_t)(g + 2)] >> 5) & 3) + 2);   // device width x4..x32
    mb *= ((b[234] >> 3) & 7) + 1u;                         // package ranks
    return mb;
}

bool decode_ddr5(spd_record *r, const bytes &b)
{
    set_type(r, "DDR5");
    uint64_t size = ddr5_group_mb(r, b, 4);
    if (b[234] & 0xC0) size += ddr5_group_mb(r, b, 8);   // asymmetric: the second rank group
    r->size_mb = saturating_mb(size);
    uint8_t w = b[235];
    int channels = (w & 0x60) == 0x20 ? 2 : 1;
    int ext = ((w >> 3) & 3) == 1 ? 4 : ((w >> 3) & 3) == 2 ? 8 : 0;
    r->data_width = (uint8_t)(channels * ((8 << (w & 3)) + ext));
    r->ranks = (uint8_t)(((b[234] >> 3) & 7) + 1);

    int32_t tck;
    uint16_t at;   // first of the five 16-bit times (tAA, tRCD, tRP, tRAS, tRC)
    if (b[640] == 0x0C && b[641] == 0x4A) {
        r->profile = 3;
        int32_t t1 = b.u16(709), t2 = b.u16(773);
        if (t1 <= 99) t1 = 0;
        if (t2 > 99 && (t1 == 0 || t2 < t1)) {
            tck = t2;
            at = 717 + 64;
        } else if (t1 != 0) {
            tck = t1;
            at = 717;
        } else {
            return false;
        }
    } else {
        tck = b.u16(20);
        at = 30;
        if (tck == 0) return false;
    }
    uint32_t rate = 2000000u / (uint32_t)tck;
    if (rate > 0xFFFF) rate = 0xFFFF;
    r->freq = (uint16_t)((rate + 50) / 100 * 100);

    // Clocks with the 30 ps guard band: (tCK + t - 30) / tCK.
    auto nck = [&](uint16_t i) -> int32_t {
        int32_t v = (tck + b.u16(i) - 30) / tck;
        return v < 0 ? 0 : v;
    };
    r->tCL = clamp16((nck(at) + 1) & ~1);   // an even CAS latency
    r->tRCD = clamp16(nck((uint16_t)(at + 2)));
    r->tRP = clamp16(nck((uint16_t)(at + 4)));
    r->tRAS = clamp16(nck((uint16_t)(at + 6)));
    r->tRC = clamp16(nck((uint16_t)(at + 8)));
    return true;
}

uint8_t image_read(void *ctx, uint16_t index)
{
    const spd_image *img = (const spd_image *)ctx;
    return index < img->size ? img->bytes[index] : 0xFF;
}

}  // namespace

spd_reader spd_image_reader(const spd_image *image) { return spd_reader{&image_read, (void *)image}; }

uint16_t spd_crc16(const spd_reader &rd, uint16_t first, uint16_t count)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i < count; i++) {
        crc ^= (uint16_t)(rd.read(rd.ctx, (uint16_t)(first + i)) << 8);
        for (int k = 0; k < 8; k++) crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bool spd_checksum_ok(const spd_reader &rd, uint8_t type)
{
    bytes b{rd};
    switch (type) {
    case SPD_TYPE_SDRAM:
    case SPD_TYPE_DDR:
    case SPD_TYPE_DDR2: {
        uint8_t sum = 0;
        for (uint16_t i = 0; i <= 62; i++) sum = (uint8_t)(sum + b[i]);
        return sum == b[63];
    }
    case SPD_TYPE_DDR3: {
        uint16_t n = (b[0] & 0x80) ? 117 : 126;
        return spd_crc16(rd, 0, n) == b.u16(126);
    }
    case SPD_TYPE_DDR4: return spd_crc16(rd, 0, 126) == b.u16(126);
    case SPD_TYPE_DDR5: return spd_crc16(rd, 0, 510) == b.u16(510);
    default: return true;
    }
}

void spd_decode(spd_record *r, uint8_t slot, const spd_reader &rd, bool check_crc)
{
    *r = spd_record{};
    r->slot = slot;
    bytes b{rd};
    if (b[0] == 0xFF) return;   // nothing answers
    uint8_t type = b[2];
    bool ok;
    switch (type) {
    case SPD_TYPE_RDRAM: ok = decode_rdram(r, b); break;
    case SPD_TYPE_SDRAM: ok = decode_sdram(r, b); break;
    case SPD_TYPE_DDR: ok = decode_ddr(r, b); break;
    case SPD_TYPE_DDR2: ok = decode_ddr2(r, b); break;
    case SPD_TYPE_DDR3: ok = decode_ddr3(r, b); break;
    case SPD_TYPE_DDR4: ok = decode_ddr4(r, b); break;
    case SPD_TYPE_DDR5: ok = decode_ddr5(r, b); break;
    default: return;
    }
    if (!ok) return;
    identity(r, b, type);
    r->has_hub = type == SPD_TYPE_DDR5;
    r->present = 1;
    // A CRC over a bus can fail once through a disturbed transfer: read
    // every byte again before calling the module's contents bad.
    if (check_crc && !spd_checksum_ok(rd, type) && !spd_checksum_ok(rd, type)) r->crc_bad = 1;
}
