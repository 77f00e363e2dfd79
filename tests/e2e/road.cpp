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

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/nodepeer.h"
#include "support/testdir.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(sa.sin_port);
}

// Runs kuvd with the arguments in KUVDIR dir and waits at most limit for it to return.
int run_kuvd(const std::string &dir, const std::vector<std::string> &args,
             std::chrono::seconds limit = 30s) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KUVDIR", dir.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(KUVD_BIN)};
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KUVD_BIN, argv.data());
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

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

}  // namespace
