// The routing decision: the order of its sources, the redirect and the loop guard, the
// orphan queue or refusal of entries without a route, the COPY_TO copy, and routing done
// at the same time by several threads.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "foundation/periodic.h"
#include "support/testplugin.h"

namespace {

using kuvtest::EngineTest;

// An entry received on the incoming connector goes through the routing decision, and the tests
// judge it by the return code, the queue lengths of the two possible targets, the orphan count and
// the captured log. The fixture gives each test the same three connectors and one receiving
// instance, with no route set, so a test adds just the sources it is about. Most tests enter
// through connector_handle_received; the threaded ones call the orphan, route and worker functions
// directly. Routes, the global table and the queues outlive a single call, so a test that makes
// several decisions has to empty or reset them in between.
class Route : public EngineTest {
   public:
    connector_t *in = nullptr, *a = nullptr, *b = nullptr;
    connectorchild_t *incc = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        a = make("a");
        b = make("b");
        incc = child(in);
    }
};

TEST_F(Route, OrderOfSources) {
    // Declared before the table because one case's setup captures it by reference, so it has to
    // live until the loop has ended.
    kuvtest::TestPlugin refuser("refuser", "on=route result=1 errorcode=42", KUV_TESTPLUGIN);
    struct Case {
        const char *name;
        std::function<void(Route *, QE *)> setup;
        int code;
        const char *target;  // where the entry is queued; NULL: nowhere
        const char *line;    // a log line the decision writes
    } cases[] = {
        {"report ROUTE beats both ROUTEDLR",
         [](Route *t, QE *qe) {
             // Type 5 makes the entry a delivery report. Both ROUTEDLR settings name b and only
             // the entry's own ROUTE names a, so arrival on a shows which source won.
             qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 5);
             qe_option_replace(qe, QRP_KEY_ROUTE, "a");
             t->in->routedlr = xstrdup("b");
             t->settings(-1, 0, "b");
         },
         0, "a", "dlr routed to a, ROUTE on dlr"},
        {"report on connector ROUTEDLR",
         [](Route *t, QE *qe) {
             qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 5);
             t->in->routedlr = xstrdup("b");
         },
         0, "b", "dlr routed to b, ROUTEDLR on connector"},
        {"report without a report route",
         [](Route *t, QE *qe) {
             // The call still returns 0 here: the report is taken into the orphan queue, where the
             // check after the loop counts it.
             qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 5);
             t->in->route = xstrdup("a");  // not a report route
         },
         0, nullptr, "unroutable dlr"},
        {"message ROUTE beats connector ROUTE",
         [](Route *t, QE *qe) {
             qe_option_replace(qe, QRP_KEY_ROUTE, "b");
             t->in->route = xstrdup("a");
         },
         0, "b", "route on message, out=b"},
        {"REDIRECT to a removed connector stays on the target",
         [](Route *t, QE *) {
             // The entry is routed to a, whose redirect names b. As b is flagged removed, the
             // redirect is not followed and the entry stays on a.
             t->in->route = xstrdup("a");
             t->a->redirect = xstrdup("b");
             connector_setflags(t->b, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
         },
         0, "a", "route for connector, out=a"},
        {"REDIRECT to an existing connector",
         [](Route *t, QE *) {
             t->in->route = xstrdup("a");
             t->a->redirect = xstrdup("b");
         },
         0, "b", "redirected qe"},
        {"routing file", [](Route *t, QE *) { t->routing("<999 a\n%4670 b\n"); }, 0, "b",
         "matching prefix"},
        {"route plugin refuses with 42",
         [&refuser](Route *t, QE *) {
             // A usable route is set so that the empty queues can only come from the refusal, not
             // from a missing route.
             t->in->route = xstrdup("a");
             t->in->plugins = pbuf_create(1, 1, nullptr);
             pbuf_append(t->in->plugins, refuser.usage());
         },
         42, nullptr, "plugin rejected the message with error code 42"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line written by an earlier case could satisfy this case's check.
        log.clear();
        QE *qe = entry(incc);
        c.setup(this, qe);
        EXPECT_EQ(connector_handle_received(incc, qe, nullptr, nullptr), c.code);
        // A null target ends the condition before a std::string is built from it, which would be
        // undefined, and gives the expected count 0 for both queues.
        EXPECT_EQ(queued(a), c.target && std::string(c.target) == "a" ? 1 : 0);
        EXPECT_EQ(queued(b), c.target && std::string(c.target) == "b" ? 1 : 0);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
        // Entries left on a or b would be added to the counts of the next case.
        drain(a);
        drain(b);
        // The cases put strings on these two connectors only; b is merely flagged and is reset
        // below. The pointers are set to null after the free so that nothing later uses or frees
        // the old strings.
        for (connector_t *x : {in, a}) {
            zot_free(x->route);
            zot_free(x->routedlr);
            zot_free(x->redirect);
            x->route = x->routedlr = x->redirect = nullptr;
        }
        connector_clearflags(b, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
        // Detaches the prefix table, which would otherwise remain a route source for the cases
        // that follow.
        global_routing = nullptr;
        settings(-1, 0, nullptr);
        pbuf_free(in->plugins);
        in->plugins = nullptr;
    }
    // Of all the cases only the report without a report route ends here; the entry refused with 42
    // is not orphaned.
    EXPECT_EQ(orphans_size(), 1) << "the unroutable report";
}

TEST_F(Route, LoopOnRouteConnector) {
    connector_t *r = make("loop", CONNECTOR_TYPE_INCOMING, PROTOCOL_ROUTE);
    r->route = xstrdup("loop");
    connectorchild_t *rcc = child(r);
    // The id is copied to a string before the call because the entry is not touched again once it
    // is handed over.
    QE *qe = entry(rcc);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_handle_received(rcc, qe, nullptr, nullptr), 20);
    EXPECT_TRUE(log.contains("message `" + id +
                             "' routed back to the same connector and is therefore killed to "
                             "avoid a loop"));
    EXPECT_EQ(queued(r), 0);

    // Another protocol may route to itself.
    in->route = xstrdup("in");
    EXPECT_EQ(connector_handle_received(incc, entry(incc), nullptr, nullptr), 0);
    EXPECT_EQ(queued(in), 1);
}

TEST_F(Route, NoRoute) {
    login(incc, "u1");
    // With -1 the unroutable message is refused with 20 and not stored. With 10000 below, the same
    // kind of message is accepted with 0 and becomes an orphan.
    orphans_setmaxsize(-1);
    QE *qe = entry(incc);
    EXPECT_EQ(connector_handle_received(incc, qe, nullptr, nullptr), 20);
    EXPECT_TRUE(log.contains("message received on connector `" + std::string(incc->nameno) +
                             "' by user `u1' with source '123' has no valid route and is therefore "
                             "rejected"));
    EXPECT_EQ(orphans_size(), 0);

    orphans_setmaxsize(10000);
    EXPECT_EQ(connector_handle_received(incc, entry(incc), nullptr, nullptr), 0);
    EXPECT_EQ(orphans_size(), 1);
}

TEST_F(Route, CopyTo) {
    in->route = xstrdup("a");
    in->copy_to = xstrdup("b");
    QE *qe = entry(incc);
    qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_handle_received(incc, qe, nullptr, nullptr), 0);
    ASSERT_EQ(queued(a), 1);
    ASSERT_EQ(queued(b), 1);
    QE *copy = peek(b);
    EXPECT_NE(std::string(qe_id_s(copy)), id);
    EXPECT_EQ(std::string(qe_option_get(copy, QRP_KEY_ORIGINAL_ID)), id);
    // The copy keeps the report request only under ORIGINAL_DLR, so just the entry on a still asks
    // for a report. The default of -1 makes a missing option fail the check.
    EXPECT_EQ(qe_option_getint(copy, QRP_KEY_ORIGINAL_DLR, -1), 1);
    EXPECT_EQ(qe_option_get(copy, QRP_KEY_DLR), nullptr);
    EXPECT_EQ(qe_option_getint(peek(a), QRP_KEY_DLR, 0), 1);
}

// Orphans added while the queue is routed again end on the new queue, none lost.
TEST_F(Route, OrphanAddedDuringReroute) {
    // 3 threads with 200 entries each make 600. The connector they name has no route, so each
    // reroute has to put them back, and all 600 must remain at the end.
    constexpr int kAdders = 3, kEach = 200;
    xloglevel = cc_loglevel = dlr_loglevel = 3;  // thousands of reroutes: keep the capture small
    std::atomic<bool> done{false};
    std::thread rerouter([&] {
        // Ends when the adders are finished or after 2000 rounds, whichever comes first.
        for (int i = 0; i < 2000 && !done; i++) orphans_reroute();
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kAdders; t++)
        adders.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                QE *qe = entry(incc);
                qe_option_replace(qe, QRP_KEY_CONNECTOR, "in");
                orphan_add(qe, 0);
            }
        });
    for (auto &t : adders) t.join();
    done = true;
    rerouter.join();
    // A last reroute with no other thread running, so that the count is taken from a settled
    // queue.
    orphans_reroute();
    EXPECT_EQ(orphans_size(), kAdders * kEach);
}

// Routing on behalf of a connector with the entry's user: concurrent calls each route with
// their own user's route, and the shared placeholder never carries an account.
TEST_F(Route, RouteWithEntryUser) {
    xloglevel = cc_loglevel = dlr_loglevel = 3;
    dir.write("users", "u1 pw ROUTE=a\nu2 pw ROUTE=b\n");
    ASSERT_EQ(accessuser_load(in, dir.file("users").c_str()), 0);
    // The threads only count mismatches; the check itself is made after they are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Threads 0 and 2 route as u1 and expect a, threads 1 and 3 as u2 and expect b. An
            // account shared between calls would show up as the wrong target.
            const char *user = t % 2 ? "u2" : "u1";
            connector_t *want = t % 2 ? b : a;
            for (int i = 0; i < 100; i++) {
                QE *qe = qe_create();
                qe_option_replace(qe, QRP_KEY_USERNAME, user);
                if (connector_route2(in, qe, 1) != want) wrong++;
                // connector_route2 only picks the connector, so the entry still belongs to this
                // loop and is freed here.
                qe_free2(qe, 0);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(connector_getdummychild(in)->au, nullptr);
}

// An entry queued for the route workers is routed by the account of the session that received
// it, whichever session the worker's instance serves.
TEST_F(Route, RouteWorkersUseTheSendersAccount) {
    connectorchild_t *worker = child(in);
    login(incc, "u1");
    login(worker, "u2");
    // accounts follows the order of the logins: index 0 is u1, index 1 is u2. An entry on b would
    // mean that the worker's account had been used.
    accounts[0]->route = xstrdup("a");
    accounts[1]->route = xstrdup("b");
    // With this list present, connector_doroute parks the entry on it instead of choosing a
    // target. The test then plays the worker by taking the entry off and passing it on.
    in->unrouted = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    // The first round uses an instance logged in as the other user, the second the receiving
    // instance itself; both must end on a.
    for (connectorchild_t *w : {worker, incc}) {
        QE *qe = entry(incc);
        EXPECT_EQ(connector_doroute(incc, qe, 1, nullptr), 0);
        ASSERT_EQ(list_size(in->unrouted), 1);
        QE *queued_qe = static_cast<QE *>(list_extractfirst(in->unrouted));
        EXPECT_EQ(connector_doroute_unrouted(w, queued_qe, 1), 0);
        EXPECT_EQ(queued(a), 1);
        EXPECT_EQ(queued(b), 0);
        drain(a);
        drain(b);
    }
    list_destroy(in->unrouted);
    in->unrouted = nullptr;
}

}  // namespace
