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

}  // namespace
