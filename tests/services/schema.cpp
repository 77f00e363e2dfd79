// The schema version of the global profile: the start-up check over the versions it accepts,
// warns about or refuses, and the upgrade printed or applied step by step on the private
// MariaDB server, stopping at a table that is missing.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

// Without a global profile the version check passes with 0, while the upgrade refuses with -1, as
// it has no database to work on.
TEST(SchemaWithoutProfile, NothingIsCheckedAndTheUpgradeIsRefused) {
    globalprofile = nullptr;
    EXPECT_EQ(kuv_versioncheck(), 0);
    // Set to 1 so that the 0 expected below proves the refusing call still writes the count.
    int steps = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kuv_upgradeschema(0, &steps), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The DBPROFILE option is not set to a valid DB profile.\n");
    EXPECT_EQ(steps, 0);
}

class Schema : public ::testing::Test {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // The prefix given here is the one that starts each table name in the SQL below. The
        // registrar has to be in place before the MYSQL profile is created.
        db_createall_config("sc_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 1);
        ASSERT_EQ(db_createone_config("global", &cfg), 0);
        globalprofile = db_findprofile("global");
        run("DROP TABLE IF EXISTS sc_kuvsystem");
        run("DROP TABLE IF EXISTS sc_kuvuser");
        // Only the version table is created. A test whose steps must succeed on sc_kuvuser creates
        // that table itself, and the others rely on its absence.
        run("CREATE TABLE sc_kuvsystem (keyname VARCHAR(64), value VARCHAR(255))");
    }
    // GoogleTest calls this even when SetUp ended early, and then there may be no profile for
    // run() to query. The tables are dropped before db_destroy() while the profile is still
    // usable, and the globals are reset so that no answer or version carries over to the next
    // test.
    void TearDown() override {
        if (!globalprofile) return;
        run("DROP TABLE IF EXISTS sc_kuvsystem");
        run("DROP TABLE IF EXISTS sc_kuvuser");
        yes_entered = 0;
        globalprofile = nullptr;
        globalprofile_schema = -1;
        db_destroy();
        db_clear_registrars();
    }
    std::string run(const std::string &text) {
        return kuvtest::db_first_value(globalprofile, text);
    }
    // Deleting first leaves exactly one version row, whatever an earlier call stored.
    void version(int v) {
        run("DELETE FROM sc_kuvsystem");
        run("INSERT INTO sc_kuvsystem (keyname, value) VALUES ('kuvschema', '" + std::to_string(v) +
            "')");
    }
    // Returns -1 when the versions can't be loaded. A result of -2 would mean that the load
    // reported success without setting the version.
    int stored_version() {
        int v = -2;
        return kuv_loadversions(&v) == 0 ? v : -1;
    }
    // The upgrade's result; its standard error in *err.
    int upgrade(int apply, int *steps, std::string *err) {
        // GoogleTest allows one capture of a stream at a time, so it is ended before returning. A
        // caller may capture standard output around this call, since that is a separate stream.
        testing::internal::CaptureStderr();
        int rc = kuv_upgradeschema(apply, steps);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string socket_;
    kuvtest::LogCapture log_;
};

TEST_F(Schema, StartUpCheckByVersion) {
    // The cases sit on the edges: 47 is current, 46 and 39 are accepted with a warning, 38 is one
    // too old and 48 one too new. A null text means that no message is checked.
    struct Case {
        int version, result;
        const char *logged;
    } cases[] = {
        {47, 0, nullptr},
        {46, 0, "has old schema version 46, and should be upgraded to version 47"},
        {39, 0, "has old schema version 39, and should be upgraded"},
        {38, -1, "has old schema version 38, and must be upgraded to version 47"},
        {48, -1, "has schema version 48, which is newer than the current version 47"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        version(c.version);
        log_.clear();
        testing::internal::CaptureStdout();  // refusals reach the starting shell
        EXPECT_EQ(kuv_versioncheck(), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        // The version found is kept in the global even when the check refuses it.
        EXPECT_EQ(globalprofile_schema, c.version);
        if (c.logged) {
            EXPECT_TRUE(log_.contains(c.logged));
        }
        // Both refused cases have a text, so find() is never given a null pointer.
        if (c.result != 0) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        }
    }
    // With no version row the check fails with the same message as for a profile that can't be
    // opened.
    run("DELETE FROM sc_kuvsystem");
    testing::internal::CaptureStdout();
    EXPECT_EQ(kuv_versioncheck(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kuvd: can't open database profile global\n");
}

TEST_F(Schema, PrintedStepsFromTheVersionFound) {
    std::string err;
    int steps = 1;
    version(47);
    EXPECT_EQ(upgrade(0, &steps, &err), 0);
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(err, "");

    // Going from 45 to 47 passes two versions and prints six statements, yet steps is 1, so it
    // must not be read as a count of either. The result is 0 although sc_kuvuser does not exist,
    // because the statements are only printed.
    version(45);
    EXPECT_EQ(upgrade(0, &steps, &err), 0);
    EXPECT_EQ(steps, 1);
    // Each step describes the table, changes it and only then writes its version, so a step that
    // fails is not recorded as done.
    EXPECT_EQ(err,
              "DESCRIBE sc_kuvuser;\n"
              "ALTER TABLE sc_kuvuser ADD valid_sources VARCHAR(255);\n"
              "UPDATE sc_kuvsystem SET value=46 WHERE keyname='kuvschema';\n"
              "DESCRIBE sc_kuvuser;\n"
              "ALTER TABLE sc_kuvuser ADD throttle VARCHAR(255);\n"
              "UPDATE sc_kuvsystem SET value=47 WHERE keyname='kuvschema';\n");
    EXPECT_EQ(stored_version(), 45);  // printing changes nothing

    // Without the row the first step inserts it; the profile's words fill the column types.
    run("DELETE FROM sc_kuvsystem");
    EXPECT_EQ(upgrade(0, &steps, &err), 0);
    // rfind() with position 0 matches only at the very start, so this checks the first statements
    // without spelling out the whole upgrade.
    EXPECT_EQ(err.rfind("DESCRIBE sc_kuvsystem;\n"
                        "INSERT INTO sc_kuvsystem (keyname,value) VALUES ('kuvschema','0');\n"
                        "UPDATE sc_kuvsystem SET value=0 WHERE keyname='kuvschema';\n"
                        "DESCRIBE sc_kuvuser;\n"
                        "ALTER TABLE sc_kuvuser ADD route VARCHAR(80), ADD routedlr VARCHAR(80), "
                        "ADD routing VARCHAR(255), ADD clientconfig VARCHAR(255);\n",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("ALTER TABLE sc_kuvuser ADD created DATETIME, ADD company VARCHAR(64), "
                       "ADD phone VARCHAR(80), ADD forcesourceaddr VARCHAR(64), ADD extra1 "
                       "VARCHAR(255), ADD extra2 VARCHAR(255)"),
              std::string::npos);
    EXPECT_NE(err.find("ADD extra9 VARCHAR(255);\n"), std::string::npos);
    // Step 16 writes its own version before its last change.
    EXPECT_NE(err.find("UPDATE sc_kuvsystem SET value=16 WHERE keyname='kuvschema';\n"
                       "DESCRIBE sc_routelog;\n"
                       "ALTER TABLE sc_routelog ADD bufferedstatus INTEGER;\n"
                       "UPDATE sc_kuvsystem SET value=17 WHERE keyname='kuvschema';\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("DROP TABLE IF EXISTS sc_storage_satentry;\n"), std::string::npos);
}

TEST_F(Schema, AppliedStepsReachTheCurrentVersion) {
    // The table starts without the columns that the two steps add, so both ALTER statements have
    // real work to do.
    run("CREATE TABLE sc_kuvuser (userid INTEGER)");
    version(45);
    // Answers the question in advance: the warning is still printed, but nothing is read from
    // standard input.
    yes_entered = 1;
    std::string err;
    int steps = 0;
    EXPECT_EQ(upgrade(1, &steps, &err), 0) << err;
    EXPECT_EQ(steps, 1);
    EXPECT_NE(err.find("*** KUV is about to modify your database tables! ***"), std::string::npos);
    EXPECT_EQ(err.find("Have you made a complete backup"), std::string::npos);
    EXPECT_NE(
        err.find("Applying: ALTER TABLE sc_kuvuser ADD throttle VARCHAR(255)\n completed in "),
        std::string::npos);
    EXPECT_EQ(stored_version(), 47);
    // The version row alone would not prove that the tables changed. The count is 2 because step
    // 46 adds valid_sources and step 47 adds throttle.
    EXPECT_EQ(run("SELECT COUNT(*) FROM information_schema.columns WHERE table_name='sc_kuvuser' "
                  "AND column_name IN ('valid_sources','throttle')"),
              "2");
    // Up to date now: nothing to do.
    EXPECT_EQ(upgrade(1, &steps, &err), 0);
    EXPECT_EQ(steps, 0);
}

TEST_F(Schema, AMissingTableStopsTheUpgradeWhereItWas) {
    version(46);  // no kuvuser table: its description fails
    yes_entered = 1;
    std::string err;
    int steps = 0;
    testing::internal::CaptureStdout();
    int rc = upgrade(1, &steps, &err);
    std::string out = testing::internal::GetCapturedStdout();
    // A failed statement gives a positive result, unlike the -1 of a refused upgrade. The version
    // stays 46 and the ALTER is never reached.
    EXPECT_GT(rc, 0);
    EXPECT_EQ(stored_version(), 46);
    EXPECT_EQ(err.find("ADD throttle"), std::string::npos) << err;
    EXPECT_NE(out.find("kuv_upgradeschema: failed SQL command: DESCRIBE sc_kuvuser"),
              std::string::npos)
        << out;
}

TEST_F(Schema, AnAnswerOtherThanYesChangesNothing) {
    // With the table present, only the refused answer can explain why the version stays at 46.
    run("CREATE TABLE sc_kuvuser (userid INTEGER)");
    version(46);
    kuvtest::TestDir dir;
    // An abbreviation, an end of input with no answer and a plain no all count as refusal.
    for (const char *answer : {"y\n", "", "no\n"}) {
        SCOPED_TRACE(answer);
        dir.write("answer", answer);
        // Standard input is reopened for each answer, so each attempt reads its own file from the
        // start.
        ASSERT_NE(freopen(dir.file("answer").c_str(), "r", stdin), nullptr);
        std::string err;
        int steps = 0;
        EXPECT_EQ(upgrade(1, &steps, &err), -1);
        EXPECT_NE(err.find("Have you made a complete backup and want to continue (yes/no)? "),
                  std::string::npos);
        EXPECT_EQ(stored_version(), 46);
    }
    // Blanks around the word are ignored, so this answer is accepted and the step to 47 runs.
    dir.write("answer", "  yes \n");
    ASSERT_NE(freopen(dir.file("answer").c_str(), "r", stdin), nullptr);
    std::string err;
    int steps = 0;
    EXPECT_EQ(upgrade(1, &steps, &err), 0) << err;
    EXPECT_EQ(stored_version(), 47);
}

}  // namespace
