// The server half of the HTTP layer on a real connection: python3 sends raw requests, curl
// speaks HTTP/1.1 with kept-alive connections, and tshark's http dissector reads our replies.
// Also the bounds on what a peer may send, and chunked request bodies.
#include <gtest/gtest.h>

#include <string>

#include "foundation/string.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/tshark.h"
#include "webmail/cookie.h"
#include "webmail/http.h"
#include "webmail/http_peer.h"

namespace {

using kuvtest::HttpLoop;
using kuvtest::raw_exchange;

// Plain substring search over the whole string, so a hit says nothing about where the text stands.
// Where position matters the tests use rfind(x, 0) instead, which matches only at the very start.
bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Replies by path: /json, /xml, /text and /nc choose the type; /busy answers 503; /auth and
// /authx answer 401 with and without the Basic prompt.
void by_path(http_request_t *req) {
    // The comparison is with the whole URL as received, query included, so a path followed by a
    // query such as "/json?a=1" would fall through to the plain text branch.
    std::string url = vbuf_tostring(&req->url);
    // This default body serves each branch that sets none of its own, /nc included: the append at
    // the end runs for a 204 as well, and KeptAliveRepliesWithCurl then checks that the 204
    // carries neither a length nor chunking.
    const char *body = "{\"ok\":1}";
    if (url == "/json") {
        req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    } else if (url == "/xml") {
        req->response_contenttype = HTTP_CONTENTTYPE_XML;
        body = "<ok/>";
    } else if (url == "/nc") {
        req->status = HTTP_STATUS_204_NOCONTENT;
    } else if (url == "/busy") {
        req->status = HTTP_STATUS_503_SERVERBUSY;
    } else if (url == "/auth" || url == "/authx") {
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        // The two paths differ only in this flag. StatusLinesAndPrompts expects a Basic realm for
        // /auth and the X-ZOT-KUV scheme for /authx.
        req->wwwprompt = url == "/auth";
    } else if (url == "/forbidden") {
        req->status = HTTP_STATUS_403_FORBIDDEN;
        // The reason holds a line break and a header of its own, so that a test can see whether
        // either reaches the wire.
        req->statusline = xstrdup("Go away\r\nX-Evil: 1");
    } else {
        // Besides /text this takes any path not named above, such as /a or /bin/send?a=1&b=2, and
        // gives the five byte body that the tests know as "Content-Length: 5".
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        body = "hello";
    }
    vbuf_append(&req->statustext, body);
}

// Each request breaks one rule: HTTP/1.1 without a Host field, a target without its leading slash,
// and a method the server does not implement. The reply has to start with the status line, hold
// the explaining page and be followed by a close, which shows as the absence of raw_exchange's
// "<open>" marker.
TEST(HttpServer, BadRequestsAreAnsweredAtOnce) {
    struct Case {
        const char *request;
        const char *status;
        const char *body;
    } cases[] = {
        {"GET /bin/send HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request\r\n",
         "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n"},
        {"GET bin/send HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad request\r\n",
         "<html><body>Bad request.<br>Invalid URI.</body></html>\r\n"},
        {"PUT /x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501 Method not implemented\r\n",
         "<html><body>Method PUT not implemented.</body></html>\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // A new loop for each case keeps the recorded requests apart. The same pattern holds
        // throughout: exchange, then join(), and only then a look at seen(), since the serving
        // side runs while the client is talking.
        HttpLoop loop(by_path);
        std::string reply = raw_exchange(loop.port(), c.request);
        loop.join();
        // rfind with position 0 gives 0 when the reply begins with the status and npos otherwise,
        // so a status line further down does not count.
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
        EXPECT_TRUE(has(reply, c.body)) << reply;
        EXPECT_FALSE(has(reply, "<open>")) << "the connection is closed";
        // A refused request may or may not be recorded. If one is, it must at least have a URL.
        EXPECT_TRUE(loop.seen().empty() || loop.seen()[0].url.size() > 0);
    }
}

// HTTP/1.0 needs no Host field and closes by default: no Connection field is sent here, yet the
// reply must announce the close and carry a length. The version is recorded as the number 10, and
// the URL keeps its query string.
TEST(HttpServer, Http10GetsHttp11RepliesThatClose) {
    HttpLoop loop(by_path);
    std::string reply = raw_exchange(loop.port(), "GET /bin/send?a=1&b=2 HTTP/1.0\r\n\r\n");
    loop.join();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(has(reply, "Connection: close\r\n"));
    EXPECT_TRUE(has(reply, "Content-Length: 5\r\n\r\nhello"));
    EXPECT_FALSE(has(reply, "<open>"));
    ASSERT_EQ(loop.seen().size(), 1u);
    EXPECT_EQ(loop.seen()[0].protocol, 10);
    EXPECT_EQ(loop.seen()[0].url, "/bin/send?a=1&b=2");
}

// Each case looks for one fragment of the reply head. For /forbidden the fragment runs on into the
// Date field, which proves that the reason stops at its line break and that X-Evil did not become
// a header. /busy sets no reason text, and the 503 then goes out as "Unknown".
TEST(HttpServer, StatusLinesAndPrompts) {
    struct Case {
        const char *path;
        const char *line;
    } cases[] = {
        {"/busy", "HTTP/1.1 503 Unknown\r\n"},
        {"/forbidden", "HTTP/1.1 403 Go away\r\nDate: "},  // no line break from the reason
        {"/auth", "WWW-Authenticate: Basic realm=\"Kuvana 8.0.12\"\r\n"},
        {"/authx", "WWW-Authenticate: X-ZOT-KUV\r\n"},
        {"/text", "Server: Kuvana 8.0.12\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        HttpLoop loop(by_path);
        // With "Connection: close" the exchange ends with the reply and need not wait on a
        // connection that is kept open.
        std::string reply =
            raw_exchange(loop.port(), std::string("GET ") + c.path +
                                          " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        loop.join();
        EXPECT_TRUE(has(reply, c.line)) << reply;
    }
}

// curl reuses one connection for three requests: JSON goes chunked, XML with a length, 204
// with neither.
TEST(HttpServer, KeptAliveRepliesWithCurl) {
    HttpLoop loop(by_path);
    // The -i option prints the reply heads and --raw leaves the chunk framing undecoded, so the
    // output is the three replies one after another as they came over the wire. Errors from curl
    // land in the same text and show up in a failure message.
    std::string out =
        kuvtest::run_output("curl -s -i --raw --max-time 10 '" + loop.url("/json") + "' '" +
                            loop.url("/xml") + "' '" + loop.url("/nc") + "' 2>&1");
    loop.join();
    // A single accepted connection for three recorded requests is the proof of reuse. The header
    // checks further down could pass without it.
    EXPECT_EQ(loop.accepted(), 1);
    ASSERT_EQ(loop.seen().size(), 3u);
    // The search starts at 1 to step over the first reply's status line at offset 0, so it finds
    // the second 200, the XML reply. The 204 occurs once and needs no such offset.
    size_t xml = out.find("HTTP/1.1 200 OK", 1), nc = out.find("HTTP/1.1 204 No Content");
    ASSERT_NE(xml, std::string::npos) << out;
    ASSERT_NE(nc, std::string::npos) << out;
    // Both positions must be known to exist before this cut, hence the ASSERTs above. The reply to
    // /json is everything before xml, the one to /xml lies between xml and nc, and the rest
    // belongs to /nc.
    std::string json_part = out.substr(0, xml), xml_part = out.substr(xml, nc - xml),
                nc_part = out.substr(nc);
    EXPECT_TRUE(has(json_part, "Content-Type: application/json; charset=UTF-8\r\n")) << out;
    // The chunk size is hexadecimal: 8 for the eight bytes of {"ok":1}, followed by the zero chunk
    // that ends the body.
    EXPECT_TRUE(has(json_part, "Transfer-Encoding: chunked\r\n\r\n8\r\n{\"ok\":1}\r\n0\r\n\r\n"));
    EXPECT_FALSE(has(json_part, "Content-Length"));
    EXPECT_TRUE(has(xml_part, "Content-Length: 5\r\n")) << out;
    EXPECT_FALSE(has(xml_part, "chunked"));
    EXPECT_FALSE(has(nc_part, "Content-Length")) << out;
    EXPECT_FALSE(has(nc_part, "Transfer-Encoding")) << out;
    EXPECT_FALSE(has(out, "Connection: close"));
}

// Only "close" exactly closes; a capital C keeps the connection for the next request.
TEST(HttpServer, ConnectionValueIsCaseSensitive) {
    HttpLoop loop(by_path);
    // Both requests go out in one write. If "Close" were taken as close, the second would never be
    // answered and only one would be recorded.
    std::string reply = raw_exchange(loop.port(),
                                     "GET /a HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n"
                                     "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    loop.join();
    ASSERT_EQ(loop.seen().size(), 2u);
    EXPECT_EQ(loop.seen()[0].forceclose, 0);
    EXPECT_EQ(loop.seen()[1].forceclose, 1);
    // Starting at 1 skips the first status line, so the position splits the text into the two
    // replies, of which only the second may announce a close.
    size_t second = reply.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << reply;
    EXPECT_FALSE(has(reply.substr(0, second), "Connection: close"));
    EXPECT_TRUE(has(reply.substr(second), "Connection: close"));
}

TEST(HttpServer, HeaderFieldsAreInterpreted) {
    http_request_t *got = nullptr;
    // The handler checks the fields that exist only on the live request. What the loop records in
    // seen() is checked after the join.
    HttpLoop loop([&](http_request_t *req) {
        got = req;
        EXPECT_STREQ(req->soapaction, "urn:x");
        EXPECT_STREQ(req->remote_host, "10.0.0.1");
        EXPECT_STREQ(req->remote_port, "5555");
        // Inside a lambda a failed ASSERT returns from the lambda only, not from the test. It
        // still keeps cookiejar_count from being called with a null jar.
        ASSERT_NE(req->jar, nullptr);
        EXPECT_EQ(cookiejar_count(req->jar), 2);
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    });
    vbuf_t auth;
    vbuf_init0(&auth);
    // The credentials hold two colons. The split is at the first one, so "u:p:q" must give the
    // user "u" and the password "p:q".
    xsto64("u:p:q", 5, &auth);
    std::string reply =
        raw_exchange(loop.port(),
                     "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json; "
                     "charset=nosuch\r\nSOAPAction: urn:x\r\nX-Forwarded-For: 10.0.0.1\r\n"
                     "X-Forwarded-SourcePort: 5555\r\nCookie: a=1, b=2\r\nAuthorization: Basic " +
                         std::string(vbuf_tostring(&auth)) +
                         "\r\nTransfer-Encoding: Chunked\r\nConnection: "
                         "close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    vbuf_freeptr(&auth);
    loop.join();
    // The pointer is only compared with null, to show that the handler ran. It is not followed,
    // because the loop that served the request has already ended.
    EXPECT_NE(got, nullptr);
    auto seen = loop.seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto &s = seen[0];
    EXPECT_EQ(s.contenttype, HTTP_CONTENTTYPE_JSON);
    EXPECT_EQ(s.charset, 32) << "an unknown charset gives UTF-8";
    EXPECT_EQ(s.transferencoding, HTTP_ENCODING_CHUNKED) << "a coding's name in any case";
    EXPECT_EQ(s.data, "{}");
    EXPECT_EQ(s.authuser, "u");
    EXPECT_EQ(s.authpass, "p:q");
    // The handler adds no cookies, so these are the two from the request's comma separated Cookie
    // field, written back on one line with a Version attribute for each.
    EXPECT_TRUE(has(reply, "Set-Cookie: a=1;Version=1;b=2;Version=1\r\n")) << reply;
}

// The parser is called directly, without a connection. A form type leaves both values at -1
// although it names a charset, while JSON gets 32 even without one. The type's name is matched in
// any case, and an MMS type without a charset keeps -1.
TEST(HttpServer, ContentTypeParameters) {
    struct Case {
        const char *value;
        int type, charset;
    } cases[] = {
        {"application/x-www-form-urlencoded; charset=utf-8", -1, -1},
        {"application/json", HTTP_CONTENTTYPE_JSON, 32},
        {"Application/JSON; charset=ISO-8859-1", HTTP_CONTENTTYPE_JSON, 3},
        {"application/vnd.wap.mms-message", HTTP_CONTENTTYPE_MM1_MESSAGE, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        http_request_t *req = http_request_create();
        http_parse_http_header_content_type(req, c.value);
        EXPECT_EQ(req->request_contenttype, c.type);
        EXPECT_EQ(req->charset, c.charset);
        http_request_free(req);
    }
}

TEST(HttpServer, TsharkReadsOurReplies) {
    // GTEST_SKIP returns from the test, so none of the code below runs without tshark.
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark is not installed";
    kuvtest::TestDir dir;
    struct Case {
        const char *request;
        const char *code, *body;
    } cases[] = {
        {"GET /json HTTP/1.1\r\nHost: h\r\n\r\n", "200", "{\"ok\":1}"},
        {"GET /x HTTP/1.1\r\n\r\n", "400",
         "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n"},
        {"GET /xml HTTP/1.0\r\n\r\n", "200", "<ok/>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        HttpLoop loop(by_path);
        // The first request is HTTP/1.1 without a close, so the connection stays open after the
        // reply and the exchange ends by waiting. The shorter wait of 2 keeps that case quick.
        std::string reply = raw_exchange(loop.port(), c.request, 2);
        loop.join();
        size_t open = reply.find("<open>");
        // The marker is added by the client helper and was never on the wire. Left in, it would be
        // captured as bytes following the reply.
        if (open != std::string::npos) reply.erase(open);
        kuvtest::Capture cap;
        cap.add(kuvtest::Bytes(reply.begin(), reply.end()));
        std::string pcap = dir.file("reply.pcap");
        cap.save(pcap);
        auto rows = kuvtest::dissect(dir, pcap, {"http.response.code", "http.file_data"}, "http");
        // An ASSERT, since the lines below index the first row.
        ASSERT_FALSE(rows.empty()) << reply;
        EXPECT_EQ(rows[0][0], c.code);
        // The dissector undoes the chunking; a line break ends its output line.
        std::string body = c.body;
        // The length test comes first because size() - 2 would wrap round for a shorter body.
        if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
            body.resize(body.size() - 2);
        EXPECT_TRUE(has(rows[0][1], body)) << rows[0][1];
    }
}

/* ---- bounds and bodies ---- */

struct Limits {
    // The limits are not tied to a connection, so the values found at construction are kept here
    // and put back by the destructor.
    http_limits_t saved;
    // The new limits start as a copy of the old ones and only the body size changes, so the bounds
    // on header lines and fields stay as they were.
    explicit Limits(int maxbody) {
        http_limits_get(&saved);
        http_limits_t l = saved;
        l.maxbody = maxbody;
        http_limits_set(&l);
    }
    // Runs on an early return from a failed ASSERT too, so later tests do not inherit the small
    // limit. A test creates its Limits before its loops, which are therefore gone before the limit
    // changes back.
    ~Limits() { http_limits_set(&saved); }
};

// Each request passes one bound by a little, or breaks the chunk syntax. The long header value
// alone is as long as a line may be and its name takes it over. A Content-Length of 1001 is one
// above the limit of 1000, as is the chunk size 3e9 (3*256 + 14*16 + 9 = 1001). Neither body is
// sent, so the refusal must come from the announced size.
TEST(HttpServer, BeyondTheBoundsThePeerIsRefusedAndClosed) {
    Limits lim(1000);
    std::string many;
    // One field more than allowed, even before Host is counted. The numbered names keep the fields
    // distinct.
    for (int i = 0; i < HTTP_MAXHEADERS_DEFAULT + 1; i++)
        many += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char *name;
        std::string request;
        const char *status;
        const char *log;
    } cases[] = {
        {"long header line",
         "GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(HTTP_MAXHEADERLINE_DEFAULT, 'a') +
             "\r\n\r\n",
         "HTTP/1.1 400 Bad request\r\n", "request header beyond the limits"},
        {"too many fields", "GET /x HTTP/1.1\r\nHost: h\r\n" + many + "\r\n",
         "HTTP/1.1 400 Bad request\r\n", "request header beyond the limits"},
        {"long body", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n",
         "HTTP/1.1 413 Request entity too large\r\n", "request body beyond the limit"},
        {"long chunked body",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n",
         "HTTP/1.1 413 Request entity too large\r\n", "chunked request body beyond the limit"},
        {"malformed chunk",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad request\r\n", "malformed chunked request body"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the loop so that it catches what the loop logs from the start and
        // outlives it.
        kuvtest::LogCapture log;
        HttpLoop loop(by_path);
        std::string reply = raw_exchange(loop.port(), c.request);
        loop.join();
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
        EXPECT_TRUE(has(reply, "Connection: close\r\n"));
        EXPECT_FALSE(has(reply, "<open>"));
        EXPECT_TRUE(log.contains(c.log));
    }
}

// A body read up to the limit holds about the limit in memory, never half as much again as
// the buffer's growth would reserve, and a body refused beyond it keeps none.
TEST(HttpServer, ABodyAtTheLimitHoldsAboutTheLimitAndARefusedOneNothing) {
    constexpr int kLimit = 40000;
    Limits lim(kLimit);
    std::string chunked;
    // 3e8 is hexadecimal for 1000, so this makes 40 chunks that add up to exactly 40000 bytes. The
    // terminating zero chunk is left to the cases, so that one of them can add a single byte more.
    for (int left = kLimit; left > 0; left -= 1000)
        chunked += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
    // The same limit is met on three ways of reading a body: chunked, up to the close (HTTP/1.0
    // with a Content-Length of -1) and by length. A body field of 0 marks the cases that go one
    // byte over and must be refused.
    const struct {
        const char *name;
        std::string request;
        size_t body;
    } cases[] = {
        {"chunked, at the limit",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
             "0\r\n\r\n",
         kLimit},
        {"chunked, beyond it",
         "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
             "1\r\nc\r\n0\r\n\r\n",
         0},
        {"to the close, at the limit",
         "POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n" + std::string(kLimit, 'c'), kLimit},
        {"to the close, beyond it",
         "POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n" + std::string(kLimit + 1, 'c'), 0},
        {"by length, at the limit",
         "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
             std::to_string(kLimit) + "\r\n\r\n" + std::string(kLimit, 'c'),
         kLimit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpLoop loop(by_path);
        // A body read to the close ends at the server's 5 s read deadline, since the client
        // keeps its side open for the reply: the client waits well beyond that.
        std::string reply = raw_exchange(loop.port(), c.request, 15);
        loop.join();
        std::vector<kuvtest::SeenRequest> seen = loop.seen();
        // A refused request is recorded as well, which is what lets the test look at the memory it
        // still holds.
        ASSERT_EQ(seen.size(), 1u) << reply.substr(0, 200);
        const kuvtest::SeenRequest &r = seen[0];
        EXPECT_EQ(r.data.size(), c.body);
        if (c.body) {
            EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply.substr(0, 200);
            // The slack of 2048 allows 42048 bytes, well below the 60000 that growth by half would
            // reserve.
            EXPECT_LE(r.datasize, size_t(kLimit) + 2048);
        } else {
            EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply.substr(0, 200);
            // No more than the inline size means that no large buffer is left behind by the
            // refused body.
            EXPECT_LE(r.datasize, size_t(VBUF_INLINE_SIZE));
        }
    }
}

// The chunks give 5 + 6 = 11 bytes, and contentlength is set to that decoded size. The chunk
// extension and the trailer field must both be consumed and dropped: anything left unread would be
// taken for the start of the next request, and GET /b would not come out as the second one.
TEST(HttpServer, ChunkedRequestBodyIsDecodedNotReadAsTheNextRequest) {
    HttpLoop loop(by_path);
    std::string reply =
        raw_exchange(loop.port(),
                     "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    loop.join();
    ASSERT_EQ(loop.seen().size(), 2u) << reply;
    EXPECT_EQ(loop.seen()[0].data, "hello world");
    EXPECT_EQ(loop.seen()[0].contentlength, 11);
    EXPECT_EQ(loop.seen()[1].url, "/b");
}

// All three requests share one connection, so each body must end at the right byte. Had the GET's
// length been honoured, the five bytes "POST " of the next request would have been swallowed. The
// last request announces 10 bytes and sends 5, and its contentlength is corrected to what arrived.
TEST(HttpServer, BodiesByLength) {
    HttpLoop loop(by_path);
    raw_exchange(
        loop.port(),
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
        "GET /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"
        "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nConnection: close\r\n\r\nshort");
    loop.join();
    ASSERT_EQ(loop.seen().size(), 3u);
    EXPECT_EQ(loop.seen()[0].data, "hello");
    EXPECT_EQ(loop.seen()[1].data, "") << "Content-Length of a GET is ignored";
    EXPECT_EQ(loop.seen()[2].data, "short") << "a short body is handled as far as it came";
    EXPECT_EQ(loop.seen()[2].contentlength, 5);
}

/* ---- PDU log lines ---- */

TEST(HttpPduLog, CredentialsAreMasked) {
    kuvtest::TestConn conn("httpin", PROTOCOL_HTTP);
    // The flag asks for PDU lines on this connector. No socket is involved, as http_pdudump is
    // handed a request filled in by hand.
    conn.c.flags |= CONNECTOR_FLAG_PDULOG;
    kuvtest::LogCapture log;
    // The cases cover the places where a secret can stand: query, Authorization field, form body
    // and JSON, the last as a string or a bare number. Names match in any case. The keys 23 and
    // 0x17 are the same number, and pass%77ord is recognised although it is logged as it was
    // written.
    struct Case {
        const char *url, *headers, *body;
        const char *shown;
    } cases[] = {
        {"/bin/send?USERNAME=u&PASSWORD=secret&DESTADDR=1", "", "",
         "PATH:/bin/send?USERNAME=u&PASSWORD=***&DESTADDR=1"},
        {"/bin/send", "Authorization: Basic c2VjcmV0\r\nX-A: b\r\n", "password=secret&x=1",
         "HEADERS:Authorization: ***\\x0d\\x0aX-A: b\\x0d\\x0a DATA:password=***&x=1"},
        {"/bin/send", "", "{\"username\":\"u\", \"Password\" : \"secret\",\"n\":1}",
         "DATA:{\"username\":\"u\", \"Password\":\"***\",\"n\":1}"},
        {"/bin/send", "", "{\"password\":12345}", "DATA:{\"password\":***}"},
        {"/bin/send", "", "23=secret&0x17=secret&pass%77ord=secret",
         "DATA:23=***&0x17=***&pass%77ord=***"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // Clearing first makes the count of one line below apply to this case alone.
        log.clear();
        http_request_t *req = http_request_create();
        req->nmethod = HTTP_METHOD_POST;
        vbuf_append(&req->url, c.url);
        vbuf_append(&req->request_headers, c.headers);
        vbuf_append(&req->data, c.body);
        // The last two arguments pick the wording: 1, 0 gives the "Read op:" line of a request,
        // and 0, 1 further down gives the "Write status:" line of a reply.
        http_pdudump(&conn.cc, req, 1, 0);
        http_request_free(req);
        ASSERT_EQ(log.lines().size(), 1u);
        std::string line = log.lines()[0].text;
        EXPECT_TRUE(has(line, "httpin Read op:POST ")) << line;
        EXPECT_TRUE(has(line, c.shown)) << line;
        // The line must not only show the mask but also be free of the secret elsewhere, both as
        // plain text and as the encoded header value.
        EXPECT_FALSE(has(line, "secret")) << line;
        EXPECT_FALSE(has(line, "c2VjcmV0")) << line;
    }
    // A reply: its status and body.
    log.clear();
    http_request_t *req = http_request_create();
    req->status = 200;
    vbuf_append(&req->statustext, "OK 1");
    http_pdudump(&conn.cc, req, 0, 1);
    http_request_free(req);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(has(log.lines()[0].text, "httpin Write status:200 DATA:OK 1"));
}

TEST(HttpServer, BadlyFormattedAuthenticationLogsNoCredential) {
    kuvtest::LogCapture log;
    http_request_t *req = http_request_create();
    vbuf_t enc;
    vbuf_init0(&enc);
    // There is no colon in these nine bytes, so no user and password can be split off. The user
    // name stays null and a warning is logged, which must quote neither the plain nor the encoded
    // text.
    xsto64("topsecret", 9, &enc);
    std::string value = "Basic " + std::string(vbuf_tostring(&enc));
    http_parse_http_header_authorization(req, value.c_str());
    EXPECT_EQ(req->authusername, nullptr);
    EXPECT_TRUE(log.contains("Badly formatted authentication"));
    for (const auto &m : log.messages()) {
        EXPECT_FALSE(has(m, "topsecret")) << m;
        EXPECT_FALSE(has(m, vbuf_tostring(&enc))) << m;
    }
    // A value without a scheme is no less a secret.
    log.clear();
    http_parse_http_header_authorization(req, vbuf_tostring(&enc));
    EXPECT_TRUE(log.contains("Unknown authentication ***"));
    for (const auto &m : log.messages()) EXPECT_FALSE(has(m, vbuf_tostring(&enc))) << m;
    vbuf_freeptr(&enc);
    http_request_free(req);
}

}  // namespace

namespace {

// A quiet second on a connection is told apart by the connector's idle time: while it has
// not run out the serving loop is asked to look again, otherwise the connection is done.
TEST(HttpServer, QuietConnectionsAndIdleTime) {
    struct Case {
        const char *name;
        int idletimeout;
        bool close_peer;
        int timeout_flag;
    } cases[] = {
        {"quiet, idle time left", 30, false, 1},
        {"quiet, idle time of one second", 1, false, 0},
        {"peer closed", 30, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        // A connected pair of sockets stands in for a client: sv[0] is read by the code under test
        // and sv[1] is the peer, which sends nothing.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Closing the peer's end makes the read see the end of the stream at once, which must not
        // be mistaken for silence.
        if (c.close_peer) close(sv[1]);
        kuvtest::TestConn conn("httpin", PROTOCOL_HTTP);
        // The wait covers one quiet second. With 30 seconds there is idle time left afterwards,
        // with 1 it is used up.
        conn.c.idletimeout = c.idletimeout;
        conn.cc.FD = fd_create();
        fd_fb_create(conn.cc.FD, sv[0]);
        // Starting from -1 shows that the call really sets the flag, since both valid results
        // differ from it.
        int flag = -1;
        // All three cases return no request line, so the flag alone tells the caller whether to
        // look again.
        EXPECT_EQ(http_read_requestline(&conn.cc, &flag), nullptr);
        EXPECT_EQ(flag, c.timeout_flag);
        fd_fb_release(conn.cc.FD);
        fd_free(conn.cc.FD);
        // Only when it was not closed above, because a second close could hit a descriptor number
        // that has been reused.
        if (!c.close_peer) close(sv[1]);
    }
}

}  // namespace
