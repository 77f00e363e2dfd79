// Accepting on an incoming connector: the global IP_DENY and IP_ALLOW lists refuse a peer
// with the PDU log's and the event log's rejection lines (error 10), IPv6 peers keep their
// whole address text, and an accepted session without a user store starts bound with its
// address recorded.
#include <string>

#include "connectors/threads_fixture.h"

namespace {

using kuvtest::ThreadsTest;

class Accept : public ThreadsTest {};

struct RuleCase {
    const char *host;
    std::vector<std::string> deny, allow;
    const char *extra;  // a further line the refusal writes, or ""
};

TEST_F(Accept, GlobalListsRefuseWithErrorTen) {
    const RuleCase cases[] = {
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.1"}, ""},  // denied beats allowed
        {"127.0.0.1",
         {},
         {"10.0.0.1"},
         "IP_ALLOWED is set, but remote address 127.0.0.1 is not covered"},
        {"::1", {"::1"}, {}, ""},
    };
    for (const RuleCase &rc : cases) {
        SCOPED_TRACE(rc.host);
        connector_t *in = listening(rc.host[0] == ':' ? "IN6" : "IN", rc.host);
        kuvtest::ipaccess_set(rc.deny, rc.allow);
        start();
        int port = port_of(in);
        ASSERT_GT(port, 0);
        int fd = dial(rc.host, port);
        ASSERT_GE(fd, 0);
        std::string peer =
            std::string(rc.host[0] == ':' ? "[::1]" : rc.host) + ":" + local_port(fd);
        EXPECT_TRUE(closed_by_gateway(fd));
        close(fd);
        std::string want = "Incoming connection from " + peer + " rejected with QRP error 10";
        EXPECT_TRUE(eventually([&] { return log.contains(want); })) << want;
        std::string event = std::string("(0) CONNECT ERR (info=\"10 ") + rc.host + "\")";
        // The event line follows the rejection line from the same thread a moment later.
        EXPECT_TRUE(eventually([&] { return log.contains(event); })) << event;
        if (*rc.extra) {
            EXPECT_TRUE(log.contains(rc.extra));
        }
        stop();
        log.clear();
    }
}

TEST_F(Accept, AllowedPeerIsBoundWithItsWholeAddress) {
    // A peer in IP_ALLOW passes; an IPv6 address longer than an IPv4 text stays whole.
    connector_t *in = listening("IN6", "::1");
    kuvtest::ipaccess_set({}, {"::1"});
    start();
    int fd = dial("::1", port_of(in));
    ASSERT_GE(fd, 0);
    connectorchild_t *cc = nullptr;
    EXPECT_TRUE(eventually([&] {
        cc = instance(in);
        return cc && cc_getstate(cc) == ZOTTHREADSTATE_BOUND;
    }));
    ASSERT_NE(cc, nullptr);
    EXPECT_STREQ(cc->remoteip, "::1");
    EXPECT_EQ(cc->remoteport, local_port(fd));
    EXPECT_TRUE(log.contains("remote address ::1 is globally allowed"));
    EXPECT_TRUE(log.contains("(0) CONNECT OK (info=\"0 ::1\")"));
    close(fd);
    stop();
}

}  // namespace
