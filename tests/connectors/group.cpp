// Connector groups: the weighted round robin of LB groups, the first usable member of FAILOVER
// groups with the preferred list, the members a choice passes over (removed, closed, full),
// the queue limits, rebuilding in place, the group log and the QRP listing.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "stores/qe-db.h"
#include "support/driver_standin.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// Builds connectors and groups from short configuration texts, then asks for routing targets and
// checks the member chosen, the error code, the entry and the log. A test calls members, which
// writes the text through apply and gives the connectors an instance. It then sets flags or limits
// on a connector and asks again, so later checks in a test depend on the state left by earlier
// ones. Connectors and groups live in process-wide state, which is why TearDown empties it after
// each test.
class Group : public ::testing::Test {
   protected:
    // Both log levels are raised before anything is configured, because many tests assert on the
    // text of log messages, including those written while a configuration is applied.
    void SetUp() override {
        kuvtest::register_list_types();
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
    }
    // The global list of groups has to be emptied here: groups outlive the configuration that made
    // them, so one left behind could be found under the same name by the next test. The
    // configuration library is shut down last, after the configurations taken from it are freed.
    void TearDown() override {
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        connectors_clear();
        pbuf_free_ptr(&groups);
        dynconf3_destroy();
    }

    // Returns the result of connector_createall, or -99 when the text gives no configuration, a
    // value that no caller expects, so its assertion fails. A plain EXPECT and return are used
    // because the ASSERT macros need a function returning void. With update set, the text is
    // applied over the connectors and groups already there.
    int apply(const std::string &cfg, int update = 0, int test = 0) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr) << cfg;
        if (!dc) return -99;
        // The configuration is kept until TearDown instead of being freed after use, so it
        // outlives the connectors built from it during the test.
        confs_.push_back(dc);
        return connector_createall(dc, update, test);
    }
    // Outgoing members, each with one idle instance so that its state is usable.
    int members(const std::vector<std::string> &names, const std::string &groups_cfg,
                int update = 0, int test = 0) {
        std::string cfg;
        for (const auto &n : names)
            cfg += "CONNECTOR " + n +
                   " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n";
        int rc = apply(cfg + groups_cfg, update, test);
        // A connector that already has an instance is left alone, so applying a second text in the
        // same test does not add another. This runs whatever rc is; the caller checks rc.
        for (const auto &n : names)
            if (connector_t *c = connector_getbyname(n.c_str()); c && pbuf_size(c->children) == 0)
                connector_createchild(c);
        return rc;
    }
    // Asks n times in a row without an entry and joins the names, with "-" for a request that
    // found no target. Members need one-letter names for the result to be readable. Each request
    // moves the group's rotation on, so a second call would continue where the first stopped.
    static std::string picks(const char *group, int n) {
        std::string out;
        for (int i = 0; i < n; i++) {
            int err = -1;
            connector_t *c = connector_get_routing_target(nullptr, nullptr, group, &err);
            out += c ? c->name : "-";
        }
        return out;
    }
    // The whole message must match, including its trailing newline; a part of it is not enough.
    bool said(const std::string &msg) const {
        auto m = log.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs_;
};

// The expected strings follow a threshold that falls from the largest weight in steps of the gcd,
// each pass taking the members that reach it. Weights 3, 2, 1 give A at 3, AB at 2 and ABC at 1,
// so AABABC, and then the round repeats. Weights 4 and 2 have gcd 2: A at 4, AB at 2. A member
// without a weight counts as 1.
TEST_F(Group, LoadBalancingInterleavesByWeight) {
    struct Case {
        const char *weights;
        const char *expected;
    } cases[] = {
        {"CONNECTOR=A:3\nCONNECTOR=B:2\nCONNECTOR=C:1\n", "AABABCAABABC"},
        {"CONNECTOR=A:4\nCONNECTOR=B:2\n", "AABAAB"},
        {"CONNECTOR=A\nCONNECTOR=B\n", "ABABAB"},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(members({"A", "B", "C"},
                          std::string("CONNECTORGROUP g <\nTYPE=LB\n") + k.weights + ">\n"),
                  0);
        // Each configuration rebuilds the group from a fresh start.
        EXPECT_EQ(picks("g", (int)strlen(k.expected)), k.expected) << k.weights;
    }
    // These checks see the group of the last case, where both weights are 1.
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_LB);
    EXPECT_EQ(g->gcd, 1);
}

// Weights 4, 6 and 8 share the divisor 2 and add up to 18. The direct calls cover an ordinary pair
// and a zero second argument, which must give back the first.
TEST_F(Group, GcdOfTheWeights) {
    ASSERT_EQ(members({"A", "B", "C"},
                      "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A:4\nCONNECTOR=B:6\n"
                      "CONNECTOR=C:8\n>\n"),
              0);
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->gcd, 2);
    EXPECT_EQ(g->max_weight, 8);
    EXPECT_EQ(g->total_weight, 18);
    EXPECT_EQ(gcd(12, 18), 6);
    EXPECT_EQ(gcd(7, 0), 7);
}

TEST_F(Group, FailoverPrefersTheFirstUsableMember) {
    ASSERT_EQ(
        members({"A", "B"}, "CONNECTORGROUP g <\nTYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\n>\n"), 0);
    connector_t *a = connector_getbyname("A");
    QE *qe = qe_create();
    int err = -1;
    EXPECT_STREQ(connector_get_routing_target(nullptr, qe, "g", &err)->name, "A");
    // The first member was taken, so nobody was passed over and no preferred list is made. The
    // entry does record the group it was routed through.
    EXPECT_EQ(qe->preferredroute, nullptr);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_GROUP), "g");

    // With A closed the choice falls to B, which is a success and not an error, and A's name is
    // put on the entry as the target it would rather have had.
    connector_setflags(a, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_STREQ(connector_get_routing_target(nullptr, qe, "g", &err)->name, "B");
    EXPECT_EQ(err, 0);
    ASSERT_EQ(pbuf_size(qe->preferredroute), 1);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(qe->preferredroute, 0)), "A");
    EXPECT_TRUE(
        said("connectorgroup_get_next_target_locked: adding `A' to preferred list of "
             "targets\n"));

    connector_clearflags(a, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    // A comes first in the group anyway, so its name alone proves little; the empty list below
    // shows that the earlier preference was dropped once it was met.
    EXPECT_STREQ(connector_get_routing_target(nullptr, qe, "g", &err)->name, "A");
    EXPECT_EQ(qe->preferredroute, nullptr);
    qe_free2(qe, 0);
}

TEST_F(Group, ChoiceGoesToTheGroupLog) {
    ASSERT_EQ(members({"A"}, "CONNECTORGROUP grp <\nTYPE=LB\nCONNECTOR=A\n>\n"), 0);
    QE *qe = qe_create();
    // A new entry has an empty id, so one is drawn before it is copied for comparison with the log
    // lines.
    qe_db_getid(qe);
    std::string id = qe_id_s(qe);
    int err = 0;
    ASSERT_NE(connector_get_routing_target(nullptr, qe, "grp", &err), nullptr);
    // Removing the sole member leaves nothing to fall back on, unlike a closed member, which can
    // still serve as a last resort.
    connector_setflags(connector_getbyname("A"), CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    EXPECT_EQ(connector_get_routing_target(nullptr, qe, "grp", &err), nullptr);
    int routed = 0, none = 0;
    for (const auto &l : log.lines()) {
        // Lines are filtered by log name, so the same text written to another log would not count.
        // The exact counts below also catch a choice that is logged twice.
        if (l.name != "grp") continue;
        if (l.msg == "Routing message " + id + " to A\n") routed++;
        if (l.msg == "Found no valid route for message " + id + "\n") none++;
    }
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(none, 1);
    connector_clearflags(connector_getbyname("A"), CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    qe_free2(qe, 0);
}

// Bad members do not fail the configuration. A is dropped for weight 0, B is lowered from 1500 to
// 999 and the unknown name is skipped, which leaves B at index 0 and C after it.
TEST_F(Group, MembersAreCheckedAsTheyAreAdded) {
    ASSERT_EQ(members({"A", "B", "C"},
                      "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A:0\nCONNECTOR=B:1500\n"
                      "CONNECTOR=nobody:2\nCONNECTOR=C\n>\n"),
              0);
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(pbuf_size(g->items), 2);
    auto *b = static_cast<connectoritem_t *>(pbuf_getat(g->items, 0));
    EXPECT_STREQ(b->connector->name, "B");
    EXPECT_EQ(b->weight, 999);
    EXPECT_TRUE(said("connectorgroup_add: group `g' ignores connector A as weight < 1\n"));
    EXPECT_TRUE(
        said("connectorgroup_add: connector `B' in group `g' given weight 1500, lowered "
             "to 999\n"));
    EXPECT_TRUE(
        said("connectorgroup_create_one: group `g' uses connector `nobody' which does not "
             "exist\n"));
}

TEST_F(Group, GroupWithoutTypeIsFailoverButFailsVerify) {
    std::string cfg = "CONNECTORGROUP g <\nCONNECTOR=A\n>\n";
    ASSERT_EQ(members({"A"}, cfg), 0);
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_FAILOVER);
    EXPECT_TRUE(
        said("connectorgroup_create_one: connector group `g' has unknown type `', "
             "default to FAILOVER\n"));
    // The same text that was accepted with a warning above returns 1 when applied as an update in
    // test mode.
    EXPECT_EQ(members({"A"}, cfg, 1, 1), 1);
    EXPECT_EQ(connectorgroup_get("g"), nullptr) << "a group that fails verify stays stale";
}

TEST_F(Group, RebuiltInPlaceAndStaleWhenLeftOut) {
    std::string cfg = "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A\nCONNECTOR=B\n>\n";
    ASSERT_EQ(members({"A", "B"}, cfg), 0);
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_NE(g, nullptr);
    // The update must reuse the same group object, so a pointer taken before it stays usable and
    // shows the new member list: one item instead of two.
    ASSERT_EQ(members({"A", "B"}, "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=B\n>\n", 1), 0);
    EXPECT_EQ(connectorgroup_get("g"), g);
    EXPECT_EQ(pbuf_size(g->items), 1);
    // No group is named this time. Lookup by name stops finding it, yet its object remains in the
    // global list.
    ASSERT_EQ(members({"A", "B"}, "", 1), 0);
    EXPECT_EQ(connectorgroup_get("g"), nullptr);
    EXPECT_EQ(pbuf_size(groups), 1) << "groups are kept, only marked stale";
}

// The limits build up step by step: A stays full throughout, B is first usable, then closed, then
// closed and full.
TEST_F(Group, FullMembersAreNeverChosen) {
    ASSERT_EQ(
        members({"A", "B"}, "CONNECTORGROUP g <\nTYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\n>\n"), 0);
    connector_t *a = connector_getbyname("A"), *b = connector_getbyname("B");
    a->maxqueuesize = 0;  // an empty queue is already at a limit of 0
    int err = -1;
    EXPECT_EQ(connector_get_routing_target(nullptr, nullptr, "g", &err), b);
    EXPECT_EQ(err, 0);
    // B closed: the last resort may be closed, but not full.
    connector_setflags(b, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(connector_get_routing_target(nullptr, nullptr, "g", &err), b);
    EXPECT_TRUE(
        said("connectorgroup_get_next_target_locked: no perfect fit, will use `B' as "
             "fallback\n"));
    // Every member full: no target, refused.
    b->maxqueuesize = 0;
    EXPECT_EQ(connector_get_routing_target(nullptr, nullptr, "g", &err), nullptr);
    EXPECT_EQ(err, 17);
    EXPECT_TRUE(
        said("connector_maxqueuesize_reached: A current queue size 0 >= max 0, message "
             "can't be routed here\n"));
}

TEST_F(Group, SoftQueueLimitPausesThenAccepts) {
    ASSERT_EQ(members({"A"}, ""), 0);
    connector_t *a = connector_getbyname("A");
    // Twelve entries are put straight on the connector's queue, which places it above the soft
    // limit of 10 set below.
    for (int i = 0; i < 12; i++) {
        QE *qe = qe_create();
        qe_db_getid(qe);
        ASSERT_EQ(connector_add_to_user(a, qe, 0, 1), 0);
    }
    a->maxqueuesize_soft = 10;
    time_t now = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connector_maxqueuesize_reached(a, &now), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    // The call has to pause before accepting. The bound of 90 ms leaves some slack for timing, and
    // the steady clock keeps a change of system time from disturbing the measurement.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 90);
    EXPECT_NE(now, 0) << "the time read is handed back";
    EXPECT_TRUE(
        said("connector_maxqueuesize_reached: A current queue size 12 >= soft max 10, "
             "pausing\n"));
    // The queue holds exactly 12, and reaching the hard limit is enough to be refused. The soft
    // limit is still exceeded too, so this also shows that the hard one decides.
    a->maxqueuesize = 12;
    EXPECT_EQ(connector_maxqueuesize_reached(a, &now), 1);

    connectorchild_t *cc = static_cast<connectorchild_t *>(pbuf_getat(a->children, 0));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Takes back all twelve entries and frees them, which also shows that none was lost while the
    // limits were tested.
    for (int i = 0; i < 12; i++) {
        QE *qe = connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, nullptr, &tv, nullptr, nullptr);
        ASSERT_NE(qe, nullptr);
        qe_free2(qe, 0);
    }
}

TEST_F(Group, QrpListingOfEveryGroup) {
    ASSERT_EQ(members({"A", "B"},
                      "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A:3\nCONNECTOR=B\n>\n"
                      "CONNECTORGROUP h <\nTYPE=FAILOVER\nCONNECTOR=B\n>\n"),
              0);
    qrp_oh_t *oh = qrp_options_alloc(8);
    ASSERT_EQ(qrp_gengroupinfo(oh), 0);
    std::vector<std::string> got;
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&oh->options, i));
        got.push_back(std::to_string(o->key) + "=" + qrp_option_get(o));
    }
    // The listing is flat, so order carries the structure: 100 opens a group with its name, 87
    // gives its type (0 for LB, 1 for FAILOVER), and then each member follows as 91 for its index,
    // 82 for its name and 32 for its weight. The index starts again at 0 in the second group.
    std::vector<std::string> want = {"100=g", "87=0",  "91=0", "82=A", "32=3", "91=1", "82=B",
                                     "32=1",  "100=h", "87=1", "91=0", "82=B", "32=1"};
    EXPECT_EQ(got, want);
    qrp_options_free(oh);
}

TEST_F(Group, ForeachSeesCurrentGroupsWithTheirMembers) {
    ASSERT_EQ(members({"A", "B"},
                      "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A\nCONNECTOR=B\n>\n"
                      "CONNECTORGROUP h <\nTYPE=LB\nCONNECTOR=B\n>\n"),
              0);
    // The second text leaves out h, which becomes stale but stays in the list, so the walk below
    // has something to skip.
    ASSERT_EQ(members({"A", "B"}, "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A\nCONNECTOR=B\n>\n", 1),
              0);
    std::vector<std::string> seen;
    // The lambda captures nothing, so that it can be passed as a plain function pointer; the
    // result vector travels through the void pointer instead.
    connectorgroup_foreach(
        [](const char *name, pbuf_t *items, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(
                std::string(name) + ":" + std::to_string(pbuf_size(items)));
        },
        &seen);
    EXPECT_EQ(seen, std::vector<std::string>{"g:2"});
}

}  // namespace
