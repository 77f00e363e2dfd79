#include "foundation/util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"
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
    // time() reads the coarse clock, which may lag the precise one by a tick; compare with
    // the precise clock on both sides.
    auto now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    time_t before = now();
    time_t got = xgetsecs2("test");
    EXPECT_GE(got, before);
    EXPECT_LE(got, now());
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

// Sets TZ for one test and restores UTC.
class Zone {
   public:
    explicit Zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

time_t local_time(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::string prototime(time_t secs, int protocol, const char *tz = nullptr, int flags = 0) {
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, ">");
    int len = calc_prototime(&b, secs, protocol, tz, flags);
    std::string s(vbuf_tostring(&b));
    EXPECT_EQ(len, static_cast<int>(s.size()));
    vbuf_freeptr(&b);
    return s.substr(1);
}

TEST(Util, ProtocolTimeFormats) {
    Zone zone("UTC");
    time_t t = local_time(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(prototime(t, PROTOCOL_UCP), "0503240708");
    EXPECT_EQ(prototime(t, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS), "050324070809");
    EXPECT_EQ(prototime(t, PROTOCOL_CIMD2), "240305070809");
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP), "240305070809000+");
    EXPECT_EQ(prototime(t, PROTOCOL_SMPP, "04+"), "240305070809004+");
    EXPECT_EQ(prototime(t, PROTOCOL_GSM), "42305070809000");
    EXPECT_EQ(prototime(t, PROTOCOL_GSM, "21"), "42305070809021");
    EXPECT_EQ(prototime(t, PROTOCOL_HTTP), "2024-03-05 07:08:09");
    // The relative form: 372-day years, 31-day months.
    EXPECT_EQ(prototime(90061, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE), "000001010101000R");
    EXPECT_EQ(prototime(32140800L + 2678400L * 2 + 59, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE),
              "010200000059000R");
}

TEST(Util, SmppTimeZoneInQuarterHours) {
    {
        Zone zone("<+01>-1");
        time_t t = local_time(2024, 3, 5, 7, 8, 9);
        EXPECT_EQ(prototime(t, PROTOCOL_SMPP), "240305070809004+");
    }
    {
        Zone zone("<-0530>5:30");
        time_t t = local_time(2024, 3, 5, 7, 8, 9);
        EXPECT_EQ(prototime(t, PROTOCOL_SMPP), "240305070809022-");
    }
}

TEST(Util, ParseProtocolTimes) {
    Zone zone("UTC");
    kuvtest::LogCapture cap;
    xloglevel = 6;
    time_t t = local_time(2024, 3, 5, 7, 8, 9);
    time_t t0 = local_time(2024, 3, 5, 7, 8, 0);
    struct {
        const char *text;
        int protocol;
        time_t want;
    } cases[] = {
        {"240305070809", PROTOCOL_CIMD2, t},
        {"2403050708", PROTOCOL_CIMD2, 0},
        {"24030507080x", PROTOCOL_CIMD2, 0},
        {"240305070809000+", PROTOCOL_SMPP, t0},  // seconds and zone are not read
        {"20240305070809", PROTOCOL_SMPP, t},
        {"2403050", PROTOCOL_SMPP, 0},
        {"050324070809", PROTOCOL_UCP, t},
        {"0503240708", PROTOCOL_UCP, 0},
        {"2024-03-05 07:08:09", PROTOCOL_HTTP, t},
        {"2024-03-05", PROTOCOL_HTTP, 0},
        {"700101000000", PROTOCOL_CIMD2, 0},
        {"691231235959", PROTOCOL_CIMD2, local_time(2069, 12, 31, 23, 59, 59)},
    };
    for (const auto &c : cases) EXPECT_EQ(calc_parsetime(c.text, c.protocol), c.want) << c.text;
    EXPECT_EQ(cap.messages()[0], "calc_parsetime: parse date `240305070809' for protocol CIMD2\n");
    EXPECT_EQ(cap.lines()[0].flags, XLOG_DEBUG2);
    EXPECT_EQ(calc_parsetime(nullptr, PROTOCOL_UCP), 0);

    // What one form writes, the same form reads back.
    time_t later = local_time(2031, 12, 31, 23, 59, 58);
    int protocols[] = {PROTOCOL_CIMD2, PROTOCOL_UCP, PROTOCOL_HTTP};
    for (int p : protocols) {
        std::string s = prototime(later, p, nullptr, PROTOTIME_SECONDS);
        EXPECT_EQ(calc_parsetime(s.c_str(), p), later) << s;
    }
}

TEST(Util, TimestampOfNowHasTheOffset) {
    Zone zone("UTC");
    kuvtest::FakeClock clock(local_time(2024, 3, 5, 23, 59, 0));
    set_time_offset(120);
    vbuf_t b;
    vbuf_init0(&b);
    gettimestamp(&b, 0);
    EXPECT_STREQ(vbuf_tostring(&b), "20240306000100");
    gettimestamp(&b, local_time(1999, 1, 2, 3, 4, 5));
    EXPECT_STREQ(vbuf_tostring(&b), "2024030600010019990102030405");
    vbuf_freeptr(&b);
    set_time_offset(0);
}

TEST(Util, Checksum) {
    const unsigned char bytes[] = {0x01, 0xFF};
    EXPECT_EQ(calc_checksum(bytes, 2), 0);
    EXPECT_EQ(calc_checksum("AB", -1), 0x83);
    EXPECT_EQ(calc_checksum("ABC", 2), 0x83);
    EXPECT_EQ(calc_checksum("", -1), 0);

    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append2(&b, "\x02\x01\xff", 3);
    append_checksum(&b, 1);
    EXPECT_EQ(std::string(vbuf_tostring(&b), vbuf_length(&b)),
              "\x02\x01\xff"
              "00");
    vbuf_truncatehead(&b, vbuf_length(&b));
    vbuf_append(&b, "01/00/O/30/");
    EXPECT_EQ(append_checksum(&b, 0), 13);
    char want[3];
    snprintf(want, sizeof want, "%02X", calc_checksum("01/00/O/30/", -1));
    EXPECT_EQ(std::string(vbuf_tostring(&b) + 11), want);
    append_checksum(&b, 100);  // past the end: nothing summed
    EXPECT_EQ(std::string(vbuf_tostring(&b) + 13), "00");
    vbuf_freeptr(&b);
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
    char *saved = kuvdir;
    kuvdir = nullptr;
    char *d = kuvdir_init();
    EXPECT_EQ(std::string(d), dir.path());
    EXPECT_EQ(std::string(kuvdir_get()), dir.path()) << "before kuvdir is set: KUVDIR";
    kuvdir = d;
    setenv("KUVDIR", "/elsewhere", 1);
    EXPECT_EQ(kuvdir_get(), d) << "once set, kuvdir itself";
    kuvdir = nullptr;
    zot_free(d);
    unsetenv("KUVDIR");
    d = kuvdir_init();
    EXPECT_STREQ(d, "/etc/kuv");
    EXPECT_STREQ(kuvdir_get(), "/etc/kuv");
    zot_free(d);
    kuvdir = saved;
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

TEST(Util, HelpOption) {
    const struct {
        const char *arg;
        int help;
    } rows[] = {{"--help", 1}, {"-help", 1},    {"-h", 1}, {"--h", 0},
                {"help", 0},   {"--helpme", 0}, {"", 0},   {nullptr, 0}};
    for (const auto &r : rows) EXPECT_EQ(is_help_option(r.arg), r.help) << (r.arg ? r.arg : "NULL");
}

}  // namespace
