// Two kuvd nodes of one cluster on loopback, each with its own tables on the private MariaDB
// server: charges taken on either node reach the other over the cluster link, both databases
// end with every node's row and the same exact balance, also after a node is killed and
// started again; a node without the cluster secret changes nothing. Nodes with RSA keys talk
// encrypted through python3 TCP relays that the test cuts and opens again: both pause each
// other once, find each other again and agree exactly, also after a node is killed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>

#include "e2e/kuvd_stand.h"
#include "foundation/vbuf.h"
#include "services/zentrax.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/shell.h"

namespace {

const char *const kNodes[] = {"e2ka_", "e2kb_", "e2kc_"};

// tests/support/tcp-relay.py from listen to target; kill() cuts every road through it.
class PyRelay {
   public:
    PyRelay(int listen, int target) : listen_(listen), target_(target) {}
    ~PyRelay() { kill(); }
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string script = std::string(KUV_SOURCE_DIR) + "/tests/support/tcp-relay.py",
                          from = std::to_string(listen_), to = std::to_string(target_);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execlp("python3", "python3", script.c_str(), from.c_str(), to.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string said;
        char c;
        while (pid_ > 0 && said.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1)
            said.push_back(c);
        close(fds[0]);
        return said == "listening\n";
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

   private:
    int listen_, target_;
    pid_t pid_ = -1;
};

class ClusterE2e : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        KUV_REQUIRE_MARIADB();
        socket_ = kuvtest::mariadb_socket();
        db_ = kuvtest::mariadb_open_profile("t", socket_, "");
        ASSERT_TRUE(db_);
        for (const char *node : kNodes) {
            drop(node);
            for (const char *t : {"kuvuser", "kuvuseraccess"}) {
                std::string stmt = kuvtest::schema_statement(t, node);
                ASSERT_NE(stmt, "") << t;
                ASSERT_NE(run(stmt), "<failed>") << stmt;
            }
            std::string p = node;
            run("CREATE TABLE " + p +
                "kuvsystem (keyname VARCHAR(64) NOT NULL, value TEXT NULL, PRIMARY "
                "KEY(keyname))");
            run("INSERT INTO " + p + "kuvsystem VALUES ('kuvschema', '47')");
            run("CREATE TABLE " + p +
                "kuvuser_credits (id INTEGER NOT NULL AUTO_INCREMENT, nodeid INTEGER NOT NULL, "
                "username VARCHAR(64) NOT NULL, colname VARCHAR(32) NOT NULL, p DECIMAL(24,9) "
                "NOT NULL DEFAULT 0, n DECIMAL(24,9) NOT NULL DEFAULT 0, PRIMARY KEY(id), UNIQUE "
                "KEY (nodeid, username, colname))");
            run("INSERT INTO " + p +
                "kuvuser (username, password, route, charge_balance) VALUES ('alice', 'secret', "
                "'out', 10)");
            run("INSERT INTO " + p +
                "kuvuseraccess (userid, connector, ipaddress, ipwidth) SELECT userid, '*', "
                "INET_ATON('127.0.0.1'), 32 FROM " +
                p + "kuvuser");
            // Her credit, taken in on node 1 before the cluster started.
            run("INSERT INTO " + p +
                "kuvuser_credits (nodeid, username, colname, p, n) VALUES (1, 'alice', "
                "'charge_balance', 10, 0)");
        }
    }
    void TearDown() override {
        if (!db_) return;
        for (const char *node : kNodes) drop(node);
        db_destroy();
        db_clear_registrars();
    }
    void drop(const std::string &p) { kuvtest::drop_user_tables(db_, p); }
    std::string run(const std::string &sql) { return kuvtest::db_first_value(db_, sql); }
    std::string general(int node, int port, int peer, const char *secret) const {
        return "NODEID=" + std::to_string(node + 1) +
               "\nUSE_KUVUSER_CREDIT=1\nDBPROFILE=users\nLOGLEVEL=6\nZENTRAX_ME=127.0.0.1:" +
               std::to_string(port) + ",secret=" + secret +
               "\nZENTRAX_PEER=127.0.0.1:" + std::to_string(peer) +
               "\nTABLE_PREFIX=" + kNodes[node] +
               "\nDEFAULT_CHARGE=0.01\nDB users <\nTYPE=MYSQL\nHOST=localhost\n" +
               "SOCKET=" + socket_ + "\nDBNAME=kuvtest\nUSERNAME=root\n>\n";
    }
    // alice's balance in kuvuser, and her rows "nodeid:p/n" in order, of one node's tables.
    std::string state(int node) {
        std::string p = kNodes[node];
        return run("SELECT charge_balance FROM " + p + "kuvuser") + " " +
               run("SELECT GROUP_CONCAT(CONCAT(nodeid, ':', p, '/', n) ORDER BY nodeid) FROM " + p +
                   "kuvuser_credits");
    }
    // Polls until both nodes' tables read want, for at most 60 s; the last state otherwise.
    std::string converge(const std::string &want) {
        std::string a, b;
        for (int i = 0; i < 600; i++) {
            a = state(0);
            b = state(1);
            if (a == want && b == want) break;
            usleep(100000);
        }
        return a + " | " + b;
    }
    static int key() {
        static int n = 0;
        return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // n messages of alice through the node.
    static void send(kuvtest::KuvdStand &k, int n) {
        kuvtest::NodePeer client(
            "smpp-load.js",
            {"batch", std::to_string(k.in_port()), "system_id=alice", "password=secret",
             "n=" + std::to_string(n), "window=1", "timeout=30000"});
        std::string line;
        ASSERT_TRUE(client.until("\"done\"", line, 60000));
        EXPECT_EQ(kuvtest::json_field(line, "acked"), std::to_string(n)) << line;
    }

    // Starts the node with its logs in its own directory: a stand's daemon takes KUVLOGDIR
    // from this process, where the directory made last has set it.
    static bool start(kuvtest::KuvdStand &k) {
        setenv("KUVLOGDIR", k.dir().logdir().c_str(), 1);
        return k.start();
    }
    // The node's cluster log (or another): every file of its log directory named zentrax*.
    static std::string zlog(kuvtest::KuvdStand &k, const std::string &name = "zentrax") {
        std::string all;
        if (DIR *d = opendir(k.dir().logdir().c_str())) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind(name, 0) == 0)
                    all += k.dir().read("log/" + std::string(e->d_name));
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

TEST_F(ClusterE2e, ChargesOnEitherNodeReachTheOtherAndBalancesAgree) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), pc = kuvtest::free_port();
    kuvtest::KuvdStand a(key(), smsc_port, "", general(0, pa, pb, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand b(key(), smsc_port, "", general(1, pb, pa, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand c(key(), smsc_port, "", general(2, pc, pa, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    const std::string secret = "the nodes' shared secret 0123456789\n";
    a.dir().write("cluster.secret", secret);
    b.dir().write("cluster.secret", secret);
    c.dir().write("cluster.secret", "a stranger's guess at the secret\n");
    ASSERT_TRUE(a.start()) << a.dir().read("kuvd.out");
    ASSERT_TRUE(b.start()) << b.dir().read("kuvd.out");

    // Each message: the default at receipt, then the same price after sending, a net 0.01.
    send(a, 3);
    const std::string first = "9.9700 1:10.030000000/0.060000000";
    EXPECT_EQ(converge(first), first + " | " + first);
    send(b, 2);
    const std::string both = "9.9500 1:10.030000000/0.060000000,2:0.020000000/0.040000000";
    EXPECT_EQ(converge(both), both + " | " + both);

    // Killed and started again: what it missed meanwhile reaches it, nothing counts twice.
    b.kill9();
    send(a, 1);
    ASSERT_TRUE(b.start()) << b.dir().read("kuvd.out");
    send(b, 1);
    const std::string later = "9.9300 1:10.040000000/0.080000000,2:0.030000000/0.060000000";
    EXPECT_EQ(converge(later), later + " | " + later);

    // A node with another secret: refused by a, its charges stay its own.
    ASSERT_TRUE(c.start()) << c.dir().read("kuvd.out");
    send(c, 1);
    for (int i = 0;
         i < 300 && run("SELECT COUNT(*) FROM e2kc_kuvuser_credits WHERE nodeid = 3") == "0"; i++)
        usleep(100000);
    sleep(3);  // a few rounds of c's greetings
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2ka_kuvuser_credits WHERE nodeid = 3"), "0");
    EXPECT_EQ(converge(later), later + " | " + later);
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// A peer that talks with another secret is told apart from one that is silent: over QRP it
// gets the seconds since its last refused message, and kuvstat --zentrax shows it REFUSED,
// while the silent peer keeps its own state.
TEST_F(ClusterE2e, StatusTellsAPeerWithAnotherSecretFromASilentOne) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), silent = kuvtest::free_port(),
        qa = kuvtest::free_port();
    kuvtest::KuvdStand a(key(), smsc_port, "",
                         general(0, pa, pb, "cluster.secret") +
                             "ZENTRAX_PEER=127.0.0.1:" + std::to_string(silent) +
                             "\nCONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                             std::to_string(qa) + "\nINSTANCES=1\nUSERS=qrpusers.txt\n>\n",
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand b(key(), smsc_port, "", general(1, pb, pa, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    a.dir().write("cluster.secret", "the nodes' shared secret 0123456789\n");
    a.dir().write("qrpusers.txt", "admin adminpw ADMIN ROUTE=out\n");
    b.dir().write("cluster.secret", "a stranger's guess at the secret\n");
    ASSERT_TRUE(a.start()) << a.dir().read("kuvd.out");
    ASSERT_TRUE(b.start()) << b.dir().read("kuvd.out");

    const std::string url_b = "tcp://127.0.0.1:" + std::to_string(pb),
                      url_silent = "tcp://127.0.0.1:" + std::to_string(silent);
    // The line of a peer in kuvstat's table.
    auto row = [](const std::string &stat, const std::string &url) {
        size_t at = stat.find(" " + url + " ");
        if (at == std::string::npos) return std::string();
        size_t b = stat.rfind('\n', at), e = stat.find('\n', at);
        return stat.substr(b + 1, e - b - 1);
    };
    std::string stat;
    for (int i = 0; i < 300 && row(stat, url_b).find("REFUSED") == std::string::npos; i++) {
        usleep(100000);
        stat =
            kuvtest::shell_output(std::string(KUVSTAT_BIN) + " --zentrax --host 127.0.0.1 --port " +
                                  std::to_string(qa) + " --username admin --password adminpw 2>&1");
    }
    EXPECT_NE(row(stat, url_b).find(" REFUSED "), std::string::npos) << stat;
    EXPECT_NE(row(stat, url_b).find("never, refused for the cluster secret, last "),
              std::string::npos)
        << stat;
    ASSERT_NE(row(stat, url_silent), "") << stat;
    EXPECT_EQ(row(stat, url_silent).find("REFUSED"), std::string::npos) << stat;
    EXPECT_EQ(row(stat, url_silent).find("refused"), std::string::npos) << stat;

    // Over QRP: STATE as it was for both peers, the refused seconds for b alone.
    kuvtest::QrpClient c(qa);
    ASSERT_EQ(c.call(1, {{22, "admin"}, {23, "adminpw"}}).code(), 0);
    kuvtest::QrpFrame info = c.call(38);
    EXPECT_EQ(info.options.count(83), 2u);  // STATE
    EXPECT_EQ(info.options.count(225), 0u);
    ASSERT_EQ(info.options.count(226), 1u);
    EXPECT_LE(std::stoi(info.get(226)), 5);
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

// Each node has its own RSA key (openssl genpkey) and is known to the other by its relay's
// address, listening behind it. The cut lasts while both nodes take charges; afterwards both
// tables hold every row exactly, nothing made or lost.
TEST_F(ClusterE2e, KeyedNodesAgreeAfterTheirRoadIsCutAndOpenedAgain) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), ra = kuvtest::free_port(),
        rb = kuvtest::free_port();
    // Each node also serves QRP, for its GETZENTRAXINFO.
    int qa = kuvtest::free_port(), qb = kuvtest::free_port();
    auto keyed = [&](int node, int relay, int listen, int peer) {
        return general(node, relay, peer, "cluster.secret") +
               "ZENTRAX_LISTEN=127.0.0.1:" + std::to_string(listen) +
               "\nCONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
               std::to_string(node == 0 ? qa : qb) + "\nINSTANCES=1\nUSERS=qrpusers.txt\n>\n";
    };
    kuvtest::KuvdStand a(key(), smsc_port, "", keyed(0, ra, pa, rb), "USERDB_FORCE=users\n");
    kuvtest::KuvdStand b(key(), smsc_port, "", keyed(1, rb, pb, ra), "USERDB_FORCE=users\n");
    for (kuvtest::KuvdStand *k : {&a, &b}) {
        k->dir().write("cluster.secret", "the nodes' shared secret 0123456789\n");
        k->dir().write("qrpusers.txt", "admin adminpw ADMIN ROUTE=out\n");
        // The key named in ZENTRAX_ME, given after the secret.
        std::string cfg = k->dir().read("server.cfg");
        size_t at = cfg.find(",secret=cluster.secret");
        ASSERT_NE(at, std::string::npos);
        cfg.insert(at + 22, ",rsa=node.pem");
        k->dir().write("server.cfg", cfg);
        int st = -1;
        kuvtest::shell_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                  k->dir().file("node.pem") + " 2>&1",
                              &st);
        ASSERT_EQ(st, 0);
    }
    PyRelay relay_a(ra, pa), relay_b(rb, pb);
    ASSERT_TRUE(relay_a.start() && relay_b.start());
    ASSERT_TRUE(start(a)) << a.dir().read("kuvd.out");
    ASSERT_TRUE(start(b)) << b.dir().read("kuvd.out");

    send(a, 1);
    const std::string first = "9.9900 1:10.010000000/0.020000000";
    EXPECT_EQ(converge(first), first + " | " + first);
    // GETZENTRAXINFO on each node: its one peer ACTIVE, in RSA/AES.
    for (int port : {qa, qb}) {
        kuvtest::QrpClient c(port);
        ASSERT_EQ(c.call(1, {{22, "admin"}, {23, "adminpw"}}).code(), 0);
        kuvtest::QrpFrame info = c.call(38);
        EXPECT_EQ(info.op, 138);
        std::vector<std::string> states, modes;
        for (const auto &[k, value] : info.options) {
            if (k == 83) states.push_back(value);  // STATE
            if (k == 123) modes.push_back(value);  // MODE
        }
        EXPECT_EQ(states, std::vector<std::string>{"ACTIVE"});
        EXPECT_EQ(modes, std::vector<std::string>{"RSA/AES"});
    }
    for (kuvtest::KuvdStand *k : {&a, &b}) {
        std::string z = zlog(*k);
        EXPECT_NE(z.find("using private RSA key from"), std::string::npos);
        EXPECT_NE(z.find("confirmed our AES key with digest"), std::string::npos);
    }

    relay_a.kill();
    relay_b.kill();
    auto cut_at = std::chrono::steady_clock::now();
    send(a, 2);
    send(b, 1);
    for (int i = 0; i < 300 && (zlog(a).find("No data from node 2") == std::string::npos ||
                                zlog(b).find("No data from node 1") == std::string::npos);
         i++)
        usleep(100000);
    EXPECT_EQ(count(zlog(a), "No data from node 2 at tcp://127.0.0.1:" + std::to_string(rb)), 1);
    EXPECT_EQ(count(zlog(b), "No data from node 1 at tcp://127.0.0.1:" + std::to_string(ra)), 1);
    // Neither side heard the other's charges while cut, which lasts 20 s: each side's greetings
    // have backed off by then.
    std::this_thread::sleep_until(cut_at + std::chrono::seconds(20));
    EXPECT_EQ(run("SELECT COUNT(*) FROM e2ka_kuvuser_credits WHERE nodeid = 2"), "0");
    ASSERT_TRUE(relay_a.start() && relay_b.start());
    const std::string healed = "9.9600 1:10.030000000/0.060000000,2:0.010000000/0.020000000";
    EXPECT_EQ(converge(healed), healed + " | " + healed);
    EXPECT_EQ(count(zlog(a), "No data from node 2"), 1);
    EXPECT_EQ(count(zlog(b), "No data from node 1"), 1);

    // Killed and started again: new AES keys both ways, and what it missed reaches it.
    b.kill9();
    send(a, 1);
    ASSERT_TRUE(start(b)) << b.dir().read("kuvd.out");
    send(b, 1);
    const std::string later = "9.9400 1:10.040000000/0.080000000,2:0.020000000/0.040000000";
    EXPECT_EQ(converge(later), later + " | " + later);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// A kuvd node with a QRP connector for kuvstat on port q.
std::string with_qrp(const std::string &general, int q) {
    return general + "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
           std::to_string(q) + "\nINSTANCES=1\nUSERS=qrpusers.txt\n>\n";
}

std::string kuvstat_zentrax(int q) {
    return kuvtest::shell_output(std::string(KUVSTAT_BIN) + " --zentrax --host 127.0.0.1 --port " +
                                 std::to_string(q) + " --username admin --password adminpw 2>&1");
}

// The line of a peer in kuvstat's table.
std::string peer_row(const std::string &stat, const std::string &url) {
    size_t at = stat.find(" " + url + " ");
    if (at == std::string::npos) return std::string();
    size_t b = stat.rfind('\n', at), e = stat.find('\n', at);
    return stat.substr(b + 1, e - b - 1);
}

// A fourth node copied from another with its NODEID left at 2 joins a cluster whose node 2
// runs: node 1 refuses it, names both addresses once and lists it as refused, and nothing of
// what it charged is merged into node 2's row, which holds node 2's charges alone.
TEST_F(ClusterE2e, ASecondNodeWithTheSameNodeIdIsRefusedAndNothingIsMerged) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), pd = kuvtest::free_port(),
        qa = kuvtest::free_port();
    kuvtest::KuvdStand a(key(), smsc_port, "", with_qrp(general(0, pa, pb, "cluster.secret"), qa),
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand b(key(), smsc_port, "", general(1, pb, pa, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    // Its own tables, but node 2's NODEID.
    std::string copied = general(2, pd, pa, "cluster.secret");
    copied.replace(copied.find("NODEID=3"), 8, "NODEID=2");
    kuvtest::KuvdStand d(key(), smsc_port, "", copied, "USERDB_FORCE=users\n");
    for (kuvtest::KuvdStand *k : {&a, &b, &d})
        k->dir().write("cluster.secret", "the nodes' shared secret 0123456789\n");
    a.dir().write("qrpusers.txt", "admin adminpw ADMIN ROUTE=out\n");
    ASSERT_TRUE(start(a)) << a.dir().read("kuvd.out");
    ASSERT_TRUE(start(b)) << b.dir().read("kuvd.out");
    send(b, 2);
    const std::string two = "9.9800 1:10.000000000/0.000000000,2:0.020000000/0.040000000";
    EXPECT_EQ(converge(two), two + " | " + two);

    ASSERT_TRUE(start(d)) << d.dir().read("kuvd.out");
    send(d, 3);
    for (int i = 0; i < 300 && state(2).find("2:0.030000000/0.060000000") == std::string::npos; i++)
        usleep(100000);
    const std::string url_b = "tcp://127.0.0.1:" + std::to_string(pb),
                      url_d = "tcp://127.0.0.1:" + std::to_string(pd);
    std::string stat;
    for (int i = 0; i < 100 && peer_row(stat, url_d).find("REFUSED") == std::string::npos; i++) {
        usleep(100000);
        stat = kuvstat_zentrax(qa);
    }
    EXPECT_NE(peer_row(stat, url_d).find(" REFUSED "), std::string::npos) << stat;
    EXPECT_NE(peer_row(stat, url_d).find("refused: node 2 is " + url_b), std::string::npos)
        << stat;
    EXPECT_NE(peer_row(stat, url_b).find(" ACTIVE "), std::string::npos) << stat;
    sleep(3);  // rounds in which d's charges would have come
    EXPECT_EQ(converge(two), two + " | " + two);
    const std::string refused = "zx_handle_field_me: refusing node 2 at " + url_d +
                                " (from 127.0.0.1): node 2 is " + url_b + "\n";
    EXPECT_EQ(count(zlog(a), refused), 1) << zlog(a);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

// Messages that fail the secret but name a healthy peer's address are claims, not the peer:
// kuvstat keeps the peer's own state and shows the claims beside it.
TEST_F(ClusterE2e, MessagesFailingTheSecretLeaveAHealthyPeersState) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), qa = kuvtest::free_port();
    kuvtest::KuvdStand a(key(), smsc_port, "", with_qrp(general(0, pa, pb, "cluster.secret"), qa),
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand b(key(), smsc_port, "", general(1, pb, pa, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    for (kuvtest::KuvdStand *k : {&a, &b})
        k->dir().write("cluster.secret", "the nodes' shared secret 0123456789\n");
    a.dir().write("qrpusers.txt", "admin adminpw ADMIN ROUTE=out\n");
    ASSERT_TRUE(start(a)) << a.dir().read("kuvd.out");
    ASSERT_TRUE(start(b)) << b.dir().read("kuvd.out");
    const std::string url_b = "tcp://127.0.0.1:" + std::to_string(pb);
    std::string stat;
    for (int i = 0; i < 300 && peer_row(stat, url_b).find(" ACTIVE ") == std::string::npos; i++) {
        usleep(100000);
        stat = kuvstat_zentrax(qa);
    }
    ASSERT_NE(peer_row(stat, url_b).find(" ACTIVE "), std::string::npos) << stat;
    // b's greeting under a guess at the secret, ten times a second.
    vbuf_t fields;
    vbuf_init0(&fields);
    std::string info = url_b + std::string(1, '\0') + std::string("\x02\0\0\0", 4);
    zx_append_field(&fields, ZX_FIELD_ME, info.data(), uint32_t(info.size()));
    std::string m(1, '\0');
    m.append(fields.ptr, size_t(fields.len));
    vbuf_freeptr(&fields);
    m.append(16, '\1');
    m.append(32, '\0');  // no HMAC at all
    nng_socket push;
    ASSERT_EQ(nng_push0_open(&push), 0);
    ASSERT_EQ(nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(pa)).c_str(), nullptr, 0), 0);
    bool shown = false;
    for (int i = 0; i < 100 && !shown; i++) {
        ASSERT_EQ(nng_send(push, m.data(), m.size(), 0), 0);
        usleep(100000);
        if (i % 5 == 4) {
            stat = kuvstat_zentrax(qa);
            shown = peer_row(stat, url_b).find("the cluster secret") != std::string::npos;
        }
    }
    nng_close(push);
    EXPECT_TRUE(shown) << stat;
    EXPECT_NE(peer_row(stat, url_b).find(" ACTIVE "), std::string::npos) << stat;
    EXPECT_EQ(peer_row(stat, url_b).find("REFUSED"), std::string::npos) << stat;
    EXPECT_NE(peer_row(stat, url_b).find("messages naming it failed the cluster secret, last "),
              std::string::npos)
        << stat;
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

// Rows a node does not own, and balances, are not edited by hand: node 2's copy of node 1's
// row raised by hand is set back to what node 1 sent, and a charge_balance written by hand is
// summed again within a second or two; both are logged.
TEST_F(ClusterE2e, HandEditsOfAnotherNodesRowOrOfABalanceAreSetBack) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    kuvtest::KuvdStand a(key(), smsc_port, "", general(0, pa, pb, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand b(key(), smsc_port, "", general(1, pb, pa, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    for (kuvtest::KuvdStand *k : {&a, &b})
        k->dir().write("cluster.secret", "the nodes' shared secret 0123456789\n");
    ASSERT_TRUE(start(a)) << a.dir().read("kuvd.out");
    ASSERT_TRUE(start(b)) << b.dir().read("kuvd.out");
    send(a, 2);
    const std::string agreed = "9.9800 1:10.020000000/0.040000000";
    EXPECT_EQ(converge(agreed), agreed + " | " + agreed);

    // A balance written while the node's turn sums that user (after the turn's look at the
    // balances, before its writes) is summed over in that turn without a word: such a write is
    // made again, at most twice more, to land between two turns.
    struct Case {
        std::string sql, logged;
        int writes;
    } cases[] = {
        {"UPDATE e2kb_kuvuser_credits SET n = n + 50 WHERE nodeid = 1",
         "user_ops_sum: the kuvuser_credits row of node 1 for `alice' charge_balance was changed "
         "here (p 10.0200 to 10.0200, n 0.0400 to 50.0400) and is set back",
         1},
        {"UPDATE e2kb_kuvuser_credits SET p = p + 50 WHERE nodeid = 1",
         "user_ops_sum: the kuvuser_credits row of node 1 for `alice' charge_balance was changed "
         "here (p 10.0200 to 60.0200, n 0.0400 to 0.0400) and is set back",
         1},
        {"UPDATE e2kb_kuvuser SET charge_balance = 5000",
         "user_ops_sum: the charge_balance of `alice' (5000.0000) is not the sum of the nodes' "
         "counters (9.980000000) and is summed again",
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        bool said = false;
        for (int w = 0; w < c.writes && !said; w++) {
            run(c.sql);
            std::string now;
            for (int i = 0; i < 50 && (now = state(1)) != agreed; i++) usleep(100000);
            EXPECT_EQ(now, agreed);
            // The log is written a moment later.
            for (int i = 0; i < 50 && !said; i++) {
                said = zlog(b, "general").find(c.logged) != std::string::npos;
                if (!said) usleep(100000);
            }
        }
        EXPECT_TRUE(said) << c.logged;
    }
    EXPECT_EQ(converge(agreed), agreed + " | " + agreed);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// A peer added to ZENTRAX_PEER is contacted at the reload, and said so; a reload that adds
// none says nothing.
TEST_F(ClusterE2e, APeerAddedAtAReloadIsContactedAndLogged) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    int pa = kuvtest::free_port(), pc = kuvtest::free_port(), away = kuvtest::free_port(),
        qa = kuvtest::free_port();
    kuvtest::KuvdStand a(key(), smsc_port, "", with_qrp(general(0, pa, away, "cluster.secret"), qa),
                         "USERDB_FORCE=users\n");
    kuvtest::KuvdStand c(key(), smsc_port, "", general(2, pc, away, "cluster.secret"),
                         "USERDB_FORCE=users\n");
    for (kuvtest::KuvdStand *k : {&a, &c})
        k->dir().write("cluster.secret", "the nodes' shared secret 0123456789\n");
    a.dir().write("qrpusers.txt", "admin adminpw ADMIN ROUTE=out\n");
    ASSERT_TRUE(start(a)) << a.dir().read("kuvd.out");
    ASSERT_TRUE(start(c)) << c.dir().read("kuvd.out");
    std::string cfg = a.dir().read("server.cfg");
    const std::string value = "127.0.0.1:" + std::to_string(pc);
    size_t at = cfg.find("ZENTRAX_PEER=");
    ASSERT_NE(at, std::string::npos);
    cfg.insert(at, "ZENTRAX_PEER=" + value + "\n");
    a.dir().write("server.cfg", cfg);
    setenv("KUVLOGDIR", a.dir().logdir().c_str(), 1);
    EXPECT_EQ(a.run({"--reload"}), 0);
    const std::string url_c = "tcp://127.0.0.1:" + std::to_string(pc);
    std::string stat;
    for (int i = 0; i < 300 && peer_row(stat, url_c).find(" ACTIVE ") == std::string::npos; i++) {
        usleep(100000);
        stat = kuvstat_zentrax(qa);
    }
    EXPECT_NE(peer_row(stat, url_c).find(" ACTIVE "), std::string::npos) << stat;
    const std::string added = "user_ops_reload: ZENTRAX_PEER `" + value + "' added, contacting it";
    for (int i = 0; i < 50 && count(zlog(a, "general"), added) == 0; i++) usleep(100000);
    EXPECT_EQ(count(zlog(a, "general"), added), 1);
    EXPECT_EQ(count(zlog(a), "Contacting peer at " + url_c + "\n"), 1);
    EXPECT_EQ(a.run({"--reload"}), 0);
    sleep(2);
    EXPECT_EQ(count(zlog(a, "general"), added), 1);
    EXPECT_EQ(count(zlog(a), "Contacting peer at " + url_c + "\n"), 1);
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
}

}  // namespace
