// The SMTP client's dialogue against a scripted python3 server on 127.0.0.1: greeting,
// EHLO and the HELO fallback, STARTTLS with a real certificate, the three AUTH methods
// checked by the server (CRAM-MD5 with python's hmac), the envelope with DSN parameters and
// punycode, transparency of the data, and refusals with the codes the retry scheme gets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/io.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/smtppeer.h"
#include "support/testdir.h"
#include "support/tlscerts.h"
#include "support/tshark.h"
#include "webmail/smtp.h"
#include "webmail/webmail.h"

namespace {

// Runs the SMTP client in-process through login, one send and QUIT, then compares the command
// lines and mails the peer recorded with the expected ones. Each test sets flags, TLS mode or
// credentials on the fixture's connector, describes the server as a JSON scenario, and lets run()
// connect and carry out the session. The peer has to exist before run(), which takes the port from
// it, and the keyword table is filled by the environment before the first test builds a message.
// Several tests call run() in a loop on one connector and child, so whatever a case sets there
// stays until the next case replaces it. The last test needs no peer and only feeds reply codes to
// the retry logic.
struct Keywords : ::testing::Environment {
    void SetUp() override { qrp_init_options(); }
};
// The initialiser registers the environment during static initialisation, so it is in place before
// the tests run. Googletest takes ownership of the object, which therefore must not be deleted
// here.
const auto *keywords = ::testing::AddGlobalTestEnvironment(new Keywords);

using Strings = std::vector<std::string>;

// A refused connection closes the descriptor and gives nullptr, which attach() turns into a test
// failure. On success the descriptor is wrapped in a FaxData that the caller keeps.
FaxData *connect_fd(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return nullptr;
    }
    FaxData *FD = fd_create();
    fd_fb_create(FD, fd);
    return FD;
}

// A reply as the peer sends it: the hyphen after the code says more lines follow, the space marks
// the last one. It offers no STARTTLS, AUTH, DSN or SIZE, so the client has to manage without
// them.
const std::string EHLO_PLAIN = R"(["250-peer", "250 8BITMIME"])";

// Holds one outgoing connector and one child for the whole test. The directory is a member, so
// files placed in it outlast the peers and certificates created in the test body.
class SmtpClient : public ::testing::Test {
   protected:
    kuvtest::TestDir dir;
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;

    void SetUp() override {
        c = connector_create("mail");
        c->protocol = PROTOCOL_SMTP;
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->supported_output_encodings = 8 | 32;  // what the configuration gives SMTP
        smtp_func_setup(c);
        cc = connector_createchild(c);
    }
    // Drops the connection's own reference: the socket closes and TLS ends.
    void detach() {
        // Without a connection there is nothing to drop, which lets attach() and TearDown() call
        // this unconditionally.
        if (!cc->FD) return;
        fd_abort(cc->FD);
        fd_fb_release(cc->FD);
    }
    // The connection goes first, because TLS on it may still use the sslinfo freed next. The
    // pointer is then cleared so that connector_free() does not meet the freed object. The child
    // is put on the connector's deathrow and is not freed here.
    void TearDown() override {
        detach();
        sslinfo_free(c->sslinfo);
        c->sslinfo = nullptr;
        pbuf_append(c->deathrow, cc);
        connector_free(c);
    }
    // Connects the instance to the peer.
    void attach(kuvtest::SmtpPeer &peer) {
        // The ASSERT macros return from the enclosing function and so need one that returns void;
        // run() returns an int, which is why these checks sit here.
        ASSERT_GT(peer.port(), 0);
        detach();
        // detach() leaves the pointer set, so the old FaxData is freed before a new one takes its
        // place. Otherwise each further run() in a loop would lose one.
        fd_free(cc->FD);
        cc->FD = connect_fd(peer.port());
        ASSERT_NE(cc->FD, nullptr);
    }
    // The caller owns the result until it is passed to run(), which frees it. A null source leaves
    // the source address option unset.
    QE *message(const char *source, const char *dest, const char *text) {
        QE *qe = qe_create();
        if (source) qe_option_add(qe, QRP_KEY_SOURCEADDR, source);
        qe_option_add(qe, QRP_KEY_DESTADDR, dest);
        qe_option_add(qe, QRP_KEY_MESSAGE, text);
        return qe;
    }
    // Login, one message and QUIT; the send's result, status and reason.
    int run(kuvtest::SmtpPeer &peer, QE *qe, int *status, std::string *reason) {
        attach(peer);
        int login = -1;
        int rc = smtp_login(cc, &login);
        if (rc == 0 && qe) {
            // Starts empty, so a send that gives no reason is reported as an empty string and not
            // as leftover stack bytes.
            char why[64] = "";
            *status = 0;
            rc = smtp_send(cc, qe, status, why);
            *reason = why;
        } else {
            *status = login;
        }
        // QUIT follows failures as well, so that a refused login or message still ends the session
        // in order.
        smtp_quit(cc);
        if (qe) qe_free(qe);
        return rc;
    }
    // The second argument is raw JSON members without a leading comma: scenario("null") gives
    // {"ehlo": null}, and scenario("null", "\"user\": \"u\"") gives {"ehlo": null, "user": "u"}.
    static std::string scenario(const std::string &ehlo, const std::string &more = "") {
        return "{\"ehlo\": " + ehlo + (more.empty() ? "" : ", " + more) + "}";
    }
};

// A null for ehlo makes the peer refuse EHLO. After HELO the client knows of no extensions, so
// MAIL and RCPT must carry bare addresses without parameters.
TEST_F(SmtpClient, HeloFallbackAndPlainEnvelope) {
    kuvtest::SmtpPeer peer(dir, scenario("null"));
    int status = 0;
    std::string reason;
    ASSERT_EQ(run(peer, message("s@a.example", "d@b.example", "hi"), &status, &reason), 0);
    const Strings &l = peer.lines();
    // Six is EHLO, HELO, MAIL, RCPT, DATA and QUIT; the fatal check guards the indexing below.
    ASSERT_GE(l.size(), 6u);
    EXPECT_EQ(l[0], "EHLO localhost.localdomain");
    EXPECT_EQ(l[1], "HELO localhost.localdomain");
    EXPECT_EQ(l[2], "MAIL FROM:<s@a.example>");
    EXPECT_EQ(l[3], "RCPT TO:<d@b.example>");
    EXPECT_EQ(l[4], "DATA");
    EXPECT_EQ(l.back(), "QUIT");
    ASSERT_EQ(peer.mails().size(), 1u);
    EXPECT_NE(peer.mails()[0].find("\r\nTo: d@b.example\r\n"), std::string::npos);
    // Quoted-printable: the soft break says the text has no line end of its own.
    EXPECT_EQ(peer.mails()[0].substr(peer.mails()[0].size() - 5), "\r\nhi=");
}

// With tls at 2 a server that offers no STARTTLS ends the login, instead of the session going on
// in the clear. There is no message, so the 454 is the login's own status.
TEST_F(SmtpClient, ForcedTlsWithoutStarttlsFailsWith454) {
    c->tls = 2;
    kuvtest::SmtpPeer peer(dir, scenario(EHLO_PLAIN));
    int status = 0;
    std::string reason;
    EXPECT_EQ(run(peer, nullptr, &status, &reason), -1);
    EXPECT_EQ(status, 454);
}

TEST_F(SmtpClient, AuthMethodsAreCheckedByThePeer) {
    // An empty xauth lets the client choose, and it takes LOGIN before PLAIN when both are
    // offered. A named method is matched without regard to case and must be among those offered.
    // The PLAIN answer dQB1AHA= is base64 for the five bytes u, NUL, u, NUL, p: the name twice,
    // then the password.
    struct Case {
        const char *xauth, *offer, *user, *password;
        int rc;
        const char *first;  // the AUTH line as the peer got it (prefix)
    } cases[] = {
        {"", "250 AUTH LOGIN PLAIN", "u", "p", 0, "AUTH LOGIN"},
        {"", "250 AUTH PLAIN", "u", "p", 0, "AUTH PLAIN dQB1AHA="},
        {"CRAM-MD5", "250 AUTH CRAM-MD5 PLAIN", "u", "p", 0, "AUTH CRAM-MD5"},
        {"cram-md5", "250 AUTH CRAM-MD5", "u", "wrong", -1, "AUTH CRAM-MD5"},
        {"LOGIN", "250 AUTH PLAIN", "u", "p", -1, nullptr},  // not offered
        {"", "250 SIZE 1000", "u", "p", -1, nullptr},        // nothing offered
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.xauth) + " / " + k.offer + " / " + k.password);
        // The connector is shared by all the cases, so the previous case's strings are released
        // before new ones are stored.
        zot_free(c->xauth);
        c->xauth = xstrdup(k.xauth);
        zot_free(c->authusername);
        zot_free(c->authpassword);
        c->authusername = xstrdup(k.user);
        c->authpassword = xstrdup(k.password);
        // The user and password in the scenario are what the peer compares with, so the row whose
        // password is "wrong" fails only after its AUTH line was sent.
        kuvtest::SmtpPeer peer(dir, scenario(std::string("[\"250-peer\", \"") + k.offer + "\"]",
                                             "\"user\": \"u\", \"password\": \"p\""));
        int status = 0;
        std::string reason;
        EXPECT_EQ(run(peer, nullptr, &status, &reason), k.rc);
        const Strings &l = peer.lines();
        if (k.first) {
            ASSERT_GE(l.size(), 2u);
            EXPECT_EQ(l[1].substr(0, strlen(k.first)), k.first);
        } else {
            // When no method fits, the login must fail before anything about the account goes out.
            // substr() on a line shorter than four characters simply gives the whole line.
            for (const std::string &x : l) EXPECT_NE(x.substr(0, 4), "AUTH");
        }
    }
}

// A CRAM-MD5 answer is the name, a space and 32 hex digits, here 223 + 1 + 32 = 256 bytes before
// any terminator. The login must give up before sending AUTH; the missing AUTH line sets this
// apart from a refusal by the peer.
TEST_F(SmtpClient, CramRefusesNamesThatDoNotFitItsAnswer) {
    c->xauth = xstrdup("CRAM-MD5");
    c->authusername = xstrdup(std::string(223, 'u').c_str());
    c->authpassword = xstrdup("p");
    kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250 AUTH CRAM-MD5"])"));
    int status = 0;
    std::string reason;
    EXPECT_EQ(run(peer, nullptr, &status, &reason), -1);
    for (const std::string &x : peer.lines()) EXPECT_NE(x.substr(0, 4), "AUTH");
}

// AUTH is offered only in the EHLO reply given under TLS. The AUTH line therefore proves that the
// client asked again after the handshake and used the second list, since what was announced in the
// clear no longer counts.
TEST_F(SmtpClient, StarttlsThenAuthUnderTls) {
    kuvtest::TlsCerts certs(dir.path());
    c->tls = 2;
    c->sslinfo = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    ASSERT_NE(c->sslinfo, nullptr);
    c->xauth = xstrdup("PLAIN");
    c->authusername = xstrdup("u");
    c->authpassword = xstrdup("p");
    // The domain option replaces the name given in EHLO; the tests that leave it unset expect
    // localhost.localdomain.
    qrp_option_add(c->oh_default, QRP_KEY_DOMAIN, "localhost");
    kuvtest::SmtpPeer peer(
        dir, scenario(R"(["250-peer", "250 STARTTLS"])",
                      "\"ehlo_tls\": [\"250-peer\", \"250 AUTH PLAIN\"], \"cert\": \"" +
                          certs.server_file() + "\""));
    int status = 0;
    std::string reason;
    ASSERT_EQ(run(peer, message("s@a.example", "d@b.example", "x"), &status, &reason), 0);
    const Strings &l = peer.lines();
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "EHLO localhost");
    EXPECT_EQ(l[1], "STARTTLS");
    EXPECT_EQ(l[2], "EHLO localhost");
    EXPECT_EQ(l[3].substr(0, 11), "AUTH PLAIN ");
    EXPECT_EQ(peer.mails().size(), 1u);
}

// The peer sends extra bytes in the clear right behind its STARTTLS reply. Were they kept, they
// could be read later as replies that came under TLS, so the login must fail with 454, even with
// tls at 1.
TEST_F(SmtpClient, BytesSentBeforeTheHandshakeFailIt) {
    kuvtest::TlsCerts certs(dir.path());
    c->tls = 1;
    c->sslinfo = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250 STARTTLS"])",
                                         "\"garbage_after_starttls\": true, \"cert\": \"" +
                                             certs.server_file() + "\""));
    int status = 0;
    std::string reason;
    EXPECT_EQ(run(peer, nullptr, &status, &reason), -1);
    EXPECT_EQ(status, 454);
}

// The DSN parameters need the two connector flags, a report asked for in the message and DSN in
// the EHLO reply. No incoming id is set, so ENVID is QE plus the queue id. The domain goes out in
// punycode in both RCPT and ORCPT.
TEST_F(SmtpClient, DsnEnvelopeAndPunycode) {
    c->flags |= CONNECTOR_FLAG_DSN;
    c->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
    kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250-DSN", "250 SIZE 100000"])"));
    // The literal is split after \xBC because a hex escape takes in all hex digits that follow,
    // and the c of "cher" is one.
    QE *qe = message("s@a.example",
                     "user@b\xC3\xBC"
                     "cher.example",
                     "hello");
    qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    // Copied before the run, because run() frees the entry.
    std::string id = qe_id_s(qe);
    int status = 0;
    std::string reason;
    ASSERT_EQ(run(peer, qe, &status, &reason), 0);
    const Strings &l = peer.lines();
    ASSERT_GE(l.size(), 3u);
    ASSERT_EQ(peer.mails().size(), 1u);
    // The size announced is that of the mail as built, before transparency.
    std::string mail = peer.mails()[0];
    EXPECT_EQ(l[1], "MAIL FROM:<s@a.example> RET=HDRS ENVID=QE" + id +
                        " SIZE=" + std::to_string(mail.size()));
    EXPECT_EQ(l[2],
              "RCPT TO:<user@xn--bcher-kva.example> NOTIFY=SUCCESS,FAILURE "
              "ORCPT=rfc822;user@xn--bcher-kva.example");
}

// A report address that came in as an ORCPT travels on as the ORCPT of the mail.
TEST_F(SmtpClient, ReportAddressBecomesTheOrcpt) {
    c->flags |= CONNECTOR_FLAG_DSN;
    c->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
    kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250 DSN"])"));
    QE *qe = message("s@a.example", "d@b.example", "x");
    qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    qe_option_add(qe, QRP_KEY_DLRADDRESS, "first@c.example");
    qe_option_add(qe, QRP_KEY_SMTP_RET, "FULL");
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "env-7");
    int status = 0;
    std::string reason;
    ASSERT_EQ(run(peer, qe, &status, &reason), 0);
    const Strings &l = peer.lines();
    ASSERT_GE(l.size(), 3u);
    // The whole line is compared, which also shows that no SIZE is sent to a server that did not
    // offer it.
    EXPECT_EQ(l[1], "MAIL FROM:<s@a.example> RET=FULL ENVID=env-7");
    EXPECT_EQ(l[2], "RCPT TO:<d@b.example> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;first@c.example");
}

// tshark's SMTP dissector reads the client's commands as the commands and parameters meant.
TEST_F(SmtpClient, TsharkReadsTheCommands) {
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark is not installed";
    c->flags |= CONNECTOR_FLAG_DSN;
    c->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
    kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250-DSN", "250 SIZE 9999"])"));
    QE *qe = message("s@a.example", "d@b.example", "x");
    qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "env-1");
    int status = 0;
    std::string reason;
    ASSERT_EQ(run(peer, qe, &status, &reason), 0);
    kuvtest::Capture cap;
    // The peer records lines without their line ends, so CRLF is put back for the dissector.
    // Stopping at DATA leaves EHLO, MAIL and RCPT, the three rows expected below.
    for (const std::string &l : peer.lines()) {
        std::string line = l + "\r\n";
        if (l == "DATA") break;  // the data is no command
        cap.add(kuvtest::Bytes(line.begin(), line.end()));
    }
    cap.save(dir.file("smtp.pcap"));
    auto rows = kuvtest::dissect(dir, dir.file("smtp.pcap"),
                                 {"smtp.req.command", "smtp.req.parameter"}, "smtp");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "EHLO");
    EXPECT_EQ(rows[0][1], "localhost.localdomain");
    EXPECT_EQ(rows[1][0], "MAIL");
    // The 45 characters run up to and including "SIZE="; the number behind it depends on the
    // generated header and is left out.
    EXPECT_EQ(rows[1][1].substr(0, 45), "FROM:<s@a.example> RET=HDRS ENVID=env-1 SIZE=");
    EXPECT_EQ(rows[2][0], "RCPT");
    EXPECT_EQ(rows[2][1], "TO:<d@b.example> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;d@b.example");
}

// A domain can be turned into punycode but a local part cannot, so an é before the @ needs a
// server with SMTPUTF8 and otherwise fails with 553. Where the extension is used, the domain stays
// in UTF-8 too. A plain ASCII address gets no SMTPUTF8 parameter even if the server offers it.
TEST_F(SmtpClient, Utf8AddressesNeedSmtputf8) {
    struct Case {
        const char *ehlo, *dest;
        int rc;
        const char *rcpt;
        bool utf8;
    } cases[] = {
        {R"(["250 peer"])", "us\xC3\xA9r@b.example", -1, nullptr, false},
        {R"(["250-peer", "250 SMTPUTF8"])", "us\xC3\xA9r@b\xC3\xBC.example", 0,
         "RCPT TO:<us\xC3\xA9r@b\xC3\xBC.example>", true},
        {R"(["250-peer", "250 SMTPUTF8"])", "user@b.example", 0, "RCPT TO:<user@b.example>", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        kuvtest::SmtpPeer peer(dir, scenario(k.ehlo));
        int status = 0;
        std::string reason;
        EXPECT_EQ(run(peer, message("s@a.example", k.dest, "x"), &status, &reason), k.rc);
        const Strings &l = peer.lines();
        if (k.rc != 0) {
            EXPECT_EQ(status, 553);
            EXPECT_EQ(reason, "The server cannot accept this destination address");
            continue;
        }
        ASSERT_GE(l.size(), 3u);
        EXPECT_EQ(l[1], std::string("MAIL FROM:<s@a.example>") + (k.utf8 ? " SMTPUTF8" : ""));
        EXPECT_EQ(l[2], k.rcpt);
    }
}

// With message type 6 the text is sent as the complete mail and no header is generated. The lines
// ".", "..x" and "." travel as "..", "...x" and ".." and come back as they were. The last LF is
// missing from the result because it becomes the CRLF in front of the closing dot.
TEST_F(SmtpClient, DataIsTransparent) {
    kuvtest::SmtpPeer peer(dir, scenario(EHLO_PLAIN));
    const char *mail = "Subject: dots\r\n\r\n.\r\n..x\r\n.\n";
    QE *qe = message("s@a.example", "d@b.example", mail);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 6);
    int status = 0;
    std::string reason;
    ASSERT_EQ(run(peer, qe, &status, &reason), 0);
    ASSERT_EQ(peer.mails().size(), 1u);
    EXPECT_EQ(peer.mails()[0], "Subject: dots\r\n\r\n.\r\n..x\r\n.");
    EXPECT_EQ(peer.lines().back(), "QUIT");  // nothing of the body ran as a command
}

// A line end would start a new header or command, and a blank in RET would add a parameter, as in
// "FULL NOTIFY=NEVER". All four values are found before the envelope starts: the result is 554
// with HEADER, and the peer never sees MAIL.
TEST_F(SmtpClient, LineEndsInHeaderValuesOrParametersFailTheMessage) {
    c->flags |= CONNECTOR_FLAG_DSN;
    struct Case {
        int key;
        const char *value;
    } cases[] = {
        {QRP_KEY_SUBJECT, "hi\r\nBcc: x@evil.example"},
        {QRP_KEY_INREPLYTO, "<a>\nX: y"},
        {QRP_KEY_SMTP_RET, "FULL NOTIFY=NEVER"},
        {QRP_KEY_MESSAGEIDIN, "id\r\nRSET"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250 DSN"])"));
        QE *qe = message("s@a.example", "d@b.example", "x");
        qe_option_add(qe, k.key, k.value);
        int status = 0;
        std::string reason;
        EXPECT_EQ(run(peer, qe, &status, &reason), -1);
        EXPECT_EQ(status, 554);
        EXPECT_EQ(reason, "HEADER");
        for (const std::string &x : peer.lines()) EXPECT_NE(x.substr(0, 4), "MAIL");
        EXPECT_TRUE(peer.mails().empty());
    }
}

// The status is the server's code unchanged and the reason names the step that was refused. END is
// the reply after the closing dot; it is reported as DATA too, so 452 and 554 there differ only by
// code.
TEST_F(SmtpClient, RefusalsGiveCodeAndReason) {
    struct Case {
        const char *replies;
        int status;
        const char *reason;
    } cases[] = {
        {R"({"MAIL": "421 later"})", 421, "MAIL"},
        {R"({"RCPT": "550 no such user"})", 550, "RCPT"},
        {R"({"DATA": "554 no"})", 554, "DATA"},
        {R"({"END": "452 full"})", 452, "DATA"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.replies);
        kuvtest::SmtpPeer peer(dir, scenario(EHLO_PLAIN, std::string("\"replies\": ") + k.replies));
        int status = 0;
        std::string reason;
        EXPECT_EQ(run(peer, message("s@a.example", "d@b.example", "x"), &status, &reason), -1);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(reason, k.reason);
    }
    // A mail larger than the server said it takes is not offered at all.
    kuvtest::SmtpPeer peer(dir, scenario(R"(["250-peer", "250 SIZE 10"])"));
    // The generated header alone is longer than 10 bytes. No server reply is involved in this
    // refusal, so the status stays 0 and only the result and the reason tell of it.
    int status = 0;
    std::string reason;
    EXPECT_EQ(run(peer, message("s@a.example", "d@b.example", "x"), &status, &reason), -1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reason, "SIZE");
}

TEST(SmtpRetries, ReplyCodesSetRetryBits) {
    connector_t *c = connector_create("mail");
    connectorchild_t *cc = connector_createchild(c);
    // Level 0 rows stand for the session, level 1 rows for a message; rows with four values get
    // level 1 from the default. With the MX flag a trouble that would count as a failed connection
    // is charged to the domain instead: 500 without it gives FAILEDCONNECT, 501 with it gives
    // DOMAIN.
    struct Case {
        int status;
        bool mx;
        int flags;
        long hold;
        int level = 1;
    } cases[] = {
        {421, false, RETRYINFO_RETRY | RETRYINFO_DOMAIN, 300},
        {454, false, RETRYINFO_RETRY | RETRYINFO_DOMAIN | RETRYINFO_FAILEDCONNECT, 300},
        {454, true, RETRYINFO_RETRY | RETRYINFO_DOMAIN, 300},
        {500, false, RETRYINFO_FAILEDCONNECT, 7},
        {501, true, RETRYINFO_DOMAIN, 7},
        {550, false, 0, 7},
        {600, false, 0, 7},
        {-1, false, RETRYINFO_RETRY, 7},
        {0, false, RETRYINFO_RETRY, 7},
        // A session refused or dropped by an exchanger rests its domain.
        {554, true, RETRYINFO_DOMAIN, 7, 0},
        {-1, true, RETRYINFO_RETRY | RETRYINFO_DOMAIN, 7, 0},
        {554, false, 0, 7, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + " level " + std::to_string(k.level));
        c->flags = k.mx ? SMTP_FLAG_MX : 0;
        cc->retryflags = 0;
        // Seven is a marker that differs from the 300 set for 421 and 454, so a 7 afterwards shows
        // the delay was left alone. The flags are cleared above for the same reason: the child is
        // reused by every case.
        cc->holddelay.tv_sec = 7;
        smtp_update_retries(cc, k.level, 0, k.status);
        EXPECT_EQ(cc->retryflags, k.flags);
        EXPECT_EQ(cc->holddelay.tv_sec, k.hold);
    }
    pbuf_append(c->deathrow, cc);
    connector_free(c);
}

}  // namespace
