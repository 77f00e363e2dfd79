// The session proxy in the real daemon: an SMPP client binds to an incoming connector with
// PROXYRAW, which pairs it with instances of the outgoing connectors a and b, each
// towards its own partner SMSC (the independent npm smpp package). The partners' own lines
// tell which of them a client was paired with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/smppraw.h"

namespace {

using namespace std::chrono_literals;
using kuvtest::bind_body;
using kuvtest::Pdu;
using kuvtest::RawClient;
using kuvtest::submit_body;

constexpr uint32_t BIND_TRX = 0x00000009, SUBMIT = 0x00000004, UNBIND = 0x00000006;

class ProxyLive : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // Partner SMSCs a and b with the server options given.
    void partners(const std::vector<std::string> &a_opts = {},
                  const std::vector<std::string> &b_opts = {}) {
        for (int i = 0; i < 2; i++) {
            std::vector<std::string> args{"server"};
            for (const auto &o : i == 0 ? a_opts : b_opts) args.push_back(o);
            smsc_[i] = std::make_unique<kuvtest::NodePeer>("smpp-peer.js", args);
            std::string line;
            ASSERT_TRUE(smsc_[i]->until("listening", line, 10000));
            port_[i] = std::stoi(kuvtest::json_field(line, "port"));
        }
    }
    // The gateway: the incoming connector with `proxy` (say "PROXYRAW=a,b"), a and b with one
    // instance each unless told otherwise.
    void start(const std::string &proxy, const std::string &extra_ab = "") {
        int key = 0x6f000000 | ((getpid() & 0xffff) << 8) | (++starts_ & 0xff);
        kuvd_ = std::make_unique<kuvtest::KuvdStand>(key, port_[0], "alice secret\n");
        std::string cfg = "SHMKEY=" + std::to_string(key) +
                          "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                          std::to_string(kuvd_->in_port()) + "\nINSTANCES=4\nUSERS=users.txt\n" +
                          proxy + "\n>\n";
        for (int i = 0; i < 2; i++)
            cfg +=
                std::string("CONNECTOR ") + (i == 0 ? "a" : "b") +
                " <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" + std::to_string(port_[i]) +
                "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n" + extra_ab + ">\n";
        kuvd_->dir().write("server.cfg", cfg);
        ASSERT_TRUE(kuvd_->start()) << kuvd_->dir().read("kuvd.out");
        // The stand's probe of the port is a client too: its pairing is let go first.
        std::this_thread::sleep_for(2s);
    }
    // Connects and binds, trying again while the client is closed unanswered (no partner
    // free yet); the bind response in p.
    std::unique_ptr<RawClient> bind(uint32_t seq, Pdu &p, std::chrono::milliseconds within = 20s) {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto cl = std::make_unique<RawClient>(kuvd_->in_port());
            if (!cl->ok()) return nullptr;
            cl->send(BIND_TRX, seq, bind_body("alice", "secret", 0x34));
            if (cl->read(p, 12000)) return cl;
            std::this_thread::sleep_for(250ms);
        }
        return nullptr;
    }
    // Which partner (0 a, 1 b) saw a bind within ms; -1 when none did.
    int bound_partner(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string line;
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 2; i++)
                if (smsc_[i]->until("\"bind_", line, 100)) return i;
        }
        return -1;
    }
    bool saw(int partner, const std::string &text, int ms) {
        std::string line;
        return smsc_[partner]->until(text, line, ms);
    }
    std::string log() {
        kuvd_->stop();
        return kuvd_->dir().read("kuvd.out") + kuvd_->dir().read("log/connector.in");
    }

    std::unique_ptr<kuvtest::NodePeer> smsc_[2];
    int port_[2] = {0, 0};
    std::unique_ptr<kuvtest::KuvdStand> kuvd_;
    int starts_ = 0;
};

TEST_F(ProxyLive, FailoverPairsTheNextClientWithBWhileAsOnlyInstanceIsBusy) {
    partners();
    start("PROXYRAW=a,b");
    Pdu p;
    auto first = bind(1, p);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(bound_partner(5000), 0);
    auto second = bind(2, p);
    ASSERT_TRUE(second) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 2u);
    EXPECT_EQ(bound_partner(5000), 1) << "the second client was not paired with b";
    // Each client's message reaches its own partner.
    ASSERT_TRUE(second->send(SUBMIT, 3, submit_body("via b")));
    ASSERT_TRUE(second->read(p, 10000));
    EXPECT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_TRUE(saw(1, "\"submit_sm\"", 5000));
}

TEST_F(ProxyLive, LoadBalancingAlternatesThePartners) {
    partners();
    start("PROXYRAW=a,b/LB");
    std::vector<int> seen;
    for (int round = 0; round < 3; round++) {
        Pdu p;
        auto cl = bind(uint32_t(10 + round), p);
        ASSERT_TRUE(cl) << log();
        EXPECT_EQ(p.status, 0u);
        seen.push_back(bound_partner(5000));
        ASSERT_TRUE(cl->send(UNBIND, uint32_t(20 + round), ""));
        ASSERT_TRUE(cl->read(p, 10000));
        EXPECT_EQ(p.id, 0x80000006u);
        cl.reset();
        std::this_thread::sleep_for(1500ms);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0], -1);
    EXPECT_NE(seen[0], seen[1]) << "the pairings did not alternate";
    EXPECT_NE(seen[1], seen[2]) << "the pairings did not alternate";
}

TEST_F(ProxyLive, MultiPairsOneOfEachAndOneBindResponseAnswers) {
    partners();
    start("PROXYRAW=a,b/MULTI");
    Pdu p;
    auto cl = bind(5, p);
    ASSERT_TRUE(cl) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 5u);
    EXPECT_TRUE(saw(0, "\"bind_", 5000)) << "a was not bound";
    EXPECT_TRUE(saw(1, "\"bind_", 5000)) << "b was not bound";
    // The second partner's bind response is not passed on.
    EXPECT_FALSE(cl->read(p, 1500)) << "a second bind response: " << std::hex << p.id;
}

// A partner refusing the gateway's own credentials for good ends the client's session.
TEST_F(ProxyLive, PartnerBindStatus14ClosesTheMaster) {
    partners({"bind_status=14"}, {"bind_status=14"});
    start("PROXYRAW=a");
    Pdu p;
    auto cl = bind(7, p);
    ASSERT_TRUE(cl) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_NE(p.status, 0u);
    EXPECT_EQ(p.seq, 7u);
    // Closed: nothing more comes and the read ends before its deadline.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(cl->read(p, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s) << "the client's session stayed open";
}

TEST_F(ProxyLive, ClientUnbindIsRelayedAndAnsweredOnceThePartnerIsGone) {
    partners();
    start("PROXYRAW=a");
    Pdu p;
    auto cl = bind(1, p);
    ASSERT_TRUE(cl) << log();
    ASSERT_TRUE(cl->send(UNBIND, 77, ""));
    EXPECT_TRUE(saw(0, "\"unbind\"", 10000)) << "the unbind was not relayed";
    ASSERT_TRUE(cl->read(p, 10000)) << log();
    EXPECT_EQ(p.id, 0x80000006u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 77u);
    EXPECT_TRUE(saw(0, "\"close\"", 5000)) << "the partner's session did not end";
}

// A client whose partner's session has ended is never left waiting on a request: its own
// session ends with the partner's (what happens today), or the request is answered with
// status 8.
TEST_F(ProxyLive, RawClientIsNeverLeftWaitingOnceItsPartnerIsGone) {
    partners({"drop_after_bind=1"}, {"drop_after_bind=1"});
    start("PROXYRAW=a");
    Pdu p;
    auto cl = bind(1, p);
    ASSERT_TRUE(cl) << log();
    EXPECT_EQ(p.status, 0u);
    ASSERT_TRUE(saw(0, "\"close\"", 5000));
    std::this_thread::sleep_for(1s);
    if (!cl->send(SUBMIT, 9, submit_body("nowhere to go"))) return;  // the client was closed
    auto t0 = std::chrono::steady_clock::now();
    if (cl->read(p, 10000)) {
        EXPECT_EQ(p.id, 0x80000004u);
        EXPECT_EQ(p.seq, 9u);
        EXPECT_EQ(p.status, 8u);
    } else {
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s) << "left waiting";
    }
}

}  // namespace
