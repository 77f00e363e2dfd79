// Instance and reader threads of running connectors: a session's reader ends when its peer
// closes and the session with it; a stop ends every thread without leftovers; the hold
// switch logs its two lines once each; the stop tests answer as the instance's number, its
// work in flight and its connector's direction say; the interruptible read collects a known
// length across pieces and reports a closed peer.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector.h"
#include "connectors/threads_fixture.h"
#include "support/webmail_standin.h"

namespace {

using kuvtest::ThreadsTest;

class Threads : public ThreadsTest {};

TEST_F(Threads, ClosingPeerEndsReaderAndSession) {
    connector_t *in = listening("IN");
    start();
    int fd = dial("127.0.0.1", port_of(in));
    ASSERT_GE(fd, 0);
    connectorchild_t *cc = nullptr;
    ASSERT_TRUE(eventually([&] {
        cc = instance(in);
        return cc && cc_getreaderstate(cc) == ZOTTHREADSTATE_CONNECTED;
    }));
    close(fd);
    EXPECT_TRUE(eventually([&] { return cc_getreaderstate(cc) == ZOTTHREADSTATE_DEAD; }));
    EXPECT_TRUE(eventually([&] { return !connector_isconnected(cc); }));
    EXPECT_TRUE(log.contains("connector_reader: (IN,0) terminating, final states"));
    // The instance listens again: a second client is served.
    int fd2 = dial("127.0.0.1", port_of(in));
    ASSERT_GE(fd2, 0);
    EXPECT_TRUE(eventually([&] { return cc_getreaderstate(cc) == ZOTTHREADSTATE_CONNECTED; }));
    close(fd2);
}

TEST_F(Threads, StopEndsEveryThreadWithoutLeftovers) {
    connector_t *a = listening("A", "127.0.0.1", 3);
    listening("B");
    start();
    int fd = dial("127.0.0.1", port_of(a));
    ASSERT_GE(fd, 0);
    // Any of the three instances may be the one listening when the client comes.
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 3; i++) {
            connectorchild_t *cc = instance(a, i);
            if (cc && cc_getreaderstate(cc) == ZOTTHREADSTATE_CONNECTED) return true;
        }
        return false;
    }));
    stop();
    close(fd);
    EXPECT_FALSE(log.contains("Leftover threads"));
    EXPECT_EQ(pbuf_size(zotthread_table), 0);
    EXPECT_EQ(a->current_instances, 0);
    EXPECT_EQ(pbuf_size(a->deathrow), 3);
    EXPECT_EQ(connector_clear_leftovers(), 0);
}

// The stop returns only once every instance thread has ended and is joined, those that never
// served a client (waiting for one in their listening poll) as well as the busy one.
TEST_F(Threads, StopReturnsOnceEveryInstanceThreadHasEnded) {
    connector_t *a = listening("A", "127.0.0.1", 3);
    start();
    int fd = dial("127.0.0.1", port_of(a));
    ASSERT_GE(fd, 0);
    std::vector<connectorchild_t *> all;
    ASSERT_TRUE(eventually([&] {
        all.clear();
        for (int i = 0; i < 3; i++)
            if (connectorchild_t *cc = instance(a, i)) all.push_back(cc);
        return all.size() == 3;
    }));
    connector_shutdown();
    started = false;
    for (connectorchild_t *cc : all)
        EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_DEAD) << cc->instance;
    EXPECT_EQ(pbuf_size(zotthread_table), 0);
    EXPECT_FALSE(log.contains("Leftover threads"));
    close(fd);
}

TEST_F(Threads, IdleTimeoutEndsSilentSession) {
    connector_t *in = listening("IN");
    in->idletimeout = 2;
    start();
    int fd = dial("127.0.0.1", port_of(in));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually(
        [&] { return log.contains("(IN,0) timed out with idletimeout 2, has been 2 seconds"); },
        6000));
    connectorchild_t *cc = instance(in);
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(eventually([&] { return cc_getreaderstate(cc) == ZOTTHREADSTATE_DEAD; }));
    close(fd);
}

TEST_F(Threads, HoldAndReleaseLogOnce) {
    connector_t *c = make("smsc");
    connector_hold(nullptr, c, 1);
    connector_hold(nullptr, c, 1);
    EXPECT_TRUE(connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD);
    connector_hold(nullptr, c, 0);
    connector_hold(nullptr, c, 0);
    EXPECT_FALSE(connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD);
    int on = 0, off = 0;
    for (const std::string &m : log.messages()) {
        on += m.find("now on hold: smsc") != std::string::npos;
        off += m.find("no longer on hold: smsc") != std::string::npos;
    }
    EXPECT_EQ(on, 1);
    EXPECT_EQ(off, 1);
}

TEST_F(Threads, EarlyExitByNumberWorkAndDirection) {
    struct Case {
        int type, instance, instances, isidle, waiting, quiet;
        int want;
    } cases[] = {
        // type                     no. of  idle wait quiet  exit
        {CONNECTOR_TYPE_OUTGOING, 0, 1, 1, 0, 0, 0},  // an outgoing idle instance stays
        {CONNECTOR_TYPE_INCOMING, 0, 1, 1, 0, 0, 1},  // an incoming one ends its service
        {CONNECTOR_TYPE_INCOMING, 0, 1, 1, 2, 0, 0},  // ... unless work is in flight
        {CONNECTOR_TYPE_OUTGOING, 2, 1, 1, 0, 0, 1},  // above INSTANCES and idle
        {CONNECTOR_TYPE_OUTGOING, 2, 1, 0, 0, 0, 0},  // above INSTANCES, busy, recent
        {CONNECTOR_TYPE_OUTGOING, 2, 1, 0, 0, 6, 1},  // ... quiet for more than 5 s
        {CONNECTOR_TYPE_OUTGOING, 2, 1, 0, 1, 6, 0},  // ... but still waiting for an answer
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << "/" << k.instance << "/" << k.isidle << "/"
                                        << k.waiting << "/" << k.quiet);
        connector_t *c = make("x", k.type);
        c->instances = k.instances;
        connectorchild_t *cc = connectorchild_create(c, k.instance);
        cc_setreaderstate(cc, ZOTTHREADSTATE_CONNECTED);
        connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
        ct_update(ct);
        ct->opssent = k.waiting;
        cc->lastop = ct->now.monotonic.tv_sec - k.quiet;
        EXPECT_EQ(ct_early_exit(ct, k.isidle), k.want);
        cc_setflags(cc, CC_FLAG_TERMINATE);
        ct_update(ct);
        EXPECT_EQ(ct_early_exit(ct, 0), 1);
        EXPECT_EQ(connector_early_exit(cc, 0), 1);
        connectorthread_free(ct);
        connectorchild_destroy(cc);
    }
}

TEST_F(Threads, InterruptableReadCollectsAndSeesClose) {
    connector_t *c = make("r", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = child(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cc_new_connection(cc, sv[0]);
    std::thread writer([&] {
        (void)!write(sv[1], "abc", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)!write(sv[1], "defg", 4);
    });
    vbuf_t buf;
    vbuf_init0(&buf);
    deadline_t d;
    deadline_init(10, &d);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 6, &d), 0);
    writer.join();
    EXPECT_EQ(std::string(buf.ptr, buf.len), "abcdef");
    // Fewer bytes than asked before the deadline: the count still missing.
    vbuf_init(&buf);
    deadline_init(2, &d);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 3, &d), 2);
    EXPECT_EQ(std::string(buf.ptr, buf.len), "g");
    close(sv[1]);
    deadline_init(10, &d);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 3, &d), -2);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 0, &d), 0);
    vbuf_freeptr(&buf);
}

TEST_F(Threads, OtherProtocolsAreHandedToTheirOwnLoops) {
    kuvtest::webmail_reset();
    struct Server {
        protocol_t protocol;
        const char *served_by;
    } servers[] = {
        {PROTOCOL_HTTP, "http_server"}, {PROTOCOL_MM7, "http_server"}, {PROTOCOL_QRP, nullptr}};
    std::vector<connector_t *> in;
    for (const Server &s : servers) {
        connector_t *c = listening(("S" + std::to_string(in.size())).c_str());
        c->protocol = s.protocol;
        in.push_back(c);
    }
    connector_t *gsm = make("G", CONNECTOR_TYPE_OUTGOING, PROTOCOL_GSM);
    gsm->instances = 1;
    connector_t *modem = make("M", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
    modem->conntype = CONNECTOR_CONNTYPE_MODEM;
    modem->instances = 1;
    start();
    for (size_t i = 0; i < in.size(); i++) {
        int fd = dial("127.0.0.1", port_of(in[i]));
        ASSERT_GE(fd, 0);
        // The QRP server is the real one: a first byte that starts no frame ends it.
        if (servers[i].protocol == PROTOCOL_QRP) {
            ASSERT_EQ(write(fd, "x", 1), 1);
        }
        // The server returns and the engine closes the connection.
        EXPECT_TRUE(closed_by_gateway(fd));
        close(fd);
    }
    EXPECT_EQ(kuvtest::webmail_calls("http_server"), 2);
    EXPECT_TRUE(eventually([] { return kuvtest::webmail_calls("gsm_serve") == 1; }));
    // A modem line that does not open ends its instance, and the line is released.
    EXPECT_TRUE(
        eventually([&] { return log.contains("(M,0) could not open modem, terminating"); }));
    EXPECT_TRUE(eventually([&] { return log.contains("modem_disconnect: keepopen 0"); }));
    EXPECT_FALSE(log.contains("modem_answer:"));
    stop();
    EXPECT_EQ(kuvtest::webmail_calls("gsm_serve"), 1);
}

}  // namespace
