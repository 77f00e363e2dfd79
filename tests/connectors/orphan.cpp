// The orphan queue (size limit, routing again after a refresh, expiry, clearing) and the
// routing memory that keeps the parts of a concatenated message on one connector.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/orphan.h"
#include "foundation/memory.h"

namespace {

// Drives the orphan queue and the concatenation memory inside the test process. Tests build
// entries by hand, pass them to orphan_add or to connector_doroute2, and read the outcome from
// ids(), the connectors' queue lengths and the captured log. The entries name the connector `in`
// that SetUp creates, so giving that connector a route is what lets a later reroute move them.
class Orphans : public kuvtest::EngineTest {
   protected:
    connector_t *in = nullptr;
    connectorchild_t *cc = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        cc = child(in);
    }
    void TearDown() override {
        // The routing memory is reached without a handle, so it is shared by the whole process.
        // The last test leaves a record in it, which has to go before the next test counts with
        // cmr_size().
        cmr_destroy();
        EngineTest::TearDown();
    }
    QE *orphan(const char *id) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
        qe_option_replace(qe, QRP_KEY_CONNECTOR, "in");
        return qe;
    }
    static std::vector<std::string> ids() {
        std::vector<std::string> out;
        // The callback captures nothing, so the vector travels through the void pointer. Entries
        // arrive oldest first, an order the tests compare exactly.
        orphans_foreach(
            [](QE *qe, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
            },
            &out, 1);
        return out;
    }
};

TEST_F(Orphans, OverflowCompletesTheOldest) {
    // With room for two, adding 103 pushes out 101, which is completed with status 9 instead of
    // vanishing silently.
    orphans_setmaxsize(2);
    for (const char *id : {"101", "102", "103"}) orphan_add(orphan(id), 0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"102", "103"}));
    EXPECT_TRUE(log.contains("qe 101 status 9"));
    // A limit of 0 means that nothing is held: 104 is completed at once, and 102 and 103 are gone
    // by then too.
    orphans_setmaxsize(0);
    orphan_add(orphan("104"), 0);
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(log.contains("qe 104 status 9"));
}

TEST_F(Orphans, RefreshAddingARouteQueuesThemWithoutASecondReceive) {
    connector_t *out = make("out");
    orphan_add(orphan("201"), 0);
    QE *held = orphan("202");
    // A hold one hour ahead keeps 202 in the queue even when a route exists, while 201 leaves on
    // the second reroute.
    held->holduntil.tv_sec = time(nullptr) + 3600;
    orphan_add(held, 0);
    orphans_reroute();  // no route yet: it comes back
    EXPECT_EQ(ids(), (std::vector<std::string>{"201", "202"}));
    in->route = xstrdup("out");
    log.clear();
    orphans_reroute();
    EXPECT_EQ(queued(out), 1);
    EXPECT_EQ(ids(), (std::vector<std::string>{"202"}));
    EXPECT_FALSE(log.contains("RECEIVE"));
    drain(out);
}

TEST_F(Orphans, AddsDuringARerouteAreNotLost) {
    for (int i = 0; i < 50; i++) orphan_add(orphan(std::to_string(1000 + i).c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&, t] {
            // The adders may stop early once the reroutes are done, so the final check uses the
            // counted additions and not 3 * 200.
            for (int i = 0; i < 200 && !stop; i++) {
                orphan_add(orphan(std::to_string(2000 + t * 1000 + i).c_str()), 0);
                added++;
            }
        });
    for (int i = 0; i < 20; i++) orphans_reroute();
    stop = true;
    for (auto &th : threads) th.join();
    // No route is set here, so whatever a reroute takes out must come back. The size is read after
    // the joins, when `added` is final.
    EXPECT_EQ(orphans_size(), 50 + added.load());
}

TEST_F(Orphans, ExpiryRunsAtTheFirstAndEveryEleventhTurn) {
    QE *qe = orphan("301");
    // Started 31 seconds ago with a VP of 30, the entry is overdue by one second when it is added.
    qe_option_replacetime(qe, QRP_KEY_STARTSECS, time(nullptr) - 31);
    qe_option_replaceint(qe, QRP_KEY_VP, 30);
    orphan_add(qe, 0);
    orphans_expire();
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(log.contains("qe 301 status 5"));
    qe = orphan("302");
    qe_option_replacetime(qe, QRP_KEY_STARTSECS, time(nullptr) - 31);
    qe_option_replaceint(qe, QRP_KEY_VP, 30);
    orphan_add(qe, 0);
    // The first call above did a sweep. These ten leave the overdue entry alone, and the eleventh
    // sweeps again.
    for (int i = 0; i < 10; i++) orphans_expire();
    EXPECT_EQ(orphans_size(), 1);
    orphans_expire();
    EXPECT_EQ(orphans_size(), 0);
}

TEST_F(Orphans, ClearingTakesOnlyTheUsersOwnUnlessAdministrator) {
    QE *mine = orphan("401");
    qe_option_replace(mine, QRP_KEY_USERNAME, "bob");
    orphan_add(mine, 0);
    orphan_add(orphan("402"), 0);
    connectorchild_t *user = child(in);
    login(user, "bob");
    EXPECT_EQ(orphans_clear(user), 0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"402"}));
    EXPECT_TRUE(log.contains("qe 401 status 9"));
}

TEST_F(Orphans, PartsOfAConcatenatedMessageFollowTheFirstRoutedOne) {
    connector_setflags(in, CONNECTOR_FLAGS1, CONNECTOR_FLAG_CMR);
    connector_t *o1 = make("101");
    connector_t *o2 = make("102");
    // Taken in turn: a part routed by the file instead of the memory would go to 102. An
    // instance each makes both usable.
    for (connector_t *o : {o1, o2}) {
        child(o);
        o->maxqueuesize = o->maxqueuesize_soft = -1;
    }
    routing("%4670 101,102 LB\n");
    // Part 3 comes first on purpose: the part routed first picks the connector, whatever its
    // sequence number.
    for (int seq : {3, 1, 2}) {
        QE *qe = entry(cc, "4670999");
        if (!qe->udh) qe->udh = udh_create(0);
        qe->udh->concatref = 77;
        qe->udh->concatmax = 3;
        qe->udh->concatseq = seq;
        ASSERT_EQ(connector_doroute2(cc, qe, 1, nullptr), 0);
        if (seq == 3) {
            EXPECT_EQ(cmr_size(), 1);
        }
    }
    EXPECT_EQ(queued(o1), 3);
    EXPECT_EQ(queued(o2), 0);
    // The record is dropped once all three parts of concatmax have been routed.
    EXPECT_EQ(cmr_size(), 0);
    // Another destination with the same reference starts afresh.
    QE *qe = entry(cc, "4670888");
    if (!qe->udh) qe->udh = udh_create(0);
    qe->udh->concatref = 77;
    // Only one of two parts is sent, so this record stays. The message goes to 102 because 101 had
    // the previous turn.
    qe->udh->concatmax = 2;
    ASSERT_EQ(connector_doroute2(cc, qe, 1, nullptr), 0);
    EXPECT_EQ(queued(o2), 1);
    EXPECT_EQ(cmr_size(), 1);
    drain(o1);
    drain(o2);
}

}  // namespace
