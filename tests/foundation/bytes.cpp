// The byte-order helpers: each width and order read from the same bytes, written back to
// the same bytes, and bytes with the top bit set kept unsigned (no sign spread).
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/bytes.h"

namespace {

const unsigned char kBytes[8] = {0x81, 0x02, 0xfe, 0x7f, 0x00, 0xff, 0x10, 0xc3};

TEST(Bytes, ReadsEachWidthAndOrder) {
    EXPECT_EQ(bytes_get_be16(kBytes), 0x8102u);
    EXPECT_EQ(bytes_get_be16(kBytes + 2), 0xfe7fu);
    EXPECT_EQ(bytes_get_be32(kBytes), 0x8102fe7fu);
    EXPECT_EQ(bytes_get_be32(kBytes + 4), 0x00ff10c3u);
    EXPECT_EQ(bytes_get_le32(kBytes), 0x7ffe0281u);
    EXPECT_EQ(bytes_get_le32(kBytes + 4), 0xc310ff00u);
    EXPECT_EQ(bytes_get_le64(kBytes), 0xc310ff007ffe0281ull);
}

TEST(Bytes, WritesWhatItReads) {
    const uint32_t words[] = {0, 1, 0x80000000u, 0xffffffffu, 0x12345678u};
    for (uint32_t w : words) {
        SCOPED_TRACE(w);
        unsigned char b[4];
        bytes_put_le32(b, w);
        EXPECT_EQ(bytes_get_le32(b), w);
        EXPECT_EQ(b[0], w & 0xff);
        EXPECT_EQ(b[3], w >> 24);
        bytes_put_be32(b, w);
        EXPECT_EQ(bytes_get_be32(b), w);
        EXPECT_EQ(b[0], w >> 24);
        EXPECT_EQ(b[3], w & 0xff);
    }
    const uint64_t longs[] = {0, 1, 0x8000000000000000ull, ~0ull, 0x0123456789abcdefull};
    for (uint64_t v : longs) {
        SCOPED_TRACE(v);
        unsigned char b[8];
        bytes_put_le64(b, v);
        EXPECT_EQ(bytes_get_le64(b), v);
    }
    unsigned char b[8];
    bytes_put_le64(b, bytes_get_le64(kBytes));
    EXPECT_EQ(memcmp(b, kBytes, 8), 0);
}

}  // namespace
