// Whole configurations applied by the real daemon: --verify refuses a configuration with one
// bad section that a normal start runs without; a refresh that drops a connector hands it
// over; a load-balancing group of two SMSCs (npm smpp servers) shares the messages of a
// user routed to it, and the group's log says where each went.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/nodepeer.h"
#include "support/testdir.h"
#include "e2e/kuvd_stand.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd;

using namespace std::chrono_literals;

// Runs kuvd in KUVDIR dir; its exit status, -1 when it did not end within limit.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    // The limit is measured on the steady clock, so a change of the system time neither cuts it
    // short nor stretches it.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return cond();
}

// Gives each test its own base directory and shared memory key, and runs the kuvd program on them.
// config() writes the configuration, run_kuvd() starts, refreshes or stops the daemon, and the
// tests read the outcome from its log files.
class BuildKuvd : public ::testing::Test {
   protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        // The low 16 bits of the process id form the two middle bytes: id 0x1234 gives 0x6b123400.
        // Test processes running side by side thus get segments of their own, and the value stays
        // positive as an int.
        key_ = 0x6b000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        // Reached with started_ still set only when a test ended early. The daemon is stopped
        // before its segment is removed.
        if (started_) run_kuvd(dir_.path(), {"--stop"}, 30s, true);
        kuvtest::remove_segment_and_reap(key_);
    }
    void config(const std::string &lines) {
        // The key goes into the configuration so that the daemon uses the very segment that
        // TearDown removes.
        dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) + "\n" + lines);
    }
    static std::string smsc_out(const std::string &name, const std::string &port) {
        return "CONNECTOR " + name + " <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" + port +
               "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n";
    }
    std::string general() const { return dir_.read("log/general"); }

    kuvtest::TestDir dir_;
    int key_ = 0;
    bool started_ = false;
};

TEST_F(BuildKuvd, VerifyRefusesOneBadSectionThatAStartLeavesOut) {
    config(
        "CONNECTOR good <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:9\nINSTANCES=0\n>\n"
        "CONNECTOR bad <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:9\nINSTANCES=0\n"
        "MODE=XX\n>\n");
    EXPECT_NE(run_kuvd(dir_.path(), {"--verify"}, 30s, true), 0);
    EXPECT_NE(general().find("Could not create one or more connectors."), std::string::npos)
        << general();

    // The verify has just written the general error line. The log is emptied so that the check
    // after the start sees only what the start wrote.
    dir_.write("log/general", "");
    ASSERT_EQ(run_kuvd(dir_.path(), {}, 30s, true), 0);
    // Set as soon as the start has succeeded, so that TearDown stops the daemon if a later
    // assertion ends the test.
    started_ = true;
    // The daemon runs detached, so its line may reach the log after run_kuvd() has returned.
    // Waiting for it also makes the check for the missing error line below meaningful: the bad
    // section has been handled by then.
    EXPECT_TRUE(wait_for(
        [&] {
            return general().find(
                       "Unrecognized MODE setting `XX' on connector "
                       "bad") != std::string::npos;
        },
        10s))
        << general();
    EXPECT_EQ(general().find("Could not create one or more connectors."), std::string::npos);
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}, 30s, true), 0);
    started_ = false;
}

TEST_F(BuildKuvd, GroupSharesMessagesAndARefreshHandsADroppedMemberOver) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer sa("smpp-peer.js", {"server"}), sb("smpp-peer.js", {"server"});
    std::string line;
    // Each server picks its own port and reports it in its "listening" line; the configuration can
    // be written only once both are known.
    ASSERT_TRUE(sa.until("listening", line, 15000));
    std::string pa = kuvtest::json_field(line, "port");
    ASSERT_TRUE(sb.until("listening", line, 15000));
    std::string pb = kuvtest::json_field(line, "port");
    int in_port = free_port();
    ASSERT_GT(in_port, 0);
    // The user's route names the group, not a connector, so the group decides where each message
    // goes.
    dir_.write("users.txt", "alice secret ROUTE=g\n");
    std::string in = "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                     std::to_string(in_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n";
    config(in + smsc_out("sa", pa) + smsc_out("sb", pb) +
           "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=sa\nCONNECTOR=sb\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}, 30s, true), 0);
    started_ = true;

    // Sends one message as alice through a client of its own and puts the message id in id. True
    // only when the answer came in time with status 0. It waits for the client to end, so the next
    // call starts with a new login.
    auto submit = [&](std::string &id) {
        kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(in_port),
                                                  "system_id=alice", "password=secret"});
        std::string l;
        if (!client.until("submit_sm_resp", l, 20000)) return false;
        id = kuvtest::json_field(l, "message_id");
        client.wait(15000);
        return kuvtest::json_field(l, "command_status") == "0";
    };
    std::string id1, id2;
    ASSERT_TRUE(submit(id1));
    // The first message must have reached sa before the second is submitted; that fixes the order,
    // and the second one is then due at sb.
    ASSERT_TRUE(sa.until("\"submit_sm\"", line, 20000)) << dir_.read("log/group.g");
    ASSERT_TRUE(submit(id2));
    ASSERT_TRUE(sb.until("\"submit_sm\"", line, 20000)) << dir_.read("log/group.g");
    // The group's log says where each went (its lines may reach the file a little later).
    auto in_group_log = [&](const std::string &text) {
        return wait_for([&] { return dir_.read("log/group.g").find(text) != std::string::npos; },
                        10s);
    };
    EXPECT_TRUE(in_group_log("Routing message " + id1 + " to sa")) << dir_.read("log/group.g");
    EXPECT_TRUE(in_group_log("Routing message " + id2 + " to sb")) << dir_.read("log/group.g");

    // sb leaves the configuration (and the group): it is handed over, and sa takes all.
    config(in + smsc_out("sa", pa) + "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=sa\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {"--refresh"}, 30s, true), 0);
    EXPECT_TRUE(wait_for(
        [&] {
            // Either the log of the dropped connector or the general log may carry the line, so
            // both are searched.
            return dir_.read("log/connector.sb").find("sb connector removed from config") !=
                       std::string::npos ||
                   general().find("sb connector removed from config") != std::string::npos;
        },
        20s))
        << general();
    std::string id3;
    ASSERT_TRUE(submit(id3));
    ASSERT_TRUE(sa.until("\"submit_sm\"", line, 20000)) << dir_.read("log/group.g");
    // The id ties the log line to this third message, so the two earlier ones cannot satisfy the
    // check.
    EXPECT_TRUE(in_group_log("Routing message " + id3 + " to sa")) << dir_.read("log/group.g");

    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}, 30s, true), 0);
    started_ = false;
}

}  // namespace
