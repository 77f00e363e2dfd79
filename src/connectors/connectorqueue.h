/* Per-user queues of a connector and the fetch-or-wait of its sending instances: entries
 * wait in ordered lists keyed by user name (" " is the shared list), an enqueue wakes the
 * instances, and each instance takes the first entry that is due for it or waits until the
 * earliest hold-until time it saw. */
#ifndef KUV_CONNECTORS_CONNECTORQUEUE_H
#define KUV_CONNECTORS_CONNECTORQUEUE_H

#include "connectors/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the enqueue flags of connector_addqe_and_log. */
#define CONNECTOR_ADDQE_ORPHAN 0x2            /* handed to the RECEIVE event for an orphan */
#define CONNECTOR_ADDQE_RECEIVED_BEFORE 0x100 /* no RECEIVE event, route-log row or copy */
#define CONNECTOR_ADDQE_NO_ROUTELOG 0x400

/* Bits of QE.flags read and set by the queues. */
#define QE_FLAG_PROXIED 0x10  /* routed by the session proxy to a pinned instance */
#define QE_FLAG_INMEMORY 0x40 /* queued in memory even when the store holds the queues */

/* The shared list's key. */
#define CONNECTOR_QUEUE_SHARED " "

/* The back end of the queue lists (list_create_with): entries not yet due and those of other
 * sessions are kept apart, so that a fetch (list_extractready) takes the next one it may send
 * without walking the queue. */
void connectorqueue_ready_register(list_t *list, list_compare_func_t compare_func);
/* Entries held when queued leave the held side at the end of the slice of this many
 * microseconds (slices start at whole seconds) that holds their hold-until time: those falling
 * due close together are released together, none before its time. */
#define CONNECTORQUEUE_RELEASE_SLICE_US 5000L

/* Lists. */
list_t *connector_getqueue_for(connector_t *connector, QE *qe, int createit, const char *username,
                               list_t **list2p);
list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **list2p,
                           vbuf_t *usernamebuf);
int connectorqueue_sumsize(list_t *list);

/* Enqueue. Every call takes the entry, whatever its result. */
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *qebuf, int saveit, int is_new);
void connector_addqe(connector_t *connector, QE *qe);
int connector_addqe_and_log(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                            qeid_t *id);
void connector_submit_copy(connectorchild_t *cc, QE *qe);

/* The n new entries of one read queued on connector (none saved: they are stored already), as
 * connector_add_to_user queues each in turn; those for the same queue join it together, with
 * one wake-up of the instances. */
void connector_add_to_user_all(connector_t *connector, QE *const *qes, int n);

/* Fetch. */
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo);
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next);
/* Up to max due entries for the instance in one look at its queues (one hold of each queue's
 * lock), in queue order, as that many fetches without waiting would take them; their count,
 * or -1 when the instance takes its entries one at a time (merging, mail domains, a store
 * that keeps its own queue, the ONE and ALL flags): ct_getqeorwait then. */
int ct_getready(connectorthread_t *ct, QE **out, int max);
/* An entry taken by a fetch and not sent goes back to its queue as it was, where the order
 * of the queue puts it back in its place. */
void connector_putback(connectorchild_t *cc, QE *qe);
QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const struct timeval *now, const int *cflags, struct timeval *next);
QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next);
int qe_oktosend(QE *qe, qe_match_t *match);
int connectorchild_can_send(connectorchild_t *cc);
void connectorchild_found(connectorchild_t *cc, QE *qe);
int cc_throttle_out(connectorchild_t *cc, QE *qe, time_t now);
int connector_isok(connector_t *connector);
/* Mail delivery by domain (connectors with CONNECTOR_FLAG_MAILDOMAINS): the next entry for
 * the domain the instance serves, else one for another domain with a session free (then
 * *domaininfo is that domain's record). */
QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next);
int connector_domainok(qe_match_t *match, QE *qe);
/* Waits on the instance's condition (its lock held) until next, at most a second: the
 * milliseconds it allows (1 to 1000). It does not sleep when entries were queued for the
 * instance since this thread last looked at its queue (connector_getqeorwait). */
int connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                          const struct timeval *next);
void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags);
void qe_match_clear(qe_match_t *match);
void qe_match_set_interval(qe_match_t *match, time_t oldest);

/* Current entry of an instance. */
QE *cc_swap_qe(connectorchild_t *cc, QE *qe);
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
/* Hands the current entry, if any, to the retry scheme as undeliverable for now (no domain). */
void connector_failcurrent(connectorchild_t *cc);

/* Counts. */
int connectorchild_queuesize(connectorchild_t *cc);
int connectors_totalqueuesize(time_t now);
int64_t connector_get_retry_offset(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
