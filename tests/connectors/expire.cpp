// Queued entries leaving their queues other than by being sent: expiry, the reroute of a
// connector's queue, retries with FAILOVER and REROUTE_ON_FAIL, and the restore at start-up.
#include <gtest/gtest.h>

#include <string>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "foundation/memory.h"

namespace {

// Each test puts hand-made entries on real connectors and calls the engine step that moves them:
// the expiry check, the queue reroute, a retry or a restore. It then checks where they ended up
// through queue sizes, the orphan count, the routes noted on an entry and the captured log. The
// helpers build entries with ids fixed by the test, so a log line can be tied to one entry.
// Whatever is still queued is drained at the end of a test, and the base fixture tears down the
// connectors and orphans.
class Expire : public kuvtest::EngineTest {
   protected:
    // Hides the base fixture's helper of the same name. It starts from a bare qe_create() instead
    // of connector_createqe(), so the instance argument goes unused and the validity options are
    // left to the test.
    QE *entry(connectorchild_t *, const char *id, const char *dest = "4670") {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
        return qe;
    }
    // Joins the entry's preferred routes with commas, in their stored order; an entry without any
    // gives an empty string.
    static std::string preferred(QE *qe) {
        std::string out;
        for (int i = 0; i < pbuf_size(qe->preferredroute); i++)
            out += std::string(out.empty() ? "" : ",") +
                   static_cast<const char *>(pbuf_getat(qe->preferredroute, i));
        return out;
    }
    // Removes an entry from the queue, unlike peek(), and even when its hold time has not passed.
    // The test must then free the entry or queue it again.
    static QE *take(connector_t *c) {
        return connector_getqeorwait(connector_getdummychild(c), QE_MATCH_IGNORE_HOLD, nullptr,
                                     nullptr, nullptr, nullptr);
    }
};

TEST_F(Expire, EntriesPastTheirValidityAreCompletedAsExpired) {
    connector_t *c = make("smsc");
    connectorchild_t *cc = child(c);
    time_t now = time(nullptr);
    // Only 11 is past its validity: it ended at now - 120 + 60, a minute ago. 12 ends at now - 10
    // + 60 = now + 50, the expiry expected on the connector afterwards. 13 and 14 started long ago
    // but must stay, as a validity that is missing or negative never expires.
    struct {
        const char *id;
        long start;
        int vp;
    } cases[] = {
        {"11", now - 120, 60}, {"12", now - 10, 60}, {"13", now - 999, 0}, {"14", now - 999, -5}};
    for (auto &k : cases) {
        QE *qe = entry(cc, k.id);
        qe_option_replacetime(qe, QRP_KEY_STARTSECS, k.start);
        // Zero means the option is left off the entry altogether, not stored as 0.
        if (k.vp) qe_option_replaceint(qe, QRP_KEY_VP, k.vp);
        connector_addqe(c, qe);
    }
    connector_checkexpire();
    EXPECT_TRUE(log.contains("smsc found 1 expired messages"));
    EXPECT_TRUE(log.contains("qe 11 status 5"));
    EXPECT_EQ(queued(c), 3);
    // The earliest remaining expiry is kept: a run before it skips the connector.
    EXPECT_EQ(c->expire_at, now + 50);
    // Clears the first run's line, so that the next check sees only what the second run logs.
    log.clear();
    connector_checkexpire();
    EXPECT_FALSE(log.contains("expired messages"));
    drain(c);
}

// An entry queued while the check walks the queues (its queue already passed) keeps its
// expiry when that is sooner than the walk's earliest: the check keeps the lower of the two.
TEST_F(Expire, AnEntryQueuedDuringTheWalkKeepsItsSoonerExpiry) {
    // The hook's lambda captures nothing, so the entry and the connector reach it through statics.
    static QE *late = nullptr;
    static connector_t *target = nullptr;
    time_t now = time(nullptr);
    // In the first case the walk finds now + 300 and the late entry's now + 60 must win; in the
    // second the walk's own now + 30 is sooner and must survive the late entry.
    struct {
        int queued_vp, late_vp, expect_in;
    } cases[] = {{300, 60, 60}, {30, 60, 30}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.late_vp);
        connector_t *c = make(k.queued_vp == 300 ? "walked1" : "walked2");
        connectorchild_t *cc = child(c);
        // Expired already: the check walks the connector's queues.
        QE *qe = entry(cc, "20");
        qe_option_replacetime(qe, QRP_KEY_STARTSECS, now - 120);
        qe_option_replaceint(qe, QRP_KEY_VP, 60);
        connector_addqe(c, qe);
        qe = entry(cc, "21");
        qe_option_replacetime(qe, QRP_KEY_STARTSECS, now);
        qe_option_replaceint(qe, QRP_KEY_VP, k.queued_vp);
        connector_addqe(c, qe);
        late = entry(cc, "22");
        qe_option_replacetime(late, QRP_KEY_STARTSECS, now);
        qe_option_replaceint(late, QRP_KEY_VP, k.late_vp);
        target = c;
        connector_set_expire_walked_hook([](connector_t *walked) {
            // Queues the late entry once, for this connector only. Clearing the pointer stops a
            // second insert and lets the test see that the hook ran.
            if (walked != target || !late) return;
            connector_addqe(walked, late);
            late = nullptr;
        });
        connector_checkexpire();
        // The hook is global to the engine, so it is removed before the next case or test runs a
        // check.
        connector_set_expire_walked_hook(nullptr);
        EXPECT_EQ(late, nullptr);
        // 20 has expired, which leaves 21 and the late 22.
        EXPECT_EQ(queued(c), 2);
        EXPECT_EQ(c->expire_at, now + k.expect_in);
        drain(c);
    }
}

TEST_F(Expire, FailoverAllTakesTheQueueOnceInFiveSeconds) {
    connector_t *a = make("A");
    connector_t *b = make("B");
    a->failover_all = xstrdup("B");
    connectorchild_t *cc = child(a);
    connector_addqe(a, entry(cc, "1"));
    connector_addqe(a, entry(cc, "2"));
    connector_reroute_queue(a, 0);
    EXPECT_EQ(queued(a), 0);
    ASSERT_EQ(queued(b), 2);
    QE *qe = peek(b);
    ASSERT_NE(qe, nullptr);
    // A moved entry carries the name of the connector it left.
    EXPECT_EQ(preferred(qe), "A");
    // Within five seconds a second reroute leaves early.
    connector_addqe(a, entry(cc, "3"));
    log.clear();
    connector_reroute_queue(a, 0);
    EXPECT_TRUE(log.contains("A leave early, we've recently rerouted"));
    EXPECT_EQ(queued(a), 1);
    // A removed connector clears the guard first: its reroute always runs.
    a->last_reroute = 0;
    connector_reroute_queue(a, 1);
    EXPECT_EQ(queued(a), 0);
    EXPECT_EQ(queued(b), 3);
    drain(b);
}

TEST_F(Expire, FailoverToSelfKeepsTheQueueAndUnknownTargetsOrphan) {
    connector_t *a = make("A");
    connector_setflags(a, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);
    connectorchild_t *cc = child(a);
    connector_addqe(a, entry(cc, "1"));
    connector_reroute_queue(a, 0);
    ASSERT_EQ(queued(a), 1);
    QE *qe = take(a);
    // Staying on its own connector adds no preferred route.
    EXPECT_EQ(preferred(qe), "");
    // Goes back on the queue so that the drain at the end frees it.
    connector_addqe(a, qe);

    // No failover target, and the receiving connector is unknown: the entry is orphaned.
    connector_t *x = make("X");
    x->failover_all = xstrdup("nosuch");
    QE *lost = entry(cc, "9");
    // The entry waits on X but names another connector as its receiver, one that does not exist,
    // so routing it anew has nowhere to start.
    qe_option_replace(lost, QRP_KEY_CONNECTOR, "gone");
    connector_addqe(x, lost);
    int before = orphans_size();
    connector_reroute_queue(x, 0);
    EXPECT_TRUE(log.contains("connector X has invalid failover_all connector `nosuch'"));
    EXPECT_EQ(orphans_size(), before + 1);
    drain(a);
}

TEST_F(Expire, RetryMovesToFailoverOrRoutesAnewInRetryOrder) {
    connector_t *a = make("A");
    connector_t *b = make("B");
    connector_t *r = make("R");
    a->failover = xstrdup("B");
    connectorchild_t *cc = child(a);
    // Retries get no hold delay from this instance.
    cc->holddelay = {0, 0};
    QE *q1 = entry(cc, "21");
    QE *q2 = entry(cc, "22");
    connector_retryqe(cc, q1);
    connector_retryqe(cc, q2);
    EXPECT_TRUE(log.contains("moving failed message to B"));
    ASSERT_EQ(queued(b), 2);
    QE *first = take(b), *second = take(b);
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(qe_id_s(first), "21");
    EXPECT_STREQ(qe_id_s(second), "22");
    // The retry offset grows with each retry, which keeps 21 ahead of 22 on the new connector.
    EXPECT_LT(first->retry_offset, second->retry_offset);
    EXPECT_EQ(first->tries, 1);
    qe_free2(first, 0);
    qe_free2(second, 0);

    // REROUTE_ON_FAIL on the target routes the entry anew.
    connector_setflags(b, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REROUTE_ON_FAIL);
    // The route matches entry()'s default destination, 4670, and leads to R.
    routing("%4670 R\n");
    connector_retryqe(cc, entry(cc, "23"));
    EXPECT_EQ(queued(b), 0);
    EXPECT_EQ(queued(r), 1);
    drain(r);

    // An unknown FAILOVER is ignored: the entry stays on its own connector.
    zot_free(a->failover);
    a->failover = xstrdup("nosuch");
    connector_retryqe(cc, entry(cc, "24"));
    EXPECT_EQ(queued(a), 1);
    drain(a);
}

TEST_F(Expire, RestoreAtStartUp) {
    connector_t *a = make("A");
    connectorchild_t *cc = child(a);
    // A restored login is refused, so it must not show up in the queue.
    QE *login = entry(cc, "31");
    qe_option_replaceint(login, QRP_KEY_MSGTYPE, 18);
    connector_load_one(login, "A", nullptr);
    EXPECT_TRUE(log.contains("qe 31 has message type login, which should not be restored"));
    EXPECT_EQ(queued(a), 0);
    connector_load_one(entry(cc, "32"), "A", nullptr);
    EXPECT_EQ(queued(a), 1);
    // Taken after the login and 32, so the difference counts just 33 and 34.
    int before = orphans_size();
    connector_load_one(entry(cc, "33"), "gone", nullptr);
    connector_load_one(entry(cc, "34"), "", nullptr);
    EXPECT_TRUE(log.contains("qe 33 is orphaned, can't find connector `gone'"));
    EXPECT_TRUE(log.contains("qe 34 is orphaned"));
    EXPECT_EQ(orphans_size(), before + 2);

    // From a file: routed as if received on its connector, else orphaned.
    a->route = xstrdup("A");
    QE *f1 = entry(cc, "35");
    qe_option_replace(f1, QRP_KEY_CONNECTOR, "A");
    // The result is 1 for an entry that was queued and 0 for one that was orphaned, as with 36
    // below. A already holds 32, so 35 makes two.
    EXPECT_EQ(queues_insert(f1), 1);
    EXPECT_EQ(queued(a), 2);
    QE *f2 = entry(cc, "36");
    qe_option_replace(f2, QRP_KEY_CONNECTOR, "gone");
    EXPECT_EQ(queues_insert(f2), 0);
    EXPECT_TRUE(log.contains("orphaned id=36"));
    drain(a);
}

}  // namespace
