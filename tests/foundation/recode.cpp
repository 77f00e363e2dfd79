// Character codes and recoding: the recoder's choice of output, the UCS-2 and UTF-8 cursors
// on well-formed and damaged input, the direct converters and the GSM shrinking. Byte strings
// in and out, built from the GSM tables and worked examples.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/gsmchar.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"
#include "support/bytes.h"
#include "support/logcapture.h"

namespace {

std::string B(const char *s, size_t n) {
    return std::string(s, n);
}

using Buf = kuvtest::CheckedBuf;

std::string utf8(int cp) {
    Buf b;
    vbuf_append_utf8(b, cp);
    return b.str();
}

std::string utf16(std::vector<int> cps) {
    Buf b;
    for (int cp : cps) vbuf_append_utf16(b, cp);
    return b.str();
}

struct Recoded {
    int code;
    std::string out;
};

Recoded Recode(const std::string &in, int src, int flags) {
    Buf b;
    int code = recode(in.data(), int(in.size()), src, b, flags);
    return {code, b.str()};
}

std::vector<int> ReadAll(const std::string &in, int (*reader)(conv_t *)) {
    conv_t conv;
    conv_init(&conv, in.data(), int(in.size()));
    std::vector<int> cps;
    for (int cp, guard = 0; (cp = reader(&conv)) != -1 && guard < 1000; guard++) {
        cps.push_back(cp);
        EXPECT_LE(conv.pos, conv.len);
    }
    EXPECT_EQ(reader(&conv), -1);  // stays at the end
    return cps;
}

constexpr int GSM = QRP_ENCODING_GSM_DEFAULT;
constexpr int LATIN1 = QRP_ENCODING_LATIN1;
constexpr int UTF8 = QRP_ENCODING_UTF8;
constexpr int UTF16 = QRP_ENCODING_UTF16;
constexpr int JSON = QRP_ENCODING_UTF8_JSON;
constexpr int R = CONV_REPLACEMENT;

}  // namespace

TEST(Recode, ChoosesTheMostCompactAllowedOutput) {
    const std::string aAeEuro = "a\xC3\xA4\xE2\x82\xAC";  // a, a umlaut, euro sign
    const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87";
    const std::string mixed = "x\xE4\xB8\xAD\xE6\x96\x87y\xC3\xA7";  // x, two CJK, y, c cedilla
    struct Case {
        std::string in;
        int src, flags, code;
        std::string out;
    } cases[] = {
        {"abc", 32, GSM | LATIN1, 1, "abc"},
        {aAeEuro, 32, LATIN1, 3, "a\xE4 "},
        {aAeEuro, 32, GSM, 1, "a\x7B\x1B\x65"},
        {chinese, 32, UTF8 | UTF16, 4, utf16({0x4E2D, 0x6587})},
        {"abc", 32, UTF8 | UTF16, 32, "abc"},
        {chinese, 32, UTF8, 32, chinese},
        {chinese, 32, UTF16, 4, utf16({0x4E2D, 0x6587})},
        // Latin-1 when GSM cannot show a character; then the stripped forms.
        {"\xC3\xA7", 32, GSM | LATIN1, 3, "\xE7"},
        {mixed, 32, GSM | LATIN1, 1, "x y "},
        {mixed, 32, LATIN1, 3, "x y\xE7"},
        {mixed, 32, GSM | JSON, 32, "x\\u4E2D\\u6587y\\u00E7"},
        {"a\"b", 3, JSON, 32, "a\\\"b"},
        // GSM wins over UTF-8 even when both are allowed.
        {"\xC3\xA4", 32, GSM | UTF8, 1, "\x7B"},
        // Latin-1 and unknown sources are read byte by byte.
        {"\xE4\x80", 3, UTF8, 32, "\xC3\xA4\xC2\x80"},
        {"\xE4", 0, GSM, 1, "\x7B"},
        {"\xE4", 2, UTF16, 4, B("\x00\xE4", 2)},
        // UCS-2 and GSM sources.
        {B("\x00\x61\x03\x94", 4), 4, GSM, 1, "a\x10"},
        {"\x1B\x65\x10", 1, UTF8, 32, "\xE2\x82\xAC\xCE\x94"},
        {"\x1B\x65", 1, LATIN1, 3, " "},
        // A value beyond U+10FFFF (a long UTF-8 form) rules UTF-16 out and vanishes from UTF-8.
        {"a\xF8\x88\x80\x80\x80", 32, UTF8 | UTF16, 32, "a"},
        {"a\xF8\x88\x80\x80\x80", 32, UTF16, 0, ""},
        // Nothing allowed that the recoder acts on, or an unknown source code.
        {"abc", 32, QRP_ENCODING_RAW | QRP_ENCODING_HEX, 0, ""},
        {"abc", 16, UTF8, 32, ""},
        {"", 32, GSM, 1, ""},
        // A packing connector gets the GSM alphabet one code per byte, else UTF-16.
        {"a\xC3\xA4", 32, QRP_ENCODING_GSM_PACKED | UTF16, 1, "a\x7B"},
        {"\xE4", 3, QRP_ENCODING_GSM_PACKED, 1, "\x7B"},
        {chinese, 32, QRP_ENCODING_GSM_PACKED | UTF16, 4, utf16({0x4E2D, 0x6587})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in + " src " + std::to_string(c.src) + " flags " + std::to_string(c.flags));
        Recoded r = Recode(c.in, c.src, c.flags);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Recode, StrippedGsmPutsOneBlankPerRun) {
    // Two adjacent characters without a GSM form become one blank, a later run another one.
    Recoded r = Recode(
        "a\xE4\xB8\xAD\xE6\x96\x87"
        "b\xE4\xB8\xAD",
        32, GSM);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "a b ");
    r = Recode("\xC3\xA7\xC3\xA7z", 32, GSM);
    EXPECT_EQ(r.out, " z");
}

TEST(Recode, AppendsToWhatTheBufferHolds) {
    Buf b;
    vbuf_append(b, "pre:");
    EXPECT_EQ(recode("ok", 2, 32, b, GSM), 1);
    EXPECT_EQ(b.str(), "pre:ok");
    EXPECT_EQ(recode("ok", 2, 32, nullptr, GSM), 0);
    EXPECT_EQ(recode(nullptr, 5, 32, b, GSM), 1);
    EXPECT_EQ(b.str(), "pre:ok");
}

TEST(Recode, RoundTripOverTheWholeGsmAlphabet) {
    std::string all_gsm, all_utf8;
    for (int g = 0; g < 128; g++) {
        if (g == 0x1B) continue;
        SCOPED_TRACE(g);
        std::string u = utf8(gsm_to_unicode[g]);
        Recoded to = Recode(u, 32, GSM);
        EXPECT_EQ(to.code, 1);
        EXPECT_EQ(to.out, std::string(1, char(g)));
        Recoded back = Recode(to.out, 1, UTF8);
        EXPECT_EQ(back.code, 32);
        EXPECT_EQ(back.out, u);
        all_gsm += char(g);
        all_utf8 += u;
    }
    for (int e = 0; e < 128; e++) {
        if (gsm_to_iso88591_2[e] < 0 || e == 0x1B) continue;
        SCOPED_TRACE(e);
        std::string u = utf8(gsm_to_iso88591_2[e]);
        std::string pair = {'\x1B', char(e)};
        Recoded to = Recode(u, 32, GSM);
        EXPECT_EQ(to.out, pair);
        EXPECT_EQ(Recode(pair, 1, UTF8).out, u);
        all_gsm += pair;
        all_utf8 += u;
    }
    // The whole table as one text, both ways.
    EXPECT_EQ(Recode(all_utf8, 32, GSM).out, all_gsm);
    EXPECT_EQ(Recode(all_gsm, 1, UTF8).out, all_utf8);
    // A doubled escape reads as a blank.
    EXPECT_EQ(Recode("\x1B\x1B", 1, UTF8).out, " ");
}

// The octets skipped are counted as well (recode_gsm7_lost), for the log line of a message
// that loses them.
TEST(Recode, GsmReaderSkipsBadCodesAndKeepsTheRest) {
    struct Case {
        std::string in, out;
        int lost;
    } cases[] = {
        // An escape before a code without an entry drops only that code.
        {"\x1B\x41\x42", "B", 2},
        {"a\x1B\x0A"
         "bc",
         "abc", 2},
        // Bytes with bit 7 set are skipped and end an escape.
        {"a\x80"
         "b",
         "ab", 1},
        {"\x1B\xA8\x28", "(", 2},
        {"smpp \xD0\x9F\xD1\x80", "smpp ", 4},
        // A trailing escape produces nothing.
        {"ab\x1B", "ab", 1},
        // Nothing is lost of a text that reads whole.
        {"a\x1B\x28", "a{", 0},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Recode(c.in, 1, UTF8).out, c.out) << c.in;
        Buf b;
        conv_gsm_to_iso88591(c.in.data(), int(c.in.size()), b, '?');
        EXPECT_EQ(b.str(), c.out) << c.in;
        EXPECT_EQ(recode_gsm7_lost(c.in.data(), int(c.in.size())), c.lost) << c.in;
    }
}

TEST(Recode, MalformedUtf8IsReplacedNotTruncated) {
    struct Case {
        std::string in;
        std::vector<int> cps;
    } cases[] = {
        {"\xEF\xBB\xBF"
         "A",
         {'A'}},
        {"\x80"
         "A",
         {R, 'A'}},
        {"a\xC3", {'a', R}},  // truncated at the end
        {"a\xE2\x82"
         "b",
         {'a', R, 'b'}},  // cut short by a plain byte
        {"\xC0\xAF"
         "x",
         {R, 'x'}},                 // overlong "/"
        {"\xE0\x80\xAF", {R}},      // overlong, three bytes
        {"\xF0\x80\x80\xAF", {R}},  // overlong, four bytes
        {"\xED\xA0\x80"
         "z",
         {R, 'z'}},                            // lone high surrogate
        {"\xED\xBF\xBF", {R}},                 // lone low surrogate
        {"\xED\xA0\xBD\xED\xB8\x80", {R, R}},  // a CESU-style pair
        {"\xFE\xBF\xBF\xBF\xBF\xBF\xBF", {R}},
        {"\xFF", {R}},
        {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"\xF8\x88\x80\x80\x80", {0x200000}},  // the long forms still read
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE4, 0x20AC, 0x1F600}},
        {"\xEF\xBB\xBF", {0xFEFF}},  // a mark with nothing after it is a character
        {"", {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ReadAll(c.in, get_utf8), c.cps) << c.in;
    }
    // The recoder treats the damaged sequence like a character it cannot show.
    EXPECT_EQ(Recode("ab\xFF"
                     "cd",
                     32, GSM)
                  .out,
              "ab cd");
    EXPECT_EQ(Recode("ab\xFF"
                     "cd",
                     32, UTF8)
                  .out,
              "ab\xEF\xBF\xBD"
              "cd");
    EXPECT_EQ(Recode("ab\xC0\x80"
                     "cd",
                     32, LATIN1)
                  .out,
              "ab cd");
    Buf l;
    conv_utf8_to_latin1("x\xE2\x82y", 4, l, '?');
    EXPECT_EQ(l.str(), "x?y");
}

TEST(Recode, Ucs2Reader) {
    struct Case {
        std::string in;
        std::vector<int> cps;
    } cases[] = {
        {B("\xFF\xFE\x41\x00", 4), {0x41}},
        {B("\xFE\xFF\x00\x41", 4), {0x41}},
        {B("\x00\x41\x00\x42", 4), {0x41, 0x42}},
        {B("\xD8\x3D\xDE\x00", 4), {0x1F600}},
        {B("\xD8\x40\xDC\x00", 4), {0x20000}},
        {B("\xDE\x00\xD8\x3D", 4), {0x1F600}},  // either order
        {B("\xD8\x3D\x00\x41", 4), {0x41}},     // lone high surrogate dropped
        {B("\x00\x41\xDC\x00", 4), {0x41}},     // lone low surrogate at the end
        {B("\x00\x41\x00", 3), {0x41}},         // odd length
        {B("\x00", 1), {}},
        {B("\x00\x41\xFF\xFE\x42\x00", 6), {0x41, 0x42}},  // later mark switches order
        {B("\x00\x41\xFE\xFF\x00\x42", 6), {0x41, 0x42}},  // later FEFF is dropped
        {B("\xFF\xFE\x3D\xD8\x00\xDE", 6), {0x1F600}},
    };
    for (const auto &c : cases) EXPECT_EQ(ReadAll(c.in, get_ucs2), c.cps);

    std::vector<int> seen;
    std::string in = B("\x00\x68\x00\x69", 4);
    ucs2_foreach(
        in.data(), int(in.size()),
        [](void *obj, int cp) { static_cast<std::vector<int> *>(obj)->push_back(cp); }, &seen);
    EXPECT_EQ(seen, (std::vector<int>{'h', 'i'}));
}

TEST(Recode, DirectConverters) {
    using Conv = int (*)(const char *, int, vbuf_t *);
    struct Case {
        const char *name;
        Conv fn;
        std::string in, out;
    } cases[] = {
        {"ucs2>utf8", conv_ucs2_to_utf8, utf16({0x41, 0xE4, 0x20AC, 0x1F600}),
         "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"ucs2>latin1", conv_ucs2_to_latin1, utf16({0x41, 0x20AC, 0x4E2D, 0xE4, 0x4E2D}),
         "A \xE4 "},
        {"ucs2>latin1 lead", conv_ucs2_to_latin1, utf16({0x4E2D, 0x4E2D, 0x41}), "A"},
        {"latin1>ucs2", conv_latin1_to_ucs2, "A\xE4", B("\x00\x41\x00\xE4", 4)},
        {"utf8>ucs2", conv_utf8_to_ucs2,
         "\xEF\xBB\xBF"
         "A\xE2\x82\xAC",
         B("\x00\x41\x20\xAC", 4)},
        {"utf8>ucs2 bom at end", conv_utf8_to_ucs2, "A\xEF\xBB\xBF", B("\x00\x41", 2)},
        // Beyond the basic plane: a surrogate pair, not the low 16 bits.
        {"utf8>ucs2 astral", conv_utf8_to_ucs2, "\xF0\x9F\x98\x80", B("\xD8\x3D\xDE\x00", 4)},
        {"utf8>ucs2 too big", conv_utf8_to_ucs2, "\xF8\x88\x80\x80\x80", "\xFF\xFD"},
        {"utf8>ucs2 broken", conv_utf8_to_ucs2, "\xC3", "\xFF\xFD"},
    };
    for (const auto &c : cases) {
        Buf b;
        c.fn(c.in.data(), int(c.in.size()), b);
        EXPECT_EQ(b.str(), c.out) << c.name;
    }

    using ConvR = int (*)(const char *, int, vbuf_t *, int);
    struct CaseR {
        const char *name;
        ConvR fn;
        std::string in, out;
    } rcases[] = {
        {"utf8>latin1", conv_utf8_to_latin1, "a\xC3\xA4\xE2\x82\xAC", "a\xE4?"},
        {"utf8>gsm", conv_utf8_to_gsm, "\xC3\xA4", "\x7B"},
        {"utf8>gsm escaped", conv_utf8_to_gsm, "[\xC3\xA7\xE2\x82\xAC", "\x1B\x3C??"},
        {"latin1>gsm", conv_iso88591_to_gsm, "[a", "\x1B\x3C\x61"},
        {"latin1>gsm cr", conv_iso88591_to_gsm, "a\r\nb\xE7$@", B("a\nb?\x02\x00", 6)},
        {"7bit>gsm", conv_7bit_to_gsm, "|", "?"},
        {"7bit>gsm high", conv_7bit_to_gsm, "[\xE4\r", "\x1B\x3C?"},
        {"gsm>latin1", conv_gsm_to_iso88591, "\x1B\x28", "{"},
        {"gsm>latin1 skip", conv_gsm_to_iso88591, "\x1B\x41\x42", "B"},
        {"gsm>latin1 wide", conv_gsm_to_iso88591, B("\x10\x1B\x65\x09\x00", 5), "??\xC7@"},
    };
    for (const auto &c : rcases) {
        Buf b;
        c.fn(c.in.data(), int(c.in.size()), b, '?');
        EXPECT_EQ(b.str(), c.out) << c.name;
    }
    Buf blank;
    conv_7bit_to_gsm("|", 1, blank, ' ');
    EXPECT_EQ(blank.str(), " ");

    // NULL input appends nothing.
    Buf n;
    vbuf_append(n, "k");
    EXPECT_EQ(conv_ucs2_to_utf8(nullptr, 4, n), 1);
    EXPECT_EQ(conv_utf8_to_gsm(nullptr, 4, n, ' '), 1);
    EXPECT_EQ(conv_gsm_to_iso88591(nullptr, 4, n, ' '), 1);
    EXPECT_EQ(n.str(), "k");
}

TEST(Recode, Charsets) {
    struct Case {
        std::string in;
        int origset, destset, code;
        std::string out;
    } cases[] = {
        {"\xE4", 3, 3, 3, "\xE4"},
        {"\xC3\xA4", 32, 3, 3, "\xE4"},
        {"\xC3\xA4", 32, 1, 1, "\x7B"},
        {"\xC3\xA4", 32, 0, 1, "\x7B"},
        {"\xC3\xA7", 32, 0, 3, "\xE7"},
        {"\xE4", 3, 4, 4, B("\x00\xE4", 2)},
        {B("\x00\xE4", 2), 4, 32, 32, "\xC3\xA4"},
        {"\x7B", 1, 32, 32, "\xC3\xA4"},
        // Raw and numeric destinations pass the bytes on unchanged.
        {"\xC3\xA4", 32, 2, 2, "\xC3\xA4"},
        {"0123", 3, 16, 16, "0123"},
        {"abc", 3, 99, 0, ""},
    };
    for (const auto &c : cases) {
        Buf b;
        EXPECT_EQ(xstrcharset2(c.in.data(), int(c.in.size()), c.origset, c.destset, b), c.code);
        EXPECT_EQ(b.str(), c.out) << c.origset << ">" << c.destset;
    }
    vbuf_t *v = xstrcharset("\xC3\xA4x", 3, 32, 3);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->ptr, v->len), "\xE4x");
    vbuf_destroy(v);

    struct Name {
        int code;
        const char *name;
    } names[] = {{0, "UNKNOWN"},  {1, "GSM-7"}, {2, "8BIT"},    {3, "ISO-8859-1"}, {4, "UCS2"},
                 {16, "NUMERIC"}, {32, "UTF8"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (const auto &n : names) EXPECT_STREQ(charset_name(n.code), n.name);

    struct Parse {
        const char *text;
        int code;
    } parses[] = {{"utf-8", 32}, {"0x20", 32}, {"latin", -1},   {"IA5", 1},    {"gsm7", 1},
                  {"Gsm-7", 1},  {"8bit", 2},  {"Latin-1", 3},  {"latin1", 3}, {"iso-8859-1", 3},
                  {"ucs-2", 4},  {"UCS2", 4},  {"UTF8", 32},    {"040", 32},   {"17", 17},
                  {"", 0},       {"4x", -1},   {"UNKNOWN", -1}, {nullptr, -1}};
    for (const auto &p : parses) EXPECT_EQ(charcode_parse(p.text), p.code) << p.text;
}

TEST(Recode, Shrink) {
    struct Case {
        std::vector<int> cps;
        int desired;
        bool ok;
        std::string out;
    } cases[] = {
        {{'a', 0xE4, '[', 0x0394, 0x20AC}, 1, true, "a\x7B\x1B\x3C\x10\x1B\x65"},
        {{0x0393, 0x0398, 0x039B, 0x039E, 0x03A0, 0x03A3, 0x03A6, 0x03A8, 0x03A9},
         1,
         true,
         "\x13\x19\x14\x1A\x16\x18\x12\x17\x15"},
        {{'a', 0xE7}, 1, false, ""},
        {{'a', 0x4E2D}, 1, false, ""},
        {{'a', 0xE7, 0x20AC}, 3, true, "a\xE7\xA4"},
        {{'a', 0x0394}, 3, false, ""},
        {{'a', 0xE7}, 4, true, "a\xE7"},
        {{'a', 0x20AC}, 4, false, ""},
        {{}, 1, true, ""},
    };
    for (const auto &c : cases) {
        std::string in = utf16(c.cps);
        char *out = (char *)1;
        int len = -7, code = -7;
        int rc = xstrshrink(in.data(), int(in.size()), &out, &len, c.desired, &code);
        if (c.ok) {
            EXPECT_EQ(rc, 0);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out, len), c.out);
            EXPECT_EQ(out[len], '\0');
            EXPECT_EQ(code, c.desired);
            zot_free(out);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(len, -7);
            EXPECT_EQ(code, -7);
        }
    }
    char *out = (char *)1;
    EXPECT_EQ(xstrshrink("\x00\x41\x00", 3, &out, nullptr, 1, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    out = (char *)1;
    EXPECT_EQ(xstrshrink(nullptr, 2, &out, nullptr, 1, nullptr), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(Recode, ReportsWhatItReadsAtDebug2) {
    kuvtest::LogCapture cap;
    xloglevel = XLOG_DEBUG2;
    Recode(
        "a\x1B\x41\x80"
        "b",
        1, UTF8);
    std::string in = utf16({'a', 0xE7});
    char *out = nullptr;
    xstrshrink(in.data(), int(in.size()), &out, nullptr, 1, nullptr);
    EXPECT_EQ(out, nullptr);
    conv_gsm_to_iso88591("\x80", 1, nullptr, ' ');  // the direct converter stays quiet
    Buf quiet;
    conv_gsm_to_iso88591("\x1B\x41", 2, quiet, ' ');
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                  "recode_read: parsing 5 bytes with charcode 1 (GSM-7)\n",
                                  "recode_read: read invalid gsm char 0x41\n",
                                  "recode_read: read invalid gsm byte 0x80\n",
                                  "xstrshrink: IA5 doesn't contain the character at 4: 231\n"}));
}

TEST(Recode, ArbitraryBytesStayWithinTheInput) {
    // Every reader and converter over random bytes in an exactly sized heap block: the
    // sanitizer catches any read past the end, and every loop must finish.
    std::mt19937 rng(3);
    const int allflags = GSM | LATIN1 | UTF8 | UTF16 | JSON;
    for (int round = 0; round < 3000; round++) {
        int n = int(rng() % 24);
        std::unique_ptr<char[]> in(new char[n > 0 ? n : 1]);
        for (int i = 0; i < n; i++) {
            // Bias towards the bytes that start, continue and escape sequences.
            static const unsigned char interesting[] = {0x1B, 0x80, 0xBF, 0xC0, 0xC3, 0xE2,
                                                        0xED, 0xEF, 0xF0, 0xF4, 0xF8, 0xFC,
                                                        0xFE, 0xFF, 0xD8, 0xDC, 0x00, 'a'};
            in[i] = char(rng() % 2 ? rng() : interesting[rng() % sizeof interesting]);
        }
        for (int src : {0, 1, 2, 3, 4, 16, 32}) {
            Buf b;
            int code = recode(in.get(), n, src, b, int(rng() % (allflags + 1)));
            EXPECT_TRUE(code == 0 || code == 1 || code == 3 || code == 4 || code == 32);
        }
        Buf out;
        conv_ucs2_to_utf8(in.get(), n, out);
        conv_ucs2_to_latin1(in.get(), n, out);
        conv_utf8_to_ucs2(in.get(), n, out);
        conv_utf8_to_latin1(in.get(), n, out, '?');
        conv_utf8_to_gsm(in.get(), n, out, '?');
        conv_gsm_to_iso88591(in.get(), n, out, '?');
        conv_iso88591_to_gsm(in.get(), n, out, '?');
        vbuf_append_ucs2_cdata2(out, in.get(), n);
        vbuf_append_json_from_ucs2(out, in.get(), n);
        EXPECT_LE(ReadAll(std::string(in.get(), n), get_utf8).size(), size_t(n));
        EXPECT_LE(ReadAll(std::string(in.get(), n), get_ucs2).size(), size_t(n / 2));
        char *shrunk = nullptr;
        if (xstrshrink(in.get(), n, &shrunk, nullptr, 1 + 2 * int(rng() % 2), nullptr) == 0)
            zot_free(shrunk);
    }
}

TEST(Recode, SingleByteTextIntoGsm) {
    // Every byte the GSM alphabet holds as one code, over more than one block of output.
    std::string direct, want;
    for (int c = 0; c < 256; c++)
        if (iso88591_to_gsm[c] >= 0 && iso88591_to_gsm[c] != GSMCHAR_ESCAPE) {
            direct += char(c);
            want += char(iso88591_to_gsm[c]);
        }
    ASSERT_GT(direct.size(), 100u);
    const std::string longer = direct + direct + direct;
    struct Case {
        std::string in;
        int src, flags, code;
        std::string out;
    } cases[] = {
        {"Hello @ $5_", 3, GSM, 1,
         B("Hello \x00 \x02"
           "5\x11",
           11)},
        {direct, 3, GSM | LATIN1 | UTF8 | UTF16, 1, want},
        {longer, 2, GSM, 1, want + want + want},
        {direct, 0, GSM | JSON, 1, want},
        // An escaped character, and one GSM lacks, take the full road.
        {"a[b", 3, GSM, 1,
         "a\x1B\x3C"
         "b"},
        {"a\xA8z", 3, GSM | LATIN1, 3, "a\xA8z"},
        {"a\xA8z", 3, GSM, 1, "a z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20) + " src " + std::to_string(c.src));
        Recoded r = Recode(c.in, c.src, c.flags);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Recode, GsmTextsOfEveryLengthAsTheConverterGivesThem) {
    // Latin-1 texts around the length where the quick path changes its way of working, each
    // all in the GSM alphabet, or with one character that needs an escape or has no code at
    // the start or at the end: recode to GSM gives what the plain converter gives.
    for (int n : {0, 1, 47, 255, 256, 257, 600}) {
        std::string plain;
        for (int i = 0; i < n; i++) plain += char('a' + i % 26);
        std::vector<std::string> texts = {plain};
        for (char odd : {'{', '\xA4'}) {
            if (n == 0) continue;
            texts.push_back(std::string(1, odd) + plain.substr(1));
            texts.push_back(plain.substr(0, n - 1) + odd);
        }
        for (const std::string &t : texts) {
            Buf want;
            conv_iso88591_to_gsm(t.data(), int(t.size()), want, '?');
            for (int src : {0, 2, 3}) {
                Recoded r = Recode(t, src, GSM);
                EXPECT_EQ(r.code, 1) << n << " " << src;
                EXPECT_EQ(r.out, want.str()) << n << " " << src;
            }
        }
    }
}

TEST(Recode, GsmTextIntoGsmAsTheFullRoadGivesIt) {
    // A byte above 0x7F is read as nothing at all, so a text with one appended takes the road
    // through every candidate and gives what the text alone must give. Random GSM texts, of
    // base codes only and with escapes, NULs and codes of no character mixed in.
    std::mt19937 rng(48);
    std::string base;
    for (int b = 0; b < 0x80; b++)
        if (b != 0x1B) base += char(b);
    const int flag_sets[] = {GSM, GSM | LATIN1 | UTF16, GSM | UTF8, GSM | LATIN1 | UTF8 | UTF16};
    for (int round = 0; round < 400; round++) {
        int n = int(rng() % 300);
        std::string text;
        for (int i = 0; i < n; i++) {
            unsigned pick = rng() % 20;
            if (round % 2 == 0 || pick > 1)
                text += base[rng() % base.size()];
            else if (pick == 1)
                text += std::string("\x1B") + char(rng() % 0x80);
            else
                text += char(0x80 + rng() % 0x80);
        }
        for (int flags : flag_sets) {
            SCOPED_TRACE(std::to_string(round) + " flags " + std::to_string(flags));
            Recoded quick = Recode(text, CHARCODE_GSM7, flags);
            Recoded full = Recode(text + "\x80", CHARCODE_GSM7, flags);
            EXPECT_EQ(quick.code, full.code);
            EXPECT_EQ(quick.out, full.out);
            if (round % 2 == 0) {
                EXPECT_EQ(quick.code, CHARCODE_GSM7);
                EXPECT_EQ(quick.out, text);
            }
        }
    }
}
