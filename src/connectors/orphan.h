/* The orphan queue: received entries that routing found no connector for, waiting for the
 * next refresh to route them again. This is its minimal form: queueing with the size limit
 * and routing again; expiry, administration and the concatenated-message routing memory
 * come with the rest of the module. */
#ifndef KUV_CONNECTORS_ORPHAN_H
#define KUV_CONNECTORS_ORPHAN_H

#include "connectors/connector.h"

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

#ifdef __cplusplus
}
#endif

#endif
