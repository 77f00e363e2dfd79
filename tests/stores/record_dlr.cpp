// The delivery-report record: golden bytes, round trip and records cut short.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "foundation/memory.h"
#include "messages/dlr.h"
#include "stores/record.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The record starts with a fixed header of 48 bytes: two four-byte numbers, then eight-byte times.
// Fields follow, with texts under a two-byte length, highest byte first, and numbers lowest byte
// first without a length. The number fields 11 and 12 are written even when zero, whereas a null
// text has no field.
TEST(RecordDlr, GoldenBytesAndRoundTrip) {
    dlr_t *d = dlr_create();
    d->status = 1;
    d->flags = 2;
    d->created = 3;
    d->expires = 4;
    d->destaddr = xstrdup("46");
    d->destaddrin->ton = 1;
    d->keyword = xstrdup("007");
    d->delay.tv_sec = 5;
    d->delay.tv_usec = 999999;
    d->parts = pbuf_create(2, 2, nullptr);
    pbuf_append(d->parts, xstrdup("p1"));
    qrp_option_addint(&d->options, 7, 8);
    vbuf_t b;
    vbuf_init0(&b);
    storage_pack_dlr(&b, d);
    Bytes got(b.ptr, b.ptr + b.len);
    Bytes golden{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 0, 12, 0,
                 0, 0, 0,                         // no key 0 or 1:
                                                  // NULL source
                                                  // address
                 2, 0, 2, '4', '6',               //
                 13, 1, 0, 0, 0, 14, 0, 0, 0, 0,  //
                 4, 0, 3, '0', '0', '7',          //
                 15, 5, 0, 0, 0, 0, 0, 0, 0,      //
                 16, 0x3f, 0x42, 0x0f, 0,         //
                 17, 0, 2, 'p', '1',              //
                 18, 7, 0, 8, 0, 0, 0};
    EXPECT_EQ(got, golden);
    dlr_t *back = dlr_create();
    // A heap block of exactly the record's length lets a memory checker notice a read past the
    // end.
    char *exact = static_cast<char *>(malloc(b.len));
    memcpy(exact, b.ptr, b.len);
    ASSERT_EQ(storage_unpack_dlr(back, exact, (int)b.len), 0);
    EXPECT_EQ(back->status, 1);
    EXPECT_EQ(back->expires, 4);
    EXPECT_STREQ(back->destaddr, "46");
    EXPECT_EQ(back->sourceaddr, nullptr);
    EXPECT_EQ(back->destaddrin->ton, 1);
    EXPECT_STREQ(back->keyword, "007");
    // This text is not stored in the record; reading derives it from the keyword by dropping the
    // leading zeros, "007" giving "7".
    EXPECT_STREQ(back->keyword_without_0, "7");
    EXPECT_EQ(back->delay.tv_usec, 999999);
    ASSERT_TRUE(back->parts);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(back->parts, 0)), "p1");
    EXPECT_EQ(qrp_oh_noptions(&back->options), 1);
    dlr_free(back);
    // Cut inside the last field, or inside the header: refused.
    for (int n : {47, (int)b.len - 1, (int)b.len - 5}) {
        dlr_t *t = dlr_create();
        EXPECT_EQ(storage_unpack_dlr(t, exact, n), -1) << n;
        dlr_free(t);
    }
    free(exact);
    vbuf_freeptr(&b);
    dlr_free(d);
}

// The record is written in one go into a buffer of any length and field by field into one
// that limits its length: both give the same bytes, for records with every field, long texts
// (cut to 65535 bytes), empty texts (no field) and none, into a buffer already holding bytes.
TEST(RecordDlr, EveryBufferGetsTheSameBytes) {
    // Longer than the 65535 that a two-byte length can express, so 4465 characters have to be cut
    // off in both ways of writing.
    const std::string big(70000, 'x');
    // Builds a report with each kind of field the codec handles, negative numbers among them. Only
    // the source address and the route become long, so the two variants differ in nothing else.
    // The caller owns the result.
    auto full = [&](bool longtexts) {
        dlr_t *d = dlr_create();
        d->status = -3;
        d->flags = 0x7f;
        d->created = -1;
        d->expires = 1700000000;
        d->expired = 2;
        d->submitted = 1700000001;
        d->donets = 9;
        d->sourceaddr = xstrdup(longtexts ? big.c_str() : "4670");
        vbuf_setvbuf(&d->sourceaddrin->address, "0046 70", -1);
        d->sourceaddrin->ton = 1;
        d->sourceaddrin->npi = -1;
        // An empty text, unlike a null one, reaches the writer as a pointer and must still give no
        // field.
        d->destaddr = xstrdup("");
        vbuf_setvbuf(&d->destaddrin->address, "555", -1);
        d->destaddrin->ton = 5;
        d->destaddrin->npi = 9;
        d->keyword = xstrdup("00ab");
        d->keywordin = xstrdup("in");
        d->connectorname = xstrdup("out");
        d->route = xstrdup(longtexts ? big.c_str() : "r");
        d->xusername = xstrdup("alice");
        d->dlraddress = xstrdup("addr");
        d->dlrpid = xstrdup("pid");
        d->delay.tv_sec = -7;
        d->delay.tv_usec = 12;
        d->parts = pbuf_create(2, 2, nullptr);
        pbuf_append(d->parts, xstrdup("p1"));
        // The empty part stands between two others, so leaving it out must not disturb the one
        // after it.
        pbuf_append(d->parts, xstrdup(""));
        pbuf_append(d->parts, xstrdup("p3"));
        d->remoteip = xstrdup("127.0.0.1");
        qrp_option_addint(&d->options, 7, 8);
        // The key 300 needs the escaped form of five bytes, so both forms of an option key are
        // written.
        qrp_option_add(&d->options, 300, "text");
        return d;
    };
    struct Case {
        const char *name;
        dlr_t *d;
    } cases[] = {{"every field", full(false)}, {"long texts", full(true)}, {"none", dlr_create()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vbuf_t direct, limited;
        vbuf_init0(&direct);
        vbuf_init0(&limited);
        vbuf_append(&direct, "head");
        vbuf_append(&limited, "head");
        // The limit of 16 MiB only selects the other way of writing. The largest record here holds
        // two texts of 65535 bytes, far below it, so nothing is cut because of the limit.
        vbuf_setmaxlen(&limited, 1u << 24);
        storage_pack_dlr(&direct, c.d);
        storage_pack_dlr(&limited, c.d);
        // The strings are built with their lengths, as the records contain zero bytes that would
        // end a plain text comparison early.
        EXPECT_EQ(std::string(direct.ptr, direct.len), std::string(limited.ptr, limited.len));
        // The buffer keeps a terminating zero just past its length, which writing in one go has to
        // set as well.
        EXPECT_EQ(direct.ptr[direct.len], 0);
        dlr_t *back = dlr_create();
        // The four bytes of "head" are not part of the record and are skipped.
        ASSERT_EQ(storage_unpack_dlr(back, direct.ptr + 4, (int)direct.len - 4), 0);
        EXPECT_EQ(back->delay.tv_sec, c.d->delay.tv_sec);
        // In the case without fields both sides are null, which this comparison accepts as equal.
        EXPECT_STREQ(back->xusername, c.d->xusername);
        EXPECT_STREQ(back->remoteip, c.d->remoteip);
        dlr_free(back);
        vbuf_freeptr(&direct);
        vbuf_freeptr(&limited);
        dlr_free(c.d);
    }
}

}  // namespace
