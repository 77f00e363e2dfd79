#include <gtest/gtest.h>

#include <string>

#include "foundation/log.h"
#include "foundation/units.h"
#include "support/logcapture.h"

namespace {

struct RotateCase {
    const char *text;
    int rc;
    int64_t v0, v1;
    int count;
    char unit;
};

TEST(Units, ParsesRotationValues) {
    const RotateCase cases[] = {
        {"1g:5", 0, 1, 5, 2, 'g'}, {"10", 0, 10, 0, 1, 0},
        {"7d", 0, 7, 0, 1, 'd'},   {"  500m : 20", 0, 500, 20, 2, 'm'},
        {"30 ", 0, 30, 0, 1, 0},   {"0", 0, 0, 0, 1, 0},
        {"", 0, 0, 0, 1, 0},       {"   ", 0, 0, 0, 1, 0},
        {"10:", 0, 10, 0, 2, 0},   {"4:2147483649", 0, 4, 2147483649LL, 2, 0},
    };
    kuvtest::LogCapture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t values[2] = {-1, -1};
        int count = -1;
        char unit = 'x';
        EXPECT_EQ(dynconf_parse_rotate_values("ROTATELOGS", c.text, values, &count, &unit), c.rc);
        EXPECT_EQ(values[0], c.v0);
        EXPECT_EQ(values[1], c.v1);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(unit, c.unit);
    }
    EXPECT_FALSE(cap.contains("Syntax error"));
}

TEST(Units, RefusesBadValuesAndMarksTheOffendingCharacter) {
    const struct {
        const char *text;
        const char *marked;
    } cases[] = {
        {"0g", "0***g"},
        {"10gb", "10g***b"},
        {"x", "***x"},
        {"0m", "0***m"},
        {"0 ", "0*** "},
        {"5:x", "5:***x"},
        {"5:1 ", "5:1*** "},
        {"1-2", "1***-2"},
        {"4:2147483650", "4:214748365***0"},
        {"99999999999999999999", "999999999999999999***99"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        kuvtest::LogCapture cap;
        int64_t values[2];
        int count = 7;
        char unit = 'q';
        EXPECT_EQ(dynconf_parse_rotate_values("ROTATELOGS", c.text, values, &count, &unit), -1);
        EXPECT_EQ(count, 7);
        EXPECT_EQ(unit, 'q');
        std::string want =
            std::string("dynconf_parse_rotate_values: Syntax error in ROTATELOGS: ") + c.marked +
            "\n";
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].msg, want);
        EXPECT_EQ(XLOG_LEVEL(lines[0].flags), XLOG_WARNING);
    }
}

TEST(Units, LogsTheKeywordAtDebug2) {
    kuvtest::LogCapture cap;
    log_setlevels_values(0, XLOG_DEBUG2, -1, -1, -1);
    int64_t values[2];
    dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", "2k", values, nullptr, nullptr);
    EXPECT_EQ(values[0], 2);
    EXPECT_TRUE(
        cap.contains("dynconf_parse_rotate_values: parsing keyword KWSTORE_ROTATE_SIZE: `2k'\n"));
}

TEST(Units, TimeAndSizeUnits) {
    kuvtest::LogCapture cap;
    EXPECT_EQ(dynconf_time_unit(0), 1);
    EXPECT_EQ(dynconf_time_unit('s'), 1);
    EXPECT_EQ(dynconf_time_unit('m'), 60);
    EXPECT_EQ(dynconf_time_unit('H'), 3600);
    EXPECT_EQ(dynconf_time_unit('d') * 7L, 7L * 86400);
    EXPECT_EQ(dynconf_time_unit('W'), 604800);
    EXPECT_EQ(dynconf_size_unit(0), 1);
    EXPECT_EQ(dynconf_size_unit('k'), 1024);
    EXPECT_EQ(dynconf_size_unit('M'), 1048576);
    EXPECT_EQ(dynconf_size_unit('g'), 1073741824L);
    EXPECT_TRUE(cap.messages().empty());

    EXPECT_EQ(dynconf_size_unit('b'), 1);
    EXPECT_EQ(dynconf_time_unit('g'), 1);
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "dynconf_size_unit: unknown unit 'b'\n");
    EXPECT_EQ(msgs[1], "dynconf_time_unit: unknown unit 'g'\n");
}

}  // namespace
