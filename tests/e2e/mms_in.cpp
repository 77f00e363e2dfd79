// MMS peers submitting to the daemon: MM7 SubmitReqs and DeliverReqs, PAP and CMGPAP pushes,
// PAP result notifications, MM1 and EAIF posts (curl with MIME and binary fixtures), the
// checks of the peer, and what each leaves in the queue of the outgoing connector (read
// through /admin/queue).
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/tshark.h"
#include "support/shell.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

std::string run(const std::string &cmd) {
    return kuvtest::shell_output(cmd + " 2>&1");
}

std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const char kSoapHead[] =
    "<?xml version=\"1.0\"?><env:Envelope "
    "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header><mm7:TransactionID "
    "xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\" "
    "env:mustUnderstand=\"1\">tid-42</mm7:TransactionID></env:Header><env:Body><%s "
    "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\">"
    "<MM7Version>6.8.0</MM7Version><SenderIdentification><VASPID>v</VASPID><SenderAddress>"
    "<Number>4670</Number></SenderAddress></SenderIdentification>";

// A SubmitReq (or another request, such as DeliverReq) for the recipients (Number elements)
// with its content part, or without one.
std::string submitreq(const std::string &numbers, bool content = true,
                      const std::string &extra = "", const std::string &request = "SubmitReq") {
    char head[sizeof kSoapHead + 32];
    snprintf(head, sizeof head, kSoapHead, request.c_str());
    std::string soap = std::string(head) + "<Recipients><To>" + numbers +
                       "</To></Recipients><Subject>hello</Subject>" + extra +
                       "<Content href=\"cid:content1\"/></" + request +
                       "></env:Body></env:Envelope>";
    std::string mime =
        "--b1\nContent-Type: text/xml; charset=\"utf-8\"\nContent-ID: <soap1>\n\n" + soap + "\n";
    if (content)
        mime +=
            "--b1\nContent-Type: multipart/mixed; boundary=\"b2\"\nContent-ID: <content1>\n\n"
            "--b2\nContent-Type: text/plain; name=\"t.txt\"\nContent-ID: <t1>\n\nhello mms\n"
            "--b2--\n\n";
    return crlf(mime + "--b1--\n");
}

const char kPapHead[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP %s//EN\" "
    "\"http://www.wapforum.org/DTD/pap_%s.dtd\">\n";

std::string pap(const std::string &version, const std::string &body,
                const std::string &content_type = "", const std::string &content = "") {
    char head[256];
    snprintf(head, sizeof head, kPapHead, version.c_str(), version.c_str());
    std::string mime = "--pb\nContent-Type: application/xml\n\n" + std::string(head) + body + "\n";
    if (!content_type.empty())
        mime += "--pb\nContent-Type: " + content_type + "\n\n" + content + "\n";
    return crlf(mime + "--pb--\n");
}

const char kSi[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication href=\"http://example.com/a\" "
    "si-id=\"1\">Hello</indication></si>";

// An m-send-req to 4620 with one text part.
std::string sendreq() {
    return std::string(
        "\x8c\x80\x98tid-7\x00\x8d\x90\x89\x01\x81\x97"
        "4620/TYPE=PLMN\x00\x84\xa3\x01\x01\x05\x83hello",
        41);
}

class MmsIn : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int web = -1, mm7 = -1, pap_port = -1, mm1 = -1, eaif = -1, open = -1, cmg = -1;
    int n = 0;

    void SetUp() override {
        web = kuvtest::free_port();
        mm7 = kuvtest::free_port();
        pap_port = kuvtest::free_port();
        mm1 = kuvtest::free_port();
        eaif = kuvtest::free_port();
        open = kuvtest::free_port();
        cmg = kuvtest::free_port();
        auto in = [](const std::string &name, const std::string &proto, int port,
                     const std::string &extra) {
            return "CONNECTOR " + name + " <\nTYPE=INCOMING\nPROTOCOL=" + proto +
                   "\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nINSTANCES=2\n" + extra +
                   ">\n";
        };
        const std::string users = "USERS=users.txt\nLOGLEVEL=5\n";
        int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
        // The outgoing connector runs no instance: what is queued stays in its queue to be
        // looked at, never taken out for a connect that fails and puts it back.
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, kuvtest::free_port(), "alice secret ROUTE=out\nboss bosspw ADMIN ROUTE=out\n",
            in("web", "HTTP", web, users + "XAUTH=\n") +
                in("mm7", "MM7", mm7, users + "VALID_DESTADDR_IN=46*\nLOGPDU=1\nFLOOD=60:1\n") +
                in("pap", "PAP", pap_port, users) + in("mm1", "MM1", mm1, users) +
                in("eaif", "EAIF", eaif, users) + in("open", "MM1", open, "") +
                in("cmg", "CMGPAP", cmg, users));
        std::string cfg = stand->dir().read("server.cfg");
        const std::string one = "INSTANCES=1\nUSERNAME=kuv\n";
        ASSERT_NE(cfg.find(one), std::string::npos) << cfg;
        stand->dir().write("server.cfg",
                          cfg.replace(cfg.find(one), one.size(), "INSTANCES=0\nUSERNAME=kuv\n"));
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int port : {web, mm7, pap_port, mm1, eaif, open, cmg})
            for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    }
    // The daemon ends cleanly: under the sanitizers a leaked entry would fail it.
    void TearDown() override {
        if (stand) {
            EXPECT_EQ(stand->stop(), 0) << stand->dir().read("kuvd.out");
        }
    }
    // curl's output (headers and body) for a POST of body to the port.
    std::string post(int port, const std::string &body, const std::string &args,
                     const std::string &user = "alice:secret") {
        std::string file = "body" + std::to_string(n++);
        stand->dir().write(file, body);
        return run("curl -s -i --max-time 20 " + (user.empty() ? "" : "-u " + user + " ") + args +
                   " --data-binary @" + stand->dir().file(file) +
                   " http://127.0.0.1:" + std::to_string(port) + "/");
    }
    // A Python expression over the JSON of /admin/queue/out (as d).
    std::string queue(const std::string &expr) {
        stand->dir().write("q.json", run("curl -s --max-time 20 -u boss:bosspw http://127.0.0.1:" +
                                         std::to_string(web) + "/admin/queue/out.json"));
        return run("python3 -c 'import json;d=json.load(open(\"" + stand->dir().file("q.json") +
                   "\"));print(" + expr + ")'");
    }
    std::string dests() {
        return queue("sorted((e.get(\"destaddr\"),e[\"msgtype\"]) for e in d[\"queue\"])");
    }
    static std::string body_of(const std::string &reply) {
        size_t b = reply.find("\r\n\r\n");
        return b == std::string::npos ? "" : reply.substr(b + 4);
    }
};

const char kMm7Type[] =
    "-H 'SOAPAction: \"\"' -H 'Content-Type: multipart/related; boundary=\"b1\"; "
    "type=\"text/xml\"; start=\"<soap1>\"'";
const char kPapType[] =
    "-H 'Content-Type: multipart/related; boundary=\"pb\"; type=\"application/xml\"'";

TEST_F(MmsIn, Mm7SubmitReqQueuesOneEntryPerRecipient) {
    std::string out = post(mm7, submitreq("<Number>4611</Number><Number>4612</Number>"), kMm7Type);
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_TRUE(has(out, "<StatusCode>1000</StatusCode>")) << out;
    EXPECT_TRUE(has(out, "tid-42</mm7:TransactionID>")) << out;
    // The reply is well-formed XML.
    stand->dir().write("rsp.xml", body_of(out));
    EXPECT_EQ(run("xmllint --noout " + stand->dir().file("rsp.xml") + " && echo ok"), "ok\n");
    EXPECT_EQ(dests(), "[('4611', 7), ('4612', 7)]\n");
    // The message id answered is that of the decoded entry, the last recipient's.
    size_t a = out.find("<MessageID>"), b = out.find("</MessageID>");
    ASSERT_NE(a, std::string::npos) << out;
    std::string id = out.substr(a + 11, b - a - 11);
    EXPECT_EQ(queue("[e[\"destaddr\"] for e in d[\"queue\"] if e[\"id\"]==\"" + id + "\"]"),
              "['4612']\n");
}

TEST_F(MmsIn, Mm7PartlyQueuedIsAPartialSuccess) {
    // The flood filter lets one message a minute through to a number: the engine refuses the
    // second entry for 4611, and the peer learns that only part of the request was queued.
    std::string out = post(mm7, submitreq("<Number>4611</Number><Number>4611</Number>"), kMm7Type);
    EXPECT_TRUE(has(out, "<StatusCode>1100</StatusCode>")) << out;
    EXPECT_TRUE(has(out, "<MessageID>")) << out;
    EXPECT_EQ(dests(), "[('4611', 7)]\n");
}

TEST_F(MmsIn, Mm7RefusalsQueueNothing) {
    struct Case {
        const char *what;
        std::string body, user, status, code;
    } cases[] = {
        {"one recipient refused", submitreq("<Number>4611</Number><Number>1234</Number>"),
         "alice:secret", "200", "<StatusCode>2002</StatusCode>"},
        // The engine refuses every entry (already expired): the peer hears 2002, not 1000.
        {"entries refused",
         submitreq("<Number>4611</Number><Number>4612</Number>", true,
                   "<ExpiryDate>2001-01-01T00:00:00Z</ExpiryDate>"),
         "alice:secret", "200", "<StatusCode>2002</StatusCode>"},
        {"no content part", submitreq("<Number>4611</Number>", false), "alice:secret", "200",
         "<StatusCode>2007</StatusCode>"},
        {"wrong password", submitreq("<Number>4611</Number>"), "alice:wrong", "401", ""},
        {"no credentials", submitreq("<Number>4611</Number>"), "", "401", ""},
        {"not MIME", "junk", "alice:secret", "400", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = post(mm7, c.body, kMm7Type, c.user);
        EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status, 0), 0u) << out;
        if (!c.code.empty()) {
            EXPECT_TRUE(has(out, c.code)) << out;
            EXPECT_FALSE(has(out, "<MessageID>")) << out;
        }
    }
    EXPECT_EQ(dests(), "[]\n");
    // A GET is not decoded.
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' -u alice:secret http://127.0.0.1:" +
                  std::to_string(mm7) + "/"),
              "400");
}

// A relay's DeliverReq is taken like a SubmitReq and answered with a DeliverRsp.
TEST_F(MmsIn, Mm7DeliverReq) {
    struct Case {
        const char *what;
        std::string numbers, code, queued;
    } cases[] = {
        {"accepted", "<Number>4613</Number>", "<StatusCode>1000</StatusCode>", "[('4613', 7)]\n"},
        {"one recipient refused", "<Number>4614</Number><Number>1234</Number>",
         "<StatusCode>2002</StatusCode>", "[('4613', 7)]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = post(mm7, submitreq(c.numbers, true, "", "DeliverReq"), kMm7Type);
        EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
        EXPECT_TRUE(has(out, "<DeliverRsp")) << out;
        EXPECT_TRUE(has(out, c.code)) << out;
        stand->dir().write("rsp.xml", body_of(out));
        EXPECT_EQ(run("xmllint --noout " + stand->dir().file("rsp.xml") + " && echo ok"), "ok\n");
        EXPECT_EQ(dests(), c.queued);
    }
}

TEST_F(MmsIn, PapPushes) {
    const std::string push =
        "<pap><push-message push-id=\"push-1\"><address "
        "address-value=\"WAPPUSH=4690/TYPE=PLMN@ppg.example\"/></push-message></pap>";
    struct Case {
        const char *what;
        std::string body, user, status, reply;
    } cases[] = {
        {"SI to a WAP push address", pap("2.0", push, "text/vnd.wap.si", kSi), "alice:secret",
         "202", "<push-response push-id=\"push-1\">\n<response-result code=\"1001\""},
        {"PAP 2.1", pap("2.1", push, "text/vnd.wap.si", kSi), "alice:secret", "202",
         "<badmessage-response code=\"3002\""},
        {"SI that is no XML", pap("2.0", push, "text/vnd.wap.si", "<si><indication"),
         "alice:secret", "202", "<badmessage-response code=\"2000\""},
        {"cancel-message", pap("2.0", "<pap><cancel-message push-id=\"push-1\"/></pap>"),
         "alice:secret", "202", "<badmessage-response code=\"3001\""},
        {"wrong password", pap("2.0", push, "text/vnd.wap.si", kSi), "alice:wrong", "401",
         "<badmessage-response code=\"2001\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = post(pap_port, c.body, kPapType, c.user);
        EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status, 0), 0u) << out;
        EXPECT_TRUE(has(out, c.reply)) << out;
        stand->dir().write("pap.xml", body_of(out));
        EXPECT_EQ(run("xmllint --noout " + stand->dir().file("pap.xml") + " && echo ok"), "ok\n");
    }
    // Only the first queued: a WAP push to the number without the push gateway's name.
    EXPECT_EQ(dests(), "[('4690', 9)]\n");
}

// A CMGPAP connector reads pushes as PAP does; it answers an accepted push with 200 instead
// of 202 and names the message id, and refuses documents as PAP does.
TEST_F(MmsIn, CmgpapPushes) {
    const std::string push =
        "<pap><push-message push-id=\"cmg-1\"><address "
        "address-value=\"WAPPUSH=4695/TYPE=PLMN@ppg.example\"/></push-message></pap>";
    struct Case {
        const char *what;
        std::string body, user, status, reply;
    } cases[] = {
        {"SI", pap("2.0", push, "text/vnd.wap.si", kSi), "alice:secret", "200",
         "<push-response push-id=\"cmg-1\">\n<response-result message-id=\""},
        {"PAP 2.1", pap("2.1", push, "text/vnd.wap.si", kSi), "alice:secret", "202",
         "<badmessage-response code=\"3002\""},
        {"wrong password", pap("2.0", push, "text/vnd.wap.si", kSi), "alice:wrong", "401",
         "<badmessage-response code=\"2001\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = post(cmg, c.body, kPapType, c.user);
        EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status, 0), 0u) << out;
        EXPECT_TRUE(has(out, c.reply)) << out;
        if (c.status == "200") {
            // The message id named is that of the queued entry.
            size_t a = out.find("message-id=\"") + 12;
            std::string id = out.substr(a, out.find('"', a) - a);
            EXPECT_TRUE(has(out, "code=\"1001\"")) << out;
            EXPECT_EQ(queue("[e[\"destaddr\"] for e in d[\"queue\"] if e[\"id\"]==\"" + id + "\"]"),
                      "['4695']\n");
        }
    }
    EXPECT_EQ(dests(), "[('4695', 9)]\n");
}

TEST_F(MmsIn, PapReportAddressOfThePeerIsNotUsed) {
    std::string indication = std::string("\x8c\x82\x98t1\x00\x8d\x90", 8);
    std::string out = post(pap_port,
                           pap("2.0",
                               "<pap><push-message push-id=\"p2\" "
                               "ppg-notify-requested-to=\"http://elsewhere.example/dlr\"><address "
                               "address-value=\"4691\"/></push-message></pap>",
                               "application/vnd.wap.mms-message", indication),
                           kPapType);
    EXPECT_TRUE(has(out, "code=\"1001\"")) << out;
    EXPECT_EQ(dests(), "[('4691', 7)]\n");
    stand->stop();  // the log is complete once the daemon has ended
    std::string log = stand->dir().read("log/connector.pap");
    EXPECT_TRUE(has(log, "report address http://elsewhere.example/dlr of the push ignored")) << log;
}

TEST_F(MmsIn, PapResultNotificationIsAnswered) {
    std::string out = post(pap_port,
                           pap("2.0",
                               "<pap><resultnotification-message push-id=\"push-9\" "
                               "message-state=\"delivered\" code=\"1000\"><address "
                               "address-value=\"4692\"/></resultnotification-message></pap>"),
                           kPapType);
    EXPECT_EQ(out.rfind("HTTP/1.1 202", 0), 0u) << out;
    EXPECT_TRUE(has(out, "<resultnotification-response push-id=\"push-9\" code=\"1001\"")) << out;
    EXPECT_EQ(dests(), "[]\n");
}

TEST_F(MmsIn, Mm1AndEaifPosts) {
    const std::string type = "-H 'Content-Type: application/vnd.wap.mms-message'";
    std::string out = post(mm1, sendreq(), type);
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    // m-send-conf: Transaction-Id tid-7, version 1.0, Response-Status 128, the message id.
    std::string conf = body_of(out);
    ASSERT_GE(conf.size(), 15u) << out;
    EXPECT_EQ(conf.substr(0, 14), std::string("\x8c\x81\x98tid-7\x00\x8d\x90\x92\x80\x8b", 14));
    std::string id = conf.substr(14, conf.size() - 15);
    // tshark's MMS dissector reads the reply as the HTTP layer hands it over.
    if (kuvtest::have_tshark()) {
        kuvtest::Capture cap;
        cap.add(kuvtest::Bytes(out.begin(), out.end()));
        cap.save(stand->dir().file("mm1.pcap"));
        auto rows =
            kuvtest::dissect(stand->dir(), stand->dir().file("mm1.pcap"),
                             {"http.content_type", "mmse.message_type", "mmse.transaction_id",
                              "mmse.response_status", "mmse.message_id"},
                             "http");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{"application/vnd.wap.mms-message", "0x81",
                                                     "tid-7", "0x80", id}));
    }
    EXPECT_EQ(queue("[e[\"destaddr\"] for e in d[\"queue\"] if e[\"id\"]==\"" + id + "\"]"),
              "['4620']\n");
    out = post(eaif, sendreq(), type);
    EXPECT_EQ(out.rfind("HTTP/1.1 204", 0), 0u) << out;
    EXPECT_TRUE(has(out, "X-Nokia-Mmsc-message-id: ")) << out;
    EXPECT_EQ(queue("len(d[\"queue\"])"), "2\n");
    // A connector with neither users nor an address list of its own takes nothing.
    out = post(open, sendreq(), type, "");
    EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out;
    out = post(mm1, sendreq(), type, "alice:wrong");
    EXPECT_EQ(out.rfind("HTTP/1.1 401", 0), 0u) << out;
    EXPECT_EQ(queue("len(d[\"queue\"])"), "2\n");
    stand->stop();  // the log is complete once the daemon has ended
    EXPECT_TRUE(has(stand->dir().read("log/general"),
                    "Connector open has neither USERS, USERDB nor ACCESS set: every request is "
                    "refused."));
}

// A PAP result notification about a message the gateway sent becomes that message's report:
// the message goes out to an npm smpp fake SMSC with a report requested, the push gateway's
// notification names the SMSC's id as its push id, and the report reaches the sender's
// ROUTEDLR connector.
TEST(MmsInReport, PapResultNotificationBecomesTheReport) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-peer.js", {"server", "receipts=0"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int web = kuvtest::free_port(), pap_port = kuvtest::free_port();
    int key = 0x6e800000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand stand(
        key, std::stoi(kuvtest::json_field(line, "port")),
        "alice secret ROUTE=out ROUTEDLR=reports\nboss bosspw ADMIN\n",
        "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" + std::to_string(web) +
            "\nINSTANCES=2\nUSERS=users.txt\nXAUTH=\n>\n"
            "CONNECTOR pap <\nTYPE=INCOMING\nPROTOCOL=PAP\nADDRESS=127.0.0.1:" +
            std::to_string(pap_port) +
            "\nINSTANCES=2\nUSERS=users.txt\n>\n"
            "CONNECTOR reports <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(kuvtest::free_port()) + "\nINSTANCES=1\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    for (int port : {web, pap_port})
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    std::string out =
        run("curl -s --max-time 20 -u alice:secret 'http://127.0.0.1:" + std::to_string(web) +
            "/bin/send?DESTADDR=4680&DLR=1&MESSAGE=pushed'");
    ASSERT_TRUE(has(out, "\n0\nOK")) << out;
    ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    stand.dir().write(
        "rn.xml", pap("2.0", "<pap><resultnotification-message push-id=\"" + id +
                                 "\" message-state=\"delivered\" code=\"1000\"><address "
                                 "address-value=\"4680\"/></resultnotification-message></pap>"));
    const std::string notify = "curl -s --max-time 20 -u alice:secret " + std::string(kPapType) +
                               " --data-binary @" + stand.dir().file("rn.xml") +
                               " http://127.0.0.1:" + std::to_string(pap_port) + "/";
    const std::string reports =
        "curl -s --max-time 20 -u boss:bosspw http://127.0.0.1:" + std::to_string(web) +
        "/admin/queue/reports.json";
    // The SMSC's id reaches the report record with its answer, which may come after the
    // submit_sm is seen: the notification is sent again until the report is queued.
    std::string queued;
    for (int i = 0; i < 50 && !has(queued, "\"msgtype\": 5"); i++) {
        out = run(notify);
        EXPECT_TRUE(has(out, "<resultnotification-response push-id=\"" + id + "\" code=\"1001\""))
            << out;
        queued = run(reports);
        if (!has(queued, "\"msgtype\": 5")) usleep(100000);
    }
    EXPECT_TRUE(has(queued, "\"msgtype\": 5, ")) << queued;
    EXPECT_TRUE(has(queued, "\"destaddr\": \"")) << queued;
    EXPECT_EQ(stand.stop(), 0) << stand.dir().read("kuvd.out");
    // The report is the pushed message's, for its sender.
    std::string log = stand.dir().read("log/connector.pap");
    EXPECT_TRUE(has(log, "RECEIVE OK (dlr) ")) << log;
    EXPECT_TRUE(has(log, " 025:5 038:reports ")) << log;
}

}  // namespace
