// Mail through the real daemon: a message submitted over SMPP leaves by an outgoing SMTP
// connector and reaches aiosmtpd (Debian's python3-aiosmtpd) as a mail that python's email
// package reads back, and the submitter gets its receipt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/smtppeer.h"
#include "support/testdir.h"

namespace {

bool eventually(const std::function<bool()> &cond, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class MailDaemon : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key(int n) { return 0x6b000000 | ((getpid() & 0xffff) << 8) | n; }
};

TEST_F(MailDaemon, SmppMessageLeavesAsAMail) {
    kuvtest::TestDir sinkdir;
    kuvtest::SmtpSink sink(sinkdir);
    ASSERT_GT(sink.port(), 0);
    kuvtest::KuvdStand stand(key(1), kuvtest::free_port(), "alice secret ROUTE=mail\n",
                             "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\n"
                             "ADDRESS=127.0.0.1:" +
                                 std::to_string(sink.port()) +
                                 "\nDOMAIN=gw.example\nLOGLEVEL=DEBUG\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    kuvtest::NodePeer client(
        "smpp-peer.js",
        {"client", std::to_string(stand.in_port()), "system_id=alice", "password=secret",
         "receipt=1", "source=4911", "destination=d@b.example", "text=first\n.\n..x\nlast"});
    std::string line;
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 30000))
        << stand.dir().read("log/connector.mail");
    EXPECT_NE(line.find("DELIVRD"), std::string::npos) << line;
    client.wait(15000);
    ASSERT_TRUE(eventually([&] { return sink.mails().size() == 1; }));
    std::string mail = sink.mails()[0];
    EXPECT_NE(mail.find("\"from\": \"4911@gw.example\""), std::string::npos) << mail;
    EXPECT_NE(mail.find("\"to\": [\"d@b.example\"]"), std::string::npos) << mail;
    // The body decodes to the text with its lines "." and "..x" intact.
    EXPECT_NE(mail.find("\"body\": \"first\\r\\n.\\r\\n..x\\r\\nlast\""), std::string::npos)
        << mail;
    EXPECT_NE(mail.find("X-KUV-Option-SOURCEADDR: 4911@gw.example"), std::string::npos) << mail;
    EXPECT_EQ(stand.stop(), 0);
}

// A bounce for a mail the gateway sent: a failed delivery becomes the submitter's receipt, a
// delay becomes none. The mail leaves with RET, ENVID "QE" and the entry's id, NOTIFY and
// ORCPT; the notification comes back through the incoming SMTP connector.
TEST_F(MailDaemon, DeliveryStatusNotificationBecomesTheReceipt) {
    kuvtest::TestDir peerdir;
    kuvtest::SmtpPeer peer(peerdir, R"({"ehlo": ["250-peer", "250-DSN", "250 SIZE 100000"]})");
    ASSERT_GT(peer.port(), 0);
    int inport = kuvtest::free_port();
    kuvtest::KuvdStand stand(
        key(2), kuvtest::free_port(), "alice secret ROUTE=mail\n",
        "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nDSN=1\nDLR_SUPPORT=1\n"
        "ADDRESS=127.0.0.1:" +
            std::to_string(peer.port()) +
            "\nDOMAIN=gw.example\nLOGLEVEL=DEBUG\n>\n"
            "CONNECTOR bounces <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\nLOGLEVEL=DEBUG\n"
            "ROUTE=out\nADDRESS=127.0.0.1:" +
            std::to_string(inport) + "\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    kuvtest::NodePeer client(
        "smpp-peer.js", {"client", std::to_string(stand.in_port()), "system_id=alice",
                         "password=secret", "receipt=1", "source=4911", "destination=d@b.example"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_TRUE(eventually([&] {
        return stand.dir().read("log/connector.mail").find("SEND OK") != std::string::npos;
    })) << stand.dir().read("log/connector.mail");
    auto bounce = [&](const std::string &action) {
        std::string dsn =
            "From: MAILER-DAEMON@b.example\nTo: 4911@gw.example\nSubject: bounce\n"
            "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status; "
            "boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\nsorry\n--b1\n"
            "Content-Type: message/delivery-status\n\nReporting-MTA: dns; b.example\n"
            "Original-Envelope-ID: QE" +
            id +
            "\n\nOriginal-Recipient: rfc822;d@b.example\nFinal-Recipient: rfc822;d@b.example\n"
            "Action: " +
            action + "\nStatus: 5.1.1\n\n--b1--\n";
        // The client's script takes the mail on one line, each line end as a backslash and n.
        std::string escaped;
        for (char ch : dsn) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        dsn = escaped;
        stand.dir().write("bounce.in", "MAIL FROM:<>\nRCPT TO:<4911@gw.example>\nDATA\n!data " +
                                           dsn + "\nQUIT\n");
        FILE *p = popen(("/usr/bin/python3 '" KUV_SOURCE_DIR "/tests/support/smtp/client.py' " +
                         std::to_string(inport) + " < '" + stand.dir().file("bounce.in") + "'")
                            .c_str(),
                        "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (p) pclose(p);
        return out;
    };
    EXPECT_NE(bounce("delayed").find("250 ok\n"), std::string::npos);
    EXPECT_NE(bounce("failed").find("250 ok\n"), std::string::npos);
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 30000))
        << stand.dir().read("log/connector.bounces");
    EXPECT_NE(line.find("stat:UNDELIV"), std::string::npos) << line;
    client.wait(15000);
    EXPECT_EQ(stand.stop(), 0);
    const auto &l = peer.lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[1].substr(0, l[1].find(" SIZE=")),
              "MAIL FROM:<4911@gw.example> RET=HDRS ENVID=QE" + id);
    EXPECT_EQ(l[2], "RCPT TO:<d@b.example> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;d@b.example");
}

// Gateway to gateway by mail (here the daemon mails itself): the parts of a concatenated
// message leave by SMTP and come in again by SMTP with their user data header and source
// carried in X-KUV-Option- headers, and reach the SMSC as they were sent.
TEST_F(MailDaemon, OptionsTravelFromMailOutToMailIn) {
    kuvtest::NodePeer smsc("smpp-peer.js", {"server", "receipts=0"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int inport = kuvtest::free_port();
    kuvtest::KuvdStand stand(key(3), std::stoi(kuvtest::json_field(line, "port")),
                             "alice secret ROUTE=mail\n",
                             "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\n"
                             "ADDRESS=127.0.0.1:" +
                                 std::to_string(inport) +
                                 "\nDOMAIN=gw.example\n>\n"
                                 "CONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=2\n"
                                 "LOGLEVEL=DEBUG\nROUTE=out\nADDRESS=127.0.0.1:" +
                                 std::to_string(inport) + "\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-parts.js", {std::to_string(stand.in_port()), "system_id=alice",
                                               "password=secret", "total=2", "ref=7", "receipt=1"});
    std::string got;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 30000))
            << stand.dir().read("log/connector.mailin");
        EXPECT_NE(line.find("\"source_addr\":\"4911\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"destination_addr\":\"4922\""), std::string::npos) << line;
        got += kuvtest::json_field(line, "short_message_udh") + "=" +
               kuvtest::json_field(line, "short_message") + ";";
    }
    EXPECT_TRUE(got == "0003070201=part1 ;0003070202=part2 ;" ||
                got == "0003070202=part2 ;0003070201=part1 ;")
        << got;
    EXPECT_EQ(stand.stop(), 0);
}

}  // namespace
