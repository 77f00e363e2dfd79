// A login on a USERDB connector (account loaded from its row, password compared, attempt
// written back, session taken and given back) against its SELECT and UPDATE sent through
// MariaDB Connector/C directly, on one private server started for the run (or the one
// KUV_TEST_MYSQL_DIR names).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "mariadb.h"
#include "ratio.h"
#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "services/access.h"
#include "stores/mysql.h"

namespace {

// Compares a complete login through the engine with the two SQL statements behind it, both against
// the same MariaDB server. main starts the server, creates the tables with one account, opens a
// direct client connection and sets up the engine's own database profile on the same socket. It
// then wires an incoming connector and child by hand, since no real client connects. The
// benchmarks work on these globals, so all of this must be done before run_with_ratios is called.
std::string server_dir;
kuvbench::MariaDb mariadb;
MYSQL *direct = nullptr;
connector_t conn{};
connectorchild_t cc{};

bool start_server() {
    if (!mariadb.start()) return false;
    server_dir = mariadb.dir;
    return true;
}

// Called ahead of each return in main, also when the start itself failed.
void stop_server() {
    mariadb.stop();
}

// rows tells whether the statement yields a result set. Such a result has to be fetched and freed
// before the connection accepts the next statement. A failing statement aborts the program, so no
// time is reported for work that was not done.
void direct_query(const char *sql, bool rows) {
    if (mysql_real_query(direct, sql, strlen(sql)) != 0) abort();
    if (!rows) return;
    MYSQL_RES *rs = mysql_store_result(direct);
    while (MYSQL_ROW row = mysql_fetch_row(rs)) benchmark::DoNotOptimize(row);
    mysql_free_result(rs);
}

// The same two statements a login sends, with the name quoted by the client library.
void BM_direct_login_sql(benchmark::State &state) {
    // Escaping can need twice the length plus one byte: 11 for the name and 19 for the address,
    // both well within 64.
    char esc[64], sql[1400];
    for (auto _ : state) {
        mysql_real_escape_string(direct, esc, "alice", 5);
        // The join returns one row per matching access entry; alice has a single one, for
        // connector 'in', so one row comes back.
        snprintf(sql, sizeof sql,
                 "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup, u.routing, "
                 "u.clientconfig , u.md5password, u.creditssenddec, u.charges, "
                 "u.charge_balance>0, u.mode, u.cert_fingerprint, u.min_vp, u.max_vp, "
                 "u.dlr_delay, u.expires_at < NOW() as expired, u.crypt_password, "
                 "u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr,u.throughput,"
                 "u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins, u.valid_sources, "
                 "u.throttle, ua.ipaddress, ua.ipwidth, ua.ipstr FROM kuvuser u, kuvuseraccess "
                 "ua WHERE u.username='%s' AND u.userid=ua.userid  AND ( ua.connector='in' OR "
                 "ua.connector='*' )",
                 esc);
        direct_query(sql, true);
        mysql_real_escape_string(direct, esc, "127.0.0.2", 9);
        // userid 1 is alice: she is the first row inserted into a newly created table with
        // AUTO_INCREMENT.
        snprintf(sql, sizeof sql,
                 "UPDATE kuvuser SET lastlogin='2026-01-01 00:00:00', lastipstr='%s', "
                 "failedlogins=0 WHERE userid=1",
                 esc);
        direct_query(sql, false);
    }
}

void BM_userdb_login(benchmark::State &state) {
    for (auto _ : state) {
        // Anything but 0 is a refused login and ends the program. The logout belongs to the
        // measured cycle and lets the next iteration start without a session.
        if (accessuser_login2(&cc, "alice", "secret", nullptr, ACCESS_LOGIN_NOLOG, nullptr) != 0)
            abort();
        connector_logout(&cc);
    }
}

BENCHMARK(BM_direct_login_sql);
BENCHMARK(BM_userdb_login);

}  // namespace

int main(int argc, char **argv) {
    if (!start_server()) {
        fprintf(stderr, "bench_userdb: no MariaDB server could be started\n");
        stop_server();
        // Without a server the program still exits with 0, so a machine that lacks MariaDB does
        // not count as a failure; a server that starts but refuses the connection below gives 1.
        return 0;
    }
    std::string sock = server_dir + "/mysqld.sock";
    direct = mysql_init(nullptr);
    if (!mysql_real_connect(direct, nullptr, "root", nullptr, "kuvtest", 0, sock.c_str(), 0)) {
        fprintf(stderr, "bench_userdb: %s\n", mysql_error(direct));
        stop_server();
        return 1;
    }
    // A server named by KUV_TEST_MYSQL_DIR may still hold the tables of an earlier run, and CREATE
    // TABLE would then fail and abort.
    direct_query("DROP TABLE IF EXISTS kuvuser", false);
    direct_query("DROP TABLE IF EXISTS kuvuseraccess", false);
    // Every column named in the SELECT and UPDATE of BM_direct_login_sql has to exist here, or
    // direct_query aborts.
    direct_query(
        "CREATE TABLE kuvuser (userid INTEGER NOT NULL AUTO_INCREMENT, username VARCHAR(64), "
        "password VARCHAR(20), md5password CHAR(32), crypt_password VARCHAR(255), creditssend "
        "INTEGER, creditssenddec INTEGER, charge_balance NUMERIC(13,4), usergroup VARCHAR(20), "
        "route VARCHAR(80), routedlr VARCHAR(80), routesat VARCHAR(80), routing VARCHAR(255), "
        "clientconfig VARCHAR(255), satpoolcreate VARCHAR(80), forcesourceaddr VARCHAR(64), "
        "charges VARCHAR(255), mode VARCHAR(64), cert_fingerprint VARCHAR(40), throughput "
        "INTEGER, maxsessions INTEGER, idletimeout INTEGER, lockeduntil VARCHAR(20), "
        "failedlogins INTEGER, lastlogin DATETIME, lastfailedlogin DATETIME, lastipstr "
        "VARCHAR(80), min_vp INTEGER, max_vp INTEGER, dlr_delay DECIMAL(4,3), expires_at "
        "DATETIME, valid_sources VARCHAR(255), throttle VARCHAR(255), PRIMARY KEY(userid), "
        "UNIQUE INDEX (username))",
        false);
    direct_query(
        "CREATE TABLE kuvuseraccess (id INTEGER NOT NULL AUTO_INCREMENT, userid INTEGER, "
        "connector VARCHAR(255), ipaddress INTEGER UNSIGNED, ipwidth INTEGER, ipstr VARCHAR(80), "
        "PRIMARY KEY(id), INDEX (userid))",
        false);
    // The columns left out are NULL. For expires_at this makes the comparison with NOW() NULL as
    // well, not true, so the account does not read as expired.
    direct_query(
        "INSERT INTO kuvuser (username, password, route) VALUES ('alice', 'secret', "
        "'out')",
        false);
    direct_query(
        "INSERT INTO kuvuseraccess (userid, connector, ipaddress, ipwidth) VALUES "
        "(1, 'in', INET_ATON('127.0.0.0'), 24)",
        false);
    // The driver is registered before the profile is created, because the profile refers to it by
    // the type name "MYSQL".
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    db_createall_config("");
    dbprofile_config_t cfg{};
    cfg.type = "MYSQL";
    // A single instance, matching the one connection the direct statements use.
    cfg.instances = 1;
    cfg.host = "localhost";
    cfg.dbname = "kuvtest";
    cfg.username = "root";
    cfg.socket = sock.c_str();
    db_createone_config("users", &cfg);

    // The name has to equal the connector column of the access row, 'in', for the account to be
    // found on this connector.
    conn.name = xstrdup("in");
    conn.type = CONNECTOR_TYPE_INCOMING;
    conn.flaglock = mutex_create();
    cc.connector = &conn;
    cc.nameno = xstrdup("(in,0)");
    cc.userlock = mutex_create();
    cc.remoteip = xstrdup("127.0.0.2");
    cc.remoteport = xstrdup("40000");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &sin.sin_addr);
    vbuf_init0(&cc.remoteaddr.name);
    // The peer address is held twice, as text in remoteip and in binary form here; both must name
    // the same host.
    ipaddr_set(&cc.remoteaddr, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    connector_set_userdb(&conn, "users");

    int rc = kuvbench::run_with_ratios(argc, argv, {{"BM_userdb_login", "BM_direct_login_sql"}});
    connector_logout(&cc);
    // Teardown runs from the users of the database to its provider: connector, direct connection,
    // engine profiles and, last, the server they all talk to.
    access_connector_free(&conn);
    mysql_close(direct);
    db_destroy();
    db_clear_registrars();
    stop_server();
    return rc;
}
