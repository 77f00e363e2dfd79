// The message road through the real daemon: an SMPP client binds to an incoming connector of
// kuvd and submits with a delivery report requested; the message is routed to an outgoing
// SMPP connector and a fake SMSC (both peers are the independent npm smpp package), and the
// SMSC's receipt comes back to the client as a deliver_sm for the id it was given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/testdir.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::run_kuvd;

using namespace std::chrono_literals;
using kuvtest::free_port;

// Runs kuvd with the arguments in KUVDIR dir and waits at most limit for it to return.
class Road : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6c000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        if (key_ == 0) return;
        run_kuvd(dir_.path(), {"--stop"});
        int id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        for (int i = 0; i < 200; i++) {
            int st;
            pid_t r = waitpid(-1, &st, WNOHANG);
            if (r < 0) break;
            if (r == 0) std::this_thread::sleep_for(50ms);
        }
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
};

TEST_F(Road, SubmittedMessageGoesOutAndItsReceiptComesBack) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    std::string smsc_port = kuvtest::json_field(line, "port");
    int in_port = free_port();
    ASSERT_GT(in_port, 0);
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                 "\n"
                                 "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(in_port) +
                                 "\nINSTANCES=2\nUSERS=users.txt\n>\n"
                                 "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 smsc_port + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(in_port), "system_id=alice",
                                              "password=secret", "receipt=1"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000)) << dir_.read("log/connector.out");
    EXPECT_NE(line.find("hello from npm"), std::string::npos) << line;
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 30000));
    EXPECT_NE(line.find("id:" + id + " "), std::string::npos) << line;
    EXPECT_EQ(client.wait(15000), 0);

    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
    std::string in_log = dir_.read("log/connector.in");
    EXPECT_NE(in_log.find("RECEIVE"), std::string::npos);
}

// The stand's daemon runs in the foreground as a child of the test; each test has its own key.
class Stand : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Lines of a peer until one holds text; the peer's earlier lines go into the failure text.
    static bool expect_line(kuvtest::NodePeer &peer, const std::string &text, std::string &line,
                            int ms) {
        return peer.until(text, line, ms);
    }
    // Binds as user, submits one message ("t0") and unbinds: "0" when the bind was accepted,
    // else its refusal status or "closed" (the daemon dropped the session).
    static std::string bind(const std::string &port, const char *user, const char *password) {
        kuvtest::NodePeer client("smpp-load.js", {"ticker", port, std::string("system_id=") + user,
                                                  std::string("password=") + password, "n=1"});
        std::string line;
        if (!client.line(line, 20000)) return "no answer";
        client.wait(15000);
        if (line.find("\"bound\"") != std::string::npos) return kuvtest::json_field(line, "status");
        return "closed";
    }
    static std::string all_logs(kuvtest::TestDir &dir) {
        std::string out = dir.read("kuvd.out");
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(dir.logdir(), ec))
            out += dir.read("log/" + f.path().filename().string());
        return out;
    }
};

TEST_F(Stand, MessagesQueuedWhileTheSmscIsDownGoOutAfterARestart) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(key(), smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string line;
    for (const char *text : {"first while down", "second while down"}) {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                                  "password=secret", std::string("text=") + text});
        ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
        EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
        EXPECT_EQ(client.wait(15000), 0);
    }
    EXPECT_EQ(kuvd.stop(), 0);

    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1", "port=" + std::to_string(smsc_port)});
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::vector<std::string> got;
    while (got.size() < 2 && smsc.until("S ", line, 30000)) got.push_back(line.substr(2));
    ASSERT_EQ(got.size(), 2u) << kuvd.dir().read("log/connector.out");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], "first while down");
    EXPECT_EQ(got[1], "second while down");
    // Sent once: nothing more arrives after another restart.
    EXPECT_EQ(kuvd.stop(), 0);
    ASSERT_TRUE(kuvd.start());
    EXPECT_FALSE(smsc.until("S ", line, 3000)) << line;
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(Stand, ReloadKeepsABoundClient) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");

    kuvtest::NodePeer client("smpp-load.js",
                             {"ticker", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "n=1000", "interval=200"});
    ASSERT_TRUE(client.until("\"bound\"", line, 20000));
    ASSERT_EQ(kuvtest::json_field(line, "status"), "0");
    ASSERT_TRUE(client.until("\"resp\"", line, 20000));

    std::string out;
    EXPECT_EQ(kuvd.run({"--reload"}, &out), 0);
    EXPECT_NE(out.find(" ok!\nServer refreshed.\n"), std::string::npos) << out;
    // The same session goes on submitting.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(client.until("\"resp\"", line, 20000)) << all_logs(kuvd.dir());
        EXPECT_EQ(kuvtest::json_field(line, "status"), "0") << line;
    }
    for (const auto &l : client.seen()) EXPECT_EQ(l.find("\"close\""), std::string::npos) << l;

    EXPECT_EQ(kuvd.stop(), 0);
    // Four incoming and one outgoing SMPP instance, each with a possible reader thread.
    EXPECT_NE(kuvd.dir().read("log/general").find("kuvd will need between 7 and 12 threads"),
              std::string::npos);
}

// The account forms of a users file, as SMPP clients meet them.
TEST_F(Stand, UsersFileLinesAsClientsMeetThem) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    // bob's password is the MD5 digest of "bobs-pw".
    const std::string users =
        "alice pw\n"
        "bob MD5:" +
        std::string("57214e34aef71a15a6ff085b7ecd771b") +
        " ROUTE=out, MAXSESSIONS=2, MODE=RX\n"
        "carol c-pw ROUTE=out MAXSESSIONS=1\n";
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")), users,
                            "LOGLEVEL=DEBUG\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string port = std::to_string(kuvd.in_port());

    struct Bind {
        const char *user, *password;
        bool ok;
    } binds[] = {
        {"alice", "pw", true},  // name and password alone: a USER account
        {"alice", "wrong", false},
        {"bob", "bobs-pw", true},                            // the digest of the password given
        {"bob", "57214e34aef71a15a6ff085b7ecd771b", false},  // the digest itself is no password
        {"nobody", "pw", false},
    };
    for (const auto &b : binds) {
        SCOPED_TRACE(std::string(b.user) + " " + b.password);
        EXPECT_EQ(bind(port, b.user, b.password) == "0", b.ok);
    }
    // bob's ROUTE=out takes his message to the SMSC.
    EXPECT_TRUE(smsc.until("S t0", line, 20000)) << all_logs(kuvd.dir());

    // MAXSESSIONS=1: a second bind while the first session lasts is refused.
    kuvtest::NodePeer first("smpp-load.js",
                            {"ticker", port, "system_id=carol", "password=c-pw", "n=1000"});
    ASSERT_TRUE(first.until("\"bound\"", line, 20000));
    ASSERT_EQ(kuvtest::json_field(line, "status"), "0");
    EXPECT_NE(bind(port, "carol", "c-pw"), "0");
    EXPECT_EQ(kuvd.stop(), 0);
    std::string logs = all_logs(kuvd.dir());
    EXPECT_NE(logs.find("Already have 1 sessions for user carol"), std::string::npos);
    // No log line holds a password given or stored.
    for (const char *secret : {"bobs-pw", "c-pw", "wrong", "57214e34aef71a15a6ff085b7ecd771b"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(Stand, ThreeWrongPasswordsLockTheAccount) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string port = std::to_string(kuvd.in_port());
    EXPECT_EQ(bind(port, "alice", "secret"), "0");
    for (int i = 0; i < 3; i++) EXPECT_NE(bind(port, "alice", "guess"), "0");
    EXPECT_NE(bind(port, "alice", "secret"), "0");  // locked for a minute, the right password too
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
