// The HTTP server through the real daemon: /bin/send answered in text, JSON and XML on
// kept-alive connections (curl), refusals and their results, and submitted messages reaching
// an npm smpp fake SMSC behind the outgoing connector.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// What curl printed (headers and bodies with -i); its arguments are the test's own.
std::string curl(const std::string &args) {
    return kuvtest::shell_output("curl -s -i --max-time 20 " + args + " 2>&1");
}

// What the daemon answered to bytes written on one connection, read until it closed it (at
// most five seconds).
std::string raw(int port, const std::string &bytes, const std::string &outfile) {
    std::string cmd =
        "python3 -c 'import socket,sys\n"
        "s=socket.create_connection((\"127.0.0.1\"," +
        std::to_string(port) +
        "));s.settimeout(5);s.sendall(sys.stdin.buffer.read())\n"
        "out=b\"\"\n"
        "try:\n"
        " while True:\n"
        "  b=s.recv(4096)\n"
        "  if not b: break\n"
        "  out+=b\n"
        "except socket.timeout:\n"
        " out+=b\"<open>\"\n"
        "sys.stdout.buffer.write(out)' > " +
        outfile;
    FILE *p = popen(cmd.c_str(), "w");
    if (!p) return "";
    fwrite(bytes.data(), 1, bytes.size(), p);
    pclose(p);
    FILE *f = fopen(outfile.c_str(), "rb");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) fclose(f);
    remove(outfile.c_str());
    return out;
}

class Http : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int port = -1;
    int smsc_port = -1;
    std::string web_extra;

    // A test goes on only when this set everything up (see the check after each call).
    void start() {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        smsc_port = std::stoi(kuvtest::json_field(line, "port"));
        port = kuvtest::free_port();
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, smsc_port, "alice secret ROUTE=out\n",
            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(port) + "\nINSTANCES=3\nUSERS=users.txt\nLOGPDU=1\n" + web_extra +
                ">\n");
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    }
    std::string rawfile() { return stand->dir().path() + "/raw.out"; }
    std::string url(const std::string &pathquery) {
        return "'http://127.0.0.1:" + std::to_string(port) + pathquery + "'";
    }
    // The submit_sm line of the SMSC that holds text, or "".
    std::string smsc_got(const std::string &text, int ms = 15000) {
        for (const std::string &l : smsc->seen())
            if (has(l, "\"submit_sm\"") && has(l, text)) return l;
        std::string line;
        while (smsc->until(text, line, ms))
            if (has(line, "\"submit_sm\"")) return line;
        return "";
    }
};

TEST_F(Http, SendAnswersInTextJsonAndXmlOnOneConnection) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string q = "?USERNAME=alice&PASSWORD=secret&DESTADDR=4610&DESTADDR=4611";
    std::string out =
        curl(url("/bin/send" + q + "&MESSAGE=plain") + " " +
             url("/bin/send.json" + q + "&MESSAGE=json") + " " +
             url("/bin/send.xml" + q + "&MESSAGE=xml") + " -w 'conn=%{num_connects}\\n'");
    // One connection for the three requests.
    EXPECT_TRUE(has(out, "conn=1\n")) << out;
    EXPECT_EQ(out.find("conn=1"), out.rfind("conn=1")) << out;
    EXPECT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    EXPECT_TRUE(
        has(out, "{\n\t\"results\": [\n\t\t{\n\t\t\t\"status\": \"0\",\n\t\t\t\"msgid\": \""))
        << out;
    EXPECT_TRUE(has(out, "\t\t\t\"statustext\": \"OK\"\n\t\t},\n\t\t{")) << out;
    EXPECT_TRUE(has(out, "<response>\n  <results>\n    <result>\n      <status>0</status>\n"))
        << out;
    EXPECT_TRUE(has(out, "</results>\n</response>\r\n")) << out;
    // Text lines: id LF status LF text CR LF, one per destination, each with its own id.
    size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    std::string text = out.substr(body + 4, out.find("conn=") - body - 4);
    size_t a = text.find('\n');
    size_t second = text.find("\r\n") + 2;
    EXPECT_NE(text.substr(0, a), text.substr(second, text.find('\n', second) - second)) << text;
    for (const char *m : {"plain", "json", "xml"}) EXPECT_NE(smsc_got(m), "") << m;
    // The parameters as a JSON body: both destinations get their result.
    out = curl(
        "-H 'Content-Type: application/json' --data-binary "
        "'{\"username\":\"alice\",\"password\":\"secret\",\"destaddr\":\"4640\","
        "\"DestAddr\":\"4641\",\"message\":\"jsonpost\"}' " +
        url("/bin/send.json"));
    size_t first = out.find("\"status\": \"0\"");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("\"status\": \"0\"", first + 1), std::string::npos) << out;
    EXPECT_NE(smsc_got("4641"), "");
}

TEST_F(Http, RefusalsAndTheirResults) {
    web_extra = "VALID_DESTADDR_IN=46*\n";
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char *target, *status, *body;
        bool closes;
    } cases[] = {
        {"/bin/send?USERNAME=alice&PASSWORD=wrong&DESTADDR=4610&MESSAGE=x", "401",
         "-1\n3\nLogin failed\r\n", true},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=1234&DESTADDR=4612&MESSAGE=half", "500",
         "-1\n8\nReceiver (DESTADDR) 1234 not allowed, rejected\r\n", false},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=1234&MESSAGE=x", "200",
         "-1\n8\nReceiver (DESTADDR) 1234 not allowed, rejected\r\n", true},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&MESSAGE=x", "200",
         "-1\n8\nRecipient (DESTADDR) is missing\r\n", true},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4610&CHARCODE=4&MESSAGE=00G8", "200",
         "-1\n11\nInvalid message data.\r\n", true},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4610&CHARCODE=4&MESSAGE=004", "200",
         "-1\n11\nInvalid message data.\r\n", true},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4610&UDH=0003AB02G1&MESSAGE=x", "200",
         "-1\n15\nInconsistent UDH values:0003AB02G1\r\n", true},
        {"/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4610&MSGTYPE=5&ORIGID=1", "200",
         "-1\n10\nInjecting delivery report not allowed\r\n", false},
        {"/nothing", "404", "", false},
        {"/parlayx.json", "404", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        std::string out =
            curl(url(c.target) + " " + url("/nothing") + " -w 'conn=%{num_connects}\\n'");
        EXPECT_EQ(out.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << out;
        if (*c.body) {
            EXPECT_TRUE(has(out, std::string("\r\n\r\n") + c.body)) << out;
        }
        // A request that ends the submission closes the connection: the next one connects anew.
        EXPECT_EQ(!has(out, "conn=0\n"), c.closes) << out;
    }
    // The accepted half of the mixed request reached the SMSC.
    EXPECT_NE(smsc_got("half"), "");
    // A UDH beyond the decoding buffer is refused, not cut.
    std::string big = "/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4610&MESSAGE=x&UDH=" +
                      std::string(2 * 2049, 'A');
    EXPECT_TRUE(has(curl(url(big)), "\r\n\r\n-1\n15\nInconsistent UDH values:AAAA")) << big.size();
}

// The settings that open a request's options, and the refusals that only they or an odd
// parameter bring: each option of the accepted request is taken, none refuses it.
TEST_F(Http, OptionsOfTheRequestAndTheirRefusals) {
    web_extra = "REJECT_EMPTY=1\nALLOW_CUSTOM_OPTIONS_IN=1\nALLOW_QPRIORITY=1\n";
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    struct Case {
        const char *query, *body;
    } cases[] = {
        {"DESTADDR=4650&SOURCEADDR=%01ab&MESSAGE=x", "-1\n9\nSender (SOURCEADDR) "},
        {"DESTADDR=4651&MESSAGE=", "-1\n11\nEmpty message body not allowed.\r\n"},
        {"DESTADDR=4652&UDHI=1&MESSAGE=x", "-1\n15\nInconsistent UDH values.\r\n"},
        {"DESTADDR=4653&SOURCEADDR=4999&SOURCEADDRTON=5&SOURCEADDRNPI=0&DESTADDRTON=1"
         "&DESTADDRNPI=1&VP=60&DCS=0&QPRIORITY=1&XSER_EXTRA=0102&ORIGIN=x&NOSUCHOPTION=y"
         "&MESSAGE=withopts",
         "\n0\nOK\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        std::string out =
            curl(url(std::string("/bin/send?USERNAME=alice&PASSWORD=secret&") + c.query));
        EXPECT_TRUE(has(out, c.body)) << out;
    }
    std::string l = smsc_got("withopts");
    EXPECT_TRUE(has(l, "\"source_addr_ton\":5")) << l;
    EXPECT_TRUE(has(l, "\"dest_addr_ton\":1")) << l;
    EXPECT_TRUE(has(l, "\"dest_addr_npi\":1")) << l;
}

TEST_F(Http, UdhAndUcs2ReachTheSmsc) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out =
        curl(url("/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4620&UDH=0003AB0201"
                 "&MESSAGE=udhpart") +
             " " +
             url("/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4621&CHARCODE=4"
                 "&MESSAGE=00480069"));
    EXPECT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    std::string l = smsc_got("udhpart");
    // The peer shows the header without its length byte: 05 went in front of 0003AB0201.
    EXPECT_TRUE(has(l, "\"esm_class\":64")) << l;
    EXPECT_TRUE(has(l, "\"short_message_udh\":\"0003ab0201\"")) << l;
    l = smsc_got("4621");
    EXPECT_TRUE(has(l, "\"short_message\":\"Hi\"")) << l;
}

TEST_F(Http, ReportAddressAndHeaderLinesAreNotTakenFromCallers) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // A report address taken from the caller would ask for a report (DLR 1) and send it there
    // with the connector's credentials; DLR=1 shows that a report request is seen at the SMSC.
    std::string out = curl(url("/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4630"
                               "&DLRADDRESS=http://127.0.0.1:9/steal&HTTP_HEADERS=X-A:%201"
                               "&70=http://127.0.0.1:9/x&219=X-B:%202&MESSAGE=noaddr") +
                           " " +
                           url("/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=4631"
                               "&DLR=1&MESSAGE=withdlr"));
    EXPECT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    std::string l = smsc_got("noaddr");
    EXPECT_TRUE(has(l, "\"registered_delivery\":0")) << l;
    l = smsc_got("withdlr");
    EXPECT_TRUE(has(l, "\"registered_delivery\":1")) << l;
    stand->stop();
    std::string pdu = stand->dir().read("log/pdu.web");
    EXPECT_TRUE(has(pdu, "/bin/send")) << "the requests are in the PDU log";
    EXPECT_FALSE(has(pdu, "secret")) << "with their passwords masked";
}

TEST_F(Http, OtherMethodsAndHttp10) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // HEAD gets the bare text, without a status line; HTTP/1.0 then closes the connection.
    EXPECT_EQ(raw(port, "HEAD /bin/send HTTP/1.0\r\n\r\n", rawfile()),
              "<html><body>Method not implemented.</body></html>");
    std::string out = raw(port, "GET /nothing HTTP/1.0\r\n\r\n", rawfile());
    EXPECT_EQ(out.rfind("HTTP/1.1 404", 0), 0u) << out;
    EXPECT_FALSE(has(out, "<open>")) << out;
}

TEST_F(Http, ForceCloseServesOneRequestPerConnection) {
    web_extra = "FORCECLOSE=1\n";
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string get = "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string out = raw(port, get + get, rawfile());
    EXPECT_EQ(out.rfind("HTTP/1.1 404", 0), 0u) << out;
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
    EXPECT_FALSE(has(out, "<open>")) << out;
}

TEST_F(Http, AnsweredMessagesSurviveSigkill) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // The SMSC goes away, so that the answered messages are still queued when the daemon is
    // killed; its successor listens elsewhere.
    smsc.reset();
    std::string urls;
    for (int i = 0; i < 12; i++)
        urls += " " + url("/bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=466" +
                          std::to_string(10 + i) + "&MESSAGE=kept" + std::to_string(10 + i));
    std::string out = curl(urls);
    size_t answered = 0;
    for (size_t at = 0; (at = out.find("\n0\nOK\r\n", at)) != std::string::npos; at++) answered++;
    ASSERT_EQ(answered, 12u) << out;
    stand->kill9();
    smsc = std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
    std::string line;
    ASSERT_TRUE(smsc->until("listening", line, 15000));
    std::string cfg = stand->dir().read("server.cfg");
    std::string old = "127.0.0.1:" + std::to_string(smsc_port) + "\n";
    ASSERT_NE(cfg.find(old), std::string::npos) << cfg;
    cfg.replace(cfg.find(old), old.size(), "127.0.0.1:" + kuvtest::json_field(line, "port") + "\n");
    stand->dir().write("server.cfg", cfg);
    ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
    for (int i = 0; i < 12; i++) EXPECT_NE(smsc_got("kept" + std::to_string(10 + i)), "") << i;
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // Three requests in one write: each gets its whole reply, in the order asked, on the one
    // connection; the last asks to close it.
    auto get = [](const std::string &dest, const char *extra) {
        return "GET /bin/send?USERNAME=alice&PASSWORD=secret&DESTADDR=" + dest + "&MESSAGE=piped" +
               dest + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
    };
    std::string out = raw(port,
                          get("4650", "") + "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n" +
                              get("4651", "Connection: close\r\n"),
                          rawfile());
    size_t first = out.find("HTTP/1.1 200 OK\r\n");
    size_t second = out.find("HTTP/1.1 404", first);
    size_t third = out.find("HTTP/1.1 200 OK\r\n", second);
    ASSERT_EQ(first, 0u) << out;
    ASSERT_NE(second, std::string::npos) << out;
    ASSERT_NE(third, std::string::npos) << out;
    // Kept-alive replies are chunked and end with their last chunk; the closing one has its
    // length and nothing after it.
    std::string kept = out.substr(0, second);
    EXPECT_TRUE(has(kept, "Transfer-Encoding: chunked\r\n")) << kept;
    EXPECT_TRUE(has(kept, "\n0\nOK\r\n\r\n0\r\n\r\n")) << kept;
    EXPECT_EQ(kept.find("0\r\n\r\n") + 5, kept.size()) << kept;
    std::string last = out.substr(third);
    EXPECT_TRUE(has(last, "Connection: close\r\n")) << last;
    size_t body = last.find("\r\n\r\n") + 4;
    size_t length = last.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos) << last;
    EXPECT_EQ(std::to_string(last.size() - body),
              last.substr(length + 16, last.find('\r', length) - length - 16))
        << last;
    EXPECT_TRUE(has(last.substr(body), "\n0\nOK\r\n")) << last;
    EXPECT_FALSE(has(out, "<open>")) << out;
    EXPECT_NE(smsc_got("piped4650"), "");
    EXPECT_NE(smsc_got("piped4651"), "");
}

}  // namespace
