// Header field lists (copies, case-blind lookups, the main-value lookup) and the RFC 822
// date.
#include "messages/rfc822.h"

#include <gtest/gtest.h>

#include "foundation/util.h"
#include "support/fakeclock.h"

namespace {

TEST(Rfc822Fields, AddAndFind) {
    pbuf_t *list = nullptr;
    char key[] = "Content-Type";
    rfc822_headerfield_t *f = rfc822_addfield(&list, key, "text/plain");
    ASSERT_NE(list, nullptr);
    key[0] = 'X';  // the field holds its own copy
    EXPECT_STREQ(vbuf_tostring(&f->key), "Content-Type");
    rfc822_addfield(&list, "X-Empty", nullptr);
    rfc822_addfield(&list, "content-type", "second");
    EXPECT_EQ(pbuf_size(list), 3);

    EXPECT_EQ(rfc822_findheader(list, "CONTENT-TYPE"), f);
    EXPECT_EQ(rfc822_findheader(list, "Content"), nullptr);
    EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
    EXPECT_EQ(rfc822_findheader(nullptr, "a"), nullptr);
    EXPECT_STREQ(vbuf_notnull(&rfc822_findheader(list, "x-empty")->value), "");

    EXPECT_EQ(rfc822_findheaderornull(list, ""), f);
    EXPECT_EQ(rfc822_findheaderornull(list, nullptr), f);
    EXPECT_EQ(rfc822_findheaderornull(list, "x-EMPTY"), pbuf_getat(list, 1));
    EXPECT_EQ(rfc822_findheaderornull(nullptr, nullptr), nullptr);
    pbuf_free(list);
}

TEST(Rfc822Date, UniversalTimeWithOffset) {
    kuvtest::FakeClock clock(1704067205);  // 2024-01-01 00:00:05 UTC
    vbuf_t out;
    vbuf_init0(&out);
    smtp_append_date(&out, 0);
    EXPECT_STREQ(out.ptr, "Mon, 01 Jan 2024 00:00:05 GMT");
    vbuf_init(&out);
    set_time_offset(86400 * 30 + 3600);
    smtp_append_date(&out, 1);
    set_time_offset(0);
    EXPECT_STREQ(out.ptr, "Wed, 31 Jan 2024 01:00:05 GMT");
    vbuf_freeptr(&out);
}

}  // namespace
