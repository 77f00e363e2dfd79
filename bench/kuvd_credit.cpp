// The SMPP road through kuvd for a charged database user against a users-file user: an npm
// smpp client submits 5,000 messages (window 100) to an INCOMING SMPP connector, routed to an
// OUTGOING one and an npm fake SMSC; the time runs from the first submit to the last
// submit_sm_resp. The baseline is the same road with the account in a users file. The
// database user (a balance, DEFAULT_CHARGE 0.01, on a private MariaDB server or the one
// KUV_TEST_MYSQL_DIR names) is checked and charged for every message: with CACHE_USER_READS
// and BATCH_USER_UPDATES (the target is a rate of 0.8 of the baseline's or more), and without
// them (reported).
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mariadb.h"
#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

constexpr int kMessages = 5000;
// Used for the client's window and for the pending limits in the connector settings, so that
// neither side is held to a smaller window than the other.
constexpr int kWindow = 100;

std::string server_dir;
kuvbench::MariaDb mariadb;
// The benchmark's own connection for making and dropping the tables. Null means that no usable
// database exists, and road then skips the database variants.
MYSQL *direct = nullptr;

bool start_server() {
    if (!mariadb.start()) return false;
    server_dir = mariadb.dir;
    return true;
}

void stop_server() {
    mariadb.stop();
}

bool query(const std::string &sql) {
    if (mysql_real_query(direct, sql.c_str(), sql.size()) != 0) {
        fprintf(stderr, "bench_kuvd_credit: %s: %s\n", sql.c_str(), mysql_error(direct));
        return false;
    }
    // A result set has to be fetched and freed before the connection takes its next statement; for
    // statements without one mysql_store_result gives null.
    if (MYSQL_RES *rs = mysql_store_result(direct)) mysql_free_result(rs);
    return true;
}

// The two user tables of the project's schema, prefixed bc_, and alice with a balance.
bool make_tables() {
    // A schema file that cannot be read leaves the text empty, and the search below then fails.
    std::ifstream in(std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *t : {"kuvuser", "kuvuseraccess"}) {
        // A server that outlives the run may still hold tables of an earlier one, with a balance
        // already charged.
        if (!query(std::string("DROP TABLE IF EXISTS bc_") + t)) return false;
        // The trailing " (" keeps the search for kuvuser from stopping at kuvuseraccess.
        std::string head = std::string("CREATE TABLE IF NOT EXISTS ") + t + " (";
        size_t at = text.find(head);
        if (at == std::string::npos) return false;
        // The statement ends at the first semicolon, so the table definitions in the schema must
        // not contain one in a comment or a default.
        std::string stmt = text.substr(at, text.find(';', at) - at);
        // 27 is the length of "CREATE TABLE IF NOT EXISTS ", so the prefix lands right before the
        // table name: kuvuser becomes bc_kuvuser.
        stmt.insert(27, "bc_");
        if (!query(stmt)) return false;
    }
    return query(
               "INSERT INTO bc_kuvuser (username, password, route, charge_balance) VALUES "
               "('alice', 'secret', 'out', 1000000)") &&
           query(
               "INSERT INTO bc_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT "
               "userid, '*', INET_ATON('127.0.0.1'), 32 FROM bc_kuvuser");
}

// The milliseconds one client took for the messages, or -1.
double client_ms(int port, const char *user, const char *password) {
    kuvtest::NodePeer client("smpp-bench.js",
                             {"client", std::to_string(port), std::to_string(kMessages),
                              std::to_string(kWindow), user, password});
    std::string line;
    // The client reports once, in a line holding "done"; that line carries both the failure count
    // and the time.
    if (!client.until("\"done\"", line, 300000)) return -1;
    client.wait(10000);
    // A single failed message voids the run, as its time would not stand for the full count.
    if (kuvtest::json_field(line, "failed") != "0") return -1;
    // The time is the client's own measurement, so starting the node process does not count.
    return std::atof(kuvtest::json_field(line, "ms").c_str());
}

// Runs one variant from start to end: fake SMSC, then kuvd, then the client. The flags reach the
// configuration just for a database user.
void road(benchmark::State &state, bool database, const std::string &flags) {
    if (!kuvtest::NodePeer::missing().empty()) {
        state.SkipWithError("node or the npm smpp package is missing");
        return;
    }
    if (database && !direct) {
        state.SkipWithError("no MariaDB server");
        return;
    }
    // The SMSC has to be listening before kuvd is configured, because its "listening" line holds
    // the port that goes into the stand below.
    kuvtest::NodePeer smsc("smpp-bench.js", {"server"});
    std::string line;
    if (!smsc.until("listening", line, 15000)) {
        state.SkipWithError("the SMSC did not start");
        return;
    }
    std::string window = "OPS_MAXPENDING=" + std::to_string(kWindow) +
                         "\nOPS_MAXOUTSTANDING=" + std::to_string(kWindow) + "\n";
    std::string general =
        "IDWINDOW=1000\nDLR_DELAY=0\nLOGLEVEL=WARNING\n"
        "CONNECTOR_LOGLEVEL=WARNING\n";
    // The prefix matches the bc_ tables of make_tables, and the socket is that of the server main
    // connected to.
    if (database)
        general +=
            "TABLE_PREFIX=bc_\nDEFAULT_CHARGE=0.01\nDB users <\nTYPE=MYSQL\n"
            "HOST=localhost\nSOCKET=" +
            server_dir + "/mysqld.sock\nDBNAME=kuvtest\nUSERNAME=root\n>\n";
    // Gives each process and variant its own key: the low 16 bits of the pid sit above the
    // benchmark's argument. Pid 0x1234 with argument 2 gives 0x6b123402. The top byte stays below
    // 0x80, so the int is positive.
    int key = 0x6b000000 | ((getpid() & 0xffff) << 8) | int(state.range(0) & 0xff);
    kuvtest::KuvdStand kuvd(key, std::atoi(kuvtest::json_field(line, "port").c_str()),
                            database ? "" : "alice secret ROUTE=out\n", general,
                            window + (database ? "USERDB_FORCE=users\n" + flags : ""), window);
    if (!kuvd.start()) {
        state.SkipWithError("kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double ms = client_ms(kuvd.in_port(), "alice", "secret");
        if (ms < 0) {
            state.SkipWithError("the client did not finish");
            break;
        }
        // The client reports milliseconds and the library takes seconds.
        state.SetIterationTime(ms / 1000.0);
    }
    kuvd.stop();
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_road_file_user(benchmark::State &state) {
    road(state, false, "");
}
void BM_road_db_user_cached_batched(benchmark::State &state) {
    road(state, true, "CACHE_USER_READS=1\nBATCH_USER_UPDATES=1\n");
}
void BM_road_db_user_plain(benchmark::State &state) {
    road(state, true, "");
}

// The arguments 1, 2 and 3 do not change the load; they keep the keys in road apart. UseManualTime
// is needed for the client's time to be used in place of the loop's own.
BENCHMARK(BM_road_file_user)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_road_db_user_cached_batched)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_road_db_user_plain)
    ->Arg(3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Prints as usual and also keeps each time for the ratios in main. The key is the bare function
// name, without the argument and iteration suffixes. A skipped benchmark leaves no entry.
class TimeReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (!r.error_occurred) times[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Without a server or its tables the program goes on: direct stays null and the users-file
    // variant still runs.
    if (start_server()) {
        std::string sock = server_dir + "/mysqld.sock";
        direct = mysql_init(nullptr);
        if (!mysql_real_connect(direct, nullptr, "root", nullptr, "kuvtest", 0, sock.c_str(), 0) ||
            !make_tables()) {
            // The message has to be read before mysql_close frees the handle.
            fprintf(stderr, "bench_kuvd_credit: %s\n", mysql_error(direct));
            mysql_close(direct);
            direct = nullptr;
        }
    }
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *base = "BM_road_file_user";
    std::printf(
        "\nrates against the users-file user (time of baseline / time of candidate, "
        "same run):\n");
    for (const char *cand : {"BM_road_db_user_cached_batched", "BM_road_db_user_plain"}) {
        auto c = reporter.times.find(cand), b = reporter.times.find(base);
        // All variants send the same number of messages, so the inverse ratio of times is the
        // ratio of rates: 1000 ms for the baseline and 1250 ms for the candidate print 0.80. A
        // variant that was skipped gets no line.
        if (c != reporter.times.end() && b != reporter.times.end() && c->second > 0)
            std::printf("  %-32s %6.2f%s\n", cand, b->second / c->second,
                        std::strcmp(cand, "BM_road_db_user_plain") ? " (target 0.8)" : "");
    }
    // The tables are dropped while the server still runs, hence before stop_server.
    if (direct) {
        query("DROP TABLE IF EXISTS bc_kuvuser");
        query("DROP TABLE IF EXISTS bc_kuvuseraccess");
        mysql_close(direct);
    }
    stop_server();
    benchmark::Shutdown();
    return 0;
}
