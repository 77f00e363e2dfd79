// Connections that never log in, against the real daemon: each is closed once the login bound
// (LOGINTIMEOUT, a few seconds) has passed, whether it speaks SMPP, QRP, HTTP or SMTP; one
// address has at most twice a connector's instances waiting to log in; and a flood of
// silent connections from one address keeps a client from another waiting no longer than the
// bound, with one WARNING saying that every instance was busy while connections waited.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/smppraw.h"

namespace {

using kuvtest::free_port;
using Clock = std::chrono::steady_clock;

// The bound a connector has when LOGINTIMEOUT is not set.
constexpr int kBound = 5;

// A TCP connection to the daemon from the local address given; -1 when refused.
int dial(int port, const char *local = "127.0.0.1") {
    return kuvtest::dial_from(port, local);
}

// Whether the daemon closed the connection before the deadline (whatever it sent first, a
// greeting say, is read and dropped).
bool closed_by(int fd, Clock::time_point deadline) {
    char buf[512];
    while (Clock::now() < deadline) {
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
    }
    return false;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The stand's incoming connector with n instances instead of its four.
void set_instances(kuvtest::KuvdStand &kuvd, int n) {
    std::string cfg = kuvd.dir().read("server.cfg");
    size_t at = cfg.find("INSTANCES=4\n");
    ASSERT_NE(at, std::string::npos);
    cfg.replace(at, 12, "INSTANCES=" + std::to_string(n) + "\n");
    kuvd.dir().write("server.cfg", cfg);
}

int stand_key() {
    static int n = 0;
    return 0x6a000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

TEST(SilentClients, EveryProtocolClosesAConnectionThatDoesNotLogInWithinTheBound) {
    const char *protocols[] = {"SMPP", "QRP", "HTTP", "SMTP"};
    std::vector<int> ports;
    std::string sections;
    for (const char *p : protocols) {
        ports.push_back(free_port());
        sections +=
            kuvtest::incoming_section(std::string("s") + p, p, ports.back(), 4, "IDLETIMEOUT=60\n");
    }
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", sections);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int port : ports)
        for (int t = 0; t < 200 && !kuvtest::port_open(port); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Two silent connections each, from addresses of their own: the share of one address is
    // not what this test is about.
    std::vector<int> fds;
    for (int port : ports)
        for (const char *from : {"127.0.0.2", "127.0.0.3"}) fds.push_back(dial(port, from));
    auto deadline = Clock::now() + std::chrono::seconds(kBound + 10);
    for (size_t i = 0; i < fds.size(); i++) {
        SCOPED_TRACE(protocols[i / 2]);
        ASSERT_GE(fds[i], 0);
        EXPECT_TRUE(closed_by(fds[i], deadline));
        close(fds[i]);
    }
    const std::string line = "no login within " + std::to_string(kBound) + " seconds";
    for (const char *p : protocols) {
        const std::string file = std::string("log/connector.s") + p;
        std::string log;
        auto end = Clock::now() + std::chrono::seconds(10);
        while ((log = kuvd.dir().read(file)).find(line) == std::string::npos && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(log.find(line), std::string::npos) << p << ":\n" << log;
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(SilentClients, ThirtySilentConnectionsKeepANewClientWaitingNoLongerThanTheBound) {
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", "",
                            "IDLETIMEOUT=60\n");
    ASSERT_NO_FATAL_FAILURE(set_instances(kuvd, 10));
    // The stand's own start probe would be a connection of its own: watch the port instead.
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    std::vector<int> silent;
    for (int i = 0; i < 30; i++) {
        int fd = dial(kuvd.in_port());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // Connections wait for their login without taking an instance, twice as many from one
    // address as there are instances: the connections beyond that are closed at once, and
    // every instance stays free for those that log in.
    auto soon = Clock::now() + std::chrono::seconds(kBound - 1);
    int closed_early = 0;
    while (closed_early < 10 && Clock::now() < soon) {
        closed_early = 0;
        for (int fd : silent) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_PEEK) == 0) closed_early++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(closed_early, 10) << kuvd.dir().read("log/connector.in");

    // A client from another address binds within the bound.
    int fd = dial(kuvd.in_port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    std::string bind =
        kuvtest::be32(16 + uint32_t(kuvtest::bind_body("alice", "secret", 0x34).size())) +
        kuvtest::be32(0x00000009) + kuvtest::be32(0) + kuvtest::be32(1) +
        kuvtest::bind_body("alice", "secret", 0x34);
    ASSERT_EQ(write(fd, bind.data(), bind.size()), ssize_t(bind.size()));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kBound * 1000), 1) << "no bind answer within the bound";
    char head[16];
    EXPECT_EQ(read(fd, head, sizeof head), 16);
    EXPECT_EQ(kuvtest::get32(std::string(head, 16), 8), 0u);
    close(fd);
    for (int s : silent) close(s);
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(SilentClients, EveryInstanceBusyWhileConnectionsWaitIsOneWarning) {
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", "",
                            "IDLETIMEOUT=60\n");
    ASSERT_NO_FATAL_FAILURE(set_instances(kuvd, 2));
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    // Two bound sessions hold both instances; the connections after them wait.
    std::vector<std::unique_ptr<kuvtest::RawClient>> bound;
    for (int i = 0; i < 2; i++) {
        bound.push_back(std::make_unique<kuvtest::RawClient>(kuvd.in_port()));
        ASSERT_TRUE(bound.back()->send(0x00000009, 1, kuvtest::bind_body("alice", "secret", 0x34)));
        kuvtest::Pdu p;
        ASSERT_TRUE(bound.back()->read(p, 10000));
        ASSERT_EQ(p.status, 0u);
    }
    std::vector<int> waiting;
    for (int i = 0; i < 3; i++) waiting.push_back(dial(kuvd.in_port(), "127.0.0.3"));
    const std::string warning = "every one of its 2 instances is busy";
    std::string log;
    auto end = Clock::now() + std::chrono::seconds(20);
    while ((log = kuvd.dir().read("log/connector.in")).find(warning) == std::string::npos &&
           Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(log.find(warning + ", 3 connections wait"), std::string::npos) << log;
    // The connections keep waiting a while: the warning is not repeated meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count_of(kuvd.dir().read("log/connector.in"), warning), 1u);
    for (int fd : waiting) close(fd);
    bound.clear();
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
