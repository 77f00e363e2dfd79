// A running kuvd whose MariaDB server goes away: under traffic a short outage is ridden out,
// one longer than a statement waits ends the daemon as a stop does, with status 1 for the
// service manager to restart on (never an abort); an idle node of a cluster, whose credit
// rows are read every second, rides out any outage and reads them again once the server is
// back. The private server of the test run is stopped and started again on its data (the
// MariaDB suites never run side by side).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/nodepeer.h"
#include "support/ports.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// The server is up again when the test ends, however it ends.
struct ServerBack {
    bool halted = false;
    bool halt() { return halted = kuvtest::mariadb_halt(); }
    bool start() {
        if (!halted) return true;
        halted = !kuvtest::mariadb_start();
        return !halted;
    }
    ~ServerBack() { start(); }
};

class DbOutage : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_ = kuvtest::mariadb_open_profile("t", socket_, "e2eo_");
        ASSERT_TRUE(db_);
        drop();
        for (const char *t : {"kuvuser", "kuvuseraccess"}) {
            std::string stmt = kuvtest::schema_statement(t, "e2eo_");
            ASSERT_NE(stmt, "") << t;
            ASSERT_NE(run(stmt), "<failed>") << stmt;
        }
        run("INSERT INTO e2eo_kuvuser (username, password, route, charge_balance) VALUES "
            "('alice', 'secret', 'out', 1000)");
        run("INSERT INTO e2eo_kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT "
            "userid, '*', INET_ATON('127.0.0.1'), 32 FROM e2eo_kuvuser");
    }
    void TearDown() override {
        if (!db_) return;
        drop();
        db_destroy();
        db_clear_registrars();
    }
    void drop() { kuvtest::drop_user_tables(db_, "e2eo_"); }
    // Only while the server runs: the test's own statements would wait for it too.
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db_, sql); }
    std::string general(const std::string &more = "") const {
        return "TABLE_PREFIX=e2eo_\nDEFAULT_CHARGE=0.01\n" + more +
               "DB users <\nTYPE=MYSQL\nHOST=localhost\nSOCKET=" + socket_ +
               "\nDBNAME=kuvtest\nUSERNAME=root\n>\n";
    }
    static int key() {
        static int n = 0;
        return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Reads the client's lines (so that it never blocks on them) for at most limit, or until
    // done says so; the count of submits it saw accepted meanwhile.
    static int drain(
        kuvtest::NodePeer &client, seconds limit,
        const std::function<bool()> &done = [] { return false; }) {
        int acked = 0;
        auto end = steady_clock::now() + limit;
        std::string line;
        while (steady_clock::now() < end && !done()) {
            while (client.line(line, 50))
                if (line.rfind("A ", 0) == 0) acked++;
        }
        return acked;
    }
    // Every log file of the stand and its output, in one text.
    static std::string everything(kuvtest::KuvdStand &kuvd) {
        std::string all = kuvd.dir().read("kuvd.out");
        if (DIR *d = opendir(kuvd.dir().logdir().c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') all += kuvd.dir().read("log/" + std::string(e->d_name));
            closedir(d);
        }
        return all;
    }
    static int count(const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

    std::string socket_;
    dbprofile_t *db_ = nullptr;
};

// The submitters' users are in the database and every message is charged there.
struct Traffic {
    kuvtest::NodePeer smsc{"smpp-load.js", {"smsc"}};
    std::unique_ptr<kuvtest::KuvdStand> kuvd;
    std::unique_ptr<kuvtest::NodePeer> client;
    std::string stopfile;

    bool start(int key, const std::string &general) {
        std::string line;
        if (!smsc.until("listening", line, 15000)) return false;
        kuvd = std::make_unique<kuvtest::KuvdStand>(
            key, std::stoi(kuvtest::json_field(line, "port")), "", general, "USERDB_FORCE=users\n");
        if (!kuvd->start()) return false;
        stopfile = kuvd->dir().path() + "/stop-client";
        client = std::make_unique<kuvtest::NodePeer>(
            "smpp-load.js",
            std::vector<std::string>{"steady", std::to_string(kuvd->in_port()), "system_id=alice",
                                     "password=secret", "n=1000000", "window=10", "rate=20",
                                     "stopfile=" + stopfile});
        return true;
    }
    ~Traffic() {
        if (kuvd) kuvd->dir().write("stop-client", "");
    }
};

TEST_F(DbOutage, AnOutageLongerThanAStatementWaitsEndsTheDaemonInOrderWithStatusOne) {
    Traffic t;
    const int segment = key();
    ASSERT_TRUE(t.start(segment, "LOGLEVEL=4\n" + general()));
    ASSERT_GT(drain(*t.client, seconds(3)), 0) << "no traffic before the outage";
    ServerBack server;
    ASSERT_TRUE(server.halt());
    auto halted = steady_clock::now();
    drain(*t.client, seconds(90), [&] { return !t.kuvd->alive(); });
    double after = std::chrono::duration<double>(steady_clock::now() - halted).count();
    ASSERT_FALSE(t.kuvd->alive()) << "still running " << after << " s after the server went";
    EXPECT_EQ(t.kuvd->stop(), 1);
    std::string all = everything(*t.kuvd);
    EXPECT_EQ(all.find("terminate called"), std::string::npos) << all.substr(0, 4000);
    EXPECT_NE(all.find("can't be reopened. Panic exit."), std::string::npos);
    EXPECT_NE(all.find("kuvd will shut down"), std::string::npos) << "the shutdown of a stop";
    // The control segment went with the daemon, as at any stop.
    EXPECT_LT(shmget(key_t(segment), 0, 0), 0);
    printf("the daemon ended %.1f s after the server went\n", after);
}

TEST_F(DbOutage, AShortOutageUnderTrafficIsRiddenOut) {
    Traffic t;
    ASSERT_TRUE(t.start(key(), general()));
    ASSERT_GT(drain(*t.client, seconds(3)), 0) << "no traffic before the outage";
    {
        ServerBack server;
        ASSERT_TRUE(server.halt());
        drain(*t.client, seconds(7));
        ASSERT_TRUE(server.start());
    }
    // Past the time a statement waits, and taking messages again.
    int acked = drain(*t.client, seconds(15), [&] { return !t.kuvd->alive(); });
    ASSERT_TRUE(t.kuvd->alive());
    EXPECT_GT(acked, 0);
    EXPECT_EQ(t.kuvd->stop(), 0);
}

// The node's only statements are the reading of its credit rows: while the server is gone
// they fail at once and are tried less and less often, said once; then read as before.
TEST_F(DbOutage, AnIdleClusterNodeRidesOutAnOutageAndReadsItsCreditRowsAgain) {
    run("CREATE TABLE e2eo_kuvsystem (keyname VARCHAR(64) NOT NULL, value TEXT NULL, PRIMARY "
        "KEY(keyname))");
    run("INSERT INTO e2eo_kuvsystem VALUES ('kuvschema', '47')");
    run("CREATE TABLE e2eo_kuvuser_credits (id INTEGER NOT NULL AUTO_INCREMENT, nodeid INTEGER "
        "NOT NULL, username VARCHAR(64) NOT NULL, colname VARCHAR(32) NOT NULL, p DECIMAL(24,9) "
        "NOT NULL DEFAULT 0, n DECIMAL(24,9) NOT NULL DEFAULT 0, PRIMARY KEY(id), UNIQUE KEY "
        "(nodeid, username, colname))");
    run("INSERT INTO e2eo_kuvuser_credits (nodeid, username, colname, p, n) VALUES (1, 'alice', "
        "'charge_balance', 10, 0), (3, 'alice', 'charge_balance', 0, 0)");
    int me = kuvtest::free_port(), peer = kuvtest::free_port();
    ASSERT_GT(me, 0);
    ASSERT_GT(peer, 0);
    kuvtest::KuvdStand kuvd(key(), kuvtest::free_port(), "",
                            "LOGLEVEL=4\nNODEID=3\nUSE_KUVUSER_CREDIT=1\nDBPROFILE=users\n"
                            "ZENTRAX_ME=127.0.0.1:" +
                                std::to_string(me) + ",secret=s3cr3t\nZENTRAX_PEER=127.0.0.1:" +
                                std::to_string(peer) + "\n" + general(),
                            "USERDB_FORCE=users\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string balance;
    for (int i = 0;
         i < 100 && (balance = run("SELECT charge_balance FROM e2eo_kuvuser")) != "10.0000"; i++)
        usleep(100000);
    ASSERT_EQ(balance, "10.0000");
    {
        ServerBack server;
        ASSERT_TRUE(server.halt());
        auto end = steady_clock::now() + seconds(30);
        while (steady_clock::now() < end && kuvd.alive()) usleep(200000);
        ASSERT_TRUE(kuvd.alive()) << "the node ended while idle";
        ASSERT_TRUE(server.start());
    }
    // Credit given in the node's own row after the outage reaches the balance.
    run("UPDATE e2eo_kuvuser_credits SET p = 5 WHERE nodeid = 3");
    for (int i = 0;
         i < 400 && (balance = run("SELECT charge_balance FROM e2eo_kuvuser")) != "15.0000"; i++)
        usleep(100000);
    EXPECT_EQ(balance, "15.0000");
    EXPECT_TRUE(kuvd.alive());
    EXPECT_EQ(kuvd.stop(), 0);
    std::string all = everything(kuvd);
    EXPECT_EQ(count(all, "does not answer; the credit rows are read again once it does"), 1)
        << all.substr(0, 4000);
    EXPECT_EQ(count(all, "answers again"), 1);
}

}  // namespace
