// Parlay X notifications at /parlayx and HLR lookups at /hlrlookup through the real daemon:
// curl as the peer, xmllint and python3 reading the replies, an npm smpp fake SMSC behind
// the outgoing connector that incoming messages and lookups are routed to.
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

namespace {

// Drives the daemon's two HTTP services end to end and checks status lines, exact reply bodies and
// what the fake SMSC received. The fixture's start() brings up the SMSC peer, writes that peer's
// port into the daemon's configuration and waits for the web connector; a test sets smsc_args and
// web_extra before calling it and leaves if it skipped or failed. Requests then go out through
// post() or get(), whose raw curl output body_of() splits, while smsc_got() searches the peer's
// event lines for the resulting submit_sm. Number, text and correlator values differ between
// requests, so that a line at the SMSC can be traced to one of them.
bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// What a command printed on its standard output, and its exit status.
std::string run(const std::string &cmd, int *status = nullptr) {
    return kuvtest::shell_output(cmd, status);
}

// Splits at the first blank line of curl's -i output. Output without one, such as that of a failed
// connection, gives "", so tests that expect an empty body also check the status line.
std::string body_of(const std::string &out) {
    size_t b = out.find("\r\n\r\n");
    return b == std::string::npos ? "" : out.substr(b + 4);
}

// The body goes in unescaped, which lets callers pass markup such as <x/> or an entity reference.
// The first line is exactly 22 characters including its newline; the external entity test cuts it
// off by that length.
std::string envelope(const std::string &body) {
    return "<?xml version=\"1.0\"?>\n"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:loc=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">"
           "<soapenv:Body>" +
           body + "</soapenv:Body></soapenv:Envelope>";
}

std::string reception(const std::string &from, const std::string &to, const std::string &text) {
    return envelope(
        "<loc:notifySmsReception><loc:correlator>c1</loc:correlator><loc:message>"
        "<message>" +
        text + "</message><senderAddress>" + from + "</senderAddress><smsServiceActivationNumber>" +
        to + "</smsServiceActivationNumber></loc:message></loc:notifySmsReception>");
}

// The address is fixed at tel:4610 whatever message is meant. A test below sends to 4680 and still
// expects its report, so the correlator alone must tie a receipt to its message.
std::string receipt(const std::string &correlator, const std::string &status) {
    return envelope("<loc:notifySmsDeliveryReceipt><loc:correlator>" + correlator +
                    "</loc:correlator><loc:deliveryStatus><address>tel:4610</address>"
                    "<deliveryStatus>" +
                    status +
                    "</deliveryStatus></loc:deliveryStatus></loc:notifySmsDeliveryReceipt>");
}

// Compared byte for byte, so the CRLF line ends and the lack of one after the last tag matter. An
// accepted reception is expected to get this same delivery receipt response.
const char kReply[] =
    "<?xml version=\"1.0\" ?>\r\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
    "<soapenv:Body>\r\n"
    "<ns1:notifySmsDeliveryReceiptResponse></ns1:notifySmsDeliveryReceiptResponse>\r\n"
    "</soapenv:Body>\r\n"
    "</soapenv:Envelope>";

class ParlayHlr : public ::testing::Test {
   protected:
    // Members are destroyed in reverse order, so with smsc declared first the stand goes away
    // while the peer its daemon connects to still exists.
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int port = -1;
    std::vector<std::string> smsc_args{"server"};
    // Lines added to the web connector's section just before its closing bracket, so a value must
    // end in a newline. Like smsc_args, it has no effect once start() has run.
    std::string web_extra;

    // A test goes on only when this set everything up (see the check after each call).
    void start() {
        // The skip and the ASSERT macros return from start() alone, not from the test that called
        // it. That is why the callers test IsSkipped() and HasFatalFailure() before they touch
        // stand or smsc.
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc = std::make_unique<kuvtest::NodePeer>("smpp-peer.js", smsc_args);
        std::string line;
        // The peer picks its own port and reports it in this line, so it has to be listening
        // before the daemon's configuration can be written.
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
        port = kuvtest::free_port();
        // The process id fills the two middle bytes, so test processes running side by side get
        // different keys unless the low 16 bits of their ids agree. Process id 0x1234 gives
        // 0x6e123400.
        int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, smsc_port, "alice secret ROUTE=out\n",
            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(port) + "\nINSTANCES=3\nUSERS=users.txt\nFLOOD=1m:1\nLOGPDU=1\n" +
                web_extra + ">\n");
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        // Waits at most 100 times 50 ms, about 5 s, and then goes on either way. A connector that
        // never opened shows up as a failed status check in the test.
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    }
    // The single quotes are for the shell, which would otherwise end the command at the first & of
    // a query string.
    std::string url(const std::string &pathquery) {
        return "'http://127.0.0.1:" + std::to_string(port) + pathquery + "'";
    }
    // curl's -i output of a POST of body (from a file, as given) with further arguments.
    std::string post(const std::string &path, const std::string &body, const std::string &args) {
        std::string f = stand->dir().path() + "/post.body";
        stand->dir().write("post.body", body);
        return run("curl -s -i --max-time 40 --data-binary @" + f +
                   " -H 'Content-Type: text/xml' " + args + " " + url(path));
    }
    // The 40 s limit must stay above the daemon's own lookup timeout: LookupWithoutReportTimesOut
    // expects an answer from the daemon, not curl giving up.
    std::string get(const std::string &pathquery) {
        return run("curl -s -i --max-time 40 " + url(pathquery));
    }
    // The SMSC line with both parts, or "".
    std::string smsc_got(const std::string &event, const std::string &text, int ms = 15000) {
        // Lines already read come first, because a submit often arrives while curl is still
        // waiting for its reply. After that ms applies to each wait anew, so lines that hold the
        // text but not the event can stretch the total.
        for (const std::string &l : smsc->seen())
            if (has(l, event) && has(l, text)) return l;
        std::string line;
        while (smsc->until(text, line, ms))
            if (has(line, event)) return line;
        return "";
    }
    // Whether a document is well-formed XML to xmllint.
    bool xml_ok(const std::string &doc) {
        stand->dir().write("reply.xml", doc);
        // Starts as a failure, so a status that is never filled in does not count as well-formed.
        int st = -1;
        run("xmllint --noout --nonet " + stand->dir().file("reply.xml") + " 2>&1", &st);
        return st == 0;
    }
    // The value python3 finds at a path of keys in a JSON document, or "<bad>".
    std::string json_at(const std::string &doc, const std::string &path) {
        stand->dir().write("reply.json", doc);
        // The path is split at slashes and followed one key at a time:
        // lookupResponse/error/errorcode goes down three objects. A missing key or broken JSON
        // ends in "<bad>". The string "1" and the number 1 print alike, so the quoting is left to
        // the exact comparisons. The script sits in single quotes and so must not contain one.
        return run(
            "python3 -c 'import json,sys\ntry:\n d=json.load(open(sys.argv[1]))\n"
            " for k in sys.argv[2].split(\"/\"): d=d[k]\n print(d,end=\"\")\n"
            "except Exception: print(\"<bad>\",end=\"\")' " +
            stand->dir().file("reply.json") + " '" + path + "'");
    }
};

TEST_F(ParlayHlr, NotificationsAreAuthorisedReadAndAcknowledged) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string creds = "-u alice:secret";
    struct Case {
        const char *name;
        std::string body, args, status;
        bool reply;
    } cases[] = {
        {"empty POST", "", creds, "400", false},
        {"no XML", "not xml at all", creds, "404", false},
        {"no notification", envelope("<x/>"), creds, "404", false},
        {"no credentials", reception("tel:4670", "4600", "nocreds"), "", "401", false},
        {"wrong password", reception("tel:4670", "4600", "wrongpw"), "-u alice:nope", "401", false},
        {"reception", reception("tel:4671", "4601", "h\xc3\xa9llo parlay"), creds, "200", true},
        {"unknown correlator", receipt("nosuchid", "DeliveryImpossible"), creds, "200", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = post("/parlayx", c.body, c.args);
        // A search backwards from position 0 can match at the very start only, so this asks
        // whether the output begins with that status.
        EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status, 0), 0u) << out;
        if (c.reply) {
            EXPECT_TRUE(has(out, "Content-Type: text/xml; charset=UTF-8\r\n")) << out;
            EXPECT_EQ(body_of(out), kReply);
            EXPECT_TRUE(xml_ok(body_of(out)));
        } else {
            EXPECT_EQ(body_of(out), "") << out;
        }
    }
    // The reception reached the SMSC from the sender to the activation number, as UTF-8 text
    // (the peer shows GSM text, where é is one character).
    std::string l = smsc_got("\"submit_sm\"", "llo parlay");
    // The sender was posted as tel:4671 and must arrive without its scheme.
    EXPECT_TRUE(has(l, "\"source_addr\":\"4671\"")) << l;
    EXPECT_TRUE(has(l, "\"destination_addr\":\"4601\"")) << l;
    EXPECT_TRUE(has(l, "h\xc3\xa9llo parlay")) << l;
    // Nothing of the refused notifications went in.
    for (const std::string &s : smsc->seen()) {
        EXPECT_FALSE(has(s, "nocreds")) << s;
        EXPECT_FALSE(has(s, "wrongpw")) << s;
    }
    // An external entity is not read: its text never reaches the message.
    stand->dir().write("secret.txt", "TOPSECRET");
    // A DOCTYPE must stand between the XML declaration and the root element, so the declaration is
    // written here and the envelope's own, its first 22 characters, is dropped.
    std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE e [<!ENTITY x SYSTEM \"file://" +
                      stand->dir().file("secret.txt") + "\">]>\n" +
                      reception("tel:4672", "4602", "xxe&x;end").substr(22);
    std::string out = post("/parlayx", xxe, creds);
    // Whether the document is refused or forwarded without the entity is left open: if nothing
    // arrives within 5 s the line is "", which passes as well.
    l = smsc_got("\"submit_sm\"", "4602", 5000);
    EXPECT_FALSE(has(out, "TOPSECRET")) << out;
    EXPECT_FALSE(has(l, "TOPSECRET")) << l;
    // GET has no body; the json extension is no Parlay X address.
    EXPECT_EQ(get("/parlayx").rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(
        post("/parlayx.json", receipt("x", "DeliveredToTerminal"), creds).rfind("HTTP/1.1 404", 0),
        0u);
}

// A peer in the connector's address list needs no credentials.
TEST_F(ParlayHlr, AddressListAdmitsWithoutCredentials) {
    web_extra = "ACCESS=127.0.0.1\n";
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out = post("/parlayx", receipt("nosuchid", "DeliveredToTerminal"), "");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_EQ(body_of(out), kReply);
}

// A receipt for a message an SMPP client sent (the SMSC sends none itself): the client gets
// the failure report of its message.
TEST_F(ParlayHlr, DeliveryImpossibleReportsTheCorrelatorsMessageFailed) {
    smsc_args = {"server", "receipts=0"};
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(stand->in_port()), "system_id=alice",
                              "password=secret", "receipt=1", "destination=4680", "text=corr"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 15000)) << line;
    std::string l = smsc_got("\"submit_sm\"", "4680");
    // The correlator is the id the SMSC side logged with its submit_sm, not one taken from the
    // client's submit_sm_resp.
    std::string id = kuvtest::json_field(l, "message_id");
    ASSERT_FALSE(id.empty()) << l;
    std::string out = post("/parlayx", receipt(id, "DeliveryImpossible"), "-u alice:secret");
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_EQ(body_of(out), kReply);
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 15000)) << line;
    EXPECT_TRUE(has(line, "stat:UNDELIV")) << line;
    EXPECT_EQ(client.wait(10000), 0);
}

TEST_F(ParlayHlr, LookupAnswersAndErrors) {
    // Sets the receipt per number: state, error code, then network codes where given. Going by the
    // replies expected below, 240,01 comes back as mcc 240 and mnc 01, UNDELIV with 061 as
    // errorcode 8 and UNDELIV with 001 as errorcode 5.
    smsc_args = {"server", "receipt_4694=DELIVRD,000,240,01", "receipt_4698=DELIVRD,000,240,01",
                 "receipt_4696=UNDELIV,061", "receipt_4697=UNDELIV,001"};
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    // A valid user without an MSISDN gets status 200 with the error in the body, while bad
    // credentials change the HTTP status too.
    struct Case {
        const char *target, *status, *code, *text;
    } cases[] = {
        {"/hlrlookup?USERNAME=alice&PASSWORD=secret", "200", "1", "Unknown subscriber"},
        {"/hlrlookup.json?USERNAME=alice&PASSWORD=secret", "200", "1", "Unknown subscriber"},
        {"/hlrlookup?USERNAME=alice&PASSWORD=wrong&MSISDN=4690", "401", "2",
         "Invalid user credentials"},
        {"/hlrlookup.json?USERNAME=alice&PASSWORD=wrong&MSISDN=4690", "401", "2",
         "Invalid user credentials"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        std::string out = get(c.target);
        EXPECT_EQ(out.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << out;
        std::string b = body_of(out);
        if (has(c.target, ".json")) {
            EXPECT_TRUE(has(out, "Content-Type: application/json")) << out;
            EXPECT_EQ(json_at(b, "lookupResponse/error/errorcode"), c.code) << b;
            EXPECT_EQ(json_at(b, "lookupResponse/error/errtext"), c.text) << b;
            EXPECT_TRUE(has(b, "{\n\t\"lookupResponse\": {\n\t\t\"error\": {\n\t\t\t\"errorcode\""))
                << b;
            // The JSON form ends at its closing brace, whereas the XML form ends in a newline.
            EXPECT_NE(b.back(), '\n');
        } else {
            EXPECT_TRUE(xml_ok(b)) << b;
            EXPECT_EQ(b, std::string("<lookupResponse>\n <error>\n  <errorcode>") + c.code +
                             "</errorcode>\n  <errtext>" + c.text +
                             "</errtext>\n </error>\n</lookupResponse>\n");
        }
    }
    // A lookup the SMSC answers with a delivered receipt: the subscriber, no network data.
    std::string out = get("/hlrlookup?USERNAME=alice&PASSWORD=secret&MSISDN=4692");
    EXPECT_NE(smsc_got("\"submit_sm\"", "4692"), "");
    std::string b = body_of(out);
    EXPECT_EQ(b,
              "<lookupResponse>\n <subscriber>\n  <msisdn>4692</msisdn>\n </subscriber>\n"
              "</lookupResponse>\n")
        << out;
    // The same number again within the minute: the flood filter refuses the lookup, which is
    // answered at once and sent nowhere.
    out = get("/hlrlookup?USERNAME=alice&PASSWORD=secret&MSISDN=4692");
    EXPECT_EQ(body_of(out),
              "<lookupResponse>\n <error>\n  <errorcode>3</errorcode>\n"
              "  <errtext>Lookup failed</errtext>\n </error>\n</lookupResponse>\n")
        << out;
    // Needs a number not looked up before, as FLOOD=1m:1 would refuse 4692 again. That 4693 passes
    // within the same minute shows that numbers are counted separately.
    out = get("/hlrlookup.json?USERNAME=alice&PASSWORD=secret&MSISDN=4693");
    b = body_of(out);
    EXPECT_EQ(b,
              "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4693\"\n"
              "\t\t}\n\t}\n}")
        << out;
    EXPECT_EQ(json_at(b, "lookupResponse/subscriber/msisdn"), "4693");
    // The network data of the receipt: "hlr" with both codes, no "location" without an MSC.
    struct Lookup {
        const char *target, *body;
    } lookups[] = {
        {"/hlrlookup?USERNAME=alice&PASSWORD=secret&MSISDN=4694",
         "<lookupResponse>\n <subscriber>\n  <msisdn>4694</msisdn>\n </subscriber>\n <hlr>\n"
         "  <mcc>240</mcc>\n  <mnc>01</mnc>\n </hlr>\n</lookupResponse>\n"},
        {"/hlrlookup.json?USERNAME=alice&PASSWORD=secret&MSISDN=4698",
         "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4698\"\n"
         "\t\t},\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"240\",\n\t\t\t\"mnc\": \"01\"\n\t\t}\n\t}\n}"},
        {"/hlrlookup?USERNAME=alice&PASSWORD=secret&MSISDN=4696",
         "<lookupResponse>\n <error>\n  <errorcode>8</errorcode>\n  <errtext>Call "
         "barred</errtext>\n </error>\n</lookupResponse>\n"},
        {"/hlrlookup?USERNAME=alice&PASSWORD=secret&MSISDN=4697",
         "<lookupResponse>\n <error>\n  <errorcode>5</errorcode>\n  <errtext>Absent "
         "subscriber</errtext>\n </error>\n</lookupResponse>\n"},
    };
    for (const Lookup &k : lookups) {
        SCOPED_TRACE(k.target);
        b = body_of(get(k.target));
        EXPECT_EQ(b, k.body);
        if (has(k.target, ".json"))
            EXPECT_EQ(json_at(b, "lookupResponse/hlr/mcc"), "240");
        else
            EXPECT_TRUE(xml_ok(b)) << b;
    }
    // Counted after the later lookups, which gives a wrongly forwarded second 4692 time to show
    // up. The one submit is from the first lookup.
    int sent = 0;
    for (const std::string &l : smsc->seen())
        if (has(l, "\"submit_sm\"") && has(l, "\"destination_addr\":\"4692\"")) sent++;
    EXPECT_EQ(sent, 1);
}

TEST_F(ParlayHlr, LookupWithoutReportTimesOut) {
    smsc_args = {"server", "receipts=0"};
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out = get("/hlrlookup?USERNAME=alice&PASSWORD=secret&MSISDN=4695");
    // One second is enough here, since get() returned only after the daemon had stopped waiting
    // for a report and the submit came before that.
    EXPECT_NE(smsc_got("\"submit_sm\"", "4695", 1000), "");
    EXPECT_EQ(body_of(out),
              "<lookupResponse>\n <error>\n  <errorcode>7</errorcode>\n"
              "  <errtext>Lookup timed out</errtext>\n </error>\n</lookupResponse>\n")
        << out;
}

}  // namespace
