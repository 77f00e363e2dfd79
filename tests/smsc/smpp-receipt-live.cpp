// Receipts through the real daemon between independent peers (the npm smpp package): a fake
// SMSC on an outgoing connector sends its receipts in one layout or another, with and without
// TLVs, and the client on an incoming connector gets each back with the right status and
// the id it was given in its submit_sm_resp, with and without HEXID.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/nodepeer.h"
#include "support/testdir.h"
#include "e2e/kuvd_stand.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd;

using namespace std::chrono_literals;
using kuvtest::json_field;

struct Case {
    const char *layout;
    bool hexid;
    const char *stat;   // the word the client reads
    const char *state;  // and the message_state it gets
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.layout << (c.hexid ? "+HEXID" : "");
}

class ReceiptLive : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6b000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        if (key_ == 0) return;
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
};

TEST_P(ReceiptLive, ClientGetsTheStatusAndItsOwnId) {
    const Case &c = GetParam();
    kuvtest::NodePeer smsc("smpp-receipts.js", {c.layout});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    std::string smsc_port = json_field(line, "port");
    int in_port = free_port();
    ASSERT_GT(in_port, 0);
    dir_.write("users.txt", "alice secret ROUTE=out\n");
    // The incoming side also records the id it gives (smpp_update_id), as a HEXID client
    // connector usually does.
    std::string hex = c.hexid ? "HEXID\n" : "", hex_in = c.hexid ? "HEXID\nSAVE_SMSCIDS_IN\n" : "";
    dir_.write("server.cfg",
               "SHMKEY=" + std::to_string(key_) +
                   "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                   "ADDRESS=127.0.0.1:" +
                   std::to_string(in_port) + "\nINSTANCES=1\nUSERS=users.txt\n" + hex_in +
                   ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                   "ADDRESS=127.0.0.1:" +
                   smsc_port + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n" + hex + ">\n");
    ASSERT_EQ(run_kuvd(dir_.path(), {}), 0);

    // A dozen messages, so that HEXID ids reach the letters.
    const int kCount = 12;
    kuvtest::NodePeer client("smpp-receipts.js",
                             {"client", std::to_string(in_port), std::to_string(kCount)});
    std::set<std::string> given, receipted;
    int resps = 0, receipts = 0;
    while ((resps < kCount || receipts < kCount) && client.line(line, 30000)) {
        if (line.find("\"submit_sm_resp\"") != std::string::npos) {
            resps++;
            EXPECT_EQ(json_field(line, "command_status"), "0") << line;
            given.insert(json_field(line, "message_id"));
        } else if (line.find("\"deliver_sm\"") != std::string::npos) {
            receipts++;
            std::string rid = json_field(line, "receipted_message_id");
            receipted.insert(rid);
            EXPECT_NE(line.find("id:" + rid + " "), std::string::npos) << line;
            EXPECT_NE(line.find(std::string("stat:") + c.stat + " "), std::string::npos) << line;
            EXPECT_EQ(json_field(line, "message_state"), c.state) << line;
            EXPECT_EQ(json_field(line, "esm_class"), "4") << line;
        }
    }
    ASSERT_EQ(resps, kCount) << dir_.read("log/connector.in");
    ASSERT_EQ(receipts, kCount) << dir_.read("log/connector.out");
    EXPECT_EQ(receipted, given);  // each receipt names an id the client was given
    EXPECT_EQ(given.size(), size_t(kCount));
    EXPECT_EQ(client.wait(15000), 0);
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReceiptLive,
    ::testing::Values(Case{"tlv", false, "DELIVRD", "2"}, Case{"text", false, "DELIVRD", "2"},
                      Case{"tlvonly", false, "DELIVRD", "2"}, Case{"fixed", false, "DELIVRD", "2"},
                      Case{"expired", false, "EXPIRED", "3"}, Case{"tlv", true, "DELIVRD", "2"},
                      Case{"text", true, "DELIVRD", "2"}),
    [](const ::testing::TestParamInfo<Case> &i) {
        return std::string(i.param.layout) + (i.param.hexid ? "_hexid" : "");
    });

}  // namespace
