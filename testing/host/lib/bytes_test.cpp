// Little- and big-endian values at any byte offset.
#include <gtest/gtest.h>

#include "lib/bytes.h"

namespace {

TEST(Bytes, LittleEndianAtOddOffsets)
{
    // Each inner byte equals its offset, and 0xEE guards both ends, so a read that starts one byte
    // off shows at once.
    uint8_t b[12] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xEE};
    EXPECT_EQ(0x0201u, get_le16(b + 1));
    EXPECT_EQ(0x04030201u, get_le32(b + 1));
    EXPECT_EQ(0x0807060504030201ull, get_le64(b + 1));

    uint8_t w[7] = {};
    put_le32(w + 3, 0xA1B2C3D4u);
    // Written after its upper neighbour, so reading w + 3 back shows that it did not spill past
    // two bytes.
    put_le16(w + 1, 0x1234);
    EXPECT_EQ(0x34, w[1]);
    EXPECT_EQ(0x12, w[2]);
    EXPECT_EQ(0xD4, w[3]);
    EXPECT_EQ(0xA1, w[6]);
    EXPECT_EQ(0xA1B2C3D4u, get_le32(w + 3));
    EXPECT_EQ(0, w[0]) << "nothing written before the value";
}

TEST(Bytes, BigEndianAsScsiWritesIt)
{
    uint8_t cdb[10] = {};
    put_be32(cdb + 2, 0x00123456u);   // a READ(10) block address
    EXPECT_EQ(0x00, cdb[2]);
    EXPECT_EQ(0x12, cdb[3]);
    EXPECT_EQ(0x56, cdb[5]);
    EXPECT_EQ(0x00123456u, get_be32(cdb + 2));
    // Bytes 00 12 34 56 read from the low end give 0x56341200.
    EXPECT_EQ(0x56341200u, get_le32(cdb + 2)) << "the same bytes read the other way round";
    EXPECT_EQ(0, cdb[6]);
}

}  // namespace
