/*
 * Runs a table of glob patterns against texts and compares the matcher's 1 or 0 with the expected
 * result.
 */
#include <gtest/gtest.h>

#include "foundation/wildcard.h"

TEST(Wildcard, GlobTable) {
    struct Case {
        const char *pattern, *text;
        int want;
    };
    // A ] placed first in a set is a literal member, a set that is never closed matches nothing,
    // and a reversed range such as [z-a] matches a hyphen but not m.
    const Case cases[] = {
        {"a*c", "abc", 1},      {"a*c", "ac", 1},     {"a*c", "abd", 0},
        {"a?c", "ac", 0},       {"a?c", "abc", 1},    {"[a-c]x", "bx", 1},
        {"[a-c]x", "dx", 0},    {"[!a-c]x", "dx", 1}, {"[!a-c]x", "ax", 0},
        {"[]]", "]", 1},        {"[!]]", "a", 1},     {"[!]]", "]", 0},
        {"[a-", "a", 0},        {"[a-", "-", 0},      {"[-a]", "-", 1},
        {"[a-]", "-", 1},       {"[z-a]", "m", 0},    {"[z-a]", "-", 1},
        {"*", "", 1},           {"**", "", 1},        {"", "", 1},
        {"?", "", 0},           {"a", "", 0},         {"", "a", 0},
        {"*1234", "461234", 1}, {"46*", "461234", 1}, {"4?1*4", "461234", 1},
        {"*a*b", "xaybzb", 1},  {"ABC", "abc", 0},    {"a*b*c", "aXbYbZc", 1},
        {"[ab][cd]", "bd", 1},  {"*[", "x[", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xstr_wildcardmatch(c.pattern, c.text), c.want)
            << "pattern " << c.pattern << " text " << c.text;
    // A null pattern must be a plain mismatch.
    EXPECT_EQ(xstr_wildcardmatch(nullptr, "a"), 0);
}
