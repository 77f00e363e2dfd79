// Sessions that kuvd ends itself, through the real daemon: a PDU that stops halfway, a PDU
// whose length cannot be, an HTTP request body that does not come. The connector's log says
// that kuvd closed the session and why, not that the peer did; a session the peer ends is
// still logged as the peer's doing. An HTTP request whose body stopped short is answered and
// its connection closed: what follows would be the body's rest read as a request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/smppraw.h"  // be32

namespace {

using Clock = std::chrono::steady_clock;

// The DISCONNECT event lines of a connector's log.
std::string disconnects(const std::string &log) {
    std::string out;
    size_t at = 0;
    while ((at = log.find(" DISCONNECT ", at)) != std::string::npos) {
        size_t start = log.rfind('\n', at);
        size_t end = log.find('\n', at);
        out += log.substr(start == std::string::npos ? 0 : start + 1,
                          end == std::string::npos ? std::string::npos : end - start);
        at = end == std::string::npos ? log.size() : end;
    }
    return out;
}

TEST(ClosedByKuvd, ASessionKuvdEndsIsLoggedSayingSoAndWhy) {
    int smsc_port = kuvtest::free_port(), web_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(0x68000000 | ((getpid() & 0xffff) << 8), smsc_port,
                            "alice secret ROUTE=out\n",
                            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                                std::to_string(web_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    // Watched rather than connected to: a probe's session would be one more in the logs.
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_listening(web_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    using kuvtest::be32;
    const struct {
        const char *what;
        bool http;
        std::string bytes;
        const char *reason;  // how the connector's log ends the session
    } rows[] = {
        {"a header that stops halfway", false, be32(32) + be32(2),
         "closed by kuvd: a PDU header stopped halfway"},
        {"a body that does not come", false, be32(116) + be32(2) + be32(0) + be32(1) + "0123456789",
         "closed by kuvd: a PDU body did not arrive in time"},
        {"a length shorter than a header", false, be32(8) + be32(2) + be32(0) + be32(1),
         "closed by kuvd: a PDU length shorter than its header"},
        {"a request body that does not come", true,
         "POST /bin/send HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n"
         "USERNAME=alice&PASSWORD=secret&DESTADDR=4911&MESSAGE=hel",
         "closed by kuvd: the request body did not arrive in time"},
        {"the peer's own close", false, "", "peer closed the connection"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string file = r.http ? "log/connector.web" : "log/connector.in";
        size_t before = disconnects(kuvd.dir().read(file)).size();
        int fd = kuvtest::dial_loopback(r.http ? web_port : kuvd.in_port());
        ASSERT_GE(fd, 0);
        if (!r.http) {
            // A bound session: a connection that has not logged in yet waits for a whole first
            // PDU before any instance reads it.
            std::string body = kuvtest::bind_body("alice", "secret", 0x34);
            std::string bind =
                be32(16 + uint32_t(body.size())) + be32(9) + be32(0) + be32(1) + body;
            ASSERT_EQ(write(fd, bind.data(), bind.size()), ssize_t(bind.size()));
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            char head[16];
            ASSERT_EQ(read(fd, head, sizeof head), 16);
            ASSERT_EQ(kuvtest::get32(std::string(head, 16), 8), 0u);
            char rest[256];
            (void)!read(fd, rest, kuvtest::get32(std::string(head, 16), 0) - 16);
        }
        const bool peer = r.bytes.empty();
        std::string got;
        if (peer) {
            close(fd);
        } else {
            ASSERT_EQ(write(fd, r.bytes.data(), r.bytes.size()), ssize_t(r.bytes.size()));
            EXPECT_TRUE(kuvtest::read_until_closed(fd, 20000, &got)) << got;
            close(fd);
        }
        if (r.http) {
            EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        }
        // The session's end is logged once its instance has cleaned up after it.
        const std::string want = std::string("(info=\"0 ") + r.reason + ", ";
        std::string ends;
        auto end = Clock::now() + std::chrono::seconds(10);
        do {
            ends = disconnects(kuvd.dir().read(file)).substr(before);
            if (ends.find(want) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < end);
        EXPECT_NE(ends.find(want), std::string::npos) << ends;
        if (!peer) {
            EXPECT_EQ(ends.find("peer closed"), std::string::npos) << ends;
        }
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(ClosedByKuvd, AUcpFrameOfAMegabyteIsLoggedAsClosedByKuvd) {
    int smsc_port = kuvtest::free_port(), ucp_port = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(0x68000000 | ((getpid() & 0xffff) << 8) | 1, smsc_port,
                            "alice secret ROUTE=out\n",
                            "CONNECTOR ucp <\nTYPE=INCOMING\nPROTOCOL=UCP\nADDRESS=127.0.0.1:" +
                                std::to_string(ucp_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_listening(ucp_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    int fd = kuvtest::dial_loopback(ucp_port);
    ASSERT_GE(fd, 0);
    // Its header says 99999 bytes, more than a UCP frame may have; a megabyte follows.
    const std::string frame =
        "\x02"
        "01/99999/O/51/" +
        std::string(1 << 20, '1') + "\x03";
    (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    std::string got;
    kuvtest::read_until_closed(fd, 20000, &got);
    close(fd);
    const std::string want = "(info=\"0 closed by kuvd: a UCP frame length out of bounds, ";
    std::string ends;
    auto end = Clock::now() + std::chrono::seconds(10);
    do {
        ends = disconnects(kuvd.dir().read("log/connector.ucp"));
        if (ends.find(want) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < end);
    EXPECT_NE(ends.find(want), std::string::npos) << ends;
    EXPECT_EQ(ends.find("peer closed"), std::string::npos) << ends;
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
