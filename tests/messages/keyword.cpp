// The message option keyword table, status names, operation names and log-table columns.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "messages/keyword.h"

namespace {

// Builds the keyword table before a test and drops it after, so entry pointers from qrp_getkwh
// hold for one test. Tests that need no table, or an empty one, use plain TEST instead.
class Keywords : public ::testing::Test {
   protected:
    void SetUp() override { qrp_init_options(); }
    void TearDown() override { qrp_options_shutdown(); }
};

}  // namespace

TEST_F(Keywords, TableHoldsEveryRowOnce) {
    int rows = 0, system = 0, dbcol = 0, both = 0;
    std::set<std::string> seen;
    // The range starts below zero and runs past the highest key expected here, so the lookup also
    // meets numbers that have no row.
    for (int key = -1; key < 300; key++) {
        const qrp_kwh_t *kwh = qrp_getkwhfromkey(key);
        if (!kwh) continue;
        rows++;
        EXPECT_EQ(kwh->key, key);
        std::string kw = kwh->keyword;
        // insert reports false for a keyword seen before, which catches two keys sharing a name.
        EXPECT_TRUE(seen.insert(kw).second) << kw;
        // Lookup by text is exact, so a lower-case letter in a row would make its upper-case
        // spelling unfindable.
        for (char c : kw) EXPECT_FALSE(c >= 'a' && c <= 'z') << kw;
        // Compares pointers: the lookup by name must reach the very row the lookup by key gave,
        // not an equal copy.
        EXPECT_EQ(qrp_getkwh(kwh->keyword), kwh);
        // The three counters don't overlap. With 52 system rows, 6 column rows and 12 that are
        // both, 206 - 70 = 136 rows are neither. A row added to the table has to change the totals
        // below.
        bool s = qrp_issystemkwh(kwh), d = qrp_isdbcolumnkwh(kwh);
        system += s && !d;
        dbcol += d && !s;
        both += s && d;
    }
    EXPECT_EQ(rows, 206);
    EXPECT_EQ(both, 12);
    EXPECT_EQ(dbcol, 6);
    EXPECT_EQ(system, 52);

    EXPECT_STREQ(qrp_getkeyword(229), "THROTTLING_ROUTE");
    EXPECT_STREQ(qrp_getkeyword(QRP_KEY_CUSTOM_OPTION), "CUSTOM_OPTION");
    // Keys without a row give null, whether they lie in a gap, past the rows, or below zero.
    EXPECT_EQ(qrp_getkeyword(7), nullptr);
    EXPECT_EQ(qrp_getkeyword(230), nullptr);
    EXPECT_EQ(qrp_getkeyword(100000), nullptr);
    EXPECT_EQ(qrp_getkwhfromkey(-16), nullptr);
}

TEST_F(Keywords, FlagsOfSampleRows) {
    struct Case {
        const char *kw;
        int key;
        // The system field holds a set of bits, not a yes or no: 9 is 8 + 1. Judged with the
        // submitter test below, bit 1 is what qrp_issystemkwh reports, as ID (9) and PASSWORD (1)
        // are system options while SOURCEADDR (8) is not.
        int flags;
    } cases[] = {
        {"ID", 1, 9},
        {"STATUS", 61, 9},
        {"QPRIORITY", 118, 9},
        {"SOURCEADDR", 2, 8},
        {"CHARCODE", 28, 8},
        {"PASSWORD", 23, 1},
        {"ROUTE", 38, 1},
        {"ORIGINAL_CHARCODE", 226, 1},
        {"MESSAGE", 16, 0},
        {"KEYWORD", 116, 0},
        {"CUSTOM_OPTION", 199, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kw);
        const qrp_kwh_t *kwh = qrp_getkwh(c.kw);
        ASSERT_NE(kwh, nullptr);
        EXPECT_EQ(kwh->key, c.key);
        EXPECT_EQ(kwh->system, c.flags);
    }
}

// A keyword is tried as text, and other text is read as a number with C prefixes, so "020" is 2 *
// 8 = 16. qrp_getkey returns that number even when no row has it, while qrp_getkwh needs a row.
// For the last case, 4294967312 is 2^32 + 16, which a cut to 32 bits would turn into MESSAGE.
TEST_F(Keywords, LookupsByTextAndNumber) {
    struct Case {
        const char *text;
        int key;      // qrp_getkey
        int kwh_key;  // key of the entry qrp_getkwh finds, 0 for none
    } cases[] = {
        {"MESSAGE", 16, 16},
        {"message", 0, 0},  // exact match only, and no leading number
        {"0x10", 16, 16},
        {"16abc", 16, 16},
        {"  16", 16, 16},
        {"020", 16, 16},  // octal
        {"16", 16, 16},
        {"7", 7, 0},  // a number without a keyword
        {"", 0, 0},
        {"-3", -3, 0},
        {"99999999999999999999", -1, 0},
        {"4294967312", -1, 0},  // beyond int, not wrapped to 16
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qrp_getkey(c.text), c.key);
        EXPECT_EQ(qrp_option_key_get(c.text), c.key);
        const qrp_kwh_t *kwh = qrp_getkwh(c.text);
        EXPECT_EQ(kwh ? kwh->key : 0, c.kwh_key);
    }
    EXPECT_EQ(qrp_getkwh(nullptr), nullptr);
}

TEST_F(Keywords, KeywordIntoACallersBuffer) {
    char buf[QRP_KEYWORD_BUFSIZE];
    // A key without a keyword is written into the buffer in hex, so the caller still has something
    // to print.
    EXPECT_STREQ(qrp_getkeyword2(7, buf), "0x7");
    EXPECT_STREQ(qrp_getkeyword2(255, buf), "0xff");
    // With a buffer given, the result is that buffer even for a known key.
    EXPECT_EQ(qrp_getkeyword2(16, buf), buf);
    EXPECT_STREQ(buf, "MESSAGE");
    // This name takes 24 characters and a terminator, so QRP_KEYWORD_BUFSIZE must be at least 25.
    EXPECT_STREQ(qrp_getkeyword2(130, buf), "REQUIREPREFIX_SOURCEADDR");
    // Without a buffer there is nowhere to write the hex form, so an unknown key gives null, while
    // a known one still gives its name.
    EXPECT_EQ(qrp_getkeyword2(7, nullptr), nullptr);
    EXPECT_STREQ(qrp_getkeyword2(16, nullptr), "MESSAGE");
}

TEST_F(Keywords, UserSettableOptions) {
    struct Case {
        const char *kw;
        int settable;
    } cases[] = {
        {"MESSAGE", 1},     {"ROUTE", 1},           {"XUSERNAME", 1},     {"CHARGE", 1},
        {"CHARGE_COST", 1}, {"CHARGE_RESELLER", 1}, {"PASSWORD", 0},      {"STATUS", 0},
        {"ID", 0},          {"SOURCEADDR", 1},      {"NOT_A_KEYWORD", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kw);
        // NOT_A_KEYWORD has no row, so a null entry counts as settable here. ROUTE and PASSWORD
        // carry the same flags yet differ, so the answer can't be taken from the flags alone.
        EXPECT_EQ(qrp_is_user_settable(qrp_getkwh(c.kw)), c.settable);
    }
    EXPECT_EQ(qrp_issystemkwh(nullptr), 0);
    EXPECT_EQ(qrp_isdbcolumnkwh(nullptr), 0);
}

// Where reports go and the header lines written to HTTP peers come from configuration and
// plugins, never from a submitter's request; they are no system options otherwise.
TEST_F(Keywords, OptionsASubmitterMaySet) {
    struct Case {
        const char *kw;
        int submittable, system;
    } cases[] = {
        {"MESSAGE", 1, 0},      {"SOURCEADDR", 1, 0}, {"DLRADDRESS", 0, 0},
        {"HTTP_HEADERS", 0, 0}, {"PASSWORD", 0, 1},   {"ID", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kw);
        EXPECT_EQ(qrp_is_submittable(qrp_getkwh(c.kw)), c.submittable);
        EXPECT_EQ(qrp_issystemkwh(qrp_getkwh(c.kw)), c.system);
    }
    // The opposite of qrp_is_user_settable: an unknown option is refused to a submitter.
    EXPECT_EQ(qrp_is_submittable(nullptr), 0);
}

// Not on the fixture, because the first lookups need the table unbuilt; this relies on the
// fixture's TearDown leaving none behind.
TEST(KeywordTable, EmptyBeforeInitAndAfterShutdown) {
    EXPECT_EQ(qrp_getkwh("MESSAGE"), nullptr);
    EXPECT_EQ(qrp_getkeyword(16), nullptr);
    qrp_init_options();
    qrp_init_options();  // building again replaces the table
    EXPECT_EQ(qrp_getkey("MESSAGE"), 16);
    qrp_options_shutdown();
    EXPECT_EQ(qrp_getkwh("MESSAGE"), nullptr);
    EXPECT_EQ(qrp_getkey("MESSAGE"), 0);
    // A second shutdown finds no table and has to cope with that.
    qrp_options_shutdown();
}

TEST(StatusNames, NamesAndParsing) {
    const char *names[] = {"UNKNOWN",  "DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED",
                           "REJECTED", "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN"};
    // names[0] is a filler that makes the index equal the status. Status 11 is UNKNOWN itself, and
    // numbers out of range print the same word, so 0 becomes "UNKNOWN" and parses back as 11.
    for (int s = 1; s <= 11; s++) {
        EXPECT_STREQ(qrp_getstatusstr(s), names[s]);
        EXPECT_EQ(qrp_getstatus(names[s]), s);
    }
    for (int s : {0, -1, 12, 1000}) EXPECT_STREQ(qrp_getstatusstr(s), "UNKNOWN");

    struct Case {
        const char *text;
        int status;
    } cases[] = {
        {"delivered", QRP_STATUS_DELIVERED},
        {"Relayed", QRP_STATUS_RELAYED},
        {"10", 10},
        {"99", 99},
        {"0", 0},
        {"10x", 0},
        {"", 0},
        {"bogus", 0},
        {nullptr, QRP_STATUS_UNKNOWN},
    };
    // Names match in either case and a whole number passes even without a name, as 99 does.
    // Trailing characters spoil it: "10x" gives 0, unlike qrp_getkey, which reads "16abc" as 16.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(qrp_getstatus(c.text), c.status);
    }
}

// A response is its request plus 100, so 38 pairs with 138. The numbers 15, 19 and 39 name no
// operation, and so 115 and 139 name no response.
TEST(OperationNames, OperationsAndResponses) {
    struct Case {
        int op;
        const char *name;
    } cases[] = {
        {1, "LOGON"},
        {14, "GETROUTELOG"},
        {20, "PBCREATE"},
        {38, "GETZENTRAXINFO"},
        {101, "LOGON_RESP"},
        {135, "RESCHEDULEMESSAGE_RESP"},
        {138, "GETZENTRAXINFO_RESP"},
        {0, "UNKNOWN"},
        {15, "UNKNOWN"},
        {19, "UNKNOWN"},
        {39, "UNKNOWN"},
        {100, "UNKNOWN"},
        {115, "UNKNOWN"},
        {139, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_STREQ(qrp_opname(c.op), c.name);
    }
}

TEST_F(Keywords, LogTableColumns) {
    const tableinfo_t *cl = tableinfo_find("connectorlog");
    ASSERT_NE(cl, nullptr);
    EXPECT_STREQ(cl->name, "CONNECTORLOG");
    EXPECT_STREQ(cl->idname, "logid");
    const qrp_colinfo_t *id = tableinfo_findcol(cl, 1);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->valuetype, QRP_TYPE_INT64);
    EXPECT_EQ(tableinfo_findcol(cl, 16), nullptr);
    EXPECT_EQ(tableinfo_findcol(cl, 21)->valuetype, QRP_TYPE_TIME);

    const tableinfo_t *fl = tableinfo_find("FilterLog");
    ASSERT_NE(fl, nullptr);
    // Column types belong to the table, not the key: key 1 is a 64-bit integer in the connector
    // log and a plain one here.
    EXPECT_EQ(tableinfo_findcol(fl, 1)->valuetype, QRP_TYPE_INT);
    EXPECT_EQ(tableinfo_findcol(fl, 61)->valuetype, QRP_TYPE_INT);
    EXPECT_EQ(tableinfo_findcol(cl, 61), nullptr);

    int ncl = 0, nfl = 0;
    // A column with key 0 ends the list, so it isn't counted in the 33 and 24 below.
    for (const qrp_colinfo_t *c = cl->dbcols; c->key; c++, ncl++)
        EXPECT_NE(qrp_getkeyword(c->key), nullptr) << c->key;
    for (const qrp_colinfo_t *c = fl->dbcols; c->key; c++, nfl++)
        EXPECT_NE(qrp_getkeyword(c->key), nullptr) << c->key;
    EXPECT_EQ(ncl, 33);
    EXPECT_EQ(nfl, 24);
    // Pins the order of the columns, which doesn't follow the key numbers.
    EXPECT_EQ(cl->dbcols[0].key, 142);
    EXPECT_EQ(cl->dbcols[32].key, 139);

    EXPECT_EQ(tableinfo_find("routelog"), nullptr);
    EXPECT_EQ(tableinfo_find(nullptr), nullptr);
    EXPECT_EQ(tableinfo_findcol(nullptr, 1), nullptr);
}
