// The client half of the HTTP layer against python3 as the server: the request it writes
// (line, Host, credentials, custom fields, cookies, body) and the responses it reads (by
// length, by chunks, to the close, none), with the bounds on what a server may send.
#include <gtest/gtest.h>

#include <string>

#include "connectors/qeutil.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "webmail/cookie.h"
#include "webmail/http.h"
#include "webmail/http_peer.h"

namespace {

using kuvtest::PyServer;

// What one round trip leaves behind: the parsed response and, in request, the raw text the server
// received. If the connection fails, the fields keep their zero and empty defaults.
struct Exchange {
    int status = 0, protocol = 0, forceclose = 0;
    std::string body, request;
};

// One request to a python3 server that answers with reply (and then waits stall seconds),
// read within `tenths` tenths of a second.
Exchange exchange(const std::string &reply, double stall = 0, int tenths = 50,
                  http_request_t *req = nullptr, cookiejar_t *jar = nullptr) {
    // The directory is declared before the server that uses it, so it is destroyed after it.
    kuvtest::TestDir dir;
    PyServer peer(dir, reply, stall);
    Exchange e;
    FaxData *FD = kuvtest::connect_fd(peer.port());
    EXPECT_NE(FD, nullptr);
    // EXPECT_NE does not leave the function, and the ASSERT macros cannot be used where a value is
    // returned, so a failed connection needs this explicit exit.
    if (!FD) return e;
    http_request_t *own = nullptr;
    // A request passed in stays with the caller, who can inspect or free it later. Only the
    // default one is remembered in own and freed below; otherwise own stays null.
    if (!req) {
        own = req = http_request_create();
        vbuf_append(&req->host, "127.0.0.1");
        vbuf_append(&req->url, "/x");
    }
    EXPECT_GT(http_send_request(req, FD, 0, jar), 0);
    // The deadline starts once the request is sent, so it limits reading alone. The default of 50
    // tenths is five seconds.
    deadline_t d;
    deadline_init(tenths, &d);
    http_response_t *res = http_read_reqresponse(nullptr, FD, &d, jar);
    e.status = res->status;
    e.protocol = res->protocol;
    e.forceclose = res->forceclose;
    // The body is copied by its length, which keeps zero bytes intact, and before the response
    // that holds it is destroyed.
    e.body.assign(vbuf_tostring(&res->data), size_t(vbuf_length(&res->data)));
    http_response_destroy(res);
    http_request_free(own);
    fd_fb_release(FD);
    fd_free(FD);
    e.request = peer.finish();
    return e;
}

TEST(HttpClient, ResponseBodies) {
    struct Case {
        const char *name;
        std::string reply;
        double stall;
        int status;
        const char *body;
        int forceclose;
    } cases[] = {
        {"HTTP/1.0 without length reads no body", "HTTP/1.0 200 OK\r\n\r\nbody", 0, 200, "", 1},
        {"HTTP/1.1 without length reads to the close", "HTTP/1.1 200 OK\r\n\r\nbody", 0, 200,
         "body", 0},
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 0, 200, "hello", 0},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         1, 200, "hello", 0},
        {"two chunks and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\nX: "
         "y\r\n\r\n",
         2, 200, "hello", 0},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nbody", 0, 204, "", 0},
        // The final response after an interim one stays unread for the next read.
        {"100 has no body",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1, 100, "",
         0},
        {"Connection: close",
         "HTTP/1.1 500 Oops\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno", 0, 500, "no", 1},
        {"status line without version", "\r\nXYZ 302 Moved\r\nContent-Length: 0\r\n\r\n", 0, 302,
         "", 1},
        {"status line without blank", "HTTP/1.1\r\n\r\n", 0, -1, "", 0},
        {"closed before a status", "", 0, -2, "", 0},
        // The size-0 chunk comes, the final empty line never does: the read times out and
        // keeps what it has.
        {"stall after the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", 4, -1, "hello",
         0},
    };
    // Status -1 alone does not select the short deadline, since the status line without a blank
    // also yields -1 but has no stall. The stalled case gets 2 seconds against a stall of 4, so
    // the time-out comes before the server stops waiting; with 5 seconds it would not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the stalling peer meets the deadline; the others answer long before it.
        Exchange e = exchange(c.reply, c.stall, c.status == -1 && c.stall > 0 ? 20 : 50);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.body, c.body);
        EXPECT_EQ(e.forceclose, c.forceclose);
    }
}

TEST(HttpClient, ResponsesBeyondTheBoundsFail) {
    http_limits_t saved, l;
    http_limits_get(&saved);
    // Starting from the saved limits changes the body bound alone and leaves the header line bound
    // at its current value.
    l = saved;
    l.maxbody = 100;
    http_limits_set(&l);
    // Each reply goes just past one bound. Chunk sizes are hexadecimal: 65 is 101 bytes, one over
    // the limit of 100, while 40 is 64 bytes, so two such chunks fit singly but add up to 128. The
    // second has no data after its size line, so the sum must be refused from the announced size.
    struct Case {
        const char *name;
        std::string reply;
    } cases[] = {
        {"long status line",
         "HTTP/1.1 200 " + std::string(HTTP_MAXHEADERLINE_DEFAULT, 'x') + "\r\n\r\n"},
        {"long header line",
         "HTTP/1.1 200 OK\r\nX: " + std::string(HTTP_MAXHEADERLINE_DEFAULT, 'x') + "\r\n\r\n"},
        {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n"},
        {"long chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n"},
        {"chunks beyond the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
                                       std::string(64, 'a') + "\r\n40\r\n"},
        {"long body to the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'a')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e = exchange(c.reply, 0, 50);
        EXPECT_EQ(e.status, -3);
        // A refused response may keep the part read so far, such as the first 64-byte chunk, but
        // never more than the bound.
        EXPECT_LE(e.body.size(), 100u);
    }
    // The limits outlive this test, so they are put back for the tests that follow. The checks
    // above are EXPECTs, which do not return early and skip this.
    http_limits_set(&saved);
}

TEST(HttpClient, RequestAsWritten) {
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "gw.example");
    vbuf_append(&req->url, "/send?a=1");
    // The credentials are joined as u:p and encoded in Base64, which gives the dTpw expected
    // below.
    http_addauth_basic(&req->auth, "u", "p");
    vbuf_append(&req->request_headers, "X-Custom: 1\r\n");
    Exchange e = exchange("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 50, req);
    EXPECT_EQ(e.request,
              "GET /send?a=1 HTTP/1.1\r\nHost: gw.example\r\nAuthorization: Basic dTpw\r\n"
              "X-Custom: 1\r\n\r\n")
        << "no Content-Length for an empty body";

    // The second request sets what the first left at its defaults: the method, the protocol, where
    // 10 is written as HTTP/1.0, and a body. The 7 bytes of a=1&b=2 produce the Content-Length,
    // which the bodiless GET must not have.
    http_request_t *post = http_request_create();
    post->nmethod = HTTP_METHOD_POST;
    post->protocol = 10;
    post->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_append(&post->host, "h");
    vbuf_append(&post->url, "/p");
    vbuf_append(&post->data, "a=1&b=2");
    e = exchange("HTTP/1.0 200 OK\r\n\r\n", 0, 50, post);
    EXPECT_EQ(e.request,
              "POST /p HTTP/1.0\r\nHost: h\r\nContent-Length: 7\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=2");
    http_request_free(req);
    http_request_free(post);
}

TEST(HttpClient, BasicCredentialsStayOnOneLine) {
    vbuf_t auth;
    vbuf_init0(&auth);
    std::string user(60, 'u'), pass(60, 'p');
    http_addauth_basic(&auth, user.c_str(), pass.c_str());
    std::string line = vbuf_tostring(&auth);
    // User, colon and password make 121 bytes, or 164 Base64 characters. An encoder that folds
    // long output would put a line break inside the header, so the first one found must be the
    // closing pair.
    EXPECT_EQ(line.find("\r\n"), line.size() - 2);
    // A null password means no credentials at all, so the buffer must stay exactly as it was.
    http_addauth_basic(&auth, "u", nullptr);
    EXPECT_EQ(std::string(vbuf_tostring(&auth)), line) << "nothing without a password";
    vbuf_freeptr(&auth);
}

TEST(HttpClient, CookiesGoBackToTheServer) {
    // The jar is shared by both exchanges: the first fills it from the response, the second writes
    // its cookies into a new request.
    cookiejar_t *jar = cookiejar_create();
    Exchange e = exchange(
        "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Max-Age=60\r\nSet-Cookie2: v=1; Version=1\r\n"
        "Content-Length: 0\r\n\r\n",
        0, 50, nullptr, jar);
    EXPECT_EQ(cookiejar_count(jar), 2);
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, "");
    vbuf_append(&req->url, "/x");
    e = exchange("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 50, req, jar);
    // The cookie set through Set-Cookie2 goes back with its $Version in front, the plain one
    // without. Each has its own Cookie line and a quoted value.
    EXPECT_NE(e.request.find("Cookie: $Version=\"1\";v=\"1\"\r\n"), std::string::npos) << e.request;
    EXPECT_NE(e.request.find("Cookie: sid=\"abc\"\r\n"), std::string::npos) << e.request;
    http_request_free(req);
    cookiejar_free(jar);
}

// One header is accepted with a full line ending, a lone carriage return or none, and is always
// stored with exactly one CRLF. A break with more text behind it, even a bare line feed, gives -1
// and adds nothing.
TEST(HttpClient, HeadersOfAnEntryMustNotSplitTheRequest) {
    struct Case {
        const char *value;
        int rc;
        const char *added;
    } cases[] = {
        {"X-A: 1\r\n", 0, "X-A: 1\r\n"}, {"X-A: 1", 0, "X-A: 1\r\n"},
        {"X-A: 1\r\nX-B: 2", -1, ""},    {"X-A: 1\nHost: evil", -1, ""},
        {"X-A: 1\r", 0, "X-A: 1\r\n"},
    };
    // The capture starts before the loop so that it sees the messages logged by the refused
    // values.
    kuvtest::LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        QE *qe = qe_create();
        qe_option_add(qe, QRP_KEY_HTTP_HEADERS, c.value);
        http_request_t *req = http_request_create();
        EXPECT_EQ(http_request_add_qe_headers(req, qe), c.rc);
        EXPECT_EQ(std::string(vbuf_tostring(&req->request_headers)), c.added);
        http_request_free(req);
        qe_free(qe);
    }
    EXPECT_TRUE(log.contains("holds a line break inside a value, refused"));

    // A line break in the URL or the host refuses the whole request.
    http_request_t *req = http_request_create();
    // Written out unchanged, this URL would finish the request line early, add a header of its own
    // and begin a second GET on the same connection.
    vbuf_append(&req->url, "/x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /y");
    FaxData *FD = fd_create();
    EXPECT_EQ(http_send_request(req, FD, 0, nullptr), -1);
    fd_free(FD);
    http_request_free(req);
}

}  // namespace
