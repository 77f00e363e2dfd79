// How the real daemon finds where a request body ends. Content-Length fields that disagree,
// or a Transfer-Encoding beside a Content-Length, would leave the body's end to whichever one
// a reader takes: a proxy on the way that takes the other one would see a second request
// where kuvd sees a body. Differing lengths are refused with 400; transfer codings are read
// as a list without regard to case, a coding kuvd does not know is answered 501, and a
// request with both fields is read by its chunks and its connection closed after the answer.
// A body refused beyond the limit gives its memory back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/fuzzcase.h"
#include "support/ports.h"

namespace {

// Sends a request on a connection of its own; what came back until the daemon closed the
// connection, or "<open>" after it when it stayed open for 3 s.
std::string ask(int port, const std::string &request) {
    int fd = kuvtest::dial_loopback(port);
    if (fd < 0) return "";
    std::string got;
    if (write(fd, request.data(), request.size()) == ssize_t(request.size()) &&
        !kuvtest::read_until_closed(fd, 3000, &got))
        got += "<open>";
    close(fd);
    return got;
}

size_t count(const std::string &s, const std::string &part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

// kuvd with an incoming HTTP connector "web" (PDU log on) for the account alice.
struct WebStand {
    int web_port = kuvtest::free_port();
    std::unique_ptr<kuvtest::KuvdStand> kuvd;
    explicit WebStand(int key_byte, const std::string &general = "") {
        kuvd = std::make_unique<kuvtest::KuvdStand>(
            0x67000000 | ((getpid() & 0xffff) << 8) | key_byte, kuvtest::free_port(),
            "alice secret ROUTE=out\n",
            general + "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(web_port) + "\nINSTANCES=4\nUSERS=users.txt\nLOGPDU=1\n>\n");
    }
    bool start() {
        if (!kuvd->start()) return false;
        for (int t = 0; t < 200 && !kuvtest::port_open(web_port); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return kuvtest::port_open(web_port);
    }
};

// A chunked body of one chunk.
std::string one_chunk(const std::string &data) {
    char hex[16];
    snprintf(hex, sizeof hex, "%zx", data.size());
    return hex + std::string("\r\n") + data + "\r\n0\r\n\r\n";
}

TEST(HttpLengths, DifferentContentLengthFieldsAreRefusedWith400AndTheSameOneTwiceIsOne) {
    int smsc_port = kuvtest::free_port(), web_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(0x67000000 | ((getpid() & 0xffff) << 8), smsc_port,
                            "alice secret ROUTE=out\n",
                            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                                std::to_string(web_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(web_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    const std::string body = "USERNAME=alice&PASSWORD=secret&DESTADDR=4911&MESSAGE=hi";
    const std::string n = std::to_string(body.size());
    auto post = [&](const std::string &lengths) {
        return "POST /bin/send HTTP/1.1\r\nHost: h\r\n" + lengths + "\r\n" + body;
    };
    for (const std::string &lengths :
         {"Content-Length: 5\r\nContent-Length: " + n + "\r\n",
          "Content-Length: " + n + "\r\nContent-Length: 5\r\n",
          "Content-Length: " + n + "\r\nX-A: b\r\ncontent-length: 0\r\n"}) {
        SCOPED_TRACE(lengths);
        std::string got = ask(web_port, post(lengths));
        EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
        EXPECT_EQ(got.find("<open>"), std::string::npos) << got;
    }
    EXPECT_EQ(kuvd.dir().read("log/connector.web").find(" RECEIVE "), std::string::npos)
        << kuvd.dir().read("log/connector.web");
    std::string once = ask(web_port, post("Content-Length: " + n + "\r\nContent-Length: " + n +
                                          "\r\nConnection: close\r\n"));
    EXPECT_EQ(once.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << once;
    EXPECT_EQ(kuvd.stop(), 0);
}

// Each spelling of Transfer-Encoding in two requests. The first has no Content-Length: a
// chunked one is decoded (its message accepted, the connection kept), any other is refused
// and closed. The second hides a request in its chunk where a reader by its Content-Length
// would take it as the next one: whatever the spelling, one answer comes, the connection
// closes after it, and the hidden request never runs.
TEST(HttpLengths, TransferCodingsAreAListWithoutCaseAndTheOtherLengthNeverSmugglesARequest) {
    WebStand web(1);
    ASSERT_TRUE(web.start()) << web.kuvd->dir().read("kuvd.out");
    struct Case {
        const char *fields;  // the Transfer-Encoding field lines
        const char *status;  // the answer to the request without Content-Length
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK\r\n"},
        {"Transfer-Encoding: Chunked\r\n", "HTTP/1.1 200 OK\r\n"},
        {"Transfer-Encoding: CHUNKED\r\n", "HTTP/1.1 200 OK\r\n"},
        {"Transfer-Encoding: chunked \r\n", "HTTP/1.1 200 OK\r\n"},
        {"Transfer-Encoding: , chunked\r\n", "HTTP/1.1 200 OK\r\n"},
        {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 "},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 "},
        {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 "},
        {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400 "},
        {"Transfer-Encoding: \r\n", "HTTP/1.1 400 "},
    };
    const std::string form = "USERNAME=alice&PASSWORD=secret&DESTADDR=4911&MESSAGE=te";
    const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string after = "GET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    int accepted = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        std::string head = "POST /bin/send HTTP/1.1\r\nHost: h\r\n" + std::string(c.fields);
        // Decoded, the body is the form and the request after it is read as one: 404.
        std::string got = ask(web.web_port, head + "\r\n" + one_chunk(form) + after);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        bool decoded = std::string(c.status) == "HTTP/1.1 200 OK\r\n";
        accepted += decoded;
        EXPECT_EQ(count(got, "HTTP/1.1 "), decoded ? 2u : 1u) << got;
        if (decoded) {
            EXPECT_NE(got.find("\n0\nOK\r\n"), std::string::npos) << got;
        }
        EXPECT_EQ(got.find("<open>"), std::string::npos) << got;

        // A reader by length takes the chunk's size line as the body, the chunk as the next
        // request.
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", hidden.size());
        got = ask(web.web_port, head + "Content-Length: " + std::to_string(strlen(size)) +
                                    "\r\n\r\n" + size + hidden + "\r\n0\r\n\r\n" + hidden);
        EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got;
        EXPECT_EQ(got.find("<open>"), std::string::npos) << got;
    }
    // The request the fuzz corpus keeps: a Chunked beside a length, hiding a GET.
    std::string got =
        ask(web.web_port, kuvtest::fuzz_case("http_request", "transfer_encoding_beside_length"));
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_EQ(got.find("<open>"), std::string::npos) << got;
    EXPECT_EQ(web.kuvd->stop(), 0);
    std::string pdu = web.kuvd->dir().read("log/pdu.web");
    EXPECT_EQ(count(pdu, "PATH:/after"), size_t(accepted)) << pdu;
    EXPECT_EQ(pdu.find("PATH:/hidden"), std::string::npos) << pdu;
    EXPECT_EQ(pdu.find("PATH:/smuggled"), std::string::npos) << pdu;
    EXPECT_EQ(pdu.find("PATH:/nothing"), std::string::npos) << pdu;
}


long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A chunked body that goes on beyond HTTP_MAXBODY is refused; what it took is given back.
// Four at once, on four instances, each sending small chunks until kuvd closes on it:
// afterwards the daemon holds about what it held before, not a body's worth for each. (A body
// kept in the allocator's blocks would show in a sanitizer build as well: its allocator holds
// freed blocks back for a while.)
TEST(HttpLengths, RefusedChunkedBodiesGiveTheirMemoryBack) {
    // A limit of 4 MiB: each body comes well within the daemon's time for a body.
    WebStand web(2, "HTTP_MAXBODY=4194304\n");
    ASSERT_TRUE(web.start()) << web.kuvd->dir().read("kuvd.out");
    // Each from an address of its own: connections from one address that have not logged in
    // yet are admitted only a few at a time.
    auto refused_body = [&](int n) {
        int fd = kuvtest::dial_from(web.web_port, ("127.0.0." + std::to_string(2 + n)).c_str());
        if (fd < 0) return std::string();
        std::string head =
            "POST /bin/send HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
        // Up to 6 MiB, well beyond the limit; kuvd stops reading there.
        for (int i = 0; ok && i < 96; i++)
            ok = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == ssize_t(chunk.size());
        std::string got;
        kuvtest::read_until_closed(fd, 20000, &got);
        close(fd);
        return got;
    };
    std::string small = "USERNAME=alice&PASSWORD=secret&DESTADDR=4911&MESSAGE=hi";
    for (int i = 0; i < 4; i++)
        ask(web.web_port,
            "POST /bin/send HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
                one_chunk(small));
    // The daemon has served requests before the count starts.
    long before = rss_kib(web.kuvd->pid());
    std::string got[4];
    std::vector<std::thread> peers;
    for (int i = 0; i < 4; i++) peers.emplace_back([&, i] { got[i] = refused_body(i); });
    for (auto &t : peers) t.join();
    std::string replies;
    for (const std::string &g : got) replies += "\n" + g.substr(0, 40);
    long after = rss_kib(web.kuvd->pid());
    ASSERT_GT(before, 0);
    // Four bodies held at the limit are 16 MiB; the bound leaves room for what the four
    // sessions and their log lines take.
    EXPECT_LT(after - before, 8 * 1024)
        << "RSS " << before << " kB before, " << after << " kB after";
    EXPECT_EQ(web.kuvd->stop(), 0);
    std::string log = web.kuvd->dir().read("log/connector.web");
    EXPECT_EQ(count(log, "chunked request body beyond the limit"), 4u) << log << replies;
}

}  // namespace
