// Configuration held in the database: the cfg_ tables (from the schema file) exported to a
// time-stamped directory under "dbconfig", the "lastok" link and the kuvsystem marker row.
#include "foundation/dbconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "services/kuvd.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

// Tests the way of a configuration from database tables to an export directory and from there into
// a dynconf3_t, and the opposite way from server.cfg into the tables. DbConfigTest builds fresh
// tables on a MariaDB server for each test, while DbConfigRead writes the export files by hand and
// needs no server. Both point the global kuvdir at a temporary directory and put it back
// afterwards. The stamp, which is the name of the export directory, links the steps:
// dynconf_load_from_db fills it, and dynconf_update_lastok and dynconf_read_dbconfig take it.
std::string schema_text() {
    std::string path = std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql";
    std::ifstream in(path);
    std::stringstream ss;
    // A file that can't be opened leaves the stream empty, so the result is an empty string, which
    // SetUp turns into a failure.
    ss << in.rdbuf();
    return ss.str();
}

// Owns the database set-up of a test: registrar, one profile named global, and the schema under
// the table prefix dc_. The SQL in the tests spells that prefix out, so it must match the one
// given to db_createall_config.
class DbConfigTest : public ::testing::Test {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        old_kuvdir_ = kuvdir;
        // kuvdir only borrows the characters of the path, so the old pointer is saved and has to
        // be back in place before dir_ is destroyed.
        kuvdir = const_cast<char *>(dir_.path().c_str());
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("dc_");
        dbprofile_config_t cfg = kuvtest::mariadb_profile(socket_.c_str(), 2);
        ASSERT_EQ(db_createone_config("global", &cfg), 0);
        globalprofile = db_findprofile("global");
        // TearDown leaves the tables behind, and one test drops a column while another drops a
        // table. Starting without them keeps such changes and old marker rows out of the next
        // test.
        for (const char *t : {"failed_addresses", "cfg_connectors", "cfg_connectoroptions",
                              "cfg_plugins", "cfg_satpools", "cfg_general", "kuvsystem"})
            run(std::string("DROP TABLE IF EXISTS dc_") + t);
        // Every statement of the schema file, with the prefix of this test.
        std::string schema = schema_text();
        ASSERT_FALSE(schema.empty());
        std::string stmt;
        std::istringstream lines(schema);
        std::string line;
        // Joins lines until one ends in a semicolon and then runs them as one statement. Lines
        // that begin with -- are skipped, and text after the last semicolon is not run.
        while (std::getline(lines, line)) {
            if (line.rfind("--", 0) == 0) continue;
            stmt += line + "\n";
            if (!line.empty() && line.back() == ';') {
                // The prefix goes right behind the 7 characters of "EXISTS ", turning EXISTS t
                // into EXISTS dc_t. Each statement in the schema file must therefore contain that
                // word before its table name.
                size_t at = stmt.find("EXISTS ");
                stmt.insert(at + 7, "dc_");
                // The two removals take off the newline added above and then the semicolon.
                stmt.pop_back();
                stmt.pop_back();
                ASSERT_NE(run(stmt), "<failed>") << stmt;
                stmt.clear();
            }
        }
    }
    // The global pointer is cleared before db_destroy, so it does not outlive the profile it
    // refers to. The registrars go last, the reverse of the order in SetUp.
    void TearDown() override {
        globalprofile = nullptr;
        globalprofile_schema = -1;
        kuvdir = old_kuvdir_;
        db_destroy();
        db_clear_registrars();
    }

    // Uses globalprofile as it is at the time of the call, so a test that sets it to nullptr must
    // do its SQL before that.
    std::string run(const std::string &text) {
        return kuvtest::db_first_value(globalprofile, text);
    }

    // The export directory name that a newest change at this DATETIME gives.
    std::string stamp_of(const std::string &datetime) {
        // The server turns the DATETIME into seconds in its own time zone and localtime_r formats
        // them in that of the process. Going through both gives the right name even if the two
        // zones differ.
        time_t t = std::stol(run("SELECT UNIX_TIMESTAMP('" + datetime + "')"));
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
        return buf;
    }

    kuvtest::TestDir dir_;
    std::string socket_;
    char *old_kuvdir_ = nullptr;
};

TEST_F(DbConfigTest, ExportsTablesAndMarksLastOk) {
    const std::string when = "2024-03-05 14:07:09";
    run("INSERT INTO dc_cfg_connectors (id, name, note, connector_order, updated) VALUES "
        "(1, 'smsc1', 'a', 1, '2024-03-01 00:00:00'), (2, 'off', '', 2, NULL)");
    // The first option carries the newest change and so names the export. Its note contains a line
    // break and becomes two comment lines, the empty value of DEBUG gives a bare keyword, and the
    // disabled option is left out. Connector 2 has only a disabled option and does not appear in
    // the expected file.
    run("INSERT INTO dc_cfg_connectoroptions (connectorid, keyorder, keyname, value, note, "
        "disabled, updated) VALUES (1, 1, 'TYPE', 'SMPP', 'b\nc', 0, '" +
        when +
        "'), "
        "(1, 2, 'ADDRESS', 'host:2775', NULL, 0, NULL), (1, 3, 'DEBUG', '', NULL, 0, NULL), "
        "(1, 4, 'SKIPPED', 'x', NULL, 1, NULL), (2, 1, 'TYPE', 'HTTP', NULL, 1, NULL)");
    // Inserted against their keyorder, so the expected general.cfg shows that the export sorts by
    // that column and not by insertion.
    run("INSERT INTO dc_cfg_general (keyname, value, keyorder) VALUES ('LOGLEVEL', 'DEBUG', 2), "
        "('NOLOGSERVER', '', 1)");
    run("INSERT INTO dc_cfg_plugins (name, instances, `offset`, library, note) VALUES "
        "('p1', 2, 0, 'lib/p1.so', NULL), ('p2', 0, 0, NULL, NULL)");
    run("UPDATE dc_cfg_plugins SET disabled=1 WHERE name='p2'");
    // Flags set to 1 come out as bare keywords, while the expire value of 0 is not written.
    run("INSERT INTO dc_cfg_satpools (name, threaded, expire, addressrange, softfail) VALUES "
        "('pool', 1, 0, '100-199', 1)");
    globalprofile_schema = 44;

    vbuf_t stamp;
    vbuf_init0(&stamp);
    ASSERT_EQ(dynconf_load_from_db(&stamp), 0);
    std::string name = stamp_of(when);
    EXPECT_EQ(vbuf_tostring(&stamp), name);
    std::string dir = "dbconfig/" + name + "/";
    EXPECT_EQ(dir_.read(dir + "connectors.cfg"),
              "# a\nCONNECTOR smsc1 <\n# b\n# c\nTYPE=SMPP\nADDRESS=host:2775\nDEBUG\n>\n\n");
    EXPECT_EQ(dir_.read(dir + "general.cfg"), "NOLOGSERVER\nLOGLEVEL=DEBUG\n");
    EXPECT_EQ(dir_.read(dir + "plugins.cfg"), "PLUGIN p1 <\nINSTANCES=2\nLIBRARY=lib/p1.so\n>\n\n");
    EXPECT_EQ(dir_.read(dir + "satpools.cfg"),
              "SATPOOL pool <\nTHREADED\nADDRESSRANGE=100-199\nSOFTFAIL\n>\n\n");

    ASSERT_EQ(dynconf_update_lastok(vbuf_tostring(&stamp)), 0);
    char target[256] = {0};
    // readlink does not terminate the string, so the buffer is zeroed and one byte is held back.
    // The link holds just the directory name, not a path.
    ASSERT_GT(readlink(dir_.file("dbconfig/lastok").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), name);
    // The number selects the marker row: 0 uses the plain key, 3 appends _3. The repeated call
    // with 3 shows that an existing row is overwritten.
    EXPECT_EQ(dbconfig_store_lastok(0, vbuf_tostring(&stamp)), 0);
    EXPECT_EQ(dbconfig_store_lastok(3, vbuf_tostring(&stamp)), 0);
    EXPECT_EQ(dbconfig_store_lastok(3, "later"), 0);
    EXPECT_EQ(run("SELECT value FROM dc_kuvsystem WHERE keyname='dbconfig_lastok'"), name);
    EXPECT_EQ(run("SELECT value FROM dc_kuvsystem WHERE keyname='dbconfig_lastok_3'"), "later");

    // Without changes, the export already exists and nothing new is written.
    kuvtest::LogCapture log;
    log_setlevels_values(0, XLOG_DEBUG2, -1, -1, -1);
    ASSERT_EQ(dynconf_load_from_db(&stamp), 0);
    // The stamp still held the name from the first export, so the call empties it. Success is 0 in
    // both cases; only the length tells a new export from no change.
    EXPECT_EQ(vbuf_length(&stamp), 0);
    EXPECT_TRUE(log.contains("already exists, no need to import anything."));
    vbuf_freeptr(&stamp);
}

TEST_F(DbConfigTest, EmptyTablesAndFailures) {
    vbuf_t stamp;
    vbuf_init0(&stamp);
    kuvtest::LogCapture log;
    EXPECT_EQ(dynconf_load_from_db(&stamp), 0);
    EXPECT_TRUE(log.contains("Found no entries with column 'updated' set"));
    struct stat st;
    // With no change time to name an export after, not even the parent directory is created.
    EXPECT_NE(stat(dir_.file("dbconfig").c_str(), &st), 0);

    run("DROP TABLE dc_cfg_plugins");
    EXPECT_EQ(dynconf_load_from_db(&stamp), 14);
    EXPECT_TRUE(log.contains("Can't access database table `cfg_plugins'"));

    // Comes last, as run needs the profile. The return value is 14 here and for the dropped table,
    // so the log text is what tells the two failures apart.
    globalprofile = nullptr;
    EXPECT_EQ(dynconf_load_from_db(&stamp), 14);
    EXPECT_TRUE(log.contains("DBCONFIG requires a DB section and DBPROFILE"));
    vbuf_freeptr(&stamp);
}

// A query that fails half-way leaves the stamp empty; the directory stays, so the export is
// not repeated until the tables change.
TEST_F(DbConfigTest, FailedExportLeavesNoStamp) {
    run("INSERT INTO dc_cfg_general (keyname, value, updated) VALUES ('A', '1', NOW())");
    // Leaves the table in place but makes reading its address range fail, while the row above
    // supplies the change time that starts an export.
    run("ALTER TABLE dc_cfg_satpools DROP COLUMN addressrange");
    vbuf_t stamp;
    vbuf_init0(&stamp);
    EXPECT_EQ(dynconf_load_from_db(&stamp), -1);
    EXPECT_EQ(vbuf_length(&stamp), 0);
    EXPECT_EQ(dynconf_load_from_db(&stamp), 0);
    EXPECT_EQ(vbuf_length(&stamp), 0);
    vbuf_freeptr(&stamp);
}

TEST_F(DbConfigTest, RemoveCurrent) {
    mkdir(dir_.file("dbconfig").c_str(), 0777);
    ASSERT_EQ(symlink("x", dir_.file("dbconfig/current").c_str()), 0);
    dynconf_remove_current();
    struct stat st;
    // lstat looks at the link itself. Its target x does not exist, so stat would fail even if the
    // link were still there.
    EXPECT_NE(lstat(dir_.file("dbconfig/current").c_str(), &st), 0);
}

}  // namespace

namespace {

// Reading an export into a configuration built from server.cfg; no database is needed.
class DbConfigRead : public ::testing::Test {
   protected:
    void SetUp() override {
        dynconf3_init();
        old_kuvdir_ = kuvdir;
        kuvdir = const_cast<char *>(dir_.path().c_str());
        dir_.write("server.cfg", "LOGLEVEL=ERROR\nCONNECTOR c1 <\nNOTE=from server.cfg\n>\n");
        mkdir(dir_.file("dbconfig").c_str(), 0777);
        mkdir(dir_.file("dbconfig/2024-03-05_14:07:09").c_str(), 0777);
        // LOGLEVEL is also set in server.cfg and NODEID is not, so one shows which source wins and
        // the other that the export was read.
        dir_.write("dbconfig/2024-03-05_14:07:09/general.cfg", "LOGLEVEL=DEBUG\nNODEID=3\n");
        dir_.write("dbconfig/2024-03-05_14:07:09/connectors.cfg",
                   "# a\nCONNECTOR c1 <\nNOTE=from db\n>\n\nCONNECTOR c2 <\nTYPE=SMPP\n>\n\n");
        // The content would not parse as configuration, so a successful read shows that only the
        // .cfg files are taken.
        dir_.write("dbconfig/2024-03-05_14:07:09/ignored.txt", "NOT A KEYWORD\n");
    }
    void TearDown() override {
        kuvdir = old_kuvdir_;
        dynconf3_destroy();
    }
    // Returns the NOTE values of a CONNECTOR section in the order they were collected. The section
    // must exist, as the lookup result is passed on unchecked. The texts are copied into strings
    // before the pbuf that holds them is freed.
    static std::vector<std::string> notes(dynconf3_t *dc, const char *name) {
        conf_section_t *s = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, name);
        pbuf_t *p = pbuf_create(4, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
        dynconf3_section_append_pbuf(s, CONF_CONNECTOR_NOTE, CONF_TYPE_STRING, p);
        std::vector<std::string> r;
        for (int i = 0; i < pbuf_size(p); ++i)
            r.push_back(vbuf_tostring((vbuf_t *)pbuf_getat(p, i)));
        pbuf_free(p);
        return r;
    }

    kuvtest::TestDir dir_;
    char *old_kuvdir_ = nullptr;
};

TEST_F(DbConfigRead, ReadsStampThenLastOk) {
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    vbuf_t *stamp = vbuf_createbuf("2024-03-05_14:07:09");
    EXPECT_EQ(dynconf_read_dbconfig(dc, stamp), 0);
    // server.cfg comes first, so its single values win; sections collect both.
    EXPECT_EQ(dynconf3_get_long_value(dc, CONF_LOGLEVEL, -1), XLOG_ERROR);
    EXPECT_EQ(dynconf3_get_long_value(dc, CONF_NODEID, -1), 3);
    EXPECT_EQ(notes(dc, "c1"), (std::vector<std::string>{"from server.cfg", "from db"}));
    EXPECT_NE(dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "c2"), nullptr);
    dynconf3_free(dc);

    // A stamp that is gone falls back to lastok; without lastok that is an error.
    vbuf_t *gone = vbuf_createbuf("2030-01-01_00:00:00");
    dc = dynconf3_new();
    kuvtest::LogCapture log;
    EXPECT_EQ(dynconf_read_dbconfig(dc, gone), -1);
    EXPECT_TRUE(log.contains("Can't open neither"));
    // Without a stamp a missing lastok is accepted, unlike the call before, where a named export
    // could not be found.
    EXPECT_EQ(dynconf_read_dbconfig(dc, nullptr), 0);
    EXPECT_TRUE(log.contains("but that is ok since the DB seems empty"));
    ASSERT_EQ(dynconf_update_lastok("2024-03-05_14:07:09"), 0);
    // The same configuration object is used again after the failed attempt, now that lastok
    // exists.
    EXPECT_EQ(dynconf_read_dbconfig(dc, gone), 0);
    EXPECT_NE(dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "c2"), nullptr);
    dynconf3_free(dc);

    // A file that fails to parse fails the reading.
    dir_.write("dbconfig/2024-03-05_14:07:09/plugins.cfg", "NO_SUCH_KEYWORD=1\n");
    dc = dynconf3_new();
    // Kept for the end, since the bad file stays in the export directory and would spoil further
    // reads of it.
    EXPECT_NE(dynconf_read_dbconfig(dc, stamp), 0);
    dynconf3_free(dc);
    vbuf_destroy(gone);
    vbuf_destroy(stamp);
}

}  // namespace

namespace {

// --initdbconfig copies CONNECTOR, PLUGIN and SATPOOL sections into the tables; exporting
// them again gives sections the configuration reads back.
TEST_F(DbConfigTest, InitCopiesSectionsIntoTables) {
    dynconf3_init();
    dir_.write("lib.so", "");
    dir_.write(
        "server.cfg",
        "CONNECTOR smsc1 <\nTYPE=SMPP\nNOTE=it's \"quoted\"\nNOTE=second\nLOGLEVEL=DEBUG\n>\n"
        "CONNECTOR smsc2 <\nTYPE=HTTP\n>\n"
        "PLUGIN p1 <\nLIBRARY=" +
            dir_.file("lib.so") + "\nINSTANCES=3\n>\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    kuvtest::LogCapture log;
    dynconf_init_dbconfig(dc);
    EXPECT_TRUE(
        log.contains("Added 2 connectors, 1 plugin, 0 sat pools to configuration in database.\n"));
    EXPECT_EQ(run("SELECT COUNT(*) FROM dc_cfg_connectors"), "2");
    EXPECT_EQ(run("SELECT connector_order FROM dc_cfg_connectors WHERE name='smsc2'"), "2");
    // The options are numbered in sorted keyword order, not as written in server.cfg, where TYPE
    // came first. The two NOTE lines keep their order, and the quotes must survive the SQL.
    EXPECT_EQ(run("SELECT GROUP_CONCAT(CONCAT(keyorder, ':', keyname, '=', value) ORDER BY "
                  "keyorder SEPARATOR '|') FROM dc_cfg_connectoroptions o JOIN dc_cfg_connectors "
                  "c ON c.id=o.connectorid WHERE c.name='smsc1'"),
              "1:LOGLEVEL=DEBUG|2:NOTE=it's \"quoted\"|3:NOTE=second|4:TYPE=SMPP");
    EXPECT_EQ(run("SELECT CONCAT(library, '/', instances, '/', `offset`) FROM dc_cfg_plugins"),
              "lib.so/3/0");
    // A second run replaces the options and updates the plugin row.
    dynconf_init_dbconfig(dc);
    // Four options of smsc1 and one of smsc2; adding instead of replacing would give 10.
    EXPECT_EQ(run("SELECT COUNT(*) FROM dc_cfg_connectoroptions"), "5");
    EXPECT_EQ(run("SELECT COUNT(*) FROM dc_cfg_plugins"), "1");
    dynconf3_free(dc);

    // The export of what was copied reads back into a configuration.
    vbuf_t stamp;
    vbuf_init0(&stamp);
    ASSERT_EQ(dynconf_load_from_db(&stamp), 0);
    ASSERT_GT(vbuf_length(&stamp), 0);
    // Emptied before the new configuration is built, so the sections found below can only come
    // from the export.
    dir_.write("server.cfg", "");
    dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dynconf_read_dbconfig(dc, &stamp), 0);
    conf_section_t *s = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "smsc1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_LOGLEVEL, -1), XLOG_DEBUG);
    EXPECT_NE(dynconf3_find_section(dc, CONF_SECTION_PLUGIN, "p1"), nullptr);
    dynconf3_free(dc);
    vbuf_freeptr(&stamp);
    dynconf3_destroy();
}

}  // namespace
