// The session proxy in the real daemon: an SMPP client binds to an incoming connector with
// PROXYRAW or PROXY, which pairs it with instances of the outgoing connectors a and b, each
// towards its own partner SMSC (the independent npm smpp package). The partners' own lines
// tell which of them a client was paired with. Every case runs with both keywords: PROXYRAW
// passes the PDUs on, PROXY relays the bind and sends messages as ordinary entries.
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

// A submit_sm announcing that more messages follow (more_messages_to_send 1).
std::string submit_with_more(const std::string &text) {
    return submit_body(text) + std::string("\x04\x26\x00\x01\x01", 5);
}

class ProxyLive : public ::testing::TestWithParam<const char *> {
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
    // The gateway: the incoming connector with the keyword of the run and `partners` (say
    // "a,b/LB"), a and b with one instance each and an account of their own unless told
    // otherwise.
    void start(const std::string &partners, const std::string &extra_ab = "",
               bool own_account = true) {
        const std::string proxy = std::string(GetParam()) + "=" + partners;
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
                "\nINSTANCES=1\n" + (own_account ? "USERNAME=kuv\nPASSWORD=pw\n" : "") + extra_ab +
                ">\n";
        kuvd_->dir().write("server.cfg", cfg);
        // A connecting probe would be a client too, paired with a and taking a turn; its
        // partner's release would then race the test's first clients.
        ASSERT_TRUE(kuvd_->start(30s, false)) << kuvd_->dir().read("kuvd.out");
    }
    // Connects and binds, trying again while the client is closed unanswered (no partner
    // free yet); the bind response in p.
    std::unique_ptr<RawClient> bind(uint32_t seq, Pdu &p, std::chrono::milliseconds within = 20s,
                                    const std::string &password = "secret") {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto cl = std::make_unique<RawClient>(kuvd_->in_port());
            if (!cl->ok()) return nullptr;
            cl->send(BIND_TRX, seq, bind_body("alice", password, 0x34));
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
    // What the partners said, for failure messages.
    std::string peers() {
        std::string out;
        for (int i = 0; i < 2; i++) {
            std::string line;
            while (smsc_[i] && smsc_[i]->line(line, 10)) {
            }
            if (smsc_[i])
                for (const auto &l : smsc_[i]->seen()) out += (i ? "b: " : "a: ") + l + "\n";
        }
        return out;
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

TEST_P(ProxyLive, FailoverPairsTheNextClientWithBWhileAsOnlyInstanceIsBusy) {
    partners();
    start("a,b");
    Pdu p;
    auto first = bind(1, p);
    ASSERT_TRUE(first) << log();
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(bound_partner(20000), 0);
    auto second = bind(2, p);
    ASSERT_TRUE(second) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 2u);
    EXPECT_EQ(bound_partner(20000), 1) << "the second client was not paired with b";
    // Each client's message reaches its own partner.
    ASSERT_TRUE(second->send(SUBMIT, 3, submit_body("via b")));
    ASSERT_TRUE(second->read(p, 10000));
    EXPECT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_TRUE(saw(1, "\"submit_sm\"", 5000));
}

TEST_P(ProxyLive, LoadBalancingAlternatesThePartners) {
    partners();
    start("a,b/LB");
    std::vector<int> seen;
    for (int round = 0; round < 3; round++) {
        Pdu p;
        auto cl = bind(uint32_t(10 + round), p);
        ASSERT_TRUE(cl) << log();
        EXPECT_EQ(p.status, 0u);
        seen.push_back(bound_partner(20000));
        ASSERT_NE(seen.back(), -1) << "round " << round << "\n" << peers() << log();
        ASSERT_TRUE(cl->send(UNBIND, uint32_t(20 + round), ""));
        ASSERT_TRUE(cl->read(p, 10000));
        EXPECT_EQ(p.id, 0x80000006u);
        cl.reset();
        // The partner's session is over before its instance takes the next turn.
        ASSERT_TRUE(saw(seen.back(), "\"close\"", 10000)) << peers() << log();
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0], -1);
    EXPECT_NE(seen[0], seen[1]) << "the pairings did not alternate";
    EXPECT_NE(seen[1], seen[2]) << "the pairings did not alternate";
}

TEST_P(ProxyLive, MultiPairsOneOfEachAndOneBindResponseAnswers) {
    partners();
    start("a,b/MULTI");
    Pdu p;
    auto cl = bind(5, p);
    ASSERT_TRUE(cl) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 5u);
    EXPECT_TRUE(saw(0, "\"bind_", 20000)) << "a was not bound";
    EXPECT_TRUE(saw(1, "\"bind_", 20000)) << "b was not bound";
    // The second partner's bind response is not passed on.
    EXPECT_FALSE(cl->read(p, 1500)) << "a second bind response: " << std::hex << p.id;
}

// A partner refusing the gateway's credentials for good (14 password, 15 system_id, 83
// system type) ends the client's session after its bind is answered with the refusal.
TEST_P(ProxyLive, PartnerBindStatus14Or15Or83ClosesTheMaster) {
    for (int status : {14, 15, 83}) {
        SCOPED_TRACE(status);
        std::string opt = "bind_status=" + std::to_string(status);
        partners({opt}, {opt});
        start("a");
        Pdu p;
        auto cl = bind(7, p);
        ASSERT_TRUE(cl) << log();
        EXPECT_EQ(p.id, 0x80000009u);
        EXPECT_EQ(p.status, uint32_t(status));
        EXPECT_EQ(p.seq, 7u);
        EXPECT_TRUE(p.body.empty()) << "a refused bind carries no body";
        // Closed: nothing more comes and the read ends before its deadline.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(cl->read(p, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s) << "the client's session stayed open";
        cl.reset();
        kuvd_->stop();
    }
}

TEST_P(ProxyLive, ClientUnbindIsRelayedAndAnsweredOnceThePartnerIsGone) {
    partners();
    start("a");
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
TEST_P(ProxyLive, RawClientIsNeverLeftWaitingOnceItsPartnerIsGone) {
    partners({"drop_after_bind=1"}, {"drop_after_bind=1"});
    start("a");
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

// A message announcing more to come keeps the next one on its partner; without the mark the
// pairing of every partner at once spreads the messages over them.
TEST_P(ProxyLive, MoreMessagesToSendKeepsTheNextMessageOnTheSamePartner) {
    partners();
    start("a,b/MULTI");
    Pdu p;
    auto cl = bind(1, p);
    ASSERT_TRUE(cl) << log();
    ASSERT_EQ(p.status, 0u);
    std::string line;
    // The client is answered by the first partner's bind; the other may still be connecting,
    // woken only by the daemon's next periodic pass when its loop was not waiting yet.
    ASSERT_TRUE(smsc_[0]->until("\"bind_", line, 20000)) << peers() << log();
    ASSERT_TRUE(smsc_[1]->until("\"bind_", line, 20000)) << peers() << log();
    // Which partner each submit reached, in order.
    auto reached = [&](const std::string &text) {
        for (int round = 0; round < 100; round++)
            for (int i = 0; i < 2; i++)
                if (smsc_[i]->until(text, line, 50)) return i;
        return -1;
    };
    const char *texts[] = {"first", "second", "third"};
    std::vector<int> where;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(cl->send(SUBMIT, uint32_t(10 + i),
                             i == 0 ? submit_with_more(texts[i]) : submit_body(texts[i])));
        ASSERT_TRUE(cl->read(p, 10000)) << "message " << i << "\n" << peers() << log();
        EXPECT_EQ(p.id, 0x80000004u);
        EXPECT_EQ(p.status, 0u);
        EXPECT_EQ(p.seq, uint32_t(10 + i));
        where.push_back(reached("\"short_message\":\"" + std::string(texts[i]) + "\""));
    }
    ASSERT_NE(where[0], -1);
    EXPECT_EQ(where[1], where[0]) << "the message after MMS=1 moved to the other partner";
    EXPECT_NE(where[2], -1);
    EXPECT_NE(where[2], where[1]) << "without the mark the next message stays put";
}

INSTANTIATE_TEST_SUITE_P(RawAndPlain, ProxyLive, ::testing::Values("PROXYRAW", "PROXY"));

// A partner whose own settings name no account binds with the client's: PROXY relays the
// bind's system_id and password (PROXYRAW partners always bind with their own settings).
class PlainProxyLive : public ProxyLive {};

TEST_P(PlainProxyLive, PartnerWithoutAccountBindsWithTheClients) {
    partners();
    start("a", "", false);
    Pdu p;
    auto cl = bind(3, p);
    ASSERT_TRUE(cl) << log();
    EXPECT_EQ(p.status, 0u);
    std::string line;
    ASSERT_TRUE(smsc_[0]->until("\"bind_", line, 20000));
    EXPECT_NE(line.find("\"system_id\":\"alice\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"password\":\"secret\""), std::string::npos) << line;
}

// The client's account is checked before anything is relayed, as on any incoming connector.
TEST_P(PlainProxyLive, WrongPasswordIsRefusedWithoutReachingThePartner) {
    partners();
    start("a");
    // The refusal is answered with 14 where the refused session writes its answer before it
    // ends; either way nothing reaches the partner.
    for (int attempt = 0; attempt < 3; attempt++) {
        RawClient cl(kuvd_->in_port());
        ASSERT_TRUE(cl.ok());
        ASSERT_TRUE(cl.send(BIND_TRX, 4, bind_body("alice", "wrong", 0x34)));
        Pdu p;
        if (cl.read(p, 5000)) {
            EXPECT_EQ(p.id, 0x80000009u);
            EXPECT_EQ(p.status, 14u);
        }
    }
    EXPECT_FALSE(saw(0, "\"bind_", 1500)) << "the refused bind reached the partner";
}

INSTANTIATE_TEST_SUITE_P(Plain, PlainProxyLive, ::testing::Values("PROXY"));

}  // namespace