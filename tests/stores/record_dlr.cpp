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
    Bytes golden{
        1,  0,    0,    0,    2,   0,   0, 0, 3,  0, 0, 0, 0, 0,  0, 0, 4, 0, 0, 0,
        0,  0,    0,    0,    0,   0,   0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,
        0,  0,    0,    0,    0,   0,   0, 0, 11, 0, 0, 0, 0, 12, 0, 0, 0, 0,  // no key 0 or 1:
                                                                               // NULL source
                                                                               // address
        2,  0,    2,    '4',  '6',                                             //
        13, 1,    0,    0,    0,   14,  0, 0, 0,  0,                           //
        4,  0,    3,    '0',  '0', '7',                                        //
        15, 5,    0,    0,    0,   0,   0, 0, 0,                               //
        16, 0x3f, 0x42, 0x0f, 0,                                               //
        17, 0,    2,    'p',  '1',                                             //
        18, 7,    0,    8,    0,   0,   0};
    EXPECT_EQ(got, golden);
    dlr_t *back = dlr_create();
    char *exact = static_cast<char *>(malloc(b.len));
    memcpy(exact, b.ptr, b.len);
    ASSERT_EQ(storage_unpack_dlr(back, exact, (int)b.len), 0);
    EXPECT_EQ(back->status, 1);
    EXPECT_EQ(back->expires, 4);
    EXPECT_STREQ(back->destaddr, "46");
    EXPECT_EQ(back->sourceaddr, nullptr);
    EXPECT_EQ(back->destaddrin->ton, 1);
    EXPECT_STREQ(back->keyword, "007");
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

}  // namespace
