#include "foundation/lock.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/memory.h"

namespace {

void count_call(void *arg) {
    ++*static_cast<int *>(arg);
}

TEST(Lock, NullObjectsAreNoLocking) {
    mutex_lock(nullptr);
    mutex_unlock(nullptr);
    mutex_destroy(nullptr);
    mutex_unlock_ptr(nullptr);
    mutex_t *none = nullptr;
    mutex_unlock_ptr(&none);
    int calls = 0;
    mutex_locked(nullptr, count_call, &calls);
    EXPECT_EQ(calls, 0);

    zotcond_lock(nullptr);
    zotcond_unlock(nullptr);
    zotcond_signal(nullptr);
    zotcond_signal_locked(nullptr);
    zotcond_broadcast_locked(nullptr);
    EXPECT_EQ(zotcond_wait(nullptr, 10), 0);
    zotcond_free(nullptr);
    zotcond_unlock_ptr(nullptr);

    rwlock_readlock(nullptr);
    rwlock_writelock(nullptr);
    rwlock_unlock_reader(nullptr);
    rwlock_unlock_writer(nullptr);
    rwlock_unlock_reader_ptr(nullptr);
    rwlock_unlock_writer_ptr(nullptr);
    rwlock_free(nullptr);

    EXPECT_EQ(refcounter_get(nullptr, nullptr), nullptr);
    refcounter_set(nullptr, nullptr, nullptr);
    refobj_release(nullptr);
    refobj_release_ptr(nullptr);
    refcounter_free(nullptr);
}

TEST(Lock, MutexLockedCallsUnderTheLockAndScopeExitReleasesOnce) {
    mutex_t *m = mutex_create();
    int calls = 0;
    mutex_locked(m, count_call, &calls);
    mutex_locked(m, nullptr, nullptr);
    EXPECT_EQ(calls, 1);

    mutex_t *held = m;
    mutex_lock(held);
    mutex_unlock_ptr(&held);
    EXPECT_EQ(held, nullptr);
    mutex_unlock_ptr(&held);  // the second call on the same variable does nothing
    EXPECT_EQ(pthread_mutex_trylock(&m->m), 0);
    pthread_mutex_unlock(&m->m);
    mutex_destroy(m);
}

// Holders that let go at once, after a moment (lockers spin), or after long enough that
// lockers go to sleep and must be woken: every increment lands and every thread gets through.
TEST(Lock, MutexKeepsConcurrentIncrementsWhole) {
    struct {
        int hold_pauses, per_thread;
    } cases[] = {{0, 20000}, {50, 20000}, {20000, 300}};
    for (auto k : cases) {
        SCOPED_TRACE(k.hold_pauses);
        mutex_t *m = mutex_create();
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < k.per_thread; i++) {
                    mutex_guard_t g(m);
                    counter++;
                    for (int p = k.hold_pauses; p > 0; p--)
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                }
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(counter, 4L * k.per_thread);
        mutex_destroy(m);
    }
}

// Relocking a held mutex is a programming error; a lock call that fails must never return
// to a caller that would then run unprotected.
TEST(LockDeathTest, FailedLockStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            mutex_t *m = mutex_create();
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
            pthread_mutex_destroy(&m->m);
            pthread_mutex_init(&m->m, &attr);
            mutex_lock(m);
            mutex_lock(m);  // EDEADLK
            fprintf(stderr, "still running\n");
            exit(0);
        },
        "");
}

TEST(Lock, TimedWaitRunsOutWithoutSignal) {
    zotcond_t *c = zotcond_create();
    zotcond_lock(c);
    EXPECT_EQ(zotcond_wait(c, 5), ETIMEDOUT);
    zotcond_unlock(c);
    zotcond_free(c);
}

TEST(Lock, WaitersWakeOnSignalAndBroadcast) {
    zotcond_t *c = zotcond_create();
    int ready = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; t++)
        waiters.emplace_back([&, t] {
            zotcond_guard_t g(c);
            // Untimed (0 and negative) and timed waits all see the predicate eventually.
            int msecs = t == 0 ? 0 : t == 1 ? -1 : 1000;
            while (!ready) zotcond_wait(c, msecs);
            woken++;
        });
    zotcond_lock(c);
    ready = 1;
    zotcond_broadcast_locked(c);
    zotcond_unlock(c);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);

    std::thread one([&] {
        zotcond_lock(c);
        while (ready != 2) zotcond_wait(c, 0);
        zotcond_unlock(c);
    });
    zotcond_lock(c);
    ready = 2;
    zotcond_unlock(c);
    zotcond_signal(c);
    one.join();
    zotcond_free(c);
}

// A wake-up racing the waiter's going to sleep is never lost, whichever way the waker posts:
// its condition set under the lock with a signal there, set outside the lock (as an atomic)
// with a signal after it, or set under the lock with a broadcast to several waiters. Each
// round the waker posts after a different pause, sweeping the moment between the waiter's
// look at its condition and its sleep. The waits are timed far beyond a round's length: one
// running out is a wake-up lost (and ends the case rather than waiting again).
TEST(Lock, ConditionWaitsRacingTheirWakeUpsAreWokenEveryRound) {
    enum How { SIGNAL_LOCKED, SIGNAL_AFTER, BROADCAST };
    struct {
        const char *name;
        How how;
        int waiters, wakers;
    } cases[] = {{"signal under the lock", SIGNAL_LOCKED, 1, 1},
                 {"signal after the lock", SIGNAL_AFTER, 1, 1},
                 {"signals of two wakers at once", SIGNAL_AFTER, 1, 2},
                 {"broadcast", BROADCAST, 3, 1},
                 {"broadcasts of two wakers at once", BROADCAST, 3, 2}};
    const int rounds = 20000;
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        zotcond_t *c = zotcond_create();
        std::atomic<int> posted{0}, lost{0}, slept{0};
        std::vector<std::atomic<int>> acked(k.waiters);
        std::vector<std::thread> waiters;
        for (int w = 0; w < k.waiters; w++)
            waiters.emplace_back([&, w] {
                for (int r = 1; r <= rounds && lost.load() == 0; r++) {
                    zotcond_lock(c);
                    while (posted.load() < r && lost.load() == 0) {
                        slept++;
                        if (zotcond_wait(c, 10000) == ETIMEDOUT) lost++;
                    }
                    zotcond_unlock(c);
                    acked[w].store(r);
                }
            });
        // Every waker posts each round (the second one's post is one more wake-up of the same
        // round, racing the first one's).
        auto wake = [&](int waker) {
            for (int r = 1; r <= rounds && lost.load() == 0; r++) {
                for (auto &a : acked)
                    for (int n = 0; a.load() < r - 1 && lost.load() == 0; n++)
                        if (n > 1000) std::this_thread::yield();
                for (int p = (r * 37 + waker * 11) % 400; p > 0; p--)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                auto post = [&] {
                    for (int was = posted.load();
                         was < r && !posted.compare_exchange_weak(was, r);) {
                    }
                };
                if (k.how == SIGNAL_AFTER) {
                    post();
                    zotcond_signal(c);
                    continue;
                }
                zotcond_lock(c);
                post();
                if (k.how == BROADCAST)
                    zotcond_broadcast_locked(c);
                else
                    zotcond_signal_locked(c);
                zotcond_unlock(c);
            }
        };
        std::vector<std::thread> wakers;
        for (int w = 1; w < k.wakers; w++) wakers.emplace_back(wake, w);
        wake(0);
        for (auto &t : wakers) t.join();
        for (auto &t : waiters) t.join();
        EXPECT_EQ(lost.load(), 0) << "a wait ran out though its wake-up had come";
        // The rounds did race the sleeps: many waits were entered.
        EXPECT_GT(slept.load(), 0);
        zotcond_free(c);
    }
}

TEST(Lock, TimespecArithmetic) {
    struct timespec ts = {10, 999999000};
    timespec_add(&ts, 0, 1);
    EXPECT_EQ(ts.tv_sec, 11);
    EXPECT_EQ(ts.tv_nsec, 0);

    // Microseconds x 1000 beyond 32 bits: 3,000,000 us and one hour's worth.
    ts = {100, 500};
    timespec_add(&ts, 2, 3000000);
    EXPECT_EQ(ts.tv_sec, 105);
    EXPECT_EQ(ts.tv_nsec, 500);
    timespec_add(&ts, 0, 3600L * 1000000 + 250);
    EXPECT_EQ(ts.tv_sec, 3705);
    EXPECT_EQ(ts.tv_nsec, 250500);

    ts = {5, 100};
    timespec_add(&ts, 0, -1);
    EXPECT_EQ(ts.tv_sec, 4);
    EXPECT_EQ(ts.tv_nsec, 999999100);

    struct timespec from = {1, 200000000}, to = {3, 100000000}, d;
    timespec_diff(&from, &to, &d);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_nsec, 900000000);
    timespec_diff(&to, &to, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_nsec, 0);
}

TEST(Lock, ReaderWriterLockAdmitsReadersTogether) {
    rwlock_t *l = rwlock_create();
    rwlock_readlock(l);
    rwlock_readlock(l);
    EXPECT_EQ(pthread_rwlock_trywrlock(&l->rw), EBUSY);
    rwlock_t *r = l;
    rwlock_unlock_reader(l);
    rwlock_unlock_reader_ptr(&r);
    EXPECT_EQ(r, nullptr);
    rwlock_writelock(l);
    EXPECT_EQ(pthread_rwlock_tryrdlock(&l->rw), EBUSY);
    rwlock_t *w = l;
    rwlock_unlock_writer_ptr(&w);
    EXPECT_EQ(pthread_rwlock_tryrdlock(&l->rw), 0);
    rwlock_unlock_reader(l);
    rwlock_free(l);
}

// Payloads that count their own release.
std::atomic<int> freed{0};
struct payload {
    int value;
};
void payload_free(void *p) {
    freed++;
    delete static_cast<payload *>(p);
}

TEST(Refcounter, OldPayloadLivesUntilItsLastRelease) {
    freed = 0;
    refcounter_t *c = refcounter_create(new payload{1}, payload_free);
    void *p1 = nullptr, *p2 = nullptr;
    refobj_t *a = refcounter_get(c, &p1);
    refobj_t *b = refcounter_get(c, &p2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<payload *>(p1)->value, 1);

    refcounter_set(c, new payload{2}, payload_free);
    EXPECT_EQ(freed.load(), 0);
    refobj_release(a);
    EXPECT_EQ(freed.load(), 0);
    EXPECT_EQ(static_cast<payload *>(p2)->value, 1);  // still readable
    refobj_release_ptr(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(freed.load(), 1);

    void *p = nullptr;
    refobj_t *cur = refcounter_get(c, &p);
    EXPECT_EQ(static_cast<payload *>(p)->value, 2);
    refobj_release(cur);
    // Unreferenced: replaced and freed before refcounter_set returns.
    refcounter_set(c, new payload{3}, payload_free);
    EXPECT_EQ(freed.load(), 2);

    refcounter_set(c, nullptr, nullptr);
    EXPECT_EQ(freed.load(), 3);
    void *untouched = &freed;
    EXPECT_EQ(refcounter_get(c, &untouched), nullptr);
    EXPECT_EQ(untouched, &freed);

    // Objects still referenced outlive their holder.
    refcounter_set(c, new payload{4}, payload_free);
    refobj_t *late = refcounter_get(c, nullptr);
    refcounter_free(c);
    EXPECT_EQ(freed.load(), 3);
    refobj_release(late);
    EXPECT_EQ(freed.load(), 4);
}

TEST(Refcounter, NullFreeFunctionUsesZotFree) {
    // The sanitizer build reports a leak or a mismatched release if this goes wrong.
    refcounter_t *c = refcounter_create(zot_malloc(32), nullptr);
    refcounter_set(c, xstrdup("next"), nullptr);
    refcounter_free(c);
    refcounter_t *empty = refcounter_create(nullptr, nullptr);
    EXPECT_EQ(refcounter_get(empty, nullptr), nullptr);
    refcounter_free(empty);
}

// Readers and a refresher race: every payload is freed exactly once and no reader ever sees
// a freed one (the sanitizer build would report it).
TEST(Refcounter, ReadersAndRefreshesRace) {
    freed = 0;
    refcounter_t *c = refcounter_create(new payload{0}, payload_free);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop) {
                void *p = nullptr;
                refobj_t *o = refcounter_get(c, &p);
                if (o) {
                    volatile int v = static_cast<payload *>(p)->value;
                    (void)v;
                }
                refobj_release_ptr(&o);
            }
        });
    const int sets = 2000;
    for (int i = 1; i <= sets; i++) refcounter_set(c, new payload{i}, payload_free);
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(freed.load(), sets);
    refcounter_free(c);
    EXPECT_EQ(freed.load(), sets + 1);
}

}  // namespace
