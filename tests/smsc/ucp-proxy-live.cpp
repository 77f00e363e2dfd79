// A UCP client's login on an incoming connector with PROXY, through the real daemon: the
// session is paired with an instance of the outgoing UCP connector, the login goes on to the
// test's UCP SMSC behind it, and the SMSC's answer is the client's answer. A partner without
// credentials of its own logs in with the client's; one with its own uses those. Messages
// then travel to the SMSC and their ACKs come back with the SMSC's time stamps.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/testdir.h"
#include "support/ucppeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd;
using kuvtest::UcpFrame;

using namespace std::chrono_literals;

class UcpProxyLive : public ::testing::Test {
   protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6e000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }

    // The gateway: "in" with PROXY=out, "out" towards the SMSC with the lines given.
    int start(const kuvtest::UcpPeer &smsc, const std::string &out_extra,
              const std::string &in_extra = "") {
        int in_port = free_port();
        if (in_port <= 0) return -1;
        dir_.write("users.txt", "alice secret\n");
        dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                     "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=UCP\n"
                                     "ADDRESS=127.0.0.1:" +
                                     std::to_string(in_port) +
                                     "\nINSTANCES=2\nUSERS=users.txt\nPROXY=out\n" + in_extra +
                                     ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=UCP\n"
                                     "ADDRESS=127.0.0.1:" +
                                     std::to_string(smsc.port()) +
                                     "\nINSTANCES=1\nWINDOWSIZE=10\n" + out_extra + ">\n");
        if (run_kuvd(dir_.path(), {}) != 0) return -1;
        // Watched in the kernel's table: a connecting probe would be a client too, paired
        // with the only partner instance that the test's first client then finds held.
        for (int i = 0; i < 200 && !kuvtest::port_listening(in_port); i++)
            std::this_thread::sleep_for(50ms);
        return in_port;
    }

    // Connects and logs in, trying again while the gateway closes the client unanswered (the
    // partner instance still held by an earlier client).
    bool login(kuvtest::UcpClient &client, int port, const std::string &user, const std::string &pw,
               UcpFrame *r) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (!client.connect_to(port)) return false;
            if (client.login(user, pw, r)) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    std::vector<UcpFrame> logins(kuvtest::UcpPeer &smsc) {
        std::vector<UcpFrame> out;
        for (const auto &f : smsc.requests())
            if (f.op == 60) out.push_back(f);
        return out;
    }

    std::string logs() {
        return dir_.read("log/connector.in") + dir_.read("log/connector.out") +
               dir_.read("log/server.log");
    }

    kuvtest::TestDir dir_;
    int key_ = 0;
};

TEST_F(UcpProxyLive, ClientCredentialsPassToTheSmscAndItsAckAnswers) {
    kuvtest::UcpPeer smsc;
    smsc.user = "alice";
    smsc.password = "secret";
    ASSERT_GT(smsc.start(), 0);
    int port = start(smsc, "");
    ASSERT_GT(port, 0) << logs();

    kuvtest::UcpClient client;
    UcpFrame r;
    ASSERT_TRUE(login(client, port, "alice", "secret", &r)) << logs();
    EXPECT_EQ(r.field(0), "A") << r.raw;
    // The answer came from the SMSC, which saw the client's own login.
    auto seen = logins(smsc);
    ASSERT_EQ(seen.size(), 1u) << logs();
    EXPECT_EQ(seen[0].field(0), "alice");
    EXPECT_EQ(seen[0].field(4), kuvtest::ucp_peer_hex("secret"));
    EXPECT_EQ(seen[0].field(3), "1") << "STYP: open session";

    // A message goes the same way; its ACK waits for the SMSC's and carries the time stamp
    // the gateway gave it.
    int trn = client.request(51, kuvtest::ucp_peer_submit_fields("4912345", "4911", "via proxy"));
    ASSERT_TRUE(client.read_match('R', 51, &r, 15000)) << logs();
    EXPECT_EQ(r.trn, trn);
    EXPECT_EQ(r.field(0), "A") << r.raw;
    EXPECT_EQ(smsc.acks().size(), 1u) << "answered only after the SMSC took it";
    std::string adc_scts = r.field(2);
    ASSERT_EQ(adc_scts.size(), std::string("4912345:").size() + 12) << r.raw;
    EXPECT_EQ(adc_scts.substr(0, 8), "4912345:");
    EXPECT_EQ(logins(smsc).size(), 1u) << "one login per partner connection";
}

TEST_F(UcpProxyLive, SmscRefusalIsTheClientsNackAndEndsItsSession) {
    kuvtest::UcpPeer smsc;
    smsc.user = "alice";
    smsc.password = "other";  // the gateway takes alice, the SMSC does not
    ASSERT_GT(smsc.start(), 0);
    int port = start(smsc, "");
    ASSERT_GT(port, 0) << logs();

    kuvtest::UcpClient client;
    UcpFrame r;
    ASSERT_TRUE(login(client, port, "alice", "secret", &r)) << logs();
    EXPECT_EQ(r.field(0), "N") << r.raw;
    EXPECT_EQ(r.field(1), "07") << "the SMSC's own error code";
    ASSERT_EQ(logins(smsc).size(), 1u);
    EXPECT_EQ(client.closed_within(10000), 1) << logs();
}

TEST_F(UcpProxyLive, PartnerWithCredentialsOfItsOwnLogsInWithThem) {
    kuvtest::UcpPeer smsc;
    smsc.user = "kuv";
    smsc.password = "pw";
    ASSERT_GT(smsc.start(), 0);
    int port = start(smsc, "USERNAME=kuv\nPASSWORD=pw\n");
    ASSERT_GT(port, 0) << logs();

    kuvtest::UcpClient client;
    UcpFrame r;
    ASSERT_TRUE(login(client, port, "alice", "secret", &r)) << logs();
    EXPECT_EQ(r.field(0), "A") << r.raw;
    auto seen = logins(smsc);
    ASSERT_EQ(seen.size(), 1u) << logs();
    EXPECT_EQ(seen[0].field(0), "kuv");
    EXPECT_EQ(seen[0].field(4), kuvtest::ucp_peer_hex("pw"));
}

TEST_F(UcpProxyLive, WrongPasswordIsRefusedHereAndNeverRelayed) {
    kuvtest::UcpPeer smsc;
    ASSERT_GT(smsc.start(), 0);
    int port = start(smsc, "");
    ASSERT_GT(port, 0) << logs();

    kuvtest::UcpClient client;
    UcpFrame r;
    ASSERT_TRUE(login(client, port, "alice", "wrong", &r)) << logs();
    EXPECT_EQ(r.field(0), "N") << r.raw;
    EXPECT_EQ(r.field(1), "07");
    EXPECT_EQ(client.closed_within(10000), 1);
    EXPECT_EQ(logins(smsc).size(), 0u) << logs();
}

}  // namespace
