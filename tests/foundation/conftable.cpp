// The keyword table is an interface that plugins compile against: these tests pin its size,
// its shape per section type, the synonyms and a sample of rows by number, type and importance.
#include "foundation/conftable.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Compares conftable_rows with counts, numbers and value types written out by hand, so that a row
// that is added, renumbered or retyped makes a test fail. The tests change no shared state and can
// run in any order; each walks the table directly or looks rows up through find_row. A row is
// identified by section type plus keyword, because one keyword can occur in several section types
// with different numbers. Whole maps are compared where the full set matters, single rows where a
// sample is enough.
struct Key {
    conf_section_no_t sec;
    std::string kw;
    // Section first, keyword second, so that a std::map keeps the same keyword of two section
    // types as two entries: LOGLEVEL of GENERAL and LOGLEVEL of CONNECTOR don't collide.
    bool operator<(const Key &o) const { return sec != o.sec ? sec < o.sec : kw < o.kw; }
    // Comparing two maps with == compares their keys with ==, not with the ordering above, so
    // UnusedRows needs this operator as well.
    bool operator==(const Key &o) const { return sec == o.sec && kw == o.kw; }
};

// Scans the table from the start and returns the first exact, case-sensitive match, or nullptr
// when the section type has no such keyword. The loop binds by reference, so the result points
// into the table itself and the caller must not free it. For a synonym each spelling finds its own
// row, though both rows carry the same number.
const conftable_row_t *find_row(conf_section_no_t sec, const std::string &kw) {
    for (const auto &r : conftable_rows)
        if (r.section_no == sec && kw == r.keyword) return &r;
    return nullptr;
}

// Works out count, lowest and highest number for each section type in a separate pass over the
// table, then checks the importance totals and the grouping of the rows.
TEST(ConfTable, CountsPerSectionAndImportance) {
    struct Shape {
        conf_section_no_t sec;
        // keywords counts rows, not distinct numbers, so both spellings of a synonym are included.
        // lo and hi are only the outer bounds of the numbers in use.
        int keywords, lo, hi;
    };
    // The ranges overlap and may have holes. DB has 13 rows between 308 and 447, and CONNECTOR
    // reaches from 1 to 460 with 310 rows, so a number alone does not tell which section type it
    // belongs to.
    const Shape shapes[] = {
        {CONF_SECTION_GENERAL, 108, 348, 459},      {CONF_SECTION_CONNECTOR, 310, 1, 460},
        {CONF_SECTION_CONNECTORGROUP, 2, 306, 307}, {CONF_SECTION_DB, 13, 308, 447},
        {CONF_SECTION_DOMAIN, 5, 319, 323},         {CONF_SECTION_PLUGIN, 12, 324, 454},
        {CONF_SECTION_SATPOOL, 7, 334, 340},        {CONF_SECTION_SERVICE, 4, 341, 456},
        {CONF_SECTION_THROTTLE, 5, 343, 347},
    };
    // Fatal on purpose: with another table size the counts below would fail one after the other
    // and hide the simple cause.
    ASSERT_EQ(CONFTABLE_ROWS, 466);
    int total = 0;
    for (const auto &s : shapes) {
        // Start values that the first matching row replaces, as the numbers lie between 1 and 460.
        // A section type without rows would keep 1000 and 0 and fail all three checks.
        int n = 0, lo = 1000, hi = 0;
        std::set<std::string> kws;
        for (const auto &r : conftable_rows) {
            if (r.section_no != s.sec) continue;
            ++n;
            lo = std::min(lo, (int)r.name);
            hi = std::max(hi, (int)r.name);
            // insert reports false in second when the keyword is already in the set. The set is
            // new for each section type, so only repeats within one type count as duplicates.
            EXPECT_TRUE(kws.insert(r.keyword).second) << "duplicate keyword " << r.keyword;
        }
        EXPECT_EQ(n, s.keywords) << "section " << s.sec;
        EXPECT_EQ(lo, s.lo) << "section " << s.sec;
        EXPECT_EQ(hi, s.hi) << "section " << s.sec;
        total += n;
    }
    // 108 + 310 + 2 + 13 + 5 + 12 + 7 + 4 + 5 = 466. Should a row have a section type that is not
    // listed in shapes, the sum would fall short of the table size.
    EXPECT_EQ(total, 466);

    std::map<conf_importance_t, int> imp;
    // operator[] starts a missing importance at 0, which also lets the check for CONF_REPLACED
    // below read 0 when no row has it. The four expected values add up to 466 again.
    for (const auto &r : conftable_rows) ++imp[r.importance];
    EXPECT_EQ(imp[CONF_OPTIONAL], 445);
    EXPECT_EQ(imp[CONF_MANDATORY], 7);
    EXPECT_EQ(imp[CONF_UNUSED], 14);
    EXPECT_EQ(imp[CONF_REPLACED], 0);

    // Registration runs section type by section type.
    for (size_t i = 1; i < CONFTABLE_ROWS; ++i)
        EXPECT_LE(conftable_rows[i - 1].section_no, conftable_rows[i].section_no);
}

// Groups the rows by number to show that the numbers have no holes and that exactly six of them
// have two keywords.
TEST(ConfTable, EveryNumberOnceExceptTheSixSynonyms) {
    // The pointers are pushed in table order, so the first element of each list is the row
    // registered first; the synonym checks depend on that.
    std::map<int, std::vector<const conftable_row_t *>> bynum;
    for (const auto &r : conftable_rows) bynum[r.name].push_back(&r);
    // 466 rows with 460 distinct numbers leave six rows that repeat a number. The map is sorted,
    // so its first and last keys are the lowest and highest number in use.
    ASSERT_EQ(bynum.size(), 460u);
    EXPECT_EQ(bynum.begin()->first, 1);
    EXPECT_EQ(bynum.rbegin()->first, CONFTABLE_LAST_NAME);
    // One more than the last number, because 0 is taken by CONF_NO_NAME; an array of
    // CONFTABLE_NAMES elements can be indexed directly by number.
    EXPECT_EQ(CONFTABLE_NAMES, CONFTABLE_LAST_NAME + 1);

    struct Syn {
        conf_section_no_t sec;
        // first and second follow the order of registration, not a preference between old and new
        // spellings.
        const char *first, *second;
        conf_name_t name;
        int number;
        conf_type_t type;
    };
    const Syn syns[] = {
        {CONF_SECTION_GENERAL, "LOGPDU", "PDULOG", CONF_PDULOG, 411, CONF_TYPE_BOOLEAN},
        {CONF_SECTION_GENERAL, "LOGPDUDB", "PDULOGDB", CONF_PDULOGDB, 412, CONF_TYPE_BOOLEAN},
        {CONF_SECTION_CONNECTOR, "DCS_FOR_IA5", "DCS_FOR_GSM7", CONF_CONNECTOR_DCS_FOR_IA5, 38,
         CONF_TYPE_NON_NEGATIVE_INTEGER},
        {CONF_SECTION_CONNECTOR, "DEFAULT_PROTOCOLID", "REPLACEPID",
         CONF_CONNECTOR_DEFAULT_PROTOCOLID, 55, CONF_TYPE_STRING},
        {CONF_SECTION_CONNECTOR, "LOGPDU", "PDULOG", CONF_CONNECTOR_PDULOG, 181, CONF_TYPE_BOOLEAN},
        {CONF_SECTION_CONNECTOR, "LOGPDUDB", "PDULOGDB", CONF_CONNECTOR_PDULOGDB, 182,
         CONF_TYPE_BOOLEAN},
    };
    // Six shared numbers for six surplus rows means that each is shared by exactly two rows. A
    // number with three keywords would bring this count down to five.
    int shared = 0;
    for (const auto &[n, rows] : bynum)
        if (rows.size() > 1) ++shared;
    EXPECT_EQ(shared, 6);
    for (const auto &s : syns) {
        SCOPED_TRACE(s.second);
        EXPECT_EQ((int)s.name, s.number);
        // operator[] would create an empty list for a number that is not in the table, so the
        // fatal size check has to come before rows[0] and rows[1] are read.
        const auto &rows = bynum[s.number];
        ASSERT_EQ(rows.size(), 2u);
        // The order of registration decides which keyword names the number.
        EXPECT_STREQ(rows[0]->keyword, s.first);
        EXPECT_STREQ(rows[1]->keyword, s.second);
        // Both pointers lie in the same array, so the comparison is one of table positions.
        EXPECT_LT(rows[0], rows[1]);
        for (auto *r : rows) {
            EXPECT_EQ(r->section_no, s.sec);
            EXPECT_EQ(r->type, s.type);
            EXPECT_EQ(r->importance, CONF_OPTIONAL);
        }
    }
}

// Collects the mandatory rows in table order and compares them by position, so swapping two of
// them fails even if the set stays the same.
TEST(ConfTable, MandatoryRowsInTestOrder) {
    struct M {
        conf_section_no_t sec;
        const char *kw;
        int number;
        conf_type_t type;
    };
    const M expect[] = {
        {CONF_SECTION_CONNECTORGROUP, "CONNECTOR", 306, CONF_TYPE_STRING},
        {CONF_SECTION_DB, "TYPE", 317, CONF_TYPE_STRING},
        {CONF_SECTION_SATPOOL, "ADDRESSRANGE", 334, CONF_TYPE_STRING},
        {CONF_SECTION_SERVICE, "URL", 341, CONF_TYPE_ADDRESS},
        {CONF_SECTION_THROTTLE, "KEYS", 343, CONF_TYPE_STRING},
        {CONF_SECTION_THROTTLE, "TIMESPAN", 344, CONF_TYPE_STRING},
        {CONF_SECTION_THROTTLE, "LIMIT", 345, CONF_TYPE_NON_NEGATIVE_INTEGER},
    };
    std::vector<const conftable_row_t *> got;
    for (const auto &r : conftable_rows)
        if (r.importance == CONF_MANDATORY) got.push_back(&r);
    // Equal sizes are required before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), std::size(expect));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->section_no, expect[i].sec);
        EXPECT_STREQ(got[i]->keyword, expect[i].kw);
        EXPECT_EQ((int)got[i]->name, expect[i].number);
        EXPECT_EQ(got[i]->type, expect[i].type);
    }
}

TEST(ConfTable, UnusedRows) {
    // Compared as a whole, so a row that becomes unused fails just as one that no longer is. Six
    // GENERAL and eight CONNECTOR entries make up the 14 counted by importance above.
    const std::map<Key, int> expect = {
        {{CONF_SECTION_GENERAL, "DNSTHREADS"}, 381},
        {{CONF_SECTION_GENERAL, "YOQ_SOCKET_DIR"}, 382},
        {{CONF_SECTION_GENERAL, "YOQ_SOCKET_PORT"}, 383},
        {{CONF_SECTION_GENERAL, "LOGFLUSHSIZE"}, 399},
        {{CONF_SECTION_GENERAL, "NOTIMESERVER"}, 409},
        {{CONF_SECTION_GENERAL, "TTLMESSAGE"}, 441},
        {{CONF_SECTION_CONNECTOR, "DEFAULT_CHARCODE"}, 40},
        {{CONF_SECTION_CONNECTOR, "MSGRETRYTIME"}, 164},
        {{CONF_SECTION_CONNECTOR, "OPS_MAXINCOMING"}, 301},
        {{CONF_SECTION_CONNECTOR, "OPS_MAXOUTGOING"}, 302},
        {{CONF_SECTION_CONNECTOR, "OPS_MAXPERSESSION"}, 303},
        {{CONF_SECTION_CONNECTOR, "PREFIX"}, 304},
        {{CONF_SECTION_CONNECTOR, "QUEUE_USER"}, 305},
        {{CONF_SECTION_CONNECTOR, "UCS2MAPPING"}, 269},
    };
    std::map<Key, int> got;
    for (const auto &r : conftable_rows)
        if (r.importance == CONF_UNUSED) got[{r.section_no, r.keyword}] = r.name;
    EXPECT_EQ(got, expect);
}

// A sample across sections and types, including keywords that several section types share
// with different numbers and the enumerators whose names do not follow the plain pattern.
TEST(ConfTable, SampleRows) {
    struct R {
        conf_section_no_t sec;
        const char *kw;
        int number;
        conf_type_t type;
    };
    const R sample[] = {
        {CONF_SECTION_CONNECTOR, "ADDRESS", 3, CONF_TYPE_ADDRESS},
        {CONF_SECTION_DB, "ADDRESS", 308, CONF_TYPE_ADDRESS},
        {CONF_SECTION_GENERAL, "DBPROFILE", 363, CONF_TYPE_DATABASE_PROFILE},
        {CONF_SECTION_CONNECTOR, "DBPROFILE", 37, CONF_TYPE_DATABASE_PROFILE},
        {CONF_SECTION_PLUGIN, "DBPROFILE", 326, CONF_TYPE_STRING},
        {CONF_SECTION_CONNECTOR, "INSTANCES", 131, CONF_TYPE_NON_NEGATIVE_INTEGER},
        {CONF_SECTION_DB, "INSTANCES", 312, CONF_TYPE_NON_NEGATIVE_INTEGER},
        {CONF_SECTION_PLUGIN, "INSTANCES", 328, CONF_TYPE_NON_NEGATIVE_INTEGER},
        {CONF_SECTION_SERVICE, "INSTANCES", 342, CONF_TYPE_NON_NEGATIVE_INTEGER},
        {CONF_SECTION_GENERAL, "LOGLEVEL", 400, CONF_TYPE_LOGLEVEL},
        {CONF_SECTION_CONNECTOR, "LOGLEVEL", 139, CONF_TYPE_LOGLEVEL},
        {CONF_SECTION_PLUGIN, "LOGLEVEL", 330, CONF_TYPE_LOGLEVEL},
        {CONF_SECTION_DB, "PORT", 315, CONF_TYPE_PORT},
        {CONF_SECTION_DOMAIN, "PORT", 323, CONF_TYPE_PORT},
        {CONF_SECTION_PLUGIN, "URL", 333, CONF_TYPE_ADDRESS},
        {CONF_SECTION_SERVICE, "URL", 341, CONF_TYPE_ADDRESS},
        {CONF_SECTION_DOMAIN, "RETRYTIME", 322, CONF_TYPE_INTEGER},
        {CONF_SECTION_CONNECTOR, "RETRYTIME", 215, CONF_TYPE_NON_NEGATIVE_INTEGER},
        {CONF_SECTION_CONNECTOR, "WINDOWSIZE", 293, CONF_TYPE_STRING},
        {CONF_SECTION_CONNECTOR, "INHERIT", 129, CONF_TYPE_CONNECTOR_NAME},
        {CONF_SECTION_CONNECTOR, "SSL", 249, CONF_TYPE_BOOLEAN},
        {CONF_SECTION_CONNECTOR, "TLS", 265, CONF_TYPE_STRING},
        {CONF_SECTION_CONNECTOR, "PASSWORD", 180, CONF_TYPE_OPTIONAL_STRING},
        {CONF_SECTION_CONNECTOR, "XAUTHPASSWORD", 295, CONF_TYPE_STRING},
        {CONF_SECTION_CONNECTOR, "SSL_MIN_PROTO", 298, CONF_TYPE_SSL_VERSION},
        {CONF_SECTION_CONNECTOR, "DLR_EXPIRES_STATUS", 71, CONF_TYPE_STATUS},
        {CONF_SECTION_CONNECTOR, "FORCE_SOURCEADDRNPI_IN", 118, CONF_TYPE_NPI},
        {CONF_SECTION_CONNECTOR, "FORCE_SOURCEADDRTON_IN", 120, CONF_TYPE_TON},
        {CONF_SECTION_CONNECTOR, "MMS_TEXT_CHARSET", 159, CONF_TYPE_CHARCODE},
        {CONF_SECTION_GENERAL, "SHMKEY", 428, CONF_TYPE_NON_ZERO_INTEGER},
        {CONF_SECTION_GENERAL, "DLR_DELAY", 370, CONF_TYPE_FLOAT},
        {CONF_SECTION_GENERAL, "PERL_SERVER", 413, CONF_TYPE_EXECUTABLE_FILE},
        {CONF_SECTION_GENERAL, "YOQ_SOCKET_DIR", 382, CONF_TYPE_DIRECTORY_NAME},
        {CONF_SECTION_GENERAL, "ROUTEDLR", 423, CONF_TYPE_CONNECTOR_NAME},
        {CONF_SECTION_GENERAL, "SSL_PASSWORD", 435, CONF_TYPE_STRING},
        {CONF_SECTION_GENERAL, "CONNECTOR_LOGLEVEL", 387, CONF_TYPE_LOGLEVEL},
        {CONF_SECTION_SATPOOL, "EXPIRE", 335, CONF_TYPE_INTEGER},
        {CONF_SECTION_THROTTLE, "REASON", 347, CONF_TYPE_STRING},
        {CONF_SECTION_CONNECTORGROUP, "TYPE", 307, CONF_TYPE_STRING},
        {CONF_SECTION_DB, "USERNAME", 318, CONF_TYPE_STRING},
    };
    // The trace names only the keyword. For one that several section types share, such as
    // INSTANCES, the expected number shows which entry failed.
    for (const auto &s : sample) {
        SCOPED_TRACE(s.kw);
        const conftable_row_t *r = find_row(s.sec, s.kw);
        // Stops the test before a missing row is dereferenced.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((int)r->name, s.number);
        EXPECT_EQ(r->type, s.type);
    }
    // Both keywords exist in other section types, so these lookups show that find_row does not
    // fall back from one section type to another.
    EXPECT_EQ(find_row(CONF_SECTION_GENERAL, "INSTANCES"), nullptr);
    EXPECT_EQ(find_row(CONF_SECTION_GENERAL, "ADDRESS"), nullptr);

    EXPECT_EQ(CONF_CONNECTOR_WINDOWSIZE, 293);
    EXPECT_EQ(CONF_SAT_EXPIRE, 335);
    EXPECT_EQ(CONF_LOGLEVEL, 400);
    // The GENERAL keyword CONNECTOR_LOGLEVEL needs the longer enumerator, because
    // CONF_CONNECTOR_LOGLEVEL already stands for LOGLEVEL in a CONNECTOR section: 387 against 139.
    EXPECT_EQ(CONF_GENERAL_CONNECTOR_LOGLEVEL, 387);
    EXPECT_EQ(CONF_CONNECTOR_LOGLEVEL, 139);
    EXPECT_EQ(CONF_YOQ_SOCKET_DIRECTORY, 382);
    EXPECT_EQ(CONF_CONNECTOR_INHERIT, 129);
    EXPECT_EQ(CONF_DB_PORT, 315);
    EXPECT_EQ(CONF_DOMAIN_RETRYTIME, 322);
    EXPECT_EQ(CONF_THROTTLE_LIMIT, 345);
    EXPECT_EQ(CONF_SERVICE_URL, 341);
    EXPECT_EQ(CONF_PLUGIN_URL, 333);
    EXPECT_EQ(CONF_CONNECTORGROUP_CONNECTOR, 306);
    EXPECT_EQ(CONF_NO_NAME, 0);
}

TEST(ConfTable, TypeCountsPerSection) {
    // How many rows each section type has per value type, as listed by value type.
    std::map<std::pair<int, int>, int> got;
    // Only pairs that occur in the table get an entry, so a section type that gains its first row
    // of some value type adds a key and fails the comparison.
    for (const auto &r : conftable_rows) ++got[{r.section_no, r.type}];
    // The counts of one section type add up to its row count in CountsPerSectionAndImportance, for
    // example 1 + 1 + 1 + 2 + 8 = 13 for DB. Changing the type of a row therefore moves one from
    // one entry to another.
    const std::map<std::pair<int, int>, int> expect = {
        {{CONF_SECTION_GENERAL, CONF_TYPE_ADDRESS}, 3},
        {{CONF_SECTION_GENERAL, CONF_TYPE_BOOLEAN}, 23},
        {{CONF_SECTION_GENERAL, CONF_TYPE_CHARCODE}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_DATABASE_PROFILE}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_DIRECTORY_NAME}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_EXECUTABLE_FILE}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_FILE_NAME}, 7},
        {{CONF_SECTION_GENERAL, CONF_TYPE_FLOAT}, 2},
        {{CONF_SECTION_GENERAL, CONF_TYPE_INTEGER}, 11},
        {{CONF_SECTION_GENERAL, CONF_TYPE_LOGLEVEL}, 4},
        // KWSTORE_ROTATE_SIZE is text (a size with a unit and a count), not a number.
        {{CONF_SECTION_GENERAL, CONF_TYPE_NON_NEGATIVE_INTEGER}, 21},
        {{CONF_SECTION_GENERAL, CONF_TYPE_NON_ZERO_INTEGER}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_SSL_VERSION}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_STATUS}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_STRING}, 29},
        {{CONF_SECTION_GENERAL, CONF_TYPE_CONNECTOR_NAME}, 1},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_ADDRESS}, 2},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_BOOLEAN}, 81},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_CHARCODE}, 6},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_DATABASE_PROFILE}, 3},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_FILE_NAME}, 17},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_INTEGER}, 23},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_LOGLEVEL}, 2},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_NON_NEGATIVE_INTEGER}, 45},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_SSL_VERSION}, 1},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_STATUS}, 1},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_OPTIONAL_STRING}, 13},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_STRING}, 85},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_CONNECTOR_NAME}, 9},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_TON}, 11},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_NPI}, 11},
        {{CONF_SECTION_CONNECTORGROUP, CONF_TYPE_STRING}, 2},
        {{CONF_SECTION_DB, CONF_TYPE_ADDRESS}, 1},
        {{CONF_SECTION_DB, CONF_TYPE_NON_NEGATIVE_INTEGER}, 1},
        {{CONF_SECTION_DB, CONF_TYPE_PORT}, 1},
        {{CONF_SECTION_DB, CONF_TYPE_FILE_NAME}, 2},
        {{CONF_SECTION_DB, CONF_TYPE_STRING}, 8},
        {{CONF_SECTION_DOMAIN, CONF_TYPE_INTEGER}, 4},
        {{CONF_SECTION_DOMAIN, CONF_TYPE_PORT}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_ADDRESS}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_BOOLEAN}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_EXECUTABLE_FILE}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_FILE_NAME}, 2},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_INTEGER}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_LOGLEVEL}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_NON_NEGATIVE_INTEGER}, 2},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_OPTIONAL_STRING}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_STRING}, 2},
        {{CONF_SECTION_SATPOOL, CONF_TYPE_BOOLEAN}, 5},
        {{CONF_SECTION_SATPOOL, CONF_TYPE_INTEGER}, 1},
        {{CONF_SECTION_SATPOOL, CONF_TYPE_STRING}, 1},
        {{CONF_SECTION_SERVICE, CONF_TYPE_ADDRESS}, 1},
        {{CONF_SECTION_SERVICE, CONF_TYPE_FILE_NAME}, 1},
        {{CONF_SECTION_SERVICE, CONF_TYPE_NON_NEGATIVE_INTEGER}, 2},
        {{CONF_SECTION_THROTTLE, CONF_TYPE_NON_NEGATIVE_INTEGER}, 1},
        {{CONF_SECTION_THROTTLE, CONF_TYPE_STRING}, 4},
    };
    EXPECT_EQ(got, expect);
}

}  // namespace
