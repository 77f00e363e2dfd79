// Receipts through the real daemon between independent peers (the npm smpp package): a fake
// SMSC on an outgoing connector sends its receipts in one layout or another, with and without
// TLVs, and the client on an incoming connector gets each back with the right status and
// the id it was given in its submit_sm_resp, with and without HEXID (an SMSC that answers in
// hexadecimal and names the message in decimal in its receipt). SMSCs whose ids the gateway
// cannot use (none in the answer, one id for many messages, none in the receipt, ids too
// long to decode) leave their lines in the general log, once, and no receipt goes to a
// message it may not be about.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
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

// The daemon between the fake SMSC (smpp-receipts.js LAYOUT IDS) on connector `out' and the
// client's incoming connector `in'.
class LiveBase {
   protected:
    bool can_run(std::string *why) {
        *why = kuvtest::NodePeer::missing();
        if (!why->empty()) return false;
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6b000000 | ((getpid() & 0xffff) << 8);
        return true;
    }
    void end() {
        if (key_ == 0) return;
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }
    // Starts the SMSC and the daemon; the port of `in', or 0 when either did not start.
    int start(const char *layout, const char *ids, const std::string &general,
              const std::string &in_extra, const std::string &out_extra, int hold = 1) {
        smsc_ = std::make_unique<kuvtest::NodePeer>(
            "smpp-receipts.js", std::vector<std::string>{layout, ids, std::to_string(hold)});
        std::string line;
        if (!smsc_->until("listening", line, 15000)) return 0;
        std::string smsc_port = json_field(line, "port");
        int in_port = free_port();
        if (in_port <= 0) return 0;
        dir_.write("users.txt", "alice secret ROUTE=out\n");
        dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) + "\n" + general +
                                     "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                     "ADDRESS=127.0.0.1:" +
                                     std::to_string(in_port) + "\nINSTANCES=1\nUSERS=users.txt\n" +
                                     in_extra +
                                     ">\nCONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                                     "ADDRESS=127.0.0.1:" +
                                     smsc_port + "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\n" +
                                     out_extra + ">\n");
        if (run_kuvd(dir_.path(), {}) != 0) return 0;
        return in_port;
    }
    kuvtest::TestDir dir_;
    int key_ = 0;
    std::unique_ptr<kuvtest::NodePeer> smsc_;
};

template <typename P>
class LiveTest : public ::testing::TestWithParam<P>, public LiveBase {
   protected:
    void SetUp() override {
        std::string why;
        if (!can_run(&why)) GTEST_SKIP() << why;
    }
    void TearDown() override { end(); }
};

using ReceiptLive = LiveTest<Case>;

TEST_P(ReceiptLive, ClientGetsTheStatusAndItsOwnId) {
    const Case &c = GetParam();
    // The incoming side also records the id it gives (smpp_update_id), as a HEXID client
    // connector usually does. HEXID is for an SMSC that answers with a hexadecimal id and
    // names the message in decimal in its receipts.
    std::string hex = c.hexid ? "HEXID\n" : "", hex_in = c.hexid ? "HEXID\nSAVE_SMSCIDS_IN\n" : "";
    int in_port = start(c.layout, c.hexid ? "hexdec" : "hex", "", hex_in, hex);
    ASSERT_GT(in_port, 0);
    std::string line;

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

// An SMSC whose ids the gateway cannot use as they come. Each form leaves its line (first)
// once in the general log, and the client gets the receipts whose message is certain
// (`receipts' of them) and no other.
struct IdCase {
    const char *name;
    const char *layout, *ids;  // what the SMSC sends (smpp-receipts.js)
    const char *out_extra;     // settings of connector `out'
    int receipts;              // receipts the client gets
    const char *first;         // a text of the line the log holds once
    const char *names;         // a text that line also holds ("" for none)
};

void PrintTo(const IdCase &c, std::ostream *os) {
    *os << c.name;
}

class ReceiptIds : public LiveTest<IdCase> {
   protected:
    // The general log's lines holding text, summaries left out.
    std::vector<std::string> log_lines(const std::string &text) {
        std::vector<std::string> r;
        std::istringstream in(dir_.read("log/general"));
        for (std::string l; std::getline(in, l);)
            if (l.find(text) != std::string::npos && l.find(" more time") == std::string::npos)
                r.push_back(l);
        return r;
    }
};

TEST_P(ReceiptIds, LogsOnceAndGivesNoReceiptToAnUncertainMessage) {
    const IdCase &c = GetParam();
    // Receipts that find no message are dropped at once, and a matched one goes to the
    // client before the SMSC has its answer, so what is due has come once the SMSC has all.
    const int kCount = 5;
    int in_port =
        start(c.layout, c.ids, "DLR_UNMATCHED_HOLD=0\nDLR_DELAY=0\n", "", c.out_extra, kCount);
    ASSERT_GT(in_port, 0);
    kuvtest::NodePeer client("smpp-receipts.js",
                             {"client", std::to_string(in_port), std::to_string(kCount)});
    std::set<std::string> given, receipted;
    std::string line;
    int resps = 0, receipts = 0, answered = 0;
    auto read_client = [&](int ms) {
        while (client.line(line, ms)) {
            if (line.find("\"submit_sm_resp\"") != std::string::npos) {
                resps++;
                given.insert(json_field(line, "message_id"));
            } else if (line.find("\"deliver_sm\"") != std::string::npos) {
                receipts++;
                receipted.insert(json_field(line, "receipted_message_id"));
            }
            if (resps == kCount && receipts >= c.receipts) break;
        }
    };
    read_client(30000);
    ASSERT_EQ(resps, kCount) << dir_.read("log/general");
    while (answered < kCount && smsc_->until("\"deliver_sm_resp\"", line, 30000)) answered++;
    ASSERT_EQ(answered, kCount) << dir_.read("log/general");
    if (receipts < c.receipts) read_client(30000);
    // Lines come before the SMSC's answers: a bounded look for the one wanted.
    for (int i = 0; i < 100 && log_lines(c.first).empty(); i++) std::this_thread::sleep_for(50ms);
    read_client(200);
    std::vector<std::string> lines = log_lines(c.first);
    ASSERT_EQ(lines.size(), 1u) << dir_.read("log/general");
    EXPECT_NE(lines[0].find(c.names), std::string::npos) << lines[0];
    EXPECT_EQ(receipts, c.receipts) << dir_.read("log/general");
    for (const std::string &id : receipted) EXPECT_EQ(given.count(id), 1u) << id;
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReceiptIds,
    ::testing::Values(
        // UUIDs are no hexadecimal numbers: the ids stay as they are, and match.
        IdCase{"uuid_hexid", "tlv", "uuid", "HEXID\n", 5, "cannot hex decode `6f1c2a9e-", "(out,"},
        // The receipt's only id is a TLV the connector is told to leave, or it has none.
        IdCase{"no_id", "stateonly", "hex", "", 0, "names no message id", "`out'"},
        IdCase{"ignored_tlv_id", "tlvonly", "hex", "DLR_IGNORE_RECEIPTED_MESSAGE_ID\n", 0,
               "names no message id", "`out'"},
        // An id longer than any message id: said as such, not as no id at all.
        IdCase{"overlong_receipt_id", "text", "long", "", 0,
               "message id of 65 characters is too long (at most 64)", "`out'"},
        // An answer without an id: the message's receipts cannot find it.
        IdCase{"empty_answer_id", "tlv", "empty", "", 0, "accepted without a message id",
               "message `"},
        // One id for every message: no receipt can tell which it is about.
        IdCase{"repeated_answer_id", "tlv", "same", "", 0, "already has", "`5A5A5A'"}),
    [](const ::testing::TestParamInfo<IdCase> &i) { return std::string(i.param.name); });

}  // namespace
