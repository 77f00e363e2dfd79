// One entry sent by the outgoing MMS connector to python3 as MMS centre or push gateway: the
// request each protocol writes, the status and peer's id read from each kind of answer, the
// switch of an MM1 connector to EAIF, credentials for the connector's peer and for a report's
// own address, extra header lines, and tshark's reading of the MM1 PDU.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "connectors/connector-session.h"
#include "connectors/connector.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "support/logcapture.h"
#include "support/mmspeer.h"
#include "support/testdir.h"
#include "support/tshark.h"
#include "webmail/mmsout.h"

namespace {

using kuvtest::MmsPeer;

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Returns what follows the first blank line, which ends the HTTP header: for "A: b\r\n\r\nxy" that
// is "xy". A request without a blank line gives an empty string.
std::string body_of(const std::string &request) {
    size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
}

// The expected text for a Basic Authorization line. Line breaks at the end of the encoder's output
// are stripped, because the tests put the result directly before the header line's own \r\n.
std::string base64(const std::string &s) {
    vbuf_t b;
    vbuf_init0(&b);
    xsto64(s.data(), int(s.size()), &b);
    std::string out(b.ptr ? b.ptr : "", b.len);
    vbuf_freeptr(&b);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// An accepted submit, with status 1000 and id m7-1. It is also served with HTTP 404, where the
// HTTP status must win over the 1000 inside.
const char kSubmitRsp[] =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Body><SubmitRsp><MM7Version>5.3.0</MM7Version><Status><StatusCode>1000</StatusCode>"
    "<StatusText>Success</StatusText></Status><MessageID>m7-1</MessageID></SubmitRsp>"
    "</env:Body></env:Envelope>";
// The MM7 status is the number at the start of the faultstring, and HTTP 500 must not hide it.
const char kFault4001[] =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Body><env:Fault><faultcode>env:Server</faultcode><faultstring>4001 refused"
    "</faultstring></env:Fault></env:Body></env:Envelope>";
// This faultstring has no number, so the status has to come from the fault code: env:Client is
// expected to give 2000.
const char kFaultClient[] =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Body><env:Fault><faultcode>env:Client</faultcode><faultstring>bad</faultstring>"
    "</env:Fault></env:Body></env:Envelope>";

// Quotes s as a JSON string. Only quotes and backslashes are escaped, so s must not hold raw line
// breaks or other control characters.
std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One reply of a peer's plan.
std::string reply(int status, const std::string &body = "", const std::string &headers = "",
                  bool xxd = false) {
    // Writes one JSON object, so reply(204) gives {"status": 204}. The headers argument is pasted
    // in as ready-made JSON pairs and must bring its own quotes. With xxd set, body is the name of
    // a fixture and not the text to answer with.
    std::string r = "{\"status\": " + std::to_string(status);
    if (!headers.empty()) r += ", \"headers\": {" + headers + "}";
    if (xxd)
        r += ", \"xxd\": " + json_text(MmsPeer::fixture(body));
    else if (!body.empty())
        r += ", \"body\": " + json_text(body);
    return r + "}";
}

// A plan is a JSON array of replies; these tests use a single one, even where the peer takes two
// requests.
std::string plan(const std::string &r) {
    return "[" + r + "]";
}

// Holds one connector with one child at a time. A test calls make() first, then starts a peer and
// sends: dial() opens the socket itself and gives it to the child, so mms_dosend finds a
// connection already in place.
class MmsSend : public ::testing::Test {
   protected:
    kuvtest::TestDir dir;
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;

    // The option keys are set up before a test creates its first entry.
    void SetUp() override { qrp_init_options(); }
    void TearDown() override { drop(); }
    void make(protocol_t protocol, subprotocol_t sub = SUBPROTOCOL_DEFAULT) {
        // Lets a loop over cases call make() again and again: each case starts with a new
        // connector, free of the protocol, credentials or connection of the one before.
        drop();
        c = connector_create("mms");
        c->protocol = protocol;
        c->subprotocol = sub;
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->urlhost = xstrdup("127.0.0.1");
        // The path expected in the request line when a send is given no endpoint of its own.
        c->url = xstrdup("/mms");
        c->interfaceversion_str = xstrdup("REL-5-MM7-1-2");
        cc = connector_createchild(c);
        if (!cc->FD) cc->FD = fd_create();
    }
    // The order matters: the child is disconnected while its connector still exists, then put on
    // the connector's deathrow, and the connector is freed last. The child is not freed here. Does
    // nothing when no connector was made, so TearDown can always call it.
    void drop() {
        if (!c) return;
        connector_disconnect(cc);
        pbuf_append(c->deathrow, cc);
        connector_free(c);
        c = nullptr;
        cc = nullptr;
    }
    // Connects to the peer on the loopback address. On success the descriptor passes to the child
    // and must not be closed here; on failure it is closed at once.
    bool dial(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return false;
        }
        cc_new_connection(cc, fd);
        return true;
    }
    // The entry belongs to the caller, who frees it with qe_free0. A msgtype of 0 or a null text
    // leaves that option off altogether; the tests pass null to send an MMS without any MESSAGE.
    static QE *entry(int msgtype, const char *text = "Hello MMS") {
        QE *qe = qe_create();
        qe_option_replaceint64(qe, QRP_KEY_ID, 4242);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "12345");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4798765432");
        if (msgtype) qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
        if (text) qe_option_replace(qe, QRP_KEY_MESSAGE, text);
        return qe;
    }
    // Sends qe to peer (connected anew): mms_dosend's result, status and close flag.
    struct Sent {
        // No case expects an rc of 99, so a result that was never stored cannot pass for a success
        // or a refusal.
        int rc = 99, status = 0, close = 0;
    };
    // Dials on every call. A test that wants a second entry on the same connection has to call
    // mms_dosend itself.
    Sent send(MmsPeer &peer, QE *qe, url_t *endpoint = nullptr) {
        Sent s;
        EXPECT_TRUE(dial(peer.port()));
        s.rc = mms_dosend(cc, qe, endpoint, &s.close, &s.status);
        return s;
    }
};

// A marker in the table and not an expected value: the loop then checks only the sign. Statuses
// such as -128 are still compared exactly.
constexpr int kNegative = INT_MIN;  // any status below 0

// Each case sends a text entry over a new connector to a peer with one answer. An MM1 status is
// the response status of the PDU made negative, so Ok (128) reads as -128 and cannot be confused
// with an HTTP status such as 404. MM7 and CMGPAP speak HTTP/1.0 and ask for the connection to be
// closed, also after a refusal; the others leave it open.
TEST_F(MmsSend, AnswersOfEachProtocol) {
    // A JSON pair for the headers argument of reply(), without the braces.
    const std::string nokia = "\"X-Nokia-Mmsc-message-id\": \"abc\"";
    const struct Case {
        // An empty smscid means that the entry must not have received an id. A null requestline or
        // contenttype is not checked.
        const char *what;
        protocol_t protocol;
        std::string reply;
        int rc, status;
        const char *smscid;
        int close;
        const char *requestline, *contenttype;
    } cases[] = {
        {"EAIF 204 with the id", PROTOCOL_EAIF, reply(204, "", nokia), 0, 204, "abc", 0,
         "POST /mms HTTP/1.1", "application/vnd.wap.mms-message"},
        {"EAIF 204 without", PROTOCOL_EAIF, reply(204), 0, 204, "", 0, "HTTP/1.1", nullptr},
        {"EAIF refusal names no id", PROTOCOL_EAIF, reply(500, "", nokia), -1, 500, "", 0, nullptr,
         nullptr},
        {"MM1 m-send-conf Ok", PROTOCOL_MM1, reply(200, "msendconf-ok.xxd", "", true), 0, -128,
         "mid-77", 0, "HTTP/1.1", "application/vnd.wap.mms-message"},
        {"MM1 m-send-conf refused", PROTOCOL_MM1, reply(200, "msendconf-denied.xxd", "", true), -1,
         -130, "", 0, nullptr, nullptr},
        {"MM1 unreadable PDU", PROTOCOL_MM1, reply(200, "garbage"), -1, kNegative, "", 0, nullptr,
         nullptr},
        {"MM1 404", PROTOCOL_MM1, reply(404, "no"), -1, 404, "", 0, nullptr, nullptr},
        {"MM7 SubmitRsp", PROTOCOL_MM7, reply(200, kSubmitRsp), 0, 1000, "m7-1", 1,
         "POST /mms HTTP/1.0", "multipart/related"},
        {"MM7 Fault 4001", PROTOCOL_MM7, reply(500, kFault4001), -1, 4001, "", 1, nullptr, nullptr},
        {"MM7 env:Client", PROTOCOL_MM7, reply(500, kFaultClient), -1, 2000, "", 1, nullptr,
         nullptr},
        {"MM7 404", PROTOCOL_MM7, reply(404, kSubmitRsp), -1, 404, "", 1, nullptr, nullptr},
        {"PAP accepted", PROTOCOL_PAP,
         reply(202,
               "<pap><push-response push-id=\"p-1\"><response-result code=\"1001\" "
               "desc=\"Accepted\"/></push-response></pap>"),
         0, 1001, "p-1", 0, "HTTP/1.1", "multipart/related"},
        {"PAP 2001 names no id", PROTOCOL_PAP,
         reply(200,
               "<pap><push-response push-id=\"p-2\"><response-result code=\"2001\"/>"
               "</push-response></pap>"),
         -1, 2001, "", 0, nullptr, nullptr},
        {"CMGPAP closes", PROTOCOL_CMGPAP,
         reply(200,
               "<pap><push-response push-id=\"p-3\"><response-result code=\"1000\"/>"
               "</push-response></pap>"),
         0, 1000, "p-3", 1, "HTTP/1.0", "multipart/related"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        make(k.protocol);
        MmsPeer peer(dir, plan(k.reply), 1);
        // A port of 0 or less means there is no peer to dial, so the case stops before sending.
        ASSERT_GT(peer.port(), 0);
        QE *qe = entry(1);
        Sent s = send(peer, qe);
        EXPECT_EQ(s.rc, k.rc);
        if (k.status == kNegative) {
            EXPECT_LT(s.status, 0);
        } else {
            EXPECT_EQ(s.status, k.status);
        }
        EXPECT_EQ(s.close, k.close);
        // The id is stored only when the send succeeds: the EAIF 500 answer and the PAP 2001
        // answer both carry one, and the entry must stay without it.
        const char *id = qe_option_get(qe, QRP_KEY_SMSCID);
        EXPECT_EQ(std::string(id ? id : ""), k.smscid);
        // The entry went in as type 1. It is converted to an MMS before sending, so type 7 remains
        // even when the peer refuses it.
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 7);
        // Gives the number of requests the peer received; called before the recorded request is
        // read.
        EXPECT_EQ(peer.finish(), 1);
        std::string req = peer.request(0);
        if (k.requestline) {
            EXPECT_TRUE(has(req, k.requestline)) << req.substr(0, 300);
        }
        if (k.contenttype) {
            // Looks only for the start of the value, so parameters such as a multipart boundary
            // may follow.
            EXPECT_TRUE(has(req, std::string("Content-Type: ") + k.contenttype))
                << req.substr(0, 300);
        }
        qe_free0(qe);
    }
}

// An MM1 peer that answers like an EAIF one (empty body, the Nokia id header) turns the
// connector into an EAIF connector once; later answers are read as EAIF.
TEST_F(MmsSend, Mm1PeerWithTheNokiaHeaderSwitchesTheConnectorToEaif) {
    make(PROTOCOL_MM1);
    // Has to exist before the first send, which is when the switch is logged.
    kuvtest::LogCapture log;
    // One planned reply serves both requests, so a difference in the two results comes from how
    // the connector reads the answer.
    MmsPeer peer(dir, plan(reply(200, "", "\"X-Nokia-Mmsc-message-id\": \"n-1\"")), 2);
    QE *qe = entry(7, nullptr);
    Sent s = send(peer, qe);
    EXPECT_EQ(s.rc, 0);
    // The first answer is still reported the MM1 way, as an Ok of -128, although its body is
    // empty. The second send below gives the plain HTTP status 200, which shows that it was read
    // as EAIF.
    EXPECT_EQ(s.status, -128);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_SMSCID), "n-1");
    EXPECT_TRUE(log.contains("switching to protocol EAIF."));
    EXPECT_EQ(c->protocol, PROTOCOL_EAIF);
    qe_free0(qe);
    // The same connection carries the next one; the switch is not made again.
    qe = entry(7, nullptr);
    // Calls mms_dosend directly, because send() would dial a new connection.
    s.rc = mms_dosend(cc, qe, nullptr, &s.close, &s.status);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.status, 200);
    qe_free0(qe);
    EXPECT_EQ(peer.finish(), 2);
    int switches = 0;
    // has() counts as 0 or 1, so the sum is the number of log messages that mention the switch.
    for (const std::string &m : log.messages()) switches += has(m, "switching to protocol EAIF.");
    EXPECT_EQ(switches, 1);
}

// A text becomes a one-part MMS "text.txt"; tshark's MMS dissector reads the PDU sent.
TEST_F(MmsSend, TextBecomesAOnePartMmsThatTsharkReads) {
    make(PROTOCOL_MM1);
    MmsPeer peer(dir, plan(reply(200, "msendconf-ok.xxd", "", true)), 1);
    QE *qe = entry(1, "Hi");
    EXPECT_EQ(send(peer, qe).rc, 0);
    EXPECT_EQ(peer.finish(), 1);
    std::string req = peer.request(0);
    std::string pdu = body_of(req);
    int st = 0;
    vbuf_t why;
    vbuf_init0(&why);
    // Reads the header fields and keeps the body as one piece; mms_parse_binarybody below must run
    // before the parts can be counted. If decoding fails, the buffer holds the reason for the
    // failure message.
    mms_t *m = mms_decode(nullptr, reinterpret_cast<const unsigned char *>(pdu.data()),
                          int(pdu.size()), &st, &why);
    ASSERT_NE(m, nullptr) << vbuf_tostring(&why);
    EXPECT_EQ(m->messagetype, MMS_M_SEND_REQ);
    ASSERT_NE(m->body, nullptr);
    mms_parse_binarybody(m);
    ASSERT_EQ(pbuf_size(m->body->parts), 1);
    auto *part = static_cast<mimepart_t *>(pbuf_getat(m->body->parts, 0));
    EXPECT_STREQ(part->id ? part->id : part->name, "text.txt");
    EXPECT_STREQ(part->content_type, "text/plain");
    EXPECT_EQ(std::string(part->body->ptr, part->body->len), "Hi");
    mms_destroy(m);
    vbuf_freeptr(&why);
    qe_free0(qe);

    // Comes after the checks with the project's own decoder, so these run without tshark too, and
    // after the frees, because GTEST_SKIP returns from the test.
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark is not installed";
    kuvtest::Capture cap;
    // The whole HTTP request goes into the capture, not just the PDU, as the dissection starts at
    // the HTTP layer.
    cap.add(kuvtest::Bytes(req.begin(), req.end()));
    cap.save(dir.file("mm1.pcap"));
    auto rows = kuvtest::dissect(dir, dir.file("mm1.pcap"),
                                 {"mmse.message_type", "mmse.to", "mmse.from"}, "http");
    ASSERT_EQ(rows.size(), 1u);
    // 0x80 is 128, the m-send-req type. The addresses below are searched for and not compared
    // whole, because an MMS address can carry a type suffix.
    EXPECT_EQ(rows[0][0], "0x80") << rows[0][0];
    EXPECT_TRUE(has(rows[0][1], "4798765432")) << rows[0][1];
    EXPECT_TRUE(has(rows[0][2], "12345")) << rows[0][2];
}

// The connector's credentials go to its own peer; a report to its DLRADDRESS carries only
// what that address names, over a connection that is closed afterwards.
TEST_F(MmsSend, CredentialsOfTheConnectorAndOfAReportsOwnAddress) {
    const std::string rn = reply(200, "<pap><resultnotification-response code=\"1000\"/></pap>");
    struct Case {
        const char *what;
        int msgtype;
        // Holds one %d, which receives the peer's port once the peer is running.
        std::string endpoint;  // "" : the connector's address
        std::string auth;      // "" : no Authorization line
        const char *path;
        int close;
    } cases[] = {
        {"the connector's peer", 7, "", "Basic " + base64("vasp:vpw"), "/mms", 0},
        {"a report's address without credentials", 5, "http://127.0.0.1:%d/dlr", "", "/dlr", 1},
        {"a report's address with its own", 5, "http://u1:p1@127.0.0.1:%d/dlr?x=1",
         "Basic " + base64("u1:p1"), "/dlr?x=1", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        make(PROTOCOL_PAP);
        // Set in every case, so the second one proves that the connector's credentials stay away
        // from a report's own address, and the third that the address's user and password replace
        // them.
        c->xauth = xstrdup("basic");
        c->authusername = xstrdup("vasp");
        c->authpassword = xstrdup("vpw");
        MmsPeer peer(dir, plan(rn), 1);
        url_t *endpoint = nullptr;
        if (!k.endpoint.empty()) {
            char text[128];
            snprintf(text, sizeof text, k.endpoint.c_str(), peer.port());
            endpoint = url_create(text);
            ASSERT_NE(endpoint, nullptr);
        }
        QE *qe = entry(k.msgtype, k.msgtype == 7 ? nullptr : "report");
        qe_option_replaceint(qe, QRP_KEY_STATUS, 1);
        // A null endpoint selects the connector's own path and credentials. The endpoint does not
        // choose the connection here, since send() has already dialled the peer.
        Sent s = send(peer, qe, endpoint);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.close, k.close);
        EXPECT_EQ(peer.finish(), 1);
        std::string req = peer.request(0);
        // rfind with position 0 can match only at the start, so this is a prefix test. The third
        // case also shows that the query string stays in the request line.
        EXPECT_EQ(req.rfind(std::string("POST ") + k.path + " HTTP/1.1\r\n", 0), 0u)
            << req.substr(0, 200);
        if (k.auth.empty()) {
            EXPECT_FALSE(has(req, "Authorization")) << req.substr(0, 400);
        } else {
            EXPECT_TRUE(has(req, "Authorization: " + k.auth + "\r\n")) << req.substr(0, 400);
        }
        // In the first case endpoint is still null here.
        url_free(endpoint);
        qe_free0(qe);
    }
}

// HTTP_HEADERS lines go out with the request; a value with a line break inside stops the
// send before a byte is written.
TEST_F(MmsSend, HeaderLinesOfTheEntry) {
    make(PROTOCOL_EAIF);
    // The peer expects one request although two sends follow: the refused one must not reach it.
    MmsPeer peer(dir, plan(reply(204)), 1);
    // Both sends share this connection. Any byte written for the refused entry would therefore
    // arrive ahead of the good request and show up in request(0).
    ASSERT_TRUE(dial(peer.port()));
    QE *bad = entry(7, nullptr);
    qe_option_add(bad, QRP_KEY_HTTP_HEADERS, "X-A: 1\r\nX-Injected: 2");
    int close = 0, status = 0;
    // The value would end its own line and start a second header, X-Injected, so the send fails
    // with -1.
    EXPECT_EQ(mms_dosend(cc, bad, nullptr, &close, &status), -1);
    qe_free0(bad);
    QE *good = entry(7, nullptr);
    qe_option_add(good, QRP_KEY_HTTP_HEADERS, "X-Extra: yes");
    // The refusal concerned only the entry: the same connector and connection still carry the next
    // one.
    EXPECT_EQ(mms_dosend(cc, good, nullptr, &close, &status), 0);
    qe_free0(good);
    EXPECT_EQ(peer.finish(), 1);
    std::string req = peer.request(0);
    EXPECT_TRUE(has(req, "X-Extra: yes\r\n")) << req.substr(0, 300);
    EXPECT_FALSE(has(req, "X-Injected")) << req.substr(0, 300);
}

}  // namespace
