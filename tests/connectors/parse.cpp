// Parsers of composite connector settings: retry-scheme lines and files with their matching,
// the LOGDB_EVENTS word list, local domain and address lists, proxy partner lists, prefix
// replacements, address patterns and character codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-config.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/regexp.h"
#include "foundation/vbuf.h"
#include "services/ipaccess.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// Feeds setting texts to the connector parsers and checks the structures they build as well as the
// log lines they write. Retry rules pass from a text line or file into a list and are matched
// against a key; Rules owns such a list for one test and hands out copies of its items. Settings
// with several values go in as a pbuf of vbufs, which the test frees apart from the parsed result.
// List types must be registered before a list is created.
struct Rules {
    Rules() {
        kuvtest::register_list_types();
        list = list_create(LISTTYPE_LL, nullptr, zot_free);
    }
    list_t *list;
    ~Rules() { connector_retryscheme_destroy(list); }
    std::vector<retryinfo_t> all() {
        std::vector<retryinfo_t> out;
        list_foreach(
            list,
            [](void *item, void *arg) {
                static_cast<std::vector<retryinfo_t> *>(arg)->push_back(
                    *static_cast<retryinfo_t *>(item));
            },
            &out);
        return out;
    }
};

// Gives each retry-scheme test its own directory for rule files and a log capture. The list types
// are registered here as well, because one test has the loader create the list itself.
class RetryScheme : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        // The rule summaries are debug output, so the level is raised for them to reach the
        // capture.
        xloglevel = XLOG_DEBUG2;
    }
    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
};

TEST_F(RetryScheme, FullLineGivesEveryFieldAndItsLogLine) {
    Rules r;
    // `M` gives level 1, the single number 51 becomes the range 51..51, and the delay 1.5 is split
    // into 1 second and 500000 microseconds.
    ASSERT_EQ(connector_retryscheme_load_line(r.list, "M51 2-5 60 3 120 1.5 1"), 0);
    auto rules = r.all();
    ASSERT_EQ(rules.size(), 1u);
    const retryinfo_t &ri = rules[0];
    EXPECT_EQ(ri.level, 1);
    EXPECT_EQ(ri.command_low, 51);
    EXPECT_EQ(ri.command_high, 51);
    EXPECT_EQ(ri.error_low, 2);
    EXPECT_EQ(ri.error_high, 5);
    EXPECT_EQ(ri.retrytime, 60);
    EXPECT_EQ(ri.connects, 3);
    EXPECT_EQ(ri.maxsleep, 120);
    EXPECT_EQ(ri.holddelay.tv_sec, 1);
    EXPECT_EQ(ri.holddelay.tv_usec, 500000);
    EXPECT_EQ(ri.flags, 1);
    auto msgs = log.messages();
    // Looks for an element equal to the whole message, so extra text before or after it would fail
    // too.
    EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                        "connector_retryscheme_load_line: Got 7 args: level=1 cmd=51..51, "
                        "error=2..5, retrytime=60, connects=3, maxsleep=120, "
                        "holddelay=1.500000, flags=1\n"),
              msgs.end());
}

TEST_F(RetryScheme, ShortAndWildcardForms) {
    // The columns are positional. The two hold columns come last, although in a rule line the hold
    // delay stands before the flags. In the second row 0x10-0x20 reads as 16..32 and 010, being
    // octal, as 8.
    struct Case {
        const char *line;
        int rc, level, clo, chi, elo, ehi, retrytime, connects, maxsleep, flags;
        long hold_sec, hold_usec;
    } cases[] = {
        // Connection level, any command and error: only the two match-any bits.
        {"C* * 30", 0, 0, 0, 0, 0, 0, 30, 0, 0, 0xc000, 0, 0},
        // No prefix is message level; hexadecimal and octal ranges.
        {"0x10-0x20 010 5 1 2", 0, 1, 16, 32, 8, 8, 5, 1, 2, 0, 0, 0},
        // A negative or unreadable hold delay stays 0.
        {"M1 1 1 1 1 -2 4", 0, 1, 1, 1, 1, 1, 1, 1, 1, 4, 0, 0},
        {"M1 1 1 1 1 x 4", 0, 1, 1, 1, 1, 1, 1, 1, 1, 4, 0, 0},
        {"M1 1", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"M1", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Rules r;
        ASSERT_EQ(connector_retryscheme_load_line(r.list, c.line), c.rc);
        auto rules = r.all();
        // A refused line must leave the list untouched, and there is then no first rule to
        // inspect.
        if (c.rc != 0) {
            EXPECT_TRUE(rules.empty());
            continue;
        }
        ASSERT_EQ(rules.size(), 1u);
        const retryinfo_t &ri = rules[0];
        EXPECT_EQ(ri.level, c.level);
        EXPECT_EQ(ri.command_low, c.clo);
        EXPECT_EQ(ri.command_high, c.chi);
        EXPECT_EQ(ri.error_low, c.elo);
        EXPECT_EQ(ri.error_high, c.ehi);
        EXPECT_EQ(ri.retrytime, c.retrytime);
        EXPECT_EQ(ri.connects, c.connects);
        EXPECT_EQ(ri.maxsleep, c.maxsleep);
        EXPECT_EQ(ri.flags, c.flags);
        EXPECT_EQ(ri.holddelay.tv_sec, c.hold_sec);
        EXPECT_EQ(ri.holddelay.tv_usec, c.hold_usec);
    }
}

TEST_F(RetryScheme, TwoFieldLineStopsItsFileKeepingEarlierRules) {
    // The comment counts as row 1, so `M9 9` is row 4. It lacks the third field, which ends this
    // file: `M5 5 5` is never loaded, though it is valid.
    dir.write("retry1", "# connection failures\nC* * 30\nM4 1-3 60\nM9 9\nM5 5 5\n");
    dir.write("retry2", "M7 * 10 # any error\n");
    pbuf_t *names = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    // One file is named bare and the other through dir.file(), so both ways of naming a file are
    // covered.
    pbuf_append(names, vbuf_createbuf("retry1"));
    pbuf_append(names, vbuf_createbuf(dir.file("retry2").c_str()));
    list_t *list = connector_retryscheme_loadlist(names);
    // The names are released before the rules are read, so the loaded list must not depend on
    // them.
    pbuf_free(names);

    std::vector<int> commands;
    list_foreach(
        list,
        [](void *item, void *arg) {
            static_cast<std::vector<int> *>(arg)->push_back(
                static_cast<retryinfo_t *>(item)->command_low);
        },
        &commands);
    // The commands were copied out as plain numbers, so the list can go before the checks.
    connector_retryscheme_destroy(list);
    // The first file ends at its fourth row; the second file is still read.
    EXPECT_EQ(commands, (std::vector<int>{0, 4, 7}));
    EXPECT_TRUE(log.contains("config_reader_read: Parse failed on row 4 in file " +
                             dir.file("retry1") + ": `M9 9'\n"));
    EXPECT_TRUE(
        log.contains("connector_retryscheme_load: loading `retry1' ended with status -1\n"));
    EXPECT_TRUE(log.contains("connector_retryscheme_load: loading `" + dir.file("retry2") +
                             "' ended with status 0\n"));
}

TEST_F(RetryScheme, FirstMatchingRuleWins) {
    Rules r;
    // Each retrytime doubles as the number of its rule, which lets the result tell which rule
    // matched.
    for (const char *line : {"M4 10-20 1", "M4 * 2", "M* 7 3", "C1-3 * 4", "C* * 5"})
        ASSERT_EQ(connector_retryscheme_load_line(r.list, line), 0);
    auto rules = r.all();
    // The key is an ordinary rule whose ranges hold a single value. A result of 0 means no match,
    // which is unambiguous because no rule above has retrytime 0.
    auto first_match = [&](int level, int command, int error) {
        retryinfo_t key = {};
        key.level = level;
        key.command_low = key.command_high = command;
        key.error_low = key.error_high = error;
        for (const auto &rule : rules)
            if (connector_match_retryinfo(&rule, &key)) return rule.retrytime;
        return 0;
    };
    // Error 15 lies in 10-20 and takes rule 1, although rule 2 would match as well; 21 falls
    // through to rule 2. Command 5 with error 8 matches nothing, since `M*` asks for error 7 and
    // the remaining rules are for connections.
    EXPECT_EQ(first_match(1, 4, 15), 1);
    EXPECT_EQ(first_match(1, 4, 21), 2);
    EXPECT_EQ(first_match(1, 5, 7), 3);
    EXPECT_EQ(first_match(1, 5, 8), 0);
    EXPECT_EQ(first_match(0, 2, 99), 4);
    EXPECT_EQ(first_match(0, 4, 99), 5);
}

TEST(LogdbEvents, WordsGiveTheirBits) {
    struct Case {
        const char *text;
        unsigned mask;
    } cases[] = {
        {"CONNECT,MESSAGE", 0x3ff3},  {"LOGIN", 0xc},
        {"CONNECTIONS,LOGINS", 0xf},  {"connect,message", 0},
        {"ALL", CONNECTOR_LOGDB_ALL}, {"", 0},
        {"OTHER,MESSAGE", 0x3ff0},
    };
    // The masks of the words are combined: 0x3 for CONNECT and 0x3ff0 for MESSAGE give 0x3ff3.
    // Singular and plural forms both count, while lower-case or unknown words add no bits and do
    // not spoil their neighbours.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(connector_parse_logdb_events(c.text), c.mask);
    }
}

TEST(LocalDomains, NamesSeparatedByCommasAndBlanks) {
    // Runs of commas, blanks and tabs act as one separator, so the leading blank and the trailing
    // commas add no empty names.
    pbuf_t *list = connector_parsedomains(" a.example, b.example\tc ,,");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 3);
    EXPECT_STREQ((const char *)pbuf_getat(list, 0), "a.example");
    EXPECT_STREQ((const char *)pbuf_getat(list, 2), "c");
    pbuf_free(list);
    // Separators alone give NULL here, whereas connector_parseips returns an empty list for the
    // same text.
    EXPECT_EQ(connector_parsedomains(" , "), nullptr);
}

TEST(DestinationPatterns, ValuesAreJoinedIntoOneAnchoredPattern) {
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    pbuf_t *values = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    pbuf_append(values, vbuf_createbuf("46[0-9]+"));
    pbuf_append(values, vbuf_createbuf("47"));
    pcre2_code *code = connector_compile_regexplist(nullptr, values);
    ASSERT_NE(code, nullptr);
    // Match data is created for each call from the compiled pattern. PCRE2 reports failure, a
    // plain mismatch included, as a negative number.
    auto matches = [&](const char *s) {
        pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
        int rc = pcre2_match(code, (PCRE2_SPTR)s, PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
        pcre2_match_data_free(md);
        return rc >= 0;
    };
    // The pattern is tied to the start only: 4799 matches through `47` with digits left over,
    // while 0046 fails because its 46 is not at the front.
    EXPECT_TRUE(matches("4612"));
    EXPECT_TRUE(matches("4799"));
    EXPECT_FALSE(matches("0046"));
    pcre2_code_free(code);

    // The values are compiled as one pattern, so a single unbalanced parenthesis makes the whole
    // list fail, including the two values that worked before.
    pbuf_append(values, vbuf_createbuf("(4"));
    EXPECT_EQ(connector_compile_regexplist(nullptr, values), nullptr);
    EXPECT_TRUE(log.contains("compiled regexp `(46[0-9]+)|(47)|((4)' failed: error `"));
    pbuf_free(values);
}

TEST(Charcode, UnknownTextIsLoggedAndNegative) {
    kuvtest::LogCapture log;
    EXPECT_EQ(connector_parse_charcode(nullptr, "FORCE_CHARCODE", "UTF8"), 32);
    // Failure shows in the sign, so a caller has to test for a negative result before using the
    // code.
    EXPECT_LT(connector_parse_charcode(nullptr, "FORCE_CHARCODE", "KLINGON"), 0);
    EXPECT_TRUE(
        log.contains("connector_parse_charcode: unknown value for FORCE_CHARCODE: `KLINGON'\n"));
}

TEST(ProxyList, NamesAndModeMarks) {
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG2;
    struct Case {
        const char *text;
        std::vector<std::string> names;
        int flags;
    } cases[] = {
        {"a,b/LB", {"a", "b"}, PROXYCONFIG_LB},
        {"a b", {"a", "b"}, PROXYCONFIG_SEVERAL},
        {"a/MULTI", {"a"}, PROXYCONFIG_MULTI},
        {"a/lb", {"a"}, 0},
        {" a ,\tb,c", {"a", "b", "c"}, PROXYCONFIG_SEVERAL},
    };
    // The marks are case-sensitive: `/lb` is cut from the name but sets no flag. Two names without
    // a mark give SEVERAL, while `a,b/LB` gives LB alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        proxyconfig_t *p = proxy_parse(c.text);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->flags, c.flags);
        EXPECT_EQ(p->next, 0);
        ASSERT_EQ(pbuf_size(p->entries), (int)c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(p->entries, (int)i));
            EXPECT_EQ(e->name, c.names[i]);
            // Parsing records names only; no connector is attached to an entry yet.
            EXPECT_EQ(e->connector, nullptr);
        }
        proxyconfig_free(p);
    }
    EXPECT_TRUE(log.contains("proxy_parse: add entry for a\n"));
    EXPECT_TRUE(log.contains("proxy_parse: add final entry for c\n"));
    EXPECT_EQ(proxy_parse(""), nullptr);
    EXPECT_TRUE(log.contains("proxy_parse: empty string, returning NULL\n"));
}

// Copies the old and new strings into pairs, so that a parsed list can be compared with the
// expected one in a single step, order included.
std::vector<std::pair<std::string, std::string>> replacements(pbuf_t *list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *r = static_cast<replace_t *>(pbuf_getat(list, i));
        out.emplace_back(vbuf_tostring(r->oldstr), vbuf_tostring(r->newstr));
    }
    return out;
}

TEST(ReplacePrefix, EntriesOfEveryValueInOrder) {
    kuvtest::register_list_types();
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG2;
    using R = std::vector<std::pair<std::string, std::string>>;
    // Blanks inside an entry are dropped, so `0 7/4 6` becomes 07 -> 46. A backslash makes a comma
    // or slash literal, and text after a second slash is ignored up to the next comma. Either side
    // may be empty: `00/` has no replacement text and `/46` no old prefix.
    struct Case {
        std::vector<const char *> values;
        R want;
    } cases[] = {
        {{"0/46, 00/"}, {{"0", "46"}, {"00", ""}}},
        {{"0 7/4 6"}, {{"07", "46"}}},
        {{"/46"}, {{"", "46"}}},
        {{"\\,1/2\\/3"}, {{",1", "2/3"}}},
        {{"1/2/junk,3/4"}, {{"1", "2"}, {"3", "4"}}},
        {{"5/6", "7/8"}, {{"5", "6"}, {"7", "8"}}},
        {{"skip, 1/2"}, {{"1", "2"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values[0]);
        pbuf_t *values = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
        for (const char *v : c.values) pbuf_append(values, vbuf_createbuf(v));
        pbuf_t *list = connector_parsereplacelist(values);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(replacements(list), c.want);
        // The parsed list has a release function of its own; the input values remain the test's
        // and are freed separately.
        connector_clear_replacements(list);
        pbuf_free(values);
    }
    EXPECT_TRUE(log.contains("connector_parsereplaceentry: Add `0' -> `46'\n"));
    // An entry without a slash is skipped with a log line, and the entries after it still count.
    EXPECT_TRUE(log.contains("connector_parsereplaceentry: Ignore `skip'\n"));
    // No slash anywhere: nothing to replace.
    pbuf_t *values = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    pbuf_append(values, vbuf_createbuf("123"));
    EXPECT_EQ(connector_parsereplacelist(values), nullptr);
    pbuf_free(values);
}

TEST(LocalIps, AddressesWithWidthsAndErrors) {
    kuvtest::LogCapture log;
    pbuf_t *list = connector_parseips("10.0.0.0/8 1.2.3.4,::1");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 3);
    EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(list, 0))->ipwidth, 8);
    EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(list, 1))->ipwidth, 32);  // the whole address
    EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(list, 2))->addr.addr.ss_family, AF_INET6);
    pbuf_free(list);

    EXPECT_EQ(connector_parseips("10.0.0.1;"), nullptr);
    EXPECT_TRUE(log.contains("connector_parseips: Parse error at pos 8 in `10.0.0.1;'\n"));
    EXPECT_EQ(connector_parseips("1.2.3.4 zz"), nullptr);
    EXPECT_TRUE(log.contains("connector_parseips: Parse error at pos 8 in `1.2.3.4 zz'\n"));
    // Nine groups use only characters that an address may contain, so the text gets past the scan
    // and fails in the conversion, with a different message.
    EXPECT_EQ(connector_parseips("1:2:3:4:5:6:7:8:9"), nullptr);
    EXPECT_TRUE(log.contains("connector_parseips: Can't parse address 1:2:3:4:5:6:7:8:9\n"));
    // Nothing to parse is not an error: the result is an empty list, which the caller still has to
    // free, and NULL is what the malformed texts above give.
    list = connector_parseips(" , ");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(pbuf_size(list), 0);
    pbuf_free(list);
}

}  // namespace
