/* Three small mechanisms many modules share: named pools that lend interchangeable resources
 * (database handles, plugin workers, WUJ clients) up to a maximum, deadlines on the monotonic
 * clock for every read and wait with a time limit, and event-rate filters. */
#ifndef KUV_FOUNDATION_POOL_H
#define KUV_FOUNDATION_POOL_H

#include <sys/time.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An absolute point on the monotonic clock. */
typedef struct deadline {
    struct timespec ts;
} deadline_t;

typedef void *(*pool_creator_t)(void *create_arg);
typedef void (*pool_destructor_t)(void *resource);
typedef void (*pool_signal_t)(void *resource, void *arg);

typedef struct pool {
    int size;          /* resources created and not destroyed (idle and lent out) */
    int maxsize;       /* 0 or less: closed for new loans */
    mutex_t *lock;     /* guards every field */
    pbuf_t *available; /* idle resources, the last returned lent first */
    pbuf_t *waiting;   /* wake-up registrations of waiting fetchers, earliest first */
    pool_creator_t creator;
    pool_destructor_t destructor; /* NULL: zot_free */
    void *create_arg;
    pool_signal_t signal_func; /* pending signal for the resources still lent out */
    void *signal_arg;
    vbuf_t *name;
    int callers; /* threads inside a call on the pool (a fetch that may be waiting) */
    int removed; /* taken out of use: freed by whoever leaves it unused last */
} pool_t;

typedef struct error_filter {
    int interval; /* seconds, at least 1 */
    int maxcount; /* events that trip the filter, at least 1 */
    int next;     /* ring slot written next */
    time_t *errors;
} error_filter_t;

/* A new empty pool registered under name (NULL: the hex text of its address). A pool
 * registered earlier under the same name stays alive for its owner; the name then leads to
 * the new one. */
pool_t *pool_create(const char *name, int maxsize, pool_creator_t creator, void *create_arg,
                    pool_destructor_t destructor);
/* Lends a resource, creating one while fewer than maxsize exist, else waiting for a return.
 * NULL for a NULL pool, a closed pool with nothing idle, or when no wake-up channel can be
 * made. A creator that keeps failing is retried once a second until the pool is closed. */
void *pool_fetch(pool_t *pool);
/* pool_fetch that also gives up with NULL once deadline has passed (NULL: no limit). */
void *pool_fetch_until(pool_t *pool, const deadline_t *deadline);
void pool_release(pool_t *pool, void *resource);
/* Destroys a lent resource found broken instead of returning it. */
void pool_kill(pool_t *pool, void *resource);
void pool_resize(pool_t *pool, int newsize);
void pool_signal(pool_t *pool, pool_signal_t func, void *arg);
int pool_size(pool_t *pool);
/* For a caller that holds the pool's lock (a creator running inside pool_fetch). */
int pool_size_locked(pool_t *pool);
/* Closes the pool and destroys what is idle; lent resources are destroyed on return. */
void pool_clear(pool_t *pool);
/* The owner's end of a pool: unregisters it when its name still leads to it and frees it.
 * Resources still lent out are not touched. */
void pool_destroy(pool_t *pool);
/* Removes the pool of that name from the registry, closes it and frees it once no resource
 * is lent out and no call is under way (the last return frees it). */
void pools_remove(const char *name);
/* The same for every pool, registered or replaced, and frees the registry. */
void pools_shutdown(void);

/* now plus timeout tenths of a second (negative: in the past). */
void deadline_init(int timeout, deadline_t *deadline);
/* now plus secs seconds and usecs microseconds (usecs below 2147484); NULL does nothing. */
void deadline_init_usecs(long secs, long usecs, deadline_t *deadline);
/* 0 while the deadline lies ahead, -1 once reached; tvremain (may be NULL) gets the time
 * left, negative once passed. A NULL deadline never expires (0 s and 1 us left). */
int deadline_remains(const deadline_t *deadline, struct timeval *tvremain);

error_filter_t *error_filter_create(int interval, int maxcount);
void error_filter_free(error_filter_t *obj);
/* Records an event at now; 1 when maxcount events fell within interval. NULL gives 1. */
int error_filter(error_filter_t *filter, time_t now);
void error_filter_mark(error_filter_t *filter, time_t now);
/* 1 when one more event now would exceed maxcount within interval. NULL gives 0. */
int error_filter_above_limit(error_filter_t *filter, time_t now);

#ifdef __cplusplus
}
#endif

#endif
