// Keyed throttles and notifiers in the running daemon, between npm smpp peers: a refusal
// reaches the client and a key over its limit stays over it after a restart; a state-change
// notifier sends its text through the outgoing connector to the npm SMSC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

class ThrottleKuvd : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Submits one message to dest as alice; the submit_sm_resp status, or "none".
    static std::string submit(int port, const char *dest) {
        kuvtest::NodePeer client(
            "smpp-peer.js", {"client", std::to_string(port), "system_id=alice", "password=secret",
                             std::string("destination=") + dest});
        std::string line;
        if (!client.until("submit_sm_resp", line, 20000)) return "none";
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
};

TEST_F(ThrottleKuvd, ARefusalReachesTheClientAndOutlivesARestart) {
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n",
                            "THROTTLE_IN=t\nTHROTTLE t <\nKEYS=DESTADDR\nTIMESPAN=1h\nLIMIT=2\n"
                            "MODE=REJECT\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0");
    std::string refused = submit(kuvd.in_port(), "4670000001");
    EXPECT_NE(refused, "0");
    EXPECT_NE(refused, "none");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000002"), "0") << "another destination";
    EXPECT_EQ(kuvd.stop(), 0);
    // Log lines are written out by the main loop; after the stop they are all in the file.
    std::string log = kuvd.dir().read("log/throttle.t");
    EXPECT_NE(log.find("Using mode `REJECT' allowing 2 messages over 1 hour, using 1 message "
                       "option: DESTADDR"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Rejecting message"), std::string::npos) << log;

    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), refused) << "still over its limit";
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(ThrottleKuvd, AStateChangeNotifierSendsThroughItsCarrier) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "", "",
                            "NOTIFY=STATECHANGE:0:out:4912345\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // The outgoing connector connects for a message to send.
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0");
    bool bound = false;
    for (int i = 0; i < 10 && !bound; i++) {
        if (!smsc.until("\"submit_sm\"", line, 20000)) break;
        bound = line.find("Connector instance (out,0) has new state BOUND.") != std::string::npos;
        if (bound) {
            EXPECT_NE(line.find("4912345"), std::string::npos) << line;
        }
    }
    std::string seen;
    for (const auto &l : smsc.seen()) seen += l + "\n";
    EXPECT_TRUE(bound) << seen << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(ThrottleKuvd, DelayOnReceiptHoldsTheMessageThenAcceptsIt) {
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\n", "", "THROTTLE_IN=slow\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       "THROTTLE slow <\nKEYS=DESTADDR\nTIMESPAN=3s\nLIMIT=1\n"
                                       "MODE=DELAY\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0");
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0") << "held, then accepted";
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    std::string log = kuvd.dir().read("log/throttle.slow");
    EXPECT_NE(log.find("Delaying message"), std::string::npos) << log;
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST_F(ThrottleKuvd, DealersChoiceOnSendingDelaysTheSecondMessage) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "", "", "THROTTLE_OUT=pace\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       "THROTTLE pace <\nKEYS=DESTADDR\nTIMESPAN=3s\nLIMIT=1\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0");
    EXPECT_EQ(submit(kuvd.in_port(), "4670000001"), "0") << "sending delays, intake accepts";
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000)) << kuvd.dir().read("log/throttle.pace");
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(1));
    std::string log = kuvd.dir().read("log/throttle.pace");
    EXPECT_NE(log.find("Using mode `DEALERS CHOICE'"), std::string::npos) << log;
    EXPECT_NE(log.find("Delaying message"), std::string::npos) << log;
    EXPECT_EQ(kuvd.stop(), 0);
}

// replace_sm looks the queued message up among the session user's own messages only.
TEST_F(ThrottleKuvd, ReplaceByTheOwnerChangesTheTextAnotherUserIsRefused) {
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    // The id given to the client is kept on the entry, where replace_sm looks for it.
    kuvtest::KuvdStand kuvd(key(), smsc_port, "alice secret ROUTE=out\nbob secret ROUTE=out\n", "",
                            "SAVE_SMSCIDS_IN=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string line, id;
    {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                                  "password=secret", "text=the first text"});
        ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
        id = kuvtest::json_field(line, "message_id");
        client.wait(15000);
    }
    ASSERT_FALSE(id.empty()) << line;
    auto replace = [&](const char *user) {
        kuvtest::NodePeer r("smpp-replace.js",
                            {std::to_string(kuvd.in_port()), std::string("system_id=") + user,
                             "password=secret", "id=" + id, "text=the second text"});
        std::string l;
        if (!r.until("replace_sm_resp", l, 20000)) return std::string("none");
        r.wait(15000);
        return kuvtest::json_field(l, "command_status");
    };
    EXPECT_EQ(replace("bob"), "12");
    EXPECT_EQ(replace("alice"), "0");

    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1", "port=" + std::to_string(smsc_port)});
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    ASSERT_TRUE(smsc.until("S ", line, 30000)) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(line.substr(2), "the second text");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
