// Inquiry and delete of a message that was passed on, through the real daemon: a UCP client
// submits on an incoming UCP connector, kuvd sends the message on an outgoing UCP connector to
// the test's UCP SMSC, and the client's 55 and 56 for it are forwarded there; the client's ACK
// waits for the forwarded request's answer, and the answers come back as 57 and 58 texts.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/testdir.h"
#include "support/tshark.h"
#include "support/ucppeer.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd;
using kuvtest::UcpFrame;

using namespace std::chrono_literals;

const char *kSource = "4670001";
const char *kDest = "4670002";

class UcpServiceRoad : public ::testing::Test {
   protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // the detached daemon stays ours to reap
        key_ = 0x6d000000 | ((getpid() & 0xffff) << 8);
    }
    void TearDown() override {
        kuvtest::end_detached_kuvd(dir_.path(), key_);
    }

    // Starts kuvd with the client's incoming connector and the outgoing one towards smsc;
    // the incoming connector's port.
    int start(const kuvtest::UcpPeer &smsc) {
        int in_port = free_port();
        if (in_port <= 0) return -1;
        dir_.write("users.txt", "alice secret ROUTE=out\n");
        dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) +
                                     "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=UCP\n"
                                     "ADDRESS=127.0.0.1:" +
                                     std::to_string(in_port) +
                                     "\nINSTANCES=1\nUSERS=users.txt\nSAVE_SMSCIDS_IN\n>\n"
                                     "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=UCP\n"
                                     "ADDRESS=127.0.0.1:" +
                                     std::to_string(smsc.port()) +
                                     "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=pw\nWINDOWSIZE=10\n"
                                     "SAVE_SMSCIDS\n>\n");
        if (run_kuvd(dir_.path(), {}) != 0) return -1;
        for (int i = 0; i < 200 && !kuvtest::port_open(in_port); i++)
            std::this_thread::sleep_for(50ms);
        return in_port;
    }

    static std::vector<std::string> request(const std::string &msg = "") {
        std::vector<std::string> f(33);
        f[0] = kDest;
        f[1] = kSource;
        f[20] = msg;
        return f;
    }

    std::string logs() {
        return dir_.read("log/connector.in") + dir_.read("log/connector.out") +
               dir_.read("log/server.log");
    }

    kuvtest::TestDir dir_;
    int key_ = 0;
};

// The client's request op gets its response only after the SMSC saw the forwarded request;
// the answer texts the gateway sends as 57/58 requests are acknowledged and returned.
struct Outcome {
    bool acked = false;
    size_t smsc_seen = 0;  // requests the SMSC had when the ACK came
    std::vector<std::string> texts;
};

TEST_F(UcpServiceRoad, InquiryAndDeleteOfAMessagePassedOnWaitForTheSmsc) {
    kuvtest::UcpPeer smsc;
    smsc.user = "kuv";
    smsc.password = "pw";
    ASSERT_GT(smsc.start(), 0);
    int in_port = start(smsc);
    ASSERT_GT(in_port, 0) << logs();

    kuvtest::UcpClient client;
    ASSERT_TRUE(client.connect_to(in_port));
    UcpFrame r;
    ASSERT_TRUE(client.login("alice", "secret", &r));
    ASSERT_EQ(r.field(0), "A") << r.raw;

    int trn = client.request(51, kuvtest::ucp_peer_submit_fields(kDest, kSource, "passed on"));
    ASSERT_TRUE(client.read_match('R', 51, &r, 10000));
    ASSERT_EQ(r.trn, trn);
    ASSERT_EQ(r.field(0), "A") << r.raw;
    std::string sm = r.field(2);
    std::string id = sm.substr(sm.find(':') + 1);
    ASSERT_EQ(id.size(), 12u) << sm;
    ASSERT_TRUE(smsc.wait_for(51, 1, 20000)) << logs();
    // The SMSC's id is recorded once its ACK is in: give the daemon a moment to take it.
    for (int i = 0; i < 100 && smsc.acks().empty(); i++) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(smsc.acks().size(), 1u);
    std::this_thread::sleep_for(500ms);

    std::vector<UcpFrame> sent;  // the gateway's 53, 57 and 58 frames, for tshark
    auto ask = [&](int op, const std::vector<std::string> &fields) {
        Outcome o;
        int t = client.request(op, fields);
        // Answers (57/58) and the response may come in either order: read until the
        // response is here and the answers have had their time.
        auto until = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < until) {
            UcpFrame f;
            if (!client.read(&f, 500)) {
                if (o.acked) break;
                continue;
            }
            if (f.o_r == 'O' && (f.op == 57 || f.op == 58)) {
                client.ack(f);
                sent.push_back(f);
                o.texts.push_back(kuvtest::ucp_peer_unhex(f.field(20)));
            } else if (f.o_r == 'R' && f.op == op && f.trn == t) {
                o.acked = f.field(0) == "A";
                o.smsc_seen = smsc.requests().size();
            }
        }
        return o;
    };

    // The message is at the SMSC. UCP has no inquiry towards an SMSC: the forwarded inquiry is
    // refused on the way out (never sent as a new message) and counts as answered.
    size_t before = smsc.requests().size();
    Outcome q = ask(55, request());
    EXPECT_TRUE(q.acked) << logs();
    EXPECT_EQ(q.smsc_seen, before) << "the inquiry reached the SMSC as a message";
    // Taken by the SMSC, the message is no longer waiting here.
    EXPECT_EQ(q.texts, std::vector<std::string>{std::string("BUFFERED MESSAGES FOR ") + kDest})
        << logs();

    before = smsc.requests().size();
    Outcome d = ask(56, request(kuvtest::ucp_peer_hex(id)));
    EXPECT_TRUE(d.acked) << logs();
    EXPECT_GT(d.smsc_seen, before) << "the delete was answered before the SMSC was asked";
    ASSERT_GE(smsc.count(56), 1u);
    EXPECT_EQ(d.texts, std::vector<std::string>{std::string("MESSAGE DELETED ") + kDest + ":" + id})
        << logs();
    for (const auto &f : smsc.requests())
        if (f.op == 56) {
            EXPECT_TRUE(f.sum_ok) << f.raw;
            EXPECT_EQ(f.field(0), kDest) << f.raw;
            EXPECT_EQ(f.field(1), kSource) << f.raw;
        }

    // A message with a report request: the SMSC's 53 comes back to the client as a 53.
    const char *dest2 = "4670003";
    auto fields = kuvtest::ucp_peer_submit_fields(dest2, kSource, "report me");
    fields[3] = "1";  // NRQ
    fields[5] = "1";  // NT: delivered
    trn = client.request(51, fields);
    ASSERT_TRUE(client.read_match('R', 51, &r, 10000));
    ASSERT_EQ(r.field(0), "A") << r.raw;
    std::string id2 = r.field(2).substr(r.field(2).find(':') + 1);
    ASSERT_TRUE(smsc.wait_for(51, 2, 20000)) << logs();
    kuvtest::UcpPeer::Ack a;
    for (int i = 0; i < 100; i++) {
        for (const auto &x : smsc.acks())
            if (x.adc == dest2) a = x;
        if (!a.scts.empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(a.scts.empty());
    ASSERT_GT(smsc.send_notification(a.adc, a.oadc, a.scts, 0, a.scts), 0);
    UcpFrame n;
    ASSERT_TRUE(client.read_match('O', 53, &n, 20000)) << logs();
    client.ack(n);
    // The notification goes to the message's sender (AdC) about its recipient (OAdC).
    EXPECT_EQ(n.field(0), kSource) << n.raw;
    EXPECT_EQ(n.field(1), dest2) << n.raw;
    EXPECT_EQ(n.field(14), id2) << "SCTS: the id the client was given; " << n.raw;
    EXPECT_EQ(n.field(15), "0") << "DST delivered; " << n.raw;
    EXPECT_EQ(n.field(16), "000") << "RSN; " << n.raw;
    EXPECT_EQ(kuvtest::ucp_peer_unhex(n.field(20)), std::string("Message for ") + dest2 +
                                                        ", with identification " + id2 +
                                                        " reached final status");
    sent.push_back(n);

    // tshark's dissector reads the gateway's 53, 57 and 58 as we meant them.
    if (kuvtest::have_tshark()) {
        kuvtest::Capture cap;
        for (const auto &f : sent) cap.add(kuvtest::Bytes(f.raw.begin(), f.raw.end()));
        std::string pcap = dir_.file("ucp.pcap");
        cap.save(pcap);
        auto rows = kuvtest::dissect(
            dir_, pcap,
            {"ucp.hdr.TRN", "ucp.hdr.O_R", "ucp.hdr.OT", "_ws.malformed", "ucp.parm.AdC",
             "ucp.parm.OAdC", "ucp.parm.MT", "ucp.parm.SCTS", "ucp.parm.Dst", "ucp.parm.Rsn"},
            "ucp");
        ASSERT_EQ(rows.size(), sent.size()) << "tshark did not read the capture";
        // Single-character fields come back quoted.
        auto bare = [](std::string v) {
            if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
                v = v.substr(1, v.size() - 2);
            return v;
        };
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(rows[i][0], std::to_string(sent[i].trn)) << sent[i].raw;
            EXPECT_EQ(bare(rows[i][1]), "O") << sent[i].raw;
            EXPECT_EQ(rows[i][2], std::to_string(sent[i].op)) << sent[i].raw;
            EXPECT_TRUE(rows[i][3].empty()) << sent[i].raw << " is malformed for tshark";
            EXPECT_EQ(rows[i][4], sent[i].field(0)) << sent[i].raw;
            EXPECT_EQ(rows[i][5], sent[i].field(1)) << sent[i].raw;
        }
        const auto &last = rows.back();
        EXPECT_EQ(last[2], "53");
        EXPECT_FALSE(last[7].empty()) << "SCTS not read as a time";
        EXPECT_EQ(bare(last[8]), "0");
        EXPECT_EQ(bare(last[9]), "0");  // RSN as a number
    }
    EXPECT_EQ(run_kuvd(dir_.path(), {"--stop"}), 0);
}

}  // namespace
