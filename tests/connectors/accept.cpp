// Accepting on an incoming connector: the global IP_DENY and IP_ALLOW lists refuse a peer
// with the PDU log's and the event log's rejection lines (error 10), the connector's ACCESS
// rules refuse a peer outside them unless IP_ALLOW or PERMIT_LOCALHOST lets it in, IPv6
// peers keep their whole address text, and an accepted session without a user store starts
// bound with its address recorded.
#include <string>

#include "connectors/threads_fixture.h"
#include "foundation/pbuf.h"
#include "services/ipaccess.h"

namespace {

using kuvtest::ThreadsTest;

class Accept : public ThreadsTest {};

struct RuleCase {
    const char *host;
    const char *deny, *allow;
    const char *extra;  // a further line the refusal writes, or ""
};

TEST_F(Accept, GlobalListsRefuseWithErrorTen) {
    const RuleCase cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", ""},  // denied beats allowed
        {"127.0.0.1", "", "10.0.0.1",
         "IP_ALLOWED is set, but remote address 127.0.0.1 is not covered"},
        {"::1", "::1", "", ""},
        {"127.0.0.1", "10.0.0.0/8 127.0.0.0/30", "", ""},  // a prefix of IP_DENY
    };
    for (const RuleCase &rc : cases) {
        SCOPED_TRACE(rc.host);
        connector_t *in = listening(rc.host[0] == ':' ? "IN6" : "IN", rc.host);
        ipaccess_configure(rc.deny, rc.allow, 0, 0);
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
    ipaccess_configure(nullptr, "::1", 0, 0);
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

TEST_F(Accept, ConnectorAccessRulesDecideAfterTheGlobalLists) {
    struct Case {
        const char *host, *access;
        bool permit_localhost;
        const char *allow;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", "10.0.0.0/8", false, "", false},
        {"127.0.0.1", "127.0.0.0/24", false, "", true},
        {"127.0.0.1", "10.1.2.3 127.0.0.7/29", false, "", true},  // blank-separated rules
        {"127.0.0.1", "127.0.0.9/31", false, "", false},          // prefix bits that differ
        {"127.0.0.1", "10.0.0.1", true, "", true},                // PERMIT_LOCALHOST
        {"127.0.0.1", "10.0.0.1", false, "127.0.0.1", true},      // IP_ALLOW first
        {"::1", "127.0.0.1", false, "", false},                   // another family
        {"::1", "::/0", false, "", true},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.host) + " " + k.access);
        std::string name = "A" + std::to_string(n++);
        connector_t *in = listening(name.c_str(), k.host);
        pbuf_t *texts = pbuf_create(1, 1, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
        pbuf_append(texts, vbuf_createbuf(k.access));
        ipaccess_parse_vbufs(texts, &in->aah);
        pbuf_free(texts);
        ipaccess_configure(nullptr, k.allow, k.permit_localhost, 0);
        start();
        int fd = dial(k.host, port_of(in));
        ASSERT_GE(fd, 0);
        if (k.accepted) {
            EXPECT_TRUE(eventually([&] {
                connectorchild_t *cc = instance(in);
                return cc && cc_getstate(cc) == ZOTTHREADSTATE_BOUND;
            }));
        } else {
            EXPECT_TRUE(closed_by_gateway(fd));
            std::string want = "(" + name + ",0) Connection from " + k.host + " rejected.";
            EXPECT_TRUE(eventually([&] { return log.contains(want); })) << want;
        }
        close(fd);
        stop();
        pbuf_free(in->aah);
        in->aah = nullptr;
        log.clear();
    }
}

}  // namespace
