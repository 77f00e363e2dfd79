// The buffer encoders: their exact output (digit case, leading zeros, which characters are
// escaped and how) is part of wire and file formats, so most cases compare whole byte strings.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"
#include "support/bytes.h"

namespace {

// A buffer that each test case starts empty and that checks the NUL behind the contents.
using Buf = kuvtest::CheckedBuf;

// Writes each 16-bit unit high byte first, so U+20AC becomes the bytes 20 AC. This is the byte
// order the UCS-2 encoders under test take as input.
std::string ucs2(std::u16string s) {
    std::string out;
    for (char16_t u : s) {
        out.push_back(char(u >> 8));
        out.push_back(char(u & 0xFF));
    }
    return out;
}

}  // namespace

TEST(VbufEnc, NullBufferAndNullInput) {
    EXPECT_EQ(vbuf_appendint0(nullptr, 5, 2), 0);
    EXPECT_EQ(vbuf_appendcdata2(nullptr, "a", 1), 0);
    EXPECT_EQ(vbuf_appendhex(nullptr, "a"), 0);
    // These three return nothing, so the test can only show that a null buffer is tolerated.
    vbuf_append_utf8(nullptr, 'a');
    vbuf_append_utf16(nullptr, 'a');
    vbuf_append_json_from_ucs2_char(nullptr, 'a');
    Buf b;
    vbuf_append(b, "xy");
    EXPECT_EQ(vbuf_appendcdata(b, nullptr), 2);
    EXPECT_EQ(vbuf_appendurldata2(b, nullptr, 4), 2);
    EXPECT_EQ(vbuf_append_json(b, nullptr, -1), 2);
    EXPECT_EQ(vbuf_append_replacing(b, nullptr, -1, "a", "b"), 2);
    EXPECT_EQ(vbuf_appendhex(b, nullptr), 0);  // the one appender that answers 0 here
    EXPECT_EQ(b.str(), "xy");
}

TEST(VbufEnc, DecimalWithWidth) {
    struct Case {
        int64_t v;
        // The least number of characters, including the sign: -5 with width 3 gives -05. Longer
        // numbers are not cut, and -1 asks for no padding.
        int width;
        const char *want;
    } cases[] = {
        {7, 2, "07"},
        {7, 3, "007"},
        {7, -1, "7"},
        {42, -1, "42"},
        {123, -1, "123"},
        {1234, -1, "1234"},
        {0, 2, "00"},
        {100, 2, "100"},
        {-5, 3, "-05"},
        {-5, -1, "-5"},
        {42, 5, "00042"},
        {-42, 5, "-0042"},
        {5, 9, "000000005"},
        {5, 1, "5"},
        {42, 1, "42"},
        {INT64_MAX, -1, "9223372036854775807"},
        {INT64_MIN, -1, "-9223372036854775808"},
        {3, 254, nullptr},  // 253 zeros and the digit
        {3, 255, ""},
    };
    // Width 254 is the largest that is honoured; 255 appends nothing. The null want stands for
    // that long row, whose text is built below as 253 zeros and the digit.
    for (const auto &c : cases) {
        Buf b;
        vbuf_appendint0(b, c.v, c.width);
        std::string want = c.want ? c.want : std::string(253, '0') + "3";
        EXPECT_EQ(b.str(), want) << c.v << " width " << c.width;
    }
    Buf b;
    EXPECT_EQ(vbuf_appendint(b, -17L), 3);
    // The result is the total length: 3 for -17 plus the 11 digits of the new number.
    EXPECT_EQ(vbuf_appendint64(b, 10000000000LL), 14);
    EXPECT_EQ(b.str(), "-1710000000000");
}

TEST(VbufEnc, CachedDigitsAreAppendedFromTheCache) {
    // Two- and three-digit values come out of the start-up caches verbatim.
    Buf b;
    vbuf_appendint0(b, 9, 2);
    // Without a width, 99 has two digits anyway and so reads the same as its table entry. The
    // appended pieces are 09, 99, 005 and 999.
    vbuf_appendint0(b, 99, -1);
    vbuf_appendint0(b, 5, 3);
    vbuf_appendint0(b, 999, 3);
    EXPECT_EQ(b.str(), "0999005999");
    EXPECT_STREQ(vbuf_int2[9], "09");
    EXPECT_STREQ(vbuf_int3[5], "005");
}

TEST(VbufEnc, Amount) {
    struct Case {
        // d counts billionths, so 500000000 is .5 and 1 is 0.000000001. Both parts carry the sign,
        // which is what keeps -0.5 negative while its whole part is 0.
        int i, d;
        const char *want;
    } cases[] = {
        {12, 0, "12"},          {12, 500000000, "12.5"},   {0, 1, "0.000000001"},
        {3, 140000000, "3.14"}, {-1, -250000000, "-1.25"}, {0, -500000000, "-0.5"},
        {-7, 0, "-7"},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_appendamount(b, amount_t{c.i, c.d});
        EXPECT_EQ(b.str(), c.want);
    }
    // The trailing zeros of the fraction go, but not those of text before it.
    Buf b;
    vbuf_append(b, "x0");
    vbuf_appendamount(b, amount_t{10, 0});
    EXPECT_EQ(b.str(), "x010");
}

TEST(VbufEnc, AmountParse) {
    struct Case {
        const char *text;
        int rc, i, d;
    } cases[] = {
        {"0.0001", 0, 0, 100000},
        {"12", 0, 12, 0},
        {"-0.5", 0, 0, -500000000},
        {"-1.5", 0, -1, -500000000},
        {".5", 0, 0, 500000000},
        {"0.123456789", 0, 0, 123456789},
        {"0.1234567890", -1, 0, 0},  // ten fraction digits
        {"2147483647", 0, 2147483647, 0},
        {"-2147483647", 0, -2147483647, 0},
        {"-2147483648", -1, 0, 0},  // kept symmetric, so that it negates
        {"3000000000", -1, 0, 0},   // would turn negative in 32 bits
        {"2147483648", -1, 0, 0},
        {"99999999999999999999999", -1, 0, 0},
        {"0.05;x", 0, 0, 50000000},  // text after the number is ignored here
        {"x", -1, 0, 0},
        {"", -1, 0, 0},
        {"-", -1, 0, 0},
    };
    for (const auto &c : cases) {
        // Starts with values that no row expects, so the failing rows prove that the result is set
        // to zero and not merely left alone.
        amount_t a{7, 7};
        EXPECT_EQ(amount_parseptr(&a, c.text), c.rc) << c.text;
        EXPECT_EQ(a.i, c.i) << c.text;
        EXPECT_EQ(a.d, c.d) << c.text;
    }
    amount_t a{7, 7};
    // A null text reads as zero and succeeds, whereas the empty string above is an error.
    EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
    EXPECT_EQ(a.i, 0);
    EXPECT_EQ(a.d, 0);
    Buf b;
    vbuf_append(b, "-1.25");
    EXPECT_EQ(amount_parse(&a, b), 0);
    EXPECT_EQ(a.i, -1);
    EXPECT_EQ(a.d, -250000000);
    // A price is only a price when all of its text reads.
    EXPECT_EQ(amount_parse_all(&a, "0.05;x"), -1);
    // The leading 0.05 would parse by itself, but the rejected text must not leave it behind in
    // the result.
    EXPECT_EQ(a.d, 0);
    EXPECT_EQ(amount_parse_all(&a, "0.05"), 0);
    EXPECT_EQ(a.d, 50000000);
}

TEST(VbufEnc, AmountArithmetic) {
    amount_t p{0, 50000000}, r;
    EXPECT_EQ(amount_multiply(p, 2, &r), 0);
    EXPECT_EQ(r.i, 0);
    EXPECT_EQ(r.d, 100000000);
    EXPECT_EQ(amount_add(&r, amount_t{-1, 0}), 0);  // 0.1 - 1 = -0.9: both parts negative
    EXPECT_EQ(r.i, 0);
    EXPECT_EQ(r.d, -900000000);
    EXPECT_EQ(amount_multiply(amount_t{2, 0}, 0, &r), 0);
    EXPECT_EQ(amount_cmp(&r, 0, 0), 0);
    // -1.5 * 3 = -4.5: the fractions sum to -1500000000 billionths, so -1 carries into the whole
    // part and -500000000 remains.
    EXPECT_EQ(amount_multiply(amount_t{-1, -500000000}, 3, &r), 0);
    EXPECT_EQ(r.i, -4);
    EXPECT_EQ(r.d, -500000000);
    amount_neg(&r);
    EXPECT_EQ(r.i, 4);
    EXPECT_EQ(r.d, 500000000);
    // Only the order is reported: 4.5 is above 4 and below 5.
    EXPECT_EQ(amount_cmp(&r, 4, 0), 1);
    EXPECT_EQ(amount_cmp(&r, 5, 0), -1);
    EXPECT_EQ(amount_cmp(nullptr, 5, 0), 0);
    // Overflow is refused rather than wrapped.
    EXPECT_EQ(amount_multiply(amount_t{2000000000, 0}, 2, &r), -1);
    // The product 4 * 10^18 still fits in 64 bits but not in the whole part, so a check for 64-bit
    // overflow alone would not catch it.
    EXPECT_EQ(amount_multiply(amount_t{2000000000, 0}, 2000000000, &r), -1);
    amount_t s{2147483647, 0};
    EXPECT_EQ(amount_add(&s, amount_t{1, 0}), -1);
    // The sum is written to the first operand, and a refused addition must leave it unchanged.
    EXPECT_EQ(s.i, 2147483647);
}

TEST(VbufEnc, TimeAndDuration) {
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    Buf t;
    vbuf_appendtm(t, &tm, 'T');
    // The last argument is the character between date and time; the second stamp follows the first
    // with nothing in between.
    vbuf_appendtm(t, &tm, ' ');
    EXPECT_EQ(t.str(), "2024-03-05T07:08:092024-03-05 07:08:09");

    // Units that are zero are left out and a count of 1 takes the singular: 172801 is 2 * 86400 +
    // 1, so hours and minutes do not appear. Days are the largest unit, hence 400 days.
    struct Case {
        unsigned s;
        const char *want;
    } cases[] = {
        {0, ""},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {3600, "1 hour"},
        {86400, "1 day"},
        {172801, "2 days, 1 second"},
        {90061, "1 day, 1 hour, 1 minute, 1 second"},
        {7322, "2 hours, 2 minutes, 2 seconds"},
        {400 * 86400, "400 days"},
    };
    for (const auto &c : cases) {
        Buf b;
        // Text already in the buffer must survive, including its trailing space when 0 seconds add
        // nothing.
        vbuf_append(b, "up ");
        vbuf_append_human_delta_time(b, c.s);
        EXPECT_EQ(b.str(), std::string("up ") + c.want) << c.s;
    }
}

TEST(VbufEnc, XmlCharacterData) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"<a&b>", "&lt;a&amp;b&gt;"},
        {"\xE9", "&#xE9;"},
        {"\t", "&#x9;"},
        {std::string("\0", 1), "&#x0;"},
        {"say \"it's\"", "say &quot;it&apos;s&quot;"},
        {"\x7F", "\x7F"},
        {"plain text", "plain text"},
    };
    // Besides the markup characters, control bytes and bytes from 0x80 up become hexadecimal
    // references, with no leading zeros. 0x7F passes through as it is.
    for (const auto &c : cases) {
        Buf b;
        vbuf_appendcdata2(b, c.in.data(), int(c.in.size()));
        EXPECT_EQ(b.str(), c.want);
    }
    Buf s;
    vbuf_appendcdata(s, "1<2");
    vbuf_t *src = vbuf_createbuf(">");
    vbuf_appendcdatabuf(s, src);
    vbuf_destroy(src);
    EXPECT_EQ(s.str(), "1&lt;2&gt;");

    Buf u;
    // The length counts bytes, two per unit. The units D83D and DE00 form a surrogate pair and
    // must come out as the single reference for U+1F600, not as two.
    std::string in = ucs2(u"a<\u00e9\u20ac\n") + std::string("\xD8\x3D\xDE\x00", 4);
    vbuf_append_ucs2_cdata2(u, in.data(), int(in.size()));
    EXPECT_EQ(u.str(), "a&lt;&#xE9;&#x20AC;&#xA;&#x1F600;");
    Buf z;
    // A length of 0 means no input, even though the pointer leads to a character.
    EXPECT_EQ(vbuf_append_ucs2_cdata2(z, "\x00\x41", 0), 0);
}

// The XML text of the documents we write: markup characters only, every other byte as it is.
TEST(VbufEnc, XmlText) {
    struct Case {
        std::string in;
        // Chooses whether the apostrophe is escaped; the double quote is escaped either way.
        int apos;
        std::string want;
    } cases[] = {
        {"<a&b>", 1, "&lt;a&amp;b&gt;"},
        {"say \"it's\"", 1, "say &quot;it&apos;s&quot;"},
        {"say \"it's\"", 0, "say &quot;it's&quot;"},
        {"\xE9\t", 1, "\xE9\t"},
        {std::string("a\0<", 3), 1, std::string("a\0&lt;", 6)},
        {"", 1, ""},
    };
    for (const auto &c : cases) {
        Buf b;
        EXPECT_EQ(vbuf_appendxmltext(b, c.in.data(), int(c.in.size()), c.apos), int(c.want.size()));
        EXPECT_EQ(b.str(), c.want);
    }
    Buf s;
    // With -1 the text ends at the first NUL. An explicit length, as in the table above, passes a
    // zero byte through.
    vbuf_appendxmltext(s, "1<2\0hidden", -1, 1);
    EXPECT_EQ(s.str(), "1&lt;2");
    // Null text leaves the buffer alone and answers its present length of 6.
    EXPECT_EQ(vbuf_appendxmltext(s, nullptr, 3, 1), 6);
    EXPECT_EQ(vbuf_appendxmltext(nullptr, "<", 1, 1), 0);
}

TEST(VbufEnc, MaximumLengthCutsByteByByteExceptHex) {
    Buf b;
    vbuf_setmaxlen(b, 10);
    vbuf_append(b, "12345678");
    // The limit applies to output bytes, so it can split an entity: 8 bytes are there and just the
    // first two of &lt; fit.
    EXPECT_EQ(vbuf_appendcdata2(b, "<<", 2), 10);
    EXPECT_EQ(b.str(), "12345678&l");

    Buf h;
    vbuf_setmaxlen(h, 4);
    vbuf_append(h, "ab");
    // Hex output goes past the limit of 4, to 2 + 3 * 2 = 8 bytes, so a digit pair is not split.
    EXPECT_EQ(vbuf_appendhex2(h, "\x01\x02\x03", 3), 8);
    EXPECT_EQ(h.str(), "ab010203");

    Buf j;
    vbuf_setmaxlen(j, 3);
    // The a and the two bytes of the escaped quote fill the limit of 3, and the rest is dropped.
    vbuf_append_json(j, "a\"bc", -1);
    EXPECT_EQ(j.str(), "a\\\"");
}

TEST(VbufEnc, Escaped) {
    Buf sql;
    // The escape character is itself escaped without being listed, so an empty set is enough to
    // double quotes for SQL.
    vbuf_appendescaped(sql, "it's", '\'', "");
    EXPECT_EQ(sql.str(), "it''s");
    Buf bs;
    vbuf_appendescaped(bs, "it's a\\b", '\\', "'");
    EXPECT_EQ(bs.str(), "it\\'s a\\\\b");
    Buf nul;
    // The zero byte gets an escape in front of it although the set is empty, and it stays in the
    // output as a zero byte.
    vbuf_appendescaped2(nul, "a\0b", 3, '\\', "");
    EXPECT_EQ(nul.str(), std::string("a\\\0b", 4));

    // With a maximum, the input is cut to the room left before escaping.
    Buf m;
    vbuf_setmaxlen(m, 6);
    vbuf_append(m, "xx");
    // Room for 6 - 2 = 4 bytes cuts the input to a'bc. Escaping makes that five bytes, a''bc, and
    // the limit then drops the c.
    EXPECT_EQ(vbuf_appendescaped2(m, "a'bcdef", 7, '\'', ""), 6);
    EXPECT_EQ(m.str(), "xxa''b");
    EXPECT_EQ(vbuf_appendescaped2(m, "zz", 2, '\'', ""), 6);
}

TEST(VbufEnc, Replacing) {
    struct Case {
        const char *in, *needle, *repl, *want;
    } cases[] = {
        {"a/b/c", "/", "-", "a-b-c"},
        {"a/b/c", "/", nullptr, "abc"},
        {"a/b/c", nullptr, "-", "a/b/c"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"xyz", "xyzw", "q", "xyz"},
        {"../../etc", "..", "_", "_/_/etc"},
        {"", "/", "-", ""},
    };
    // Matches are taken from left to right without overlap, so aaa gives one b and the a left
    // over. A null replacement deletes the matches, while a null needle copies the text unchanged.
    for (const auto &c : cases) {
        Buf b;
        vbuf_append_replacing(b, c.in, -1, c.needle, c.repl);
        EXPECT_EQ(b.str(), c.want) << c.in;
    }
    Buf part;
    // The length of 3 ends the input before the second slash.
    vbuf_append_replacing(part, "a/b/c", 3, "/", "+");
    EXPECT_EQ(part.str(), "a+b");
    vbuf_t *src = vbuf_createbuf("1::2");
    Buf fromBuf;
    vbuf_appendbuf_replacing(fromBuf, src, "::", ".");
    vbuf_destroy(src);
    EXPECT_EQ(fromBuf.str(), "1.2");
}

TEST(VbufEnc, HexAndUrlData) {
    Buf h;
    vbuf_appendhex2(h, "\x00\xff\x1a", 3);
    vbuf_appendhex(h, "Az");
    EXPECT_EQ(h.str(), "00FF1A417A");
    // Past the inline store and across several growths.
    std::string big(1000, '\xab');
    // 1000 bytes become 2000 digits, which forces the buffer to grow while the digits are being
    // written.
    Buf g;
    vbuf_appendhex2(g, big.data(), int(big.size()));
    std::string want;
    for (int i = 0; i < 1000; i++) want += "AB";
    EXPECT_EQ(g.str(), want);

    struct Case {
        std::string in, want;
    } cases[] = {
        {"a b.c", "a+b%2Ec"},
        {"A_z09", "A_z09"},
        {"x=1&y=\xE9", "x%3D1%26y%3D%E9"},
        {"-~*", "%2D%7E%2A"},
        {std::string("\0", 1), "%00"},
    };
    // Letters, digits and the underscore stay, and a space becomes a plus sign. The dot, hyphen
    // and tilde are encoded as well, which many URL encoders leave alone, so the output has to be
    // compared exactly.
    for (const auto &c : cases) {
        Buf b;
        vbuf_appendurldata2(b, c.in.data(), int(c.in.size()));
        EXPECT_EQ(b.str(), c.want);
    }
    Buf s;
    // Drops each carriage return, also those with no newline behind them.
    vbuf_appendstripcr2(s, "a\r\nb\r\r", 6);
    EXPECT_EQ(s.str(), "a\nb");
}

TEST(VbufEnc, Utf8AndUtf16) {
    struct Case {
        int cp;
        // The UTF-16 bytes can contain zeros, so such strings are built with an explicit length; a
        // plain literal would end at the first one.
        std::string utf8, utf16;
    } cases[] = {
        {0x41, "A", std::string("\x00\x41", 2)},
        {0x7F, "\x7F", std::string("\x00\x7F", 2)},
        {0x80, "\xC2\x80", std::string("\x00\x80", 2)},
        {0x7FF, "\xDF\xBF", "\x07\xFF"},
        {0x800, "\xE0\xA0\x80", std::string("\x08\x00", 2)},
        {0x20AC, "\xE2\x82\xAC", "\x20\xAC"},
        {0xFFFF, "\xEF\xBF\xBF", "\xFF\xFF"},
        {0x10000, "\xF0\x90\x80\x80", std::string("\xD8\x00\xDC\x00", 4)},
        {0x1F600, "\xF0\x9F\x98\x80", std::string("\xD8\x3D\xDE\x00", 4)},
        {0x20000, "\xF0\xA0\x80\x80", std::string("\xD8\x40\xDC\x00", 4)},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", "\xDB\xFF\xDF\xFF"},
        {0x110000, "", ""},
        {-1, "", ""},
    };
    // The rows sit on both sides of the points where the encoded length changes. Above 0xFFFF the
    // UTF-16 form is a pair: 0x20000 - 0x10000 = 0x10000, whose upper ten bits are 0x40, giving
    // D840 DC00. Values outside the Unicode range append nothing.
    for (const auto &c : cases) {
        Buf a, b;
        vbuf_append_utf8(a, c.cp);
        vbuf_append_utf16(b, c.cp);
        EXPECT_EQ(a.str(), c.utf8) << std::hex << c.cp;
        EXPECT_EQ(b.str(), c.utf16) << std::hex << c.cp;
    }
}

TEST(VbufEnc, Json) {
    struct Case {
        int cp;
        std::string want;
    } cases[] = {
        {'"', "\\\""},     {'/', "\\/"},        {'\\', "\\\\"},
        {'\n', "\\n"},     {'\b', "\\b"},       {'\t', "\\t"},
        {'\f', "\\f"},     {'\r', "\\r"},       {0, "\\u0000"},
        {0x1F, "\\u001F"}, {'a', "a"},          {0x7F, "\x7F"},
        {0xE9, "\\u00E9"}, {0x20AC, "\\u20AC"}, {0x1F600, "\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases) {
        Buf b;
        vbuf_append_json_from_ucs2_char(b, c.cp);
        EXPECT_EQ(b.str(), c.want) << c.cp;
    }
    Buf j;
    vbuf_append_json(j, "\"/\n caf\xE9", -1);
    EXPECT_EQ(j.str(), "\\\"\\/\\n caf\\u00E9");
    Buf n;
    vbuf_append_json(n, "a\0b", 3);
    EXPECT_EQ(n.str(), "a\\u0000b");
    vbuf_t *src = vbuf_createbuf("x\"");
    Buf fromBuf;
    vbuf_append_vbuf_json(fromBuf, src);
    vbuf_destroy(src);
    EXPECT_EQ(fromBuf.str(), "x\\\"");

    Buf u;
    // The surrogate pair is joined into one character before it is encoded, which is why four
    // UTF-8 bytes come out and not two escapes.
    std::string in = ucs2(u"\u00e9\"") + std::string("\xD8\x3D\xDE\x00", 4);
    vbuf_append_json_from_ucs2(u, in.data(), int(in.size()));
    EXPECT_EQ(u.str(), "\\u00E9\\\"\xF0\x9F\x98\x80");
    EXPECT_EQ(vbuf_append_json_from_ucs2(u, in.data(), 0), int(u.b.len));
}

TEST(VbufEnc, Gsm7) {
    struct Case {
        int cp;
        // The at sign has code 0 in this alphabet, so its expected string needs an explicit
        // length. Characters of the extension table take two bytes, the escape 1B and a code.
        std::string want;
    } cases[] = {
        {'A', "A"},        {'@', std::string("\0", 1)},
        {'[', "\x1B\x3C"}, {'|', "\x1B\x40"},
        {0xE4, "\x7B"},    {0xE7, ""},  // c cedilla has no form
        {'`', ""},         {0x0394, "\x10"},
        {0x03A9, "\x15"},  {0x20AC, "\x1B\x65"},
        {0x4E2D, ""},      {-3, ""},
    };
    for (const auto &c : cases) {
        Buf b;
        int n = vbuf_append_gsm7(b, c.cp);
        // The buffer starts empty, so the result equals the bytes written. It is 0 for characters
        // the alphabet does not have and for negative values; no substitute is put in their place.
        EXPECT_EQ(n, int(c.want.size()));
        EXPECT_EQ(b.str(), c.want) << std::hex << c.cp;
    }
}
