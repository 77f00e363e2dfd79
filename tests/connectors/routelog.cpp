// The SQL route log (ROUTELOGDB) on the private MariaDB server: the rows of a routed, a
// delivered and an orphaned message, the final status that a later "orphaned" keeps, MCC by
// schema version, UUID ids found again, and client ids that must not change any statement.
#include <fstream>
#include <sstream>
#include <string>

#include "connectors/routelog.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

// Messages and reports are written through the route log's own functions, and the rows are read
// back with plain SQL or routelog_find. The setup registers the MySQL driver, opens a global
// profile with the prefix rl_, and makes the tables anew from the schema file before it turns the
// route log on. These unprefixed names drive both the dropping and the creating of the tables. The
// profile, its schema version and the route log switches are globals, so the teardown has to put
// them back for other tests.
const char *const kTables[] = {"routelog", "messagebody", "messageoption"};

class RouteLogSql : public ::testing::Test {
   protected:
    kuvtest::TestDir dir_;
    std::string socket_;
    char *old_kuvdir_ = nullptr;

    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        qrp_init_options();
        socket_ = kuvtest::mariadb_socket();
        old_kuvdir_ = kuvdir;
        // Points into dir_'s own string, so the old value must be back before the fixture is
        // destroyed.
        kuvdir = const_cast<char *>(dir_.path().c_str());
        // The driver has to be registered before a profile of its type can be created, and the
        // profile must exist before it can be looked up.
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("rl_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 2);
        ASSERT_EQ(db_createone_config("global", &cfg), 0);
        globalprofile = db_findprofile("global");
        globalprofile_schema = 47;
        // The tables are created with IF NOT EXISTS, so without the drop the rows of an earlier
        // test would stay and upset the counts.
        for (const char *t : kTables) run(std::string("DROP TABLE IF EXISTS rl_") + t);
        create_tables();
        routelogdb = 1;
        routelog_maxsize = 100;
    }
    void TearDown() override {
        routelogdb = 0;
        routelog_maxsize = 100000;
        // Cleared before db_destroy so that the global does not go on pointing to a destroyed
        // profile.
        globalprofile = nullptr;
        globalprofile_schema = -1;
        // GoogleTest calls TearDown even when SetUp ended early. The saved pointer is then still
        // null and kuvdir was never changed.
        if (old_kuvdir_) kuvdir = old_kuvdir_;
        db_destroy();
        db_clear_registrars();
    }

    // The route-log tables of the schema file, under this test's prefix.
    void create_tables() {
        std::ifstream in(std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql");
        std::string line, stmt;
        while (std::getline(in, line)) {
            // Only lines that begin with the dashes are skipped; anything else is collected into
            // the current statement.
            if (line.rfind("--", 0) == 0) continue;
            stmt += line + "\n";
            // A statement ends at a line whose last character is a semicolon. The test for an
            // empty line comes first because back() on an empty string is undefined.
            if (line.empty() || line.back() != ';') continue;
            for (const char *t : kTables) {
                // The opening bracket is part of the search text, so a table whose name merely
                // begins with one of these is not taken.
                std::string head = std::string("CREATE TABLE IF NOT EXISTS ") + t + " (";
                size_t at = stmt.find(head);
                if (at != std::string::npos) {
                    // "CREATE TABLE IF NOT EXISTS " is 27 characters long, so the prefix lands
                    // right before the table name: routelog becomes rl_routelog.
                    stmt.insert(at + 27, "rl_");
                    // The collected text ends in a semicolon and a newline; the two calls remove
                    // both.
                    stmt.pop_back();
                    stmt.pop_back();
                    ASSERT_NE(run(stmt), "<failed>") << stmt;
                }
            }
            // Statements for other tables are dropped here unused, so that the next one starts
            // empty.
            stmt.clear();
        }
    }

    std::string run(const std::string &text) {
        return kuvtest::db_first_value(globalprofile, text);
    }
    std::string col(const std::string &column, const std::string &id) {
        return run("SELECT " + column + " FROM rl_routelog WHERE msgid='" + id + "'");
    }
    std::string count(const std::string &table, const std::string &id) {
        // The main table calls the message's id msgid, while the body and option tables call it
        // id.
        std::string key = table == "rl_routelog" ? "msgid" : "id";
        return run("SELECT COUNT(*) FROM " + table + " WHERE " + key + "='" + id + "'");
    }

    // A null dest leaves the destination option out altogether. The caller owns the entry and
    // frees it.
    static QE *message(const char *id, const char *dest = "4670123456") {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        if (dest) qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hi");
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
        qe_option_replace(qe, QRP_KEY_CONNECTOR, "A");
        qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
        qe_option_replaceint(qe, QRP_KEY_MSGCLASS, 1);
        return qe;
    }

    // Plays the arrival of a delivery report. The info stays owned here, as routelog_updatestatus
    // does not take it over.
    static void report(const char *id, int status) {
        dlrinfo_t *info = dlrinfo_create();
        info->status = status;
        info->bufferedstatus = -1;
        routelog_updatestatus(id, info);
        dlrinfo_free(info);
    }
};

TEST_F(RouteLogSql, RoutedMessageThenDelivered) {
    QE *qe = message("1001");
    routelog_add(qe, QRP_STATUS_QUEUED, "B", 1, 1);
    EXPECT_EQ(count("rl_routelog", "1001"), "1");
    // The stored numbers are written out on purpose: existing rows hold them, so a changed
    // constant should fail here. Queued is 8, delivered 1, orphaned 9.
    EXPECT_EQ(col("status", "1001"), "8");
    EXPECT_EQ(col("inconnector", "1001"), "A");
    EXPECT_EQ(col("outconnector", "1001"), "B");
    EXPECT_EQ(col("sourceaddr", "1001"), "123");
    EXPECT_EQ(col("destaddr", "1001"), "4670123456");
    EXPECT_EQ(col("charcode", "1001"), "1");
    EXPECT_EQ(col("username", "1001"), "alice");
    // The body is stored as hexadecimal text: "hi" is the bytes 68 and 69.
    EXPECT_EQ(run("SELECT data FROM rl_messagebody WHERE id='1001'"), "6869");
    EXPECT_EQ(run("SELECT data FROM rl_messageoption WHERE id='1001' AND optionkey=" +
                  std::to_string(QRP_KEY_MSGCLASS)),
              "1");
    // Written options are not written again: a second add is an update.
    std::string options = count("rl_messageoption", "1001");
    // No out connector is given here nor in the updates below, yet the lookup at the end must
    // still find B: a null leaves the stored name alone.
    routelog_add(qe, QRP_STATUS_DELIVERED, nullptr, 1, 1);
    EXPECT_EQ(count("rl_routelog", "1001"), "1");
    EXPECT_EQ(col("status", "1001"), "1");
    EXPECT_EQ(count("rl_messageoption", "1001"), options);
    // A changed option is updated in its row, a deleted one removed.
    qe_option_replaceint(qe, QRP_KEY_MSGCLASS, 2);
    // The source address has a column of its own, whereas the message class is a row in the option
    // table, so the update is checked in both places.
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "456");
    routelog_update(qe, QRP_STATUS_DELIVERED, nullptr, 1, 1);
    EXPECT_EQ(run("SELECT data FROM rl_messageoption WHERE id='1001' AND optionkey=" +
                  std::to_string(QRP_KEY_MSGCLASS)),
              "2");
    EXPECT_EQ(col("sourceaddr", "1001"), "456");
    qe_option_delete(qe, QRP_KEY_MSGCLASS);
    routelog_update(qe, QRP_STATUS_DELIVERED, nullptr, 1, 1);
    EXPECT_EQ(run("SELECT COUNT(*) FROM rl_messageoption WHERE id='1001' AND optionkey=" +
                  std::to_string(QRP_KEY_MSGCLASS)),
              "0");
    // A later "orphaned" does not overwrite the final status.
    report("1001", QRP_STATUS_ORPHANED);
    EXPECT_EQ(col("status", "1001"), "1");
    // The report's time is kept although its status is not.
    EXPECT_NE(col("lastdlrsecs", "1001"), "");
    routelogentry_t *e = routelog_find("1001");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->id, "1001");
    // The default of -1 tells a missing status from a stored one.
    EXPECT_EQ(qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1), 1);
    EXPECT_STREQ(qrp_oh_get(e->oh, QRP_KEY_USERNAME), "alice");
    EXPECT_STREQ(qrp_oh_get(e->oh, QRP_KEY_OUTCONNECTOR), "B");
    routelogentry_free(e);
    qe_free0(qe);
}

// Queued is not a final status, so here the same "orphaned" report does replace it, 8 becoming 9,
// and gives the row an end time.
TEST_F(RouteLogSql, QueuedMessageBecomesOrphanedOnReport) {
    QE *qe = message("1002");
    routelog_add(qe, QRP_STATUS_QUEUED, "B", 1, 1);
    report("1002", QRP_STATUS_ORPHANED);
    EXPECT_EQ(col("status", "1002"), "9");
    EXPECT_NE(col("endtime", "1002"), "");
    qe_free0(qe);
}

TEST_F(RouteLogSql, OrphanHasNoBodyNorOptions) {
    QE *qe = message("1003");
    routelog_add(qe, QRP_STATUS_ORPHANED, nullptr, 0, 0);
    EXPECT_EQ(col("status", "1003"), "9");
    EXPECT_EQ(col("outconnector", "1003"), "");
    EXPECT_EQ(count("rl_messagebody", "1003"), "0");
    EXPECT_EQ(count("rl_messageoption", "1003"), "0");
    qe_free0(qe);
}

TEST_F(RouteLogSql, MissingDestinationAndCharcode) {
    QE *qe = message("1004", nullptr);
    qe_option_delete(qe, QRP_KEY_CHARCODE);
    routelog_add(qe, QRP_STATUS_QUEUED, "B", 1, 1);
    // Counting with destaddr='' proves that the column holds an empty string: in SQL a NULL does
    // not equal '' and would give 0.
    EXPECT_EQ(run("SELECT COUNT(*) FROM rl_routelog WHERE msgid='1004' AND destaddr=''"), "1");
    EXPECT_EQ(col("charcode", "1004"), "0");
    qe_free0(qe);
}

TEST_F(RouteLogSql, MccColumnFromSchemaVersion40) {
    struct {
        int schema;
        const char *id;
        const char *column, *option;
    } cases[] = {{39, "1005", "", "262"}, {40, "1006", "262", ""}};
    for (auto &c : cases) {
        // Set before the message is added, since the version decides where the MCC is written.
        globalprofile_schema = c.schema;
        QE *qe = message(c.id);
        qe_option_replaceint(qe, QRP_KEY_MCC, 262);
        routelog_add(qe, QRP_STATUS_QUEUED, "B", 1, 1);
        EXPECT_EQ(col("mcc", c.id), c.column) << c.schema;
        EXPECT_EQ(run(std::string("SELECT data FROM rl_messageoption WHERE id='") + c.id +
                      "' AND optionkey=" + std::to_string(QRP_KEY_MCC)),
                  c.option)
            << c.schema;
        qe_free0(qe);
    }
}

TEST_F(RouteLogSql, UuidIdsAreFoundAgain) {
    // Rows are keyed by the id's text, so a row of a message with a UUID id is found by the
    // report's update and by the lookup as a decimal one is.
    const std::string id = "0b7c2f4e-9a51-4a6e-8f0d-2c3b4a5d6e7f";
    // Inserted directly, so that the report and the lookup are tested against a row that
    // routelog_add did not write.
    run("INSERT INTO rl_routelog (msgid, status, username) VALUES ('" + id + "', 8, 'bob')");
    report(id.c_str(), QRP_STATUS_DELIVERED);
    EXPECT_EQ(col("status", id), "1");
    routelogentry_t *e = routelog_find(id.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, id);
    EXPECT_EQ(qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1), 1);
    EXPECT_STREQ(qrp_oh_get(e->oh, QRP_KEY_USERNAME), "bob");
    routelogentry_free(e);
    // A decimal id is written as the same text the later statements look for.
    QE *qe = message("1008");
    routelog_add(qe, QRP_STATUS_QUEUED, "B", 1, 1);
    routelog_update(qe, QRP_STATUS_FAILED, "B", 1, 1);
    // The update only gets here if it matched the row that the add wrote; otherwise the status
    // would still be queued.
    EXPECT_EQ(col("status", "1008"), std::to_string(QRP_STATUS_FAILED));
    qe_free0(qe);
}

TEST_F(RouteLogSql, ClientIdsReachNoStatement) {
    QE *qe = message("1007");
    routelog_add(qe, QRP_STATUS_QUEUED, "B", 1, 1);
    kuvtest::LogCapture log;
    // The quotes and the backslash could end or extend the quoted text of a statement. The id with
    // a trailing space matters because many MySQL collations ignore such spaces when comparing, so
    // it could match the row 1007.
    for (const char *bad : {"1' OR '1'='1", "1007\\", "1007'", "", "1007 ", "x1007"}) {
        EXPECT_EQ(routelog_find(bad), nullptr) << bad;
        report(bad, QRP_STATUS_DELIVERED);
    }
    EXPECT_EQ(col("status", "1007"), "8");
    // Looks at all rows, because a condition that had become true for everything would change more
    // than the one message.
    EXPECT_EQ(run("SELECT COUNT(*) FROM rl_routelog WHERE status<>8"), "0");
    // The counterpart: both forms of id in use, decimal and UUID, must still be accepted.
    for (const char *good : {"1007", "123", "0b7c2f4e-9a51-4a6e-8f0d-2c3b4a5d6e7f"})
        EXPECT_EQ(routelog_valid_id(good), 1) << good;
    qe_free0(qe);
}

}  // namespace
