/* The thread table: every worker thread of the daemon's own is started here and recorded,
 * so that finished threads are joined and the rest can be cancelled at shutdown; a start
 * barrier keeps a new thread waiting until its creator has recorded it. Also the stop
 * protocol with which a controller asks a worker to end and waits until it has. */
#ifndef KUV_FOUNDATION_ZOTTHREAD_H
#define KUV_FOUNDATION_ZOTTHREAD_H

#include <pthread.h>

#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zotthread zotthread_t;

/* The thread function gets its argument and its own table entry; a non-zero result queues
 * the finished thread for joining (every thread function of the daemon returns 1). */
typedef int (*zotthread_func_t)(void *ptr, zotthread_t *entry);

/* One entry of the thread table, owned by the table. */
struct zotthread {
    pthread_t *thread;
    void *ptr;
    zotthread_func_t func;
};

/* The state word that a controller and its worker share, guarded by the worker's lock. */
typedef int thread_state_t;
enum {
    ZOTTHREADSTATE_NULL = 0,
    ZOTTHREADSTATE_CONNECTED = 1,
    ZOTTHREADSTATE_IDLE = 2,
    ZOTTHREADSTATE_ERROR = 3,
    ZOTTHREADSTATE_DEAD = 4, /* the worker has ended: its last act */
    ZOTTHREADSTATE_BOUND = 8,
    ZOTTHREADSTATE_LAST = 9
};
/* Added to the state word: the controller asks the worker to stop. */
#define ZOTTHREADSTATE_STOP 0x40

/* Every entry whose thread was started and not yet joined, guarded by tablelock. */
extern pbuf_t *zotthread_table;
extern mutex_t *tablelock;
/* Held by the main thread through start-up; every worker that must not run before start-up
 * has ended locks and at once unlocks it before its first turn. NULL (no wait) until the
 * daemon creates it. */
extern mutex_t *startlock;

void zotthread_init(void);
/* Starts a tracked thread running func(ptr, entry): 0, or -1 when it cannot be started. */
int zotthread_create(zotthread_func_t func, void *ptr);
/* zotthread_create that also hands the creator the new thread's entry (NULL on failure), for
 * a thread whose func returns 0: the entry stays in the table until the creator joins it
 * with zotthread_join, so that what the thread uses is freed only after its last step. */
int zotthread_create_joinable(zotthread_func_t func, void *ptr, zotthread_t **entryp);
/* Joins the entry's thread and removes the entry from the table (freeing it). */
void zotthread_join(zotthread_t *entry);
/* zotthread_join that waits at most msecs (0: only looks): 0 when the thread has ended and
 * its entry is freed, -1 when it still runs (the entry stays the caller's). */
int zotthread_timedjoin(zotthread_t *entry, int msecs);
/* Joins every finished thread that waits to be joined. */
void zotthread_joinzombies(void);
/* Cancels the entry's thread; it stays in the table and is joined at shutdown. arg is
 * ignored (the form of a pointer-array walker). */
void zotthread_cancel(void *entry, void *arg);
/* Cancels the thread, waits until it has ended, and removes and frees its entry. The
 * result of the cancel request. */
int zotthread_cancelpthread(pthread_t thread);
/* Joins what has finished, cancels and joins the rest, frees the table. */
void zotthread_shutdown(void);

/* Sets the stop bit in *state under lock and wakes the waiters of list. */
void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list);
/* Waits up to about 10 s (100 rounds of 100 ms) for *state to become ZOTTHREADSTATE_DEAD:
 * 0 when it did, -1 when the worker had not ended. */
int thread_wait_for_one(mutex_t *lock, thread_state_t *state);
/* thread_signal_one, then thread_wait_for_one; the latter's result. */
int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list);

#ifdef __cplusplus
}
#endif

#endif
