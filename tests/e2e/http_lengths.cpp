// A request whose Content-Length fields disagree, through the real daemon: which one ends the
// body would be the reader's choice, and a proxy on the way that takes the other one would
// see a second request where kuvd sees a body. It is refused with 400 and its connection
// closed, nothing of it received; the same length given twice is one length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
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

}  // namespace
