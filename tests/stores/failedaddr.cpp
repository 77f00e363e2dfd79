// The failed-address table against the private MariaDB server: the growing pause, the reset
// by a delivered report, the table check and hostile addresses.
#include "stores/failedaddr.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/dynconf3.h"
#include "foundation/vbufenc.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

// Runs the failure-counting code against a live MariaDB table and checks both its return values
// and the rows it leaves. SetUp registers the driver, opens a profile and publishes it through
// globalprofile, which the SQL helpers here also use. A test then creates the table, sets the
// limits through failure_init_values or failure_init, and reports failures or deliveries. The
// limits are globals, so TearDown switches the feature off again.
class FailedAddrTest : public ::testing::Test {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // This prefix is why the tests' own SQL names the table fa_failed_addresses.
        db_createall_config("fa_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 2);
        ASSERT_EQ(db_createone_config("global", &cfg), 0);
        globalprofile = db_findprofile("global");
        // Needs globalprofile, so it comes last. TableCheck relies on starting without the table.
        run("DROP TABLE IF EXISTS fa_failed_addresses");
    }
    void TearDown() override {
        fail_destaddr_max = 0;
        // Cleared before db_destroy so that the global does not outlive the profiles.
        globalprofile = nullptr;
        db_destroy();
        db_clear_registrars();
    }

    std::string run(const std::string &text) {
        return kuvtest::db_first_value(globalprofile, text);
    }

    // The type of failure_count decides max_failure_count: TINYINT UNSIGNED gives 255.
    void create_table(const char *count_type = "TINYINT UNSIGNED") {
        ASSERT_NE(run(std::string("CREATE TABLE fa_failed_addresses (`id` INTEGER NOT NULL "
                                  "AUTO_INCREMENT, `destaddr` VARCHAR (255) NOT NULL, "
                                  "`failure_count` ") +
                      count_type +
                      " default 1 NOT NULL, `next_delay` INTEGER UNSIGNED default 900 NOT NULL, "
                      "`retry_after` DATETIME NOT NULL, PRIMARY KEY(id), UNIQUE "
                      "unique_failed_addresses_destaddr (destaddr))"),
                  "<failed>");
    }

    // Seconds from now until the address's retry_after (rounded), or -1 without a row.
    int pause_of(const std::string &addr) {
        vbuf_t *sql = vbuf_createbuf(
            "SELECT TIMESTAMPDIFF(SECOND, NOW(), retry_after) FROM fa_failed_addresses WHERE "
            "destaddr = ");
        DBH *dbh = dbh_fetch(globalprofile);
        db_appendstring(dbh, sql, addr.c_str());
        dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
        dbh_release(dbh);
        vbuf_destroy(sql);
        // The default of -1 is what a missing row yields.
        int v = dbrow_int(dbresult_fetchrow(res), 0, -1);
        dbresult_free(res);
        return v;
    }

    // With ok set, this reports a delivery instead of a failure.
    static void fail(const char *addr, bool ok = false) {
        vbuf_t *a = vbuf_createbuf(addr);
        failure_update(a, ok);
        vbuf_destroy(a);
    }
    static bool blocked(const char *addr) {
        vbuf_t *a = vbuf_createbuf(addr);
        bool b = failure_blocked(a);
        vbuf_destroy(a);
        return b;
    }

    std::string socket_;
};

TEST_F(FailedAddrTest, PauseGrowsAndDeliveryResets) {
    create_table();
    ASSERT_EQ(failure_init_values(3, "1h"), 0);
    EXPECT_EQ(max_failure_pause, 3600);
    EXPECT_EQ(max_failure_count, 255);
    const char *a = "4670123456";
    fail(a);
    fail(a);
    // Two failures stay below the limit of 3.
    EXPECT_FALSE(blocked(a));
    // From the third failure the pause starts at 900 s and doubles up to the cap.
    const int expect[] = {900, 1800, 3600, 3600};
    // Failures three to six: 900, 1800, 3600, then 7200 cut to the one-hour cap.
    for (int want : expect) {
        fail(a);
        EXPECT_TRUE(blocked(a));
        int got = pause_of(a);
        // Two seconds of slack, because NOW() is read again after the update.
        EXPECT_GE(got, want - 2);
        EXPECT_LE(got, want + 2);
        // The next pause starts from now, so retry_after is pushed forward.
        run("UPDATE fa_failed_addresses SET retry_after = NOW()");
    }
    fail(a, true);
    EXPECT_FALSE(blocked(a));
    EXPECT_EQ(pause_of(a), -1);
    fail(a);
    // Counting restarts at 1, so the delivery removed the old count along with the pause.
    EXPECT_EQ(run("SELECT failure_count FROM fa_failed_addresses"), "1");
    EXPECT_FALSE(blocked(a));
}

TEST_F(FailedAddrTest, OffSendsNothing) {
    create_table();
    // A limit of 0 is accepted and means off: no row is written.
    ASSERT_EQ(failure_init_values(0, nullptr), 0);
    fail("1");
    EXPECT_FALSE(blocked("1"));
    EXPECT_EQ(run("SELECT COUNT(*) FROM fa_failed_addresses"), "0");
}

TEST_F(FailedAddrTest, TableCheck) {
    kuvtest::LogCapture log;
    EXPECT_EQ(failure_init_values(3, nullptr), -1);
    EXPECT_EQ(fail_destaddr_max, 0);
    EXPECT_TRUE(log.contains("the database table failed_addresses is missing"));
    // The table now exists but has only destaddr, which reaches the column check.
    run("CREATE TABLE fa_failed_addresses (destaddr VARCHAR(255))");
    EXPECT_EQ(failure_init_values(3, nullptr), -1);
    EXPECT_TRUE(log.contains("does not have all the necessary columns"));
    run("DROP TABLE fa_failed_addresses");
    create_table("INT UNSIGNED");
    // An unusable pause does not fail the start: it logs a message and falls back to 86400
    // seconds.
    EXPECT_EQ(failure_init_values(3, "2x"), 0);
    EXPECT_EQ(max_failure_count, static_cast<int>(4294967295L));
    EXPECT_EQ(max_failure_pause, 86400);
    EXPECT_TRUE(log.contains("The FAIL_DESTADDR_MAX_PAUSE value should be"));
    globalprofile = nullptr;
    EXPECT_EQ(failure_init_values(3, nullptr), -1);
    EXPECT_TRUE(log.contains("The FAIL_DESTADDR_MAX option requires DBPROFILE to be set."));
}

TEST_F(FailedAddrTest, TypeTable) {
    // The display width in parentheses does not affect the result. A type the function does not
    // recognise gets the smallest limit, 127, as does null.
    EXPECT_EQ(get_max_value_for_type("smallint(5) unsigned"), 65535);
    EXPECT_EQ(get_max_value_for_type("mediumint(9)"), 8388607);
    EXPECT_EQ(get_max_value_for_type("bigint(20)"), 127);
    EXPECT_EQ(get_max_value_for_type(nullptr), 127);
}

// Addresses are values, never SQL: quotes and comments stay inside the row.
TEST_F(FailedAddrTest, HostileAddresses) {
    create_table();
    ASSERT_EQ(failure_init_values(1, nullptr), 0);
    // Pasted in unescaped, the first quote would end the literal, the OR would match every row,
    // and the final backslash would escape the closing quote.
    const char *evil = "x' OR '1'='1'; DELETE FROM fa_failed_addresses; -- \\";
    // A bystander row that must survive everything done with the hostile address.
    fail("plain");
    fail(evil);  // the first failure only counts
    EXPECT_FALSE(blocked(evil));
    fail(evil);
    EXPECT_TRUE(blocked(evil));
    // Shows that the address was not cut at its quote.
    EXPECT_FALSE(blocked("x"));
    EXPECT_EQ(run("SELECT COUNT(*) FROM fa_failed_addresses"), "2");
    fail(evil, true);
    // Only the hostile row went; a condition widened by the OR would have left 0.
    EXPECT_EQ(run("SELECT COUNT(*) FROM fa_failed_addresses"), "1");
}

}  // namespace

namespace {

TEST_F(FailedAddrTest, SettingsFromConfiguration) {
    create_table();
    kuvtest::TestDir dir;
    dynconf3_init();
    // Written before dynconf3_new, which loads it; 2h becomes 7200 seconds.
    dir.write("server.cfg", "FAIL_DESTADDR_MAX=2\nFAIL_DESTADDR_MAX_PAUSE=2h\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(failure_init(dc), 0);
    EXPECT_EQ(fail_destaddr_max, 2);
    EXPECT_EQ(max_failure_pause, 7200);
    dynconf3_free(dc);
    dir.write("server.cfg", "LOGLEVEL=ERROR\n");
    dc = dynconf3_new();
    EXPECT_EQ(failure_init(dc), 0);
    // Without the option, a second init resets the earlier limit of 2 to off.
    EXPECT_EQ(fail_destaddr_max, 0);
    dynconf3_free(dc);
    dynconf3_destroy();
}

}  // namespace
