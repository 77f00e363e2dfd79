// Keyed throttles and notifiers in the running daemon, between npm smpp peers: a refusal
// reaches the client and a key over its limit stays over it after a restart; a state-change
// notifier sends its text through the outgoing connector to the npm SMSC.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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
    // One session that submits two messages to one destination 100 ms apart ("resp" lines).
    static kuvtest::NodePeer two_messages(int port) {
        return kuvtest::NodePeer("smpp-load.js", {"ticker", std::to_string(port), "system_id=alice",
                                                  "password=secret", "n=2", "interval=100"});
    }
    // Seconds of the day of each "SEND OK" line of a connector log ("YYYY-MM-DD hh:mm:ss.uuuuuu"
    // first), in file order.
    static std::vector<double> send_times(const std::string &log) {
        std::vector<double> out;
        size_t at = 0;
        while ((at = log.find(") SEND OK", at)) != std::string::npos) {
            size_t start = log.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            int h = 0, m = 0;
            double sec = 0;
            if (sscanf(log.c_str() + start, "%*d-%*d-%*d %d:%d:%lf", &h, &m, &sec) == 3)
                out.push_back(h * 3600 + m * 60 + sec);
            at += 9;
        }
        return out;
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
    // Both messages from one session a moment apart, so that the second one always falls
    // within the first one's three seconds, however slowly clients start.
    kuvtest::NodePeer client = two_messages(kuvd.in_port());
    std::string line;
    ASSERT_TRUE(client.until("\"resp\"", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "status"), "0");
    auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.until("\"resp\"", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "status"), "0") << "held, then accepted";
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(2));
    client.wait(15000);
    // The main loop writes the log lines out; after the stop they are all in the file.
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/throttle.slow");
    EXPECT_NE(log.find("Delaying message"), std::string::npos) << log;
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
    kuvtest::NodePeer client = two_messages(kuvd.in_port());
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(client.until("\"resp\"", line, 20000));
        EXPECT_EQ(kuvtest::json_field(line, "status"), "0") << "sending delays, intake accepts";
    }
    client.wait(15000);
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000)) << kuvd.dir().read("log/throttle.pace");
    EXPECT_EQ(kuvd.stop(), 0);
    // The gap is taken from the daemon's own send times: the SMSC's lines are read only once
    // the client is done, so both may be waiting by then.
    std::vector<double> sent = send_times(kuvd.dir().read("log/connector.out"));
    ASSERT_EQ(sent.size(), 2u) << kuvd.dir().read("log/connector.out");
    EXPECT_GE(sent[1] - sent[0], 1.0);
    std::string log = kuvd.dir().read("log/throttle.pace");
    EXPECT_NE(log.find("Using mode `DEALERS CHOICE'"), std::string::npos) << log;
    EXPECT_NE(log.find("Delaying message"), std::string::npos) << log;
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

    // The failed connect to the absent SMSC held the message back for RETRYTIME (30 s), as
    // long as the wait below: when it goes out depends on the connector's retry clock, not on
    // the SMSC. A restart with the SMSC up sends the stored, replaced message at once.
    EXPECT_EQ(kuvd.stop(), 0);
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1", "port=" + std::to_string(smsc_port)});
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    ASSERT_TRUE(smsc.until("S ", line, 30000)) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(line.substr(2), "the second text");
    EXPECT_EQ(kuvd.stop(), 0);
}

// ... also on a connector that saves no SMSC ids: the entry keeps the client's id anyway.
TEST_F(ThrottleKuvd, ReplaceNeedsNoSavedSmscIds) {
    kuvtest::KuvdStand kuvd(key(), kuvtest::free_port(), "alice secret ROUTE=out\n");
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
    kuvtest::NodePeer r("smpp-replace.js", {std::to_string(kuvd.in_port()), "system_id=alice",
                                            "password=secret", "id=" + id, "text=other text"});
    ASSERT_TRUE(r.until("replace_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0")
        << kuvd.dir().read("log/connector.in");
    r.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
