// Round trips through a database profile (pooled handle, logging checks, quoting, result rows
// converted to the caller's code) against the same statements through MariaDB Connector/C
// directly, on one private server started for the run (or the one KUV_TEST_MYSQL_DIR names).
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "mariadb.h"
#include "ratio.h"
#include "foundation/vbufenc.h"
#include "stores/mysql.h"

namespace {

// Compares select and insert statements sent through a database profile with the same statements
// sent straight through the client library. main() starts the server, opens the direct connection,
// creates the tables and sets up the profile before any benchmark runs, because the benchmarks use
// these globals without checking them. Selects read bench_t and inserts go to bench_i, so the
// growing insert table does not change what the selects read.
std::string server_dir;
kuvbench::MariaDb mariadb;
dbprofile_t *profile = nullptr;
MYSQL *direct = nullptr;

bool start_server() {
    if (!mariadb.start()) return false;
    server_dir = mariadb.dir;
    return true;
}

void stop_server() {
    mariadb.stop();
}

// Runs one statement and aborts on an error, so a failing statement is never timed as a fast one.
// rows must be true for a statement that returns a result set: the set has to be read before the
// connection accepts the next statement.
void direct_query(const char *sql, bool rows) {
    if (mysql_real_query(direct, sql, strlen(sql)) != 0) abort();
    if (!rows) return;
    MYSQL_RES *rs = mysql_store_result(direct);
    while (MYSQL_ROW row = mysql_fetch_row(rs)) benchmark::DoNotOptimize(row);
    mysql_free_result(rs);
}

void BM_direct_select(benchmark::State &state) {
    for (auto _ : state) direct_query("SELECT id, v FROM bench_t WHERE id = 1", true);
}

void BM_profile_select(benchmark::State &state) {
    vbuf_t *sql = vbuf_createbuf("SELECT id, v FROM bench_t WHERE id = 1");
    for (auto _ : state) {
        // The handle is fetched and released in every iteration so that the cost of the pool is
        // part of the measurement. The result is freed before its handle goes back.
        DBH *dbh = dbh_fetch(profile);
        dbresult_t *res = dbh_fetch_sql(dbh, sql, 32);
        benchmark::DoNotOptimize(dbresult_fetchrow(res));
        dbresult_free(res);
        dbh_release(dbh);
    }
    vbuf_destroy(sql);
}

void BM_direct_insert(benchmark::State &state) {
    char buf[128];
    for (auto _ : state) {
        char esc[64];
        // Escaping is timed because the profile side quotes its value in the loop too. The worst
        // case needs 2 * 4 + 1 = 9 bytes of esc.
        mysql_real_escape_string(direct, esc, "it's", 4);
        snprintf(buf, sizeof buf, "INSERT INTO bench_i (v) VALUES ('%s')", esc);
        direct_query(buf, false);
    }
}

void BM_profile_insert(benchmark::State &state) {
    vbuf_t sql;
    vbuf_init0(&sql);
    for (auto _ : state) {
        DBH *dbh = dbh_fetch(profile);
        vbuf_init(&sql);
        vbuf_append(&sql, "INSERT INTO ");
        db_appendtablename(&sql, "bench_i");
        vbuf_append(&sql, " (v) VALUES (");
        // Takes the handle, so the statement can only be built after dbh_fetch(). The text around
        // the value has no quotes, unlike the direct statement, so they must come from this call.
        db_appendstring(dbh, &sql, "it's");
        vbuf_append(&sql, ")");
        if (dbh_run_sql(dbh, &sql) != 0) abort();
        dbh_release(dbh);
    }
    vbuf_freeptr(&sql);
}

BENCHMARK(BM_direct_select);
BENCHMARK(BM_profile_select);
BENCHMARK(BM_direct_insert);
BENCHMARK(BM_profile_insert);

}  // namespace

int main(int argc, char **argv) {
    // A machine without a usable server ends with 0, so the benchmark counts as skipped; a failed
    // connection to a started server returns 1.
    if (!start_server()) {
        fprintf(stderr, "bench_db: no MariaDB server could be started\n");
        stop_server();
        return 0;
    }
    std::string sock = server_dir + "/mysqld.sock";
    direct = mysql_init(nullptr);
    if (!mysql_real_connect(direct, nullptr, "root", nullptr, "kuvtest", 0, sock.c_str(), 0)) {
        fprintf(stderr, "bench_db: %s\n", mysql_error(direct));
        stop_server();
        return 1;
    }
    mysql_set_character_set(direct, "utf8");
    // A server directory that is used again may still hold these tables, and the plain CREATE
    // statements below would then fail and abort.
    direct_query("DROP TABLE IF EXISTS bench_t", false);
    direct_query("DROP TABLE IF EXISTS bench_i", false);
    direct_query("CREATE TABLE bench_t (id INTEGER PRIMARY KEY, v VARCHAR(40))", false);
    direct_query("CREATE TABLE bench_i (id INTEGER AUTO_INCREMENT PRIMARY KEY, v VARCHAR(40))",
                 false);
    direct_query("INSERT INTO bench_t VALUES (1, 'one'), (2, 'two')", false);
    // The MYSQL type is registered before the profile that names it is created, and the profile is
    // looked up only after that.
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    db_createall_config("");
    dbprofile_config_t cfg{};
    cfg.type = "MYSQL";
    cfg.instances = 1;
    cfg.host = "localhost";
    cfg.dbname = "kuvtest";
    cfg.username = "root";
    cfg.socket = sock.c_str();
    db_createone_config("bench", &cfg);
    profile = db_findprofile("bench");
    int rc = kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_profile_select", "BM_direct_select"}, {"BM_profile_insert", "BM_direct_insert"}});
    // The direct connection and the profile are closed while the server is still running; it is
    // stopped last.
    mysql_close(direct);
    db_destroy();
    db_clear_registrars();
    stop_server();
    return rc;
}
