// The two-node cluster of the README, set up as it says: its database commands run as they are
// written (against the private MariaDB server), the nodes started from examples/cluster/ with
// only their ports and the server's socket moved by environment overrides. Credit given and
// taken on one node reaches both without a refresh; both nodes spending at once against a
// small balance accept no more than the README's bound, and agree again afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The shell blocks (``` fences) of the README's cluster section, in order, unindented.
std::vector<std::string> readme_blocks() {
    std::string text = slurp(std::string(KUV_SOURCE_DIR) + "/README.md");
    size_t at = text.find("## A cluster of two nodes");
    size_t end = text.find("\n## ", at + 1);
    std::vector<std::string> blocks;
    while (at != std::string::npos) {
        size_t open = text.find("```\n", at);
        if (open == std::string::npos || open > end) break;
        size_t close = text.find("```", open + 4);
        std::string block, line;
        std::istringstream lines(text.substr(open + 4, close - open - 4));
        while (std::getline(lines, line)) {
            size_t b = line.find_first_not_of(' ');
            if (b != std::string::npos && line.compare(b, 3, "```") == 0) break;
            block +=
                (line.size() >= 3 && line.compare(0, 3, "   ") == 0 ? line.substr(3) : line) + "\n";
        }
        blocks.push_back(block);
        at = text.find('\n', close);
    }
    return blocks;
}

class ClusterSetup : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_ = kuvtest::mariadb_open_profile("t", socket_, "");
        ASSERT_TRUE(db_);
        drop();
        blocks_ = readme_blocks();
        ASSERT_GE(blocks_.size(), 3u);
        // The checkout's files the README's commands name, in a folder of the test's own.
        ASSERT_EQ(shell("mkdir -p src/stores examples && cp '" + std::string(KUV_SOURCE_DIR) +
                        "/src/stores/schema.sql' src/stores/ && cp -r '" +
                        std::string(KUV_SOURCE_DIR) + "/examples/cluster' examples/"),
                  "");
        // 1. the databases, 2. the secret: as the README writes them.
        for (int i = 0; i < 2; i++) {
            int st = -1;
            std::string out = shell(blocks_[size_t(i)], &st);
            ASSERT_EQ(st, 0) << blocks_[size_t(i)] << out;
        }
    }
    void TearDown() override {
        for (auto &n : nodes_) n.reset();  // stopped before their databases go
        if (!db_) return;
        drop();
        db_destroy();
        db_clear_registrars();
    }
    void drop() {
        run("DROP DATABASE IF EXISTS kuv_node1");
        run("DROP DATABASE IF EXISTS kuv_node2");
        run("DROP USER IF EXISTS kuv@localhost");
    }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db_, sql); }
    // A command in the test's folder, where `mariadb` (and `sudo mariadb`, as the server's
    // administrator) reach the private server.
    std::string shell(const std::string &cmd, int *st = nullptr) {
        std::string script = "set -e\ncd '" + work_.path() +
                             "'\nmariadb() { command mariadb --socket='" + socket_ +
                             "' \"$@\"; }\nsudo() { shift; command mariadb --socket='" + socket_ +
                             "' -uroot \"$@\"; }\n" + cmd;
        work_.write("step.sh", script);
        return kuvtest::shell_output("bash '" + work_.file("step.sh") + "' 2>&1", st);
    }
    // The README's commands of the cluster section that give and take credit, with the amounts
    // asked for.
    void credit(const char *column, int amount) {
        std::string sql =
            std::string(
                "INSERT INTO kuvuser_credits (nodeid, username, colname, p, "
                "n) VALUES (1, 'alice', 'charge_balance', ") +
            (column[0] == 'p' ? std::to_string(amount) + ", 0" : "0, " + std::to_string(amount)) +
            ") ON DUPLICATE KEY UPDATE " + column + " = " + column + " + " + std::to_string(amount);
        EXPECT_EQ(run(sql.replace(12, 0, "kuv_node1.")), "");
    }
    // A node as examples/cluster/node<n> has it, on ports of this test.
    std::unique_ptr<kuvtest::KuvdStand> node(int n, int smsc_port) {
        static int serial = 0;
        int key = 0x6e000000 | ((getpid() & 0xffff) << 8) | (serial++ & 0xff);
        keys_[n - 1] = key;
        auto k = std::make_unique<kuvtest::KuvdStand>(key, smsc_port);
        const std::string from = work_.file("examples/cluster/node" + std::to_string(n) + "/");
        for (const char *f : {"server.cfg", "tools.txt", "client.cfg", "cluster.secret"})
            k->dir().write(f, slurp(from + f));
        return k;
    }
    bool start(kuvtest::KuvdStand &k, int n) {
        std::string me = std::to_string(link_[n - 1]), peer = std::to_string(link_[2 - n]);
        const std::vector<std::pair<std::string, std::string>> env = {
            {"KUVLOGDIR", k.dir().logdir()},
            {"KUV_SHMKEY", std::to_string(keys_[n - 1])},  // the stand's, which it removes
            {"KUV_ZENTRAX_ME", "127.0.0.1:" + me + ",secret=cluster.secret"},
            {"KUV_ZENTRAX_PEER", "127.0.0.1:" + peer},
            {"KUV_DB_users__SOCKET", socket_},
            {"KUV_CONNECTOR_smpp_DASH_in__ADDRESS", "127.0.0.1:" + std::to_string(k.in_port())},
            {"KUV_CONNECTOR_smsc__ADDRESS", "127.0.0.1:" + std::to_string(smsc_port_)},
            {"KUV_CONNECTOR_qrp__ADDRESS", "127.0.0.1:" + std::to_string(qrp_[n - 1])},
        };
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        bool ok = k.start();
        for (const auto &[name, value] : env) unsetenv(name.c_str());
        return ok;
    }
    // The fake SMSC and both nodes, running.
    void up() {
        smsc_ =
            std::make_unique<kuvtest::NodePeer>("smpp-load.js", std::vector<std::string>{"smsc"});
        std::string line;
        ASSERT_TRUE(smsc_->until("listening", line, 15000));
        smsc_port_ = std::stoi(kuvtest::json_field(line, "port"));
        for (int n = 1; n <= 2; n++) {
            nodes_[n - 1] = node(n, smsc_port_);
            ASSERT_TRUE(start(*nodes_[n - 1], n)) << nodes_[n - 1]->dir().read("kuvd.out");
        }
    }
    std::string balance(int n) {
        return run("SELECT charge_balance FROM kuv_node" + std::to_string(n) +
                   ".kuvuser WHERE username = 'alice'");
    }
    // Polls until both nodes' balances read want, for at most limit seconds; the last pair.
    std::string both(const std::string &want, int limit = 30) {
        std::string a, b;
        for (int i = 0; i < limit * 10; i++) {
            a = balance(1);
            b = balance(2);
            if (a == want && b == want) break;
            usleep(100000);
        }
        return a + " " + b;
    }
    // n messages of alice through the node, window w; the number accepted.
    static int send(kuvtest::KuvdStand &k, int n, int w = 1) {
        kuvtest::NodePeer client(
            "smpp-load.js",
            {"batch", std::to_string(k.in_port()), "system_id=alice", "password=secret",
             "n=" + std::to_string(n), "window=" + std::to_string(w), "timeout=30000"});
        std::string line;
        if (!client.until("\"done\"", line, 90000)) return -1;
        return std::stoi(kuvtest::json_field(line, "acked"));
    }

    std::string socket_;
    dbprofile_t *db_ = nullptr;
    kuvtest::TestDir work_;
    std::vector<std::string> blocks_;
    int link_[2] = {kuvtest::free_port(), kuvtest::free_port()};
    int smsc_port_ = -1;
    int keys_[2] = {0, 0};
    int qrp_[2] = {kuvtest::free_port(), kuvtest::free_port()};
    std::unique_ptr<kuvtest::NodePeer> smsc_;
    std::unique_ptr<kuvtest::KuvdStand> nodes_[2];
};

// The README's set-up, then credit given, spent on the other node, and taken back: every change
// is in both nodes' balances within seconds, no refresh asked.
TEST_F(ClusterSetup, TwoNodesFromTheReadmeShareCreditGivenAndTakenOnOne) {
    ASSERT_NO_FATAL_FAILURE(up());
    auto &a = nodes_[0], &b = nodes_[1];
    EXPECT_EQ(both("0.0000"), "0.0000 0.0000");
    // kuvstat --zentrax, as the README has it, on the port this test gave node 1's QRP.
    std::string stat;
    for (int i = 0; i < 300 && stat.find(" ACTIVE ") == std::string::npos; i++) {
        usleep(100000);
        stat = kuvtest::shell_output("KUVDIR='" + a->dir().path() +
                                     "' " KUVSTAT_BIN " --zentrax --port " +
                                     std::to_string(qrp_[0]) + " 2>&1");
    }
    EXPECT_NE(
        stat.find("Zentrax running for node 1 on tcp://127.0.0.1:" + std::to_string(link_[0])),
        std::string::npos)
        << stat;
    EXPECT_NE(stat.find(" ACTIVE "), std::string::npos) << stat;
    // The README's own command for 100, on node 1, after both nodes were up.
    int st = -1;
    std::string give = blocks_[2].substr(0, blocks_[2].find("mariadb", 1));
    EXPECT_EQ(shell(give, &st), "");
    EXPECT_EQ(st, 0) << give;
    EXPECT_EQ(both("100.0000", 10), "100.0000 100.0000");
    EXPECT_EQ(send(*b, 3), 3);
    EXPECT_EQ(both("97.0000", 10), "97.0000 97.0000");
    // And the README's withdrawal of 30, on node 1.
    EXPECT_EQ(shell(blocks_[2].substr(give.size()), &st), "");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(both("67.0000", 10), "67.0000 67.0000");
    for (auto *k : {a.get(), b.get()}) {
        std::string general = k->dir().read("log/general");
        EXPECT_EQ(general.find("cluster link is not started"), std::string::npos) << general;
    }
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// A node whose link is configured but cannot run says why in its general log, once.
TEST_F(ClusterSetup, ANodeWithoutTheCreditsTableSaysOnceThatItsLinkIsNotStarted) {
    run("DROP TABLE kuv_node1.kuvuser_credits");
    auto a = node(1, kuvtest::free_port());
    ASSERT_TRUE(start(*a, 1)) << a->dir().read("kuvd.out");
    const std::string said =
        "user_ops_init: ZENTRAX_ME is set, but the cluster link is not started: the "
        "kuvuser_credits table of the DBPROFILE database is missing or incomplete";
    std::string general;
    for (int i = 0; i < 100 && general.find(said) == std::string::npos; i++) {
        usleep(100000);
        general = a->dir().read("log/general");
    }
    EXPECT_EQ(a->stop(), 0);
    general = a->dir().read("log/general");
    size_t at = general.find(said);
    EXPECT_NE(at, std::string::npos) << general;
    EXPECT_EQ(general.find(said, at + 1), std::string::npos) << general;
    EXPECT_EQ(a->dir().read("log/zentrax").find("Listening on"), std::string::npos);
}

// Both nodes spend at once against a balance of 20: together they accept at most the README's
// bound (N times the balance and a few messages a node), each refusal is in the connector's
// log, and both balances agree again within seconds.
TEST_F(ClusterSetup, SpendingAtOnceOnBothNodesStaysWithinTheBound) {
    ASSERT_NO_FATAL_FAILURE(up());
    auto &a = nodes_[0], &b = nodes_[1];
    const int kBalance = 20, kEach = 60, kNodes = 2, kFew = 5;
    credit("p", kBalance);
    ASSERT_EQ(both("20.0000"), "20.0000 20.0000");
    int got_a = 0, got_b = 0;
    std::thread ta([&] { got_a = send(*a, kEach); });
    std::thread tb([&] { got_b = send(*b, kEach); });
    ta.join();
    tb.join();
    ASSERT_GE(got_a, 0);
    ASSERT_GE(got_b, 0);
    int accepted = got_a + got_b;
    EXPECT_GE(accepted, kBalance);
    EXPECT_LE(accepted, kNodes * (kBalance + kFew)) << got_a << " + " << got_b;
    char want[32];
    snprintf(want, sizeof want, "%d.0000", kBalance - accepted);
    EXPECT_EQ(both(want, 10), std::string(want) + " " + want);
    // A refusal for credit, in the event log of the connector that refused it.
    for (auto *k : {a.get(), b.get()}) {
        std::string events = k->dir().read("log/connector.smpp-in");
        EXPECT_NE(events.find("RECEIVE ERR (info=\"16 credit check refused user `alice': not "
                              "enough credit\")"),
                  std::string::npos)
            << events;
    }
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

}  // namespace
