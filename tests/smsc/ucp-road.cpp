// The UCP road through the real daemon: an npm smpp client submits on an incoming SMPP
// connector, kuvd sends each message as a 51 on an outgoing UCP connector to the test's UCP
// SMSC (which logs the gateway in and answers with its time stamps), the SMSC sends a 53 for
// each, and the client gets every receipt back with the id it was given.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/testdir.h"
#include "support/ucppeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::json_field;
using kuvtest::run_kuvd;

using namespace std::chrono_literals;

// Holds the working directory and the shared memory key of one daemon. Tests write their
// configuration into dir_, start kuvd on it and stop it at the end; TearDown also ends the daemon
// when a failed ASSERT left the test early.
class UcpRoad : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        // Puts the low 16 bits of the process id into the middle of the key, so test processes
        // running side by side get different ones: pid 0x1234 gives 0x6c123400. Both tests of one
        // process share a key, so the first daemon has to be gone before the second starts.
        key_ = 0x6c000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp. The key is assigned last there, so 0 means
        // that no daemon can have been started.
        if (key_ == 0) return;
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
};

TEST_F(UcpRoad, SmppInUcpOutNotificationsBackAsReceipts) {
    kuvtest::UcpPeer smsc;
    // These must match USERNAME and PASSWORD of the outgoing connector below, or the gateway's
    // login would not be accepted.
    smsc.user = "kuv";
    smsc.password = "pw";
    // The SMSC has to listen before the configuration is written, because its port goes into the
    // ADDRESS of the outgoing connector.
    ASSERT_GT(smsc.start(), 0);
    int in_port = free_port();
    ASSERT_GT(in_port, 0);
    // ROUTE=out sends what this user submits to the connector named out in server.cfg.
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                 "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(in_port) +
                                 "\nINSTANCES=1\nUSERS=users.txt\n>\n"
                                 "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=UCP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(smsc.port()) +
                                 "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nWINDOWSIZE=10\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    const int kCount = 5;
    // The client runs as a process of its own and is told the count, so both sides expect the same
    // number of messages.
    kuvtest::NodePeer client("smpp-receipts.js",
                             {"client", std::to_string(in_port), std::to_string(kCount)});
    ASSERT_TRUE(smsc.wait_for(51, kCount, 30000)) << dir_.read("log/connector.out");
    auto logins = smsc.count(60);
    // A lower bound only: a gateway that logs in more than once is no failure here.
    EXPECT_GE(logins, 1u);
    for (const auto &f : smsc.requests()) {
        if (f.op == 60) {
            EXPECT_EQ(f.field(0), "kuv");
            EXPECT_EQ(f.field(4), kuvtest::ucp_peer_hex("pw"));
        }
        if (f.op == 51) {
            EXPECT_TRUE(f.sum_ok) << f.raw;
            // Field 0 is the recipient and field 1 the sender.
            EXPECT_EQ(f.field(0), "4922");
            EXPECT_EQ(f.field(1), "4911");
            EXPECT_EQ(f.field(3), "1") << "NRQ: a report was asked for";
            EXPECT_EQ(f.field(5), "3") << "NT: final status";
        }
    }
    // The SMSC reports each message it took, by its own time stamp.
    auto acks = smsc.acks();
    ASSERT_EQ(acks.size(), size_t(kCount));
    std::set<std::string> stamps;
    for (const auto &a : acks) {
        stamps.insert(a.scts);
        // The addresses change places: the sender of the message is now the one being addressed.
        // Status 0 is what the client later sees as stat:DELIVRD.
        ASSERT_GT(smsc.send_notification(a.oadc, a.adc, a.scts, 0, a.scts), 0);
    }
    // A repeated stamp would make two notifications indistinguishable, and the comparison of ids
    // below would lose its meaning.
    EXPECT_EQ(stamps.size(), size_t(kCount));

    std::set<std::string> given, receipted;
    int resps = 0, receipts = 0;
    std::string line;
    // Responses and receipts may arrive interleaved, so each kind is counted on its own. The loop
    // also ends when no line comes in time, and the asserts below then show which side fell short.
    while ((resps < kCount || receipts < kCount) && client.line(line, 30000)) {
        if (line.find("\"submit_sm_resp\"") != std::string::npos) {
            resps++;
            EXPECT_EQ(json_field(line, "command_status"), "0") << line;
            given.insert(json_field(line, "message_id"));
        } else if (line.find("\"deliver_sm\"") != std::string::npos) {
            receipts++;
            std::string rid = json_field(line, "receipted_message_id");
            receipted.insert(rid);
            EXPECT_NE(line.find("stat:DELIVRD"), std::string::npos) << line;
        }
    }
    ASSERT_EQ(resps, kCount) << dir_.read("log/connector.in");
    ASSERT_EQ(receipts, kCount) << dir_.read("log/connector.out");
    // The receipts must carry the ids from the submit responses, whatever stamps the SMSC used.
    // Comparing sets leaves the order of arrival open.
    EXPECT_EQ(receipted, given);
    // Every notification was acknowledged.
    for (int trn = 1; trn <= kCount; trn++) {
        kuvtest::UcpFrame r;
        EXPECT_TRUE(smsc.wait_response(trn, &r, 5000)) << trn;
        EXPECT_EQ(r.field(0), "A");
    }
    // The client has to finish by itself with exit code 0 before the daemon is stopped; stopping
    // first could cut its connection.
    EXPECT_EQ(client.wait(15000), 0);
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
}

// Follows one message in each direction between a UCP client and a UCP SMSC, after checking what
// the gateway answers before and without a valid login.
TEST_F(UcpRoad, UcpClientInUcpSmscOutAndMobileOriginatedBack) {
    kuvtest::UcpPeer smsc;
    smsc.user = "kuv";
    smsc.password = "pw";
    ASSERT_GT(smsc.start(), 0);
    int in_port = free_port();
    ASSERT_GT(in_port, 0);
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    // Routes go both ways here: the user's ROUTE=out carries submits to the SMSC, and ROUTE=in on
    // the outgoing connector carries what the SMSC sends back to the incoming one.
    dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                 "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=UCP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(in_port) +
                                 "\nINSTANCES=2\nUSERS=users.txt\n>\n"
                                 "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=UCP\n"
                                 "ADDRESS=127.0.0.1:" +
                                 std::to_string(smsc.port()) +
                                 "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nROUTE=in\n>\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    // A refused login hears why, and the connection goes.
    {
        kuvtest::UcpClient bad;
        ASSERT_TRUE(bad.connect_to(in_port));
        kuvtest::UcpFrame r;
        ASSERT_TRUE(bad.login("alice", "wrong", &r));
        EXPECT_EQ(r.field(0) + "/" + r.field(1), "N/07") << r.raw;
        EXPECT_EQ(bad.closed_within(5000), 1);
    }

    kuvtest::UcpClient client;
    ASSERT_TRUE(client.connect_to(in_port));
    kuvtest::UcpFrame r;
    // Nothing is taken before the login.
    client.request(51, kuvtest::ucp_peer_submit_fields("4670123", "555", "too early"));
    ASSERT_TRUE(client.read_match('R', 51, &r, 10000));
    EXPECT_EQ(r.field(0) + "/" + r.field(1), "N/04") << r.raw;

    ASSERT_TRUE(client.login("alice", "secret", &r));
    EXPECT_EQ(r.field(0), "A") << r.raw;
    client.request(51, kuvtest::ucp_peer_submit_fields("4670123", "555", "hello"));
    ASSERT_TRUE(client.read_match('R', 51, &r, 10000));
    ASSERT_EQ(r.field(0), "A") << r.raw;
    ASSERT_EQ(r.field(2).substr(0, 8), "4670123:") << r.raw;
    EXPECT_EQ(r.field(2).size(), 20u) << "recipient, colon and a twelve-digit time stamp";

    ASSERT_TRUE(smsc.wait_for(51, 1, 30000)) << dir_.read("log/connector.out");
    kuvtest::UcpFrame sub;
    // Requests also include the login, so the submit is picked out by its operation.
    for (const auto &f : smsc.requests())
        if (f.op == 51) sub = f;
    EXPECT_EQ(sub.field(0), "4670123");
    EXPECT_EQ(sub.field(1), "555");
    EXPECT_EQ(kuvtest::ucp_peer_unhex(sub.field(20)), "hello");

    // A mobile-originated 52 from the SMSC reaches the client as a 52.
    std::vector<std::string> mo = kuvtest::ucp_peer_submit_fields("555", "4670123", "reply");
    int trn = smsc.send_request(52, mo);
    ASSERT_GT(trn, 0);
    kuvtest::UcpFrame ack;
    // This answer is read before the client acknowledges its copy, so the gateway must not make
    // the SMSC wait for the client.
    ASSERT_TRUE(smsc.wait_response(trn, &ack, 10000));
    EXPECT_EQ(ack.field(0), "A") << ack.raw;
    kuvtest::UcpFrame deliver;
    ASSERT_TRUE(client.read_match('O', 52, &deliver, 30000)) << dir_.read("log/connector.in");
    EXPECT_TRUE(deliver.sum_ok);
    EXPECT_EQ(deliver.field(0), "555");
    EXPECT_EQ(deliver.field(1), "4670123");
    EXPECT_EQ(kuvtest::ucp_peer_unhex(deliver.field(20)), "reply");
    // Completes the delivery before the daemon is told to stop, so no unanswered request is left
    // on the client's connection.
    client.ack(deliver);
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
}

}  // namespace
