/*
 * Runs statements on the test MariaDB server through the plain client library, each on its own
 * connection, so none has to outlive the restart.
 */
#include <gtest/gtest.h>

#include <mysql.h>

#include "support/mariadb.h"

namespace {

// Failures come back as text starting with "error: ", so a failed comparison in the test shows the
// client's message.
std::string query_one(const char *sql) {
    MYSQL *m = mysql_init(nullptr);
    if (!mysql_real_connect(m, nullptr, "root", nullptr, "kuvtest", 0,
                            kuvtest::mariadb_socket().c_str(), 0)) {
        std::string err = mysql_error(m);
        mysql_close(m);
        return "error: " + err;
    }
    std::string out;
    if (mysql_query(m, sql) == 0) {
        // Null for a statement without a result set, so a CREATE TABLE that succeeds returns "".
        if (MYSQL_RES *r = mysql_store_result(m)) {
            if (MYSQL_ROW row = mysql_fetch_row(r)) out = row[0] ? row[0] : "NULL";
            mysql_free_result(r);
        }
    } else {
        out = std::string("error: ") + mysql_error(m);
    }
    mysql_close(m);
    return out;
}

}  // namespace

// The fixture's server answers on its socket and keeps its data across a restart.
TEST(MariadbFixture, ServesAndRestarts) {
    KUV_REQUIRE_MARIADB();
    EXPECT_EQ(query_one("SELECT 1+1"), "2");
    EXPECT_EQ(query_one("CREATE TABLE IF NOT EXISTS fixture_probe (v INT)"), "");
    ASSERT_TRUE(kuvtest::mariadb_restart());
    // A new connection finds 1 only if the table outlived the restart.
    EXPECT_EQ(query_one("SELECT COUNT(*) FROM information_schema.tables "
                        "WHERE table_name='fixture_probe'"),
              "1");
    query_one("DROP TABLE fixture_probe");
}
