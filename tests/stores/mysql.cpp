// The MySQL driver against the private MariaDB server: pooled handles under several threads,
// reconnecting after a server restart, the panic exit of an unreachable profile, hostile
// values through the quoting helpers, and failed statements reported as failures.
#include "stores/mysql.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/vbufenc.h"
#include "support/logcapture.h"
#include "support/mariadb.h"
#include "support/testdir.h"

namespace {

class MysqlTest : public ::testing::Test {
   protected:
    void SetUp() override {
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        db_createall_config("");
    }
    void TearDown() override {
        db_destroy();
        db_clear_registrars();
    }

    dbprofile_t *make(const char *name, int instances, const char *socket = nullptr,
                      const char *password = nullptr) {
        dbprofile_config_t cfg =
            kuvtest::mariadb_profile(socket ? socket : socket_.c_str(), instances);
        cfg.password = password;
        if (db_createone_config(name, &cfg) != 0) return nullptr;
        return db_findprofile(name);
    }

    static std::string run1(DBH *dbh, const std::string &sql, int charcode = 3) {
        vbuf_t *v = vbuf_createbuf(sql.c_str());
        dbresult_t *res = dbh_fetch_sql(dbh, v, charcode);
        vbuf_destroy(v);
        if (!res) return "<failed>";
        std::string out;
        dbrow_t *row = dbresult_fetchrow(res);
        vbuf_t *f = dbrow_field(row, 0);
        if (f)
            out.assign(vbuf_tostring(f), vbuf_length(f));
        else if (row)
            out = "<null>";
        dbresult_free(res);
        return out;
    }

    std::string socket_;
    kuvtest::TestDir dir_;
};

TEST_F(MysqlTest, RunsStatementsAndReadsRows) {
    dbprofile_t *p = make("main", 1);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_BOUND);
    EXPECT_EQ(p->charset, 32);
    EXPECT_EQ(run1(dbh, "SELECT 40+2"), "42");
    vbuf_t *sql = vbuf_createbuf("DROP TABLE IF EXISTS t_rows");
    EXPECT_EQ(dbh_run_sql(dbh, sql), 0);
    vbuf_destroy(sql);
    sql = vbuf_createbuf(
        "CREATE TABLE t_rows (id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20), "
        "n INTEGER, d DOUBLE)");
    EXPECT_EQ(dbh_run_sql(dbh, sql), 0);
    vbuf_destroy(sql);
    sql = vbuf_createbuf("INSERT INTO t_rows (s, n, d) VALUES ('a', 7, 1.5), ('', NULL, NULL)");
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    vbuf_destroy(sql);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->lastid, 1);
    EXPECT_EQ(res->nfields, 0);
    dbresult_free(res);
    sql = vbuf_createbuf("SELECT s, n, d FROM t_rows ORDER BY id");
    res = dbh_fetch_sql(dbh, sql, 3);
    vbuf_destroy(sql);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->nrows, 2);
    EXPECT_EQ(res->nfields, 3);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(res->colnames, 1)), "n");
    dbrow_t *r1 = dbresult_fetchrow(res);
    dbrow_t *r2 = dbresult_fetchrow(res);
    EXPECT_EQ(dbresult_fetchrow(res), nullptr);
    EXPECT_STREQ(vbuf_tostring(dbrow_field(r1, 0)), "a");
    EXPECT_EQ(dbrow_int(r1, 1, -1), 7);
    EXPECT_DOUBLE_EQ(dbrow_double(r1, 2, -1), 1.5);
    // An SQL NULL and an empty string both read as a missing field.
    EXPECT_EQ(dbrow_field(r2, 0), nullptr);
    EXPECT_EQ(dbrow_field(r2, 1), nullptr);
    EXPECT_EQ(dbrow_int(r2, 1, -1), -1);
    EXPECT_EQ(dbrow_int64(r2, 1, -5), -5);
    EXPECT_DOUBLE_EQ(dbrow_double(r2, 2, -1), 0.0);
    EXPECT_EQ(dbresult_get_row(res, 1), r2);
    dbresult_free(res);
    dbh_release(dbh);
}

// A failing statement reaches the caller as a failure, never as an empty result.
TEST_F(MysqlTest, FailedStatementIsFailure) {
    dbprofile_t *p = make("fail", 2);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    vbuf_t *sql = vbuf_createbuf("SELECT * FROM no_such_table");
    int err = 0;
    EXPECT_EQ(db_exec(dbh, sql, 3, &err), -1);
    EXPECT_EQ(err, 1146);
    EXPECT_EQ(dbh_fetch_sql(dbh, sql, 3), nullptr);
    EXPECT_EQ(dbh_run_sql(dbh, sql), -1);
    EXPECT_EQ(db_run_sql(p, sql), -1);
    vbuf_destroy(sql);
    // The handle stays usable.
    EXPECT_EQ(run1(dbh, "SELECT 1"), "1");
    dbh_release(dbh);
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

Rows gathered(DBH *dbh, const char *text, int charcode) {
    vbuf_t *sql = vbuf_createbuf(text);
    dbresult_t *res = dbh_fetch_sql(dbh, sql, charcode);
    vbuf_destroy(sql);
    Rows rows;
    while (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        rows.emplace_back();
        for (int i = 0; i < res->nfields; i++) {
            vbuf_t *f = dbrow_field(row, i);
            if (f)
                rows.back().emplace_back(std::string(f->ptr, f->len));
            else
                rows.back().emplace_back();
        }
    }
    dbresult_free(res);
    return rows;
}

int streamed(DBH *dbh, const char *text, int charcode, Rows *rows) {
    vbuf_t *sql = vbuf_createbuf(text);
    auto add = [](void *arg, int nfields, const char *const *values, const int *lengths) {
        auto *out = static_cast<Rows *>(arg);
        out->emplace_back();
        for (int i = 0; i < nfields; i++)
            if (values[i])
                out->back().emplace_back(std::string(values[i], size_t(lengths[i])));
            else
                out->back().emplace_back();
    };
    int rc = dbh_stream_sql(dbh, sql, charcode, add, rows);
    vbuf_destroy(sql);
    return rc;
}

// Rows handed over as the server sends them are the rows of the gathered set, value for value
// (NULL and empty alike, letters beyond ASCII recoded to the caller's code); the handle is free
// for the next statement afterwards, and a failing statement hands over nothing.
TEST_F(MysqlTest, StreamedRowsAreTheGatheredRows) {
    dbprofile_t *p = make("stream", 1);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(run1(dbh, "DROP TABLE IF EXISTS t_stream"), "");
    EXPECT_EQ(run1(dbh,
                   "CREATE TABLE t_stream (id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                   "s VARCHAR(40), n INTEGER)"),
              "");
    std::string insert = "INSERT INTO t_stream (s, n) VALUES ";
    for (int i = 0; i < 3000; i++) {
        std::string s = i % 11 == 0  ? "NULL"
                        : i % 7 == 0 ? "''"
                        : i % 3 == 0 ? "'M\xC3\xBCller " + std::to_string(i) + "'"
                                     : "'row " + std::to_string(i) + "'";
        insert += (i ? ",(" : "(") + s + "," + (i % 5 ? std::to_string(i) : "NULL") + ")";
    }
    EXPECT_EQ(run1(dbh, insert), "");
    const char *select = "SELECT id, s, n FROM t_stream ORDER BY id";
    for (int charcode : {CHARCODE_UTF8, CHARCODE_LATIN1}) {
        Rows want = gathered(dbh, select, charcode), got;
        ASSERT_EQ(want.size(), 3000u);
        EXPECT_EQ(streamed(dbh, select, charcode, &got), 0);
        EXPECT_TRUE(got == want) << charcode;
        ASSERT_EQ(got.size(), 3000u);
        EXPECT_EQ(*got[3][1], charcode == CHARCODE_LATIN1 ? "M\xFCller 3" : "M\xC3\xBCller 3");
        EXPECT_FALSE(got[0][1].has_value());  // NULL
        EXPECT_FALSE(got[7][1].has_value());  // ''
        EXPECT_EQ(run1(dbh, "SELECT 1"), "1");
        // A driver without the streaming hook: the set is gathered and handed over row by row.
        db_func_stream_t hook = p->func_stream;
        p->func_stream = nullptr;
        Rows fallback;
        EXPECT_EQ(streamed(dbh, select, charcode, &fallback), 0);
        p->func_stream = hook;
        EXPECT_TRUE(fallback == want) << charcode;
    }
    Rows none;
    EXPECT_EQ(streamed(dbh, "SELECT * FROM no_such_table", CHARCODE_UTF8, &none), -1);
    EXPECT_EQ(streamed(dbh, "UPDATE t_stream SET n=1 WHERE id=1", CHARCODE_UTF8, &none), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(run1(dbh, "SELECT n FROM t_stream WHERE id=1"), "1");
    EXPECT_EQ(run1(dbh, "DROP TABLE t_stream"), "");
    dbh_release(dbh);
}

// Values with quotes, backslashes, NUL bytes, SQL comments and Latin-1 letters go into the
// table and come back unchanged; the text of the statement cannot be altered by them.
TEST_F(MysqlTest, HostileValuesRoundTrip) {
    dbprofile_t *p = make("quote", 1);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    vbuf_t *sql = vbuf_createbuf("DROP TABLE IF EXISTS t_quote");
    dbh_run_sql(dbh, sql);
    vbuf_destroy(sql);
    sql = vbuf_createbuf(
        "CREATE TABLE t_quote (id INTEGER, v VARBINARY(200), t VARCHAR(200)) "
        "CHARACTER SET utf8mb4");
    ASSERT_EQ(dbh_run_sql(dbh, sql), 0);
    vbuf_destroy(sql);
    const std::string values[] = {
        "it's",
        "back\\slash\\",
        std::string("nul\0byte", 8),
        "x'; DROP TABLE t_quote; --",
        "\\'); DELETE FROM t_quote; #",
        "\"double\" and `tick`",
        "caf\xe9 \xc3\xa9t\xe9",  // Latin-1 text that happens to hold a UTF-8 pair
        "\x1a\r\n\t",
    };
    int id = 0;
    for (const std::string &v : values) {
        vbuf_t *ins = vbuf_createbuf("INSERT INTO t_quote (id, t) VALUES (");
        vbuf_appendint(ins, ++id);
        vbuf_append(ins, ", ");
        db_appendstring2(dbh, ins, v.data(), static_cast<int>(v.size()));
        vbuf_append(ins, ")");
        EXPECT_EQ(dbh_run_sql(dbh, ins), 0) << vbuf_tostring(ins);
        vbuf_destroy(ins);
        vbuf_t *sel = vbuf_createbuf("SELECT t FROM t_quote WHERE t = ");
        db_appendstring2(dbh, sel, v.data(), static_cast<int>(v.size()));
        std::string sel_text(vbuf_tostring(sel), vbuf_length(sel));
        vbuf_destroy(sel);
        EXPECT_EQ(run1(dbh, sel_text), v) << id;
    }
    EXPECT_EQ(run1(dbh, "SELECT COUNT(*) FROM t_quote"), std::to_string(id));
    // Latin-1 text is stored as UTF-8 on the server.
    EXPECT_EQ(run1(dbh, "SELECT HEX(t) FROM t_quote WHERE id = 7", 32),
              "636166C3A920C383C2A974C3A9");
    // The generic quoting (without a driver) escapes the same characters.
    vbuf_t out;
    vbuf_init0(&out);
    db_appendstring2(nullptr, &out, "it's\\x", -1);
    EXPECT_STREQ(vbuf_tostring(&out), "'it\\'s\\\\x'");
    vbuf_freeptr(&out);
    dbh_release(dbh);
}

// Every handle is used by one thread at a time, and no more than INSTANCES exist.
TEST_F(MysqlTest, PoolLendsEachHandleToOneThread) {
    dbprofile_t *p = make("pool", 3);
    ASSERT_NE(p, nullptr);
    std::atomic<int> in_use[3] = {0, 0, 0};
    std::atomic<int> overlaps{0}, failures{0};
    std::mutex seen_lock;
    std::set<DBH *> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; i++) {
                DBH *dbh = dbh_fetch(p);
                if (!dbh) {
                    failures++;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(seen_lock);
                    seen.insert(dbh);
                }
                if (dbh->instance < 0 || dbh->instance > 2 || in_use[dbh->instance]++ != 0)
                    overlaps++;
                std::string expect = std::to_string(t * 100 + i);
                if (run1(dbh, "SELECT " + expect) != expect) failures++;
                if (dbh->instance >= 0 && dbh->instance <= 2) in_use[dbh->instance]--;
                dbh_release(dbh);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_LE(seen.size(), 3u);
    EXPECT_EQ(pool_size(p->dbhs), static_cast<int>(seen.size()));
}

// A handle whose server went away and came back reconnects inside the statement.
TEST_F(MysqlTest, ReconnectsAfterServerRestart) {
    dbprofile_t *p = make("restart", 1);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_EQ(run1(dbh, "SELECT 1"), "1");
    time_t before = dbh->opened_at;
    ASSERT_TRUE(kuvtest::mariadb_restart());
    kuvtest::LogCapture log;
    EXPECT_EQ(run1(dbh, "SELECT 2"), "2");
    EXPECT_TRUE(log.contains("Database reopened."));
    EXPECT_GE(dbh->opened_at, before);
    dbh_release(dbh);
}

// A reload flag closes and reopens the connection before the next statement.
TEST_F(MysqlTest, ReloadFlagReopens) {
    dbprofile_t *p = make("reload", 1);
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    std::string id1 = run1(dbh, "SELECT CONNECTION_ID()");
    dbh_release(dbh);
    dbprofile_config_t cfg{};
    cfg.type = "MYSQL";
    cfg.instances = 1;
    cfg.host = "localhost";
    cfg.dbname = "kuvtest";
    cfg.username = "root";
    cfg.socket = socket_.c_str();
    db_reload_one_config("reload", &cfg);
    dbh = dbh_fetch(p);
    std::string id2 = run1(dbh, "SELECT CONNECTION_ID()");
    EXPECT_NE(id1, id2);
    EXPECT_EQ(dbh->flags & DBH_FLAG_RELOAD, 0);
    dbh_release(dbh);
}

// A profile that cannot be reached is lent in state ERROR; a statement on it waits the
// panic time and then ends the process with status 1.
TEST_F(MysqlTest, UnreachableProfilePanics) {
    std::string bad = dir_.file("none.sock");
    dbprofile_t *p = make("gone", 1, bad.c_str());
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    // A statement first tries to reopen and fails without waiting.
    vbuf_t *sql = vbuf_createbuf("SELECT 1");
    EXPECT_EQ(db_exec(dbh, sql, 3, nullptr), -1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            db_mysql_panic_secs = 1;
            dbh->state = DB_STATE_BOUND;  // as after an earlier good open
            db_exec(dbh, sql, 3, nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    vbuf_destroy(sql);
    dbh_release(dbh);
}

std::atomic<int> panics{0};
std::string panicked_profile;
void count_panic(const char *profile) {
    panicked_profile = profile;
    panics++;
}

// With a handler (the daemon's orderly stop) the process is not ended where the statement
// waited: the statement fails, the handler hears of it once, and every later statement on the
// profile, on any handle, fails without waiting again.
TEST_F(MysqlTest, UnreachableProfileGivenUpCallsTheHandlerOnceAndFailsLaterStatements) {
    std::string bad = dir_.file("none.sock");
    dbprofile_t *p = make("gone", 2, bad.c_str());
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    DBH *other = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    ASSERT_NE(other, nullptr);
    panics = 0;
    db_mysql_set_panic(count_panic);
    const int saved_secs = db_mysql_panic_secs;
    db_mysql_panic_secs = 1;
    kuvtest::LogCapture log;
    vbuf_t *sql = vbuf_createbuf("SELECT 1");
    dbh->state = DB_STATE_BOUND;  // as after an earlier good open
    EXPECT_EQ(db_exec(dbh, sql, 3, nullptr), -1);
    EXPECT_EQ(panics.load(), 1);
    EXPECT_EQ(panicked_profile, "gone");
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    EXPECT_TRUE(log.contains("DB profile gone can't be reopened. Panic exit.\n"));
    // Another handle whose connection is lost: one try, no second wait and no second call.
    db_mysql_panic_secs = 3600;
    other->state = DB_STATE_BOUND;
    EXPECT_EQ(db_exec(other, sql, 3, nullptr), -1);
    EXPECT_EQ(db_exec(dbh, sql, 3, nullptr), -1);
    EXPECT_EQ(panics.load(), 1);
    db_mysql_set_panic(nullptr);
    db_mysql_panic_secs = saved_secs;
    vbuf_destroy(sql);
    dbh_release(other);
    dbh_release(dbh);
}

// A borrower that asked for no wait gets its failure after one try, however long the panic
// time, and the handle given back waits again for its next borrower.
TEST_F(MysqlTest, NoWaitHandleFailsAtOnceOnALostConnection) {
    std::string bad = dir_.file("none.sock");
    dbprofile_t *p = make("away", 1, bad.c_str());
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    panics = 0;
    db_mysql_set_panic(count_panic);
    const int saved_secs = db_mysql_panic_secs;
    db_mysql_panic_secs = 0;  // a wait would give up on the profile at once
    dbh_set_nowait(dbh, 1);
    vbuf_t *sql = vbuf_createbuf("SELECT 1");
    dbh->state = DB_STATE_BOUND;
    int err = 0;
    EXPECT_EQ(db_exec(dbh, sql, 3, &err), -1);
    EXPECT_NE(err, 0);
    EXPECT_EQ(dbh->state, DB_STATE_ERROR);
    EXPECT_EQ(panics.load(), 0);
    EXPECT_EQ(p->given_up, 0);
    dbh_release(dbh);
    dbh = dbh_fetch(p);
    EXPECT_EQ(dbh->flags & DBH_FLAG_NOWAIT, 0);
    db_mysql_set_panic(nullptr);
    db_mysql_panic_secs = saved_secs;
    vbuf_destroy(sql);
    dbh_release(dbh);
}

// Passwords never reach a log line; statements and rows are written at DEBUG only.
TEST_F(MysqlTest, LogsNoSecrets) {
    dbprofile_t *root = make("root", 1);
    ASSERT_NE(root, nullptr);
    kuvtest::LogCapture log;
    log_setlevels_values(0, XLOG_DEBUG2, -1, -1, -1);
    DBH *rh = dbh_fetch(root);
    EXPECT_EQ(run1(rh,
                   "CREATE USER IF NOT EXISTS 'kuvpw'@'localhost' IDENTIFIED BY "
                   "'Sup3rSecret'"),
              "");
    EXPECT_EQ(run1(rh, "GRANT ALL ON kuvtest.* TO 'kuvpw'@'localhost'"), "");
    dbh_release(rh);
    log_setlevels_values(0, XLOG_DEBUG2, -1, -1, -1);
    dbprofile_config_t cfg{};
    cfg.type = "MYSQL";
    cfg.instances = 1;
    cfg.host = "localhost";
    cfg.dbname = "kuvtest";
    cfg.username = "kuvpw";
    cfg.password = "Sup3rSecret";
    cfg.socket = socket_.c_str();
    ASSERT_EQ(db_createone_config("secret", &cfg), 0);
    dbprofile_t *p = db_findprofile("secret");
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_EQ(dbh->state, DB_STATE_BOUND);
    EXPECT_EQ(run1(dbh, "SELECT 'Sup3rSecret' AS password, 'visible' AS other"), "Sup3rSecret");
    EXPECT_EQ(run1(dbh, "SELECT 1 FROM (SELECT 'a' AS password) AS t WHERE password='hunter22'"),
              "");
    dbh_release(dbh);
    bool saw_statement = false, saw_row = false;
    for (const auto &l : log.lines()) {
        EXPECT_EQ(l.text.find("Sup3rSecret"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("hunter22"), std::string::npos) << l.text;
        if (XLOG_FACILITY(l.flags) == XLOG_FAC_DB) {
            EXPECT_EQ(XLOG_LEVEL(l.flags), XLOG_DEBUG);
            if (l.name == "secret" && l.msg.find("(secret,0) SELECT") == 0) saw_statement = true;
            if (l.msg.find("\"other\": \"visible\"") != std::string::npos) saw_row = true;
        }
    }
    EXPECT_TRUE(saw_statement);
    EXPECT_TRUE(saw_row);
    // At the default level nothing goes to the profile's log.
    log.clear();
    log_setlevels_values(0, XLOG_WARNING, -1, -1, -1);
    dbh = dbh_fetch(p);
    run1(dbh, "SELECT 1");
    dbh_release(dbh);
    for (const auto &l : log.lines()) EXPECT_NE(XLOG_FACILITY(l.flags), XLOG_FAC_DB) << l.text;
}

}  // namespace
