// SAT sessions as message traffic sees them: pools from server.cfg, a pool address given to
// each message and reused, evicted or exhausted per destination, replies and reports mapped
// back to the first message's sender with its threading data, and expiry by the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/qeoption.h"
#include "support/satfixture.h"

namespace {

using kuvtest::option;
using kuvtest::sat_reply;
using kuvtest::sat_send;
using kuvtest::SatConn;
using kuvtest::SatPools;

std::string pool_cfg(const std::string &name, const std::string &range,
                     const std::string &extra = "") {
    return "SATPOOL " + name + " <\nADDRESSRANGE=" + range + "\n" + extra + ">\n";
}

class SatSession : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::FakeClock clock{1700000000};
};

TEST_F(SatSession, PoolsFromTheConfiguration) {
    kuvtest::LogCapture log;
    {
        SatPools pools(dir,
                       pool_cfg("plain", "4670000-4670009") +
                           pool_cfg("threaded", "100,101", "THREADED\nQUOTEDREPLY=1\nEXPIRE=10\n") +
                           pool_cfg("all", "200", "IGNORE_DESTADDR=1\nRANDOM=1\nSOFTFAIL=1\n"),
                       BACKEND_LEVELDB);
        ASSERT_EQ(pools.rc(), 0);
        satpool_t *p = satpool_find("plain");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(satpool_size(p), 10);
        EXPECT_EQ(p->flags, 0);
        EXPECT_EQ(p->expire, 4320 * 60);
        EXPECT_EQ(satpool_find("threaded")->flags, SATPOOL_THREADED | SATPOOL_QUOTEDREPLY);
        EXPECT_EQ(satpool_find("threaded")->expire, 600);
        EXPECT_EQ(satpool_find("all")->flags,
                  SATPOOL_IGNORE_DESTADDR | SATPOOL_RANDOM | SATPOOL_SOFTFAIL);
        EXPECT_EQ(satpool_maxexpire, 4320 * 60);
        EXPECT_EQ(satpool_find("nosuch"), nullptr);
        std::vector<std::string> order;
        sat_for_all_pools(
            [](satpool_t *pool, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(vbuf_tostring(&pool->name));
            },
            &order);
        EXPECT_EQ(order, (std::vector<std::string>{"plain", "threaded", "all"}));

        // A refresh changes flags and lifetimes but keeps the addresses and the sessions.
        SatConn out("out");
        out.create_from("plain");
        EXPECT_EQ(sat_send(out, "A", "D").source, "4670000");
        dir.write("server.cfg", pool_cfg("plain", "999", "THREADED=1\nEXPIRE=5\n"));
        dynconf3_t *dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        EXPECT_EQ(satpool_createall(dc, 0), 0);
        dynconf3_free(dc);
        EXPECT_EQ(satpool_find("plain"), p);
        EXPECT_EQ(satpool_size(p), 10);
        EXPECT_EQ(p->flags, SATPOOL_THREADED);
        EXPECT_EQ(satpool_maxexpire, 300);
        EXPECT_EQ(kuvtest::sat_sessions("plain"), 1);
    }
    // A section whose ADDRESSRANGE yields no address fails the whole set-up.
    SatPools bad(dir, pool_cfg("good", "100") + pool_cfg("bad", "12-345"), BACKEND_LEVELDB);
    EXPECT_EQ(bad.rc(), -1);
    EXPECT_NE(satpool_find("good"), nullptr);
    EXPECT_EQ(satpool_find("bad"), nullptr);
    EXPECT_TRUE(log.contains("SATPOOL bad has invalid ADDRESSRANGE `12-345'"));
}

TEST_F(SatSession, ReuseAndEvictionPerDestination) {
    SatPools pools(dir, pool_cfg("P", "500-501"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("P");
    out.lookup_in("P");

    QE *first = kuvtest::sat_message("1");
    auto a = sat_send(out, "A", "D", first);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.source, "500");
    EXPECT_EQ(a.dest, "D");
    EXPECT_EQ(option(first, QRP_KEY_ORIGSOURCEADDR), "A");
    qe_free0(first);
    clock.advance(10);
    // The same sender to the same destination keeps its address (and renews the session).
    EXPECT_EQ(sat_send(out, "A", "D").source, "500");
    clock.advance(10);
    EXPECT_EQ(sat_send(out, "B", "D").source, "501");
    // Another destination has a list of its own.
    EXPECT_EQ(sat_send(out, "B", "E").source, "500");
    clock.advance(10);
    // The pool is used up for D: the session that expires first (A's) gives up its address.
    EXPECT_EQ(sat_send(out, "C", "D").source, "500");
    EXPECT_EQ(kuvtest::sat_sessions("P"), 3);

    auto r = sat_reply(out, "D", "500");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "C");
    EXPECT_EQ(r.source, "D");
    EXPECT_EQ(sat_reply(out, "D", "501").dest, "B");
    EXPECT_EQ(sat_reply(out, "E", "500").dest, "B");
}

TEST_F(SatSession, NoFreeAddressRefusesWith17) {
    kuvtest::LogCapture log;
    // Two entries but one distinct address: the second sender finds nothing free.
    SatPools pools(dir, pool_cfg("P", "700 700"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("P");
    EXPECT_EQ(sat_send(out, "A", "D").source, "700");
    QE *qe = kuvtest::sat_message("2");
    auto r = sat_send(out, "B", "D", qe);
    EXPECT_EQ(r.rc, 17);
    EXPECT_EQ(r.source, "B");
    EXPECT_EQ(option(qe, QRP_KEY_ORIGSOURCEADDR), "<none>");
    qe_free0(qe);
    EXPECT_TRUE(log.contains("pool P has no usable address for source `B' and destination `D'"));
    // Nothing named, an empty source or a pool without connector: no session, no refusal.
    SatConn none("none");
    EXPECT_EQ(sat_send(none, "A", "D").source, "A");
    EXPECT_EQ(sat_send(out, "", "D").rc, 0);
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
}

TEST_F(SatSession, ThreadedPoolGivesEveryMessageItsOwnSession) {
    SatPools pools(dir, pool_cfg("T", "100-101", "THREADED=1\n"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("T");
    out.lookup_in("T");
    QE *qe = kuvtest::sat_message("4711");
    EXPECT_EQ(sat_send(out, "A", "D", qe).source, "100");
    qe_free0(qe);
    clock.advance(1);
    EXPECT_EQ(sat_send(out, "A", "D").source, "101");
    clock.advance(1);
    // The third evicts the first.
    qe = kuvtest::sat_message("4713");
    EXPECT_EQ(sat_send(out, "A", "D", qe).source, "100");
    qe_free0(qe);
    EXPECT_EQ(kuvtest::sat_sessions("T"), 2);
    QE *reply = kuvtest::sat_message("5000");
    auto r = sat_reply(out, "D", "100", reply);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(option(reply, QRP_KEY_ORIGID), "4713");
    qe_free0(reply);
}

TEST_F(SatSession, ReplyGetsTheOpeningMessagesData) {
    SatPools pools(dir, pool_cfg("T", "100-109", "THREADED=1\nQUOTEDREPLY=1\n"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("T");
    out.lookup_in("T");
    QE *qe = kuvtest::sat_message("4711");
    qe_option_replace(qe, QRP_KEY_MESSAGEID, "<m1@example.org>");
    qe_option_replace(qe, QRP_KEY_REFERENCES, "<m0@example.org>");
    qe_option_replace(qe, QRP_KEY_SUBJECT, "Lunch");
    qe_option_replace(qe, QRP_KEY_SOURCEFULLNAME, "Alice");
    qe_option_replace(qe, QRP_KEY_DESTFULLNAME, "Dave");
    qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
    qe_option_replace(qe, QRP_KEY_ROUTESAT, "replies");
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 3);
    qe_option_replace2(qe, QRP_KEY_MESSAGE, "caf\xe9", 4);
    EXPECT_EQ(sat_send(out, "A", "D", qe).source, "100");
    qe_free0(qe);

    QE *reply = kuvtest::sat_message("5000");
    auto r = sat_reply(out, "D", "100", reply);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.source, "D");
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(option(reply, QRP_KEY_ORIGID), "4711");
    EXPECT_EQ(option(reply, QRP_KEY_INREPLYTO), "<m1@example.org>");
    EXPECT_EQ(option(reply, QRP_KEY_REFERENCES), "<m0@example.org>");
    EXPECT_EQ(option(reply, QRP_KEY_SUBJECT), "Re: Lunch");
    EXPECT_EQ(option(reply, QRP_KEY_DESTFULLNAME), "Alice");
    EXPECT_EQ(option(reply, QRP_KEY_SOURCEFULLNAME), "Dave");
    EXPECT_EQ(option(reply, QRP_KEY_XUSERNAME), "alice");
    EXPECT_EQ(option(reply, QRP_KEY_ROUTE), "replies");
    EXPECT_EQ(option(reply, QRP_KEY_QUOTEDREPLY), "caf\xc3\xa9");
    qe_free0(reply);

    // A reply that already has a route keeps it.
    reply = kuvtest::sat_message("5001");
    qe_option_replace(reply, QRP_KEY_ROUTE, "own");
    sat_reply(out, "D", "100", reply);
    EXPECT_EQ(option(reply, QRP_KEY_ROUTE), "own");
    qe_free0(reply);

    // A report taken by the pool: addresses end exchanged, the destination being the
    // sender's own address, and no threading data.
    QE *report = kuvtest::sat_message("5002");
    qe_option_replaceint(report, QRP_KEY_MSGTYPE, 5);
    auto rr = sat_reply(out, "100", "D", report);
    EXPECT_EQ(rr.rc, 0);
    EXPECT_EQ(rr.source, "D");
    EXPECT_EQ(rr.dest, "A");
    EXPECT_EQ(option(report, QRP_KEY_ORIGID), "<none>");
    EXPECT_EQ(option(report, QRP_KEY_XUSERNAME), "alice");
    qe_free0(report);
}

TEST_F(SatSession, RepliesWithoutASession) {
    SatPools pools(dir, pool_cfg("S", "300-301") + pool_cfg("soft", "400-401", "SOFTFAIL=1\n"),
                   BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("S");
    out.lookup_in("S");
    out.lookup_in("soft");
    SatConn softout("softout");
    softout.create_from("soft");
    ASSERT_EQ(sat_send(out, "A", "D").source, "300");
    ASSERT_EQ(sat_send(softout, "A", "D").source, "400");

    struct {
        const char *from, *to;
        int rc;
        const char *dest;
    } cases[] = {
        {"D", "300", 0, "A"},                            // the session
        {"X", "300", 9, "300"},                          // no list for this party
        {"D", "301", 8, "301"},                          // a list, but no session on this address
        {"X", "400", 0, "400"},                          // SOFTFAIL: passes unchanged
        {"D", "401", 0, "401"}, {"D", "555", 0, "555"},  // outside every lookup pool
        {"D", "400", 0, "A"},                            // the second pool takes the address
    };
    for (auto &c : cases) {
        auto r = sat_reply(out, c.from, c.to);
        EXPECT_EQ(r.rc, c.rc) << c.from << " -> " << c.to;
        EXPECT_EQ(r.dest, c.dest) << c.from << " -> " << c.to;
        EXPECT_EQ(r.source, c.from);
    }
}

TEST_F(SatSession, IgnoreDestaddrSharesOneList) {
    SatPools pools(dir,
                   pool_cfg("I", "100-102", "IGNORE_DESTADDR=1\n") + pool_cfg("N", "100-102") +
                       pool_cfg("IT", "200-202", "IGNORE_DESTADDR=1\nTHREADED=1\n"),
                   BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn i("i"), n("n"), it("it");
    i.create_from("I");
    n.create_from("N");
    it.create_from("IT");
    it.lookup_in("IT");
    // Sessions are not told apart by destination: one sender keeps its address everywhere.
    EXPECT_EQ(sat_send(i, "A", "D1").source, "100");
    EXPECT_EQ(sat_send(i, "A", "D2").source, "100");
    EXPECT_EQ(sat_send(i, "B", "D2").source, "101");
    EXPECT_EQ(sat_send(n, "A", "D1").source, "100");
    EXPECT_EQ(sat_send(n, "B", "D2").source, "100");

    // Threaded: each message its own address, and the reply goes back to the real pair.
    EXPECT_EQ(sat_send(it, "A", "D1").source, "200");
    EXPECT_EQ(sat_send(it, "A", "D2").source, "201");
    auto r = sat_reply(it, "whoever", "201");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(r.source, "D2");
}

TEST_F(SatSession, IncomingMessagesUseTheUsersPoolAndRoute) {
    SatPools pools(dir, pool_cfg("conn", "100-101") + pool_cfg("user", "800-801"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn in("in", CONNECTOR_TYPE_INCOMING);
    in.create_in_from("conn");
    in.lookup_in_incoming("user");
    in.lookup_in_incoming("conn");
    EXPECT_EQ(sat_send(in, "A", "D", nullptr, 1).source, "100");

    accessuser_t au = {};
    au.user = const_cast<char *>("u");
    au.satpool_create = satpool_find("user");
    au.routesat = const_cast<char *>("back-to-u");
    in.cc.au = &au;
    EXPECT_EQ(sat_send(in, "A", "D", nullptr, 1).source, "800");
    // The outgoing side of the same instance names no pool.
    EXPECT_EQ(sat_send(in, "A", "D", nullptr, 0).source, "A");

    QE *reply = kuvtest::sat_message("77");
    auto r = sat_reply(in, "D", "800", reply, 1);
    EXPECT_EQ(r.dest, "A");
    EXPECT_EQ(option(reply, QRP_KEY_ROUTE), "back-to-u");
    qe_free0(reply);
    in.cc.au = nullptr;
    // Lookups on the outgoing side use the other list, which is empty.
    EXPECT_EQ(sat_reply(in, "D", "800", nullptr, 0).dest, "800");
}

// A reload replaces the account's pool and reply route under the account's lock while the
// session's messages are given addresses: each message sees one whole setting.
TEST_F(SatSession, AccountReloadedWhileMessagesAreSentGivesEachOneWholeSetting) {
    SatPools pools(dir, pool_cfg("user", "800-801") + pool_cfg("user2", "900-901"),
                   BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn in("in", CONNECTOR_TYPE_INCOMING);
    in.lookup_in_incoming("user");
    in.lookup_in_incoming("user2");
    accessuser_t au = {};
    au.user = const_cast<char *>("u");
    au.lock = mutex_create();
    au.satpool_create = satpool_find("user");
    au.routesat = xstrdup("back-0");
    in.cc.au = &au;
    const int rounds = 5000;
    std::atomic<bool> done{false};
    std::thread reload([&] {
        for (int i = 1; i <= rounds; i++) {
            mutex_guard_t g(au.lock);
            zot_free(au.routesat);
            au.routesat = xstrdup(i % 2 ? "back-1" : "back-0");
            au.satpool_create = satpool_find(i % 2 ? "user2" : "user");
        }
        done.store(true);
    });
    int wrong = 0, n = 0;
    // Bounded: the reloads end, and the sending with them.
    while (!done.load() && n < 200000) {
        kuvtest::SatResult r = sat_send(in, "A", "D", nullptr, 1);
        if (r.source != "800" && r.source != "801" && r.source != "900" && r.source != "901")
            wrong++;
        n++;
    }
    reload.join();
    EXPECT_EQ(wrong, 0) << "of " << n;
    // The last setting is the one a reply finds.
    std::string last = sat_send(in, "A", "D", nullptr, 1).source;
    EXPECT_TRUE(last == "800" || last == "801") << last;
    QE *reply = kuvtest::sat_message("77");
    sat_reply(in, "D", last, reply, 1);
    EXPECT_EQ(option(reply, QRP_KEY_ROUTE), "back-0");
    qe_free0(reply);
    in.cc.au = nullptr;
    zot_free(au.routesat);
    mutex_destroy(au.lock);
}

TEST_F(SatSession, RandomPoolStillHandsOutEveryAddressOnce) {
    SatPools pools(dir, pool_cfg("R", "100-149", "RANDOM=1\n"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    satpool_t *p = satpool_find("R");
    EXPECT_STREQ(p->first_address, "100");
    EXPECT_STREQ(p->last_address, "149");
    SatConn out("out");
    out.create_from("R");
    std::set<std::string> got;
    for (int i = 0; i < 50; i++) {
        auto r = sat_send(out, "S" + std::to_string(i), "D");
        ASSERT_EQ(r.rc, 0);
        got.insert(r.source);
    }
    EXPECT_EQ(got.size(), 50u);
    EXPECT_EQ(*got.begin(), "100");
    EXPECT_EQ(*got.rbegin(), "149");
}

TEST_F(SatSession, ExpiryRemovesSessionsAndEmptyLists) {
    SatPools pools(dir, pool_cfg("P", "100-103", "EXPIRE=1\n"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("P");
    out.lookup_in("P");
    EXPECT_EQ(sat_send(out, "A", "D").source, "100");
    EXPECT_EQ(sat_send(out, "B", "D").source, "101");
    EXPECT_EQ(sat_send(out, "A", "E").source, "100");
    clock.advance(30);
    // A reply renews its session for another full lifetime.
    EXPECT_EQ(sat_reply(out, "D", "101").dest, "B");
    clock.advance(30);
    satpools_expire();
    EXPECT_EQ(kuvtest::sat_sessions("P"), 1);
    EXPECT_EQ(sat_reply(out, "D", "100").rc, 8);
    EXPECT_EQ(sat_reply(out, "E", "100").rc, 9);  // E's list went with its last session
    EXPECT_EQ(sat_reply(out, "D", "101").dest, "B");
    // A new list for E starts its search at the first address again.
    EXPECT_EQ(sat_send(out, "C", "E").source, "100");
    clock.advance(61);
    satpools_expire();
    EXPECT_EQ(kuvtest::sat_sessions("P"), 0);
    EXPECT_EQ(sat_reply(out, "D", "101").rc, 9);
}

// Connector threads create and restore while the main thread expires, every change saved to
// the store (the hash file's lock or LevelDB's own).
void concurrent_run(kuvtest::StoreDir &dir, kuvtest::FakeClock &clock, int backend) {
    SatPools pools(dir, pool_cfg("P", "10000-10049", "EXPIRE=1\n") + pool_cfg("Q", "20000-20009"),
                   backend);
    ASSERT_EQ(pools.rc(), 0);
    const int nthreads = 4, rounds = 300;
    std::vector<std::unique_ptr<SatConn>> conns;
    for (int t = 0; t < nthreads; t++) {
        conns.push_back(std::make_unique<SatConn>(("c" + std::to_string(t)).c_str()));
        conns.back()->create_from(t % 2 ? "P" : "Q");
        conns.back()->lookup_in("P");
        conns.back()->lookup_in("Q");
    }
    std::atomic<int> bad{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++) {
        threads.emplace_back([&, t] {
            SatConn &c = *conns[t];
            for (int i = 0; i < rounds; i++) {
                std::string src = "s" + std::to_string(t) + "_" + std::to_string(i % 7);
                std::string dst = "d" + std::to_string(i % 5);
                auto s = sat_send(c, src, dst);
                if (s.rc != 0) bad++;
                auto r = sat_reply(c, dst, s.source);
                // Another thread may have evicted or expired it meanwhile; when found, the
                // reply goes to a sender of this destination.
                if (r.rc == 0 && r.dest.compare(0, 1, "s") != 0) bad++;
            }
        });
    }
    std::thread expirer([&] {
        for (int i = 0; i < 200 && !done; i++) {
            clock.advance(1);
            satpools_expire();
            std::this_thread::yield();
        }
    });
    for (auto &th : threads) th.join();
    done = true;
    expirer.join();
    EXPECT_EQ(bad.load(), 0);
    satpools_expire();
}

TEST_F(SatSession, ConcurrentCreateRestoreAndExpireLevelDb) {
    concurrent_run(dir, clock, BACKEND_LEVELDB);
}

TEST_F(SatSession, ConcurrentCreateRestoreAndExpireHashFile) {
    concurrent_run(dir, clock, BACKEND_TC);
}

TEST_F(SatSession, RefreshAddsPoolsAndKeepsVanishedOnes) {
    SatPools pools(dir, pool_cfg("old", "100-101"), BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    satpool_t *old = satpool_find("old");
    SatConn out("out");
    out.create_from("old");
    EXPECT_EQ(sat_send(out, "A", "D").source, "100");

    auto refresh = [&](const std::string &cfg) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr);
        int rc = dc ? satpool_createall(dc, 0) : -99;
        if (dc) dynconf3_free(dc);
        return rc;
    };
    EXPECT_EQ(refresh(pool_cfg("new", "300-302", "EXPIRE=2\n")), 0);
    // A pool whose section went away stays (with its sessions) until exit.
    EXPECT_EQ(satpool_find("old"), old);
    EXPECT_EQ(kuvtest::sat_sessions("old"), 1);
    ASSERT_NE(satpool_find("new"), nullptr);
    EXPECT_EQ(satpool_size(satpool_find("new")), 3);
    // The longest lifetime is that of the sections just read.
    EXPECT_EQ(satpool_maxexpire, 120);
    SatConn in("in");
    in.create_from("new");
    EXPECT_EQ(sat_send(in, "A", "D").source, "300");

    // A new section without a usable address fails the refresh and is not added.
    EXPECT_EQ(refresh(pool_cfg("new", "300-302") + pool_cfg("broken", "1-22")), -1);
    EXPECT_EQ(satpool_find("broken"), nullptr);
    EXPECT_EQ(kuvtest::sat_sessions("new"), 1);
}

// A report through a pool that keeps the real destination (THREADED with IGNORE_DESTADDR):
// it leaves from that destination to the sender's own address.
TEST_F(SatSession, ReportThroughAThreadedSharedList) {
    SatPools pools(dir, pool_cfg("IT", "200-202", "IGNORE_DESTADDR=1\nTHREADED=1\n"),
                   BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    SatConn out("out");
    out.create_from("IT");
    out.lookup_in("IT");
    EXPECT_EQ(sat_send(out, "A", "D1").source, "200");
    EXPECT_EQ(sat_send(out, "B", "D2").source, "201");
    QE *report = kuvtest::sat_message("900");
    qe_option_replaceint(report, QRP_KEY_MSGTYPE, 5);
    auto r = sat_reply(out, "201", "whatever", report);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.source, "D2");
    EXPECT_EQ(r.dest, "B");
    EXPECT_EQ(option(report, QRP_KEY_ORIGID), "<none>");
    qe_free0(report);
    // A report for a pool address without a session is refused and still leaves exchanged.
    report = kuvtest::sat_message("901");
    qe_option_replaceint(report, QRP_KEY_MSGTYPE, 5);
    r = sat_reply(out, "202", "D3", report);
    EXPECT_EQ(r.rc, 8);
    EXPECT_EQ(r.source, "D3");
    EXPECT_EQ(r.dest, "202");
    qe_free0(report);
}

}  // namespace
