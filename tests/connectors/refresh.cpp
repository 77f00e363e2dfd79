// The pause of connector threads during a refresh, the gentle close of sessions, the forced
// close of a connector and the end of surplus instances.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "foundation/memory.h"

namespace {

// Runs the refresh and close calls on instances made by the fixture and reads the outcome from
// their flags, their outstanding requests and the log. connector_lockall asks instances to pause,
// and they park in connector_checkrefresh until connector_unlockall gets the list that
// connector_lockall filled; the caller then frees that list. Where a thread has to reach the check
// point, Turner or a local thread plays the instance. Tests that add requests with outstanding()
// end with forget_outstanding().
class Refresh : public kuvtest::EngineTest {
   protected:
    // Stands in for an instance thread: it passes its check point until told to stop.
    struct Turner {
        std::atomic<bool> stop{false};
        std::atomic<int> resumed{0};
        std::thread th;
        explicit Turner(connectorchild_t *cc) {
            th = std::thread([this, cc] {
                // The loop ends by itself after 20000 turns, at least 20 seconds of sleep, should
                // stop never be set.
                for (int i = 0; i < 20000 && !stop; i++) {
                    // Only a nonzero return counts, so one pause and resume adds exactly one
                    // however many turns pass.
                    if (connector_checkrefresh(cc, 0)) resumed++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        ~Turner() {
            // stop has to be set before the join, or the join would wait out the whole loop; a
            // std::thread destroyed while joinable ends the program.
            stop = true;
            th.join();
        }
    };

    // Written requests are the session's to free; these tests end without a session.
    static void forget_outstanding(connectorchild_t *cc) {
        mutex_guard_t g(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            opsent_free(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i)));
            // Slots are set to null and the list is compressed once afterwards, so that index and
            // size hold steady during the walk.
            pbuf_putat(cc->opssent, i, nullptr);
        }
        pbuf_compress(cc->opssent);
    }
    static opsent_t *outstanding(connectorchild_t *cc, int trn, time_t expires) {
        // The zeroed memory leaves flags at 0, an ordinary request, unless the caller sets them.
        // The list keeps the request, so the returned pointer is good only until
        // forget_outstanding.
        auto *ops = static_cast<opsent_t *>(zot_calloc(1, sizeof(opsent_t)));
        ops->trn = trn;
        ops->expires = expires;
        cc_opssent_append(cc, ops);
        return ops;
    }
};

TEST_F(Refresh, ThreadsParkUntilResumedAndOutstandingResponsesGetMoreTime) {
    connector_t *c = make("smsc");
    c->opsentexpires = 20;
    connectorchild_t *cc = child(c);
    connectorchild_t *initiator = child(make("admin", CONNECTOR_TYPE_INCOMING));
    time_t now = get_timing_secs(nullptr);
    opsent_t *soon = outstanding(cc, 7, now + 2);
    opsent_t *late = outstanding(cc, 8, now + 500);
    // Declared after cc, the turner is stopped and joined when the test body ends, before the
    // fixture tears down the instance it uses.
    Turner turner(cc);
    pbuf_t *children = nullptr;
    EXPECT_EQ(connector_lockall(initiator, &children), 1);
    // The list holds both instances, although the initiator is not itself asked to pause.
    EXPECT_EQ(pbuf_size(children), 2);
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_WRITER_PAUSED);
    EXPECT_EQ(cc_getflags(initiator) & (CC_FLAG_REFRESH | CC_FLAG_REFRESH_WRITER), 0);
    // 50 ms is room for many turns of 1 ms, so a thread that did not stay parked would have been
    // counted by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(turner.resumed.load(), 0);
    connector_unlockall(initiator, children);
    pbuf_free(children);
    // The thread wakes in its own time, so the test waits up to about 2 seconds but goes on as
    // soon as the count moves.
    for (int i = 0; i < 2000 && turner.resumed.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(turner.resumed.load(), 1);
    EXPECT_EQ(cc_getflags(cc) & (CC_FLAG_REFRESH | CC_FLAG_WRITER_PAUSED), 0);
    {
        mutex_guard_t g(cc->opssent_lock);
        // The request due at now + 2 is moved to now + 30 or later, as the clock may have advanced
        // meanwhile; the one due at now + 500 has time enough and must stay exactly as it was.
        EXPECT_GE(soon->expires, now + 20 + 10);
        EXPECT_EQ(late->expires, now + 500);
    }
    EXPECT_TRUE(log.contains("moving trn 7 to expire at"));
    EXPECT_FALSE(log.contains("moving trn 8"));
    forget_outstanding(cc);
}

TEST_F(Refresh, InstanceWaitingForTheListeningLockCountsAsPaused) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = child(c);
    // No thread runs for this instance, so nothing would ever park; the flag alone has to let
    // connector_lockall return.
    cc_setflags(cc, CC_FLAG_WAITLOCK);
    pbuf_t *children = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &children), 1);
    // The pause is still pending; resuming clears it so the thread never parks.
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_REFRESH_WRITER);
    connector_unlockall(nullptr, children);
    pbuf_free(children);
    EXPECT_EQ(cc_getflags(cc) & CC_FLAG_REFRESH_WRITER, 0);
    EXPECT_EQ(connector_checkrefresh(cc, 0), 0);
}

// The listening instance sits in poll() on its sockets, where no wake-up reaches it: a pause
// asked for must end that wait, or every paused connector stands still until it runs out.
TEST_F(Refresh, ListeningInstanceLeavesItsWaitToPause) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    // Port 0 lets the system pick a free port.
    ASSERT_EQ(tcp_make_listener("127.0.0.1", "0", &c->fd), 0);
    connectorchild_t *cc = child(c);
    // The 1 means that cc_poll has not returned yet; the pause is expected to turn it into -1.
    std::atomic<int> polled{1};
    std::thread listener([&] {
        int unlocked = 0;
        polled = cc_poll(cc, -1, &unlocked);  // no connection comes: only the pause ends it
        // Leaving the wait is not enough: the thread has to park here before it counts as paused.
        connector_checkrefresh(cc, 0);
    });
    pbuf_t *children = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &children), 1);
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_WRITER_PAUSED);
    connector_unlockall(nullptr, children);
    pbuf_free(children);
    // Should the wait not have ended, shutting the socket down ends it and the test fails.
    bool waiting = polled.load() == 1;
    if (waiting) shutdown(c->fd.fds[0], SHUT_RDWR);
    // The join comes before fdinfo_clear, so the socket is not cleared while the thread may still
    // be polling it.
    listener.join();
    EXPECT_FALSE(waiting);
    EXPECT_EQ(polled.load(), -1);
    fdinfo_clear(&c->fd);
}

TEST_F(Refresh, GentleCloseAbortsForARefreshAndTerminatesAtShutdown) {
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
    connector_t *out = make("out");
    connector_setflags(out, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
    connectorchild_t *a = child(in);
    connectorchild_t *b = child(out);
    connectorchild_t *initiator = child(in);
    // With 0 the sessions are told to abort but not to terminate, and the initiator is left out so
    // that it can carry on; the later call with 1 adds the terminate flag.
    connector_gentlecloseall(0, initiator);
    EXPECT_TRUE(cc_getflags(a) & CC_FLAG_ABORT);
    EXPECT_TRUE(cc_getflags(b) & CC_FLAG_ABORT);
    EXPECT_EQ(cc_getflags(a) & CC_FLAG_TERMINATE, 0);
    EXPECT_EQ(cc_getflags(initiator) & (CC_FLAG_ABORT | CC_FLAG_BOUNCE), 0);
    EXPECT_EQ(connector_getflags(out, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_STATIC, 0);
    EXPECT_TRUE(log.contains("count=0"));
    connector_gentlecloseall(1, nullptr);
    EXPECT_TRUE(cc_getflags(a) & CC_FLAG_TERMINATE);
    EXPECT_TRUE(cc_getflags(b) & CC_FLAG_TERMINATE);
}

TEST_F(Refresh, ForcedCloseModes) {
    connector_t *a = make("A", CONNECTOR_TYPE_INCOMING);
    connector_t *b = make("B");
    a->failover_all = xstrdup("B");
    connectorchild_t *bob = child(a);
    connectorchild_t *eve = child(a);
    login(bob, "bob");
    login(eve, "eve");
    // Mode 2 ends only the sessions of the named user and leaves the connector itself open.
    EXPECT_EQ(connector_force_close(a, 2, -1, "bob"), 0);
    EXPECT_TRUE(cc_getflags(bob) & CC_FLAG_BOUNCE);
    EXPECT_EQ(cc_getflags(eve) & CC_FLAG_BOUNCE, 0);
    EXPECT_EQ(connector_getflags(a, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE, 0);
    // Three refusals, each with 5: mode 2 with 7 as its third argument on a connector with two
    // sessions, mode 3, and a null connector.
    EXPECT_EQ(connector_force_close(a, 2, 7, nullptr), 5);
    EXPECT_EQ(connector_force_close(a, 3, -1, nullptr), 5);
    EXPECT_EQ(connector_force_close(nullptr, 0, -1, nullptr), 5);

    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, "61");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670");
    connector_addqe(a, qe);
    // Mode 1 closes the connector and hands its queued entry to B, named in failover_all; mode 0
    // below lifts the closed state again.
    EXPECT_EQ(connector_force_close(a, 1, -1, nullptr), 0);
    EXPECT_TRUE(connector_getflags(a, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(queued(a), 0);
    EXPECT_EQ(queued(b), 1);
    EXPECT_EQ(connector_force_close(a, 0, -1, nullptr), 0);
    EXPECT_EQ(connector_getflags(a, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE, 0);
    drain(b);
}

TEST_F(Refresh, SurplusInstancesEndWhenIdle) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    c->instances = 3;
    connectorchild_t *first = child(c);
    child(c);
    connectorchild_t *third = child(c);
    // The limit drops from 3 to 1 once three instances exist, which makes the third surplus. It
    // ends only when the second argument is 1, whereas the terminate flag ends even the first
    // without that.
    c->instances = 1;
    EXPECT_EQ(connector_early_exit(first, 1), 0);
    EXPECT_EQ(connector_early_exit(third, 0), 0);
    EXPECT_EQ(connector_early_exit(third, 1), 1);
    EXPECT_TRUE(log.contains("max 1 instances, closing down"));
    cc_setflags(first, CC_FLAG_TERMINATE);
    EXPECT_EQ(connector_early_exit(first, 0), 1);
}

TEST_F(Refresh, LoginAndLogoutRequestsAreDropped) {
    connectorchild_t *cc = child(make("smsc"));
    time_t now = get_timing_secs(nullptr);
    outstanding(cc, 1, now + 60)->flags = OPSENT_FLAG_LOGIN;
    outstanding(cc, 2, now + 60)->flags = OPSENT_FLAG_LOGOUT;
    outstanding(cc, 3, now + 60);
    cc_clear_logouts(cc);
    EXPECT_EQ(cc_clear_logins(cc), 1);
    {
        // The lock is held for this block only, because forget_outstanding takes it again.
        mutex_guard_t g(cc->opssent_lock);
        ASSERT_EQ(pbuf_size(cc->opssent), 1);
        EXPECT_EQ(static_cast<opsent_t *>(pbuf_getat(cc->opssent, 0))->trn, 3);
    }
    forget_outstanding(cc);
}

}  // namespace
