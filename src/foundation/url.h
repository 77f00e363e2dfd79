/* Configured network endpoints: [scheme://][user[:password]@]host[:port][/path], optionally a
 * list of alternatives separated by "|" (with a last "RR" for round robin). Every endpoint and
 * alternative sits behind a circuit breaker so that a dead server is paused, not hammered. */
#ifndef KUV_FOUNDATION_URL_H
#define KUV_FOUNDATION_URL_H

#include <limits.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum url_circuit_state_t {
    URL_CIRCUIT_CLOSED = 0, /* operations are tried */
    URL_CIRCUIT_OPEN = 1    /* paused until blocked_until */
} url_circuit_state_t;

/* flags bit 0: rotate over the alternatives instead of preferring the first healthy one. */
#define URL_FLAG_RR 1

/* Pause lengths of the breaker, in seconds. */
#define URL_BLOCK_MIN 10
#define URL_BLOCK_MAX 300

typedef struct url_t {
    url_circuit_state_t circuit_state;
    int ssl;    /* 1 for "https://" */
    vbuf_t url; /* the text after the scheme */
    vbuf_t host;
    vbuf_t port; /* decimal text, possibly empty */
    vbuf_t path; /* "/" when none was given */
    vbuf_t username;
    vbuf_t password;
    int flags;
    int next_alternative;
    pbuf_t *alternatives; /* of url_t, owned; NULL while there are none */
    mutex_t *lock;        /* guards the breaker fields below */
    int blocked_for;      /* current pause length in seconds */
    time_t blocked_until; /* monotonic seconds */
} url_t;

/* An operation tried against an endpoint; 0 means success. */
typedef int (*url_func_t)(url_t *url, void *arg);

/* What an operation returns when its caller gave the attempt up (the connection it served is
 * ending): nothing was learnt about the endpoint, so its breaker stays as it was, and no other
 * alternative is tried for a caller that is gone. */
#define URL_GIVEN_UP INT_MIN

/* NULL for a NULL address or an invalid bracketed IPv6 form. */
url_t *url_create(const char *address);
void url_free(url_t *url);
void url_free_ptr(url_t **p);

/* Runs func against the endpoint, or its alternatives in turn, under their breakers; returns
 * the endpoint on which it succeeded, or NULL when every one failed or is paused or the
 * attempt was given up. */
url_t *url_perform(url_t *url, url_func_t func, void *arg);
/* url_perform for a caller that keeps a retry time of its own (a connector's RETRYTIME): a
 * pause lasts at most maxpause seconds from the failure that began it, so that the caller's
 * next try is not turned away however long the breaker's pause has grown. When no endpoint
 * was tried because every one is paused, *wait (may be NULL) gets the seconds until one may
 * be (at least 1); otherwise 0. */
url_t *url_perform_within(url_t *url, url_func_t func, void *arg, int maxpause, int *wait);
/* One breaker-guarded attempt: 0 success, the operation's non-zero result on failure (the
 * breaker untouched by URL_GIVEN_UP), -1 when the breaker did not allow the attempt. */
int url_perform_one(url_t *url, url_func_t func, void *arg);

/* Appends an endpoint text with every password replaced by "***", for log lines. */
int url_append_masked(vbuf_t *vbuf, const char *address);

#ifdef __cplusplus
}
#endif

#endif
