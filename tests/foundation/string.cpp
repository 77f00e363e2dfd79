// Hex, Base64 and quoted-printable conversions and the shared string helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/string.h"
#include "foundation/vbuf.h"

namespace {

// Ties a vbuf to a scope, so that it is released even when a fatal assertion leaves the test
// early. The conversion lets it be passed wherever a vbuf_t pointer is expected.
struct Buf {
    vbuf_t b;
    Buf() { vbuf_init0(&b); }
    ~Buf() { vbuf_freeptr(&b); }
    // Built from pointer and length, so NUL bytes inside the data take part in the comparison.
    std::string str() const { return std::string(b.ptr, b.len); }
    operator vbuf_t *() { return &b; }
};

}  // namespace

TEST(StringHex, EncodeAndDecode) {
    char buf[64];
    EXPECT_EQ(hex_encode2(buf, "\x01\xAB\xff", 3), 6);
    EXPECT_STREQ(buf, "01ABFF");
    // A null source gives an empty string and 0 whatever the count says.
    EXPECT_EQ(hex_encode2(buf, nullptr, 3), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(hex_encode2(buf, "x", 0), 0);
    // With separators n bytes need 3n - 1 characters: 8 for three bytes and 2 for a single one, as
    // no blank follows the last.
    EXPECT_EQ(hex_encode3(buf, "\x01\xAB\xff", 3), 8);
    EXPECT_STREQ(buf, "01 AB FF");
    EXPECT_EQ(hex_encode3(buf, "A", 1), 2);
    EXPECT_STREQ(buf, "41");

    char out[16];
    // The count argument is in hex digits and the result in bytes. Comparing three characters also
    // checks the NUL written after the two decoded bytes.
    EXPECT_EQ(hex_decode2("4a4B", out, 4), 2);
    EXPECT_EQ(std::string(out, 3), std::string("JK\0", 3));
    memcpy(out, "zzzz", 5);
    EXPECT_EQ(hex_decode2("414", out, 3), 0);
    EXPECT_STREQ(out, "zzzz");  // an odd count writes nothing
    // Unlike the odd count above, a null source does write to the output and leaves an empty
    // string.
    EXPECT_EQ(hex_decode2(nullptr, out, 4), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(hex_decode2("41", nullptr, 2), 0);
    // One bad digit turns its whole pair into a zero byte and decoding goes on: "4G" gives 0 and
    // "41" gives A, so the result is still 2.
    EXPECT_EQ(hex_decode2("4G41", out, 4), 2);
    EXPECT_EQ(std::string(out, 2), std::string("\0A", 2));
    EXPECT_EQ(hex_decode("6869", out), 2);
    EXPECT_STREQ(out, "hi");

    // Null and empty count as valid, so a caller that needs data has to test for it separately.
    EXPECT_EQ(valid_hexmessage(nullptr), 1);
    EXPECT_EQ(valid_hexmessage(""), 1);
    EXPECT_EQ(valid_hexmessage("00aFbc"), 1);
    EXPECT_EQ(valid_hexmessage("0a1"), 0);
    EXPECT_EQ(valid_hexmessage("0g"), 0);
}

TEST(StringHex, Xitox) {
    char buf[16];
    EXPECT_STREQ(xitox(0x1A, buf, 4, '0'), "001A");
    EXPECT_STREQ(xitox(0x1A, buf, 4, ' '), "  1A");
    EXPECT_STREQ(xitox(0, buf, 3, '0'), "000");
    EXPECT_STREQ(xitox(0x12345, buf, 4, '0'), "2345");  // low 16 bits
    EXPECT_STREQ(xitox(0xABCD, buf, 2, '0'), "CD");     // high digits lost
    strcpy(buf, "xxxxxx");
    // The width's sign only switches off the NUL: three characters are written and the old x's
    // after them stay.
    xitox(0xF, buf, -3, '.');
    EXPECT_STREQ(buf, "..Fxxx");  // no NUL with a negative width
    strcpy(buf, "?????");
    // Width 0 means the length of the string in the buffer, here five. The buffer must therefore
    // hold a terminated string before the call.
    xitox(0xBEEF, buf, 0, '0');
    EXPECT_STREQ(buf, "0BEEF");  // width from the string already there
}

TEST(StringBase64, EncodeWithLineBreaks) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto &c : cases) {
        Buf b;
        xsto64(c.in.data(), int(c.in.size()), b);
        EXPECT_EQ(b.str(), c.out);
        Buf d;
        xsfrom64(c.out.c_str(), d);
        EXPECT_EQ(d.str(), c.in);
    }
    std::string in54(54, 'x');
    Buf b54;
    // 54 bytes fill exactly one line of 72 characters, and a full line gets its CR LF even when
    // nothing follows: 72 + 2 = 74.
    EXPECT_EQ(xsto64(in54.data(), 54, b54), 74);
    EXPECT_EQ(b54.str().substr(72), "\r\n");
    std::string in100(100, '\x01');
    Buf b100;
    xsto64(in100.data(), 100, b100);
    std::string s = b100.str();
    // 100 bytes make 34 groups, or 136 characters. One break follows the 72nd, and the remaining
    // 64 do not fill a line, so they end without one.
    EXPECT_EQ(s.size(), 136u + 2);
    EXPECT_EQ(s.substr(72, 2), "\r\n");
    EXPECT_EQ(s.find("\r\n", 74), std::string::npos);
    Buf back;
    xsfrom64(s.c_str(), back);
    EXPECT_EQ(back.str(), in100);
}

// The encoder writes whole lines at once (with vector instructions where the processor has
// them): every length and byte value gives what one group at a time gives, after text already
// in the buffer, and a buffer with a length limit is cut where appends stop.
TEST(StringBase64, EncodeMatchesGroupByGroup) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The plain model to compare with: three bytes form a 24-bit number that is read as four 6-bit
    // indexes. For "f" that is 0x660000, giving index 25 (Z), index 32 (g) and two "=" for the
    // missing bytes.
    auto reference = [](const std::string &in) {
        std::string out;
        int column = 0;
        for (size_t i = 0; i < in.size(); i += 3) {
            size_t left = in.size() - i;
            unsigned v = unsigned((unsigned char)in[i]) << 16;
            if (left > 1) v |= unsigned((unsigned char)in[i + 1]) << 8;
            if (left > 2) v |= (unsigned char)in[i + 2];
            out += abc[v >> 18];
            out += abc[(v >> 12) & 63];
            out += left > 1 ? abc[(v >> 6) & 63] : '=';
            out += left > 2 ? abc[v & 63] : '=';
            if ((column += 4) >= 72) out += "\r\n", column = 0;
        }
        return out;
    };
    unsigned seed = 12345;
    // The fixed seed makes a failure repeatable, and since it is carried on between calls each
    // length gets different data.
    auto bytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char &c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
        return s;
    };
    std::vector<size_t> lengths;
    // 0 to 230 covers every remainder of a 3-byte group and up to four full lines of 54 bytes with
    // a rest.
    for (size_t n = 0; n <= 230; n++) lengths.push_back(n);
    lengths.insert(lengths.end(), {1023, 1024, 30 * 1024, 54 * 1000});
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        std::string in = bytes(n);
        Buf b;
        vbuf_append(b, "head:");
        // The result is the total length of the buffer, including the 5 characters of "head:".
        // Those do not count towards the first line, whose break still comes after 72 encoded
        // characters.
        EXPECT_EQ(xsto64(in.data(), int(n), b), int(5 + reference(in).size()));
        EXPECT_EQ(b.str(), "head:" + reference(in));
    }
    std::string all;
    // 256 leaves a remainder of 1 when divided by 3, so three rounds put each byte value at each
    // of the three positions in a group.
    for (int i = 0; i < 256 * 3; i++) all += char(i % 256);
    Buf every;
    xsto64(all.data(), int(all.size()), every);
    EXPECT_EQ(every.str(), reference(all));
    Buf limited;
    vbuf_setmaxlen(limited, 10);
    xsto64("foobarfoobar", 12, limited);
    // The full text would be 16 characters; the limit of 10 cuts it in the middle of the third
    // group.
    EXPECT_EQ(limited.str(), "Zm9vYmFyZm");
}

TEST(StringBase64, DecodeEdges) {
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"  Zm9v\r\nYmFy", "foobar"},
        {"Zm9vYg", "foob"},  // partial group, no padding
        {"Zm9vY", "foo"},    // a lone character gives no byte
        {"Zg==Zm9v", "f"},   // "=" ends decoding
        {"", ""},
    };
    for (const auto &c : cases) {
        Buf b;
        xsfrom64(c.in, b);
        EXPECT_EQ(b.str(), c.out) << c.in;
    }
    Buf n;
    EXPECT_EQ(xsfrom64(nullptr, n), 0);
}

TEST(StringQuotedPrintable, Encode) {
    // Output that does not end in a line break gets a final "=", a soft break, so that decoding
    // adds no newline. A blank before LF is shielded by a soft break, and at a line start a dot or
    // "From " has its first character escaped.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a \nFrom x", "a =\r\n\r\n=46rom x="},
        {"plain", "plain="},
        {"a=b", "a=3Db="},
        {"caf\xE9", "caf=E9="},
        {".dot\n.", "=2Edot\r\n=2E="},
        {"x\r\ny", "x\r\ny="},
        {"tab\t\n", "tab\t=\r\n\r\n"},
        {"\x01\x7F~", "=01=7F~="},
        {"Fromage\nFrom", "Fromage\r\nFrom="},
        {"", ""},
    };
    for (const auto &c : cases) {
        Buf b;
        xtoqp(c.in.data(), int(c.in.size()), b);
        EXPECT_EQ(b.str(), c.out) << c.in;
    }
    // Lines longer than 72 characters get a soft break.
    std::string longline(100, 'a');
    Buf b;
    xtoqp(longline.data(), 100, b);
    // The soft break comes after 73 characters and leaves 27 for the second line; the decoder
    // below joins them again.
    EXPECT_EQ(b.str(), std::string(73, 'a') + "=\r\n" + std::string(27, 'a') + "=");
    Buf back;
    xfromqp(b.str().c_str(), back, 0);
    EXPECT_EQ(back.str(), longline);
}

TEST(StringQuotedPrintable, Decode) {
    struct Case {
        const char *in;
        // Nonzero turns "_" into a blank, as in encoded header words; in a body it stays as it is.
        int inheader;
        std::string out;
    } cases[] = {
        {"caf=E9", 0, "caf\xE9"},
        {"caf=e9", 0, "caf\xE9"},
        {"a=\r\nb=\nc=\rd", 0, "abcd"},
        {"a_b", 0, "a_b"},
        {"a_b", 1, "a b"},
        {"x=4", 0, "x"},
        {"x=", 0, "x"},
        {"=G1", 0, std::string("\x01", 1)},
        {"a \r\nb", 0, "a \r\nb"},
    };
    for (const auto &c : cases) {
        Buf b;
        // A soft break may end in CR LF, LF or CR. An escape cut short is dropped, as in "x=4",
        // while a bad digit counts as 0, so "=G1" gives byte 1.
        xfromqp(c.in, b, c.inheader);
        EXPECT_EQ(b.str(), c.out) << c.in;
    }
    // Whatever the encoder writes decodes to the original, apart from the LF to CR LF step.
    std::string text = "line one=\n.two\tx \nFrom here \xE9\xFF";
    Buf enc;
    xtoqp(text.data(), int(text.size()), enc);
    Buf dec;
    xfromqp(enc.str().c_str(), dec, 0);
    EXPECT_EQ(dec.str(), "line one=\r\n.two\tx \r\nFrom here \xE9\xFF");
}

TEST(StringHelpers, CaseAndTrim) {
    char buf[64];
    // Only ASCII letters change case; bytes above 0x7F pass through unchanged.
    EXPECT_STREQ(xtolower("AbC-\xC4", buf), "abc-\xC4");
    EXPECT_STREQ(xtoupper("abc-\xE4", buf), "ABC-\xE4");
    EXPECT_STREQ(xtolower(nullptr, buf), "");
    EXPECT_EQ(xtoupper("x", nullptr), nullptr);
    strcpy(buf, "MiXeD");
    // Source and destination may be the same buffer, here and for xtrim below.
    EXPECT_STREQ(xtolower(buf, buf), "mixed");

    EXPECT_STREQ(xtrim(" \t\r\n a b \v\f", buf), "a b");
    EXPECT_STREQ(xtrim(nullptr, buf), "");
    EXPECT_STREQ(xtrim("   ", buf), "");
    strcpy(buf, "  in place  ");
    EXPECT_STREQ(xtrim(buf, buf), "in place");

    strcpy(buf, "  \tx y\t  ");
    // Only blanks are stripped, at both ends; the tabs stay, unlike with xtrim.
    EXPECT_STREQ(left_justify(buf), "\tx y\t");

    EXPECT_STREQ(skip_space(" \t\nabc "), "abc ");
    EXPECT_STREQ(skip_space("   "), "");
    EXPECT_STREQ(xgetnotnull(nullptr), "");
    EXPECT_STREQ(xgetnotnull("x"), "x");
}

// The null-safe texts every log line uses: one table for the three helpers.
TEST(StringHelpers, NullSafeTextAndNonEmpty) {
    struct row_t {
        const char *in;
        const char *nn, *or_null;
        int nonempty;
    };
    const row_t rows[] = {
        {nullptr, "", "(null)", 0},
        {"", "", "", 0},
        {"x", "x", "x", 1},
        {" ", " ", " ", 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.in ? r.in : "NULL");
        EXPECT_STREQ(nn(r.in), r.nn);
        EXPECT_STREQ(xgetnotnull(r.in), r.nn);
        // The fallback replaces null only: an empty string stays empty, and a single blank already
        // counts as nonempty.
        EXPECT_STREQ(nn_or(r.in, "(null)"), r.or_null);
        EXPECT_EQ(nonempty(r.in), r.nonempty);
        if (r.in) {
            EXPECT_EQ(nn(r.in), r.in) << "the text itself, not a copy";
        }
    }
}

TEST(StringHelpers, WordsRangesAndTests) {
    char word[32];
    // Splits at the first separator, so later ones stay in the rest. Without a separator the
    // result is null, but the word still receives the whole text.
    const char *rest = xsgetword("key=value=x", '=', word);
    EXPECT_STREQ(word, "key");
    EXPECT_STREQ(rest, "value=x");
    EXPECT_EQ(xsgetword("novalue", '=', word), nullptr);
    EXPECT_STREQ(word, "novalue");

    int s = -1, e = -1;
    // The end index is exclusive: "ab c" occupies 2 to 5, so e is 6. A text of blanks alone gives
    // an empty range with both equal.
    xstrclean("  ab c \n", 0, 8, &s, &e);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 6);
    xstrclean("   ", 0, 3, &s, &e);
    EXPECT_EQ(s, e);

    // Numbers follow the C prefixes, so "010-011" is octal 8 to 9. A single number sets both ends,
    // and null gives 0 and 0.
    struct Range {
        const char *text;
        int low, high;
    } ranges[] = {
        {"10-20", 10, 20}, {"7", 7, 7}, {"0x10-0x1f", 16, 31}, {"010-011", 8, 9}, {nullptr, 0, 0}};
    for (const auto &r : ranges) {
        int lo = -1, hi = -1;
        xparse_range(r.text, &lo, &hi);
        EXPECT_EQ(lo, r.low) << r.text;
        EXPECT_EQ(hi, r.high) << r.text;
    }
    int only = -1;
    xparse_range("3-4", &only, nullptr);
    EXPECT_EQ(only, 3);

    // The suffix must be shorter than the text; two equal strings do not count.
    EXPECT_EQ(string_ends_with("abc", "abc"), 0);
    EXPECT_EQ(string_ends_with("xabc", "abc"), 1);
    EXPECT_EQ(string_ends_with("xabd", "abc"), 0);
    EXPECT_EQ(string_ends_with(nullptr, "a"), 0);
    // The first n characters must equal the whole second string: "abcd" is not "abc", and neither
    // is "ab".
    EXPECT_EQ(string_equals("abcdef", "abc", 3), 1);
    EXPECT_EQ(string_equals("abcdef", "abc", 4), 0);
    EXPECT_EQ(string_equals("ab", "abc", 2), 0);
    // Returns 1 for equal texts, the reverse of strcmp, and 0 when the first is null.
    EXPECT_EQ(string_compare("x", "x"), 1);
    EXPECT_EQ(string_compare("x", "y"), 0);
    EXPECT_EQ(string_compare(nullptr, "y"), 0);
    EXPECT_EQ(xstr_containswildcard("a*b"), 1);
    EXPECT_EQ(xstr_containswildcard("a?"), 1);
    EXPECT_EQ(xstr_containswildcard("[x]"), 1);
    EXPECT_EQ(xstr_containswildcard("plain.name"), 0);
    EXPECT_EQ(xstr_containswildcard(nullptr), 0);
}
