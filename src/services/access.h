/* What the lower layers read of a user account of the gateway services: the report route,
 * report delay and SAT settings of the user logged in on a session. Accounts are made and
 * checked by the daemon's access layer; only the members read below are declared here. */
#ifndef KUV_SERVICES_ACCESS_H
#define KUV_SERVICES_ACCESS_H

#include <sys/time.h>

#include "foundation/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct satpool_t satpool_t;

/* One user of a connector's user store; read under lock (or the instance's userlock). */
typedef struct accessuser_s {
    char *user;                /* the user name, for log lines */
    char *routedlr;            /* ROUTEDLR, or NULL / empty */
    struct timeval dlr_delay;  /* report delay; negative seconds: unset */
    satpool_t *satpool_create; /* the user's own SAT pool for incoming messages, or NULL */
    char *routesat;            /* ROUTESAT, or NULL */
    mutex_t *lock;
} accessuser_t;

#ifdef __cplusplus
}
#endif

#endif
