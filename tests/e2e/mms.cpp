// Outgoing MMS connectors in the real daemon: a message submitted over SMPP is routed to an
// MM7 connector, posted to python3 as the MMS centre, and the centre's answer decides the
// receipt the submitter gets; a push goes out over PAP to python3 as the push proxy gateway
// and the gateway's result notification comes back to the initiator as the report.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "support/mmspeer.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"

namespace {

std::string run(const std::string &cmd) {
    return kuvtest::shell_output(cmd + " 2>&1");
}

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A PAP 2.0 document as the control part of a multipart/related body (boundary "pb"), with a
// content part when one is given.
std::string pap(const std::string &body, const std::string &type = "",
                const std::string &content = "") {
    std::string mime =
        "--pb\nContent-Type: application/xml\n\n<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC "
        "\"-//WAPFORUM//DTD PAP 2.0//EN\" \"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n" +
        body + "\n";
    if (!type.empty()) mime += "--pb\nContent-Type: " + type + "\n\n" + content + "\n";
    return crlf(mime + "--pb--\n");
}

const char kPapType[] =
    "-H 'Content-Type: multipart/related; boundary=\"pb\"; type=\"application/xml\"'";

const char kPushResponse[] =
    "<?xml version=\\\"1.0\\\"?><!DOCTYPE pap PUBLIC \\\"-//WAPFORUM//DTD PAP 2.0//EN\\\" "
    "\\\"http://www.wapforum.org/DTD/pap_2.0.dtd\\\"><pap><push-response push-id=\\\"ppg-1\\\">"
    "<response-result code=\\\"1001\\\" desc=\\\"Accepted for processing\\\"/>"
    "</push-response></pap>";

const char kNotifyResponse[] =
    "<?xml version=\\\"1.0\\\"?><!DOCTYPE pap PUBLIC \\\"-//WAPFORUM//DTD PAP 2.0//EN\\\" "
    "\\\"http://www.wapforum.org/DTD/pap_2.0.dtd\\\"><pap><resultnotification-response "
    "push-id=\\\"ini-1\\\" code=\\\"1000\\\"/></pap>";

const char kSubmitRsp[] =
    "<?xml version=\\\"1.0\\\"?><env:Envelope "
    "xmlns:env=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><env:Body><SubmitRsp>"
    "<MM7Version>5.3.0</MM7Version><Status><StatusCode>1000</StatusCode></Status>"
    "<MessageID>mmsc-77</MessageID></SubmitRsp></env:Body></env:Envelope>";
const char kFault4001[] =
    "<?xml version=\\\"1.0\\\"?><env:Envelope "
    "xmlns:env=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><env:Body><env:Fault>"
    "<faultcode>env:Server</faultcode><faultstring>4001 refused</faultstring></env:Fault>"
    "</env:Body></env:Envelope>";

class MmsDaemon : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key(int n) { return 0x6b000000 | ((getpid() & 0xffff) << 8) | n; }
    // Without DLR_SUPPORT the centre's answer is final: the receipt comes with it rather than
    // with the centre's own delivery report.
    static std::string connector(const std::string &name, const std::string &protocol,
                                 const std::string &url) {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
               "\nTYPE=OUTGOING\nINSTANCES=1\nDLR_SUPPORT=0\nADDRESS=" + url + "\n>\n";
    }
    // Submits text as alice with a receipt asked for; the receipt's text.
    static std::string submit_and_receipt(kuvtest::KuvdStand &stand, const std::string &text) {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(stand.in_port()), "system_id=alice",
                                  "password=secret", "receipt=1", "text=" + text});
        std::string line;
        EXPECT_TRUE(client.until("submit_sm_resp", line, 20000));
        EXPECT_TRUE(client.until("\"deliver_sm\"", line, 30000))
            << stand.dir().read("log/connector.mm7");
        client.wait(15000);
        return line;
    }
};

// The centre takes the message: the submitter's receipt says DELIVRD, and the request was an
// MM7 SubmitReq over HTTP/1.0 to the configured path with the text as a part.
TEST_F(MmsDaemon, SubmitRspDeliversTheMessage) {
    kuvtest::TestDir peerdir;
    kuvtest::MmsPeer mmsc(peerdir,
                          "[{\"status\": 200, \"body\": \"" + std::string(kSubmitRsp) + "\"}]", 1);
    ASSERT_GT(mmsc.port(), 0);
    kuvtest::KuvdStand stand(key(1), kuvtest::free_port(), "alice secret ROUTE=mm7\n",
                             connector("mm7", "MM7", mmsc.url("/mm7")));
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::string receipt = submit_and_receipt(stand, "hello mms");
    EXPECT_NE(receipt.find("DELIVRD"), std::string::npos) << receipt;
    EXPECT_EQ(mmsc.finish(), 1);
    std::string req = mmsc.request(0);
    EXPECT_EQ(req.rfind("POST /mm7 HTTP/1.0\r\n", 0), 0u) << req.substr(0, 200);
    EXPECT_NE(req.find("<SubmitReq"), std::string::npos) << req;
    EXPECT_NE(req.find("hello mms"), std::string::npos) << req;
    EXPECT_EQ(stand.stop(), 0);
}

// A Fault with 4001 fails the message at once: the receipt is not DELIVRD and the centre saw
// one request.
TEST_F(MmsDaemon, FaultFailsTheMessageWithoutRetries) {
    kuvtest::TestDir peerdir;
    kuvtest::MmsPeer mmsc(peerdir,
                          "[{\"status\": 500, \"body\": \"" + std::string(kFault4001) + "\"}]", 1);
    ASSERT_GT(mmsc.port(), 0);
    kuvtest::KuvdStand stand(key(2), kuvtest::free_port(), "alice secret ROUTE=mm7\n",
                             connector("mm7", "MM7", mmsc.url("/mm7")));
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::string receipt = submit_and_receipt(stand, "refused mms");
    EXPECT_EQ(receipt.find("DELIVRD"), std::string::npos) << receipt;
    EXPECT_NE(stand.dir().read("log/connector.mm7").find("4001"), std::string::npos)
        << stand.dir().read("log/connector.mm7");
    EXPECT_EQ(stand.stop(), 0);
    EXPECT_EQ(mmsc.finish(), 1);
}

// The PAP road: a push initiator's MMS notification goes out over PAP to python3 as the push
// proxy gateway; the gateway's result notification, posted back to kuvd's incoming PAP
// connector, becomes the report, which reaches the initiator's DEFAULT_DLRADDRESS (the report
// address the initiator named in its push is not used).
TEST_F(MmsDaemon, PapResultNotificationReachesTheInitiator) {
    kuvtest::TestDir peerdir;
    kuvtest::MmsPeer ppg(peerdir,
                         "[{\"status\": 202, \"headers\": {\"Content-Type\": \"application/xml\"}, "
                         "\"body\": \"" +
                             std::string(kPushResponse) + "\"}]",
                         1, "ppg");
    kuvtest::MmsPeer initiator(
        peerdir, "[{\"status\": 202, \"body\": \"" + std::string(kNotifyResponse) + "\"}]", 1,
        "initiator");
    ASSERT_GT(ppg.port(), 0);
    ASSERT_GT(initiator.port(), 0);
    int pap_port = kuvtest::free_port();
    kuvtest::KuvdStand stand(
        key(3), kuvtest::free_port(), "alice secret ROUTE=ppg ROUTEDLR=ppg\nppg ppgpw\n",
        "CONNECTOR ppg <\nPROTOCOL=PAP\nTYPE=OUTGOING\nINSTANCES=1\nLOGPDU=1\nXAUTH=\n"
        "XAUTHUSERNAME=kuv\nXAUTHPASSWORD=PpgPw7\nADDRESS=" +
            ppg.url("/pap") +
            "\n>\nCONNECTOR papin <\nTYPE=INCOMING\nPROTOCOL=PAP\nADDRESS=127.0.0.1:" +
            std::to_string(pap_port) +
            "\nINSTANCES=2\nUSERS=users.txt\nLOGPDU=1\nDEFAULT_DLRADDRESS=http://"
            "ini:IniPw9@127.0.0.1:" +
            std::to_string(initiator.port()) + "/dlr\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(pap_port); i++) usleep(50000);
    auto post = [&](const std::string &file, const std::string &body, const std::string &user) {
        stand.dir().write(file, body);
        return run("curl -s -i --max-time 20 -u " + user + " " + kPapType + " --data-binary @" +
                   stand.dir().file(file) + " http://127.0.0.1:" + std::to_string(pap_port) + "/");
    };
    std::string out =
        post("push.txt",
             pap("<pap><push-message push-id=\"ini-1\" "
                 "ppg-notify-requested-to=\"http://elsewhere.example/dlr\"><address "
                 "address-value=\"4691\"/></push-message></pap>",
                 "application/vnd.wap.mms-message", std::string("\x8c\x82\x98t1\x00\x8d\x90", 8)),
             "alice:secret");
    ASSERT_TRUE(has(out, "<push-response push-id=\"ini-1\"")) << out;
    ASSERT_TRUE(has(out, "code=\"1001\"")) << out;
    // The push proxy gateway got the push and answered with its own push id.
    EXPECT_EQ(ppg.finish(), 1);
    EXPECT_TRUE(has(ppg.request(0), "<push-message")) << ppg.request(0);
    EXPECT_TRUE(has(ppg.request(0), "\r\nAuthorization: Basic a3V2OlBwZ1B3Nw==\r\n"))
        << ppg.request(0);
    // kuvd learns the gateway's id with the answer, which may come after the gateway has
    // written it: the notification is posted again until the initiator has its report.
    const std::string notification =
        pap("<pap><resultnotification-message push-id=\"ppg-1\" message-state=\"delivered\" "
            "code=\"1000\"><address address-value=\"WAPPUSH=4691/TYPE=PLMN@ppg.example\"/>"
            "</resultnotification-message></pap>");
    std::string reply;
    for (int i = 0; i < 50 && peerdir.read("initiator/req-0").empty(); i++) {
        reply = post("rn.txt", notification, "ppg:ppgpw");
        EXPECT_TRUE(has(reply, "<resultnotification-response push-id=\"ppg-1\" code=\"1001\""))
            << reply;
        if (peerdir.read("initiator/req-0").empty()) usleep(100000);
    }
    EXPECT_EQ(initiator.finish(), 1) << stand.dir().read("log/connector.ppg");
    std::string report = initiator.request(0);
    EXPECT_EQ(report.rfind("POST /dlr ", 0), 0u) << report;
    // It carries the credentials its address names ("ini:IniPw9"), not those for the push
    // gateway ("kuv:PpgPw7", which the push had); no PDU log shows either password.
    EXPECT_TRUE(has(report, "\r\nAuthorization: Basic aW5pOkluaVB3OQ==\r\n")) << report;
    EXPECT_TRUE(has(report,
                    "<resultnotification-message push-id=\"ini-1\" code=\"1000\" "
                    "message-state=\"delivered\">"))
        << report;
    EXPECT_EQ(stand.stop(), 0) << stand.dir().read("kuvd.out");
    for (const char *log : {"log/pdu.ppg", "log/pdu.papin"}) {
        std::string text = stand.dir().read(log);
        EXPECT_FALSE(text.empty()) << log;
        EXPECT_FALSE(has(text, "IniPw9")) << text;
        EXPECT_FALSE(has(text, "PpgPw7")) << text;
    }
    // The address the initiator named was never written to the push gateway.
    EXPECT_FALSE(has(ppg.request(0), "elsewhere.example")) << ppg.request(0);
}

// A subject with a letter beyond ASCII reaches the MMS centre once encoded: python3 reads the
// SOAP part of the request as UTF-8 and finds the subject as it was sent.
TEST_F(MmsDaemon, NonAsciiSubjectReachesTheCentreIntact) {
    kuvtest::TestDir peerdir;
    kuvtest::MmsPeer mmsc(peerdir,
                          "[{\"status\": 200, \"body\": \"" + std::string(kSubmitRsp) + "\"}]", 1);
    ASSERT_GT(mmsc.port(), 0);
    int web = kuvtest::free_port();
    kuvtest::KuvdStand stand(
        key(4), kuvtest::free_port(), "alice secret ROUTE=mm7\n",
        connector("mm7", "MM7", mmsc.url("/mm7")) +
            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(web) + "\nINSTANCES=1\nUSERS=users.txt\nXAUTH=\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(web); i++) usleep(50000);
    std::string out =
        run("curl -s --max-time 20 -u alice:secret 'http://127.0.0.1:" + std::to_string(web) +
            "/bin/send?DESTADDR=4611&MESSAGE=hi&SUBJECT=B%C3%A4r'");
    ASSERT_TRUE(has(out, "\n0\nOK")) << out;
    EXPECT_EQ(mmsc.finish(), 1);
    stand.dir().write("req", mmsc.request(0));
    // The SOAP part as the centre reads it: MIME by python3's email package, XML from UTF-8.
    EXPECT_EQ(
        run("python3 -c 'import email,sys,xml.etree.ElementTree as E\n"
            "raw=open(sys.argv[1],\"rb\").read()\n"
            "m=email.message_from_bytes(raw.split(b\"\\r\\n\\r\\n\",1)[0].split(b\"\\r\\n\",1)[1]+"
            "b\"\\r\\n\\r\\n\"+raw.split(b\"\\r\\n\\r\\n\",1)[1])\n"
            "x=[p for p in m.walk() if "
            "p.get_content_type()==\"text/xml\"][0].get_payload(decode=True)\n"
            "s=[e.text for e in E.fromstring(x.decode(\"utf-8\")).iter() if "
            "e.tag.endswith(\"Subject\")]\n"
            "print(ascii(s))' " +
            stand.dir().file("req")),
        "['B\\xe4r']\n")
        << mmsc.request(0);
    EXPECT_EQ(stand.stop(), 0);
}

}  // namespace
