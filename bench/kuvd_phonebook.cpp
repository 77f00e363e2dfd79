// A phonebook of 10,000 entries listed over QRP by kuvd (PBLIST: the owner check, the SELECT
// through the global profile, the reply of 40,000 options and its reading by the client)
// against the same SELECT through MariaDB Connector/C directly, rows fetched, on one private
// server started for the run (or the one KUV_TEST_MYSQL_DIR names). The goal: within 1.5 times.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "mariadb.h"
#include "e2e/kuvd_stand.h"
#include "ratio.h"
#include "support/ports.h"
#include "support/qrpclient.h"

namespace {

// Must stay a multiple of 1000, since fill inserts whole batches of that size and both benchmarks
// check for exactly this number.
constexpr int kEntries = 10000;
const char *kSelect = "SELECT id, company, name, destaddr FROM pbb_pbentry WHERE pbid=1";

std::string server_dir;
kuvbench::MariaDb mariadb;
MYSQL *direct = nullptr;
std::unique_ptr<kuvtest::KuvdStand> kuvd;
std::unique_ptr<kuvtest::QrpClient> client;

bool start_server() {
    if (!mariadb.start()) return false;
    server_dir = mariadb.dir;
    return true;
}

void stop_server() {
    mariadb.stop();
}

// Needs the open connection in direct. On failure the reason stays there for mysql_error.
bool query(const std::string &sql) {
    return mysql_real_query(direct, sql.data(), sql.size()) == 0;
}

// The table's statement of the project's schema, with the prefix of this run.
std::string schema_statement(const std::string &table) {
    std::ifstream in(std::string(KUV_SOURCE_DIR) + "/src/stores/schema.sql");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The " (" after the name keeps a search for pb from stopping at pbentry. A table that is not
    // found yields an empty statement, which the server refuses, so fill fails.
    size_t at = text.find("CREATE TABLE IF NOT EXISTS " + table + " (");
    if (at == std::string::npos) return "";
    // Copies up to the first semicolon, so the statement itself must not contain one.
    std::string stmt = text.substr(at, text.find(';', at) - at);
    // 27 is the length of "CREATE TABLE IF NOT EXISTS ", so the prefix lands right before the
    // name: pb becomes pbb_pb.
    stmt.insert(27, "pbb_");
    return stmt;
}

bool fill() {
    for (const char *t : {"kuvsystem", "pb", "pbentry"})
        if (!query(std::string("DROP TABLE IF EXISTS pbb_") + t) || !query(schema_statement(t)))
            return false;
    // The book belongs to rx, the user start_kuvd logs in with, and its pbid 1 is the one asked
    // for by both benchmarks.
    if (!query("INSERT INTO pbb_kuvsystem (keyname, value) VALUES ('kuvschema', '47')") ||
        !query("INSERT INTO pbb_pb (pbid, pbtype, pbname, username) VALUES (1, 0, 'big', 'rx')"))
        return false;
    // Ten statements of 1000 rows each instead of 10,000 single inserts. Row 1234 becomes 'Company
    // 70', 'Person number 1234', '46701001234'; adding 1000000 gives every number the same length.
    for (int i = 0; i < kEntries; i += 1000) {
        std::string sql = "INSERT INTO pbb_pbentry (pbid, company, name, destaddr) VALUES ";
        for (int j = i; j < i + 1000; j++)
            sql += (j > i ? ",(1,'Company " : "(1,'Company ") + std::to_string(j % 97) +
                   "','Person number " + std::to_string(j) + "','4670" +
                   std::to_string(1000000 + j) + "')";
        if (!query(sql)) return false;
    }
    return true;
}

bool start_kuvd(const std::string &sock) {
    int qrp_port = kuvtest::free_port();
    int key = 0x69000000 | ((getpid() & 0xffff) << 8);
    // TABLE_PREFIX has to be the pbb_ that fill used, and the socket leads to the same server as
    // the direct connection, so both sides read the same rows.
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, kuvtest::free_port(), "rx secret\n",
        "TABLE_PREFIX=pbb_\nDBPROFILE=pbb\nDB pbb <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + sock +
            "\nDBNAME=kuvtest\nUSERNAME=root\n>\nCONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\n"
            "ADDRESS=127.0.0.1:" +
            std::to_string(qrp_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    if (!kuvd->start()) return false;
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    client = std::make_unique<kuvtest::QrpClient>(qrp_port);
    // The login happens here, outside the timing. The client stays connected, and BM_qrp_pblist
    // sends its requests over it.
    return client->call(1, {{22, "rx"}, {23, "secret"}}).code() == 0;
}

void BM_connector_c_select(benchmark::State &state) {
    for (auto _ : state) {
        if (!query(kSelect)) {
            state.SkipWithError(mysql_error(direct));
            return;
        }
        // Fetches the complete result into the client's memory, so the transfer of the rows is
        // part of the time.
        MYSQL_RES *rs = mysql_store_result(direct);
        int rows = 0;
        while (MYSQL_ROW row = mysql_fetch_row(rs)) {
            benchmark::DoNotOptimize(row);
            rows++;
        }
        mysql_free_result(rs);
        if (rows != kEntries) state.SkipWithError("rows missing");
    }
}

void BM_qrp_pblist(benchmark::State &state) {
    for (auto _ : state) {
        // The reply split into its lines in place, as Connector/C hands out rows.
        const kuvtest::QrpLines &r = client->call_lines(25, {{104, "1"}}, 60000);
        // A reply of another kind or with too few entries would look fast, so it ends the
        // benchmark with an error.
        if (r.op != 125 || r.count(8) != size_t(kEntries)) {
            state.SkipWithError("PBLIST did not list the book");
            return;
        }
    }
}

// UseRealTime puts "/real_time" behind the name, and main must use that full name for the ratio.
// Wall time is needed because the work is done largely in other processes.
BENCHMARK(BM_connector_c_select)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qrp_pblist)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    // No server counts as skipped and gives exit code 0, unlike the failures further down.
    if (!start_server()) {
        fprintf(stderr, "bench_kuvd_phonebook: no MariaDB server could be started\n");
        stop_server();
        return 0;
    }
    std::string sock = server_dir + "/mysqld.sock";
    direct = mysql_init(nullptr);
    if (!mysql_real_connect(direct, nullptr, "root", nullptr, "kuvtest", 0, sock.c_str(), 0)) {
        fprintf(stderr, "bench_kuvd_phonebook: %s\n", mysql_error(direct));
        stop_server();
        return 1;
    }
    mysql_set_character_set(direct, "latin1");
    // Stays 1 unless the tables were filled and the daemon answered; only then do the benchmarks
    // set it.
    int rc = 1;
    if (!fill())
        fprintf(stderr, "bench_kuvd_phonebook: %s\n", mysql_error(direct));
    else if (!start_kuvd(sock))
        fprintf(stderr, "bench_kuvd_phonebook: kuvd did not serve the phonebook\n");
    else
        rc = kuvbench::run_with_ratios(
            argc, argv, {{"BM_qrp_pblist/real_time", "BM_connector_c_select/real_time"}});
    // The client goes before the daemon it talks to, and the daemon before the tables are dropped.
    // The drop leaves nothing of this run on a server that lives on, and it still needs the direct
    // connection.
    client.reset();
    if (kuvd) kuvd->stop();
    kuvd.reset();
    for (const char *t : {"kuvsystem", "pb", "pbentry"})
        query(std::string("DROP TABLE IF EXISTS pbb_") + t);
    mysql_close(direct);
    stop_server();
    return rc;
}
