// Sessions run by the session state machine in the real daemon: the outgoing connector has
// CSM, so its instance has no turn loop and connects, binds and sends from its machine and
// libevent loop; the SMSC is the independent npm smpp package.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
