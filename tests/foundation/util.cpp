#include "foundation/util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

TEST(UtilClock, OffsetAndInjectedClock) {
    kuvtest::FakeClock clock(1700000000, 123456789);
    EXPECT_EQ(xgetsecs2("test"), 1700000000);
    set_time_offset(-120);
    time_t s = 0;
    long us = 0;
    EXPECT_EQ(xgettime2(&s, &us), 1700000000 - 120);
    EXPECT_EQ(s, 1700000000 - 120);
    EXPECT_EQ(us, 123456);
    int ms = 0;
    xgettime(&s, &ms);
    EXPECT_EQ(ms, 123);
    xgettime(nullptr, nullptr);
    set_time_offset(0);

    // The monotonic clocks have no offset and move with the fake clock.
    struct timespec ts;
    EXPECT_EQ(get_timing_secs(&ts), 1000);
    clock.advance(5, 500000000);
    EXPECT_EQ(get_timing_secs(nullptr), 1005);
    struct timeval tv;
    get_timing_tv(&tv);
    EXPECT_EQ(tv.tv_sec, 1005);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(xgetsecs2(nullptr), 1700000005);
}

TEST(UtilClock, RealClockByDefault) {
    time_t before = time(nullptr);
    time_t got = xgetsecs2("test");
    EXPECT_GE(got, before);
    EXPECT_LE(got, time(nullptr));
    xpause(0);
    xpause(1);
}

TEST(Util, ValidityPeriods) {
    struct {
        int vp;
        long secs;
    } parse[] = {{0, 300},       {143, 43200},   {144, 45000},    {167, 86400}, {168, 172800},
                 {196, 2592000}, {197, 3024000}, {255, 38102400}, {-1, 0},      {256, 0}};
    for (const auto &c : parse) EXPECT_EQ(gsm340_parsevp(c.vp), c.secs) << c.vp;

    struct {
        long secs;
        int vp;
    } calc[] = {{0, 0},        {299, 0},       {600, 1},       {3600, 11},
                {44000, 143},  {45000, 144},   {86400, 167},   {89000, 167},
                {172800, 168}, {2592000, 196}, {3000000, 196}, {1000000000, 255}};
    for (const auto &c : calc) EXPECT_EQ(gsm340_calcvp(c.secs), c.vp) << c.secs;

    // The byte chosen never stands for more time than was asked for.
    for (long secs = 300; secs < 40000000; secs = secs * 3 / 2 + 7)
        EXPECT_LE(gsm340_parsevp(gsm340_calcvp(secs)), secs) << secs;
}

TEST(Util, Checksum) {
    const unsigned char bytes[] = {0x01, 0xFF};
    EXPECT_EQ(calc_checksum(bytes, 2), 0);
    EXPECT_EQ(calc_checksum("AB", -1), 0x83);
    EXPECT_EQ(calc_checksum("ABC", 2), 0x83);
    EXPECT_EQ(calc_checksum("", -1), 0);
}

TEST(Util, UnescapeUrl) {
    struct {
        const char *in;
        int len;  // -1: the whole text
        const char *out;
        int result;
    } cases[] = {
        {"a%41+b", -1, "aA b", 4}, {"%7e%7E", -1, "~~", 2},
        {"abc%4", -1, "abc", 3},    // "%" without two more characters ends it
        {"ab%zz", -1, "ab%zz", 5},  // not an escape: kept
        {"a%41b", 3, "a", 1},       // the limit cuts before the escape is whole
        {"x+y", -1, "x y", 3},
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        int len = c.len < 0 ? static_cast<int>(strlen(buf)) : c.len;
        int r = unescape_url(buf, len);
        EXPECT_EQ(r, c.result) << c.in;
        EXPECT_EQ(std::string(buf, r), c.out) << c.in;
    }
}

TEST(Util, TimevalArithmetic) {
    struct timeval a, b, d;
    tv_assign2(&a, 1, 800000);
    tv_assign(&b, 2, 100);
    EXPECT_EQ(b.tv_usec, 100000);
    tv_diff(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, 300000);
    tv_diff(&b, &a, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, -300000);
    tv_assign2(&a, 1, 200000);
    tv_assign2(&b, 3, 100000);
    tv_diff(&b, &a, &d);
    EXPECT_EQ(d.tv_sec, -1);
    EXPECT_EQ(d.tv_usec, -900000);
    tv_diff(nullptr, &b, &d);
    EXPECT_EQ(d.tv_sec, 3);
    EXPECT_EQ(d.tv_usec, 100000);
    tv_diff(&b, nullptr, &d);
    EXPECT_EQ(d.tv_sec, -3);
    EXPECT_EQ(d.tv_usec, -100000);

    EXPECT_EQ(tv_compare(nullptr, &a), -1);
    EXPECT_EQ(tv_compare(&a, nullptr), 1);
    EXPECT_LT(tv_compare(&a, &b), 0);
    EXPECT_GT(tv_compare(&b, &a), 0);
    tv_assign2(&d, 3, 50);
    EXPECT_EQ(tv_compare(&b, &d), 100000 - 50);
    EXPECT_EQ(tv_compare(&b, &b), 0);

    tv_assign2(&a, 1, 900000);
    tv_assign2(&b, 2, 300000);
    tv_add(&a, &b);
    EXPECT_EQ(a.tv_sec, 4);
    EXPECT_EQ(a.tv_usec, 200000);
    tv_add(&a, nullptr);
    tv_add(nullptr, &b);
    EXPECT_EQ(a.tv_sec, 4);
}

TEST(Util, TimevalParseLogsWhatItRead) {
    kuvtest::LogCapture cap;
    xloglevel = 6;
    struct timeval tv = {};
    EXPECT_EQ(tv_parse(&tv, "1.5"), 1);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(tv_parse(&tv, "-1"), 0);
    EXPECT_EQ(tv_parse(&tv, "soon"), 0);
    EXPECT_EQ(tv_parse(&tv, nullptr), 0);
    EXPECT_EQ(tv_parse(&tv, "30"), 1);
    EXPECT_EQ(tv.tv_sec, 30);
    EXPECT_EQ(tv.tv_usec, 0);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], "tv_parse: parsed `1.5' into 1.500000\n");
    EXPECT_EQ(m[1], "tv_parse: invalid timevalue `-1'\n");
    EXPECT_EQ(m[2], "tv_parse: could not parse `soon'\n");
    EXPECT_EQ(cap.lines()[1].flags, XLOG_DEBUG);
    EXPECT_EQ(m[3], "tv_parse: parsed `30' into 30.000000\n");
}

TEST(Util, UnlinkFilesAndDirectories) {
    kuvtest::TestDir dir;
    kuvtest::LogCapture cap;
    xloglevel = 6;
    EXPECT_EQ(zot_unlink(dir.file("missing").c_str()), -1);
    dir.write("f", "x");
    EXPECT_EQ(zot_unlink(dir.file("f").c_str()), 0);
    mkdir(dir.file("d").c_str(), 0700);
    EXPECT_EQ(zot_unlink(dir.file("d").c_str()), 0);
    EXPECT_TRUE(cap.messages().empty());

    mkdir(dir.file("full").c_str(), 0700);
    dir.write("full/x", "x");
    std::string full = dir.file("full");
    EXPECT_EQ(zot_unlink(full.c_str()), -1);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].flags, XLOG_DEBUG2);
    EXPECT_EQ(lines[0].msg, "zot_unlink: failed with errno 39 trying to unlink `" + full + "'\n");
}

TEST(Util, PduDumpOnlyAboveInfo) {
    kuvtest::LogCapture cap;
    const unsigned char pdu[] = {0x02, 0x4f, 0xa0};
    xloglevel = 4;
    xpdudump("out", pdu, sizeof pdu);
    EXPECT_TRUE(cap.messages().empty());
    xloglevel = 5;
    xpdudump("out", pdu, sizeof pdu);
    xpdudump(nullptr, pdu, 1);
    xpdudump("empty", pdu, 0);
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "xpdudump: out 02 4F A0 \n");
    EXPECT_EQ(m[1], "xpdudump: 02 \n");
    EXPECT_EQ(cap.lines()[0].flags, XLOG_DEBUG);
}

TEST(Util, BaseDirectoryFromEnvironment) {
    kuvtest::TestDir dir;
    char *d = kuvdir_init();
    EXPECT_EQ(std::string(d), dir.path());
    zot_free(d);
    unsetenv("KUVDIR");
    d = kuvdir_init();
    EXPECT_STREQ(d, "/etc/kuv");
    zot_free(d);
}

TEST(Util, ByteSwaps) {
    unsigned char two[] = {1, 2}, four[] = {1, 2, 3, 4};
    swap_2bytes(two);
    swap_4bytes(four);
    EXPECT_EQ(two[0], 2);
    EXPECT_EQ(two[1], 1);
    EXPECT_EQ(memcmp(four, "\x04\x03\x02\x01", 4), 0);
}

TEST(Util, CommandLineHelpers) {
    testing::internal::CaptureStdout();
    fail_invalidoption("kuvd", "--bogus");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid option --bogus\nRun \"kuvd --help\" for more information on options.\n");
    checkarg("--seqno", 1, 3);  // an argument follows: nothing happens
    EXPECT_EXIT(checkarg("--seqno", 2, 3), testing::ExitedWithCode(1), "");
}

}  // namespace
