/* Locks shared by every module: a plain mutex, a condition variable that carries its own
 * mutex, a reader-writer lock, and a holder of a reference-counted value that a refresh can
 * replace while readers still use the old one. Every operation accepts NULL (no locking). */
#ifndef KUV_FOUNDATION_LOCK_H
#define KUV_FOUNDATION_LOCK_H

#include <pthread.h>
#include <time.h>

/* Clang's thread-safety annotations (checked by -Wthread-safety, the ctest
 * thread_safety_annotations): a field marked KUV_GUARDED_BY(lock) is read and written only
 * with that lock held; a function marked KUV_REQUIRES(lock) is called with it held,
 * KUV_EXCLUDES(lock) without it, KUV_ACQUIRE / KUV_RELEASE takes or lets go of it for its
 * caller, and KUV_ASSERT_CAPABILITY(lock) tells the analysis that the caller holds it (a
 * check of the caller's word where the analysis cannot follow the lock, such as a lock
 * reached through another record). Other compilers see nothing. */
#if defined(__clang__) && defined(__cplusplus)
#define KUV_TSA(x) __attribute__((x))
#else
#define KUV_TSA(x)
#endif
#define KUV_CAPABILITY(name) KUV_TSA(capability(name))
#define KUV_SCOPED_CAPABILITY KUV_TSA(scoped_lockable)
#define KUV_GUARDED_BY(lock) KUV_TSA(guarded_by(lock))
#define KUV_PT_GUARDED_BY(lock) KUV_TSA(pt_guarded_by(lock))
#define KUV_ACQUIRE(...) KUV_TSA(acquire_capability(__VA_ARGS__))
#define KUV_RELEASE(...) KUV_TSA(release_capability(__VA_ARGS__))
#define KUV_TRY_ACQUIRE(...) KUV_TSA(try_acquire_capability(__VA_ARGS__))
#define KUV_REQUIRES(...) KUV_TSA(requires_capability(__VA_ARGS__))
#define KUV_EXCLUDES(...) KUV_TSA(locks_excluded(__VA_ARGS__))
#define KUV_ASSERT_CAPABILITY(x) KUV_TSA(assert_capability(x))
#define KUV_RETURN_CAPABILITY(x) KUV_TSA(lock_returned(x))
#define KUV_ACQUIRED_BEFORE(...) KUV_TSA(acquired_before(__VA_ARGS__))
#define KUV_ACQUIRED_AFTER(...) KUV_TSA(acquired_after(__VA_ARGS__))
/* The lock primitives themselves, and the few functions whose lock the analysis cannot
 * follow: each says in its comment which lock it takes or lets go and why. */
#define KUV_NO_THREAD_SAFETY_ANALYSIS KUV_TSA(no_thread_safety_analysis)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KUV_CAPABILITY("mutex") mutex_s {
    pthread_mutex_t m;
} mutex_t;

/* The waits sleep on seq, which every signal moves (no condition variable): a waiter takes
 * the mutex back as any locker does, and its next unlock wakes nobody when nobody waits.
 * The condition is a capability of its own: what its mutex guards is KUV_GUARDED_BY(cond). */
typedef struct KUV_CAPABILITY("mutex") zotcond_s {
    pthread_mutex_t mutex;
    unsigned int seq;     /* moved by every signal and broadcast */
    unsigned int waiters; /* threads between reading seq and leaving their wait */
} zotcond_t;

typedef struct rwlock_s {
    pthread_rwlock_t rw;
} rwlock_t;

/* One counted object: refs counts the references handed out (the holder's link is not
 * counted); flags bit REFOBJ_RETIRED is set once the holder no longer points at it. */
typedef struct refobj_s {
    int refs;
    int flags;
    mutex_t *lock;
    void *p;
    void (*func_free)(void *);
} refobj_t;

#define REFOBJ_RETIRED 1

typedef struct refcounter_s {
    mutex_t *lock;
    refobj_t *current;
} refcounter_t;

/* A thread finding the mutex taken spins a moment before it sleeps: the locks here are held
   for a few steps (never across I/O), and a sleep with its wake-up costs far more than that
   wait; without the spin the locker's sleep and the holder's wake-up are two system calls
   even when the holder lets go before the locker is asleep. */
mutex_t *mutex_create(void);
void mutex_destroy(mutex_t *mutex);
/* A failing lock call is fatal: continuing without the lock would corrupt shared state. */
void mutex_lock(mutex_t *mutex) KUV_ACQUIRE(mutex);
void mutex_unlock(mutex_t *mutex) KUV_RELEASE(mutex);
/* Scope-exit form: unlocks the mutex held in *p (if any) and clears *p. */
void mutex_unlock_ptr(mutex_t **p);
void mutex_locked(mutex_t *mutex, void (*func)(void *), void *arg) KUV_EXCLUDES(mutex);
/* Tells the analysis that the caller holds mutex (no check at run time): for a function
 * whose caller's lock it cannot see, such as one reached through another record. */
static inline void mutex_assert_held(const mutex_t *mutex) KUV_ASSERT_CAPABILITY(mutex);
static inline void mutex_assert_held(const mutex_t *mutex) {
    (void)mutex;
}

/* A lock held past the function that took it, where the analysis cannot name who lets it go:
 * a look-up that returns its record locked, a pause over a set of instances, a flag saying
 * whether the caller keeps the lock. mutex_hand_over, where such a function is done with a
 * lock it leaves held, tells the analysis the lock is no longer this scope's; mutex_take_over,
 * where a caller goes on with a lock handed over so (to let it go or hand it on), that this
 * scope holds it. Neither takes nor lets go of the lock; a build with assertions checks at
 * mutex_take_over that the lock is held. */
static inline void mutex_hand_over(const mutex_t *mutex) KUV_RELEASE(mutex);
static inline void mutex_hand_over(const mutex_t *mutex) KUV_NO_THREAD_SAFETY_ANALYSIS {
    (void)mutex;
}
void mutex_take_over(mutex_t *mutex) KUV_ACQUIRE(mutex);

/* As mutex_assert_held, for a condition's mutex. */
static inline void zotcond_assert_held(const zotcond_t *cond) KUV_ASSERT_CAPABILITY(cond);
static inline void zotcond_assert_held(const zotcond_t *cond) {
    (void)cond;
}

zotcond_t *zotcond_create(void);
void zotcond_free(zotcond_t *obj);
void zotcond_lock(zotcond_t *cond) KUV_ACQUIRE(cond);
void zotcond_unlock(zotcond_t *cond) KUV_RELEASE(cond);
void zotcond_unlock_ptr(zotcond_t **p);
void zotcond_signal_locked(zotcond_t *cond) KUV_REQUIRES(cond);
void zotcond_signal(zotcond_t *cond) KUV_EXCLUDES(cond);
void zotcond_broadcast_locked(zotcond_t *cond) KUV_REQUIRES(cond);
/* The caller holds the condition's mutex. msecs <= 0 waits without a limit; otherwise until
 * the real-time clock reaches now + msecs. 0 when woken, ETIMEDOUT when the time ran out. */
int zotcond_wait(zotcond_t *cond, int msecs) KUV_REQUIRES(cond);
int kuv_cond_locked_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int msecs);

/* ts += secs seconds and usecs microseconds, normalised to 0 <= tv_nsec < 10^9. */
void timespec_add(struct timespec *ts, long secs, long usecs);
/* ts_result = ts_to - ts_from, borrowing one second when the nanoseconds go negative. */
void timespec_diff(const struct timespec *ts_from, const struct timespec *ts_to,
                   struct timespec *ts_result);

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *obj);
void rwlock_readlock(rwlock_t *lock);
void rwlock_writelock(rwlock_t *lock);
void rwlock_unlock_reader(rwlock_t *lock);
void rwlock_unlock_writer(rwlock_t *lock);
void rwlock_unlock_reader_ptr(rwlock_t **p);
void rwlock_unlock_writer_ptr(rwlock_t **p);

/* func_free NULL: the payload is released with zot_free. */
refcounter_t *refcounter_create(void *new_p, void (*func_free)(void *));
void refcounter_set(refcounter_t *counter, void *new_p, void (*func_free)(void *));
/* Takes one reference on the current object and stores its payload in *pp (pp may be NULL).
 * NULL when the holder is empty (then *pp is left alone). */
refobj_t *refcounter_get(refcounter_t *counter, void **pp);
void refobj_release(refobj_t *obj);
void refobj_release_ptr(refobj_t **p);
void refcounter_free(refcounter_t *counter);

#ifdef __cplusplus
}

/* Scope guard for C++ modules: holds a mutex_t (NULL: nothing) until the block ends or
 * unlock() is called. */
class KUV_SCOPED_CAPABILITY mutex_guard_t {
   public:
    // Guards of no mutex are common (an instance nobody is logged in to): they make no call.
    explicit mutex_guard_t(mutex_t *m) KUV_ACQUIRE(m) : m_(m) {
        if (m_) mutex_lock(m_);
    }
    ~mutex_guard_t() KUV_RELEASE() {
        if (m_) mutex_unlock_ptr(&m_);
    }
    void unlock() KUV_RELEASE() {
        if (m_) mutex_unlock_ptr(&m_);
    }
    mutex_guard_t(const mutex_guard_t &) = delete;
    mutex_guard_t &operator=(const mutex_guard_t &) = delete;

   private:
    mutex_t *m_;
};

class KUV_SCOPED_CAPABILITY zotcond_guard_t {
   public:
    explicit zotcond_guard_t(zotcond_t *c) KUV_ACQUIRE(c) : c_(c) { zotcond_lock(c_); }
    ~zotcond_guard_t() KUV_RELEASE() { zotcond_unlock_ptr(&c_); }
    void unlock() KUV_RELEASE() { zotcond_unlock_ptr(&c_); }
    zotcond_guard_t(const zotcond_guard_t &) = delete;
    zotcond_guard_t &operator=(const zotcond_guard_t &) = delete;

   private:
    zotcond_t *c_;
};
#endif

#endif
