// GSM 7-bit packing: known packed texts, every length around the septet boundaries with every
// fill-bit offset against a bit-by-bit packer written here, escapes, and readers that stop at
// the end of what they are given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "webmail/webmail.h"

namespace {

std::string hex_of(const unsigned char *p, int n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The reference: one bit at a time, least significant first, after the fill bits.
std::vector<unsigned char> pack_bits(const std::string &text, int fill) {
    int bits = fill + 7 * int(text.size());
    std::vector<unsigned char> out(size_t((bits + 7) / 8), 0);
    int at = fill;
    for (unsigned char c : text)
        for (int b = 0; b < 7; b++, at++)
            if (c & (1u << b)) out[size_t(at / 8)] |= static_cast<unsigned char>(1u << (at % 8));
    return out;
}

std::string encode(const std::string &text, int fill, int *octets = nullptr) {
    unsigned char out[512];
    int n = gsm_encode2(text.data(), out, int(text.size()), fill);
    if (octets) *octets = n;
    return hex_of(out, n);
}

TEST(GsmSeptets, KnownTexts) {
    struct Case {
        const char *text;
        int fill;
        const char *hex;
    } cases[] = {
        {"hello", 0, "E8329BFD06"},
        {"hellohello", 0, "E8329BFD4697D9EC37"},
        {"12345678", 0, "31D98C56B3DD70"},  // eight characters fill seven octets exactly
        {"1234567", 0, "31D98C56B3DD00"},   // seven leave the last octet one bit short
        {"A", 0, "41"},
        {"A", 1, "82"},
        {"hello", 1, "D06536FB0D"},  // after a six-octet header: one fill bit
    };
    for (const auto &c : cases) {
        int octets = 0;
        EXPECT_EQ(encode(c.text, c.fill, &octets), c.hex) << c.text << " fill " << c.fill;
        EXPECT_EQ(octets, int(std::string(c.hex).size() / 2)) << c.text;
        char out[64];
        EXPECT_EQ(gsm_decode(c.hex, out, int(strlen(c.text)), c.fill), int(strlen(c.text)));
        EXPECT_STREQ(out, c.text) << c.hex;
    }
}

TEST(GsmSeptets, EveryLengthAndFillAgainstBitByBit) {
    // Every length of a message with every fill up to two octets, in buffers of the exact size
    // (a write or read past the octets shows under the address sanitizer), the eighth bit set
    // on some characters.
    std::string all;
    for (int i = 0; i < 160; i++) all += char((i * 37 + 11) & 0xFF);
    for (int len = 0; len <= int(all.size()); len++)
        for (int fill = 0; fill <= 15; fill++) {
            SCOPED_TRACE(testing::Message() << "len " << len << " fill " << fill);
            std::string text = all.substr(0, size_t(len)), want_text;
            for (char c : text) want_text += char(c & 0x7F);
            std::vector<unsigned char> want =
                len ? pack_bits(want_text, fill) : std::vector<unsigned char>{};
            std::vector<unsigned char> out(want.size() + 1, 0xAA);
            int n = gsm_encode2(text.data(), out.data(), len, fill);
            ASSERT_EQ(n, int(want.size()));
            ASSERT_EQ(hex_of(out.data(), n), hex_of(want.data(), n));
            EXPECT_EQ(out[size_t(n)], 0xAA) << "nothing written past the octets counted";

            std::vector<unsigned char> exact(want);
            unsigned char none = 0;
            const unsigned char *in = exact.empty() ? &none : exact.data();
            std::vector<char> back(size_t(len) + 1, 'x');
            // The text holds septet 0 ('@'), so it is compared by length.
            ASSERT_EQ(gsm_decode2(in, back.data(), len, fill), len);
            ASSERT_EQ(std::string(back.data(), size_t(len)), want_text);
            EXPECT_EQ(back[size_t(len)], '\0');
            std::fill(back.begin(), back.end(), 'x');
            if (len) {
                ASSERT_EQ(gsm_decode(hex_of(out.data(), n).c_str(), back.data(), len, fill), len);
                ASSERT_EQ(std::string(back.data(), size_t(len)), want_text);
                EXPECT_EQ(back[size_t(len)], '\0');
            }
        }
}

// The hex reader cut short anywhere: it gives the characters whose septets the octets it read
// hold whole, and never more than asked.
TEST(GsmSeptets, HexCutShortGivesTheWholeSeptets) {
    std::string text;
    for (int i = 0; i < 40; i++) text += char((i * 29 + 3) & 0x7F);
    for (int fill = 0; fill <= 15; fill++) {
        std::vector<unsigned char> packed = pack_bits(text, fill);
        std::string hex = hex_of(packed.data(), int(packed.size()));
        for (size_t octets = 0; octets <= packed.size(); octets++) {
            SCOPED_TRACE(testing::Message() << "fill " << fill << ", " << octets << " octets");
            int whole = 8 * int(octets) < fill ? 0 : (8 * int(octets) - fill) / 7;
            if (whole > int(text.size())) whole = int(text.size());
            std::string cut = hex.substr(0, 2 * octets);
            char back[64];
            ASSERT_EQ(gsm_decode(cut.c_str(), back, int(text.size()), fill), whole);
            EXPECT_EQ(std::string(back, size_t(whole)), text.substr(0, size_t(whole)));
            EXPECT_EQ(back[whole], '\0');
            // A stray digit after the cut ends the octets as well.
            std::string odd = cut + "G0";
            ASSERT_EQ(gsm_decode(odd.c_str(), back, int(text.size()), fill), whole);
        }
    }
}

TEST(GsmSeptets, EscapesAndHighBits) {
    // The escape septet is packed like any other; bytes above 127 keep their low seven bits.
    std::string text = "5\x1B\x65 \x1B(x";
    int octets = 0;
    std::string hex = encode(text, 0, &octets);
    EXPECT_EQ(octets, (7 * int(text.size()) + 7) / 8);
    char out[32];
    ASSERT_EQ(gsm_decode(hex.c_str(), out, int(text.size()), 0), int(text.size()));
    EXPECT_EQ(std::string(out), text);
    EXPECT_EQ(encode("\xC1", 0), "41");
}

TEST(GsmSeptets, ReadersStopAtTheirInput) {
    char out[32];
    // Count 0 or less: nothing written, not even the end mark.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(gsm_decode("E8329BFD06", out, 0, 0), 0);
    EXPECT_EQ(gsm_decode("E8329BFD06", out, -3, 0), 0);
    EXPECT_EQ(out[0], 'x');
    // Lower-case digits read as well.
    EXPECT_EQ(gsm_decode("e8329bfd06", out, 5, 0), 5);
    EXPECT_STREQ(out, "hello");
    // Asking for more characters than the text holds gives those it has.
    EXPECT_EQ(gsm_decode("E8329B", out, 5, 0), 3);
    EXPECT_STREQ(out, "hel");
    // A digit that is not hexadecimal, or an odd last digit, ends the octets.
    EXPECT_EQ(gsm_decode("E832ZZFD06", out, 5, 0), 2);
    EXPECT_STREQ(out, "he");
    EXPECT_EQ(gsm_decode("E8329BF", out, 5, 0), 3);
    EXPECT_EQ(gsm_decode("", out, 5, 0), 0);
    EXPECT_STREQ(out, "");
    // Fill bits beyond the text.
    EXPECT_EQ(gsm_decode("E8", out, 1, 8), 0);
    // The packer refuses an empty text.
    unsigned char packed[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(gsm_encode2("", packed, 0, 3), 0);
    EXPECT_EQ(packed[0], 0xAA);
}

TEST(GsmSeptets, OctetValues) {
    int v = -1;
    const char *t = "7fA0g1";
    const char *p = get_octet_val(t, &v);
    EXPECT_EQ(v, 0x7F);
    p = get_octet_val(p, &v);
    EXPECT_EQ(v, 0xA0);
    EXPECT_EQ(p, t + 4);
    p = get_octet_val(p, &v);
    EXPECT_EQ(v, 0) << "not two hexadecimal digits";
    EXPECT_EQ(p, t + 6);
    const char *end = "A";
    EXPECT_EQ(get_octet_val(end, &v), end + 1) << "never past the end";
}

}  // namespace
