/*
 * Checks the MD5 and HMAC-MD5 routines against published digests, compared as lowercase hex text.
 * Plain MD5 is run two ways, with the whole input in one update and with one update per byte, and
 * both must agree, since a digest may not depend on how the input was cut up. Either way the order
 * is init, updates, final, on a context local to the helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/md5.h"

namespace {

// Writes the high four bits of a byte before the low four, so 0xd4 becomes "d4" and 16 bytes give
// 32 characters.
std::string hex(const unsigned char d[16]) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) s += digits[d[i] >> 4], s += digits[d[i] & 15];
    return s;
}

// Also checks that the digest is still readable in the context after MD5Final, equal to the copy
// written to d.
std::string md5(const std::string &in) {
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(in.data()), unsigned(in.size()));
    MD5Final(d, &ctx);
    EXPECT_EQ(0, memcmp(d, ctx.digest, 16));
    return hex(d);
}

// Feeding single bytes makes the context gather partial blocks across calls. For empty input the
// loop makes no update at all, so init followed directly by final must work too.
std::string md5_bytewise(const std::string &in) {
    MD5_CTX ctx;
    unsigned char d[16];
    MD5Init(&ctx);
    for (unsigned char c : in) MD5Update(&ctx, &c, 1);
    MD5Final(d, &ctx);
    return hex(d);
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[in, want] : cases) {
        EXPECT_EQ(md5(in), want) << in;
        EXPECT_EQ(md5_bytewise(in), want) << in;
    }
}

TEST(Md5, BlockBoundariesAgreeBytewise) {
    // Padding adds one byte and an 8-byte length, so 55 bytes still fill a single 64-byte block
    // (55 + 1 + 8) while 56 need a second one. 119 and 120 are the same edge one block later.
    for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        std::string in(n, 'x');
        EXPECT_EQ(md5(in), md5_bytewise(in)) << n;
    }
}

TEST(HmacMd5, Rfc2202Cases) {
    struct Case {
        std::string key, data, want;
    };
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"
                     "\x13\x14\x15\x16\x17\x18\x19"),
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases) {
        unsigned char d[16];
        // Data comes before the key in the argument list. The 80-byte keys exceed the 64-byte
        // block, so they have to be hashed before use.
        hmac_md5(reinterpret_cast<const unsigned char *>(c.data.data()), int(c.data.size()),
                 reinterpret_cast<const unsigned char *>(c.key.data()), int(c.key.size()), d);
        EXPECT_EQ(hex(d), c.want) << c.data;
    }
}
