// The SQL route log per message (the insert of its routelog, messageoption and messagebody
// rows at enqueue, then the update at completion) against the same statements sent straight
// through MariaDB Connector/C, on one private server started for the run (or the one
// KUV_TEST_MYSQL_DIR names). Target: within 1.5x.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include "mariadb.h"
#include "connectors/routelog.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "services/kuvd.h"
#include "stores/mysql.h"

namespace {

std::string server_dir;
kuvbench::MariaDb mariadb;
// Opened in main before create_tables runs; the raw statements go out over it, and esc needs it
// too, since escaping depends on the connection's character set.
MYSQL *direct = nullptr;
// Shared by both benchmarks and raised before each use, so the first message gets 1000001 and no
// id repeats, though both sides insert into the same rlb_ tables.
long next_id = 1000000;

bool start_server() {
    if (!mariadb.start()) return false;
    server_dir = mariadb.dir;
    return true;
}

void stop_server() {
    mariadb.stop();
}

// Aborts on an error, so a rejected statement can't be timed as a fast one. Only for statements
// that return no rows: a result set would have to be fetched before the next query.
void direct_query(const std::string &sql) {
    if (mysql_real_query(direct, sql.data(), sql.size()) != 0) abort();
}

// The route-log tables of the schema file under the prefix rlb_.
void create_tables() {
    // Dropped first because CREATE TABLE IF NOT EXISTS would keep a table, with its rows, left on
    // a server that outlives the run.
    for (const char *t : {"routelog", "messagebody", "messageoption"})
        direct_query(std::string("DROP TABLE IF EXISTS rlb_") + t);
    std::ifstream in(std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql");
    std::string line, stmt;
    while (std::getline(in, line)) {
        if (line.rfind("--", 0) == 0) continue;
        stmt += line + "\n";
        // A statement may span lines; it is complete once a line ends in a semicolon.
        if (line.empty() || line.back() != ';') continue;
        for (const char *t : {"routelog", "messagebody", "messageoption"}) {
            // The trailing " (" makes the whole name match, so a table whose name merely starts
            // with "routelog" is not taken.
            size_t at = stmt.find(std::string("CREATE TABLE IF NOT EXISTS ") + t + " (");
            if (at != std::string::npos) {
                // "CREATE TABLE IF NOT EXISTS " is 27 characters long, so the prefix lands right
                // before the table name: routelog becomes rlb_routelog.
                stmt.insert(at + 27, "rlb_");
                // The two pops take off the newline added above and then the semicolon.
                stmt.pop_back();
                stmt.pop_back();
                direct_query(stmt);
            }
        }
        stmt.clear();
    }
}

// The caller owns the returned entry and releases it with qe_free0.
QE *message(const std::string &id) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    qe_option_replace(qe, QRP_KEY_MESSAGE, "hi there");
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
    qe_option_replace(qe, QRP_KEY_CONNECTOR, "in");
    qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
    qe_option_replaceint(qe, QRP_KEY_MSGCLASS, 1);
    return qe;
}

void BM_routelog(benchmark::State &state) {
    for (auto _ : state) {
        QE *qe = message(std::to_string(++next_id));
        routelog_add(qe, QRP_STATUS_QUEUED, "out", 1, 1);
        qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 1);
        routelog_update(qe, QRP_STATUS_DELIVERED, "out", 1, 1);
        qe_free0(qe);
    }
}

std::string esc(const char *s) {
    // Escaping can double every byte and adds a terminating NUL: "in" gets 5 bytes of room, 2 are
    // written, and the resize cuts the string to those 2 before the quotes go on.
    std::string out(strlen(s) * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(direct, out.data(), s, strlen(s)));
    return "'" + out + "'";
}

// The statements the route log sends for the same message, built by hand.
void BM_direct(benchmark::State &state) {
    for (auto _ : state) {
        // Built here as well, so that the cost of making and freeing the entry weighs on both
        // sides of the ratio.
        QE *qe = message(std::to_string(++next_id));
        std::string id = esc(qe_id_s(qe));
        direct_query(
            "INSERT INTO rlb_routelog (msgid, status, sourceaddr, destaddr, msgtype, "
            "charcode, inconnector, starttime, startsecs, startmsecs, username, "
            "outconnector) VALUES (" +
            id + ", 8, " + esc("123") + ", " + esc("4670123456") + ", 1, 1, " + esc("in") +
            ", '2026-12-14 08:00:00', 1765699200, 0, " + esc("alice") + ", " + esc("out") + ")");
        direct_query("INSERT INTO rlb_messageoption (id, optionkey, data) VALUES (" + id +
                     ", 27, '1')");
        direct_query("INSERT INTO rlb_messagebody (id, data) VALUES (" + id +
                     ", '6869207468657265')");
        direct_query("UPDATE rlb_routelog SET status=1, outconnector=" + esc("out") +
                     ", npdus=1, endtime='2026-12-14 08:00:01', endsecs=1765699201, "
                     "endmsecs=0 WHERE msgid=" +
                     id);
        qe_free0(qe);
    }
}

BENCHMARK(BM_routelog);
BENCHMARK(BM_direct);

}  // namespace

int main(int argc, char **argv) {
    if (!start_server()) {
        fprintf(stderr, "bench_routelog: no MariaDB server could be started\n");
        stop_server();
        // Exit status 0, so a machine without a server skips the benchmark instead of failing the
        // run.
        return 0;
    }
    // Must outlive the profile setup below, because cfg.socket points into this string.
    std::string sock = server_dir + "/mysqld.sock";
    qrp_init_options();
    direct = mysql_init(nullptr);
    if (!mysql_real_connect(direct, nullptr, "root", nullptr, "kuvtest", 0, sock.c_str(), 0)) {
        fprintf(stderr, "bench_routelog: %s\n", mysql_error(direct));
        stop_server();
        return 1;
    }
    // Set through the API rather than by a SET NAMES query, so that mysql_real_escape_string
    // learns of the character set too.
    mysql_set_character_set(direct, "utf8");
    create_tables();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    // The same prefix that create_tables puts before the table names.
    db_createall_config("rlb_");
    dbprofile_config_t cfg{};
    cfg.type = "MYSQL";
    cfg.instances = 1;
    cfg.host = "localhost";
    cfg.dbname = "kuvtest";
    cfg.username = "root";
    cfg.socket = sock.c_str();
    db_createone_config("global", &cfg);
    globalprofile = db_findprofile("global");
    globalprofile_schema = 47;
    routelogdb = 1;
    routelog_maxsize = 100;
    // The result is held until the connection, the profiles and the server have been taken down,
    // in that order.
    int rc = kuvbench::run_with_ratios(argc, argv, {{"BM_routelog", "BM_direct"}});
    globalprofile = nullptr;
    mysql_close(direct);
    db_destroy();
    db_clear_registrars();
    stop_server();
    return rc;
}
