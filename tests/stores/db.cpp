// Database profiles from the DB sections of a configuration: endpoints, account and database
// taken from HOST, PORT and ADDRESS, skipped and rejected sections, TABLE_PREFIX, and the
// generic quoting and SQL words that apply without a driver. No server is contacted.
#include "stores/db.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/dynconf3.h"
#include "foundation/url.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// Counts from the start of the program and not per test, so the 3 expected below assumes that no
// earlier test in the same process created a profile.
int registrar_calls = 0;
// Stands in for a driver. Clearing the SQL hook leaves the profile without driver-specific words,
// and the null check allows a call without a profile.
void test_registrar(dbprofile_t *profile) {
    registrar_calls++;
    if (profile) profile->func_appendsql = nullptr;
}

// Every test gets an empty set of profiles and one registered type, MYSQL. Teardown goes the
// opposite way to setup: profiles first, then registrars, then the configuration.
class DbProfiles : public ::testing::Test {
   protected:
    void SetUp() override {
        dynconf3_init();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", test_registrar);
    }
    void TearDown() override {
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
    }
    // Overwrites the same server.cfg on each call, so a second call acts as an edited
    // configuration. The test frees the result with dynconf3_free.
    dynconf3_t *build(const std::string &cfg) {
        dir_.write("server.cfg", cfg);
        return dynconf3_new();
    }
    // Gives "host:port", or "-" when there is no address at that index, so a missing entry shows
    // up as a readable mismatch.
    static std::string endpoint(dbprofile_t *p, int i) {
        auto *u = static_cast<url_t *>(pbuf_getat(p->addresses, i));
        return u ? std::string(vbuf_tostring(&u->host)) + ":" + vbuf_tostring(&u->port) : "-";
    }
    kuvtest::TestDir dir_;
};

TEST_F(DbProfiles, SectionsBecomeProfiles) {
    // In "two" the database in the URL wins over DBNAME; in "three" the path is empty, so DBNAME
    // stays. "three" also has its type in lower case, and "none" is skipped because it has no
    // instances.
    dynconf3_t *dc = build(
        "TABLE_PREFIX=t_\n"
        "DB one <\nTYPE=MYSQL\nHOST=db1\nPORT=3307\nADDRESS=db2\nUSERNAME=u1\nPASSWORD=p1\n"
        "INSTANCES=4\n>\n"
        "DB two <\nTYPE=MYSQL\nADDRESS=mysql://u:p@db3:3310/gw\nDBNAME=other\n>\n"
        "DB three <\nTYPE=mysql\nADDRESS=db4:3311/\nDBNAME=keep\n>\n"
        "DB none <\nTYPE=MYSQL\nINSTANCES=0\n>\n");
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(db_createall(dc), 0);
    dbprofile_t *one = db_findprofile("one");
    ASSERT_NE(one, nullptr);
    // HOST with PORT comes first and ADDRESS is added after it, so both servers are in the list.
    EXPECT_EQ(pbuf_size(one->addresses), 2);
    EXPECT_EQ(endpoint(one, 0), "db1:3307");
    EXPECT_EQ(vbuf_tostring(&static_cast<url_t *>(pbuf_getat(one->addresses, 1))->host),
              std::string("db2"));
    EXPECT_STREQ(vbuf_tostring(&one->port), "3307");
    EXPECT_EQ(one->instances, 4);
    EXPECT_STREQ(one->username, "u1");
    dbprofile_t *two = db_findprofile("two");
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two->host, "db3");
    EXPECT_STREQ(vbuf_tostring(&two->port), "3310");
    EXPECT_STREQ(two->username, "u");
    EXPECT_STREQ(two->password, "p");
    EXPECT_STREQ(two->dbname, "gw");
    dbprofile_t *three = db_findprofile("three");
    ASSERT_NE(three, nullptr);
    EXPECT_STREQ(three->dbname, "keep");
    EXPECT_EQ(db_findprofile("none"), nullptr);
    // One call for each profile created; the skipped section "none" causes none.
    EXPECT_EQ(registrar_calls, 3);

    vbuf_t sql;
    vbuf_init0(&sql);
    db_appendtablename(&sql, "routelog");
    EXPECT_STREQ(vbuf_tostring(&sql), "t_routelog");

    // A refresh rereads the fields of existing profiles.
    dynconf3_t *dc2 = build("DB one <\nTYPE=MYSQL\nHOST=db9\nINSTANCES=2\n>\n");
    ASSERT_NE(dc2, nullptr);
    // The profile is updated in place, so the pointer found earlier is used again below. The
    // instance count drops to 2, but the handle pool keeps the size of 4 it was created with.
    db_reloadall(dc2);
    EXPECT_STREQ(one->host, "db9");
    EXPECT_EQ(one->instances, 2);
    EXPECT_EQ(one->dbhs->maxsize, 4);
    vbuf_freeptr(&sql);
    dynconf3_free(dc);
    dynconf3_free(dc2);
}

TEST_F(DbProfiles, UnknownTypeIsRejected) {
    kuvtest::LogCapture log;
    dynconf3_t *dc = build("DB bad <\nTYPE=ORACLE\n>\nDB good <\nTYPE=MYSQL\nHOST=h\n>\n");
    ASSERT_NE(dc, nullptr);
    // The bad section makes the result -1 but does not stop the run: the section after it still
    // becomes a profile.
    EXPECT_EQ(db_createall(dc), -1);
    EXPECT_TRUE(log.contains("Unrecognized database type `ORACLE' for profile `bad'"));
    EXPECT_EQ(db_findprofile("bad"), nullptr);
    EXPECT_NE(db_findprofile("good"), nullptr);
    dynconf3_free(dc);
}

// A null profile selects the generic forms, as no driver can be asked. All results are collected
// in one buffer, separated by spaces, and compared once at the end.
TEST(DbQuoting, GenericForms) {
    vbuf_t sql;
    vbuf_init0(&sql);
    qrp_option_t *s = qrp_option_create_string(1, "it's\\x", -1);
    qrp_option_t *n = qrp_option_create_int(2, -42);
    // 2 to the power 40 is 1099511627776, too large for 32 bits, so a cut to int would show.
    qrp_option_t *big = qrp_option_create_int64(3, 1LL << 40);
    db_appendquoted(nullptr, &sql, s, QRP_TYPE_STRING);
    vbuf_append(&sql, " ");
    db_appendquoted(nullptr, &sql, n, QRP_TYPE_INT);
    vbuf_append(&sql, " ");
    db_appendquoted(nullptr, &sql, big, QRP_TYPE_INT64);
    vbuf_append(&sql, " ");
    // A deleted option is written as a missing value: NULL for a string but 0 for a number. A null
    // option of string type gives NULL as well.
    qrp_option_setdeleted(s, 1);
    qrp_option_setdeleted(n, 1);
    db_appendquoted(nullptr, &sql, s, QRP_TYPE_STRING);
    vbuf_append(&sql, " ");
    db_appendquoted(nullptr, &sql, n, QRP_TYPE_INT);
    vbuf_append(&sql, " ");
    db_appendquoted(nullptr, &sql, nullptr, QRP_TYPE_STRING);
    vbuf_append(&sql, " ");
    // The length is passed because the text holds a zero byte, at which a plain C string would
    // end. It comes out as a backslash and a 0.
    db_appendstring2(nullptr, &sql, "a\0b", 3);
    vbuf_append(&sql, " ");
    db_appendsql(nullptr, &sql, DB_SQL_DESCRIBE);
    // A number that stands for no known word adds nothing, so the result ends with DESCRIBE.
    db_appendsql(nullptr, &sql, 9);
    EXPECT_STREQ(vbuf_tostring(&sql),
                 "'it\\'s\\\\x' -42 1099511627776 NULL 0 NULL 'a\\0b' DESCRIBE");
    qrp_option_free(s);
    qrp_option_free(n);
    qrp_option_free(big);
    vbuf_freeptr(&sql);
}

// A literal is masked because of the words before it, or because it equals the password passed in,
// as in the fifth case. The quotes are kept, an escaped quote does not end the literal, and other
// values such as id=1 stay.
TEST(DbMasking, SecretsInStatements) {
    struct {
        const char *sql, *shown;
    } cases[] = {
        {"UPDATE users SET password='s3cr3t' WHERE id=1",
         "UPDATE users SET password='***' WHERE id=1"},
        {"CREATE USER x IDENTIFIED BY 'pw\\'x'", "CREATE USER x IDENTIFIED BY '***'"},
        {"SELECT * FROM t WHERE api_secret = \"a\" AND n=1",
         "SELECT * FROM t WHERE api_secret = \"***\" AND n=1"},
        {"SET PASSWORD = PASSWORD('abc')", "SET PASSWORD = PASSWORD('***')"},
        {"SELECT 'dbpass-value'", "SELECT '***'"},
        {"SELECT name FROM users", "SELECT name FROM users"},
    };
    for (const auto &c : cases) {
        vbuf_t *in = vbuf_createbuf(c.sql);
        vbuf_t out;
        vbuf_init0(&out);
        db_append_masked(&out, in, "dbpass-value");
        EXPECT_STREQ(vbuf_tostring(&out), c.shown) << c.sql;
        vbuf_freeptr(&out);
        vbuf_destroy(in);
    }
}

TEST(DbRows, MissingValues) {
    // Only field 0 gets a value; field 1 exists but is empty, and index 5 lies outside the row.
    dbrow_t *row = dbrow_create(2);
    pbuf_putat(row->fields, 0, vbuf_createbuf("12"));
    EXPECT_EQ(dbrow_int(row, 0, -1), 12);
    EXPECT_EQ(dbrow_int(row, 1, -1), -1);
    EXPECT_EQ(dbrow_int(row, 5, -1), -1);
    // The two getters differ on an empty field: dbrow_int returns the caller's default, while
    // dbrow_double returns 0.0 and uses the default when there is no row.
    EXPECT_DOUBLE_EQ(dbrow_double(row, 1, 7.0), 0.0);
    EXPECT_DOUBLE_EQ(dbrow_double(nullptr, 1, 7.0), 7.0);
    dbrow_free(row);
    EXPECT_EQ(dbresult_fetchrow(nullptr), nullptr);
    EXPECT_EQ(dbh_fetch(nullptr), nullptr);
    EXPECT_EQ(db_exec(nullptr, nullptr, 3, nullptr), -1);
}

}  // namespace
