/*
 * Lends out reusable resources up to a limit, and adds deadlines and an error-rate filter. A fetch
 * takes an idle resource, creates one while size is below maxsize, or queues a wake-up channel and
 * waits; pool_release and pool_kill wake the first in the queue. size counts idle and lent
 * resources together, and the pool's lock guards it along with both lists and the pending signal.
 * pools_lock guards the registry and is not held together with a pool's lock. A pool taken out by
 * retire lives on until the last fetcher and lent resource are gone.
 */
#include "foundation/pool.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/tree.h"
#include "foundation/util.h"

namespace {

// The registry maps names to pools; it does not own them. Every live pool, registered or
// replaced by a later one of the same name, is also kept in `live`, so that a replaced
// pool survives until its owner destroys it or the process shuts down.
std::mutex pools_lock;
tree_t *pools = nullptr;
std::vector<pool_t *> *live = nullptr;

void destroy_resource(pool_t *pool, void *resource) {
    if (pool->destructor)
        pool->destructor(resource);
    else
        zot_free(resource);
}

// Releases one entry of the waiting list. Closing its end also makes the fetcher's poll return, so
// the fetcher is not left asleep.
void close_registration(void *p) {
    int *cell = (int *)p;
    if (*cell >= 0) close(*cell);
    zot_free(cell);
}

// Wakes the earliest waiting fetcher: one byte into its channel. A fetcher that stopped
// waiting has closed its end; the byte is then lost and the send fails quietly (no SIGPIPE).
void wake_one(pool_t *pool) {
    // Fetchers append themselves, so the first entry has waited longest. Should it have given up
    // already, the wake-up is spent on it; the others look again within about a second anyway.
    int *cell = (int *)pbuf_extractfirst(pool->waiting);
    if (!cell) return;
    char b = 1;
    ssize_t n = send(*cell, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    close_registration(cell);
}

// A pending signal ends once every resource has been treated, which is also the case when
// the untreated ones were destroyed instead of returned.
void check_signal_done(pool_t *pool) {
    // With 3 resources of which 1 was idle, the signal ends when the other 2 have come back; if
    // one of those is killed, size drops to 2 and a single return is enough.
    if (pool->signal_func && pbuf_size(pool->available) >= pool->size) {
        xlog(XLOG_DEBUG2, "%s: last resource signalled\n", __func__);
        pool->signal_func = nullptr;
        pool->signal_arg = nullptr;
    }
}

// Does not look for lent resources or running calls; the caller makes sure there are none. The
// available list does not own its elements, so the idle ones are destroyed by hand first.
void pool_free(pool_t *pool) {
    if (!pool) return;
    int n = pbuf_size(pool->available);
    for (int i = 0; i < n; i++) {
        void *r = pbuf_getat(pool->available, i);
        if (r) destroy_resource(pool, r);
    }
    pbuf_free(pool->available);
    pbuf_free(pool->waiting);
    mutex_destroy(pool->lock);
    vbuf_destroy(pool->name);
    zot_free(pool);
}

// Whether a removed pool is no longer used by anybody; the pool's lock is held.
bool unused_locked(pool_t *pool) KUV_REQUIRES(pool->lock) {
    return pool->removed && pool->callers == 0 && pool->size <= pbuf_size(pool->available);
}

// Unlocks the pool and frees it when it was removed and this was its last use.
void unlock_and_maybe_free(pool_t *pool) KUV_RELEASE(pool->lock) {
    // Decided while the lock is held: after the unlock another thread may free the pool, so its
    // fields must not be read any more.
    bool last = unused_locked(pool);
    mutex_unlock(pool->lock);
    if (last) pool_free(pool);
}

// Takes a pool out of use: closed, idle resources destroyed, waiting fetchers woken. Freed
// now when nobody holds a resource of it or is inside a call, else by the last one out.
void retire(pool_t *pool) {
    if (!pool) return;
    mutex_lock(pool->lock);
    pool->removed = 1;
    // A limit of 0 makes woken fetchers return NULL and makes pool_release destroy what comes
    // back.
    pool->maxsize = 0;
    while (pbuf_size(pool->available) > 0) {
        destroy_resource(pool, pbuf_extractlast(pool->available));
        pool->size--;
    }
    while (pbuf_size(pool->waiting) > 0) wake_one(pool);
    unlock_and_maybe_free(pool);
}

void forget_live(pool_t *pool) {
    if (!live) return;
    live->erase(std::remove(live->begin(), live->end(), pool), live->end());
}

// Milliseconds left before the deadline, capped at cap; 0 once it has passed.
int wait_ms(const deadline_t *deadline, int cap) {
    if (!deadline) return cap;
    struct timeval left;
    if (deadline_remains(deadline, &left) < 0) return 0;
    long long ms = (long long)left.tv_sec * 1000 + left.tv_usec / 1000;
    // Less than a millisecond is rounded up, since 0 tells the caller that the deadline has
    // passed.
    if (ms < 1) ms = 1;
    return ms < cap ? (int)ms : cap;
}

}  // namespace

extern "C" {

pool_t *pool_create(const char *name, int maxsize, pool_creator_t creator, void *create_arg,
                    pool_destructor_t destructor) {
    pool_t *pool = (pool_t *)zot_calloc(1, sizeof(pool_t));
    pool->maxsize = maxsize;
    pool->lock = mutex_create();
    pool->available = pbuf_create(4, 0, (pbuf_freefunc_t)-1);
    pool->waiting = pbuf_create(4, 0, close_registration);
    pool->creator = creator;
    pool->create_arg = create_arg;
    pool->destructor = destructor;
    if (name) {
        pool->name = vbuf_createbuf(name);
    } else {
        // The pointer's bytes in memory order as upper-case hex.
        static const char hex[] = "0123456789ABCDEF";
        unsigned char bytes[sizeof(pool)];
        memcpy(bytes, &pool, sizeof(pool));
        char text[2 * sizeof(pool) + 1];
        for (size_t i = 0; i < sizeof(pool); i++) {
            text[2 * i] = hex[bytes[i] >> 4];
            text[2 * i + 1] = hex[bytes[i] & 15];
        }
        text[2 * sizeof(pool)] = 0;
        pool->name = vbuf_createbuf(text);
    }
    std::lock_guard<std::mutex> g(pools_lock);
    if (!pools) {
        pools = tree_create((tree_free_func_t)-1);
        live = new std::vector<pool_t *>();
    }
    tree_setvalue(pools, pool->name, pool);
    live->push_back(pool);
    return pool;
}

void *pool_fetch(pool_t *pool) {
    return pool_fetch_until(pool, nullptr);
}

void *pool_fetch_until(pool_t *pool, const deadline_t *deadline) {
    if (!pool) return nullptr;
    const char *name = vbuf_notnull(pool->name);
    xlog(XLOG_DEBUG2, "%s: enter for pool `%s'\n", __func__, name);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);

    void *resource = nullptr;
    int rfd = -1;  // our end of the wake-up channel while we are registered
    mutex_lock(pool->lock);
    // Counted for the whole call, so retire does not free the pool while this thread sleeps
    // without the lock.
    pool->callers++;
    mutex_unlock(pool->lock);
    for (;;) {
        mutex_lock(pool->lock);
        // Nothing is lent during a pending signal, so each resource that comes back stays idle and
        // is treated once.
        if (pool->signal_func) {
            mutex_unlock(pool->lock);
            xlog(XLOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", __func__);
            int ms = wait_ms(deadline, 1000);
            if (ms == 0) break;
            xpause(ms);
            continue;
        }
        // Tested before maxsize, so a closed pool still hands out its idle resources; pool_clear
        // depends on it.
        if (pbuf_size(pool->available) > 0) {
            resource = pbuf_extractlast(pool->available);
            mutex_unlock(pool->lock);
            break;
        }
        if (pool->maxsize <= 0) {
            mutex_unlock(pool->lock);
            break;
        }
        if (pool->size >= pool->maxsize) {
            // The registration is made under the same lock as the size test, so a release in
            // between cannot be missed. It is kept across timeouts, which keeps the place in the
            // queue.
            if (rfd < 0) {
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                    mutex_unlock(pool->lock);
                    break;
                }
                int *cell = (int *)zot_malloc(sizeof(int));
                *cell = sv[1];
                pbuf_append(pool->waiting, cell);
                rfd = sv[0];
            }
            mutex_unlock(pool->lock);
            int ms = wait_ms(deadline, 1000);
            if (ms == 0) break;
            struct pollfd pfd = {rfd, POLLIN, 0};
            int rc = poll(&pfd, 1, ms);
            if (rc != 0 && !(rc < 0 && errno == EINTR)) {
                // Woken (or the channel failed): a new one is made should we wait again.
                close(rfd);
                rfd = -1;
            }
            continue;
        }
        // Runs with the lock held, so two fetchers cannot both take the last free place; a slow
        // creator holds up other calls on this pool.
        resource = pool->creator ? pool->creator(pool->create_arg) : nullptr;
        if (resource) {
            pool->size++;
            xlog(XLOG_DEBUG, "%s: created new resource %p (%d of %d)\n", __func__, resource,
                 pool->size, pool->maxsize);
            mutex_unlock(pool->lock);
            break;
        }
        mutex_unlock(pool->lock);
        // Named for pool_fetch: tests/foundation/pool.cpp matches this text.
        xlog(XLOG_WARNING, "%s: resource couldn't be created, waiting a while\n", "pool_fetch");
        int ms = wait_ms(deadline, 1000);
        if (ms == 0) break;
        xpause(ms);
    }
    if (rfd >= 0) close(rfd);
    xlog(XLOG_DEBUG, "%s: return %p\n", __func__, resource);
    vbuf_t *op = vbuf_createbuf("fetch from pool ");
    vbuf_appendbuf(op, pool->name);
    profiling_complete(&prof, op);
    vbuf_destroy(op);
    profiling_release(&prof);
    // From here on the pool may be freed, so its name had to be copied into op before.
    mutex_lock(pool->lock);
    pool->callers--;
    unlock_and_maybe_free(pool);
    return resource;
}

void pool_release(pool_t *pool, void *resource) {
    if (!pool || !resource) return;
    mutex_lock(pool->lock);
    xlog(XLOG_DEBUG2, "%s: enter, returning %p\n", __func__, resource);
    // After a resize from 5 to 3 with all 5 lent, the first two returned are destroyed and the
    // third is kept. No fetcher is woken here, as size is still not below maxsize.
    if (pool->size > pool->maxsize) {
        xlog(XLOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", __func__,
             pool->size, pool->maxsize);
        destroy_resource(pool, resource);
        pool->size--;
        check_signal_done(pool);
        unlock_and_maybe_free(pool);
        return;
    }
    pbuf_append(pool->available, resource);
    if (pool->signal_func) {
        pool->signal_func(resource, pool->signal_arg);
        check_signal_done(pool);
    }
    xlog(XLOG_DEBUG2, "%s: now there are %d resources available\n", __func__,
         pbuf_size(pool->available));
    wake_one(pool);
    // No check for a last use: retire sets maxsize to 0, so what comes back to a removed pool
    // takes the branch above.
    mutex_unlock(pool->lock);
}

void pool_kill(pool_t *pool, void *resource) {
    if (!pool || !resource) return;
    mutex_lock(pool->lock);
    xlog(XLOG_DEBUG, "%s: enter for resource %p\n", __func__, resource);
    destroy_resource(pool, resource);
    pool->size--;
    check_signal_done(pool);
    // Room for a new resource: a waiting fetcher may create one now.
    wake_one(pool);
    unlock_and_maybe_free(pool);
}

void pool_resize(pool_t *pool, int newsize) {
    if (!pool) return;
    mutex_guard_t guard(pool->lock);
    // Takes effect as resources move: idle ones stay until fetched and returned, and waiting
    // fetchers notice a larger limit at the latest when their current wait ends.
    pool->maxsize = newsize;
}

void pool_signal(pool_t *pool, pool_signal_t func, void *arg) {
    if (!pool || !func) return;
    mutex_guard_t guard(pool->lock);
    int idle = pbuf_size(pool->available);
    for (int i = 0; i < idle; i++) {
        void *r = pbuf_getat(pool->available, i);
        if (r) func(r, arg);
    }
    xlog(XLOG_DEBUG2, "%s: signalled %d of %d resources\n", __func__, idle, pool->size);
    // Lent resources are treated by pool_release as they return; until then pool_fetch_until holds
    // all fetchers back.
    if (idle < pool->size) {
        pool->signal_func = func;
        pool->signal_arg = arg;
    }
}

int pool_size(pool_t *pool) {
    if (!pool) return 0;
    mutex_guard_t guard(pool->lock);
    return pool->size;
}

int pool_size_locked(pool_t *pool) {
    return pool ? pool->size : 0;
}

void pool_clear(pool_t *pool) {
    if (!pool) return;
    xlog(XLOG_DEBUG2, "%s: clearing pool at %p\n", __func__, (void *)pool);
    pool_resize(pool, 0);
    for (;;) {
        // With the limit at 0 a fetch yields an idle resource or NULL, and each release destroys
        // its resource. With 3 idle and 2 lent, three rounds leave size 2. The limit stays 0
        // afterwards, so the pool is closed until pool_resize.
        void *r = pool_fetch(pool);
        if (!r) break;
        pool_release(pool, r);
    }
    int left = pool_size(pool);
    if (left > 0) {
        xlog(XLOG_DEBUG2, "%s: clearing pool at %p has size %d but no available resources\n",
             __func__, (void *)pool, left);
    }
}

void pool_destroy(pool_t *pool) {
    if (!pool) return;
    {
        std::lock_guard<std::mutex> g(pools_lock);
        // A later pool may have taken over the name, and its entry must stay.
        if (pools && tree_getvalue(pools, pool->name) == pool) {
            tree_setvalue(pools, pool->name, nullptr);
        }
        forget_live(pool);
    }
    pool_free(pool);
}

void pools_remove(const char *name) {
    if (!name) return;
    pool_t *pool = nullptr;
    {
        std::lock_guard<std::mutex> g(pools_lock);
        if (!pools) return;
        vbuf_t *key = vbuf_createbuf(name);
        pool = (pool_t *)tree_getvalue(pools, key);
        if (pool) {
            tree_setvalue(pools, key, nullptr);
            forget_live(pool);
        }
        vbuf_destroy(key);
    }
    // Called after pools_lock is released, so destructors do not run under the registry's lock.
    retire(pool);
}

void pools_shutdown(void) {
    std::vector<pool_t *> all;
    {
        std::lock_guard<std::mutex> g(pools_lock);
        if (live) all.swap(*live);
        delete live;
        live = nullptr;
        tree_free(pools);
        pools = nullptr;
    }
    xlog(XLOG_DEBUG2, "%s: enter for %d pools\n", __func__, (int)all.size());
    for (pool_t *p : all) retire(p);
}

void deadline_init(int timeout, deadline_t *deadline) {
    if (!deadline) return;
    get_timing_secs(&deadline->ts);
    // timeout is in tenths of a second: 25 gives 2 seconds and 500000 microseconds. A negative one
    // gives a deadline in the past, borrowing a second below when needed.
    long secs = timeout / 10;
    long usecs = (long)(timeout % 10) * 100000L;
    // timespec_add forms usecs * 1000 in 32 bits: keep the sub-second part non-negative.
    deadline->ts.tv_sec += secs;
    long long nsec = (long long)deadline->ts.tv_nsec + (long long)usecs * 1000;
    while (nsec < 0) {
        nsec += 1000000000LL;
        deadline->ts.tv_sec--;
    }
    while (nsec >= 1000000000LL) {
        nsec -= 1000000000LL;
        deadline->ts.tv_sec++;
    }
    deadline->ts.tv_nsec = (long)nsec;
}

void deadline_init_usecs(long secs, long usecs, deadline_t *deadline) {
    if (!deadline) return;
    get_timing_secs(&deadline->ts);
    timespec_add(&deadline->ts, secs, usecs);
}

int deadline_remains(const deadline_t *deadline, struct timeval *tvremain) {
    // No deadline means that time is still left, so 0 is returned with a tiny positive remainder.
    if (!deadline) {
        if (tvremain) {
            tvremain->tv_sec = 0;
            tvremain->tv_usec = 1;
        }
        return 0;
    }
    struct timespec now;
    get_timing_secs(&now);
    long long left = ((long long)deadline->ts.tv_sec - now.tv_sec) * 1000000000LL +
                     ((long long)deadline->ts.tv_nsec - now.tv_nsec);
    if (tvremain) {
        tvremain->tv_sec = (time_t)(left / 1000000000LL);
        tvremain->tv_usec = (suseconds_t)((left % 1000000000LL) / 1000);
    }
    return left > 0 ? 0 : -1;
}

error_filter_t *error_filter_create(int interval, int maxcount) {
    error_filter_t *f = (error_filter_t *)zot_calloc(1, sizeof(error_filter_t));
    f->interval = interval > 0 ? interval : 1;
    // A ring needs at least one slot.
    f->maxcount = maxcount > 0 ? maxcount : 1;
    // The slots start at 0, which reads as an error long ago as long as now is at least interval.
    f->errors = (time_t *)zot_calloc((size_t)f->maxcount, sizeof(time_t));
    return f;
}

void error_filter_free(error_filter_t *obj) {
    if (!obj) return;
    zot_free(obj->errors);
    zot_free(obj);
}

void error_filter_mark(error_filter_t *filter, time_t now) {
    if (!filter) return;
    filter->errors[filter->next] = now;
    filter->next = (filter->next + 1) % filter->maxcount;
}

int error_filter(error_filter_t *filter, time_t now) {
    if (!filter) return 1;
    error_filter_mark(filter, now);
    // After the mark, next points at the oldest of the last maxcount errors. With maxcount 3 and
    // interval 10, errors at 100, 104 and 108 compare 108 with 100: 8 is below 10, so the limit is
    // reached and 1 is returned.
    return now - filter->errors[filter->next] < filter->interval ? 1 : 0;
}

int error_filter_above_limit(error_filter_t *filter, time_t now) {
    if (!filter) return 0;
    // The same test without recording an error, so the result goes back to 0 as time passes.
    return now - filter->errors[filter->next] < filter->interval ? 1 : 0;
}

}  // extern "C"
