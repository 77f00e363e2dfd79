// Address lists and the flood filter as clients meet them: a real kuvd between an npm smpp
// client and an npm fake SMSC, the global blacklist refusing a receiver, a connector's
// whitelist refusing senders it does not name, and FLOOD refusing a repeated destination.
#include <gtest/gtest.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

class Lists : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // One submit from source to destination; the submit_sm_resp status, or "none".
    static std::string submit(int port, const char *source, const char *destination) {
        kuvtest::NodePeer client(
            "smpp-peer.js",
            {"client", std::to_string(port), "system_id=alice", "password=secret",
             std::string("source=") + source, std::string("destination=") + destination});
        std::string line;
        if (!client.until("submit_sm_resp", line, 20000)) return "none";
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
};

TEST_F(Lists, BlackAndWhiteListsAndFloodRefuseAtIntake) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    kuvtest::KuvdStand kuvd(key(), std::stoi(kuvtest::json_field(line, "port")),
                            "alice secret ROUTE=out\n", "BLACKLIST=black\n",
                            "WHITELIST=white\nFLOOD=1m:1\n");
    kuvd.dir().write("black", "4966\tREJECT\tdestaddr\n");
    kuvd.dir().write("white", "4911\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    int port = kuvd.in_port();

    EXPECT_EQ(submit(port, "4911", "4966"), "11");  // general blacklist: bad receiver
    EXPECT_EQ(submit(port, "4912", "4977"), "10");  // not on the whitelist: bad sender
    EXPECT_EQ(submit(port, "4911", "4977"), "0");
    EXPECT_EQ(submit(port, "4911", "4977"), "20");  // FLOOD: one a minute to 4977
    EXPECT_EQ(submit(port, "4911", "4988"), "0");
    ASSERT_TRUE(smsc.until("4977", line, 20000));
    ASSERT_TRUE(smsc.until("4988", line, 20000));
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/connector.in");
    EXPECT_NE(log.find("REJECT"), std::string::npos) << log;
}

}  // namespace
