// Connector objects: summary states, instance numbering, lookup, flag words, state changes,
// session counts and the abort of a blocked read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-session.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/tree.h"
#include "foundation/url.h"
#include "services/access.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// The daemon's connector list and name index replaced by the test's own.
class Objects : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_list_ = connectors;
        saved_tree_ = connector_tree;
        // connector_init starts from null globals, so the list and tree it sets up belong to the
        // test. TearDown can then free them without touching the saved ones.
        connectors = nullptr;
        connector_tree = nullptr;
        connector_init();
    }
    void TearDown() override {
        // An ended instance leaves a null slot in children, so the walk skips nulls when it moves
        // the rest to deathrow.
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            // Running instances go with the connector, as at exit.
            for (int j = 0; j < pbuf_size(c->children); j++)
                if (void *cc = pbuf_getat(c->children, j)) pbuf_append(c->deathrow, cc);
            connector_free(c);
        }
        for (connector_t *c : loose_) connector_free(c);
        pbuf_free(connectors);
        tree_free(connector_tree);
        // The daemon's pointers return last, once the test's connectors, list and tree are gone.
        connectors = saved_list_;
        connector_tree = saved_tree_;
    }
    // TearDown frees every connector made here, so a test must not free one itself.
    connector_t *make(const char *name, bool add = true) {
        connector_t *c = connector_create(name);
        c->loglevel = c->dlr_loglevel = XLOG_DEBUG2;  // the debug lines are part of the checks
        if (add)
            connector_add(c);
        else
            loose_.push_back(c);
        return c;
    }

    kuvtest::TestDir dir_;
    pbuf_t *saved_list_ = nullptr;
    tree_t *saved_tree_ = nullptr;
    std::vector<connector_t *> loose_;
};

// The rows show the precedence. One BOUND instance outweighs the others, and CONNECTED outweighs
// IDLE. ERROR needs all instances in error, so IDLE with ERROR gives DEAD, as does having no
// instances. The forced-close and hold flags change the result: one idle instance gives 0x1004 and
// one bound instance 0x18.
TEST_F(Objects, SummaryStateOfAConnector) {
    struct Case {
        const char *name;
        std::vector<thread_state_t> states;
        int flags, flags2;
        int expect;
    } cases[] = {
        {"none", {}, 0, 0, ZOTTHREADSTATE_DEAD},
        {"idle", {ZOTTHREADSTATE_IDLE, ZOTTHREADSTATE_IDLE}, 0, 0, ZOTTHREADSTATE_IDLE},
        {"forced close", {ZOTTHREADSTATE_IDLE}, 0, CONNECTOR_FLAG2_FORCED_CLOSE, 0x1004},
        {"bound on hold", {ZOTTHREADSTATE_BOUND}, CONNECTOR_FLAG_HOLD, 0, 0x18},
        {"bound wins",
         {ZOTTHREADSTATE_ERROR, ZOTTHREADSTATE_CONNECTED, ZOTTHREADSTATE_BOUND},
         0,
         0,
         ZOTTHREADSTATE_BOUND},
        {"connected",
         {ZOTTHREADSTATE_IDLE, ZOTTHREADSTATE_CONNECTED},
         0,
         0,
         ZOTTHREADSTATE_CONNECTED},
        {"all error", {ZOTTHREADSTATE_ERROR, ZOTTHREADSTATE_ERROR}, 0, 0, ZOTTHREADSTATE_ERROR},
        {"mixed", {ZOTTHREADSTATE_IDLE, ZOTTHREADSTATE_ERROR}, 0, 0, ZOTTHREADSTATE_DEAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connector_t *conn = make(c.name);
        // The null argument is the notify callback, so setting up the states notifies nobody.
        for (thread_state_t s : c.states) cc_setstate2(connector_createchild(conn), s, nullptr);
        connector_setflags(conn, CONNECTOR_FLAGS1, c.flags);
        connector_setflags(conn, CONNECTOR_FLAGS2, c.flags2);
        EXPECT_EQ(connector_getstate(conn), c.expect);
    }
    // A null connector counts as one without instances.
    EXPECT_EQ(connector_getstate(nullptr), ZOTTHREADSTATE_DEAD);
}

// An instance's number is its slot in children. A new instance takes an empty slot if there is
// one, and the list grows only when all slots are filled.
TEST_F(Objects, AnEndedInstanceNumberIsTakenAgain) {
    connector_t *c = make("smsc");
    connectorchild_t *cc[3];
    for (int i = 0; i < 3; i++) {
        cc[i] = connector_createchild(c);
        EXPECT_EQ(cc[i]->instance, i);
        EXPECT_EQ(cc_getstate(cc[i]), ZOTTHREADSTATE_IDLE);
        // The reader has a state of its own, which starts as DEAD while the instance itself starts
        // as IDLE.
        EXPECT_EQ(cc_getreaderstate(cc[i]), ZOTTHREADSTATE_DEAD);
    }
    EXPECT_STREQ(cc[2]->nameno, "(smsc,2)");
    // Instance 1's thread ends: its slot empties and the instance waits on death row.
    cc_setstate(cc[1], ZOTTHREADSTATE_DEAD);
    // The slot is set to null and not removed. Removal would shift instance 2 into slot 1, and
    // slot and number would no longer agree.
    pbuf_putat(c->children, 1, nullptr);
    pbuf_append(c->deathrow, cc[1]);
    pbuf_t *running = connector_get_children(c);
    EXPECT_EQ(pbuf_size(running), 2);
    // connector_get_children returns a separate list that the caller frees. It leaves out the
    // empty slot, hence 2 and not 3.
    pbuf_free(running);
    EXPECT_EQ(connector_getchild(c, 1), nullptr);

    connectorchild_t *again = connector_createchild(c);
    EXPECT_EQ(again->instance, 1);
    EXPECT_STREQ(again->nameno, "(smsc,1)");
    EXPECT_EQ(connector_getchild(c, 1), again);
    // Filling slot 1 again leaves the count at 3. With slots 0 to 2 taken, the next instance
    // becomes number 3.
    EXPECT_EQ(c->current_instances, 3);
    EXPECT_EQ(connector_createchild(c)->instance, 3);
}

// An instance is counted in current_instances as soon as it is in children: a thread that
// walks the instances under childlock up to current_instances finds every one there is.
TEST_F(Objects, ANewInstanceIsCountedWhenItIsListed) {
    connector_t *c = make("smsc");
    c->loglevel = c->dlr_loglevel = XLOG_INFO;  // the creation's debug lines are not the point
    constexpr int kInstances = 1000;
    std::atomic<bool> done{false};
    // A plain int is enough: the walker alone writes it, and the test reads it after join.
    int uncounted = 0;
    std::thread walker([&] {
        while (!done.load()) {
            mutex_lock(c->childlock);
            // The loop starts where the count ends, so any non-null slot it meets is an instance
            // that is listed but not yet counted.
            for (int i = c->current_instances; i < pbuf_size(c->children); i++)
                if (pbuf_getat(c->children, i)) uncounted++;
            mutex_unlock(c->childlock);
        }
    });
    for (int i = 0; i < kInstances; i++) connector_createchild(c);
    done = true;
    walker.join();
    EXPECT_EQ(uncounted, 0);
    EXPECT_EQ(c->current_instances, kInstances);
}

// The names a log line gives a connector and an instance, with and without one.
TEST_F(Objects, NamesForALogLine) {
    connector_t *c = make("smsc");
    connectorchild_t *cc = connector_createchild(c);
    connector_t unnamed{};
    struct row_t {
        const connector_t *c;
        const char *cname, *cname_or;
    };
    // A connector without a name and a null connector read the same: cname gives "", and cname_or
    // gives the caller's fallback.
    const row_t rows[] = {{c, "smsc", "smsc"}, {&unnamed, "", "-"}, {nullptr, "", "-"}};
    for (const row_t &r : rows) {
        EXPECT_STREQ(cname(r.c), r.cname);
        EXPECT_STREQ(cname_or(r.c, "-"), r.cname_or);
    }
    EXPECT_STREQ(ccname(cc), "(smsc,0)");
    EXPECT_STREQ(ccname(nullptr), "");
}

// The walks of the statistics listings: live connectors in list or name order, and the
// instances a listing shows (not the idle ones) with what it shows of each.
TEST_F(Objects, WalksOfTheStatisticsListings) {
    make("zulu");
    connector_t *alpha = make("alpha");
    // The removed connector sits between alpha and mike in the list, so its absence from both
    // orders is due to the flag and not to its place.
    connector_setflags(make("gone"), CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    make("mike");
    auto names = [](int by_name) {
        std::vector<std::string> out;
        connector_foreach_live(
            [](connector_t *c, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(c->name);
            },
            &out, by_name);
        return out;
    };
    EXPECT_EQ(names(0), (std::vector<std::string>{"zulu", "alpha", "mike"}));
    EXPECT_EQ(names(1), (std::vector<std::string>{"alpha", "mike", "zulu"}));

    connectorchild_t *cc[3];
    for (auto &k : cc) k = connector_createchild(alpha);
    cc_setstate(cc[0], ZOTTHREADSTATE_BOUND);
    cc_setbindtype(cc[0], 3);
    cc[0]->remoteip = xstrdup("127.0.0.1");
    cc[0]->username = xstrdup("ann");
    cc_setstate(cc[2], ZOTTHREADSTATE_CONNECTED);  // cc[1] stays idle
    std::vector<std::string> seen;
    connector_foreach_shown_instance(
        alpha, 1,
        [](const connector_shown_instance_t *in, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(
                std::to_string(in->cc->instance) + " " + std::to_string(in->state) + " " +
                std::to_string(in->bindtype) + " [" + in->remoteip + "] [" + in->username + "]");
        },
        &seen);
    // Instance 1 is idle and therefore absent. Instance 2 was given no bind type, address or user.
    // It shows -1 and two empty strings, not null pointers, and the string concatenation in the
    // callback depends on that.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "0 " + std::to_string(ZOTTHREADSTATE_BOUND) + " 3 [127.0.0.1] [ann]",
                        "2 " + std::to_string(ZOTTHREADSTATE_CONNECTED) + " -1 [] []"}));
}

TEST_F(Objects, LookupByName) {
    connector_t *a = make("alpha");
    connector_t *b = make("beta");
    EXPECT_EQ(connector_getbyname("alpha"), a);
    // Trailing blanks in the name are ignored, but a mere prefix such as "alph" does not match.
    EXPECT_EQ(connector_getbyname("alpha  "), a);
    EXPECT_EQ(connector_getbyname("alph"), nullptr);
    EXPECT_EQ(connector_getbyname(nullptr), nullptr);
    connector_setflags(b, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    EXPECT_EQ(connector_getbyname("beta"), nullptr);
    // A removed connector is hidden from connector_getbyname, while connector_getbyname2 with 1 as
    // its second argument still finds it.
    EXPECT_EQ(connector_getbyname2("beta", 1), b);
    EXPECT_STREQ(connector_gettypestr(CONNECTOR_TYPE_OUTGOING), "OUT");
    // A type number without a name gives "UNK", not a null pointer.
    EXPECT_STREQ(connector_gettypestr(7), "UNK");
    EXPECT_STREQ(connector_getstatestr(ZOTTHREADSTATE_BOUND), "BOUND");
    EXPECT_STREQ(connector_getprotocolstr(PROTOCOL_CMGPAP), "CMG");
}

TEST_F(Objects, FlagWordsOutsideTheThreeChangeNothing) {
    connector_t *c = make("smsc");
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_HOLD);
    connector_clearflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_CDMA);
    // The words 3 and -1 lie just outside the valid 0 to 2. The mask -1 has every bit set, so a
    // write that landed in one of the three words would show in the values checked below.
    connector_setflags(c, static_cast<connector_flagword_t>(3), -1);
    connector_clearflags(c, static_cast<connector_flagword_t>(-1), -1);
    int all[3];
    connector_get_all_flags(c, all);
    EXPECT_EQ(all[CONNECTOR_FLAGS1], CONNECTOR_FLAG_HOLD);
    EXPECT_EQ(all[CONNECTOR_FLAGS2], 0);
    EXPECT_EQ(all[CONNECTOR_FLAGS3], 0);
    // Reading a word out of range gives 0, as does reading from a null connector.
    EXPECT_EQ(connector_getflags(c, static_cast<connector_flagword_t>(3)), 0);
    EXPECT_EQ(connector_getflags(nullptr, CONNECTOR_FLAGS1), 0);
}

// The callback has no argument for user data, so it counts in a file-level variable that the test
// resets before use.
int notified = 0;
void count_notify(connectorchild_t *, thread_state_t) {
    notified++;
}

TEST_F(Objects, StateChangesNotifyAndEndABounce) {
    connector_t *c = make("smsc");
    // This instance is created directly with its number and is not listed in the connector's
    // children. TearDown does not see it, so the test destroys it at the end.
    connectorchild_t *cc = connectorchild_create(c, 0);
    kuvtest::LogCapture log;
    notified = 0;
    cc_setstate2(cc, ZOTTHREADSTATE_IDLE, count_notify);
    EXPECT_EQ(notified, 0);  // the first change of a new instance is nobody's news
    cc_setstate2(cc, ZOTTHREADSTATE_CONNECTED, count_notify);
    EXPECT_EQ(notified, 1);
    // Setting the state it already has is not a change, so the count stays at 1.
    cc_setstate2(cc, ZOTTHREADSTATE_CONNECTED, count_notify);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(log.contains("cc_setstate2: (smsc,0) state 0x02 -> 0x01\n"));

    // A bounce request lasts until the instance leaves BOUND. Each round binds again and requests
    // a new bounce, so that each of the three end states is shown to clear the flag by itself.
    for (thread_state_t s : {ZOTTHREADSTATE_IDLE, ZOTTHREADSTATE_ERROR, ZOTTHREADSTATE_DEAD}) {
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        cc_bounce(cc);
        EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_BOUNCE);
        cc_setstate(cc, s);
        EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_BOUNCE) << s;
    }
    cc_setflags(cc, CC_FLAG_DROP | CC_FLAG_ONE);
    // The return value holds the flags as they were before clearing, here 0x11. What remains,
    // 0x10, appears in the log line.
    EXPECT_EQ(cc_clearflags(cc, CC_FLAG_ONE), CC_FLAG_DROP | CC_FLAG_ONE);
    EXPECT_TRUE(log.contains("cc_clearflags: (smsc,0) 0x11 & ~0x01 => 0x10\n"));
    connectorchild_destroy(cc);
}

TEST_F(Objects, StopTestFollowsInstanceAndConnectorFlags) {
    connector_t *c = make("smsc");
    connectorchild_t *cc = connector_createchild(c);
    EXPECT_EQ(connector_shouldterminate(cc), 0);
    EXPECT_EQ(connector_shouldterminate(nullptr), 0);
    // Either bit is enough by itself. Each is cleared again, so the next check starts from 0 and
    // the last one depends on the connector's REMOVED flag alone.
    for (int bit : {CC_FLAG_REFRESH, CC_FLAG_TERMINATE}) {
        cc_setflags(cc, bit);
        EXPECT_EQ(connector_shouldterminate(cc), 1);
        cc_clearflags(cc, bit);
    }
    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    EXPECT_EQ(connector_shouldterminate(cc), 1);
}

TEST_F(Objects, AbortEndsABlockedRead) {
    connector_t *c = make("smsc");
    connectorchild_t *cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The instance takes over sv[0], and the test keeps sv[1]. Nothing is written to sv[1], so the
    // reader has no data to return with.
    cc_new_connection(cc, sv[0]);
    int result = 0;
    std::thread reader([&] {
        vbuf_t buf;
        vbuf_init0(&buf);
        deadline_t deadline;
        deadline_init(60, &deadline);
        result = fd_read_until(cc->FD, &buf, '\n', -1, &deadline);
        vbuf_freeptr(&buf);
    });
    // Nothing waits for the reader to block first. The abort therefore has to work both on a read
    // already waiting and on one that starts after the signal.
    cc_signalreader(cc);
    reader.join();
    // Aborted, not timed out: the read gave up long before its deadline.
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_ABORT);
    // The peer end stays open until the reader is done. Closing it earlier would end the read with
    // end-of-file, and the abort would go untested.
    close(sv[1]);
}

TEST_F(Objects, InstancesInUseAreCountedOnce) {
    connector_t *c = make("smsc");
    connectorchild_t *a = connector_createchild(c), *b = connector_createchild(c);
    cc_register_instance(a);
    cc_register_instance(a);
    cc_register_instance(b);
    int inuse = 0, maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    EXPECT_EQ(inuse, 2);
    // The return value tells whether the instance was registered. One call undoes both
    // registrations of a, and the second finds nothing to remove.
    EXPECT_EQ(cc_unregister_instance(a), 1);
    EXPECT_EQ(cc_unregister_instance(a), 0);
    connector_instances_inuse(c, &inuse, &maxinuse);
    EXPECT_EQ(inuse, 1);
    // The maximum is a high-water mark: it stays at 2 after the current count falls to 1.
    EXPECT_EQ(maxinuse, 2);
}

TEST_F(Objects, SessionsPerUserAndAddress) {
    connector_t *c = make("smsc");
    accessuser_t au{};
    au.user = const_cast<char *>("alice");
    connectorchild_t *cc[3];
    const char *ips[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (int i = 0; i < 3; i++) {
        cc[i] = connector_createchild(c);
        cc[i]->remoteip = xstrdup(ips[i]);
    }
    // Never had a session: removing creates no record.
    connector_set_username(cc[2], "alice");
    cc_remove_session(cc[2]);
    EXPECT_EQ(kuvuser_sessions_lookup(c, "alice"), nullptr);
    // Instances 0 and 1 get sessions for alice. Instance 2 has the name and an address, but no
    // session.
    for (int i = 0; i < 2; i++) {
        cc[i]->au = &au;
        connector_set_username(cc[i], "alice");
        cc_add_session(cc[i]);
    }
    cc_remove_session(cc[2]);
    EXPECT_EQ(kuvuser_ips_lookup(kuvuser_sessions_lookup(c, "alice"), ips[2]), nullptr);
    pbuf_t *others = pbuf_create(2, 2, nullptr);
    cc_get_other_ips(cc[0], others);
    ASSERT_EQ(pbuf_size(others), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(others, 0)), "10.0.0.2");
    pbuf_free(others);
    cc_remove_session(cc[1]);
    others = pbuf_create(2, 2, nullptr);
    cc_get_other_ips(cc[0], others);
    EXPECT_EQ(pbuf_size(others), 0);
    pbuf_free(others);
    // au lives on this function's stack, and TearDown frees the instances after it is gone, so
    // they must not keep pointing to it.
    for (int i = 0; i < 2; i++) cc[i]->au = nullptr;
}

TEST_F(Objects, ThreadSnapshotCopiesStatesFlagsAndUser) {
    connector_t *c = make("smsc");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->opsmaxoutstanding = 10;
    c->opsmaxpending = 20;
    connector_setflags(c, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_CSM);
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    EXPECT_EQ(ct->state, ZOTTHREADSTATE_NULL);  // a new snapshot has only its clocks
    EXPECT_GT(ct->now.realtime.tv_sec, 0);
    EXPECT_EQ(ct->next, ct->now.realtime.tv_sec + 1);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    cc_setbindtype(cc, BINDTYPE_TRX);
    cc_setflags(cc, CC_FLAG_FAILED);
    connector_set_username(cc, "bob");
    // The snapshot does not follow the instance by itself. The state, bind type, limits, flags and
    // user set above show up in ct after this call.
    ct_update(ct);
    EXPECT_EQ(ct->state, ZOTTHREADSTATE_BOUND);
    EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
    EXPECT_EQ(ct->connector_flags[2], CONNECTOR_FLAG3_CSM);
    EXPECT_EQ(ct->opsmaxoutstanding, 10);
    EXPECT_EQ(ct->opsmaxpending, 20);
    ASSERT_NE(ct->username, nullptr);
    EXPECT_STREQ(vbuf_tostring(ct->username), "bob");
    // Reading the failure flag also clears it, in the snapshot and on the instance. The first call
    // returns the flag and the second returns 0, so one failure is handled once.
    EXPECT_EQ(ct_isfailed(ct), CC_FLAG_FAILED);
    EXPECT_EQ(ct_isfailed(ct), 0);
    EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_FAILED);
    // The function takes the pointer's address so that it can null the caller's copy.
    connectorthread_free_ptr(&ct);
    EXPECT_EQ(ct, nullptr);
}

// The snapshot's copy of the user follows every change of the session's user, whichever
// call makes it, and stays as it is while nothing changes.
TEST_F(Objects, SnapshotFollowsEveryChangeOfTheUser) {
    connector_t *c = make("smsc");
    c->type = CONNECTOR_TYPE_INCOMING;
    connectorchild_t *cc = connector_createchild(c);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    ct_update2(ct, CT_UPDATE_STATES);
    ASSERT_NE(ct->username, nullptr);
    // With no user logged in, the copy is an empty string and not a null pointer.
    EXPECT_STREQ(vbuf_tostring(ct->username), "");
    // The steps run in order on one instance, so a row may build on the one before: "unchanged"
    // expects the bob that "set" left behind.
    const struct {
        const char *what;
        void (*change)(connectorchild_t *cc);
        const char *want;
    } steps[] = {
        {"set", [](connectorchild_t *cc) { connector_set_username(cc, "bob"); }, "bob"},
        {"unchanged", [](connectorchild_t *) {}, "bob"},
        {"set again", [](connectorchild_t *cc) { connector_set_username(cc, "carol"); }, "carol"},
        {"same name", [](connectorchild_t *cc) { connector_set_username(cc, "carol"); }, "carol"},
        {"logout", [](connectorchild_t *cc) { connector_logout(cc); }, ""},
        {"under the lock",
         [](connectorchild_t *cc) {
             // The _locked variant expects its caller to hold userlock. The guard keeps the lock
             // until the lambda returns, before the snapshot is updated.
             mutex_guard_t g(cc->userlock);
             connector_set_username_locked(cc, "dave");
         },
         "dave"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.change(cc);
        ct_update2(ct, CT_UPDATE_STATES);
        ASSERT_NE(ct->username, nullptr);
        EXPECT_STREQ(vbuf_tostring(ct->username), step.want);
    }
    connectorthread_free_ptr(&ct);
}

// The state words are read without threadlock: what one thread sets, another sees, in the
// order it was set. Two threads hand the turn back and forth through the instance's state
// (one way) and its reader state and bind type (the other way).
TEST_F(Objects, StateSetOnOneThreadIsSeenOnAnother) {
    connectorchild_t *cc = connector_createchild(make("smsc"));
    // Neighbouring states differ, also from the last back to the first, so a wait cannot be
    // satisfied by the state of the previous round.
    const thread_state_t seq[] = {ZOTTHREADSTATE_CONNECTED, ZOTTHREADSTATE_BOUND,
                                  ZOTTHREADSTATE_IDLE, ZOTTHREADSTATE_ERROR};
    const int rounds = 2000;
    auto wait_for = [](auto get, auto want) {
        // Bounded: a value that never shows fails the test instead of hanging it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (get() != want)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::yield();
        return true;
    };
    bool answer_ok = true;
    std::thread answer([&] {
        for (int i = 0; i < rounds && answer_ok; i++) {
            thread_state_t want = seq[i % 4];
            answer_ok = wait_for([&] { return cc_getstate(cc); }, want);
            cc_setreaderstate(cc, want);
            // The bind type carries the round number here, so each round has a value of its own.
            // An instance with no bind type set shows -1, which cannot be mistaken for round 0.
            cc_setbindtype(cc, i);
        }
    });
    bool ok = true;
    for (int i = 0; i < rounds && ok && answer_ok; i++) {
        cc_setstate2(cc, seq[i % 4], nullptr);
        ok = wait_for([&] { return cc_getbindtype(cc); }, i);
        // The reader state was stored before the bind type: seeing one, the other is there.
        EXPECT_EQ(cc_getreaderstate(cc), seq[i % 4]);
    }
    answer.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(answer_ok);
    // The last round is 1999, and 1999 % 4 is 3, so the state it leaves behind is ERROR.
    EXPECT_EQ(cc_getbindtype(cc), rounds - 1);
    EXPECT_EQ(cc_setidle(cc), 1);  // ERROR is neither bound nor connected
    cc_setstate2(cc, ZOTTHREADSTATE_BOUND, nullptr);
    EXPECT_EQ(cc_setidle(cc), 0);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_IDLE);
}

// The counts of written, waiting and answer lists that the snapshot, the window and the
// queue read without the lists' locks, while other threads change the lists under them:
// every count read is a size its list had, and in order of reading never an older one.
TEST_F(Objects, ListCountsReadWithoutTheLocksAreSizesTheListsHad) {
    connectorchild_t *cc = connector_createchild(make("smsc"));
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    // One list under test with a record of its sizes. The writer raises version after each change.
    // Readers note the version before and after reading a count, which limits the changes that
    // count may belong to.
    struct Tracked {
        pbuf_t *list;
        mutex_t *lock;
        std::vector<int> history;  // size after change v, written before version is v
        std::atomic<int> version{0};
    };
    const int changes = 20000;
    std::array<Tracked, 3> lists;
    lists[0].list = cc->opssent, lists[0].lock = cc->opssent_lock;
    lists[1].list = cc->pending_messages, lists[1].lock = cc->pending_messages_lock;
    lists[2].list = cc->pending_replies, lists[2].lock = cc->pending_replies_lock;
    // The lists hold only the addresses of these ints. They are not heap memory, hence PBUF_NOFREE
    // when one is taken out.
    static int elems[16];
    auto change = [&](Tracked *t, unsigned seed) {
        // The history gets its full length before the first change, and entry 0 is the size of the
        // empty list at the start.
        t->history.assign(size_t(changes + 1), 0);
        for (int i = 1; i <= changes; i++) {
            // The sequence is pseudo-random but repeatable for a given seed. Unsigned arithmetic
            // wraps without undefined behaviour.
            seed = seed * 1103515245u + 12345u;
            // The lock covers the change, the size recorded for it and the new version, so they
            // stay in step with each other.
            mutex_guard_t g(t->lock);
            int n = pbuf_size(t->list);
            // The lists hold the test's own elements: the last changes empty them.
            bool emptying = i > changes - 12;
            // Appending stops at 12 elements. The last 12 changes, i from 19989 to 20000, only
            // remove, which is enough to empty the list. When there is nothing to remove, the
            // change still gets a version, with the size unchanged.
            if (!emptying && (seed >> 16) % 2 && n < 12)
                pbuf_append(t->list, &elems[i % 16]);
            else if (n > 0)
                // Taken out where it sits, the way answers and expiries take operations.
                pbuf_remove2(t->list, pbuf_getat(t->list, int((seed >> 8) % unsigned(n))),
                             PBUF_NOFREE);
            t->history[size_t(i)] = pbuf_size(t->list);
            t->version.store(i, std::memory_order_release);
        }
    };
    struct Sample {
        int from, size, to;
    };
    // Counts the writers still at work. The readers go on until it reaches 0.
    std::atomic<int> writing{3};
    // Per reader and list, in order of reading: the snapshot's count, then the call's.
    using Seen = std::array<std::vector<Sample>, 3>;
    std::vector<Seen> seen(2);
    auto read = [&](Seen *out) {
        // ct_update2 writes into the snapshot, so each reader needs one of its own.
        connectorthread_t *mine = connectorthread_create(cc, CT_FLAG_READER);
        // The limit bounds the memory used. List 0 gains two samples per pass, so a reader stops
        // after 500000 passes at the latest.
        while (writing.load(std::memory_order_acquire) > 0 && (*out)[0].size() < 1000000) {
            int from[3], to[3];
            for (int l = 0; l < 3; l++)
                from[l] = lists[size_t(l)].version.load(std::memory_order_acquire);
            ct_update2(mine, CT_UPDATE_COUNTS);
            int snap[3] = {mine->opssent, mine->pending_messages, mine->pending_replies};
            int outstanding = cc_outstanding_requests(cc), waiting = cc_waiting_requests(cc);
            for (int l = 0; l < 3; l++)
                to[l] = lists[size_t(l)].version.load(std::memory_order_acquire);
            // The snapshot's counts go in before those from the calls, because that is the order
            // in which they were read. The check below relies on it to detect a count that goes
            // back in time.
            for (int l = 0; l < 3; l++) (*out)[size_t(l)].push_back({from[l], snap[l], to[l]});
            (*out)[0].push_back({from[0], outstanding, to[0]});
            (*out)[1].push_back({from[1], waiting, to[1]});
        }
        connectorthread_free_ptr(&mine);
    };
    std::vector<std::thread> readers;
    for (Seen &s : seen) readers.emplace_back(read, &s);
    std::vector<std::thread> writers;
    for (int l = 0; l < 3; l++)
        writers.emplace_back([&, l] {
            // The seeds are 11, 108 and 205, so the three lists go through different sequences.
            change(&lists[size_t(l)], 11u + unsigned(l) * 97u);
            writing.fetch_sub(1, std::memory_order_release);
        });
    // The writers finish first and bring writing to 0, which lets the readers end. After both
    // joins the histories and samples can be read without locks.
    for (auto &t : writers) t.join();
    for (auto &t : readers) t.join();
    int bad = 0;
    size_t samples = 0;
    for (const Seen &s : seen)
        for (int l = 0; l < 3; l++) {
            const Tracked &t = lists[size_t(l)];
            // The change assigned to the previous sample. Later samples of the same reader and
            // list may not match anything older.
            int newest = 0;
            for (const Sample &x : s[size_t(l)]) {
                samples++;
                // A count may show the change whose version was not stored yet.
                int hi = x.to + 1 > changes ? changes : x.to + 1;
                int found = -1;
                // Takes the earliest change that fits, since a size can recur and a later choice
                // could wrongly rule out the next sample. With from 5, to 7 and newest 6, the
                // search covers changes 6 to 8.
                for (int v = x.from > newest ? x.from : newest; v <= hi && found < 0; v++)
                    if (t.history[size_t(v)] == x.size) found = v;
                if (found < 0) {
                    // All misfits are counted, but only the first five are printed.
                    if (bad++ < 5)
                        ADD_FAILURE() << "list " << l << ": count " << x.size
                                      << " read between changes " << x.from << " and " << x.to;
                    continue;
                }
                newest = found;
            }
        }
    EXPECT_EQ(bad, 0) << "of " << samples << " counts";
    // Guards against an empty success: with hardly any samples, bad would be 0 without proving
    // much.
    EXPECT_GT(samples, 1000u) << "the counts were read while the lists changed";
    for (const Tracked &t : lists) ASSERT_EQ(pbuf_size(t.list), 0);
    // At rest, every count is the list's size.
    pbuf_append(cc->opssent, &elems[0]);
    pbuf_append(cc->pending_messages, &elems[1]);
    pbuf_append(cc->pending_messages, &elems[2]);
    ct_update2(ct, CT_UPDATE_COUNTS);
    EXPECT_EQ(ct->opssent, 1);
    EXPECT_EQ(ct->pending_messages, 2);
    EXPECT_EQ(ct->pending_replies, 0);
    EXPECT_EQ(cc_outstanding_requests(cc), 1);
    EXPECT_EQ(cc_waiting_requests(cc), 2);
    // The test's own ints must be out of the lists before TearDown frees the instance.
    pbuf_clear(cc->opssent);
    pbuf_clear(cc->pending_messages);
    ct_update2(ct, CT_UPDATE_COUNTS);
    EXPECT_EQ(ct->opssent + ct->pending_messages + cc_outstanding_requests(cc), 0);
    connectorthread_free_ptr(&ct);
}

// Another thread connects an instance through a snapshot of its own: the instance is
// connected to the peer afterwards and its state says so.
TEST_F(Objects, ConnectFromAnotherThread) {
    EXPECT_EQ(connector_connect(nullptr), -1);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one. getsockname reads it back for the
    // address below.
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    // A listening socket completes connections into its backlog, so the connect can succeed before
    // accept is called further down.
    ASSERT_EQ(listen(ls, 1), 0);
    connector_t *c = make("smsc");
    c->type = CONNECTOR_TYPE_OUTGOING;
    std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    c->full_url = url_create(address.c_str());
    connectorchild_t *cc = connector_createchild(c);
    // -2 differs from both 0 and the -1 returned for a null instance, so a result that was not
    // stored would show.
    int rc = -2;
    std::thread other([&] { rc = connector_connect(cc); });
    other.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_CONNECTED);
    int peer = accept(ls, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    // Connecting also registered the instance as in use, which is undone below after the
    // disconnect.
    EXPECT_EQ(c->inuse, 1);
    connector_disconnect(cc);
    cc_unregister_instance(cc);
    if (peer >= 0) close(peer);
    close(ls);
    url_free(c->full_url);
    // The connector itself is freed later, in TearDown, and must not find a pointer to the URL
    // released here.
    c->full_url = nullptr;
}

}  // namespace
