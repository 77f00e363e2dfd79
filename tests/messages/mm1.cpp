// MM1 PDUs: decoding into records and queue-entry options, encoding of entries, the
// round trip of the four common message types byte for byte, the writers' forms, the
// record rebuilt from stored options, and truncated or lying input.
#include "messages/mm1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/wap.h"
#include "support/fuzzcase.h"
#include "support/bytes.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

namespace {

using kuvtest::Buf;
using kuvtest::Bytes;
using kuvtest::cat;
using kuvtest::str;

Bytes text(const std::string &s) {
    return cat({str(s), {0x00}});
}

// An encoded-string value with charset 4, as the encoder writes Subject and To.
Bytes encstr(const std::string &s) {
    return cat({{(unsigned char)(s.size() + 2), 0x84}, text(s)});
}

Bytes from_field(const std::string &addr) {
    Bytes e = encstr(addr);
    return cat({{0x89, (unsigned char)(e.size() + 1), 0x80}, e});
}

const time_t NOW = 1700000000;
const Bytes DATE = {0x85, 0x04, 0x5F, 0x00, 0x00, 0x00};  // 0x5F000000
const time_t DATE_SECS = 0x5F000000;

Bytes body_bytes() {
    Buf b;
    vbuf_appendbyte(&b.v, 2);  // parts
    mms_append_part(&b.v, "hello", 5, "t1", "text/plain");
    std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
    mms_append_part(&b.v, jpeg.data(), (int)jpeg.size(), nullptr, "image/jpeg");
    return b.bytes();
}

struct Entry {
    Entry() : qe(qe_create()) { qe_option_replaceint64(qe, QRP_KEY_ID, 42); }
    ~Entry() { qe_free0(qe); }
    QE *qe;
};

mms_t *decode(QE *qe, const Bytes &pdu, int *status = nullptr, vbuf_t *text = nullptr) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<unsigned char> copy(pdu);
    int st = 0;
    mms_t *m = mms_decode(qe, copy.data(), (int)copy.size(), &st, text);
    if (status) *status = st;
    return m;
}

// The headers an entry keeps whole (field byte and value as received), in PDU order.
std::vector<Bytes> saved_headers(QE *qe) {
    std::vector<Bytes> saved;
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *arg) {
            if (o->key != QRP_KEY_HEADER) return;
            auto *v = (std::vector<Bytes> *)arg;
            v->push_back(Bytes(o->vbuf.ptr, o->vbuf.ptr + o->vbuf.len));
        },
        &saved);
    return saved;
}

struct RoundTrip {
    const char *name;
    Bytes pdu;
    Bytes expect;  // empty: the PDU itself
};

class Mm1 : public ::testing::Test {
   protected:
    void SetUp() override { qrp_init_options(); }
    kuvtest::FakeClock clock{NOW};
};

TEST_F(Mm1, DecodeAndEncodeAgainByteForByte) {
    const std::string from = "+4712345678/TYPE=PLMN";
    const std::string to = "bob@example.com";
    Bytes body = body_bytes();
    Bytes related = {0x84, 0x18, 0xB3, 0x8A, '<', 's', '>', 0x00, 0x89};
    related = cat({related, text("application/smil")});
    RoundTrip cases[] = {
        {"send request",
         cat({{0x8C, 0x80, 0x98},
              text("T1"),
              {0x8D, 0x90, 0x8A, 0x80, 0x96},
              encstr("Hi"),
              {0x8F, 0x82, 0x86, 0x80},
              DATE,
              from_field(from),
              {0x88, 0x03, 0x81, 0x01, 0x3C, 0x97},
              encstr(to),
              {0x84, 0xA3},
              body}),
         {}},
        {"notification",
         cat({{0x8C, 0x82, 0x98},
              text("N1"),
              {0x8D, 0x90, 0x83},
              text("http://relay/1"),
              {0x8E, 0x02, 0x75, 0x30}}),
         cat({{0x8C, 0x82, 0x98},
              text("N1"),
              {0x8D, 0x90, 0x83},
              text("http://relay/1"),
              {0x8E, 0x02, 0x75, 0x30, 0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80, 0x8E, 0x01, 0xFF,
               0x8A, 0x80}})},
        {"delivery report",
         cat({{0x8C, 0x86, 0x98},
              text("42"),
              {0x8D, 0x90, 0x95, 0x81},
              DATE,
              {0x97},
              encstr(to),
              {0x8B},
              text("42")}),
         {}},
        {"retrieve confirmation",
         cat({{0x8C, 0x84, 0x98},
              text("R1"),
              {0x8D, 0x90, 0x8A, 0x81, 0x96},
              encstr("Photo"),
              {0x8F, 0x80},
              DATE,
              from_field(from),
              {0x97},
              encstr(to),
              {0x8B},
              text("42"),
              related,
              body}),
         {}},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        Entry e;
        int status = 0;
        mms_t *m = decode(e.qe, c.pdu, &status);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(status, 128);
        Buf src, dst, out;
        if (m->from) vbuf_append(&src.v, m->from);
        if (pbuf_size(m->to)) vbuf_append(&dst.v, (const char *)pbuf_getat(m->to, 0));
        e.qe->mms = m;  // the entry owns it from here
        qrp_option_t *tag = nullptr;
        mms_encode(&out.v, nullptr, e.qe, &tag, &src.v, &dst.v);
        EXPECT_EQ(out.bytes(), c.expect.empty() ? c.pdu : c.expect);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->vbuf.ptr[0] & 0xFF, 0x98);
    }
}

TEST_F(Mm1, DecodedRecordAndOptions) {
    Entry e;
    Bytes pdu = cat({{0x8C, 0x80, 0x98},
                     text("T1"),
                     {0x8D, 0x90, 0x8A, 0x80, 0x96},
                     encstr("Hi"),
                     {0x8F, 0x82, 0x86, 0x80, 0x90, 0x80, 0x94, 0x81},
                     DATE,
                     from_field("+4711/TYPE=PLMN"),
                     {0x88, 0x03, 0x81, 0x01, 0x3C, 0x97},
                     encstr("a@b"),
                     {0x82},
                     encstr("c@d"),
                     {0x81},
                     encstr("e@f"),
                     {0x84, 0xA3},
                     body_bytes()});
    mms_t *m = decode(e.qe, pdu);
    ASSERT_NE(m, nullptr);
    e.qe->mms = m;
    EXPECT_EQ(m->messagetype, 0x80);
    EXPECT_STREQ(m->transactionid, "T1");
    EXPECT_STREQ(m->from, "+4711/TYPE=PLMN");
    EXPECT_STREQ((const char *)pbuf_getat(m->to, 0), "a@b");
    EXPECT_STREQ((const char *)pbuf_getat(m->cc, 0), "c@d");
    EXPECT_STREQ((const char *)pbuf_getat(m->bcc, 0), "e@f");
    EXPECT_EQ(m->messageclass, 0x80);
    EXPECT_EQ(m->priority, 0x82);
    EXPECT_EQ(m->dlr, 1);
    EXPECT_EQ(m->readreply, 1);
    EXPECT_EQ(m->sendervisibility, 0x81);
    EXPECT_EQ(m->date, DATE_SECS);
    EXPECT_STREQ(m->body->content_type, "application/vnd.wap.multipart.mixed");
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_MSGTYPE, 0), 7);
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_MSGSUBTYPE, 0), 128);
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_VP, 0), 60);
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_PRIORITY, -1), 1);
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_DLR, 0), 1);
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_SENDERTS, 0), DATE_SECS);
    EXPECT_STREQ(qe_option_get(e.qe, QRP_KEY_SUBJECT), "Hi");
    Bytes body = body_bytes();
    int len = 0;
    const char *msg = qe_option_get2(e.qe, QRP_KEY_MESSAGE, &len);
    EXPECT_EQ(Bytes(msg, msg + len), body);

    mms_parse_binarybody(m);
    ASSERT_EQ(pbuf_size(m->body->parts), 2);
    auto *p0 = (mimepart_t *)pbuf_getat(m->body->parts, 0);
    auto *p1 = (mimepart_t *)pbuf_getat(m->body->parts, 1);
    EXPECT_STREQ(p0->content_type, "text/plain");
    EXPECT_EQ(p0->charset, 3);
    EXPECT_STREQ(p0->name, "t1");
    EXPECT_EQ(std::string(p0->body->ptr, p0->body->len), "hello");
    EXPECT_STREQ(p1->content_type, "image/jpeg");
    EXPECT_EQ(p1->body->len, 15u);

    // Saved headers: field byte and value as received, in PDU order.
    std::vector<Bytes> saved = saved_headers(e.qe);
    std::vector<Bytes> expect = {
        cat({{0x98}, text("T1")}), {0x8A, 0x80}, {0x94, 0x81}, {0x84, 0xA3}, {0x90, 0x80}};
    EXPECT_EQ(saved, expect);
}

TEST_F(Mm1, HeaderWalkCases) {
    {
        Entry e;
        Buf why;
        int st = 0;
        EXPECT_EQ(decode(e.qe, {0x8C, 0x80}, &st, &why.v), nullptr);
        EXPECT_EQ(st, 131);
        EXPECT_STREQ(why.v.ptr, "Header Transaction-ID: missing for message type 128");
    }
    for (unsigned char first : {0x8C, 0x0C}) {
        Entry e;
        int st = 0;
        mms_t *m = decode(e.qe, {first, 0x84}, &st);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(st, 128);
        EXPECT_EQ(m->body->body, nullptr);
        EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_MSGSUBTYPE, 0), 132);
        EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_SENDERTS, 0), NOW);
        mms_destroy(m);
    }
    struct Bad {
        Bytes pdu;
        int status;
        const char *text;
    } bad[] = {
        {{0x8C}, 131, "Message too short"},
        {{0x8D, 0x90, 0x8C, 0x80}, 131, "Missing initial Message-Type header"},
        {{0x8C, 0x81, 0x8C, 0x81},
         131,
         "Header Message-Type: must be the first field in the message"},
        {{0x8C, 0x80, 0x98, 'a', 0x00, 0x89, 0x01, 0x85}, 129, ""},
    };
    for (const Bad &b : bad) {
        Buf why;
        int st = 0;
        EXPECT_EQ(decode(nullptr, b.pdu, &st, &why.v), nullptr);
        EXPECT_EQ(st, b.status);
        EXPECT_STREQ(why.v.ptr ? why.v.ptr : "", b.text);
    }
    {
        // A relay's m-send-conf, read without an entry.
        Bytes conf =
            cat({{0x8C, 0x81, 0x98}, text("T9"), {0x8D, 0x90, 0x92, 0x80, 0x8B}, text("mid-7")});
        mms_t *m = decode(nullptr, conf);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->respstatus, 128);
        EXPECT_STREQ(m->messageid, "mid-7");
        mms_destroy(m);
    }
    {
        // Priority is not a notification's: logged, skipped with its value.
        kuvtest::LogCapture log;
        Entry e;
        Bytes n = cat({{0x8C, 0x82, 0x98}, text("N"), {0x8F, 0x82, 0x83}, text("loc")});
        mms_t *m = decode(e.qe, n);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->contentlocation, "loc");
        EXPECT_EQ(m->priority, 0x81);
        EXPECT_TRUE(log.contains("Found illegal Priority: header at 7 for message type 130"));
        mms_destroy(m);
    }
    {
        // Message class auto clears the report request and the read reply.
        Entry e;
        Bytes s = cat({{0x8C, 0x80, 0x98}, text("T"), {0x8A, 0x83, 0x86, 0x80, 0x90, 0x80}});
        mms_t *m = decode(e.qe, s);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->dlr, 0);
        EXPECT_EQ(m->readreply, -1);
        EXPECT_EQ(qe_option_get(e.qe, QRP_KEY_DLR), nullptr);
        mms_destroy(m);
    }
    for (auto [byte, status] : {std::pair<int, int>{0x81, 1}, {0x80, 5}, {0x85, -1}}) {
        Entry e;
        Bytes d = {0x8C, 0x86, 0x95, (unsigned char)byte};
        mms_t *m = decode(e.qe, d);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_STATUS, -1), status) << byte;
        mms_destroy(m);
    }
}

TEST_F(Mm1, ContentTypeParameters) {
    Bytes ct = cat({{0x1F, 0x00, 0xB3, 0x81, 0xEA, 0x85},
                    text("pic"),
                    {0x89},
                    text("application/smil"),
                    {0x8A},
                    text("<s>")});
    ct[1] = (unsigned char)(ct.size() - 2);
    mimepart_t *part = mimepart_create();
    EXPECT_EQ(mms_parse_contenttype(ct.data(), (int)ct.size(), part), (int)ct.size());
    EXPECT_STREQ(part->content_type, "application/vnd.wap.multipart.related");
    EXPECT_EQ(part->charset, 32);
    EXPECT_STREQ(part->name, "pic");
    EXPECT_STREQ(part->related_type, "application/smil");
    EXPECT_STREQ(part->related_start, "<s>");
    Bytes high = {0xB7};  // 55: past the table
    EXPECT_EQ(mms_parse_contenttype(high.data(), 1, part), -1);
    mimemail_freepart(part);
}

TEST_F(Mm1, ManyParts) {
    Buf b;
    wap_encode_uintvar_integer(&b.v, 200);
    EXPECT_EQ(b.bytes(), Bytes({0x81, 0x48}));
    for (int i = 0; i < 200; i++) mms_append_part(&b.v, "x", 1, nullptr, "text/plain");
    mms_t *m = mms_create();
    m->body->body = vbuf_dup(&b.v);
    mms_parse_binarybody(m);
    EXPECT_EQ(pbuf_size(m->body->parts), 200);
    mms_destroy(m);
}

TEST_F(Mm1, TruncatedAndLyingInputStopsAtTheEnd) {
    Bytes full = cat({{0x8C, 0x84, 0x98},
                      text("R1"),
                      {0x96},
                      encstr("Photo"),
                      DATE,
                      from_field("+47/TYPE=PLMN"),
                      {0x97},
                      encstr("x@y"),
                      {0x88, 0x03, 0x81, 0x01, 0x3C, 0x84, 0xA3},
                      body_bytes()});
    for (size_t n = 0; n <= full.size(); n++) {
        Entry e;
        mms_t *m = decode(e.qe, Bytes(full.begin(), full.begin() + n));
        if (m) {
            mms_parse_binarybody(m);
            mms_destroy(m);
        }
    }
    Bytes lies[] = {
        {0x8C, 0x80, 0x98, 'a', 0x00, 0x96, 0x1F, 0x8F, 0xFF, 0x7F, 0x84, 'x', 0x00},
        {0x8C, 0x80, 0x98, 'a', 0x00, 0x85, 0x08, 0x01},
        {0x8C, 0x80, 0x98, 'a', 0x00, 0x88, 0x1E, 0x81, 0x05},
        {0x8C, 0x80, 0x98, 'a', 'b'},
        {0x8C, 0x80, 0x98, 'a', 0x00, 0x89, 0x10, 0x80, 0x0F, 0x84},
        {0x8C, 0x80, 0x98, 'a', 0x00, 0x84, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x8C, 0x80, 0x98, 'a', 0x00, 0x8F},
    };
    for (const Bytes &pdu : lies) {
        int st = 0;
        EXPECT_EQ(decode(nullptr, pdu, &st), nullptr);
        EXPECT_EQ(st, 131);
    }
    // A part whose lengths promise more than the body holds ends the part list there.
    Buf b;
    vbuf_appendbyte(&b.v, 3);
    mms_append_part(&b.v, "ok", 2, nullptr, "text/plain");
    Bytes liar = {0x01, 0x7F, 0x83, 'x'};
    vbuf_append2(&b.v, liar.data(), (int)liar.size());
    mms_t *m = mms_create();
    m->body->body = vbuf_dup(&b.v);
    kuvtest::LogCapture log;
    mms_parse_binarybody(m);
    EXPECT_EQ(pbuf_size(m->body->parts), 1);
    EXPECT_TRUE(log.contains("Message corrupt. Invalid headerlen"));
    mms_destroy(m);
}

// A relative time of more than 64 bits, or one that would pass what a time holds once added
// to now, is refused: the field is left out, never wrapped into the past. The first case is
// an M-Send.req as a client sent it.
TEST_F(Mm1, RelativeTimesBeyondATimeAreRefused) {
    std::string found = kuvtest::fuzz_case("mm1", "mm1-relative-time-overflow.bin");
    ASSERT_FALSE(found.empty());
    const Bytes head = {0x8C, 0x80, 0x98, 'a', 0x00};
    struct Case {
        Bytes pdu;
        int64_t vp;  // -1: no validity period
    };
    const Case cases[] = {
        {Bytes(found.begin(), found.end()), -1},
        {cat({head, {0x88, 0x0B, 0x81, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}}), -1},
        {cat({head, {0x88, 0x0A, 0x81, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}}), -1},
        // A time far ahead that still fits: the validity period stops at its largest value.
        {cat({head, {0x88, 0x0A, 0x81, 0x08, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}}), INT32_MAX},
        {cat({head, {0x88, 0x04, 0x81, 0x02, 0x01, 0x00}}), 256},
        {cat({head, {0x88, 0x0B, 0x80, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}}), -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        Entry e;
        mms_t *m = decode(e.qe, cases[i].pdu);
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_VP, -1), cases[i].vp) << i;
        mms_destroy(m);
    }
}

// A Delivery-Time sets the entry's delivery time and is kept with the headers; one that
// cannot be read is left out. The first From counts and a second is only logged; an
// insert-address From leaves the sender to the gateway.
TEST_F(Mm1, DeliveryTimeAndFromHeaders) {
    const Bytes head = {0x8C, 0x80, 0x98, 'a', 0x00};
    const Bytes deltime = {0x87, 0x06, 0x80, 0x04, 0x5F, 0x00, 0x00, 0x00};
    {
        kuvtest::LogCapture log;
        Entry e;
        mms_t *m = decode(e.qe, cat({head, deltime, from_field("first"), from_field("second")}));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_DELTIME, -1), DATE_SECS);
        EXPECT_STREQ(m->from, "first");
        EXPECT_TRUE(log.contains("Duplicate From: header for message type 128"));
        std::vector<Bytes> saved = saved_headers(e.qe);
        EXPECT_NE(std::find(saved.begin(), saved.end(), deltime), saved.end());
        mms_destroy(m);
    }
    {
        kuvtest::LogCapture log;
        Entry e;
        mms_t *m = decode(
            e.qe,
            cat({head, {0x87, 0x0B, 0x80, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0x89, 0x01, 0x81}}));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_DELTIME, -1), -1);
        EXPECT_EQ(m->from, nullptr);
        EXPECT_TRUE(log.contains("Delivery-Time cannot be read, ignored"));
        mms_destroy(m);
    }
}

TEST_F(Mm1, EncoderForms) {
    {
        Entry e;
        qe_option_replaceint(e.qe, QRP_KEY_MSGSUBTYPE, 128);
        Buf out;
        mms_encode(&out.v, nullptr, e.qe, nullptr, nullptr, nullptr);
        EXPECT_EQ(out.bytes(), Bytes({0x8C, 0x80, 0x98, '4', '2', 0x00, 0x8D, 0x90, 0x85, 0x04,
                                      0x65, 0x53, 0xF1, 0x00}));
    }
    {
        Entry e;
        qe_option_replaceint(e.qe, QRP_KEY_MSGSUBTYPE, 0x86);
        qe_option_replaceint(e.qe, QRP_KEY_STATUS, QRP_STATUS_DELIVERED);
        Buf out;
        mms_encode(&out.v, nullptr, e.qe, nullptr, nullptr, nullptr);
        Bytes b = out.bytes();
        const unsigned char st[] = {0x95, 0x81};
        EXPECT_NE(std::search(b.begin(), b.end(), st, st + 2), b.end());
        qe_option_replaceint(e.qe, QRP_KEY_MSGSUBTYPE, 0x80);
        Buf send;
        mms_encode(&send.v, nullptr, e.qe, nullptr, nullptr, nullptr);
        b = send.bytes();
        EXPECT_EQ(std::search(b.begin(), b.end(), st, st + 2), b.end());
    }
    struct Case {
        const char *what;
        int tag;
        const char *ptr;
        int64_t value;
        Bytes expect;
    } cases[] = {
        {"From without text", 9, nullptr, 0, {0x89, 0x01, 0x81}},
        {"From", 9, "+1/TYPE=PLMN", 12,
         cat({{0x89, 0x10, 0x80, 0x0E, 0x84}, text("+1/TYPE=PLMN")})},
        {"Expiry", 8, nullptr, 604800, {0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80}},
        {"Priority", 15, nullptr, 2, {0x8F, 0x80}},
        {"Priority without a form", 15, nullptr, 7, {}},
        {"Status", 21, nullptr, QRP_STATUS_REJECTED, {0x95, 0x82}},
        {"Status without a form", 21, nullptr, 99, {}},
        {"unlisted tag", 1, "x", 1, {}},
        {"Content-Location with a high first byte", 3, "\xE9t\xE9", -1,
         cat({{0x83, '"'}, text("\xE9t\xE9")})},
        {"Message-ID", 11, "\xE9", -1, {0x8B, 0x7F, 0xE9, 0x00}},
        {"Subject absent", 22, nullptr, 0, {0x96, 0x01, 0x81}},
        {"Message-Size", 14, nullptr, 0, {0x8E, 0x01, 0x00}},
    };
    for (const Case &c : cases) {
        Buf out;
        mms_encode_tag(&out.v, c.tag, c.ptr, c.value);
        EXPECT_EQ(out.bytes(), c.expect) << c.what;
    }
    Buf ct;
    mms_append_contenttype(&ct.v, "application/vnd.wap.multipart.related", "application/smil", "s");
    EXPECT_EQ(ct.bytes(),
              cat({{0x84, 0x18, 0xB3, 0x8A, '<', 's', '>', 0x00, 0x89}, text("application/smil")}));
    Buf part;
    mms_append_part(&part.v, "ab", 2, nullptr, "TEXT/PLAIN");
    EXPECT_EQ(part.bytes(), Bytes({0x04, 0x02, 0x03, 0x83, 0x81, 0x83, 'a', 'b'}));
    Buf idpart;
    mms_append_part(&idpart.v, "z", 1, "c", "image/png");
    EXPECT_EQ(idpart.bytes(),
              cat({{0x0A, 0x01, 0xA0, 0xC0, '"', '<', 'c', '>', 0x00, 0x8E}, text("c"), {'z'}}));
}

TEST_F(Mm1, NotificationDefaults) {
    Entry e;
    qe_option_replaceint(e.qe, QRP_KEY_MSGSUBTYPE, 0x82);
    Buf out;
    mms_encode(&out.v, nullptr, e.qe, nullptr, nullptr, nullptr);
    EXPECT_EQ(out.bytes(), Bytes({0x8C, 0x82, 0x98, '4',  '2',  0x00, 0x8D, 0x90, 0x88, 0x05,
                                  0x81, 0x03, 0x09, 0x3A, 0x80, 0x8E, 0x01, 0xFF, 0x8A, 0x80}));
}

TEST_F(Mm1, AddressTypes) {
    struct Case {
        const char *addr;
        int type;
        int len;
    } cases[] = {
        {"+4711", 1, 5},
        {"a@b.c", 4, 5},
        {"10.0.0.1/type=ipv4", 2, 8},
        {"::1/TYPE=IPV6", 3, 3},
        {"+4711/TYPE=PLMN", 1, 5},
        {"a/b/other", -1, 3},
        {"+4711/TYPE=FAX", -1, 14},
    };
    kuvtest::LogCapture log;
    for (const Case &c : cases) {
        int type = 0, len = 0;
        mms_getaddrtype(c.addr, &type, &len);
        EXPECT_EQ(type, c.type) << c.addr;
        EXPECT_EQ(len, c.len) << c.addr;
    }
    EXPECT_TRUE(log.contains("Unrecognized address format: `+4711/TYPE=FAX'"));

    Entry e;
    qe_option_replace(e.qe, QRP_KEY_SOURCEADDR, "10.0.0.1/TYPE=IPV4");
    qe_option_replace(e.qe, QRP_KEY_DESTADDR, "bob@x.org");
    mms_fixaddresstypes(nullptr, e.qe);
    EXPECT_STREQ(qe_option_get(e.qe, QRP_KEY_SOURCEADDR), "10.0.0.1");
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_SOURCEADDRTYPE, 0), 2);
    EXPECT_STREQ(qe_option_get(e.qe, QRP_KEY_DESTADDR), "bob@x.org");
    EXPECT_EQ(qe_option_getint64(e.qe, QRP_KEY_DESTADDRTYPE, 0), 4);

    Buf a;
    mms_append_destaddr(&a.v, "+1", 2, QRP_ADDRTYPE_NONE);
    EXPECT_EQ(a.bytes(), cat({{0x97}, encstr("+1/TYPE=PLMN")}));
}

TEST_F(Mm1, RecordRebuiltFromStoredOptions) {
    Entry e;
    qe_option_replaceint(e.qe, QRP_KEY_MSGSUBTYPE, 0x81);
    qe_option_replaceint64(e.qe, QRP_KEY_SENDERTS, 1234);
    auto header = [&](const Bytes &b) {
        qe_option_add2(e.qe, QRP_KEY_HEADER, (const char *)b.data(), (int)b.size());
    };
    header({0x8A, 0x80});
    header({0x92, 0x80});
    header({0x94, 0x81});
    header({0x91, 0x80});
    header(cat({{0x93}, text("Accepted")}));
    header(cat({{0x8B}, text("m-1")}));
    header({0x8E, 0x02, 0x01, 0x00});
    header({0x8E, 0x05, 0x01});  // too short for its count: skipped
    header({0x85, 0x04, 0x5F});  // likewise
    Bytes body = body_bytes();
    qe_option_replace2(e.qe, QRP_KEY_MESSAGE, (const char *)body.data(), (int)body.size());
    mms_createfromqe(e.qe);
    mms_t *m = e.qe->mms;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->messageclass, 128);
    EXPECT_EQ(m->respstatus, 128);
    EXPECT_EQ(m->sendervisibility, 129);
    EXPECT_EQ(m->reportallowed, 1);
    EXPECT_EQ(m->readreply, -1);
    EXPECT_STREQ(m->resptext, "Accepted");
    EXPECT_STREQ(m->messageid, "m-1");
    EXPECT_EQ(m->messagesize, 256);
    EXPECT_EQ(m->date, 1234);
    EXPECT_EQ(pbuf_size(m->body->parts), 2);
    EXPECT_EQ(m->qe, e.qe);
    // Once linked, a second call changes nothing.
    m->messageclass = 5;
    mms_createfromqe(e.qe);
    EXPECT_EQ(m->messageclass, 5);

    // A decoded record and a rebuilt one agree.
    Entry d;
    Bytes conf = cat({{0x8C, 0x84, 0x8A, 0x80}});
    mms_t *dm = decode(d.qe, conf);
    ASSERT_NE(dm, nullptr);
    Entry r;
    qe_option_add2(r.qe, QRP_KEY_HEADER, "\x8A\x80", 2);
    mms_createfromqe(r.qe);
    EXPECT_EQ(dm->messageclass, r.qe->mms->messageclass);
    mms_destroy(dm);
}

TEST_F(Mm1, DumpOfOptions) {
    Entry e;
    qe_option_add2(e.qe, QRP_KEY_HEADER, "\x98T\0", 3);
    qe_option_add2(e.qe, QRP_KEY_HEADER, "\x8A\x80", 2);
    qe_option_replace(e.qe, QRP_KEY_SUBJECT, "Hi");
    Buf out;
    mms_pdudump_oh(nullptr, &e.qe->oh, &out.v);
    EXPECT_EQ(std::string(out.v.ptr), " TRANSACTION_ID:985400 SUBJECT:Hi");
    EXPECT_STREQ(mms_getfield(0x99), "UNKNOWN");
    EXPECT_STREQ(mms_getfield(0x8A), "MESSAGE_CLASS");
}

// Header lines for the peer and a report address with a password are masked in the dump.
TEST_F(Mm1, DumpMasksSecrets) {
    Entry e;
    qe_option_replace(e.qe, QRP_KEY_HTTP_HEADERS, "Authorization: Basic dTpTZWtyMXQ=\r\nX-A: 1");
    qe_option_replace(e.qe, QRP_KEY_DLRADDRESS, "http://u:Sekr1t@127.0.0.1:9/dlr");
    Buf out;
    mms_pdudump_oh(nullptr, &e.qe->oh, &out.v);
    EXPECT_EQ(std::string(out.v.ptr), " HTTP_HEADERS:*** DLRADDRESS:http://u:***@127.0.0.1:9/dlr");
}

}  // namespace
