// Per-user queues and fetch-or-wait: which list an entry goes to, which instance may take
// it, queue order, and how long a fetch waits for an entry that is held.
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "foundation/domain.h"
#include "foundation/dynconf3.h"
#include "stores/qe-db.h"
#include "stores/qe-http.h"
#include "support/httpserver.h"
#include "support/services.h"

namespace {

using kuvtest::EngineTest;

struct timeval now_tv() {
    struct timeval tv;
    time_t s = 0;
    long us = 0;
    xgettime2(&s, &us);
    tv.tv_sec = s;
    tv.tv_usec = us;
    return tv;
}

// The first start of a release slice after the clock (CONNECTORQUEUE_RELEASE_SLICE_US): held
// entries timed from it in whole slices fall due where a slice starts, so a look at their time
// releases them.
struct timeval slice_start_ahead() {
    struct timeval t = now_tv();
    t.tv_usec += CONNECTORQUEUE_RELEASE_SLICE_US - t.tv_usec % CONNECTORQUEUE_RELEASE_SLICE_US;
    if (t.tv_usec >= 1000000) {
        t.tv_sec++;
        t.tv_usec -= 1000000;
    }
    return t;
}

class Queue : public EngineTest {
   protected:
    connector_t *in = nullptr;
    void SetUp() override {
        EngineTest::SetUp();
        in = make("in", CONNECTOR_TYPE_INCOMING);
    }

    QE *queue(const char *xuser, int instance = -1) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        if (xuser) qe_option_replace(qe, QRP_KEY_XUSERNAME, xuser);
        if (instance >= 0) qe_option_replaceint(qe, QRP_KEY_INSTANCE, instance);
        EXPECT_EQ(connector_add_to_user(in, qe, 0, 1), 0);
        return qe;
    }

    // Two sessions of user "u", from 10.0.0.1 and 10.0.0.2.
    std::pair<connectorchild_t *, connectorchild_t *> two_sessions() {
        connectorchild_t *a = child(in), *b = child(in);
        login(a, "u");
        login(b, "u");
        a->remoteip = xstrdup("10.0.0.1");
        b->remoteip = xstrdup("10.0.0.2");
        for (connectorchild_t *cc : {a, b}) cc_add_session(cc);
        return {a, b};
    }
    // An entry of user "u" bound to a session from ip (none: any), its id.
    std::string queue_bound(const char *ip, int qpriority = -1) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        qe_option_replace(qe, QRP_KEY_XUSERNAME, "u");
        if (qpriority >= 0) qe_option_replaceint(qe, QRP_KEY_QPRIORITY, qpriority);
        if (ip) qe_option_replace(qe, QRP_KEY_REMOTEIP_OUT, ip);
        EXPECT_EQ(connector_add_to_user(in, qe, 0, 1), 0);
        return std::string(qe_id_s(qe));
    }

    // One fetch without waiting; the entry is freed, its id returned ("" for none).
    static std::string fetch(connectorchild_t *cc) {
        struct timeval now = now_tv();
        QE *qe = connector_getqeorwait(cc, 0, nullptr, &now, nullptr, nullptr);
        std::string id = qe ? qe_id_s(qe) : "";
        qe_free2(qe, 0);
        return id;
    }
};

TEST_F(Queue, UserListsOfIncomingConnector) {
    connectorchild_t *u1 = child(in), *u2 = child(in);
    login(u1, "u1");
    login(u2, "u2");
    std::string shared = qe_id_s(queue(nullptr));
    std::string own = qe_id_s(queue("u1"));
    // u2 has no list of its own: the shared one only, never u1's.
    EXPECT_EQ(fetch(u2), shared);
    EXPECT_EQ(fetch(u2), "");
    std::string shared2 = qe_id_s(queue(nullptr));
    // u1 reads its own list first, then the shared one.
    EXPECT_EQ(fetch(u1), own);
    EXPECT_EQ(fetch(u1), shared2);
    // An incoming instance without a logged-in user takes nothing.
    connectorchild_t *anon = child(in);
    queue(nullptr);
    EXPECT_EQ(fetch(anon), "");
    EXPECT_EQ(queued(in), 1);
}

TEST_F(Queue, PinnedInstance) {
    connectorchild_t *cc[3] = {child(in), child(in), child(in)};
    for (auto *c : cc) login(c, "u");
    std::string pinned = qe_id_s(queue(nullptr, 2));
    EXPECT_EQ(fetch(cc[0]), "");
    EXPECT_EQ(fetch(cc[1]), "");
    EXPECT_EQ(fetch(cc[2]), pinned);
}

// A user with sessions from several addresses: an entry that names the address it goes out
// to (a report for one of them) is taken by that session only; one naming an address that
// none of the user's sessions has is taken by any. Addresses of every length count.
TEST_F(Queue, EntryForOneSessionOfAUser) {
    const std::string long_ip(80, 'f');
    connectorchild_t *a = child(in), *b = child(in), *c = child(in);
    login(a, "u");
    login(b, "u");
    login(c, "u");
    a->remoteip = xstrdup("10.0.0.1");
    b->remoteip = xstrdup("10.0.0.2");
    c->remoteip = xstrdup(long_ip.c_str());
    for (connectorchild_t *cc : {a, b, c}) cc_add_session(cc);
    auto queue_for = [&](const char *ip) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        qe_option_replace(qe, QRP_KEY_XUSERNAME, "u");
        qe_option_replace(qe, QRP_KEY_REMOTEIP_OUT, ip);
        EXPECT_EQ(connector_add_to_user(in, qe, 0, 1), 0);
        return std::string(qe_id_s(qe));
    };
    std::string for_b = queue_for("10.0.0.2");
    EXPECT_EQ(fetch(a), "");
    EXPECT_EQ(fetch(c), "");
    EXPECT_EQ(fetch(b), for_b);
    std::string for_long = queue_for(long_ip.c_str());
    EXPECT_EQ(fetch(a), "");
    EXPECT_EQ(fetch(c), for_long);
    std::string for_a = queue_for("10.0.0.1");
    EXPECT_EQ(fetch(b), "");
    EXPECT_EQ(fetch(a), for_a);
    std::string for_nobody = queue_for("10.9.9.9");
    EXPECT_EQ(fetch(c), for_nobody);
    // A session that has gone no longer keeps its entries from the others.
    cc_remove_session(b);
    std::string for_gone = queue_for("10.0.0.2");
    EXPECT_EQ(fetch(a), for_gone);
    EXPECT_EQ(queued(in), 0);
}

TEST_F(Queue, QueueOrder) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    // Same priority and hold time: retry offset first, then id.
    QE *x[3];
    for (int i = 0; i < 3; i++) {
        x[i] = entry(nullptr);
        qe_db_getid(x[i]);
        x[i]->holduntil = {0, 0};
    }
    x[0]->retry_offset = 2;
    x[1]->retry_offset = 1;
    x[2]->retry_offset = 1;
    for (QE *q : x) connector_add_to_user(out, q, 0, 1);
    std::string want[] = {qe_id_s(x[1]), qe_id_s(x[2]), qe_id_s(x[0])};
    for (auto &w : want) EXPECT_EQ(fetch(cc), w);
}

struct timeval tv_plus_ms(struct timeval t, long ms) {
    t.tv_usec += ms * 1000;
    t.tv_sec += t.tv_usec / 1000000;
    t.tv_usec %= 1000000;
    return t;
}

// The ready queue: due entries go out in queue order whatever waits ahead of them (held
// entries of a better priority, an entry being merged); held ones go out as they fall due,
// in queue order among those due together; a fetch that finds nothing due learns the
// earliest hold; a merging entry is never fetched but stays visible to the list operations.
TEST_F(Queue, ReadyQueueOrderWithHeldAndMergingEntries) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    struct timeval t0 = slice_start_ahead();
    struct Spec {
        const char *name;
        int qpriority;
        long hold_ms;  // from t0
        int64_t retry;
        bool merging;
    } specs[] = {
        {"due-late-retry", 3, -1000, 2, false},
        {"held-best", 1, 5000, 0, false},
        {"due", 3, -1000, 1, false},
        {"merging", 1, -5000, 0, true},
        {"held-soon", 2, 200, 0, false},
        {"held-soon-tie", 2, 200, 1, false},
        {"due-better", 2, -10, 9, false},
    };
    std::map<std::string, std::string> id_of;
    list_t *list = nullptr;
    for (const Spec &sp : specs) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        id_of[qe_id_s(qe)] = sp.name;
        qe_option_replaceint(qe, QRP_KEY_QPRIORITY, sp.qpriority);
        qe->holduntil = tv_plus_ms(t0, sp.hold_ms);
        qe->retry_offset = sp.retry;
        if (sp.merging) {
            // Queued as it stands: the enqueue of the engine clears the mark.
            qe_setmerging(qe, 1);
            list = connector_getqueue_for(out, qe, 1, nullptr, nullptr);
            list_insert(list, qe);
        } else {
            connector_add_to_user(out, qe, 0, 1);
        }
    }
    auto fetch_at = [&](struct timeval at, struct timeval *next) {
        QE *qe = connector_getqeorwait(cc, 0, nullptr, &at, nullptr, next);
        std::string name = qe ? id_of[qe_id_s(qe)] : "";
        qe_free2(qe, 0);
        return name;
    };
    struct timeval next = tv_plus_ms(t0, 60000);
    EXPECT_EQ(fetch_at(t0, &next), "due-better");
    EXPECT_EQ(fetch_at(t0, &next), "due");
    EXPECT_EQ(fetch_at(t0, &next), "due-late-retry");
    EXPECT_EQ(fetch_at(t0, &next), "");
    struct timeval soon = tv_plus_ms(t0, 200);
    EXPECT_EQ(next.tv_sec, soon.tv_sec);
    EXPECT_EQ(next.tv_usec, soon.tv_usec);
    EXPECT_EQ(fetch_at(soon, nullptr), "held-soon");
    // A fetch whose clock is behind the last one still takes nothing before its time.
    EXPECT_EQ(fetch_at(t0, nullptr), "");
    EXPECT_EQ(fetch_at(soon, nullptr), "held-soon-tie");
    EXPECT_EQ(fetch_at(tv_plus_ms(t0, 4999), nullptr), "");
    EXPECT_EQ(fetch_at(tv_plus_ms(t0, 5000), nullptr), "held-best");
    EXPECT_EQ(fetch_at(tv_plus_ms(t0, 60000), nullptr), "");
    // The merging entry is still queued: counted, listed and taken by an operation that asks
    // for it.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_size(list), 1);
    int seen = 0;
    list_foreach(
        list, [](void *, void *n) { ++*static_cast<int *>(n); }, &seen);
    EXPECT_EQ(seen, 1);
    QE *merging = static_cast<QE *>(list_extractfirst(list));
    ASSERT_NE(merging, nullptr);
    EXPECT_EQ(id_of[qe_id_s(merging)], "merging");
    qe_free2(merging, 0);
}

// Set nodes freed by one round are used again by the next: queue order holds across rounds in
// which entries are taken by fetches, by id, and moved from the held to the ready side, with
// more entries than the queue keeps free nodes for; a queue destroyed with entries in it gives
// its nodes back (the sanitizers watch each node).
TEST_F(Queue, ReadyQueueOrderHoldsAsItsNodesAreUsedAgain) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    struct timeval t0 = now_tv();
    const int n = 5000;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        struct Queued {
            int qpriority, seq;
            bool held;
            std::string id;
        };
        std::vector<Queued> all;
        std::vector<QE *> by_id;  // taken out by id below
        list_t *list = nullptr;
        for (int i = 0; i < n; i++) {
            // Priorities and holds spread so that every set of the queue is used.
            int seq = (i * 7919 + round) % n;
            Queued q{1 + seq % 3, seq, seq % 2 == 1, ""};
            QE *qe = entry(nullptr);
            qe_db_getid(qe);
            qe_option_replaceint(qe, QRP_KEY_QPRIORITY, q.qpriority);
            qe->holduntil = tv_plus_ms(t0, q.held ? 3600 * 1000 : -1000);
            qe->retry_offset = q.seq;  // within a priority and a hold, the order of seq
            q.id = qe_id_s(qe);
            all.push_back(q);
            if (i % 17 == 0) by_id.push_back(qe);
            list = connector_getqueue_for(out, qe, 1, nullptr, nullptr);
            ASSERT_EQ(connector_add_to_user(out, qe, 0, 1), 0);
        }
        ASSERT_NE(list, nullptr);
        // Some entries of both sides leave by key.
        std::set<std::string> gone;
        for (QE *key : by_id) {
            QE *qe = static_cast<QE *>(list_extract(list, key));
            ASSERT_EQ(qe, key);
            gone.insert(qe_id_s(qe));
            qe_free2(qe, 0);
        }
        std::vector<Queued> want = all;
        std::sort(want.begin(), want.end(), [](const Queued &a, const Queued &b) {
            if (a.held != b.held) return !a.held;
            if (a.qpriority != b.qpriority) return a.qpriority < b.qpriority;
            return a.seq < b.seq;
        });
        struct timeval later = tv_plus_ms(t0, 2 * 3600 * 1000);
        std::vector<std::string> got;
        for (struct timeval at : {t0, later}) {
            while (QE *qe = connector_getqeorwait(cc, 0, nullptr, &at, nullptr, nullptr)) {
                got.push_back(qe_id_s(qe));
                qe_free2(qe, 0);
            }
        }
        std::vector<std::string> want_ids;
        for (const Queued &q : want)
            if (!gone.count(q.id)) want_ids.push_back(q.id);
        EXPECT_EQ(got, want_ids);
        EXPECT_EQ(queued(out), 0);
    }
    list_t *list = list_create_with(connectorqueue_ready_register, queuecompare, LIST_NOFREE);
    std::vector<QE *> left;
    for (int i = 0; i < 100; i++) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        qe->holduntil = tv_plus_ms(t0, i % 2 ? 3600 * 1000 : -1000);
        list_insert(list, qe);
        left.push_back(qe);
    }
    EXPECT_EQ(list_size(list), 100);
    list_destroy(list);
    for (QE *qe : left) qe_free2(qe, 0);
}

// A writer taking the due entries many at a time gets them in the order fetches one by one
// get them: over priorities, holds falling due between looks, merging entries and entries
// pinned to another instance (neither taken), with some of each batch given back unsent.
TEST_F(Queue, ReadyEntriesTakenManyAtATimeComeInFetchOrder) {
    struct timeval t0 = now_tv();
    const struct timeval looks[] = {t0, tv_plus_ms(t0, 300), tv_plus_ms(t0, 6000)};
    const int n = 400;
    // The same n entries queued on a connector of its own each way (a queue remembers the
    // latest look), named by their place in the making; the order in which they are taken.
    auto run = [&](const char *name, bool many) {
        connector_t *out = make(name);
        connectorchild_t *cc = child(out);
        std::map<std::string, int> name_of;
        std::vector<QE *> stay;  // neither way takes these
        for (int i = 0; i < n; i++) {
            int seq = (i * 7919) % n;
            QE *qe = entry(nullptr);
            qe_db_getid(qe);
            name_of[qe_id_s(qe)] = i;
            qe_option_replaceint(qe, QRP_KEY_QPRIORITY, 1 + seq % 3);
            const long holds[] = {-1000, -1000, 200, 5000};
            qe->holduntil = tv_plus_ms(t0, holds[seq % 4]);
            qe->retry_offset = seq;
            if (seq % 11 == 0) {
                qe_setmerging(qe, 1);
                list_insert(connector_getqueue_for(out, qe, 1, nullptr, nullptr), qe);
                stay.push_back(qe);
                continue;
            }
            if (seq % 13 == 0) {
                qe_option_replaceint(qe, QRP_KEY_INSTANCE, cc->instance + 5);
                stay.push_back(qe);
            }
            EXPECT_EQ(connector_add_to_user(out, qe, 0, 1), 0);
        }
        std::vector<int> taken;
        connectorthread_t *ct = connectorthread_create(cc, 0);
        const int sizes[] = {1, 3, 7, 64, 2};
        int turn = 0;
        for (struct timeval at : looks) {
            ct->now.realtime = at;
            for (;;) {
                QE *got[64];
                int k = 0;
                if (!many) {
                    got[0] = connector_getqeorwait(cc, 0, nullptr, &at, nullptr, nullptr);
                    k = got[0] ? 1 : 0;
                } else {
                    k = ct_getready(ct, got, sizes[turn++ % 5]);
                    EXPECT_GE(k, 0);
                }
                if (k <= 0) break;
                // The last of a batch of three or more goes back: the next take starts with it.
                int keep = k >= 3 ? k - 1 : k;
                for (int i = 0; i < keep; i++) {
                    taken.push_back(name_of[qe_id_s(got[i])]);
                    qe_free2(got[i], 0);
                }
                if (keep < k) connector_putback(cc, got[k - 1]);
            }
        }
        connectorthread_free(ct);
        EXPECT_EQ(taken.size(), n - stay.size());
        for (QE *qe : stay) {
            list_t *list = connector_getqueue_for(out, qe, 0, nullptr, nullptr);
            EXPECT_EQ(list_extract(list, qe), qe);
            qe_free2(qe, 0);
        }
        EXPECT_EQ(queued(out), 0);
        return taken;
    };
    std::vector<int> one_by_one = run("one", false);
    EXPECT_EQ(run("many", true), one_by_one);
}

// The entries of one read queued together reach the queues in the order they would one by
// one: a user's queue and the shared one of an incoming connector, entries pinned to an
// instance, a held entry, priorities; each instance hears that entries came.
TEST_F(Queue, EntriesQueuedTogetherKeepTheOrderOfOneByOne) {
    const int n = 90;
    auto run = [&](const char *name, bool together) {
        connector_t *c = make(name, CONNECTOR_TYPE_INCOMING);
        connectorchild_t *u = child(c), *v = child(c);
        login(u, "u");
        login(v, "v");
        u->remoteip = xstrdup("10.0.0.1");
        v->remoteip = xstrdup("10.0.0.2");
        for (connectorchild_t *cc : {u, v}) cc_add_session(cc);
        unsigned heard_u = u->entries_queued, heard_v = v->entries_queued;
        std::map<std::string, int> name_of;
        std::vector<QE *> made;
        QE *held = nullptr;
        for (int i = 0; i < n; i++) {
            QE *qe = entry(nullptr);
            qe_db_getid(qe);
            name_of[qe_id_s(qe)] = i;
            const char *users[] = {"u", "v", nullptr};
            if (const char *user = users[(i * 5) % 3])
                qe_option_replace(qe, QRP_KEY_XUSERNAME, user);
            qe_option_replaceint(qe, QRP_KEY_QPRIORITY, 1 + (i * 7) % 3);
            if (i % 7 == 3) qe_option_replaceint(qe, QRP_KEY_INSTANCE, v->instance);
            if (i == 40) {
                qe->holduntil.tv_sec += 3600;
                held = qe;
            }
            made.push_back(qe);
        }
        if (together) {
            connector_add_to_user_all(c, made.data(), n);
        } else {
            for (QE *qe : made) EXPECT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
        }
        EXPECT_NE(u->entries_queued, heard_u);
        EXPECT_NE(v->entries_queued, heard_v);
        EXPECT_EQ(queued(c), n);
        std::vector<std::vector<int>> taken(2);
        for (int s = 0; s < 2; s++) {
            connectorchild_t *cc = s == 0 ? u : v;
            while (QE *qe = connector_getqeorwait(cc, 0, nullptr, nullptr, nullptr, nullptr)) {
                taken[s].push_back(name_of[qe_id_s(qe)]);
                qe_free2(qe, 0);
            }
        }
        EXPECT_EQ(taken[0].size() + taken[1].size(), size_t(n - 1));
        EXPECT_EQ(queued(c), 1);  // the held one
        list_t *list = connector_getqueue_for(c, held, 0, nullptr, nullptr);
        EXPECT_EQ(list_extract(list, held), held);
        qe_free2(held, 0);
        return taken;
    };
    auto one_by_one = run("one", false);
    EXPECT_FALSE(one_by_one[0].empty());
    EXPECT_FALSE(one_by_one[1].empty());
    EXPECT_EQ(run("together", true), one_by_one);
}

// Entries bound to one session that stand first in the queue do not keep another session
// from the entries it may take, nor does a session take another's.
TEST_F(Queue, EntriesBoundToOneSessionStayWithIt) {
    auto [a, b] = two_sessions();
    auto queue_for = [&](const char *ip, int qpriority) { return queue_bound(ip, qpriority); };
    std::string for_b[3];
    for (auto &id : for_b) id = queue_for("10.0.0.2", 1);
    std::string any = queue_for(nullptr, 3);
    std::string for_a = queue_for("10.0.0.1", 2);
    EXPECT_EQ(fetch(a), for_a);
    EXPECT_EQ(fetch(a), any);
    EXPECT_EQ(fetch(a), "");
    for (auto &id : for_b) EXPECT_EQ(fetch(b), id);
    EXPECT_EQ(fetch(b), "");
    EXPECT_EQ(queued(in), 0);
}

// Many groups of ready entries (entries bound to addresses no session here has), emptied by
// fetches and filled again round after round, in a new order each time: every fetch still takes
// the first entry in queue order that the session may send, and never another session's.
TEST_F(Queue, ReadyGroupsEmptiedAndFilledAgainKeepQueueOrder) {
    auto [a, b] = two_sessions();
    auto queue_for = [&](const std::string &ip) { return queue_bound(ip.c_str()); };
    const int groups = 40;  // more than a fetch keeps when it empties one
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::vector<std::string> ids;
        std::string for_b;
        for (int i = 0; i < groups; i++) {
            int g = round % 2 ? groups - 1 - i : (i * 7 + round) % groups;
            ids.push_back(queue_for("192.0.2." + std::to_string(g)));
            if (i == groups / 2) for_b = queue_for("10.0.0.2");
        }
        for (const std::string &id : ids) EXPECT_EQ(fetch(a), id);
        EXPECT_EQ(fetch(a), "");
        EXPECT_EQ(fetch(b), for_b);
        EXPECT_EQ(fetch(b), "");
        EXPECT_EQ(queued(in), 0);
    }
}

// A session taking many entries at once from many groups of the queue (bound to its own
// address, to none, to addresses of no session of its user) gets them in queue order, and
// none bound to the user's other session; more groups than a take keeps when it empties one.
TEST_F(Queue, ManyAtATimeFromManyGroupsKeepQueueOrder) {
    auto [a, b] = two_sessions();
    connectorthread_t *ct = connectorthread_create(a, 0);
    const int groups = 40;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<std::string> ids, for_b;
        for (int i = 0; i < 3 * groups; i++) {
            int g = (i * 7 + round) % groups;
            std::string ip = g == 0 ? "10.0.0.1" : "192.0.2." + std::to_string(g);
            ids.push_back(queue_bound(g == 1 ? nullptr : ip.c_str()));
            if (i % 25 == 0) for_b.push_back(queue_bound("10.0.0.2"));
        }
        multitime_now(&ct->now);
        std::vector<std::string> got;
        const int sizes[] = {64, 5, 1, 17};
        for (int turn = 0;; turn++) {
            QE *qes[64];
            int n = ct_getready(ct, qes, sizes[turn % 4]);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            for (int k = 0; k < n; k++) {
                got.push_back(qe_id_s(qes[k]));
                qe_free2(qes[k], 0);
            }
        }
        EXPECT_EQ(got, ids);
        for (const std::string &id : for_b) EXPECT_EQ(fetch(b), id);
        EXPECT_EQ(fetch(b), "");
        EXPECT_EQ(queued(in), 0);
    }
    connectorthread_free(ct);
}

// One entry falls due while others still wait: the fetch at its time takes it alone and
// learns when the next one is due.
TEST_F(Queue, EntryFallsDueWhileOthersWait) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    struct timeval t0 = slice_start_ahead();
    std::string ids[3];
    const long hold_ms[3] = {3000, 100, 2000};
    for (int i = 0; i < 3; i++) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        ids[i] = qe_id_s(qe);
        qe->holduntil = tv_plus_ms(t0, hold_ms[i]);
        connector_add_to_user(out, qe, 0, 1);
    }
    struct timeval at = tv_plus_ms(t0, 100);
    struct timeval next = tv_plus_ms(t0, 60000);
    QE *qe = connector_getqeorwait(cc, 0, nullptr, &at, nullptr, &next);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_id_s(qe), ids[1]);
    qe_free2(qe, 0);
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &at, nullptr, &next), nullptr);
    struct timeval want = tv_plus_ms(t0, 2000);
    EXPECT_EQ(next.tv_sec, want.tv_sec);
    EXPECT_EQ(next.tv_usec, want.tv_usec);
    EXPECT_EQ(queued(out), 2);
}

TEST_F(Queue, HeldEntryBoundsTheWait) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    struct timeval now = slice_start_ahead();
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    qe->holduntil = now;
    qe->holduntil.tv_usec += 300000;
    if (qe->holduntil.tv_usec >= 1000000) {
        qe->holduntil.tv_sec++;
        qe->holduntil.tv_usec -= 1000000;
    }
    connector_add_to_user(out, qe, 0, 1);
    struct timeval next = {now.tv_sec + 1, now.tv_usec};
    EXPECT_EQ(connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next), nullptr);
    EXPECT_EQ(next.tv_sec, qe->holduntil.tv_sec);
    EXPECT_EQ(next.tv_usec, qe->holduntil.tv_usec);
    // Without a hold-until time in sight the wait is the whole second.
    struct timeval far = {now.tv_sec + 5, 0};
    zotcond_lock(cc->cond);
    EXPECT_EQ(connector_waitfornext(cc, &now, &next), 301);
    EXPECT_EQ(connector_waitfornext(cc, &now, &far), 1000);
    zotcond_unlock(cc->cond);
    // Once due, the entry is taken.
    struct timeval later = qe->holduntil;
    QE *got = connector_getqeorwait(cc, 0, nullptr, &later, nullptr, nullptr);
    EXPECT_EQ(got, qe);
    qe_free2(got, 0);
}

struct timeval tv_plus_us(struct timeval t, long us) {
    long all = t.tv_usec + us;
    t.tv_sec += all / 1000000;
    t.tv_usec = all % 1000000;
    if (t.tv_usec < 0) {
        t.tv_sec--;
        t.tv_usec += 1000000;
    }
    return t;
}

// Held entries queued with hold-until times in any order leave in the order of those times and
// none before its own time: each at the first look at or after the end of the slice that holds
// its time, those of one slice together. A look that finds nothing due learns when the next
// slice with entries in it ends, and a wait after it lasts until then.
TEST_F(Queue, HeldEntriesLeaveBySliceInTimeOrderAndNeverEarly) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    const long S = CONNECTORQUEUE_RELEASE_SLICE_US;
    // A second ahead, on a slice start: every entry is held when queued.
    const struct timeval base = tv_plus_us(slice_start_ahead(), 1000000);
    // Hold-until times in microseconds after base, in the order queued.
    const long holds[] = {2 * S + 1, 1,     S,     S - 1, 3 * S,    S + 1,
                          2 * S - 1, S / 2, 2 * S, 1,     7 * S + 3};
    // The clocks of the looks, in microseconds after base; each look takes all it can.
    const long looks[] = {0,         1,     S / 2,     S - 1, S,     S + 1,
                          2 * S - 1, 2 * S, 3 * S - 1, 3 * S, 4 * S, 8 * S};
    std::map<std::string, long> hold_of;
    for (long h : holds) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        qe->holduntil = tv_plus_us(base, h);
        hold_of[qe_id_s(qe)] = h;
        connector_add_to_user(out, qe, 0, 1);
    }
    auto slice_end = [&](long h) { return (h + S - 1) / S * S; };
    std::vector<long> taken_holds;
    size_t taken = 0;
    for (long c : looks) {
        SCOPED_TRACE("look at +" + std::to_string(c) + " us");
        struct timeval at = tv_plus_us(base, c);
        const struct timeval far = tv_plus_us(at, 60 * 1000000L);
        struct timeval next = far;
        std::multiset<long> want;  // what this look must take: the first look past its slice
        for (auto &[id, h] : hold_of)
            if (slice_end(h) <= c) want.insert(h);
        std::multiset<long> got;
        while (QE *qe = connector_getqeorwait(cc, 0, nullptr, &at, nullptr, &next)) {
            long h = hold_of.at(qe_id_s(qe));
            EXPECT_LE(h, c) << "taken before its time";
            got.insert(h);
            taken_holds.push_back(h);
            hold_of.erase(qe_id_s(qe));
            qe_free2(qe, 0);
        }
        EXPECT_EQ(got, want);
        taken += got.size();
        // Nothing due now: the wait lasts until the end of the next slice with an entry.
        long first = LONG_MAX;
        for (auto &[id, h] : hold_of) first = std::min(first, h);
        struct timeval want_next = first == LONG_MAX ? far : tv_plus_us(base, slice_end(first));
        EXPECT_EQ(next.tv_sec, want_next.tv_sec);
        EXPECT_EQ(next.tv_usec, want_next.tv_usec);
        if (first != LONG_MAX && slice_end(first) - c < 1000000) {
            zotcond_lock(cc->cond);
            EXPECT_EQ(connector_waitfornext(cc, &at, &next), (slice_end(first) - c) / 1000 + 1);
            zotcond_unlock(cc->cond);
        }
    }
    EXPECT_EQ(taken, std::size(holds));
    EXPECT_TRUE(std::is_sorted(taken_holds.begin(), taken_holds.end()));
    EXPECT_EQ(queued(out), 0);
}

// An entry queued already due while held entries timed before it wait for the end of their
// slice does not overtake them: they leave first, in queue order. Held entries timed after it
// still wait for their slice.
TEST_F(Queue, DueEntryQueuedInASliceGoesAfterTheHeldOnesTimedBeforeIt) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    const long S = CONNECTORQUEUE_RELEASE_SLICE_US;
    const struct timeval base = tv_plus_us(slice_start_ahead(), 1000000);
    std::map<std::string, std::string> name_of;
    auto queue_at = [&](const char *name, long hold_us) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        qe->holduntil = tv_plus_us(base, hold_us);
        name_of[qe_id_s(qe)] = name;
        connector_add_to_user(out, qe, 0, 1);
    };
    queue_at("held-first", S / 5);
    queue_at("held-second", 2 * S / 5);
    queue_at("held-later", 4 * S / 5);
    auto fetch_at = [&](long c) {
        struct timeval at = tv_plus_us(base, c);
        QE *qe = connector_getqeorwait(cc, 0, nullptr, &at, nullptr, nullptr);
        std::string name = qe ? name_of[qe_id_s(qe)] : "";
        qe_free2(qe, 0);
        return name;
    };
    // A look in the slice: nothing leaves before the slice ends, and the queue has seen the
    // clock at 3/5 of it, so the entry below is queued as due.
    EXPECT_EQ(fetch_at(3 * S / 5), "");
    queue_at("due", 3 * S / 5);
    EXPECT_EQ(fetch_at(3 * S / 5), "held-first");
    EXPECT_EQ(fetch_at(3 * S / 5), "held-second");
    EXPECT_EQ(fetch_at(3 * S / 5), "due");
    EXPECT_EQ(fetch_at(S - 1), "");
    EXPECT_EQ(fetch_at(S), "held-later");
    EXPECT_EQ(queued(out), 0);
}

// An instance asleep with nothing due wakes by itself for a held entry and takes it, never
// before its time; the enqueue of a held entry does not wake it.
TEST_F(Queue, SleepingInstanceTakesAHeldEntryWhenItFallsDue) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    qe->holduntil = tv_plus_us(now_tv(), 60000);
    const struct timeval hold = qe->holduntil;
    connector_add_to_user(out, qe, 0, 1);
    QE *got = nullptr;
    struct timeval got_at = {0, 0};
    int looks = 0;
    const std::string line = std::string("cc_wakeup: ") + cc->nameno + " enter";
    log.clear();
    std::thread fetcher([&] {
        // Bounded: each wait lasts until the entry's slice ends, at most a second.
        for (; looks < 100 && !got; looks++) {
            struct timeval now = now_tv();
            struct timeval next = {now.tv_sec + 30, now.tv_usec};
            got = connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
            if (got) got_at = now;
        }
    });
    fetcher.join();
    ASSERT_EQ(got, qe);
    qe_free2(got, 0);
    EXPECT_FALSE(got_at.tv_sec < hold.tv_sec ||
                 (got_at.tv_sec == hold.tv_sec && got_at.tv_usec < hold.tv_usec))
        << "taken before its time";
    EXPECT_FALSE(log.contains(line));
    EXPECT_LT(looks, 100);
}

// An enqueue wakes a fetch that waits, well before its second is over.
TEST_F(Queue, EnqueueEndsTheWait) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    QE *got = nullptr;
    std::thread fetcher([&] {
        for (int i = 0; i < 20 && !got; i++) {
            struct timeval now = now_tv();
            struct timeval next = {now.tv_sec + 1, now.tv_usec};
            got = connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
        }
    });
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    connector_addqe(out, qe);
    fetcher.join();
    EXPECT_EQ(got, qe);
    qe_free2(got, 0);
}

// A fetcher that found nothing and is about to sleep is not signalled by an entry queued
// while it was not yet waiting: it sees that entries came since it looked and looks again,
// once; a wait that follows no new entry sleeps.
TEST_F(Queue, EntryQueuedBeforeTheWaitIsNotMissed) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    EXPECT_EQ(fetch(cc), "");
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    std::string id = qe_id_s(qe);
    connector_add_to_user(out, qe, 0, 1);
    auto waited_ms = [&](long ms) {
        struct timeval now = now_tv();
        struct timeval next = now;
        next.tv_usec += ms * 1000;
        next.tv_sec += next.tv_usec / 1000000;
        next.tv_usec %= 1000000;
        auto t0 = std::chrono::steady_clock::now();
        zotcond_lock(cc->cond);
        connector_waitfornext(cc, &now, &next);
        zotcond_unlock(cc->cond);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    EXPECT_LT(waited_ms(5000), 500);
    EXPECT_GE(waited_ms(60), 50);
    EXPECT_EQ(fetch(cc), id);
}

// A wake-up given while no thread waits (a reader answering requests while the writer is in
// its turn) signals nothing; the writer's next wait looks again instead of sleeping, once. A
// writer already asleep is signalled.
TEST_F(Queue, WakeupWhileTheWriterIsBusyIsNotMissed) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    EXPECT_EQ(fetch(cc), "");
    auto waited_ms = [&] {
        struct timeval now = now_tv();
        struct timeval next = {now.tv_sec + 30, now.tv_usec};
        auto t0 = std::chrono::steady_clock::now();
        zotcond_lock(cc->cond);
        connector_waitfornext(cc, &now, &next);
        zotcond_unlock(cc->cond);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    const std::string line = std::string("cc_wakeup: ") + cc->nameno + " enter";
    log.clear();
    cc_wakeup(cc, 0);
    EXPECT_TRUE(log.contains(line));
    // A missed wake-up would sleep the whole 30 s: far beyond what any load adds.
    EXPECT_LT(waited_ms(), 10000);
    // Asleep now: the wake-up ends the wait early.
    std::atomic<long> slept{-1};
    std::thread writer([&] { slept = waited_ms(); });
    while (__atomic_load_n(&cc->sleepers, __ATOMIC_SEQ_CST) == 0) std::this_thread::yield();
    cc_wakeup(cc, 0);
    writer.join();
    EXPECT_LT(slept, 10000);
}

// Entries queued one at a time while the instance's writer fetches or sleeps: each is taken
// long before the second a lost wake-up would cost.
TEST_F(Queue, EachEntryWakesTheWaitingFetcher) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    constexpr int kRounds = 200;
    std::atomic<int> taken{0};
    std::thread fetcher([&] {
        for (int spins = 0; taken < kRounds && spins < 100000; spins++) {
            struct timeval now = now_tv();
            struct timeval next = {now.tv_sec + 5, now.tv_usec};
            if (QE *qe = connector_getqeorwait(cc, QE_MATCH_WAIT, nullptr, &now, nullptr, &next)) {
                qe_free2(qe, 0);
                taken++;
            }
        }
    });
    long slowest = 0;
    for (int i = 0; i < kRounds; i++) {
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        auto t0 = std::chrono::steady_clock::now();
        connector_add_to_user(out, qe, 0, 1);
        while (taken <= i && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::yield();
        slowest = std::max<long>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count());
    }
    fetcher.join();
    EXPECT_EQ(taken, kRounds);
    EXPECT_LT(slowest, 900);
}

// A writer that waits is signalled for an entry that falls due before it wakes by itself;
// one held past that time (a report under its delay) leaves it asleep, and the writer finds
// it when it wakes (see HeldEntryBoundsTheWait).
TEST_F(Queue, HeldEntryWakesTheWriterOnlyWhenDueBeforeItWakes) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    struct timeval now = now_tv();
    int64_t now_us = int64_t(now.tv_sec) * 1000000 + now.tv_usec;
    struct Case {
        const char *name;
        long hold_ms;
        bool signalled;
    } cases[] = {
        {"due", -5, true}, {"due before the wake", 200, true}, {"due after the wake", 2000, false}};
    const std::string line = std::string("cc_wakeup: ") + cc->nameno + " enter";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A writer asleep until half a second from now, as connector_waitfornext leaves it.
        __atomic_store_n(&cc->wake_at_us, now_us + 500000, __ATOMIC_SEQ_CST);
        __atomic_store_n(&cc->sleepers, 1, __ATOMIC_SEQ_CST);
        log.clear();
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        qe->holduntil = tv_plus_ms(now, c.hold_ms);
        connector_add_to_user(out, qe, 0, 1);
        __atomic_store_n(&cc->sleepers, 0, __ATOMIC_SEQ_CST);
        EXPECT_EQ(log.contains(line), c.signalled);
        drain(out);
    }
}

TEST_F(Queue, HoldAndOneFlag) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    queue(nullptr);
    QE *qe = entry(nullptr);
    qe_db_getid(qe);
    std::string id = qe_id_s(qe);
    connector_add_to_user(out, qe, 0, 1);
    connector_setflags(out, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HOLD);
    struct timeval now = now_tv();
    EXPECT_EQ(connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, nullptr, &now, nullptr, nullptr),
              nullptr);
    connector_clearflags(out, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HOLD);
    EXPECT_EQ(fetch(cc), id);
    // A receive-only user gets nothing, unless ONE lets one entry through (cleared by it).
    connectorchild_t *u = child(in);
    login(u, "rx");
    accounts.back()->flags |= ACCESSUSER_FLAG_RX;
    EXPECT_EQ(fetch(u), "");
    cc_setflags(u, CC_FLAG_ONE);
    EXPECT_FALSE(fetch(u).empty());
    EXPECT_FALSE(cc_getflags(u) & CC_FLAG_ONE);
}

// An entry that came back to a connector after a failover returns to the first of its
// preferred routes that works again; one that does not work keeps it here.
TEST_F(Queue, PreferredRouteTakesTheEntryBack) {
    connector_t *first = make("first"), *backup = make("backup");
    child(first);  // an idle instance: the connector is usable
    connectorchild_t *cc = child(backup);
    struct Case {
        const char *name;
        bool first_closed;
        bool moved;
    } cases[] = {{"first works again", false, true}, {"first held closed", true, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.first_closed)
            connector_setflags(first, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        std::string id = qe_id_s(qe);
        qe->preferredroute = pbuf_create(2, 2, nullptr);
        pbuf_append(qe->preferredroute, xstrdup("gone"));
        pbuf_append(qe->preferredroute, xstrdup("first"));
        connector_add_to_user(backup, qe, 0, 1);
        EXPECT_EQ(fetch(cc), c.moved ? "" : id);
        EXPECT_EQ(queued(first), c.moved ? 1 : 0);
        EXPECT_EQ(log.contains("QE " + id + " moved back to first"), c.moved);
        drain(first);
        connector_clearflags(first, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    }
}

// A fetch that finds nothing starts the adaptive window afresh (size 1), or drops it when
// the window is fixed.
TEST_F(Queue, EmptyFetchResetsTheWindow) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    connector_setflags(out, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_WINDOWSIZE);
    EXPECT_EQ(fetch(cc), "");
    ASSERT_NE(cc->wsinfo, nullptr);
    EXPECT_EQ(cc->wsinfo->ws, 1);
    cc->wsinfo->ws = 7;
    EXPECT_EQ(fetch(cc), "");
    EXPECT_EQ(cc->wsinfo->ws, 1);
    connector_clearflags(out, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_WINDOWSIZE);
    EXPECT_EQ(fetch(cc), "");
    EXPECT_EQ(cc->wsinfo, nullptr);
}

// The current entry of an instance belongs to it: clearing it without naming it, or failing
// it, hands it on instead of dropping it.
TEST_F(Queue, CurrentEntryIsNotDropped) {
    connector_t *out = make("out");
    connectorchild_t *cc = child(out);
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failcurrent" : "clearcurrent");
        log.clear();
        QE *qe = entry(nullptr);
        qe_db_getid(qe);
        std::string id = qe_id_s(qe);
        EXPECT_EQ(cc_swap_qe(cc, qe), nullptr);
        if (fail)
            connector_failcurrent(cc);
        else
            connector_clearcurrent(cc, nullptr);
        EXPECT_EQ(cc_swap_qe(cc, nullptr), nullptr);
        EXPECT_TRUE(log.contains("qe `" + id + "' at")) << "handed to the retry scheme";
        drain(out);
    }
    // Naming the entry only detaches it: its caller still owns it.
    QE *qe = entry(nullptr);
    cc_swap_qe(cc, qe);
    connector_clearcurrent(cc, qe);
    EXPECT_EQ(cc_swap_qe(cc, nullptr), nullptr);
    qe_free2(qe, 0);
}

// Mail delivered by domain: an instance serving one domain takes that domain's entries
// first, wherever they stand in the queue, and then one for a domain with a session free,
// handing that domain's record to the caller.
TEST_F(Queue, MailByDomain) {
    dynconf3_init();
    dynconf3_t *dc = dynconf3_new();
    dns_init(dc);
    connector_t *mail = make("mail", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP);
    connector_setflags(mail, CONNECTOR_FLAGS1, CONNECTOR_FLAG_MAILDOMAINS);
    connectorchild_t *cc = child(mail);
    cc->domaininfo = dns_getlockeddomain("a.test", nullptr);
    ASSERT_NE(cc->domaininfo, nullptr);
    dns_usedomain(cc->domaininfo);
    dns_domainunlock(cc->domaininfo);
    std::string ids[2];
    const char *dests[2] = {"x@b.test", "y@a.test"};
    for (int i = 0; i < 2; i++) {
        QE *qe = entry(nullptr, dests[i]);
        qe_db_getid(qe);
        ids[i] = qe_id_s(qe);
        connector_add_to_user(mail, qe, 0, 1);
    }
    struct timeval now = now_tv();
    domaininfo_t *other = nullptr;
    QE *got = connector_getqeorwait(cc, 0, &other, &now, nullptr, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(qe_id_s(got)), ids[1]) << "the served domain first";
    EXPECT_EQ(other, nullptr);
    qe_free2(got, 0);
    got = connector_getqeorwait(cc, 0, &other, &now, nullptr, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(qe_id_s(got)), ids[0]);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->domainname, "b.test");
    EXPECT_EQ(other->sessions, 1);
    dns_domainrelease(other);
    qe_free2(got, 0);
    dns_releasedomain(cc->domaininfo);
    cc->domaininfo = nullptr;
    dns_destroy();
    dynconf3_free(dc);
    dynconf3_destroy();
}

// A connector's count of stored entries is asked once a second, and without holding the
// count's lock over the query: a caller in the same second takes the count found last, even
// while the query still waits for the store's answer (a queue service here).
TEST_F(Queue, ACallerBesideAWaitingStoreQueryTakesTheLastCount) {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, answer = false, beside_done = false;
    kuvtest::HttpServer server([&](const kuvtest::HttpRequest &) {
        std::unique_lock<std::mutex> g(m);
        asked = true;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(20), [&] { return answer; });
        kuvtest::HttpResponse resp;
        resp.body = "17";
        return resp;
    });
    // The service's own slot first: it brings the back end's operations into the program.
    service_t *service = kuvtest::service_add("qs", server.url());
    qe_service_use(service);
    qe_db_use_service(service);
    connector_t *c = make("c17");
    time_t now = time(nullptr);
    int first = -1, beside = -1;
    std::thread asking([&] { first = connector_queuesize(c, now, 1); });
    bool was_asked;
    {
        std::unique_lock<std::mutex> g(m);
        was_asked = cv.wait_for(g, std::chrono::seconds(20), [&] { return asked; });
    }
    std::thread other([&] {
        beside = connector_queuesize(c, now, 1);
        std::lock_guard<std::mutex> g(m);
        beside_done = true;
        cv.notify_all();
    });
    bool done_while_waiting;
    {
        std::unique_lock<std::mutex> g(m);
        done_while_waiting = cv.wait_for(g, std::chrono::seconds(10), [&] { return beside_done; });
        answer = true;
        cv.notify_all();
    }
    other.join();
    asking.join();
    EXPECT_TRUE(was_asked);
    EXPECT_TRUE(done_while_waiting);
    EXPECT_EQ(beside, 0);
    EXPECT_EQ(first, 17);
    // Within the second the count found is kept.
    EXPECT_EQ(connector_queuesize(c, now, 1), 17);
    server.stop();
    qe_db_setbackend(BACKEND_TC);
    kuvtest::service_clear();
}

}  // namespace
