// The per-address share of an incoming connector's instances: an address that holds its share
// without logging in is turned away, one line a minute, and the notes of addresses turned away
// are forgotten an hour after their last line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "support/connfixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

namespace {

// An SMPP connector of two instances, both holding a connection from one address that has not
// logged in yet (a live socket pair each, so that their peers count as there).
struct TwoWaiting {
    kuvtest::TestConn in{"in", PROTOCOL_SMPP};
    connectorchild_t waiting[2] = {};
    int peers[2] = {-1, -1};

    TwoWaiting() {
        connector_t &c = in.c;
        c.type = CONNECTOR_TYPE_INCOMING;
        c.conntype = CONNECTOR_CONNTYPE_TCP;
        c.logintimeout = 5;
        c.instances = 2;
        c.childlock = mutex_create();
        c.children = pbuf_create(2, 2, PBUF_NOFREE);
        for (int i = 0; i < 2; i++) {
            int sv[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            connectorchild_t &w = waiting[i];
            w.connector = &c;
            w.userlock = mutex_create();
            w.loginby = 1;
            w.FD = fd_create();
            fd_fb_create(w.FD, sv[0]);
            peers[i] = sv[1];
            pbuf_append(c.children, &w);
        }
    }
    ~TwoWaiting() {
        for (int i = 0; i < 2; i++) {
            connectorchild_t &w = waiting[i];
            fd_fb_release(w.FD);  // the connection's own reference: closes the socket
            fd_free(w.FD);
            mutex_destroy(w.userlock);
            zot_free(w.remoteip);
            close(peers[i]);
        }
        pbuf_free(in.c.children);
        mutex_destroy(in.c.childlock);
    }
    // Both waiting connections come from ip.
    void from(const char *ip) {
        for (connectorchild_t &w : waiting) {
            zot_free(w.remoteip);
            w.remoteip = xstrdup(ip);
        }
    }
};

TEST(Admission, NotesOfAddressesTurnedAwayAreForgottenAnHourAfterTheirLastLine) {
    kuvtest::FakeClock clock;
    kuvtest::LogCapture log;
    TwoWaiting t;
    const size_t before = cc_admission_notes();
    // Addresses turned away, each once: a note each.
    const char *addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (const char *ip : addresses) {
        t.from(ip);
        EXPECT_EQ(cc_admit(&t.in.cc, ip), 0) << ip;
    }
    EXPECT_EQ(cc_admission_notes(), before + 3);
    EXPECT_TRUE(
        log.contains("Connection from 10.0.0.3 closed: 2 of its connections have not "
                     "logged in yet, at most 2 may wait"));
    // Within the hour the notes stay: a second refusal of the first address in its minute
    // writes nothing, and counts.
    clock.advance(30);
    t.from("10.0.0.1");
    log.clear();
    EXPECT_EQ(cc_admit(&t.in.cc, "10.0.0.1"), 0);
    EXPECT_FALSE(log.contains("Connection from 10.0.0.1 closed"));
    EXPECT_EQ(cc_admission_notes(), before + 3);
    // An hour after their last lines they are gone, and a new refusal is a note of its own.
    clock.advance(3600);
    t.from("10.0.0.4");
    EXPECT_EQ(cc_admit(&t.in.cc, "10.0.0.4"), 0);
    EXPECT_EQ(cc_admission_notes(), before + 1);
    // The first address again: a first line, with nothing said of the refusal an hour ago.
    t.from("10.0.0.1");
    log.clear();
    EXPECT_EQ(cc_admit(&t.in.cc, "10.0.0.1"), 0);
    EXPECT_TRUE(log.contains("Connection from 10.0.0.1 closed"));
    EXPECT_FALSE(log.contains("more since the last such line"));
}

TEST(Admission, AnAddressBelowItsShareIsLetIn) {
    TwoWaiting t;
    t.from("10.0.0.1");
    EXPECT_EQ(cc_admit(&t.in.cc, "10.0.0.2"), 1);
    // One of the two logged in: the address holds one waiting connection, below its share.
    t.waiting[1].loginby = 0;
    EXPECT_EQ(cc_admit(&t.in.cc, "10.0.0.1"), 1);
}

}  // namespace
