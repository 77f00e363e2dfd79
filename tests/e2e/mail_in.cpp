// Mail into the real daemon: incoming SMTP connectors answer swaks and a scripted python3
// client (capabilities, AUTH against the users file, STARTTLS demanded), and mails become one
// SMPP message per recipient at the npm smsc, their options and user data header carried.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/tlscerts.h"
#include "support/shell.h"

namespace {

std::string run(const std::string &cmd) {
    return kuvtest::shell_output(cmd);
}

std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) {
        out += d[ch >> 4];
        out += d[ch & 15];
    }
    return out;
}

class MailIn : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> kuvd;
    int port = 0;

    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() {
        static int n = 0;
        return 0x6a000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // kuvd with the npm smsc behind "out" and one incoming SMTP connector "mail" with the
    // lines given.
    void start(const std::string &settings, const std::string &general = "") {
        smsc =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        port = kuvtest::free_port();
        kuvd = std::make_unique<kuvtest::KuvdStand>(
            key(), std::stoi(kuvtest::json_field(line, "port")), "alice secret ROUTE=out\n",
            general +
                "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=4\nLOGLEVEL=DEBUG\n"
                "ADDRESS=127.0.0.1:" +
                std::to_string(port) + "\n" + settings +
                (settings.find("ROUTE=") == std::string::npos ? "ROUTE=out\n" : "") + ">\n");
        ASSERT_TRUE(kuvd->start()) << kuvd->dir().read("kuvd.out");
        bool up = false;
        for (int i = 0; i < 500 && !up; i++) {
            up = kuvtest::port_open(port);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(up);
    }
    // The python client's transcript of a script (one command a line).
    std::string dialog(const std::string &script) {
        kuvd->dir().write("client.in", script);
        return run("/usr/bin/python3 '" KUV_SOURCE_DIR "/tests/support/smtp/client.py' " +
                   std::to_string(port) + " < '" + kuvd->dir().file("client.in") + "' 2>&1");
    }
    std::string log() { return kuvd->dir().read("log/connector.mail"); }
};

TEST_F(MailIn, CapabilitiesAndFixedReplies) {
    start("");
    std::string swaks = run("swaks --server 127.0.0.1 --port " + std::to_string(port) +
                            " --quit-after EHLO --ehlo client.example 2>&1");
    EXPECT_NE(swaks.find("<-  220 "), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<-  250-8BITMIME"), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<-  250-SMTPUTF8"), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<-  250-SIZE 30000"), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<-  250 ok"), std::string::npos) << swaks;
    std::string t = dialog(
        "NOOP\nHELP\nVRFY x\nRCPT TO:<a@b>\nMAIL FROM:<s@a.example>\nMAIL FROM:<t@a.example>\n"
        "DATA\nRSET\nMAIL FROM:<a\nSTARTTLS\nBOGUS\nQUIT\n");
    EXPECT_EQ(t, t.substr(0, t.find('\n') + 1) +
                     "250 ok\n214 No help available\n252 We will probably sort it out...\n"
                     "503 Need MAIL first\n250 ok\n503 MAIL already received\n"
                     "503 Need RCPT first\n250 Reset state\n555 syntax error\n"
                     "502 Command unrecognized\n502 Command unrecognized\n"
                     "221 Closing connection\n");
    std::string long_line = "NOOP " + std::string(5000, 'x');
    EXPECT_NE(dialog(long_line + "\nNOOP\n").find("500 Line too long\n250 ok\n"),
              std::string::npos);
}

TEST_F(MailIn, AuthAgainstTheUsersFile) {
    start("USERS=users.txt\nXAUTH=\n", "PROFILING_THRESHOLD=0\n");
    std::string swaks = run("swaks --server 127.0.0.1 --port " + std::to_string(port) +
                            " --quit-after AUTH --auth LOGIN --auth-user alice "
                            "--auth-password secret 2>&1");
    EXPECT_NE(swaks.find("<-  250 AUTH CRAM-MD5 LOGIN PLAIN"), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<-  334 VXNlcm5hbWU6"), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<-  235 Go Ahead"), std::string::npos) << swaks;
    std::string cram = run("swaks --server 127.0.0.1 --port " + std::to_string(port) +
                           " --quit-after AUTH --auth CRAM-MD5 --auth-user alice "
                           "--auth-password secret 2>&1");
    EXPECT_NE(cram.find("<-  235 Go Ahead"), std::string::npos) << cram;
    std::string wrong = run("swaks --server 127.0.0.1 --port " + std::to_string(port) +
                            " --quit-after AUTH --auth PLAIN --auth-user alice "
                            "--auth-password nope 2>&1");
    EXPECT_NE(wrong.find("<** 535 auth failure"), std::string::npos) << wrong;
    std::string t = dialog("MAIL FROM:<a@b>\nAUTH NTLM\n");
    EXPECT_NE(t.find("530 Authentication required\n504 Unsupported protocol\n"), std::string::npos)
        << t;
    // No line of any log (PDU lines and profiles included) holds a password or its Base64
    // forms.
    EXPECT_EQ(kuvd->stop(), 0);
    std::string all;
    for (const auto &f : std::filesystem::directory_iterator(kuvd->dir().logdir()))
        all += kuvd->dir().read("log/" + f.path().filename().string());
    EXPECT_NE(all.find("incoming command AUTH PLAIN ***"), std::string::npos) << all;
    EXPECT_NE(all.find(" Read AUTH PLAIN ***"), std::string::npos) << all;
    for (const char *secret : {"secret", "c2VjcmV0", "AGFsaWNlAHNlY3JldA", "bm9wZQ"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(MailIn, OneAuthMethodOnly) {
    start("USERS=users.txt\nXAUTH=PLAIN\n");
    std::string t = dialog("EHLO c\nAUTH LOGIN\n");
    EXPECT_NE(t.find("250 AUTH PLAIN\n504 Unsupported protocol\n"), std::string::npos) << t;
}

TEST_F(MailIn, StarttlsDemanded) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    start("TLS=FORCE\nSSL_KEYFILE=" + certs.server_file() + "\n");
    std::string t =
        dialog("EHLO c\nNOOP\nMAIL FROM:<a@b>\nSTARTTLS\n!tls\nEHLO c\nMAIL FROM:<a@b>\n");
    EXPECT_NE(t.find("250-STARTTLS\n"), std::string::npos) << t;
    EXPECT_NE(t.find("250 ok\n530 Must issue a STARTTLS command first\n220 Ready to start TLS\n"),
              std::string::npos)
        << t;
    size_t second = t.find("Hello c", t.find("220 Ready"));
    ASSERT_NE(second, std::string::npos) << t;
    EXPECT_EQ(t.find("STARTTLS", second), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 7), "250 ok\n") << t;
    // A command pipelined behind STARTTLS is never taken for one sent under TLS.
    std::string q = dialog("!raw " + hex("STARTTLS\r\nMAIL FROM:<a@b>\r\n") + "\n");
    EXPECT_EQ(q.substr(q.find('\n') + 1), "<closed>\n") << q;
}

TEST_F(MailIn, MailsBecomeMessages) {
    start("MAXMESSAGELENGTH=400\n");
    std::string t = dialog(
        "MAIL FROM:<4911@a.example>\nRCPT TO:<4922@b.example>\nRCPT TO:<4933@b.example>\nDATA\n"
        "!data Subject: hi\\nX-KUV-Option-UDH: 0003010201\\nX-KUV-Option-DLRADDRESS: "
        "http://evil.example/\\n\\nhello mail\\n..dot\nQUIT\n");
    size_t at = t.find("250 Message accepted (id=");
    ASSERT_NE(at, std::string::npos) << t << log();
    std::string ids = t.substr(at + 25, t.find(')', at) - at - 25);
    EXPECT_NE(ids.find(','), std::string::npos) << ids;
    // One message per recipient, each with the mail's user data header (the npm peer shows
    // it without its length octet) and the text with its dot unstuffed.
    std::string got;
    for (int i = 0; i < 2; i++) {
        std::string line;
        ASSERT_TRUE(smsc->until("\"submit_sm\"", line, 20000)) << log();
        EXPECT_NE(line.find("\"esm_class\":64"), std::string::npos) << line;
        EXPECT_NE(line.find("\"short_message_udh\":\"0003010201\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"short_message\":\"hello mail\\n.dot\""), std::string::npos) << line;
        got += kuvtest::json_field(line, "destination_addr") + " ";
    }
    EXPECT_TRUE(got == "4922 4933 " || got == "4933 4922 ") << got;
    // A report address never comes from a mail header.
    EXPECT_EQ(log().find(" 070:"), std::string::npos) << log();
    std::string big = dialog("MAIL FROM:<4911@a.example>\nRCPT TO:<4922@b.example>\nDATA\n!data " +
                             std::string(500, 'x') + "\n");
    EXPECT_NE(big.find("552 Invalid message size"), std::string::npos) << big;
}

// The connector's settings shape the message a mail becomes: its sender and subject go in
// front of the text, its priority is kept; a user data header that does not parse and an
// empty body (REJECT_EMPTY) refuse the mail.
TEST_F(MailIn, SettingsShapeTheMessageAndRefuseTheMail) {
    start("USESENDER=1\nUSESUBJECT=1\nUSEPRIORITY=1\nREJECT_EMPTY=1\nSEPARATOR=/\n");
    const std::string mail = "MAIL FROM:<4911@a.example>\nRCPT TO:<4922@b.example>\nDATA\n";
    std::string t =
        dialog(mail + "!data Subject: subj\\nX-Priority: 1\\nX-KUV-Option-VP: 60\\n\\nshaped\n" +
               mail + "!data Subject: x\\nX-KUV-Option-UDH: 0G\\n\\nbody\n" + mail +
               "!data Subject: x\\n\\n\nQUIT\n");
    size_t at = t.find("250 Message accepted (id=");
    ASSERT_NE(at, std::string::npos) << t << log();
    size_t bad = t.find("555 syntax error\n", at);
    EXPECT_NE(bad, std::string::npos) << t;
    EXPECT_NE(t.find("552 Invalid message size\n", bad), std::string::npos) << t;
    std::string line;
    ASSERT_TRUE(smsc->until("\"submit_sm\"", line, 20000)) << log();
    EXPECT_NE(line.find("\"short_message\":\"4911/subj/shaped\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"priority_flag\":1"), std::string::npos) << line;
}

// Only CR LF "." CR LF ends a mail: a body holding "\n.\n" stays one mail, the bare LFs its
// text, and what follows them never runs as commands (a second mail from a sender of the
// body's choosing). A command line holding a bare CR or LF is refused as a whole.
TEST_F(MailIn, OnlyCrLfEndsLinesSoNoMailIsSmuggledInABody) {
    start("");
    std::string t =
        dialog("MAIL FROM:<4911@a.example>\nRCPT TO:<4922@b.example>\nDATA\n!raw " +
               hex("Subject: x\r\n\r\nfirst\n.\nMAIL FROM:<6666@evil.example>\nRCPT "
                   "TO:<4933@b.example>\nDATA\nsmuggled\r\n.\r\n") +
               "\nNOOP\n!raw " + hex("NOOP\nNOOP\r\n") + "\n!raw " + hex("NOOP\rRSET\r\n") +
               "\n!raw " + hex(std::string("NO\0OP\r\n", 7)) + "\nQUIT\n");
    size_t at = t.find("250 Message accepted (id=");
    ASSERT_NE(at, std::string::npos) << t << log();
    const std::string bare = "501 Syntax error: bare CR or LF in command line\n";
    EXPECT_EQ(t.substr(t.find('\n', at) + 1),
              "250 ok\n" + bare + bare + bare + "221 Closing connection\n")
        << t;
    std::string line;
    ASSERT_TRUE(smsc->until("\"submit_sm\"", line, 20000)) << log();
    EXPECT_NE(line.find("\"destination_addr\":\"4922\""), std::string::npos) << line;
    EXPECT_NE(line.find("first\\n.\\nMAIL FROM:<6666@evil.example>\\nRCPT"), std::string::npos)
        << line;
    // Each mail taken is received before its 250: by QUIT's answer, the log has them all.
    EXPECT_NE(log().find(" 008:4922"), std::string::npos) << log();
    EXPECT_EQ(log().find(" 008:4933"), std::string::npos) << log();
}

// A mail declared larger than the SIZE offered is refused at MAIL, before any of it is sent.
TEST_F(MailIn, MailDeclaredAboveTheSizeOfferedIsRefusedAtMail) {
    start("MAXMESSAGELENGTH=400\n");
    std::string t = dialog(
        "EHLO c\nMAIL FROM:<4911@a.example> SIZE=401\nMAIL FROM:<4911@a.example> "
        "SIZE=99999999999999999999999\nMAIL FROM:<4911@a.example> SIZE=400\n");
    EXPECT_NE(t.find("250-SIZE 400\n"), std::string::npos) << t;
    const std::string refused = "552 Message size exceeds fixed maximum message size\n";
    EXPECT_EQ(t.substr(t.size() - 2 * refused.size() - 7), refused + refused + "250 ok\n") << t;
}

// No room for another report request: a recipient that asks for one is refused with 17,
// one that does not is taken; refused alone, the mail gets 554.
TEST_F(MailIn, RefusedRecipientsAreListedWithTheirResult) {
    start("", "DLRSSIZE_REJECT=0\n");
    std::string t = dialog(
        "MAIL FROM:<4911@a.example>\nRCPT TO:<4922@b.example> NOTIFY=SUCCESS\nDATA\n"
        "!data Subject: x\\n\\nbody\nMAIL FROM:<4911@a.example>\n"
        "RCPT TO:<4933@b.example> NOTIFY=NEVER\nRCPT TO:<4922@b.example> NOTIFY=SUCCESS\n"
        "DATA\n!data Subject: x\\n\\nbody\n");
    EXPECT_NE(t.find("554 no valid recipients\n"), std::string::npos) << t << log();
    size_t at = t.find("250 Message accepted (id=");
    ASSERT_NE(at, std::string::npos) << t << log();
    std::string ids = t.substr(at + 25, t.find(')', at) - at - 25);
    ASSERT_NE(ids.find(','), std::string::npos) << ids;
    EXPECT_NE(ids.substr(0, ids.find(',')), "") << ids;
    EXPECT_EQ(ids.substr(ids.find(',')), ",-17") << ids;
}

}  // namespace
