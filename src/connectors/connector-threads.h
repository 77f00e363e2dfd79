/* Instance threads, accept and the reader (connector-threads.cpp). A session turn's connect and
 * disconnect decisions are in connector-send.h, its write batch in connector-window.h, the
 * reader's side lanes in connector-lane.h. */
#ifndef KUV_CONNECTORS_CONNECTOR_THREADS_H
#define KUV_CONNECTORS_CONNECTOR_THREADS_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Instance threads, accept and the reader ---- */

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
