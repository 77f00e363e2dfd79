// Connectors of a protocol that has no driver yet, as a user meets them: kuvd starts with
// them, says in each one's log that it exchanges no messages, and an incoming one closes every
// connection it accepts without answering.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "e2e/kuvd_stand.h"

namespace {

// Connects to port and sends a request; true when the daemon closes the connection without a
// byte of answer (within 15 s).
bool closed_unanswered(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool closed = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        (void)!write(fd, request, sizeof request - 1);
        pollfd p{fd, POLLIN, 0};
        char byte;
        // The request left unread makes the close a reset.
        if (poll(&p, 1, 15000) == 1) {
            ssize_t n = read(fd, &byte, 1);
            closed = n == 0 || (n < 0 && errno == ECONNRESET);
        }
    }
    close(fd);
    return closed;
}

TEST(NoDriver, ConnectorsAreCreatedButExchangeNothing) {
    int key = 0x6f000000 | ((getpid() & 0xffff) << 8);
    int mailport = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(key, kuvtest::free_port(), "alice secret ROUTE=out\n",
                            "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=1\n"
                            "ADDRESS=127.0.0.1:" +
                                std::to_string(mailport) +
                                "\n>\n"
                                "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                "ADDRESS=127.0.0.1:" +
                                std::to_string(kuvtest::free_port()) + "\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    bool listening = false;
    for (int i = 0; i < 500 && !listening; i++) {
        listening = kuvtest::port_open(mailport);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(listening);
    EXPECT_TRUE(closed_unanswered(mailport));
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/general");
    EXPECT_NE(log.find("connector web: HTTP has no driver yet, the connector exchanges no messages"),
              std::string::npos)
        << log;
}

}  // namespace
