// Database profiles whose SQL a plugin library serves (tests/plugins/testplugin.c): opening
// with the plugin's character code, one reconnect on a lost connection, rows with missing
// fields, TABLE_PREFIX ahead of the table name, and a plugin without db_exec.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "stores/db.h"
#include "support/logcapture.h"
#include "support/testdir.h"

#ifndef KUV_TESTPLUGIN
#error "KUV_TESTPLUGIN names the test plugin library"
#endif

namespace {

// Drives a database profile through the function pointers that db_plugin_register() puts into it,
// against a real plugin. A test calls plugins() to load the configuration and start the workers,
// then bind() to tie profile and dbh to a plugin name, then func_init before any statement. What
// reached the library is read from its "calls" file, what the daemon reported from the captured
// log.
class PluginDb : public ::testing::Test {
   protected:
    void SetUp() override {
        xloglevel = XLOG_DEBUG2;
        dynconf3_init();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
        vbuf_init(&profile.port);
        vbuf_append(&profile.port, "3306");
        profile.name = xstrdup("dbp");
        profile.host = xstrdup("dbhost");
        profile.dbname = xstrdup("kuv");
        profile.username = xstrdup("dbuser");
        profile.password = xstrdup("s3cret-pw");
        db_createall_config("t_");
    }
    // The close is itself a call into the plugin, so it comes before the workers stop. The pointer
    // is null when a test ended before bind().
    void TearDown() override {
        if (profile.func_close) profile.func_close(&dbh);
        dbresult_free(dbh.dbresult);
        plugin_stop_all();
        plugin_shutdown();
        if (dc) dynconf3_free(dc);
        dynconf3_destroy();
        db_destroy();
        for (char *s : {profile.name, profile.host, profile.dbname, profile.username,
                        profile.password, profile.pluginname})
            zot_free(s);
        vbuf_freeptr(&profile.port);
        zot_free(kuvdir);
        // kuvdir is global and the next SetUp frees it again, so no stale pointer may stay behind.
        kuvdir = nullptr;
    }
    // Text in before lands ahead of the PLUGIN sections and has to end its own line, as in
    // "PLUGIN_TIMEOUT=1\n". Each call overwrites dc, so a test loading a second time frees the
    // first one beforehand.
    void plugins(const std::string &config_words, const std::string &before = "") {
        dir.write("server.cfg", before + "PLUGIN db <\nLIBRARY=" KUV_TESTPLUGIN "\nCONFIG=log=" +
                                    dir.file("calls") + " " + config_words +
                                    "\n>\nPLUGIN few <\nLIBRARY=" KUV_TESTPLUGIN_DLR "\n>\n");
        dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        ASSERT_EQ(plugin_createall(dc), 0);
        ASSERT_EQ(plugins_start(dc), 0);
    }
    // Meant for one call per test: the copied name is released only in TearDown.
    void bind(const char *plugin) {
        profile.pluginname = xstrdup(plugin);
        db_plugin_register(&profile);
        dbh.profile = &profile;
    }
    // Counts lines holding the text anywhere, so a longer text pins down more of the logged
    // request.
    int count(const std::string &what) const {
        std::istringstream in(dir.read("calls"));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find(what) != std::string::npos) n++;
        return n;
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    dynconf3_t *dc = nullptr;
    // Zeroed, so that func_close and pluginname are null until bind() sets them.
    dbprofile_t profile{};
    DBH dbh{};
};

TEST_F(PluginDb, OpenTakesTheCharacterCodeAndHidesThePassword) {
    struct Case {
        int value1, charset;
    } cases[] = {{0, 3}, {32, 32}};
    plugins("charset=0");
    bind("db");
    for (const Case &c : cases) {
        // The plugin's CONFIG is read once; its answer is steered through a fresh plugin.
        if (c.value1) {
            // The profile stays bound across the restart, as it refers to the plugin by name.
            // Clearing dc keeps TearDown from freeing it twice should the reload fail.
            plugin_stop_all();
            plugin_shutdown();
            dynconf3_free(dc);
            dc = nullptr;
            plugins("charset=" + std::to_string(c.value1));
        }
        ASSERT_EQ(profile.func_init(&dbh), 0);
        EXPECT_EQ(profile.charset, c.charset);
        profile.func_close(&dbh);
    }
    // One open per case, both in the same file. The library does get the real password; only the
    // daemon's log masks it.
    EXPECT_EQ(count("db_init result=0 ccarg=- route=- dlr=0 qe=0 vbuf=- s0=dbhost s2=dbuser "
                    "s3=s3cret-pw s4=- v1=3306"),
              2);
    EXPECT_TRUE(log.contains("Connecting to kuv@dbhost:3306, dbuser/***"));
    for (const std::string &m : log.messages()) EXPECT_EQ(m.find("s3cret-pw"), std::string::npos);
}

TEST_F(PluginDb, ALostConnectionIsReopenedOnce) {
    // Both executions report a lost connection: open, exec, close, open, exec, then -3 goes to the
    // caller without a third try. The counts are taken before TearDown closes once more.
    plugins("lost=2");
    bind("db");
    ASSERT_EQ(profile.func_init(&dbh), 0);
    vbuf_t *sql = vbuf_createbuf("select a,b,c from x");
    int err = 0;
    EXPECT_EQ(profile.func_exec(&dbh, sql, 3, &err), -3);
    EXPECT_EQ(err, -3);
    EXPECT_EQ(count("db_exec"), 2);
    EXPECT_EQ(count("db_init"), 2);
    EXPECT_EQ(count("db_close"), 1);
    // The statement stays the caller's.
    EXPECT_STREQ(vbuf_tostring(sql), "select a,b,c from x");
    vbuf_destroy(sql);
}

TEST_F(PluginDb, RowsKeepTheirMissingFieldsEmpty) {
    plugins("");
    bind("db");
    ASSERT_EQ(profile.func_init(&dbh), 0);
    vbuf_t *sql = vbuf_createbuf("select a,b,c from x");
    // Starts at 1 to show that success writes 0 over it.
    int err = 1;
    ASSERT_EQ(profile.func_exec(&dbh, sql, 3, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(count("db_exec result=0 ccarg=- route=- dlr=0 qe=0 vbuf=select a,b,c from x"), 1);
    dbresult_t *res = dbh.dbresult;
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->nfields, 3);
    EXPECT_EQ(res->lastid, 42);
    ASSERT_EQ(pbuf_size(res->rows), 2);
    ASSERT_EQ(pbuf_size(res->colnames), 3);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(res->colnames, 1)), "b");
    for (int r = 0; r < 2; r++) {
        dbrow_t *row = dbresult_get_row(res, r);
        ASSERT_NE(dbrow_field(row, 0), nullptr);
        EXPECT_STREQ(vbuf_tostring(dbrow_field(row, 0)), ("a" + std::to_string(r)).c_str());
        // A missing field is a null pointer, not an empty buffer, and keeps its place: row 0 reads
        // a0, null, c0.
        EXPECT_EQ(dbrow_field(row, 1), nullptr);
        ASSERT_NE(dbrow_field(row, 2), nullptr);
        EXPECT_STREQ(vbuf_tostring(dbrow_field(row, 2)), ("c" + std::to_string(r)).c_str());
    }
    vbuf_destroy(sql);
}

TEST_F(PluginDb, TableNamesFollowThePrefixAndWordsAreWritten) {
    plugins("");
    bind("db");
    ASSERT_EQ(profile.func_init(&dbh), 0);
    vbuf_t *out = vbuf_create(0, 0);
    profile.func_appendid(&dbh, out, "x");
    EXPECT_STREQ(vbuf_tostring(out), "t_\"x\"");
    // The prefix is already in the buffer when the hook runs, which then adds only the quoted
    // name.
    EXPECT_EQ(count("db_appendid result=0 ccarg=- route=- dlr=0 qe=0 vbuf=t_ "), 1);
    EXPECT_EQ(profile.func_appendsql(&dbh, out, DB_SQL_DATETIME), 1);
    EXPECT_STREQ(vbuf_tostring(out), "t_\"x\"DATETIME");
    vbuf_destroy(out);
}

// A caller that gave up on a slow hook frees its buffer; the hook, still running, writes into
// a copy of its own, and the caller's buffer is left as it was.
TEST_F(PluginDb, AHookPastTheTimeoutWritesNothingOfTheCallers) {
    // The caller gives up after 1 s while the hook sleeps 1.5 s, so out is destroyed below with
    // the hook still running.
    plugins("sleep=1500", "PLUGIN_TIMEOUT=1\n");
    bind("db");
    ASSERT_EQ(profile.func_init(&dbh), 0);
    vbuf_t *out = vbuf_create(0, 0);
    profile.func_appendid(&dbh, out, "x");
    // The prefix was written before the call and stays; the name from the late hook never arrives.
    EXPECT_STREQ(vbuf_tostring(out), "t_");
    vbuf_destroy(out);
    EXPECT_TRUE(log.contains("Filter db function 25 didn't return properly!"));
    for (int i = 0; i < 200 && !log.contains("caller timedout"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.contains("caller timedout, destroying the request and response objects"));
    // The hook still saw the prefix and the host, though the caller's buffer was gone by then.
    EXPECT_EQ(count("db_appendid result=0 ccarg=- route=- dlr=0 qe=0 vbuf=t_ s0=dbhost"), 1);
}

TEST_F(PluginDb, APluginWithoutDbExecFailsTheStatement) {
    plugins("");
    bind("few");
    ASSERT_EQ(profile.func_init(&dbh), 0);
    vbuf_t *sql = vbuf_createbuf("select 1");
    int err = 0;
    EXPECT_NE(profile.func_exec(&dbh, sql, 3, &err), 0);
    EXPECT_NE(err, 0);
    EXPECT_EQ(dbh.dbresult, nullptr);
    // Nor has it the word and table-name hooks: nothing is written.
    vbuf_t *out = vbuf_create(0, 0);
    EXPECT_EQ(profile.func_appendsql(&dbh, out, DB_SQL_DATETIME), 0);
    profile.func_appendid(&dbh, out, "x");
    // Without the hook even the prefix is held back, so no half-written table name is left.
    EXPECT_EQ(vbuf_length(out), 0);
    vbuf_destroy(out);
    vbuf_destroy(sql);
}

// The name is looked up on opening, not in bind(). TearDown still calls func_close on this handle,
// which was never opened.
TEST_F(PluginDb, AMissingPluginDoesNotOpen) {
    plugins("");
    bind("nosuch");
    EXPECT_EQ(profile.func_init(&dbh), -1);
    EXPECT_TRUE(log.contains("DB dbp can't find plugin nosuch"));
}

}  // namespace
