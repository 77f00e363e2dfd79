#include "foundation/lock.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/memory.h"

namespace {

// A lock call that fails leaves the caller unprotected; running on would corrupt whatever
// the lock guards, so the process stops here (also for EDEADLK: a thread relocking its own
// mutex is a programming error). Printed, not logged: the failing lock may be the log's.
[[noreturn]] void lock_failed(const char *func, int rc) {
    printf("%s: failed, rc = %d\n", func, rc);
    fflush(stdout);
    abort();
}

void refobj_destroy(refobj_t *obj) {
    if (obj->p) {
        if (obj->func_free)
            obj->func_free(obj->p);
        else
            zot_free(obj->p);
    }
    mutex_destroy(obj->lock);
    zot_free(obj);
}

// A mutex that a thread finding it taken spins on a moment before it sleeps.
void init_adaptive(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

}  // namespace

extern "C" {

mutex_t *mutex_create(void) {
    mutex_t *m = static_cast<mutex_t *>(zot_calloc(1, sizeof(mutex_t)));
    if (!m) return nullptr;
    init_adaptive(&m->m);
    return m;
}

void mutex_destroy(mutex_t *mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(&mutex->m);
    zot_free(mutex);
}

void mutex_lock(mutex_t *mutex) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex) return;
    int rc = pthread_mutex_lock(&mutex->m);
    if (rc != 0) lock_failed("mutex_lock", rc);
}

void mutex_unlock(mutex_t *mutex) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (mutex) pthread_mutex_unlock(&mutex->m);
}

void mutex_take_over(mutex_t *mutex) KUV_NO_THREAD_SAFETY_ANALYSIS {
#ifndef NDEBUG
    // Held by this thread, as the caller says, or at least by some thread: a lock that is
    // free here was let go, or never taken, by the function that was to hand it over.
    if (mutex && pthread_mutex_trylock(&mutex->m) == 0) lock_failed("mutex_take_over", 0);
#else
    (void)mutex;
#endif
}

void mutex_unlock_ptr(mutex_t **p) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (!p) return;
    mutex_unlock(*p);
    *p = nullptr;
}

void mutex_locked(mutex_t *mutex, void (*func)(void *), void *arg) {
    if (!mutex) return;
    mutex_lock(mutex);
    if (func) func(arg);
    mutex_unlock(mutex);
}

zotcond_t *zotcond_create(void) {
    zotcond_t *c = static_cast<zotcond_t *>(zot_calloc(1, sizeof(zotcond_t)));
    if (!c) return nullptr;
    // Held for a few steps by many threads (a list's, an instance's).
    init_adaptive(&c->mutex);
    return c;
}

void zotcond_free(zotcond_t *obj) {
    if (!obj) return;
    pthread_mutex_destroy(&obj->mutex);
    zot_free(obj);
}

void zotcond_lock(zotcond_t *cond) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (!cond) return;
    int rc = pthread_mutex_lock(&cond->mutex);
    if (rc != 0) lock_failed("zotcond_lock", rc);
}

void zotcond_unlock(zotcond_t *cond) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (cond) pthread_mutex_unlock(&cond->mutex);
}

void zotcond_unlock_ptr(zotcond_t **p) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (!p) return;
    zotcond_unlock(*p);
    *p = nullptr;
}

}  // extern "C"

namespace {

// A waiter counts itself and reads seq under the mutex, before it lets go of it; a signal
// moves seq after the signaller held the mutex, and only then reads the count. So either the
// signal came before the waiter looked at its condition (which it then saw), or it moves seq
// after the waiter read it: the waiter's sleep, which checks seq first, ends or never starts.
// With no waiter counted, a signal makes no system call.
void zotcond_wake(zotcond_t *cond, int how_many) {
    __atomic_add_fetch(&cond->seq, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&cond->waiters, __ATOMIC_SEQ_CST) == 0) return;
    syscall(SYS_futex, &cond->seq, FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

}  // namespace

extern "C" {

void zotcond_signal_locked(zotcond_t *cond) {
    if (cond) zotcond_wake(cond, 1);
}

void zotcond_signal(zotcond_t *cond) {
    if (!cond) return;
    // Taking the lock orders the signal after a waiter's test of its condition; the signal
    // itself comes after the unlock, else the woken waiter runs only to block on the lock the
    // signaller still holds (two more system calls and a switch per wake-up). The condition
    // lives as long as its owner, not its waiter, so signalling outside the lock is safe.
    zotcond_lock(cond);
    zotcond_unlock(cond);
    zotcond_wake(cond, 1);
}

void zotcond_broadcast_locked(zotcond_t *cond) {
    if (cond) zotcond_wake(cond, INT_MAX);
}

int kuv_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs) {
    if (!cond || !mutex) return 0;
    if (msecs <= 0) {
        pthread_cond_wait(cond, mutex);
        return 0;
    }
    // The condition measures absolute time on the real-time clock, so the deadline must
    // come from that clock and never from an injected one.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    timespec_add(&ts, 0, static_cast<long>(msecs) * 1000);
    int rc = pthread_cond_timedwait(cond, mutex, &ts);
    return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

// The wait lets go of the mutex and takes it back, which the analysis cannot follow.
int zotcond_wait(zotcond_t *cond, int msecs) KUV_NO_THREAD_SAFETY_ANALYSIS {
    if (!cond) return 0;
    unsigned seq = __atomic_load_n(&cond->seq, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&cond->waiters, 1, __ATOMIC_SEQ_CST);
    struct timespec ts;
    if (msecs > 0) {
        // Until the real-time clock reaches now + msecs, as the header promises.
        clock_gettime(CLOCK_REALTIME, &ts);
        timespec_add(&ts, 0, static_cast<long>(msecs) * 1000);
    }
    pthread_mutex_unlock(&cond->mutex);
    // One sleep: a wake-up, a signal before it, an interruption or the deadline ends it; the
    // caller looks at its condition again in every case.
    long rc = syscall(SYS_futex, &cond->seq, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, seq,
                      msecs > 0 ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    int err = rc == 0 ? 0 : errno;
    __atomic_sub_fetch(&cond->waiters, 1, __ATOMIC_SEQ_CST);
    zotcond_lock(cond);
    return err == ETIMEDOUT ? ETIMEDOUT : 0;
}

void timespec_add(struct timespec *ts, long secs, long usecs) {
    if (!ts) return;
    // 64-bit throughout: microseconds x 1000 overflows 32 bits above 2,147,483 us.
    int64_t nsec = static_cast<int64_t>(ts->tv_nsec) + static_cast<int64_t>(usecs) * 1000;
    int64_t carry = nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        carry--;
    }
    ts->tv_sec += static_cast<time_t>(carry + secs);
    ts->tv_nsec = static_cast<long>(nsec);
}

void timespec_diff(const struct timespec *ts_from, const struct timespec *ts_to,
                   struct timespec *ts_result) {
    if (!ts_from || !ts_to || !ts_result) return;
    ts_result->tv_sec = ts_to->tv_sec - ts_from->tv_sec;
    ts_result->tv_nsec = ts_to->tv_nsec - ts_from->tv_nsec;
    if (ts_result->tv_nsec < 0) {
        ts_result->tv_nsec += 1000000000;
        ts_result->tv_sec--;
    }
}

rwlock_t *rwlock_create(void) {
    rwlock_t *l = static_cast<rwlock_t *>(zot_calloc(1, sizeof(rwlock_t)));
    if (!l) return nullptr;
    pthread_rwlock_init(&l->rw, nullptr);
    return l;
}

void rwlock_free(rwlock_t *obj) {
    if (!obj) return;
    pthread_rwlock_destroy(&obj->rw);
    zot_free(obj);
}

void rwlock_readlock(rwlock_t *lock) {
    if (!lock) return;
    int rc = pthread_rwlock_rdlock(&lock->rw);
    if (rc != 0) lock_failed("rwlock_readlock", rc);
}

void rwlock_writelock(rwlock_t *lock) {
    if (!lock) return;
    int rc = pthread_rwlock_wrlock(&lock->rw);
    if (rc != 0) lock_failed("rwlock_writelock", rc);
}

void rwlock_unlock_reader(rwlock_t *lock) {
    if (lock) pthread_rwlock_unlock(&lock->rw);
}

void rwlock_unlock_writer(rwlock_t *lock) {
    if (lock) pthread_rwlock_unlock(&lock->rw);
}

void rwlock_unlock_reader_ptr(rwlock_t **p) {
    if (!p) return;
    rwlock_unlock_reader(*p);
    *p = nullptr;
}

void rwlock_unlock_writer_ptr(rwlock_t **p) {
    if (!p) return;
    rwlock_unlock_writer(*p);
    *p = nullptr;
}

refcounter_t *refcounter_create(void *new_p, void (*func_free)(void *)) {
    refcounter_t *c = static_cast<refcounter_t *>(zot_calloc(1, sizeof(refcounter_t)));
    if (!c) return nullptr;
    c->lock = mutex_create();
    if (new_p) refcounter_set(c, new_p, func_free);
    return c;
}

void refcounter_set(refcounter_t *counter, void *new_p, void (*func_free)(void *)) {
    if (!counter) return;
    refobj_t *obj = nullptr;
    if (new_p) {
        obj = static_cast<refobj_t *>(zot_calloc(1, sizeof(refobj_t)));
        if (!obj) return;
        obj->lock = mutex_create();
        obj->p = new_p;
        obj->func_free = func_free;
    }
    mutex_lock(counter->lock);
    refobj_t *prev = counter->current;
    int prev_refs = 0;
    if (prev) {
        mutex_lock(prev->lock);
        prev_refs = prev->refs;
        prev->flags |= REFOBJ_RETIRED;
        mutex_unlock(prev->lock);
    }
    counter->current = obj;
    // Retired with no reference out: nobody else will ever release it, so it goes now.
    // With references out, the last refobj_release frees it.
    if (prev && prev_refs == 0) refobj_destroy(prev);
    mutex_unlock(counter->lock);
}

refobj_t *refcounter_get(refcounter_t *counter, void **pp) {
    if (!counter) return nullptr;
    mutex_lock(counter->lock);
    refobj_t *obj = counter->current;
    if (obj) {
        mutex_lock(obj->lock);
        obj->refs++;
        mutex_unlock(obj->lock);
        if (pp) *pp = obj->p;
    }
    mutex_unlock(counter->lock);
    return obj;
}

void refobj_release(refobj_t *obj) {
    if (!obj) return;
    mutex_lock(obj->lock);
    obj->refs--;
    bool last = obj->refs == 0 && (obj->flags & REFOBJ_RETIRED);
    mutex_unlock(obj->lock);
    if (last) refobj_destroy(obj);
}

void refobj_release_ptr(refobj_t **p) {
    if (!p) return;
    refobj_release(*p);
    *p = nullptr;
}

void refcounter_free(refcounter_t *counter) {
    if (!counter) return;
    refcounter_set(counter, nullptr, nullptr);
    mutex_destroy(counter->lock);
    zot_free(counter);
}

}  // extern "C"
