/*
 * Exercises a pool that lends resources to threads, through waiting, resizing, signalling,
 * clearing and removal, and then the deadline and error filter helpers. Each resource points to a
 * Tracker, where the callbacks count what was created, destroyed and signalled; tests fetch,
 * release or kill resources and read those counters. A Tracker must outlive its resources, because
 * destroying one writes to it. The pool tests use real threads and short sleeps, while the
 * deadline test runs on a fake clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "foundation/pool.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

namespace {

// Resources are small counted objects so that every test can see what was destroyed.
struct Tracker {
    // Atomic because the callbacks may run in any thread that fetches or releases.
    std::atomic<int> created{0}, destroyed{0}, signalled{0};
    std::atomic<bool> fail{false};
};

struct Res {
    Tracker *t;
    int id;
};

void *create_res(void *arg) {
    Tracker *t = (Tracker *)arg;
    // Checked before counting, so failed attempts do not show up in the created counter.
    if (t->fail) return nullptr;
    Res *r = (Res *)zot_malloc(sizeof(Res));
    r->t = t;
    r->id = ++t->created;
    return r;
}

void destroy_res(void *p) {
    Res *r = (Res *)p;
    // Counted before the free, since the tracker is reached through the block being freed.
    r->t->destroyed++;
    zot_free(r);
}

void signal_res(void *p, void *) {
    ((Res *)p)->t->signalled++;
}

class Pool : public ::testing::Test {
   protected:
    // Runs before the members are destroyed, so resources still idle in a pool find the tracker
    // alive when they are destroyed here.
    void TearDown() override { pools_shutdown(); }
    Tracker t_;
    kuvtest::LogCapture cap_;
};

TEST_F(Pool, LendsLastReturnedFirstAndCreatesUpToMax) {
    pool_t *p = pool_create("db.main", 3, create_res, &t_, destroy_res);
    Res *a = (Res *)pool_fetch(p);
    Res *b = (Res *)pool_fetch(p);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool_size(p), 2);
    pool_release(p, a);
    pool_release(p, b);
    EXPECT_EQ(pool_fetch(p), b);  // last in, first out
    EXPECT_EQ(pool_fetch(p), a);
    EXPECT_EQ(t_.created, 2);
    pool_release(p, a);
    pool_release(p, b);
    EXPECT_EQ(pool_size(nullptr), 0);
    EXPECT_EQ(pool_fetch(nullptr), nullptr);
    // The resource is already back in its pool; a null pool must ignore it, and a null resource is
    // ignored likewise.
    pool_release(nullptr, a);
    pool_release(p, nullptr);
}

TEST_F(Pool, ReleaseWakesTheWaiterWithThatResource) {
    pool_t *p = pool_create("one", 1, create_res, &t_, destroy_res);
    void *r = pool_fetch(p);
    ASSERT_NE(r, nullptr);
    std::atomic<void *> got{nullptr};
    std::thread waiter([&] { got = pool_fetch(p); });
    // Give the waiter time to register; the release then wakes it with the same resource.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool_release(p, r);
    waiter.join();
    EXPECT_EQ(got.load(), r);
    // Still one: the waiter got the returned resource, not a new one.
    EXPECT_EQ(t_.created, 1);
    pool_release(p, r);
}

TEST_F(Pool, ShrinkingDestroysResourcesAsTheyComeBack) {
    pool_t *p = pool_create("shrink", 2, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    void *b = pool_fetch(p);
    // Both resources are lent, so none can be destroyed yet. A size of zero closes the pool: a
    // fetch returns null instead of waiting.
    pool_resize(p, 0);
    EXPECT_EQ(pool_fetch(p), nullptr);
    pool_release(p, a);
    pool_release(p, b);
    EXPECT_EQ(t_.destroyed, 2);
    EXPECT_EQ(pool_size(p), 0);
    EXPECT_EQ(pool_fetch(p), nullptr);
}

TEST_F(Pool, KillDestroysABrokenResourceAndMakesRoom) {
    pool_t *p = pool_create("kill", 1, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    // Killing replaces the release. Had it left the slot taken, the next fetch would wait for
    // ever, as the pool holds one at most.
    pool_kill(p, a);
    EXPECT_EQ(t_.destroyed, 1);
    EXPECT_EQ(pool_size(p), 0);
    void *b = pool_fetch(p);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(t_.created, 2);
    pool_release(p, b);
}

TEST_F(Pool, SignalReachesIdleAtOnceAndLentOnesOnReturn) {
    pool_t *p = pool_create("sig", 3, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    void *b = pool_fetch(p);
    void *c = pool_fetch(p);
    pool_release(p, a);
    pool_release(p, b);
    pool_signal(p, signal_res, nullptr);
    EXPECT_EQ(t_.signalled, 2);
    // No loans until the third has come back and been signalled.
    std::atomic<void *> got{nullptr};
    // Two signalled resources lie idle, yet this fetch has to wait for the third.
    std::thread fetcher([&] { got = pool_fetch(p); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(got.load(), nullptr);
    pool_release(p, c);
    EXPECT_EQ(t_.signalled, 3);
    fetcher.join();
    EXPECT_NE(got.load(), nullptr);
    pool_release(p, got.load());
}

TEST_F(Pool, SignalEndsWhenTheLastUntreatedResourceIsDestroyed) {
    pool_t *p = pool_create("sigkill", 2, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    void *b = pool_fetch(p);
    pool_release(p, a);
    pool_signal(p, signal_res, nullptr);
    // The only resource still to be signalled goes away unsignalled, which must end the signalling
    // too; otherwise the next fetch would hang.
    pool_kill(p, b);
    // Nothing is left to signal: loans go on at once.
    EXPECT_EQ(pool_fetch(p), a);
    pool_release(p, a);
}

TEST_F(Pool, ClearDestroysIdleNowAndLentOnReturn) {
    pool_t *p = pool_create("clear", 3, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    void *b = pool_fetch(p);
    pool_release(p, a);
    pool_clear(p);
    EXPECT_EQ(t_.destroyed, 1);
    // The lent one still counts towards the size until it comes back.
    EXPECT_EQ(pool_size(p), 1);
    pool_release(p, b);
    EXPECT_EQ(t_.destroyed, 2);
}

TEST_F(Pool, ShutdownFreesIdleResourcesAndLentOnesOnReturn) {
    pool_t *p = pool_create("idle", 2, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    void *b = pool_fetch(p);
    pool_release(p, a);
    pools_shutdown();
    EXPECT_EQ(t_.destroyed, 1);
    // The pool lives on for its borrower; the return destroys the resource and frees it.
    pool_release(p, b);
    EXPECT_EQ(t_.destroyed, 2);
}

// A pool removed while other threads hold a resource of it or wait for one: nobody touches
// freed memory (ASan watches), every resource is destroyed once, and the pool is freed by
// whoever leaves it last.
TEST_F(Pool, RemovedWhileInUse) {
    for (int round = 0; round < 300; round++) {
        // A fresh tracker each round, so the counts start at zero; both threads are joined before
        // it goes out of scope.
        Tracker t;
        pool_t *p = pool_create("busy", 1, create_res, &t, destroy_res);
        std::atomic<bool> holding{false}, removed{false};
        // Starts as a value that is not null, so that a null afterwards proves the waiter's fetch
        // returned it.
        void *got = (void *)1;
        std::thread holder([&] {
            void *r = pool_fetch(p);
            holding = true;
            while (!removed) std::this_thread::yield();
            // Odd rounds delay the return by 0 to 160 microseconds, for example 120 in round 3, so
            // that release, removal and the waiter's wake-up meet in varying order.
            if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 5 * 40));
            pool_release(p, r);
        });
        while (!holding) std::this_thread::yield();
        std::thread waiter([&] { got = pool_fetch(p); });  // the pool is full: it waits
        for (;;) {
            // The list of waiters is read under the pool's own lock. Removal starts only once the
            // waiter is registered, so each round has one lent resource and one waiter.
            mutex_lock(p->lock);
            int waiting = pbuf_size(p->waiting);
            mutex_unlock(p->lock);
            if (waiting > 0) break;
            std::this_thread::yield();
        }
        if (round % 3 == 0)
            pools_shutdown();
        else
            pools_remove("busy");
        // Set only after the removal, so the resource is certainly lent while the pool is being
        // removed.
        removed = true;
        holder.join();
        waiter.join();
        EXPECT_EQ(got, nullptr) << round;  // a removed pool lends nothing more
        EXPECT_EQ(t.created, 1) << round;
        EXPECT_EQ(t.destroyed, 1) << round;
    }
}

TEST_F(Pool, ReplacedPoolStaysUsableUntilItsOwnerDestroysIt) {
    pool_t *first = pool_create("same", 1, create_res, &t_, destroy_res);
    void *lent = pool_fetch(first);
    // Takes over the name but leaves the first pool and its lent resource alone.
    pool_t *second = pool_create("same", 1, create_res, &t_, destroy_res);
    // The first one still works for whoever holds it.
    pool_release(first, lent);
    EXPECT_EQ(pool_fetch(first), lent);
    pool_release(first, lent);
    // The name now leads to the second: removing it frees the second, not the first.
    void *other = pool_fetch(second);
    pool_release(second, other);
    pools_remove("same");
    EXPECT_EQ(t_.destroyed, 1);
    EXPECT_EQ(pool_fetch(first), lent);
    pool_release(first, lent);
    // The name no longer leads to this pool, so whoever holds it must destroy it, and its idle
    // resource goes with it.
    pool_destroy(first);
    EXPECT_EQ(t_.destroyed, 2);
}

TEST_F(Pool, UnnamedPoolIsNamedByItsAddress) {
    pool_t *p = pool_create(nullptr, 1, create_res, &t_, destroy_res);
    const unsigned char *bytes = (const unsigned char *)&p;
    // Two hex digits for each of 8 pointer bytes, in memory order, plus the terminating NUL. Each
    // write puts a NUL that the next one overwrites.
    char want[17];
    for (int i = 0; i < 8; i++) snprintf(want + 2 * i, 3, "%02X", bytes[i]);
    EXPECT_STREQ(vbuf_tostring(p->name), want);
}

TEST_F(Pool, FailingCreatorIsRetriedUntilTheDeadline) {
    t_.fail = true;
    pool_t *p = pool_create("fail", 2, create_res, &t_, destroy_res);
    deadline_t d;
    deadline_init(3, &d);  // 0.3 s
    // Null comes back only when the deadline passes; the log line checked below shows that the
    // fetch waited after a failure instead of giving up.
    EXPECT_EQ(pool_fetch_until(p, &d), nullptr);
    EXPECT_TRUE(cap_.contains("pool_fetch: resource couldn't be created, waiting a while\n"));
}

TEST_F(Pool, FailingCreatorIsRetriedUntilThePoolCloses) {
    t_.fail = true;
    pool_t *p = pool_create("fail2", 2, create_res, &t_, destroy_res);
    std::atomic<bool> done{false};
    std::thread fetcher([&] {
        EXPECT_EQ(pool_fetch(p), nullptr);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Without a deadline, closing the pool is what ends the retries.
    pool_resize(p, 0);
    fetcher.join();
    EXPECT_TRUE(done);
}

TEST_F(Pool, WaitForAFullPoolEndsAtTheDeadline) {
    pool_t *p = pool_create("full", 1, create_res, &t_, destroy_res);
    void *a = pool_fetch(p);
    deadline_t d;
    // Two tenths of a second; the only resource stays lent for all of it.
    deadline_init(2, &d);
    EXPECT_EQ(pool_fetch_until(p, &d), nullptr);
    // The stale wake-up registration does no harm to the next release and fetch.
    pool_release(p, a);
    EXPECT_EQ(pool_fetch(p), a);
    pool_release(p, a);
}

TEST(Deadline, TenthsOfASecond) {
    kuvtest::FakeClock clock;
    deadline_t d;
    // 15 tenths are 1.5 seconds: 1 second and 500000 microseconds.
    deadline_init(15, &d);
    struct timeval left;
    EXPECT_EQ(deadline_remains(&d, &left), 0);
    EXPECT_EQ(left.tv_sec, 1);
    EXPECT_EQ(left.tv_usec, 500000);
    clock.advance(1, 499999000);
    EXPECT_EQ(deadline_remains(&d, &left), 0);
    EXPECT_EQ(left.tv_usec, 1);
    // The last microsecond passes: nothing left already counts as expired.
    clock.advance(0, 1000);
    EXPECT_EQ(deadline_remains(&d, nullptr), -1);
    clock.advance(2, 0);
    EXPECT_EQ(deadline_remains(&d, &left), -1);
    EXPECT_EQ(left.tv_sec, -2);
    EXPECT_EQ(left.tv_usec, 0);

    // A negative time is expired from the start, and both parts of the remainder carry the sign:
    // -1 second and -500000 microseconds.
    deadline_init(-15, &d);
    EXPECT_EQ(deadline_remains(&d, &left), -1);
    EXPECT_EQ(left.tv_sec, -1);
    EXPECT_EQ(left.tv_usec, -500000);

    deadline_init_usecs(2, 250000, &d);
    EXPECT_EQ(deadline_remains(&d, &left), 0);
    EXPECT_EQ(left.tv_sec, 2);
    EXPECT_EQ(left.tv_usec, 250000);
    deadline_init_usecs(1, 0, nullptr);

    // A null deadline reads as not yet expired, with 1 microsecond left.
    EXPECT_EQ(deadline_remains(nullptr, &left), 0);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_usec, 1);
}

TEST(ErrorFilter, TripsWhenMaxcountEventsFallWithinTheInterval) {
    const time_t T = 1700000000;
    error_filter_t *f = error_filter_create(60, 3);
    EXPECT_EQ(error_filter_above_limit(f, T), 0);
    EXPECT_EQ(error_filter(f, T), 0);
    EXPECT_EQ(error_filter(f, T + 10), 0);
    EXPECT_EQ(error_filter_above_limit(f, T + 20), 0);  // a third would reach, not exceed
    // The third event within 60 seconds trips the filter; the query before it recorded nothing.
    EXPECT_EQ(error_filter(f, T + 20), 1);
    EXPECT_EQ(error_filter_above_limit(f, T + 21), 1);
    // The latest three events are now at 10, 20 and 100 seconds, a span of 90, which is more than
    // the interval of 60.
    EXPECT_EQ(error_filter(f, T + 100), 0);
    error_filter_free(f);

    // Mails per minute: mark without testing, test before the next.
    f = error_filter_create(0, 2);
    // An interval of zero is raised to one second.
    EXPECT_EQ(f->interval, 1);
    error_filter_mark(f, T);
    EXPECT_EQ(error_filter_above_limit(f, T), 0);
    error_filter_mark(f, T);
    EXPECT_EQ(error_filter_above_limit(f, T), 1);
    // One second later both marks have left the one second interval.
    EXPECT_EQ(error_filter_above_limit(f, T + 1), 0);
    error_filter_free(f);

    f = error_filter_create(10, 0);  // no ring of zero slots
    EXPECT_EQ(f->maxcount, 1);
    // With a limit of one, the first event trips at once.
    EXPECT_EQ(error_filter(f, T), 1);
    error_filter_free(f);

    // Without a filter an event counts as tripping, while the query reports no limit reached.
    EXPECT_EQ(error_filter(nullptr, T), 1);
    EXPECT_EQ(error_filter_above_limit(nullptr, T), 0);
    error_filter_mark(nullptr, T);
    error_filter_free(nullptr);
}

}  // namespace
