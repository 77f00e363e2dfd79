// Sessions run by the session state machine in the real daemon: the outgoing connector has
// CSM, so its instance has no turn loop and connects, binds and sends from its machine and
// libevent loop; the SMSC is the independent npm smpp package.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

class CsmLive : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() { return 0x6e000000 | ((getpid() & 0xffff) << 8); }
};

// The outgoing connector alone on a machine, or the client's incoming one as well.
class CsmSides : public CsmLive, public ::testing::WithParamInterface<bool> {};

TEST_P(CsmSides, MachineConnectsBindsAndSends) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "", GetParam() ? "CSM=1\n" : "", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=through the machine"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    EXPECT_NE(line.find("through the machine"), std::string::npos) << line;
    EXPECT_EQ(client.wait(15000), 0);
    EXPECT_EQ(kuvd.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(OutgoingAndBoth, CsmSides, ::testing::Values(false, true));

// The outgoing machine's state lines in the connector's log, in order, as (seconds of day,
// state number).
std::vector<std::pair<double, int>> out_states(kuvtest::KuvdStand &kuvd) {
    std::vector<std::pair<double, int>> out;
    std::istringstream in(kuvd.dir().read("log/connector.out"));
    std::string l;
    static const std::regex re(
        R"(^\S+ (\d\d):(\d\d):(\d\d\.\d+) csm_\w+: .*?csm at \S+ in state (\d+) )");
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, re))
            out.emplace_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]),
                             std::stoi(m[4]));
    return out;
}

bool has_sequence(const std::vector<std::pair<double, int>> &states, std::vector<int> want) {
    size_t i = 0;
    for (const auto &s : states)
        if (i < want.size() && s.second == want[i]) i++;
    return i == want.size();
}

// A partner refusing the bind with status 13: the machine goes from BIND_SENT to
// DISCONNECTED and IDLE, and the entry it held is handed back failed (-2).
TEST_F(CsmLive, BindStatus13InBindSentDisconnectsAndFailsTheHeldEntry) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server", "bind_status=13"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key() | 2, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=refused partner"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    ASSERT_TRUE(smsc.until("\"bind_", line, 20000));
    std::string log;
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = kuvd.dir().read("log/connector.out");
        if (log.find("status -2\n") != std::string::npos) break;
    }
    auto states = out_states(kuvd);
    EXPECT_TRUE(has_sequence(states, {13, 42, 0})) << log.substr(0, 20000);
    static const std::regex failed(
        R"(connector_update_and_fail: \(out,0\) qe '[^']+' .* status -2)");
    EXPECT_TRUE(std::regex_search(log, failed)) << "the held entry was not failed with -2";
    client.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A partner that never answers the unbind: the machine cuts the session 5 s after entering
// CLOSING_OUT.
TEST_F(CsmLive, UnansweredUnbindIsCutFiveSecondsAfterClosingOut) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server", "unbind=never"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 10000));
    kuvtest::KuvdStand kuvd(key() | 3, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "LOGLEVEL=DEBUG2\n", "",
                            "CSM=1\nIDLETIMEOUT=2\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "text=then idle"});
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    ASSERT_TRUE(smsc.until("\"unbind\"", line, 20000)) << "no unbind after the idle time";
    auto unbind_seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(smsc.until("\"close\"", line, 15000)) << "the session was never cut";
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - unbind_seen).count();
    auto states = out_states(kuvd);
    EXPECT_TRUE(has_sequence(states, {30, 40})) << "no CLOSING_OUT";
    EXPECT_GE(waited, 4.0);
    EXPECT_LT(waited, 9.0);
    client.wait(15000);
    EXPECT_EQ(kuvd.stop(), 0);
}

// One incoming instance on a machine serves session after session: a client that left
// without binding, and one that unbound, leave nothing behind that turns the next away.
TEST_F(CsmLive, IncomingMachineServesTheNextSessionAfterEachEnds) {
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key() | 1, std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "", "CSM=1\nINSTANCES=1\n", "CSM=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int round = 0; round < 3; round++) {
        // A client that leaves unbound, as the stand's own probe does.
        ASSERT_TRUE(kuvtest::port_open(kuvd.in_port()));
        // The instance is free again once the machine has seen the probe go.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kuvtest::NodePeer client("smpp-load.js", {"batch", std::to_string(kuvd.in_port()),
                                                  "system_id=alice", "password=secret", "n=300",
                                                  "window=100", "receipts=0", "timeout=30000"});
        ASSERT_TRUE(client.until("\"done\"", line, 45000))
            << "round " << round << ": the session was not served\n"
            << kuvd.dir().read("log/connector.in");
        EXPECT_EQ(kuvtest::json_field(line, "why"), "complete") << line;
        EXPECT_EQ(kuvtest::json_field(line, "acked"), "300") << line;
        client.wait(5000);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
