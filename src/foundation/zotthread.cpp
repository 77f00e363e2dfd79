#include "foundation/zotthread.h"

#include <errno.h>
#include <time.h>

#include "foundation/domain.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"

extern "C" {
pbuf_t *zotthread_table = nullptr;
mutex_t *tablelock = nullptr;
mutex_t *startlock = nullptr;
}

namespace {

// Finished threads waiting to be joined; its permanent lock is the start barrier.
list_t *tojoin = nullptr;

void free_entry(void *p) {
    zotthread_t *e = (zotthread_t *)p;
    if (!e) return;
    zot_free(e->thread);
    zot_free(e);
}

int same_entry(void *item, void *arg) {
    return item == arg;
}

// Takes the entry out of the table without freeing it. Whoever succeeds owns the join and
// the release, so a thread is joined once and its entry never freed while it may run.
bool claim(zotthread_t *entry, int *remains) {
    mutex_guard_t g(tablelock);
    int n = pbuf_remove2(zotthread_table, entry, (pbuf_freefunc_t)-1);
    if (remains) *remains = pbuf_size(zotthread_table);
    return n > 0;
}

void *zotthread_worker(void *arg) {
    zotthread_t *entry = (zotthread_t *)arg;
    if (tojoin) {
        list_lock(tojoin);
        list_unlock(tojoin);
    }
    int rc = entry->func(entry->ptr, entry);
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", __func__,
         (unsigned long)pthread_self());
    dns_cleanup_thread();
    // Nothing may touch the entry once it is queued: the next creator joins and frees it.
    if (rc != 0 && tojoin) list_insert(tojoin, entry);
    return nullptr;
}

void join_claimed(zotthread_t *entry, int remains) {
    int rc = pthread_join(*entry->thread, nullptr);
    if (rc == 0) list_extractbyfunc(tojoin, same_entry, entry);
    xlog(XLOG_DEBUG, "zotthread_join: ret=%d %p %d remains\n", rc, (void *)entry, remains);
    if (rc == EDEADLK) {
        // A thread cannot join itself; it still runs and still uses its entry.
        mutex_guard_t g(tablelock);
        pbuf_append(zotthread_table, entry);
        return;
    }
    free_entry(entry);
}

}  // namespace

extern "C" {

void zotthread_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    if (!tojoin) tojoin = list_create(LISTTYPE_LL, nullptr, (list_free_func_t)-1);
    if (!zotthread_table) zotthread_table = pbuf_create(256, 256, free_entry);
    if (!tablelock) tablelock = mutex_create();
}

int zotthread_create(zotthread_func_t func, void *ptr) {
    return zotthread_create_joinable(func, ptr, nullptr);
}

int zotthread_create_joinable(zotthread_func_t func, void *ptr, zotthread_t **entryp) {
    if (entryp) *entryp = nullptr;
    zotthread_t *entry = (zotthread_t *)zot_calloc(1, sizeof(zotthread_t));
    entry->thread = (pthread_t *)zot_calloc(1, sizeof(pthread_t));
    entry->ptr = ptr;
    entry->func = func;
    if (!tojoin) xlog(XLOG_CRITICAL, "zotthread_create: tojoin is NULL\n");
    list_lock(tojoin);
    zotthread_joinzombies();
    int rc = pthread_create(entry->thread, nullptr, zotthread_worker, entry);
    if (rc != 0) {
        int n;
        {
            mutex_guard_t g(tablelock);
            n = pbuf_size(zotthread_table);
        }
        xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
             __func__, n);
        free_entry(entry);
        list_unlock(tojoin);
        return -1;
    }
    int n;
    {
        mutex_guard_t g(tablelock);
        pbuf_append(zotthread_table, entry);
        n = pbuf_size(zotthread_table);
    }
    xlog(XLOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", __func__, n, (void *)entry,
         (long)*entry->thread);
    // Handed over before the new thread may start (it waits on tojoin's lock).
    if (entryp) *entryp = entry;
    list_unlock(tojoin);
    return 0;
}

void zotthread_join(zotthread_t *entry) {
    if (!entry) {
        xlog(XLOG_ERROR, "zotthread_join: thread is null\n");
        return;
    }
    xlog(XLOG_DEBUG2, "zotthread_join: thread %p (%ld)\n", (void *)entry, (long)*entry->thread);
    int remains = 0;
    if (!claim(entry, &remains)) return;  // joined (or being joined) elsewhere
    join_claimed(entry, remains);
}

int zotthread_timedjoin(zotthread_t *entry, int msecs) {
    if (!entry) return 0;
    // Only the entry's owner joins it (a thread whose function returns 0 is never queued), so
    // the wait needs no claim; the claim comes once the thread has ended.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    long ns = until.tv_nsec + (msecs > 0 ? msecs : 0) % 1000 * 1000000L;
    until.tv_sec += (msecs > 0 ? msecs : 0) / 1000 + ns / 1000000000L;
    until.tv_nsec = ns % 1000000000L;
    int rc = msecs > 0 ? pthread_timedjoin_np(*entry->thread, nullptr, &until)
                       : pthread_tryjoin_np(*entry->thread, nullptr);
    // A thread cannot join itself; it still runs and still uses its entry.
    if (rc == ETIMEDOUT || rc == EBUSY || rc == EDEADLK) return -1;
    int remains = 0;
    if (claim(entry, &remains)) {
        xlog(XLOG_DEBUG, "zotthread_join: ret=%d %p %d remains\n", rc, (void *)entry, remains);
        free_entry(entry);
    }
    return 0;
}

void zotthread_joinzombies(void) {
    zotthread_t *e;
    while ((e = (zotthread_t *)list_extractfirst(tojoin)) != nullptr) zotthread_join(e);
}

void zotthread_cancel(void *entry, void *) {
    zotthread_t *e = (zotthread_t *)entry;
    if (e && e->thread) pthread_cancel(*e->thread);
}

int zotthread_cancelpthread(pthread_t thread) {
    zotthread_t *entry = nullptr;
    int remains = 0;
    {
        mutex_guard_t g(tablelock);
        int n = pbuf_size(zotthread_table);
        for (int i = 0; i < n; i++) {
            zotthread_t *e = (zotthread_t *)pbuf_getat(zotthread_table, i);
            if (e && pthread_equal(*e->thread, thread)) {
                entry = e;
                break;
            }
        }
        if (entry) {
            pbuf_remove2(zotthread_table, entry, (pbuf_freefunc_t)-1);
            remains = pbuf_size(zotthread_table);
        }
    }
    int rc = pthread_cancel(thread);
    // The entry is freed only once the thread can no longer touch it.
    if (entry) join_claimed(entry, remains);
    return rc;
}

void zotthread_shutdown(void) {
    xlog(XLOG_DEBUG, "zotthread_shutdown: enter\n");
    if (!tablelock) return;
    zotthread_joinzombies();
    {
        mutex_guard_t g(tablelock);
        int n = pbuf_size(zotthread_table);
        for (int i = 0; i < n; i++) zotthread_cancel(pbuf_getat(zotthread_table, i), nullptr);
    }
    zotthread_joinzombies();
    // Cancelled threads are joined too, so that none outlives the table.
    for (;;) {
        zotthread_t *e;
        int remains;
        {
            mutex_guard_t g(tablelock);
            e = (zotthread_t *)pbuf_extractlast(zotthread_table);
            remains = pbuf_size(zotthread_table);
        }
        if (!e) break;
        join_claimed(e, remains);
    }
    list_destroy(tojoin);
    tojoin = nullptr;
    pbuf_free(zotthread_table);
    zotthread_table = nullptr;
    mutex_destroy(tablelock);
    tablelock = nullptr;
    xlog(XLOG_DEBUG, "zotthread_shutdown: after\n");
}

void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list) {
    if (state) {
        mutex_guard_t g(lock);
        *state |= ZOTTHREADSTATE_STOP;
    }
    list_wakeup(list);
}

int thread_wait_for_one(mutex_t *lock, thread_state_t *state) {
    int tries = 0;
    bool dead = false;
    while (tries < 100 && !dead) {
        xpause(100);
        tries++;
        int s;
        {
            mutex_guard_t g(lock);
            s = state ? *state : ZOTTHREADSTATE_DEAD;
        }
        if (s == ZOTTHREADSTATE_DEAD) {
            dead = true;
        } else {
            xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
                 __func__, s, s);
        }
    }
    xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", __func__, tries);
    return dead ? 0 : -1;
}

int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list) {
    thread_signal_one(lock, state, list);
    return thread_wait_for_one(lock, state);
}

}  // extern "C"
