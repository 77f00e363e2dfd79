/* Instance threads, accept and the reader, a session turn's decisions and the reader's side lanes
 * (connector-threads.cpp, connector-send.cpp, connector-window.cpp, connector-lane.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_THREADS_H
#define KUV_CONNECTORS_CONNECTOR_THREADS_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Instance threads, accept and the reader, session decisions, sending the next entry ---- */

/* Starting and running instances. Thread bodies return 1 (the thread table joins them). */
void connector_start_threads(void);
int connector_register_incoming(connector_t *connector);
int connector_register_outgoing(connector_t *connector);
int connector_work_incoming(void *cc, zotthread_t *entry);
int connector_work_outgoing(void *cc, zotthread_t *entry);
void ct_incoming_loop(connectorthread_t *ct);
void ct_outgoing_loop(connectorthread_t *ct);
int connector_check(connectorchild_t *cc);
/* Takes the connector's lock (the listening instances' turn to accept), whatever it returns:
 * 0 when the instance is to end meanwhile. */
int cc_lock_connector(connectorchild_t *cc) KUV_ACQUIRE(cc->connector->lock);
void protocol_server(connectorchild_t *cc);
/* Whether an incoming connector of the protocol is served by the HTTP server (HTTP, MM1,
 * EAIF, MM7, PAP, CMGPAP). */
int connector_protocol_http_served(int protocol);
void connector_sms_serve(connectorthread_t *ct);
void ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
void ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
/* The head of a driver's outgoing instance loop: -1 the instance ends; 0 it is held (the
 * 100 ms pause already taken) and looks again; 1 it works a turn. */
int ct_outgoing_step(connectorthread_t *ct);
void connector_reroute_if_needed(void);

/* Accept and the reader. cc_poll: 0 accepted, -1 nothing, > 0 ready but unusable. cc_poll and
 * connector_checknet are entered with the connector's lock held (the accept turn's,
 * cc_lock_connector) and let it go only where they accept (cc_start_session), saying so in
 * *unlocked: a release on one path of several, which the analysis cannot state, so each
 * says at that call that it holds the lock (mutex_assert_held). */
int cc_poll(connectorchild_t *cc, int timeout, int *unlocked);
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
/* The rest of an accept once the peer is known (remoteip, remoteport, loginby and greeted
 * set): takes the instance, releases the connector's lock (*unlocked), TLS, the CONNECT lines,
 * the session state, the autologin and the prompt; 1 when the session is ready, else 0. The
 * lock is let go on every path, once the connection is set up and before its TLS handshake. */
int cc_start_session(connectorchild_t *cc, int nfd, int *unlocked) KUV_RELEASE(cc->connector->lock);
/* cc_start_session for a connection whose TLS handshake the waiting stage ran: ssl is its
 * session (given to the connection; freed here if that fails) and pre the n bytes already read
 * through it. */
int cc_start_session_tls(connectorchild_t *cc, int nfd, int *unlocked, struct ssl_st *ssl,
                         const void *pre, int n) KUV_RELEASE(cc->connector->lock);
/* 1 when the peer (cc->remoteaddr, text ip) may connect; else 0 and *level the log level. */
int cc_is_remote_address_ok(connectorchild_t *cc, int *level, const char *ip);
void cc_log_no_access(connectorchild_t *cc, int level, const char *ip, const char *port);
void connector_start_reader(connectorthread_t *ct);
int connector_reader(void *cc, zotthread_t *entry);
int ct_handle_unbind(connectorthread_t *ct);
int ct_checkrefresh(connectorthread_t *ct, int isreader);
int connector_reader_has_failed(connectorthread_t *ct);

/* Connect, keep-alive, poll and disconnect decisions of a session turn. */
int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domain);
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain);
void ct_keepalive(connectorthread_t *ct);
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
int connector_timedout(connectorthread_t *ct);
int connector_should_disconnect(connectorthread_t *ct);
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
int connector_logout_outgoing(connectorthread_t *ct);
int connector_checktimeout(connectorthread_t *ct);
int connector_handle_expired(connectorthread_t *ct);
int connector_maxfailsleep(connectorthread_t *ct);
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

/* The side lanes of an outgoing reader (connector-lane.cpp): requests the reader hands over
 * (receipts) are taken in and answered by threads of their own, each read's requests only
 * after the answers read before them are completed. A request goes to the lane of its key:
 * requests of one key are taken in in the order read, those of different keys in any order.
 * The reader opens them (cc_lane_open) before its first read and hands what it posted during
 * a read over at the read's end (cc_lane_release); cc_lane_post is 1 when a lane took the
 * request (the function runs on that lane with the bytes), 0 when the caller must handle it
 * itself (no lanes on this thread for cc). cc_lane_owed counts requests handed over and not
 * yet handled, over all lanes; cc_lane_close hands over the rest, waits until all are handled
 * and ends the lanes. All are calls of the reader's thread. */
typedef void (*cc_lane_func_t)(connectorthread_t *ct, const void *bytes, int len);
void cc_lane_open(connectorchild_t *cc);
/* How many lanes readers start from now on (bounded by the machine's cores); 0: the built-in
 * number. */
void cc_lane_set_count(int n);
int cc_lane_post(connectorchild_t *cc, cc_lane_func_t fn, const void *bytes, int len, unsigned key);
/* The same for a request the reader has made into an object: when a lane took it (1), fn runs
 * on that lane with obj and free(obj) follows; when 0, obj stays the caller's. */
typedef void (*cc_lane_obj_func_t)(connectorthread_t *ct, void *obj);
int cc_lane_post_obj(connectorchild_t *cc, cc_lane_obj_func_t fn, void *obj, void (*free)(void *),
                     unsigned key);
void cc_lane_release(connectorchild_t *cc);
int cc_lane_owed(connectorchild_t *cc);
void cc_lane_close(connectorchild_t *cc);

#ifdef __cplusplus
}

/* A listening instance's turn at its connector's lock (cc_lock_connector), for one poll:
 * ok says the instance goes on; a poll that accepts lets the lock go itself
 * (cc_start_session) and sets unlocked, else the turn's end lets it go. */
class KUV_SCOPED_CAPABILITY cc_accept_turn_t {
   public:
    explicit cc_accept_turn_t(connectorchild_t *cc) KUV_ACQUIRE(cc->connector->lock)
        : m_(cc->connector->lock) {
        ok = cc_lock_connector(cc);
    }
    ~cc_accept_turn_t() KUV_RELEASE() {
        if (!unlocked) mutex_unlock_ptr(&m_);
    }
    cc_accept_turn_t(const cc_accept_turn_t &) = delete;
    cc_accept_turn_t &operator=(const cc_accept_turn_t &) = delete;

    int ok;
    int unlocked = 0;

   private:
    mutex_t *m_;
};
#endif

#endif
