// Routing through the real daemon: a GENERAL ROUTING file sends destinations beginning with 46
// to one SMSC and those beginning with 47 to another (both fake SMSCs are the npm smpp
// package), for a client that has no route of its own; a refresh reads a changed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

class RoutingFile : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // Submits one message to dest as alice; the submit_sm_resp status ("" without answer).
    static std::string submit(int port, const std::string &dest) {
        kuvtest::NodePeer client(
            "smpp-peer.js", {"client", std::to_string(port), "system_id=alice", "password=secret",
                             "destination=" + dest, "text=to " + dest});
        std::string line;
        if (!client.until("submit_sm_resp", line, 20000)) return "";
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
};

TEST_F(RoutingFile, DestinationPrefixesChooseTheSmsc) {
    kuvtest::NodePeer smsc1("smpp-peer.js", {"server"});
    kuvtest::NodePeer smsc2("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc1.until("listening", line, 15000));
    int port1 = std::stoi(kuvtest::json_field(line, "port"));
    ASSERT_TRUE(smsc2.until("listening", line, 15000));
    std::string port2 = kuvtest::json_field(line, "port");

    kuvtest::KuvdStand stand(key(), port1, "alice secret\n",
                             "ROUTING=routing.txt\n"
                             "CONNECTOR out2 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                             "ADDRESS=127.0.0.1:" +
                                 port2 + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n>\n");
    stand.dir().write("routing.txt",
                      "# destinations by country\n"
                      "%46 out\n"
                      "%47 out2\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");

    EXPECT_EQ(submit(stand.in_port(), "46701234567"), "0");
    ASSERT_TRUE(smsc1.until("\"submit_sm\"", line, 20000)) << stand.dir().read("log/kuvd.log");
    EXPECT_NE(line.find("46701234567"), std::string::npos) << line;

    EXPECT_EQ(submit(stand.in_port(), "4791234567"), "0");
    ASSERT_TRUE(smsc2.until("\"submit_sm\"", line, 20000)) << stand.dir().read("log/kuvd.log");
    EXPECT_NE(line.find("4791234567"), std::string::npos) << line;

    // After a refresh the changed file holds: 46 goes to the second SMSC too.
    stand.dir().write("routing.txt", "%4 out2\n");
    EXPECT_EQ(stand.run({"--refresh"}), 0);
    EXPECT_EQ(submit(stand.in_port(), "46709999999"), "0");
    ASSERT_TRUE(smsc2.until("\"submit_sm\"", line, 20000)) << stand.dir().read("log/kuvd.log");
    EXPECT_NE(line.find("46709999999"), std::string::npos) << line;

    EXPECT_EQ(stand.stop(), 0);
    for (const std::string &l : smsc1.seen())
        EXPECT_EQ(l.find("4791234567"), std::string::npos) << "47 reached the first SMSC: " << l;
}

}  // namespace
