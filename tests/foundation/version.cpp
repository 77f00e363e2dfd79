/*
 * Checks the version text, the system name and the banner printed on stdout, which is built from
 * both.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/version.h"

TEST(Version, TextAndBanner) {
    char buf[128];
    std::string text = version_get(buf, "1.2");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(1\.2\.[0-9a-f]{6}/\d{4}-\d\d-\d\d)"))) << text;
    EXPECT_STREQ(version_getos(), "Linux 64-bit, x86");

    testing::internal::CaptureStdout();
    version_info2("X", "1.2");
    std::string out = testing::internal::GetCapturedStdout();
    std::string line = "X " + text + " (Linux 64-bit, x86)";
    std::string dashes(line.size(), '-');
    EXPECT_EQ(out, dashes + "\n" + line + "\n" + dashes + "\n");
    // 2 characters for "X ", 21 for the version text and 20 for the system part give 43.
    EXPECT_EQ(dashes.size(), 43u);
}
