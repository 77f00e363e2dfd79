/* The operations pending on an instance, its send window, the matching of responses and a
 * writer's batch of writes (connector-window.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_WINDOW_H
#define KUV_CONNECTORS_CONNECTOR_WINDOW_H

#include "connectors/connector-types.h"
#include "foundation/periodic.h"
#include "messages/queue.h" /* QE: qe_lock names its lock */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Pending operations, the send window and responses ---- */

/* Bits of oppending_t.flags, set by the drivers. */
#define OP_FLAG_MESSAGE 0x1  /* submit, deliver, report, replace: paced, then MSGDELAY */
#define OP_FLAG_REQUEST 0x2  /* expects a response: windowed and recorded as outstanding */
#define OP_FLAG_ACTIVITY 0x4 /* writing it counts as activity (lastop) */
#define OP_FLAG_ENDS_QE 0x8  /* no response awaited: the entry ends when written */
#define OP_FLAG_LOGIN 0x10
#define OP_FLAG_LOGOUT 0x20 /* never held back by the window */

/* An encoded operation waiting to be written by the session's writer. */
typedef struct oppending_s {
    int flags;
    int trn;
    time_t timestamp;
    unsigned long operation;
    qepdu_t *qepdu; /* the PDU it carries, or NULL */
    /* Called once the bytes are on the connection, or when the operation is dropped. */
    void (*after_write)(void *arg);
    void *after_write_arg;
    /* A reply's flush mark as it was handed to the writer (ldb_flush_mark): the records it
     * answers for were held before. Unmarked, the mark is taken as it joins a write. */
    long ldb_mark;
    int marked;
    vbuf_t vbuf; /* the encoded bytes, on databuf while they fit */
    char databuf[4096];
} oppending_t;

/* Bits of opsent_t.flags. */
#define OPSENT_FLAG_LOGIN 0x1
#define OPSENT_FLAG_LOGOUT 0x2

/* A written request awaiting its response. */
typedef struct opsent_s {
    int flags;
    int trn;
    time_t created; /* monotonic seconds when written */
    time_t expires; /* created + OPSENTEXPIRES */
    unsigned long operation;
    qepdu_t *qepdu; /* owned, or NULL */
    profiling_t profdata;
} opsent_t;

/* Selection of outstanding records: trn -1 any, now 0 any; extracted receives them. */
typedef struct opsent_info_s {
    int trn;
    time_t now;
    pbuf_t *extracted;
} opsent_info_t;

/* The adaptive window of an instance (WINDOWSIZE "auto"). */
struct wsinfo_s {
    int ws;    /* current window, 1 to 99 */
    int wsmax; /* highest window reached */
    int delta; /* +1 or -1: direction of the next change */
    int nops;  /* responses in the running measurement */
    int start_msecs;
    time_t start; /* monotonic start of the measurement; 0 none */
    int mps[100];
    int usage[100];
};
typedef struct wsinfo_s cc_windowsize_t;

/* An entry on an instance, for the tests that pick its operations. */
typedef struct qe_select_s {
    connectorchild_t *cc;
    QE *qe;
} qe_select_t;

oppending_t *oppending_create(void);
void oppending_free(oppending_t *op);
/* Hands an operation to the instance's writer: written now when the calling thread is the
 * writer, else queued for it. 0 written or queued, -2 the connection gone, -1 any other
 * failure (send_pending_t says which). */
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Replies (no requests) handed to the writer together, in their order, as cc_add_pending
 * would one by one: one hold of the replies' lock and one wake-up for all of them. */
void cc_add_pending_replies(connectorchild_t *cc, oppending_t *const *ops, int n, int event);
/* What connector_send_pending did with an operation, which is the writer's in every case. */
typedef enum send_pending_e {
    SEND_PENDING_SENT = 0,      /* written, or added to the turn's write */
    SEND_PENDING_QUEUED,        /* a request behind a full window or behind requests waiting
                                 * already: added to the instance's pending messages */
    SEND_PENDING_NOT_CONNECTED, /* the instance has no connection: freed, nothing written */
    SEND_PENDING_GONE,          /* the peer reset the connection or it is gone */
    SEND_PENDING_IO_ERROR,      /* the write failed otherwise */
} send_pending_t;
/* Writes an operation, or with checkwindow queues a request that the window or the requests
 * waiting before it hold back (a logout is never held back). The PDU of a request not written
 * stays with the caller, and no record of it is left outstanding. */
send_pending_t connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow);
/* Writes operations of list in their order, up to max of them (-1 all, 0 one), each slot
 * emptied as it is taken; the first that fails stops it: a request's entry goes back to its
 * queue, and a connection gone is closed afterwards. The operations left in list. */
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int max);
int connector_send_replies(connectorthread_t *ct);
int cc_opssent_append(connectorchild_t *cc, opsent_t *ops);
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
void opsent_free(opsent_t *ops);
void opsent_info_init(opsent_info_t *info, int trn, time_t now);
void opsent_info_destroy(opsent_info_t *info);
int cc_save_opsent(void *ops, void *info);
void cc_foreach_pending(connectorchild_t *cc, int (*test)(oppending_t *op, void *arg), void *arg);
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
int clear_same_qe(void *ops, void *info);
int cc_trninc(connectorchild_t *cc);
/* flags 2: an adaptive window starts again from 1; 0: the window is dropped. Returns the
 * window (NULL when dropped). The _locked form is called with the instance's threadlock held. */
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags) KUV_EXCLUDES(cc->threadlock);
cc_windowsize_t *cc_windowsize_init_locked(connectorchild_t *cc, int flags)
    KUV_REQUIRES(cc->threadlock);
void ct_update_windowsize(connectorthread_t *ct, opsent_t *ops);
/* 0 sent, a result code, or -1: the session had ended before the entry was written and the
 * entry went back to its queue untried. */
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errortext);
/* An entry's lock (qe is not NULL); qe_unlock then carries out what was left for after it
 * (qe->op_after_unlock). */
void qe_lock(QE *qe) KUV_ACQUIRE(qe->lock);
void qe_unlock(QE *qe, connectorthread_t *ct) KUV_RELEASE(qe->lock);
int connector_ccops_expired(connectorthread_t *ct);
/* As connector_ccops_expired; *what (when given) tells what expired: one of the CC_END_
 * texts, the logout before an entry's request, that before a keep-alive, that before a login. */
int connector_ccops_expired_why(connectorthread_t *ct, const char **what);
/* The periodic line of a session closed for a request that got no answer within
 * OPSENTEXPIRES. */
void cc_periodic_expired(connectorchild_t *cc);
void cc_count_outstanding(connectorchild_t *cc, int *count);
int cc_waiting_requests(connectorchild_t *cc);
int cc_outstanding_requests(connectorchild_t *cc);
int cc_socket_closed(connectorchild_t *cc);

/* Response matching and the outcome of a sent entry (eventflags: the CONNECTOR_EVENTFLAG_ bits of
 * connector-complete.h). */

/* smscid: the id the SMSC gave the message; NULL when the answer carries none, "" when an
 * answer that should name the message left its id empty (warned about when a receipt is due). */
int connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation, int status,
                              const char *smscid, int respstatus, const char *errortext,
                              int op_may_be_deleted);
int connector_after_send(connectorthread_t *ct, QE *qe, unsigned long operation, int status,
                         const char *errortext, int eventflags);
int connector_qrp_status_after_send(connectorthread_t *ct, int eventflags);
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

/* A writer's turn collects what it writes (ct_batch_begin) and sends it in one write
 * (ct_batch_flush, also before the turn sleeps; ct_batch_end closes the turn's batch). A
 * connector that paces its messages (MSGDELAY, throughput) writes each one at once. The flush
 * returns 0, -1 (a short write) or -2 (the connection is closed); requests that did not go out
 * hand their entries back to their queues. ct_batch_open: whether this thread's turn collects
 * (and its write has not failed). */
void ct_batch_begin(connectorthread_t *ct);
int ct_batch_flush(connectorthread_t *ct);
int ct_batch_end(connectorthread_t *ct);
int ct_batch_open(connectorthread_t *ct);
/* A reader taking the frames of one read holds the instance's wake-ups (cc_hold_wakeups) and
 * gives the last one owed when done (cc_release_wakeups); with a session state machine every
 * event goes at once. */
void cc_hold_wakeups(connectorchild_t *cc);
void cc_release_wakeups(connectorchild_t *cc);
/* While wake-ups are held, an entry whose last PDU is answered is completed when the reader
 * releases them, after the writer has been woken. A frame of the same read that brings
 * something else (a received message, a report) completes them first, so that an entry is
 * always done before what follows its answer is taken. */
void cc_complete_answered(void);
/* The after-write calls of operations written or dropped by this thread. A write can happen
 * under an entry's lock, so they wait for a point that holds none: the start and end of a
 * writer's turn (ct_batch_begin, ct_batch_flush, ct_batch_end), the end of a reader's read
 * and the end of an instance. */
void cc_run_after_writes(void);
/* The flush mark an entry joining a queue now carries (ldb_flush_mark): what its sender must
 * have written out first. Inside the after-write calls of a turn's write it is 0: what those
 * calls queue depends on records held before the write's replies joined it, and the write
 * waited for those. */
long cc_entry_mark(void);

#ifdef __cplusplus
}
#endif

#endif
