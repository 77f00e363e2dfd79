// OIS through the real daemon: an SMPP client (the independent npm smpp package) submits to
// an incoming SMPP connector of kuvd, the message is routed to an outgoing OIS connector, and
// the tests' OIS SMSC sees the LOGIN (padded password) and the SUBMITSM and answers it; its
// reference number becomes the message's SMSC id, and a refusal fails the message.
#include <gtest/gtest.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "smsc/ois.h"
#include "support/nodepeer.h"
#include "support/oispeer.h"

namespace {

namespace ois = kuvtest::ois;

class OisLive : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // A stand whose outgoing connector speaks OIS to the test's SMSC.
    static void configure(kuvtest::KuvdStand &kuvd, int key, int smsc_port) {
        kuvd.dir().write("server.cfg", "SHMKEY=" + std::to_string(key) +
                                           "\n"
                                           "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                           "ADDRESS=127.0.0.1:" +
                                           std::to_string(kuvd.in_port()) +
                                           "\nINSTANCES=2\nUSERS=users.txt\n>\n"
                                           "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=OIS\n"
                                           "ADDRESS=127.0.0.1:" +
                                           std::to_string(smsc_port) +
                                           "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=abc\n"
                                           "PDULOG=1\n>\n");
    }
    static std::string submit(int port, const std::string &text) {
        kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(port), "system_id=alice",
                                                  "password=secret", "text=" + text});
        std::string line;
        if (!client.until("submit_sm_resp", line, 20000)) return "no answer";
        client.wait(15000);
        return kuvtest::json_field(line, "command_status");
    }
};

TEST_F(OisLive, SmppInOisOutWithTheSmscReferenceAsId) {
    kuvtest::OisSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    smsc.next_ref = 0xFFFFFFFFu;
    smsc.fixed_ref = true;
    int k = key();
    kuvtest::KuvdStand kuvd(k, smsc.port());
    configure(kuvd, k, smsc.port());
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");

    EXPECT_EQ(submit(kuvd.in_port(), "hello over OIS"), "0");
    ASSERT_TRUE(smsc.wait_for(OIS_OP_SUBMITSM, 1, 20000)) << kuvd.dir().read("log/connector.out");
    auto frames = smsc.received();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].op, OIS_OP_LOGIN);
    EXPECT_EQ(frames[0].body, ois::login("kuv", "abc   "));
    const kuvtest::OisFrame *sub = nullptr;
    for (const auto &f : frames)
        if (f.op == OIS_OP_SUBMITSM) sub = &f;
    ASSERT_NE(sub, nullptr);
    ois::Message m = ois::parse_message(OIS_OP_SUBMITSM, sub->body);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.text, "hello over OIS");
    EXPECT_EQ(m.dup, 2);

    EXPECT_EQ(kuvd.stop(), 0);
    std::string pdu = kuvd.dir().read("log/pdu.out");
    EXPECT_NE(pdu.find("Write op:13 (LOGIN)"), std::string::npos) << pdu;
    EXPECT_NE(pdu.find("PASSWORD:***"), std::string::npos) << pdu;
    EXPECT_EQ(pdu.find("abc"), std::string::npos) << pdu;
    EXPECT_NE(pdu.find("Read op:100 (SUBMITSM_RESP)"), std::string::npos) << pdu;
    // FF FF FF FF is shown as a signed number, so not at all in the line.
    EXPECT_NE(pdu.find("datalen:19 RESULT:0"), std::string::npos) << pdu;
    std::string log = kuvd.dir().read("log/connector.out");
    // The SEND event carries the SMSC id (option 64) the reference gave.
    EXPECT_NE(log.find("SEND OK"), std::string::npos) << log;
    EXPECT_NE(log.find(" 064:-1 "), std::string::npos) << log;
}

TEST_F(OisLive, ARefusalOfTheSmscFailsTheMessage) {
    kuvtest::OisSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    smsc.submit_result = 5;
    int k = key();
    kuvtest::KuvdStand kuvd(k, smsc.port());
    configure(kuvd, k, smsc.port());
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(submit(kuvd.in_port(), "refused"), "0");
    ASSERT_TRUE(smsc.wait_for(OIS_OP_SUBMITSM, 1, 20000)) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(kuvd.stop(), 0);
    std::string pdu = kuvd.dir().read("log/pdu.out");
    EXPECT_NE(pdu.find("Read op:100 (SUBMITSM_RESP) trn:"), std::string::npos) << pdu;
    EXPECT_NE(pdu.find("datalen:1 RESULT:5"), std::string::npos) << pdu;
    // The status the SMSC gave fails the message; it is not reported as sent.
    std::string log = kuvd.dir().read("log/connector.out");
    EXPECT_EQ(log.find("SEND OK"), std::string::npos) << log;
}

}  // namespace
