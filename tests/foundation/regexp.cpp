/*
 * Checks the pattern matcher and the s/x/y/ rewrite lists by their visible results: return codes,
 * group texts, output buffers and log lines. A matcher is set up from a pattern number or an
 * expression, matched against a line, read by group index and then destroyed. A rewrite list grows
 * from a null pointer by appends, runs over a subject into a caller's buffer and is freed at the
 * end. One last test shares a finished list between threads, each with its own output buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/regexp.h"
#include "support/logcapture.h"

namespace {

class Matcher : public ::testing::Test {
   protected:
    // A fatal assertion inside a helper returns only from the helper, so after a failed init the
    // test body still runs on.
    void init(int pattern) { ASSERT_EQ(matcher_init(&m_, pattern), 0); }
    void TearDown() override { matcher_destroy(&m_); }
    regexp_matcher_t m_{};
};

TEST_F(Matcher, HostAndPort) {
    init(REGEXP_MATCHER_HOST_PORT);
    // The brackets keep the colons of the address apart from the one before the port, and they are
    // not part of the host text.
    EXPECT_GT(matcher_match(&m_, "[::1]:8080"), 0);
    EXPECT_STREQ(matcher_result_host(&m_), "::1");
    EXPECT_STREQ(matcher_result_port(&m_), "8080");

    EXPECT_GT(matcher_match(&m_, "host1:smtp"), 0);
    EXPECT_STREQ(matcher_result_host(&m_), "host1");
    EXPECT_STREQ(matcher_result_port(&m_), "smtp");

    EXPECT_GT(matcher_match(&m_, "gw.example.net"), 0);
    EXPECT_STREQ(matcher_result_host(&m_), "gw.example.net");
    // The same matcher has just returned "smtp", so null here also shows that no port is left over
    // from the previous match.
    EXPECT_EQ(matcher_result_port(&m_), nullptr);
}

TEST_F(Matcher, KeyEqualsValueKeepsInnerBlanks) {
    init(REGEXP_MATCHER_KEY_EQ_VALUE);
    // The count is the whole match plus two groups. Trailing blanks belong to the match, as group
    // 0 shows, but not to the value in group 2.
    EXPECT_EQ(matcher_match(&m_, "  key =  value with blanks  "), 3);
    EXPECT_STREQ(matcher_result(&m_, 1), "key");
    EXPECT_STREQ(matcher_result(&m_, 2), "value with blanks");
    EXPECT_STREQ(matcher_result(&m_, 0), "  key =  value with blanks  ");

    // A blank line matches the last alternative with no group set.
    EXPECT_GT(matcher_match(&m_, "   "), 0);
    EXPECT_STREQ(matcher_result(&m_, 1), "");
    EXPECT_STREQ(matcher_result(&m_, 2), "");
}

TEST_F(Matcher, IsAnchoredAtTheStart) {
    init(REGEXP_MATCHER_WORD_REST);
    EXPECT_LT(matcher_match(&m_, "single"), 0);
    EXPECT_STREQ(matcher_result(&m_, 1), "");
    EXPECT_EQ(matcher_match(&m_, "first the rest"), 3);
    EXPECT_STREQ(matcher_result(&m_, 2), "the rest");
    // The object is set up a second time below, and TearDown destroys only what it holds at the
    // end, so the first pattern must be released here.
    matcher_destroy(&m_);

    ASSERT_EQ(matcher_init_regexp(&m_, "b+"), 0);
    // "abbb" has a match for b+ at offset 1, but only one at offset 0 counts. The end is left
    // open: "bbba" matches and group 0 stops at "bbb".
    EXPECT_LT(matcher_match(&m_, "abbb"), 0);
    EXPECT_GT(matcher_match(&m_, "bbba"), 0);
    EXPECT_STREQ(matcher_result(&m_, 0), "bbb");
}

TEST_F(Matcher, PredefinedLineFormats) {
    const struct {
        int pattern;
        const char *line;
        // Pairs of group index and expected text; groups not listed go unchecked. Alternatives of
        // one pattern number their groups separately: in the route list "!" fills 2 to 4 and "%"
        // fills 6 to 9.
        std::vector<std::pair<int, const char *>> groups;
    } cases[] = {
        {REGEXP_MATCHER_ACLENTRY, "10.0.0.0/8 REJECT", {{1, "10.0.0.0/8 REJECT"}}},
        {REGEXP_MATCHER_ACLENTRY,
         "10.0.0.0/8\tLOG  why",
         {{1, "10.0.0.0/8"}, {3, "LOG"}, {5, "why"}}},
        {REGEXP_MATCHER_MAPPING_ENTRY, "12 Unknown", {{1, "12"}, {2, "Unknown"}}},
        {REGEXP_MATCHER_ROUTE_PREFIX, "> 4917", {{1, ">"}, {2, "4917"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "!4930 rest of it", {{2, "!"}, {3, "4930"}, {4, "rest of it"}}},
        {REGEXP_MATCHER_ROUTE_LIST, "%49 smpp1 LB", {{6, "%"}, {7, "49"}, {8, "smpp1"}, {9, "LB"}}},
        {REGEXP_MATCHER_USERLIST,
         "alice secret ROUTE=x",
         {{1, "alice"}, {2, "secret"}, {3, "ROUTE=x"}}},
        {REGEXP_MATCHER_WORD_WORD, "a b c", {{1, "a"}, {2, "b"}}},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST,
         " charset = utf-8 ; q=1",
         {{1, "charset"}, {2, "utf-8"}, {4, "q=1"}}},
        {REGEXP_MATCHER_LIST_HEAD, " one, two", {{1, "one"}, {0, " one, "}}},
        {REGEXP_MATCHER_VALUE_SEMI_REST,
         "text/plain; charset=x",
         {{1, "text/plain"}, {3, "charset=x"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        regexp_matcher_t m{};
        ASSERT_EQ(matcher_init(&m, c.pattern), 0);
        EXPECT_GT(matcher_match(&m, c.line), 0);
        for (const auto &[ix, text] : c.groups) EXPECT_STREQ(matcher_result(&m, ix), text) << ix;
        matcher_destroy(&m);
    }
}

TEST(MatcherErrors, BadArgumentsAndExpressions) {
    kuvtest::LogCapture cap;
    regexp_matcher_t m{};
    EXPECT_EQ(matcher_init(&m, 12), -1);
    EXPECT_EQ(matcher_init(&m, -1), -1);
    EXPECT_EQ(matcher_init_regexp(nullptr, "a"), -1);
    EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
    EXPECT_EQ(matcher_init_regexp(&m, "a("), -1);
    // Five calls have failed by now but just one line was logged: the bad numbers and null
    // arguments are refused silently, and only the expression that does not compile is reported.
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(XLOG_LEVEL(cap.lines()[0].flags), XLOG_ERROR);
    EXPECT_EQ(cap.messages()[0].rfind("matcher_init_regexp: regexp at ", 0), 0u);
    EXPECT_NE(cap.messages()[0].find("errorpos 2: `missing closing parenthesis'"),
              std::string::npos);
    // A matcher whose init failed answers -1 to a match, and destroying it below is still part of
    // the expected use.
    EXPECT_EQ(matcher_match(&m, "a"), -1);
    EXPECT_EQ(matcher_match(nullptr, "a"), -1);
    EXPECT_EQ(matcher_result(nullptr, 0), nullptr);
    matcher_destroy(&m);
}

struct RewriteCase {
    std::vector<const char *> rules;
    const char *subject;
    // Counts the rules that ran without error, not those that changed the text: "s/nomatch/x/" on
    // "abc" gives 1, while a broken expression or the unknown group $9 gives 0.
    int applied;
    const char *result;  // outbuf afterwards (it starts as "untouched")
};

TEST(Sublist, AppliesRulesInOrder) {
    // Each rule works on the output of the one before: "004930" becomes "+4930" and then "030".
    // The character after the s is the delimiter, so commas and colons serve as well as slashes.
    const RewriteCase cases[] = {
        {{"s/^0/49/"}, "0171", 1, "49171"},
        {{"s,a,b,g"}, "banana", 1, "bbnbnb"},
        {{"s/A/x/i"}, "bAnana", 1, "bxnana"},
        {{"s/a/x/gx"}, "banana", 1, "bxnxnx"},
        {{"s/a/x/"}, "banana", 1, "bxnana"},
        {{"s:(\\d+)-(\\d+):$2-$1:"}, "12-34", 1, "34-12"},
        {{"s/^00/+/", "s/^\\+49/0/"}, "004930", 2, "030"},
        {{"s/nomatch/x/"}, "abc", 1, "abc"},
        {{"s/(/x/"}, "abc", 0, "untouched"},
        {{"s/(/x/", "s/b/B/"}, "abc", 1, "aBc"},
        {{"s/a/$9/"}, "abc", 0, "untouched"},
        {{}, "abc", 0, "untouched"},
    };
    kuvtest::LogCapture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.subject);
        sublist_t *list = nullptr;
        for (const char *r : c.rules) EXPECT_EQ(sublist_append(&list, r, -1), 0) << r;
        // The preset text tells two outcomes apart: it survives when no rule applied and is
        // replaced, not appended to, when one did.
        vbuf_t *out = vbuf_createbuf("untouched");
        EXPECT_EQ(sublist_exec(list, c.subject, out), c.applied);
        EXPECT_STREQ(vbuf_tostring(out), c.result);
        vbuf_destroy(out);
        sublist_free(list);
    }
}

TEST(Sublist, LongTextsGrowBeyondTheStackArea) {
    sublist_t *list = nullptr;
    ASSERT_EQ(sublist_append(&list, "s/a/aaaa/g", -1), 0);
    ASSERT_EQ(sublist_append(&list, "s/^/</", -1), 0);
    std::string subject(1000, 'a');
    vbuf_t *out = vbuf_create(0, 0);
    EXPECT_EQ(sublist_exec(list, subject.c_str(), out), 2);
    // The first rule turns 1000 characters into 4000, and the second reads that result and matches
    // the empty start, which makes 4001.
    EXPECT_EQ(std::string(vbuf_tostring(out)), "<" + std::string(4000, 'a'));
    sublist_free(list);
    vbuf_destroy(out);
}

TEST(Sublist, UnparsableRuleIsDroppedWithAWarning) {
    kuvtest::LogCapture cap;
    sublist_t *list = nullptr;
    EXPECT_EQ(sublist_append(&list, "t/a/b/", -1), -1);
    EXPECT_EQ(list, nullptr);
    // The delimiter after the replacement may be missing, but "s/x" below has no replacement part
    // at all and is refused.
    EXPECT_EQ(sublist_append(&list, "s/a/b/ and more", 5), 0);  // only "s/a/b" counts
    EXPECT_EQ(sublist_append(&list, "s/x", -1), -1);
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "sublist_append: can't parse rewrite rule `t/a/b/', ignored\n");
    EXPECT_EQ(msgs[1], "sublist_append: can't parse rewrite rule `s/x', ignored\n");

    // A rule whose expression does not compile is kept and warned about.
    cap.clear();
    EXPECT_EQ(sublist_append(&list, "s/(/x/", -1), 0);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.messages()[0].rfind("subst_create: pcre2_compile returned error ", 0), 0u);
    EXPECT_EQ(XLOG_LEVEL(cap.lines()[0].flags), XLOG_WARNING);

    vbuf_t *out = vbuf_create(0, 0);
    // The list now holds "s/a/b" and the broken rule. The broken one is passed over, so the count
    // is 1, and without the g flag only the first a changes.
    EXPECT_EQ(sublist_exec(list, "banana", out), 1);
    EXPECT_STREQ(vbuf_tostring(out), "bbnana");
    vbuf_destroy(out);
    sublist_free(list);
    EXPECT_EQ(sublist_exec(nullptr, "x", nullptr), 0);
}

TEST(Sublist, SeveralThreadsApplyOneList) {
    sublist_t *list = nullptr;
    ASSERT_EQ(sublist_append(&list, "s/^00/+/", -1), 0);
    ASSERT_EQ(sublist_append(&list, "s/^\\+49/0/", -1), 0);
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element. The expectations run on
    // the main thread after the joins.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&, t] {
            vbuf_t *out = vbuf_create(0, 0);
            for (int i = 0; i < 500; i++) {
                std::string in = "0049" + std::to_string(i);
                if (sublist_exec(list, in.c_str(), out) != 2 ||
                    std::string(vbuf_tostring(out)) != "0" + std::to_string(i))
                    bad[t]++;
            }
            vbuf_destroy(out);
        });
    }
    // The joins must come before the counters are read and before the list is freed, since the
    // threads use both.
    for (auto &th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    sublist_free(list);
}

}  // namespace
