#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/zotthread.h"
#include "support/logcapture.h"

namespace {

int table_size() {
    mutex_lock(tablelock);
    int n = pbuf_size(zotthread_table);
    mutex_unlock(tablelock);
    return n;
}

class ThreadTable : public ::testing::Test {
   protected:
    void SetUp() override {
        static bool registered = false;
        if (!registered) {
            list_add_registrar(LISTTYPE_LL, ll_register);
            registered = true;
        }
        zotthread_init();
    }
    void TearDown() override {
        zotthread_shutdown();
        EXPECT_EQ(zotthread_table, nullptr);
    }
    kuvtest::LogCapture cap_;
};

// A gate the workers wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> finished{0};
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

int gated(void *arg, zotthread_t *) {
    Gate *g = (Gate *)arg;
    g->wait();
    g->finished++;
    return 1;
}

int quick(void *, zotthread_t *) {
    return 1;
}
int stays(void *arg, zotthread_t *) {
    ((std::atomic<int> *)arg)->store(1);
    return 0;
}

TEST_F(ThreadTable, GrowsPastItsFirstRoomAndJoinsFinishedThreads) {
    Gate gate;
    const int n = 300;
    for (int i = 0; i < n; i++) ASSERT_EQ(zotthread_create(gated, &gate), 0) << i;
    EXPECT_EQ(table_size(), n);
    gate.release();
    for (int i = 0; i < 500 && gate.finished < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gate.finished.load(), n);
    // Finished threads are joined by the next creation; each creation joins what has
    // queued itself by then, so the table shrinks to the few still closing down.
    int size = table_size();
    for (int i = 0; i < 1000 && size > 2; i++) {
        ASSERT_EQ(zotthread_create(quick, nullptr), 0);
        size = table_size();
        if (size > 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(size, 2);
}

TEST_F(ThreadTable, ThreadReturningZeroStaysUntilShutdown) {
    std::atomic<int> ran{0};
    ASSERT_EQ(zotthread_create(stays, &ran), 0);
    for (int i = 0; i < 500 && !ran; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ran.load(), 1);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(zotthread_create(quick, nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // It is never queued for joining: it stays among the few entries left.
    bool found = false;
    mutex_lock(tablelock);
    for (int i = 0; i < pbuf_size(zotthread_table); i++) {
        zotthread_t *e = (zotthread_t *)pbuf_getat(zotthread_table, i);
        if (e->func == stays) found = true;
    }
    mutex_unlock(tablelock);
    EXPECT_TRUE(found);
}

int gated_stays(void *arg, zotthread_t *) {
    ((Gate *)arg)->wait();
    return 0;
}

// The timed join of a thread its creator owns: a running thread is waited for no longer than
// asked and keeps its entry; once it has ended the join frees the entry.
TEST_F(ThreadTable, TimedJoinWaitsForARunningThreadAndJoinsAnEndedOne) {
    Gate gate;
    zotthread_t *entry = nullptr;
    ASSERT_EQ(zotthread_create_joinable(gated_stays, &gate, &entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(zotthread_timedjoin(entry, 0), -1);
    EXPECT_EQ(zotthread_timedjoin(entry, 30), -1);
    EXPECT_EQ(table_size(), 1);
    gate.release();
    EXPECT_EQ(zotthread_timedjoin(entry, 10000), 0);
    EXPECT_EQ(table_size(), 0);
}

struct Worker {
    mutex_t *lock = mutex_create();
    thread_state_t state = ZOTTHREADSTATE_IDLE;
    list_t *queue = list_create(LISTTYPE_LL, nullptr, nullptr);
    std::atomic<int> turns{0};
    ~Worker() {
        list_destroy(queue);
        mutex_destroy(lock);
    }
};

// Honours the stop protocol: tests the stop bit each turn, waits on its queue in between,
// and marks itself dead as its last act.
int worker_loop(void *arg, zotthread_t *) {
    Worker *w = (Worker *)arg;
    for (;;) {
        mutex_lock(w->lock);
        bool stop = (w->state & ZOTTHREADSTATE_STOP) != 0;
        mutex_unlock(w->lock);
        if (stop) break;
        w->turns++;
        void *item = list_timed_extractfirst(w->queue, 1000);
        if (item) free(item);
    }
    mutex_lock(w->lock);
    w->state = ZOTTHREADSTATE_DEAD;
    mutex_unlock(w->lock);
    return 1;
}

TEST_F(ThreadTable, StopProtocolReportsTheWorkerEnded) {
    Worker w;
    ASSERT_EQ(zotthread_create(worker_loop, &w), 0);
    for (int i = 0; i < 500 && w.turns == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread_stopone(w.lock, &w.state, w.queue), 0);
    EXPECT_EQ(w.state, ZOTTHREADSTATE_DEAD);
}

TEST_F(ThreadTable, WaitReportsAWorkerThatDidNotEnd) {
    mutex_t *lock = mutex_create();
    thread_state_t state = ZOTTHREADSTATE_CONNECTED;
    thread_signal_one(lock, &state, nullptr);
    EXPECT_EQ(state, ZOTTHREADSTATE_CONNECTED | ZOTTHREADSTATE_STOP);
    log_setlevels_values(0, XLOG_DEBUG2, -1, -1, -1);
    EXPECT_EQ(thread_wait_for_one(lock, &state), -1);
    EXPECT_TRUE(cap_.contains("thread_wait_for_one: exit after 100 tries\n"));
    EXPECT_TRUE(cap_.contains(
        "thread_wait_for_one: Still not dead (in state 65 - 0x41), waiting a while\n"));
    mutex_destroy(lock);
}

struct Blocker {
    std::atomic<bool> started{false};
    pthread_t handle{};
};

int blocked(void *arg, zotthread_t *entry) {
    Blocker *b = (Blocker *)arg;
    b->handle = *entry->thread;
    b->started = true;
    for (;;) pause();  // a cancellation point
    return 1;
}

TEST_F(ThreadTable, CancelledThreadIsJoinedBeforeItsEntryIsFreed) {
    Blocker b;
    ASSERT_EQ(zotthread_create(blocked, &b), 0);
    for (int i = 0; i < 500 && !b.started; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(b.started);
    EXPECT_EQ(table_size(), 1);
    EXPECT_EQ(zotthread_cancelpthread(b.handle), 0);
    EXPECT_EQ(table_size(), 0);
}

TEST_F(ThreadTable, ShutdownCancelsAndJoinsWhatStillRuns) {
    Blocker a, b;
    ASSERT_EQ(zotthread_create(blocked, &a), 0);
    ASSERT_EQ(zotthread_create(blocked, &b), 0);
    for (int i = 0; i < 500 && !(a.started && b.started); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A cancelled thread stays in the table until shutdown joins it.
    mutex_lock(tablelock);
    zotthread_cancel(pbuf_getat(zotthread_table, 0), nullptr);
    mutex_unlock(tablelock);
    EXPECT_EQ(table_size(), 2);
}

}  // namespace
