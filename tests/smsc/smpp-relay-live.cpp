// The SMPP raw relay through the real daemon: a client speaking raw SMPP bytes binds to a
// PROXYRAW connector of kuvd, which pairs it with a session of an outgoing connector towards
// a partner SMSC (the independent npm smpp package). Requests reach the SMSC with the
// partner's own sequence numbers and the responses come back under the client's, with their
// bodies unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/smppraw.h"

namespace {

using namespace std::chrono_literals;
using kuvtest::bind_body;
using kuvtest::cstr;
using kuvtest::Pdu;
using kuvtest::RawClient;
using kuvtest::submit_body;

class RawRelay : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc_ = std::make_unique<kuvtest::NodePeer>(kuvtest::NodePeer::dir() + "/smpp-peer.js",
                                                    std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc_->until("listening", line, 10000));
        smsc_port_ = std::stoi(kuvtest::json_field(line, "port"));
    }
    // A stand whose incoming connector relays raw to the outgoing one.
    void start(const std::string &extra_in = "", const std::string &extra_out = "",
               int smsc_port = 0) {
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | (++starts_ & 0xff);
        kuvd_ = std::make_unique<kuvtest::KuvdStand>(key, smsc_port > 0 ? smsc_port : smsc_port_,
                                                     "alice secret\n", "",
                                                     "PROXYRAW=out\n" + extra_in, extra_out);
        ASSERT_TRUE(kuvd_->start());
    }
    // The daemon's and the client connector's log lines, for failure messages.
    std::string log() {
        kuvd_->stop();
        std::string out;
        for (auto &e : std::filesystem::recursive_directory_iterator(kuvd_->dir().path()))
            if (e.is_regular_file() && e.path().string().find("/log") != std::string::npos)
                out += "== " + e.path().string() + "\n" +
                       kuvd_->dir().read(e.path().string().substr(kuvd_->dir().path().size() + 1));
        return out + kuvd_->dir().read("kuvd.out");
    }

    // Connects and binds; the answer to the bind in p. The stand's own probe of the port is a
    // client session too, whose partner is released only as the probe ends: until then a
    // client finds no free partner and is closed unanswered, and tries again.
    // Gives up after `within`.
    std::unique_ptr<RawClient> bind(uint32_t cmd, uint32_t seq, const std::string &body, Pdu &p,
                                    std::chrono::milliseconds within = 60s) {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            auto cl = std::make_unique<RawClient>(kuvd_->in_port());
            if (!cl->ok()) return nullptr;
            cl->send(cmd, seq, body);
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (cl->read(p, std::max(left, 1))) return cl;
            std::this_thread::sleep_for(250ms);
        }
        return nullptr;
    }

    std::unique_ptr<kuvtest::NodePeer> smsc_;
    std::unique_ptr<kuvtest::KuvdStand> kuvd_;
    int smsc_port_ = 0;
    int starts_ = 0;
};

// Both sides on the turn loops, or both run by session state machines.
class RawRelayModes : public RawRelay, public ::testing::WithParamInterface<bool> {};

TEST_P(RawRelayModes, SubmitTravelsUnderThePartnersNumberAndTheResponseReturnsUnderTheClients) {
    if (GetParam())
        start("CSM=1\n", "CSM=1\n");
    else
        start();
    Pdu p;
    auto client = bind(0x00000009, 3, bind_body("alice", "secret", 0x34), p);
    ASSERT_TRUE(client);
    RawClient &cl = *client;
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 3u);

    // enquire_link is answered by the gateway itself.
    ASSERT_TRUE(cl.send(0x00000015, 5, ""));
    ASSERT_TRUE(cl.read(p, 5000));
    EXPECT_EQ(p.id, 0x80000015u);
    EXPECT_EQ(p.seq, 5u);

    ASSERT_TRUE(cl.send(0x00000004, 7, submit_body("relayed raw")));
    ASSERT_TRUE(cl.read(p, 15000));
    EXPECT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_EQ(p.seq, 7u);
    std::string line;
    ASSERT_TRUE(smsc_->until("\"submit_sm\"", line, 5000));
    std::string id = kuvtest::json_field(line, "message_id");
    // The body is the SMSC's own: its message id, NUL-terminated.
    EXPECT_EQ(p.body, cstr(id));
    int partner_seq = std::stoi(kuvtest::json_field(line, "sequence_number"));
    EXPECT_NE(partner_seq, 7);
    EXPECT_NE(line.find("\"short_message\":\"relayed raw\""), std::string::npos)
        << "the text reaches the SMSC as sent: " << line;
    for (const std::string &l : smsc_->seen())
        EXPECT_EQ(l.find("enquire_link"), std::string::npos) << "relayed: " << l;
}

INSTANTIATE_TEST_SUITE_P(TurnLoopsAndMachines, RawRelayModes, ::testing::Values(false, true));

TEST_F(RawRelay, WrongPasswordGetsStatus14AndNoPartner) {
    start();
    Pdu p;
    ASSERT_TRUE(bind(0x00000009, 1, bind_body("alice", "wrong", 0x34), p)) << log();
    EXPECT_EQ(p.id, 0x80000009u);
    EXPECT_EQ(p.status, 14u);
    EXPECT_TRUE(p.body.empty());
    std::string line;
    EXPECT_FALSE(smsc_->until("bind_", line, 1500)) << "the partner bound: " << line;
}

TEST_F(RawRelay, NewerInterfaceVersionThanAllowedGetsStatus13AndNoBody) {
    start("INTERFACEVERSION=33\n");
    Pdu p;
    ASSERT_TRUE(bind(0x00000002, 9, bind_body("alice", "secret", 0x34), p)) << log();
    EXPECT_EQ(p.id, 0x80000002u);
    EXPECT_EQ(p.status, 13u);
    EXPECT_EQ(p.seq, 9u);
    EXPECT_TRUE(p.body.empty());
}

// A client that leaves before binding (the stand's own probe of the port is one) has its
// partner connected and released unbound. That is no failed connection of the partner's
// connector: the next client's bind is relayed at once, not after the connector's retry time.
TEST_F(RawRelay, ClientLeavingUnboundDoesNotHoldThePartnerConnector) {
    start("", "RETRYTIME=300\n");
    for (int round = 0; round < 2; round++) {
        {
            RawClient gone(kuvd_->in_port());
            ASSERT_TRUE(gone.ok());
        }
        std::this_thread::sleep_for(1500ms);
        Pdu p;
        auto cl = bind(0x00000009, 11, bind_body("alice", "secret", 0x34), p, 20s);
        ASSERT_TRUE(cl) << "round " << round << ": the bind was not answered\n" << log();
        EXPECT_EQ(p.id, 0x80000009u);
        EXPECT_EQ(p.status, 0u);
        ASSERT_TRUE(cl->send(0x00000006, 12, ""));
        ASSERT_TRUE(cl->read(p, 10000));
        EXPECT_EQ(p.id, 0x80000006u);
        std::this_thread::sleep_for(500ms);
    }
}

// Thousands of submits at window 100 (the npm client's own window): every one is answered
// under its own number, none lost in the number maps of either end.
TEST_F(RawRelay, ThousandsOfSubmitsAtWindow100AreAllAnswered) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int port = std::stoi(kuvtest::json_field(line, "port"));
    start("WINDOWSIZE=100\n", "WINDOWSIZE=100\n", port);
    const int n = 3000;
    for (int attempt = 0; attempt < 40; attempt++) {
        kuvtest::NodePeer client(
            "smpp-load.js",
            {"batch", std::to_string(kuvd_->in_port()), "system_id=alice", "password=secret",
             "n=" + std::to_string(n), "window=100", "receipts=0", "timeout=60000"});
        // A client closed before its bind was answered (the probe's partner was not yet
        // free) reports an error and no result: it tries again.
        if (!client.until("\"done\"", line, 90000)) {
            std::this_thread::sleep_for(250ms);
            continue;
        }
        client.wait(5000);
        EXPECT_EQ(kuvtest::json_field(line, "why"), "complete") << line;
        EXPECT_EQ(kuvtest::json_field(line, "acked"), std::to_string(n)) << line;
        EXPECT_EQ(kuvtest::json_field(line, "failed"), "0") << line;
        return;
    }
    FAIL() << "no batch ran\n" << log();
}

}  // namespace
