/* Per-user queues of a connector and the fetch-or-wait of its sending instances: entries
 * wait in ordered lists keyed by user name (" " is the shared list), an enqueue wakes the
 * instances, and each instance takes the first entry that is due for it or waits until the
 * earliest hold-until time it saw. */
#ifndef KUV_CONNECTORS_CONNECTORQUEUE_H
#define KUV_CONNECTORS_CONNECTORQUEUE_H

#include "connectors/connector-complete.h"
#include "connectors/connector-window.h"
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
/* The _locked forms are called with the instance's condition lock held (a caller that decides
 * under it whether to wait); the others take it. */
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo)
    KUV_EXCLUDES(ct->cc->cond);
QE *ct_getqeorwait_locked(connectorthread_t *ct, int flags, domaininfo_t **domaininfo)
    KUV_REQUIRES(ct->cc->cond);
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next)
    KUV_EXCLUDES(cc->cond);
QE *connector_getqeorwait_locked(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                                 const struct timeval *now, const int *cflags, struct timeval *next)
    KUV_REQUIRES(cc->cond);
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
                          const struct timeval *next) KUV_REQUIRES(cc->cond);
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

/* The caller owns the message it gets. */
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int admin, int *status,
                                       connector_t **found, const char *connname);
int connector_add_to_user(connector_t *connector, QE *qe, int save, int isnew);
/* isnew for a new message whose sender hears the result: a save that fails leaves the entry
 * unqueued (-1) for the caller to refuse, instead of keeping it queued in memory. */
#define CONNECTOR_ADD_REFUSE_UNSAVED 2
int connector_load_one(QE *qe, const char *connname, int *save);
int queues_insert(QE *qe);
int connector_queuesize(connector_t *connector, time_t now, int withstore);
/* What becomes of queued entries outside sending (thin for now: see the functions). */
void connector_retryqe(connectorchild_t *cc, QE *qe);
/* The number of entries handed back. */
int connector_ccops_flush(connectorchild_t *cc);
void connector_clear_queue(connectorchild_t *cc);
void connector_reroute_queue(connector_t *connector, int orphan_unknown);
/* Expiry, reroute and hand-back records. */
typedef struct expire_rec_s {
    time_t now;      /* the current second */
    time_t earliest; /* earliest remaining expiry, 0x7fffffff for none */
    pbuf_t *expired; /* QE taken out */
} expire_rec_t;
typedef struct reroute_arg_s reroute_arg_t;
typedef struct cc_delete_pending_s cc_delete_pending_t;
int checkqeexpire(QE *qe, expire_rec_t *rec);
void queue_checkexpire(list_t *list, expire_rec_t *rec);
void connector_doexpire(QE *qe, connectorchild_t *cc);
void connector_checkexpire(void);
/* Called by connector_checkexpire between the walk of a connector's queues and the keeping of
 * its next expiry (NULL: nothing), so that a test can queue an entry there. */
void connector_set_expire_walked_hook(void (*hook)(connector_t *connector));
connector_t *connector_failover_target(connector_t *connector);
int connector_reroute_qe(QE *qe, reroute_arg_t *rec);
void connector_reroute_queue2(connector_t *connector, reroute_arg_t *rec);
int cc_delete_pending(oppending_t *op, void *arg);
void cc_delete_pending_qe(cc_delete_pending_t *rec, QE *qe);
/* Queue administration: takes out the first queued entry that the match accepts (the match
 * carries an id; QE_MATCH_NEED_MESSAGEIDIN and QE_MATCH_NEED_SOURCEADDR narrow it), sets the
 * match's qe and target and returns the entry, or NULL. The caller puts it back
 * (connector_addqe). */
QE *connector_find_qe(qe_match_t *match);
/* The search record of the administration's look-ups by id. */
typedef struct isnode_s {
    char *id;         /* the wanted id; NULL: any */
    vbuf_t *username; /* the caller's user */
    int isadmin;      /* bit 1: every user's entries */
    int qrpstatus;    /* out: 0 matched, 10 the id matched but another user owns it */
    QE *qe;
    connector_t *target;
} isnode_t;
/* The state of one move of queued entries between connectors. */
typedef struct connector_move_arg_s {
    connectorchild_t *cc;
    connector_t *fromconn, *toconn;
    tree_t *idmap; /* wanted ids (keys); NULL: all */
    int n;         /* number moved */
    int isadmin;
    vbuf_t *username;
    pbuf_t *extracted; /* QE * taken out, not owned */
} connector_move_arg_t;
/* A list test (QE *, isnode_t *): 1 when the entry is the one searched for. */
int connector_isnodeid(void *qe, void *search);
QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *qrpstatus);
/* connector_queue_extractid_anywhere, then the orphan queue (status 9); *err 5 for a hint
 * that names no connector. */
QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *qrpstatus, connector_t **connp, const char *connector_name);
/* 0 with STATUS and every option added to oh (the entry stays queued in its place), or 7. */
int connector_query(connectorchild_t *cc, const char *id, qrp_oh_t *oh, const char *username,
                    int isadmin);
/* 0 when the entry was completed as DELETED, 7 when none was found. */
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin);
/* Every entry of the connector the caller may touch, completed as DELETED; -1 without one. */
int connector_deletemessages(connector_t *connector, const char *username, int isadmin);
int move_matchqeid(void *qe, void *arg);
/* ids: char * texts, NULL or empty for all; the number moved. */
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids);
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name);
int queue_match(QE *qe, qe_match_t *match);
int qe_matchuser_forced(QE *qe, qe_match_t *match);
/* The number of entries that matched; the last maxsize go to foreach_func (or the oh). */
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, void (*foreach_func)(QE *qe, void *arg), void *foreach_arg);
QE *connector_getqefromid(connectorchild_t *cc, const char *id);

#ifdef __cplusplus
}
#endif

#endif
