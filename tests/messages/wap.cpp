// WSP value writers, the bounded uintvar reader and SI/SL push composition, checked byte
// for byte against the WAP encodings.
#include "messages/wap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "support/bytes.h"

namespace {

using kuvtest::Buf;
using kuvtest::Bytes;
using kuvtest::cat;
using kuvtest::str;

// Encoders append to a memory buffer and the tests compare its whole content, so a stray or lost
// byte fails just like a wrong one. The number, text, href and date forms checked first return as
// fragments inside the composed push headers and documents, which makes an early failure the best
// guide to a later one. The push tests fill a wapdata_t by hand and pass it to the composer, which
// turns the fields into a header followed by a WBXML document. The tests share no variables and
// need no particular order.
TEST(WapWriters, NumbersAndLengths) {
    struct Case {
        int (*fn)(vbuf_t *, uint64_t);
        uint64_t value;
        Bytes expect;
    } cases[] = {
        {wap_encode_short_integer, 0, {0x80}},
        {wap_encode_short_integer, 127, {0xFF}},
        {wap_encode_short_length, 30, {0x1E}},
        {wap_encode_long_integer, 0, {0x01, 0x00}},
        {wap_encode_long_integer, 604800, {0x03, 0x09, 0x3A, 0x80}},
        {wap_encode_long_integer,
         0xFFFFFFFFFFFFFFFFull,
         {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {wap_encode_uintvar_integer, 0, {0x00}},
        {wap_encode_uintvar_integer, 127, {0x7F}},
        {wap_encode_uintvar_integer, 128, {0x81, 0x00}},
        {wap_encode_uintvar_integer, 300, {0x82, 0x2C}},
        {wap_encode_value_length, 30, {0x1E}},
        {wap_encode_value_length, 31, {0x1F, 0x1F}},
        {wap_encode_value_length, 300, {0x1F, 0x82, 0x2C}},
        {wap_encode_parameter_value_integer_value, 5, {0x85}},
        {wap_encode_parameter_value_integer_value, 128, {0x01, 0x80}},
    };
    // A short integer sets the top bit of its one byte, while a long integer is a byte count
    // followed by big-endian bytes without leading zeros, so 604800 (0x093A80) takes three and
    // zero still takes one. A uintvar holds seven bits per byte with the top bit meaning more
    // follows: 300 is 2 * 128 + 44, giving 0x82 0x2C. Value lengths up to 30 fit in one byte; from
    // 31 the marker 0x1F and a uintvar are used.
    for (const Case &c : cases) {
        Buf b;
        int n = c.fn(&b.v, c.value);
        EXPECT_EQ(b.bytes(), c.expect) << "value " << c.value;
        // The writers return the number of bytes they appended, which callers can add up to get
        // lengths.
        EXPECT_EQ(n, (int)c.expect.size()) << "value " << c.value;
    }
}

TEST(WapWriters, TextAndQuotedStrings) {
    // A length of -1 takes the text up to its terminator, and 2 keeps just "ab" of "abcdef". A
    // first byte of 0x80 or above needs a lead-in, 0x7F for text and a double quote for quoted
    // strings, so it cannot be read as a token; the later 0xE9 in the same text gets none. Null
    // text is written as the empty string, a lone zero, even with a length of 5.
    struct Case {
        int (*fn)(vbuf_t *, const char *, int);
        const char *text;
        int len;
        Bytes expect;
    } cases[] = {
        {wap_encode_text_string, "abc", -1, {'a', 'b', 'c', 0}},
        {wap_encode_text_string, "abcdef", 2, {'a', 'b', 0}},
        {wap_encode_text_string, "\xE9t\xE9", -1, {0x7F, 0xE9, 't', 0xE9, 0}},
        {wap_encode_text_string, "", -1, {0}},
        {wap_encode_text_string, nullptr, 5, {0}},
        {wap_encode_quoted_string, "\xE9", -1, {'"', 0xE9, 0}},
        {wap_encode_quoted_string, "x", -1, {'x', 0}},
        {wap_encode_parameter_value_text_value, "ab", -1, {'a', 'b', 0}},
        {wap_encode_parameter_value_text_value, "", -1, {0}},
        {wap_encode_parameter_value_text_value, nullptr, -1, {0}},
    };
    for (const Case &c : cases) {
        Buf b;
        c.fn(&b.v, c.text, c.len);
        // The length is not checked here, just the bytes. The conditional keeps a null pointer out
        // of the stream.
        EXPECT_EQ(b.bytes(), c.expect) << (c.text ? c.text : "(null)");
    }
    Buf b;
    EXPECT_EQ(wap_encode_parameter_value_empty(&b.v), 1);
    EXPECT_EQ(b.bytes(), Bytes{0});
}

TEST(WapWriters, Multibyte) {
    unsigned char out[WAP_MULTIBYTE_MAX];
    EXPECT_EQ(wap_encode_multibyte(0, out), 1);
    EXPECT_EQ(out[0], 0);
    // ASSERT stops the test on a shorter result, because the next line would then read array bytes
    // that were never written.
    ASSERT_EQ(wap_encode_multibyte(0x10203, out), 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x01, 0x02, 0x03}));
}

TEST(WapUintvar, RoundTripAndBounds) {
    for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}) {
        Buf b;
        wap_encode_uintvar_integer(&b.v, v);
        // The extra byte stands for whatever follows the number in a real PDU. It also makes
        // reading *p after the call valid, since the cursor then still points inside the buffer.
        vbuf_append2(&b.v, "\x55", 1);
        const unsigned char *p = (const unsigned char *)b.v.ptr;
        const unsigned char *end = p + b.v.len;
        uint64_t got = 1234;
        ASSERT_EQ(wap_decode_varint(&p, end, &got), 0) << v;
        EXPECT_EQ(got, v);
        EXPECT_EQ(*p, 0x55) << "cursor stops after the uintvar";
    }
}

TEST(WapUintvar, MalformedInputIsReported) {
    struct Case {
        Bytes in;
    } cases[] = {
        {{}},                                                            // nothing at all
        {{0x81}},                                                        // ends in a group
        {{0x82, 0x80, 0x80}},                                            // never terminated
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},  // beyond 64 bits
        {Bytes(200, 0x80)},                                              // a long run
    };
    // Ten groups carry 70 bits, so nine 0xFF and a 0x7F cannot fit in 64. The run of 200 bytes of
    // 0x80 adds nothing but zero bits, so it never overflows the value and has to be caught by the
    // end bound instead.
    for (const Case &c : cases) {
        const unsigned char *start = c.in.data();
        const unsigned char *p = start;
        // The odd starting value shows that a failed call leaves the output alone as well as the
        // cursor.
        uint64_t got = 77;
        EXPECT_EQ(wap_decode_varint(&p, start + c.in.size(), &got), -1);
        EXPECT_EQ(p, start) << "cursor unchanged on failure";
        EXPECT_EQ(got, 77u);
    }
    // The end bound holds even when the bytes after it would complete the uintvar.
    const unsigned char buf[] = {0x82, 0x2C};
    const unsigned char *p = buf;
    uint64_t v;
    EXPECT_EQ(wap_decode_varint(&p, buf + 1, &v), -1);
    // The same cursor is used again without a reset, which works because the failed call before it
    // did not move it.
    EXPECT_EQ(wap_decode_varint(&p, buf + 2, &v), 0);
    EXPECT_EQ(v, 300u);
    EXPECT_EQ(wap_decode_varint(nullptr, buf + 2, &v), -1);
}

TEST(WapWbxml, HrefPrefixes) {
    struct Case {
        const char *href;
        Bytes expect;
    } cases[] = {
        {"https://www.ex.com/", cat({{0x0F, 0x03}, str("ex.com/"), {0}})},
        {"https://ex.com", cat({{0x0E, 0x03}, str("ex.com"), {0}})},
        {"http://www.ex.com", cat({{0x0D, 0x03}, str("ex.com"), {0}})},
        {"http://ex.com", cat({{0x0C, 0x03}, str("ex.com"), {0}})},
        {"ftp://ex.com", cat({{0x0B, 0x03}, str("ftp://ex.com"), {0}})},
        {"HTTP://ex.com", cat({{0x0B, 0x03}, str("HTTP://ex.com"), {0}})},
    };
    for (const Case &c : cases) {
        Buf b;
        wap_appendhref(&b.v, c.href, 0x0B);
        EXPECT_EQ(b.bytes(), c.expect) << c.href;
    }
    Buf b;
    wap_appendhref(&b.v, nullptr, 0x0B);
    EXPECT_EQ(b.v.len, 0u);
}

TEST(WapWbxml, AddAttrib) {
    Buf b;
    const char *p = "abcdef";
    // On a match the token written is the base plus the offset, 0x10 + 2 = 0x12, and the returned
    // pointer is past the prefix. A mismatch returns the text pointer as given and writes nothing,
    // which is why the buffer ends up with one byte.
    EXPECT_EQ(wap_addattrib(&b.v, p, "abc", 0x10, 2), p + 3);
    EXPECT_EQ(wap_addattrib(&b.v, p, "ABC", 0x10, 2), p);
    EXPECT_EQ(b.bytes(), Bytes{0x12});
}

TEST(WapWbxml, OpaqueDates) {
    // Digits are packed two to a byte after 0xC3 and a byte count, and other characters are
    // skipped. Trailing zero bytes are then dropped: 10:00:00 leaves just 0x10, so the first date
    // needs 5 bytes instead of 7. The zero digit inside 0x10 stays because whole bytes are cut.
    struct Case {
        const char *date;
        Bytes expect;
    } cases[] = {
        {"2011-04-05T10:00:00Z", {0xC3, 0x05, 0x20, 0x11, 0x04, 0x05, 0x10}},
        {"2011-04-05T10:11:12Z", {0xC3, 0x07, 0x20, 0x11, 0x04, 0x05, 0x10, 0x11, 0x12}},
        {"12345", {0xC3, 0x02, 0x12, 0x34}},  // the odd last digit is dropped
        {"0000", {0xC3, 0x00}},
        {"", {0xC3, 0x00}},
    };
    for (const Case &c : cases) {
        Buf b;
        wap_addopaque(&b.v, c.date);
        EXPECT_EQ(b.bytes(), c.expect) << c.date;
    }
    Buf b;
    wap_addopaque(&b.v, nullptr);
    EXPECT_EQ(b.v.len, 0u);
    // The length counts characters of the text, so 4 reaches only the year.
    wap_addopaque2(&b.v, "2011-04-05", 4);
    EXPECT_EQ(b.bytes(), (Bytes{0xC3, 0x02, 0x20, 0x11}));
    // A text longer than any date is packed whole.
    Buf big;
    wap_addopaque(&big.v, std::string(600, '1').c_str());
    // 600 digits make 300 bytes, whose count needs the two-byte uintvar 0x82 0x2C after the 0xC3.
    EXPECT_EQ(big.bytes().size(), 1u + 2u + 300u);
}

TEST(WapPush, HeaderForms) {
    const unsigned char params[] = {0x81, 0xEA};
    {
        Buf b;
        // Only the low byte of the transaction id 0x107 is sent. Without parameters the content
        // type is the bare byte 0x2E | 0x80 = 0xAE, with no value length before it.
        wsp_buildheader_push(&b.v, 0x107, 0x2E, nullptr, 0, nullptr, 0, nullptr);
        EXPECT_EQ(b.bytes(), (Bytes{0x07, 0x06, 0x01, 0xAE}));
    }
    {
        Buf b;
        wsp_buildheader_push(&b.v, 3, 0x2E, nullptr, 2, params, 0, nullptr);
        EXPECT_EQ(b.bytes(), (Bytes{0x03, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA}));
    }
    {
        const unsigned char hdr[] = {0xAF, 0x84};
        Buf b;
        // The value length 0x09 covers "text/x", its terminator and two parameter bytes. The
        // header length 0x0C adds the value-length byte itself and the two extra header bytes, 1 +
        // 9 + 2.
        wsp_buildheader_push(&b.v, 1, 0, "text/x", 2, params, 2, hdr);
        EXPECT_EQ(b.bytes(),
                  cat({{0x01, 0x06, 0x0C, 0x09}, str("text/x"), {0, 0x81, 0xEA}, {0xAF, 0x84}}));
    }
    {
        // Type and parameters beyond 30 bytes get the long value-length form.
        std::string name(40, 'a');
        Buf b;
        // 40 letters, a terminator and two parameters make 43 (0x2B), which takes 0x1F in front;
        // with those two length bytes the headers come to 45 (0x2D).
        wsp_buildheader_push(&b.v, 1, 0, name.c_str(), 2, params, 0, nullptr);
        EXPECT_EQ(b.bytes(), cat({{0x01, 0x06, 0x2D, 0x1F, 0x2B}, str(name), {0, 0x81, 0xEA}}));
    }
}

// Lets unique_ptr release the record through wapdata_free, also when an ASSERT leaves the test
// early.
struct WapDataDeleter {
    void operator()(wapdata_t *w) const { wapdata_free(w); }
};
using WapData = std::unique_ptr<wapdata_t, WapDataDeleter>;

TEST(WapPush, CreateDefaults) {
    WapData w(wapdata_create());
    EXPECT_EQ(w->id, 0);
    EXPECT_EQ(w->pushtype, 0);
    EXPECT_EQ(w->action, -1);
    EXPECT_EQ(w->charset, 4);
    EXPECT_EQ(w->href.len, 0u);
    EXPECT_EQ(WapData(wapdata_create2(32))->charset, 106);
    EXPECT_EQ(WapData(wapdata_create2(3))->charset, 4);
    // Called directly because unique_ptr skips its deleter for a null pointer.
    wapdata_free(nullptr);
}

TEST(WapPush, ServiceIndication) {
    WapData w(wapdata_create2(32));
    w->id = 7;
    w->pushtype = WAP_PUSHTYPE_SI;
    vbuf_append(&w->href, "http://www.ex.com/x");
    w->si_desc = xstrdup("Hi");
    Buf b;
    wap_composepush(&b.v, w.get());
    // In a tag byte 0x40 means content and 0x80 means attributes, so 0x45 is tag 5 with content
    // and 0xC6 is tag 6 with both. The 0x01 after the href ends the attribute list, and the last
    // two close the tags. No action byte appears, as action is still -1.
    EXPECT_EQ(b.bytes(), cat({{0x07, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA},
                              {0x02, 0x05, 0x6A, 0x00},
                              {0x45, 0xC6},
                              {0x0D, 0x03},
                              str("ex.com/x"),
                              {0x00, 0x01, 0x03},
                              str("Hi"),
                              {0x00, 0x01, 0x01}}));
}

TEST(WapPush, ServiceIndicationWithEveryAttribute) {
    WapData w(wapdata_create());
    w->action = 0x08;
    vbuf_append(&w->href, "x");
    w->si_id = xstrdup("id1");
    w->si_created = xstrdup("2011-04-05T10:00:00Z");
    w->si_expires = xstrdup("2011-04-06T00:00:00Z");
    Buf b;
    wap_builddata_push(&b.v, 0x02, 5, w.get());
    // Attributes come out in the writer's own order, whatever order the fields were set in. The
    // action value is itself the token 0x08. Midnight in si_expires is dropped as zero bytes,
    // leaving 4 date bytes, and with no si_desc the three end tokens stand together.
    EXPECT_EQ(b.bytes(), cat({{0x02, 0x05, 0x04, 0x00, 0x45, 0xC6, 0x0B, 0x03, 'x', 0x00},
                              {0x11, 0x03},
                              str("id1"),
                              {0x00, 0x08},
                              {0x0A, 0xC3, 0x05, 0x20, 0x11, 0x04, 0x05, 0x10},
                              {0x10, 0xC3, 0x04, 0x20, 0x11, 0x04, 0x06},
                              {0x01, 0x01, 0x01}}));
}

TEST(WapPush, ServiceLoadingAndOtherTypes) {
    WapData w(wapdata_create());
    w->pushtype = WAP_PUSHTYPE_SL;
    w->action = 6;
    vbuf_append(&w->href, "http://a");
    Buf b;
    wap_composepush(&b.v, w.get());
    EXPECT_EQ(b.bytes(), (Bytes{0x00, 0x06, 0x04, 0x03, 0xB0, 0x81, 0xEA, 0x02, 0x06, 0x04, 0x00,
                                0x85, 0x06, 0x09, 0x03, 'a', 0x00, 0x01}));

    w->pushtype = WAP_PUSHTYPE_MMS;
    // The record is reused, so the SL action is taken back to unset; otherwise an action token
    // could join the attribute list below.
    w->action = -1;
    Buf m;
    wap_composepush(&m.v, w.get());
    EXPECT_EQ(m.bytes(), (Bytes{0x00, 0x06, 0x04, 0x03, 0xBE, 0x81, 0xEA, 0x04, 0x05, 0x04,
                                0x00, 0x45, 0xC6, 0x0C, 0x03, 'a',  0x00, 0x01, 0x01, 0x01}));

    w->pushtype = 0x105;
    Buf o;
    wap_composepush(&o.v, w.get());
    // A type that is none of the named three gets the media byte 0xFF and a document of four
    // header bytes and an end token. The href still held by the record is not written.
    EXPECT_EQ(o.bytes(),
              (Bytes{0x00, 0x06, 0x04, 0x03, 0xFF, 0x81, 0xEA, 0x01, 0x05, 0x04, 0x00, 0x01}));
}

}  // namespace
