/*
 * Drives the date code from text to result: a string is parsed into a struct tm, a relative flag
 * and microseconds, and durations are then added to a base date. The struct tm has two meanings,
 * told apart by the flag: calendar fields for a date (0), signed plain counts for a duration (1).
 * Addition needs both operands parsed first, and its result is compared as formatted text.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "foundation/xmldate.h"

namespace {

struct Duration {
    int y, mo, d, h, mi, s, us;
};

}  // namespace

TEST(XmlDate, DurationsParse) {
    const std::pair<const char *, Duration> cases[] = {
        {"P1Y2M3DT4H5M6.5S", {1, 2, 3, 4, 5, 6, 500000}},
        {"-P1D", {0, 0, -1, 0, 0, 0, 0}},
        {"P0.25S", {0, 0, 0, 0, 0, 0, 0}},  // "S" before "T": refused below
        {"PT0.25S", {0, 0, 0, 0, 0, 0, 250000}},
        {"P1DT", {0, 0, 1, 0, 0, 0, 0}},
        {"PT36H", {0, 0, 0, 36, 0, 0, 0}},
        {"P1M", {0, 1, 0, 0, 0, 0, 0}},
        {"PT1M", {0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto &[text, want] : cases) {
        struct tm tm;
        // No accepted case expects -1, so this start value shows whether the parser really sets
        // both outputs, even to 0.
        int rel = -1, us = -1;
        int rc = xml_parse_date(text, &tm, &rel, &us);
        if (strcmp(text, "P0.25S") == 0) {
            EXPECT_EQ(rc, -1) << text;
            continue;
        }
        ASSERT_EQ(rc, 0) << text;
        EXPECT_EQ(rel, 1) << text;
        // Counts are stored as written, without the 1900 or month offsets of a calendar date: P1M
        // gives tm_mon 1.
        EXPECT_EQ(tm.tm_year, want.y) << text;
        EXPECT_EQ(tm.tm_mon, want.mo) << text;
        EXPECT_EQ(tm.tm_mday, want.d) << text;
        EXPECT_EQ(tm.tm_hour, want.h) << text;
        EXPECT_EQ(tm.tm_min, want.mi) << text;
        EXPECT_EQ(tm.tm_sec, want.s) << text;
        EXPECT_EQ(us, want.us) << text;
    }
}

TEST(XmlDate, MalformedDurationsFail) {
    // Units must run from large to small, date units before the T and time units after it, with a
    // single P and T.
    for (const char *text :
         {"P1D2Y", "P1D1M", "PT1D", "PT1S2M", "PTT1H", "P1H", "P1X", "PP1D", ""}) {
        struct tm tm;
        int rel, us;
        EXPECT_EQ(xml_parse_date(text, &tm, &rel, &us), -1) << text;
    }
}

TEST(XmlDate, DateTimesReadAsUtcWithZones) {
    struct tm tm;
    int rel = -1, us = -1;
    ASSERT_EQ(xml_parse_date("2024-03-05T07:08:09Z", &tm, &rel, &us), 0);
    EXPECT_EQ(rel, 0);
    // Calendar fields follow struct tm: 2024 - 1900 = 124, and March is 2 because months count
    // from 0.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_hour, 7);
    EXPECT_EQ(tm.tm_sec, 9);

    time_t utc = xml_parse_time("2024-03-05T07:08:09Z");
    EXPECT_EQ(utc, 1709622489);
    EXPECT_EQ(xml_parse_time("2024-03-05T07:08:09"), utc);
    // A zone ahead of UTC makes the instant earlier, so +02:00 subtracts 2 * 3600 = 7200 seconds.
    EXPECT_EQ(xml_parse_time("2024-03-05T07:08:09+02:00"), utc - 7200);
    EXPECT_EQ(xml_parse_time("2024-03-05T07:08:09-05:30"), utc + 5 * 3600 + 1800);
    EXPECT_EQ(xml_parse_time2("2024-03-05T07:08:09.750+01:00", &tm), utc - 3600);
    EXPECT_EQ(tm.tm_hour, 6);
    ASSERT_EQ(xml_parse_date("2024-03-05T07:08:09.750Z", &tm, &rel, &us), 0);
    EXPECT_EQ(us, 750000);

    EXPECT_EQ(xml_parse_time("2024-03-05T07:08"), -1);
    EXPECT_EQ(xml_parse_time("garbage"), -1);
}

TEST(XmlDate, AddingDurations) {
    struct Case {
        const char *base, *duration, *want;
    };
    // Years and months go in first, the day is cut to the length of the month reached, and days
    // and time follow. So 2000-02-28 plus P1Y1D passes 2001-02-28 and ends on 2001-03-01; adding
    // the day first would reach 2000-02-29 and then end on 2001-02-28.
    const Case cases[] = {
        {"2023-01-31T10:00:00Z", "P1M", "2023-02-28 10:00:00"},
        {"2024-01-31T10:00:00Z", "P1M", "2024-02-29 10:00:00"},
        {"2023-12-31T23:00:00Z", "P1D", "2024-01-01 23:00:00"},
        {"2023-03-31T12:00:00Z", "-P1M", "2023-02-28 12:00:00"},
        {"2024-03-31T12:00:00Z", "-P1M", "2024-02-29 12:00:00"},
        {"2023-12-31T23:30:00Z", "PT45M", "2024-01-01 00:15:00"},
        {"2024-03-01T00:00:00Z", "-PT1S", "2024-02-29 23:59:59"},
        {"2000-02-28T00:00:00Z", "P1Y1D", "2001-03-01 00:00:00"},
        {"2023-05-15T08:00:00Z", "P1Y2M3DT4H5M6S", "2024-07-18 12:05:06"},
    };
    for (const auto &c : cases) {
        struct tm base, diff, out;
        int rel, us;
        ASSERT_EQ(xml_parse_date(c.base, &base, &rel, &us), 0) << c.base;
        ASSERT_EQ(xml_parse_date(c.duration, &diff, &rel, &us), 0) << c.duration;
        xml_dateadd(&base, &diff, &out);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &out);
        EXPECT_STREQ(text, c.want) << c.base << " + " << c.duration;
    }
}

// Peers' durations as large as an int: numbers that do not fit are refused, sums are carried
// without wrapping, a result whose year a struct tm cannot hold is refused, and a day count
// of millions is added in one step.
TEST(XmlDate, HugeDurations) {
    struct tm tm;
    int rel, us;
    for (const char *text : {"P4433433643D", "PT99999999999S", "P2147483648Y"})
        EXPECT_EQ(xml_parse_date(text, &tm, &rel, &us), -1) << text;

    struct Case {
        const char *duration, *want;  // want nullptr: refused
    };
    // The base has tm_year 124, so adding 2147483647 years overflows an int, while subtracting
    // them gives -2147483523, which still fits. 2147483647 months are 178956970 years and 7
    // months, taking March 2024 to October 178958994.
    const Case cases[] = {
        {"-PT2147483647S", "1956-02-16 03:54:02"},
        {"PT2147483647S", "2092-03-23 10:22:16"},
        {"P2147483647Y", nullptr},
        {"-P2147483647Y", "-2147481623-03-05 07:08:09"},
        {"P2147480000D", "5881624-09-18 07:08:09"},
        {"P2147483647M", "178958994-10-05 07:08:09"},
    };
    struct tm base;
    ASSERT_EQ(xml_parse_date("2024-03-05T07:08:09Z", &base, &rel, &us), 0);
    for (const auto &c : cases) {
        struct tm diff, out;
        // The fill pattern makes a write to out visible: a refused addition must leave tm_year as
        // it was.
        memset(&out, 0x5a, sizeof out);
        ASSERT_EQ(xml_parse_date(c.duration, &diff, &rel, &us), 0) << c.duration;
        int rc = xml_dateadd(&base, &diff, &out);
        if (!c.want) {
            EXPECT_EQ(rc, -1) << c.duration;
            EXPECT_EQ(out.tm_year, 0x5a5a5a5a) << c.duration;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.duration;
        char text[48];
        snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", out.tm_year + 1900,
                 out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
        EXPECT_STREQ(text, c.want) << c.duration;
    }
}
