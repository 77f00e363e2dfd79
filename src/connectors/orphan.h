/* The orphan queue: entries that have no connector to go to, waiting for the next refresh
 * to route them again, their expiry, an administrator or overflow; and the routing memory
 * that keeps the parts of one concatenated message on the connector its first part took. */
#ifndef KUV_CONNECTORS_ORPHAN_H
#define KUV_CONNECTORS_ORPHAN_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the queue (limit 10000); called once before the connectors are created. */
list_t *orphans_init(void);
/* The limit (ORPHANSSIZE); -1 also makes intake refuse unroutable entries. */
void orphans_setmaxsize(int maxsize);
int orphans_getmaxsize(void);
/* Queues an orphan, completing the oldest ones beyond the limit. Takes the entry. */
void orphan_add(QE *qe, int saveit);
/* Routes every due orphan again; those still without a route come back to the queue. */
void orphans_reroute(void);
/* Number of orphans now queued. */
int orphans_size(void);
/* The first orphan that func accepts, taken out; the caller owns it. */
QE *orphans_extract(int (*func)(void *qe, void *arg), void *arg);
void orphans_unlock(void);
/* Frees every orphan and the queue (shutdown, after any flush). */
void orphans_cleanup(void);
typedef struct dynconf3_s dynconf3_t;
/* ORPHANSSIZE (default 10000) of the configuration (NULL: the current one). */
void orphans_refresh(dynconf3_t *dc);
/* Completes expired orphans as EXPIRED; runs at the first call and every eleventh after. */
void orphans_expire(void);
/* An administrator's instance completes every orphan as ORPHANED, others their user's. */
int orphans_clear(connectorchild_t *cc);

/* Concatenated-message routing memory (CMR). */
typedef struct cmrentry_s cmrentry_t;
typedef struct routetarget_t routetarget_t;
connector_t *cmr_route(connectorchild_t *cc, QE *qe);
void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector);
void cmr_add_target(QE *qe, connector_t *inconnector, connector_t *outconnector,
                    routetarget_t *target);
/* A copy of the remembered connector name (zot_free), or NULL; counts one more part. */
char *cmr_find(const char *destaddr, udh_t *udh, routetarget_t **targetp);
/* Forgets routes older than CMREXPIRE seconds (default 60; 0 or less: never). */
void cmr_expire(void);
void cmr_lock(void);
void cmr_unlock(void);
void cmr_free(cmrentry_t *entry);
int cmr_size(void);
void cmr_destroy(void);

void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock);

#ifdef __cplusplus
}
#endif

#endif
