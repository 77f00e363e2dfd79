/* The connector engine's calls on its objects: making, finding and freeing connectors and their
 * instances; the instances' states, flags, users, sessions and wake-ups; the entries other
 * layers hand to the engine; the list of every connector. Lower layers link the real functions
 * in the daemon and neutral stand-ins in tools and unit tests.
 * The records are in connector-types.h, the engine's other calls in connector-*.h by concern,
 * each named after the files that define them. This header includes none of those: a file
 * includes the headers whose names it uses, this one only when it uses one of its own. */
#ifndef KUV_CONNECTORS_CONNECTOR_H
#define KUV_CONNECTORS_CONNECTOR_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* All configured connectors (and connector_tree, below, by name). Read without a lock
 * (connector_getbyname2, connector_foreach, the walks over the list): both change only in a
 * refresh, from connector_lockall to connector_unlockall, while every instance's threads wait
 * at their refreshlock and the threads that no instance lock pauses (route workers, merge
 * worker, the stored entries' admission, the reader's side lanes for each batch) wait outside
 * the refresh gate; and a connector, once added, stays until the process ends (one that leaves
 * the configuration is only marked CONNECTOR_FLAG2_REMOVED): only one new in that refresh
 * whose reading failed is freed. An append may move the list's array, and an insertion the
 * slot arrays of the index's nodes, so every other reader must be paused or inside the gate as
 * well. The pause waits 45 s at most (connector_lockall); an instance's thread or reader that
 * it went ahead without (an incoming one, or any reader, held past that bound in a plugin or
 * by a slow peer) keeps its refresh mark until connector_unlockall: it parks at its
 * refreshlock at its next check point, and both the intake of a received message
 * (connector_checkrefresh_own) and the return from a plugin hook (connector_refresh_rejoin)
 * are one, so that what it received is routed only after the refresh; what it read before a
 * hook precedes the refresh's writes (connector_refresh_publish). A session's serving loop
 * passes one at every turn (connector_blocked from ct_update_for_incoming for QRP, HTTP and
 * SMTP sessions, ct_checkrefresh for SMSC sessions), and a URL handler's call counts as paused
 * and parks on its return (cc_outside_begin, cc_outside_end); so only a turn that outlasts the
 * 45 s runs beside a refresh, and the bound is the design: a library hook slower than that
 * (on /bin/send, say) runs on beside the refresh, handed its request and not the list, and its
 * caller parks on the hook's return until the refresh has ended. The write of a QRP or HTTP
 * session's answer to a peer that does not read (up to XBWRITE_TIMEOUT, 60 s, longer than the
 * bound) and a login's read of a user store are such waits as well, published before and
 * rejoined after in the same way. The queue and administration requests of those sessions,
 * whose reads of the list may follow one, read it in a step of their own inside the refresh
 * gate (connector_own_step_t: the instance counts as paused while the gate is closed and parks
 * once out of it) and write to their peer only after it; a QRP client's REQUESTMESSAGE passes
 * a check point after its writes and the wait for the answer, before its verdict is routed.
 * Not covered: what other turns read of the list or of a connector's settings (which a refresh
 * rewrites in place) after some other wait longer than the bound and before their next check
 * point (a replace or modify on an SMSC session, connector_find_qe, after a slow store, say). */
extern pbuf_t *connectors;
/* Every connector group (connectorgroup_t), or NULL before the first is made. */
extern pbuf_t *groups;

/* Connectors, instances and their log. */
connector_t *connector_getbyname(const char *name);
int connector_getflags(connector_t *connector, connector_flagword_t index);
connectorchild_t *connector_getdummychild(connector_t *connector);
long connector_option_getint(connector_t *connector, int key, long defval);
const char *connector_option_get2(connector_t *connector, int key, int *len);
const char *connector_getprotocolstr(int protocol);
/* The level test of connector log lines (an xlog_check_fn over a connectorchild_t): 1 when
 * the connector's own LOGLEVEL (DLR_LOGLEVEL for the report facility) admits the line, and
 * for a NULL instance. */
int connectorchild_logcheck(void *cc, int flags);
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data);
logdata_t *logdata_create1(int flags, int errorcode);
/* Writes the message's event line; consumes data. */
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data);
/* The stop test of connects and handshakes (a kuv_func_stop_t over a connectorchild_t). */
int connector_shouldterminate(void *cc);
void cc_setflags(connectorchild_t *cc, int flags);

/* Connector objects. */
extern tree_t *connector_tree; /* connectors by name */
void connector_init(void);
connector_t *connector_create(const char *name);
void connector_add(connector_t *connector);
void connector_clear(connector_t *connector, int everything);
void connector_free(connector_t *connector);
void connectors_clear(void);
connectorchild_t *connectorchild_create(connector_t *connector, int instance);
connectorchild_t *connector_createchild(connector_t *connector);
void connectorchild_destroy(connectorchild_t *cc);
connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **ct);
udh_t *connector_createudh(connector_t *connector);
int connector_connect(connectorchild_t *cc);
void connector_clear_replacements(pbuf_t *list);
void proxy_clear(proxyconfig_t *proxy);
void protodriver_free(protodriver_t *driver);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
int connectorinfo_logcheck(void *info, int flags);

/* Lookup. */
connector_t *connector_getbyname2(const char *name, int find_gone);
const char *connector_name(connector_t *connector);
int connector_order_by_name(const void *a, const void *b);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
connectorchild_t *connector_getchild(connector_t *connector, int instance);
pbuf_t *connector_get_children(connector_t *connector);
void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg);
/* The walks of the statistics listings. connector_foreach_live: func on every connector a
 * refresh has not removed, in the list's order or, with by_name, as connector_order_by_name
 * sorts them. connector_foreach_shown_instance: func on every instance of c that is not idle,
 * with its state and bind type and its remote address and user as read together under its
 * user lock ("" for none, valid during the call); by_instance sorts them by number. */
typedef struct connector_shown_instance_s {
    connectorchild_t *cc;
    int state;
    int bindtype;
    const char *remoteip;
    const char *username;
} connector_shown_instance_t;
void connector_foreach_live(void (*func)(connector_t *c, void *arg), void *arg, int by_name);
void connector_foreach_shown_instance(connector_t *c, int by_instance,
                                      void (*func)(const connector_shown_instance_t *in, void *arg),
                                      void *arg);
int connector_isnodeqe(void *item, void *qe);
QE *connector_queue_extractqe(list_t *list, QE *qe);
const char *connector_gettypestr(int type);
const char *connector_getstatestr(int state);

/* Instance states and flags, each under the instance's threadlock. */
thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
int cc_getflags(connectorchild_t *cc);
/* Whether the instance's session is being closed on request (abort, bounce, drop, terminate):
   an entry it held unsent goes back to its queue unfailed. */
int cc_close_asked(connectorchild_t *cc);
/* Notes why the instance's session ends (a literal text, the first note of a session holds);
 * the disconnect's event line gives it, and the session's next connect forgets it. */
void cc_note_end(connectorchild_t *cc, const char *reason);
/* The connection has logged in (or, over HTTP and SMTP, spoken first): LOGINTIMEOUT no
 * longer applies to it. */
void cc_login_seen(connectorchild_t *cc);
/* Whether a connection from ip may take an instance before logging in (a mail connection,
 * whose login is its first MAIL): 0 when that address already holds its share of the
 * connector's instances without logging in (logged). */
int cc_admit(connectorchild_t *cc, const char *ip);
/* Whether one more connection from ip may wait in the stage, where held of that address wait
 * already and share may: 0 when not (logged as cc_admit does, one line a minute). */
int cc_admit_waiting(connectorchild_t *cc, const char *ip, int held, int share);
/* The text a peer counts against in the stage's share: its address ip, an IPv6 one by its /64
 * ("2001:db8:1:2::/64"); out has room for size bytes. */
void cc_stage_address_key(const struct sockaddr_storage *ss, const char *ip, char *out,
                          size_t size);
/* Whether connections of the connector wait for their login unit in the stage. */
int cc_stage_wanted(const connector_t *c);
/* One poll of a staged connector (entered with lock held, as cc_poll): accepts into the stage,
 * closes those past LOGINTIMEOUT and hands the first that has sent a complete login unit to
 * cc; 0 when it did (lock released, *unlocked set), -1 otherwise. */
int cc_stage_poll(connectorchild_t *cc, int timeout, int *unlocked);
/* Closes every connection waiting in the stage (lock held, or no thread left). */
void cc_stage_clear(connector_t *c);
/* Whether the len bytes p are a complete first unit of the protocol (tls: a TLS record): 1
 * when so or when they are all the stage looks at, else 0 with *want the bytes to wait for. */
int cc_stage_unit(int protocol, int tls, const unsigned char *p, size_t len, size_t *want);
/* What the stage does with the whole SMPP PDU of len bytes at p that came before any bind: 1
 * when it goes to an instance (a bind, or a PDU whose length the driver is to judge), 0 when
 * the stage answers it with the *outlen bytes it puts in out (16 at most, none for a response)
 * and waits on for the bind, -1 when it answers and closes (an unbind). */
int cc_stage_smpp_answer(const unsigned char *p, size_t len, unsigned char *out, size_t *outlen);
/* How many addresses the per-address share has notes of (those refused within the hour). */
size_t cc_admission_notes(void);
/* Starts the instance's LOGINTIMEOUT for the connection just accepted. */
void cc_start_login_bound(connectorchild_t *cc);
/* Whether the connector's clients need no login and LOGINTIMEOUT bounds only their TLS
 * handshake and first unit after it (their first unit is not the stage's to wait for). */
int cc_login_bound_to_first_unit(const connector_t *c);
/* Ends that bound once the instance has read a whole unit, served or refused. */
void cc_first_unit_read(connectorchild_t *cc);
/* Once a main-loop turn: warns when every instance of an incoming connector is busy while
 * connections wait to be accepted (repeats summarised). */
void connector_watch_instances(void);
/* What expired, as connector_ccops_expired_why tells it (and a session's end reason). */
#define CC_END_ANSWER_EXPIRED "answer expired"
#define CC_END_KEEPALIVE_EXPIRED "keep-alive expired"
#define CC_END_LOGIN_EXPIRED "login unanswered"
#define CC_END_LOGOUT_EXPIRED "logout unanswered"
/* Whether the session is ending by an unbind, the peer's or our own: no entry is taken for it
 * and no request of an entry is written on it. */
int cc_session_ending(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
/* notify, when given, hears of every change but the first from NULL to IDLE. */
void cc_setstate2(connectorchild_t *cc, thread_state_t state,
                  void (*notify)(connectorchild_t *cc, thread_state_t state));
void cc_setstate(connectorchild_t *cc, thread_state_t state);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
int cc_clearflags(connectorchild_t *cc, int flags);
int ct_isfailed(connectorthread_t *ct);
int cc_is_paused(connectorchild_t *cc);
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
int cc_setidle(connectorchild_t *cc);
int ct_should_connect(connectorthread_t *ct);
void cc_clear_error(connectorchild_t *cc);
void connector_readok(connectorchild_t *cc);
void cc_new_connection(connectorchild_t *cc, int fd);
void ct_update2(connectorthread_t *ct, int what);
void ct_update(connectorthread_t *ct);
thread_state_t connector_getstate(connector_t *connector);
void connector_thread_getstate(connectorchild_t *cc, int *counts);

/* Connector flags, each under flaglock. */
void connector_setflags(connector_t *connector, connector_flagword_t index, int flags);
void connector_clearflags(connector_t *connector, connector_flagword_t index, int flags);
void connector_get_all_flags(connector_t *connector, int *out);
int connector_dlrsupport(connector_t *connector);
int connector_uses_xauth(connector_t *connector);
int connector_disabled_downgrade(connector_t *connector, int charcode, udh_t *udh);
int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed);

/* Users and sessions of an instance. */
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
void connector_logout(connectorchild_t *cc);
void connector_set_username(connectorchild_t *cc, const char *name);
void connector_set_username_locked(connectorchild_t *cc, const char *name)
    KUV_REQUIRES(cc->userlock);
void connector_get_username(connectorchild_t *cc, vbuf_t *out);
int connector_havepermission(connectorchild_t *cc, int bit);
void cc_add_session(connectorchild_t *cc);
void cc_remove_session(connectorchild_t *cc);
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
kuvuser_sessions_t *kuvuser_sessions_lookup(connector_t *connector, const char *user);
kuvuser_ips_t *kuvuser_ips_lookup(kuvuser_sessions_t *sessions, const char *ip);
kuvuser_ips_t *kuvuser_ips_lookup_or_create(kuvuser_sessions_t *sessions, const char *ip);
void kuvuser_sessions_free(void *sessions);
void connector_sessions_free(connector_t *connector);

/* Sessions in use. */
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_registerinstance(connectorchild_t *cc);
void connector_unregisterinstance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

/* Wake-ups and signals. */
void cc_wakeup(connectorchild_t *cc, int event);
void connector_wakeup(connector_t *connector, int event);
void cc_signalone(connectorchild_t *cc, void *arg);
void cc_signalreader(connectorchild_t *cc);
void cc_bounce(connectorchild_t *cc);
void connector_pause(connectorchild_t *cc, int seconds);
/* Holds the instance's session for delay: it takes no entry and writes no new request before
 * then (an SMSC's refusal for the rate). A hold never shortens one already running. */
void cc_hold_sending(connectorchild_t *cc, const struct timeval *delay);
/* Whether the session is held; left (may be NULL) gets the time still to wait. */
int cc_sending_held(connectorchild_t *cc, struct timeval *left);

/* Messages. From connector_handle_received and connector_routeto on the engine owns the
 * message (it frees it on every refusal). */
QE *connector_createqe(connectorchild_t *cc);
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                    vbuf_t *destination);
/* The report request to send with the message at sending time (a dlrvalue_t), or 0. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *statustext);
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errorcode);
void connector_delete_qe(connectorchild_t *cc, const char *id);
void connector_plugin_dlr(connectorchild_t *cc, int func, dlrinfo_t *info);
void connector_plugin_result(connectorchild_t *cc, int func, QE *qe, int status, const char *text);

/* The operation of an entry that failed before any PDU went out. */
#define QRP_SMSCOP_BEFORESEND 0xFFFF

#ifdef __cplusplus
}

#include <string>

/* The user logged in on the instance (connector_get_username), "" when none. */
inline std::string cc_username(connectorchild_t *cc) {
    vbuf_t u;
    vbuf_init0(&u);
    connector_get_username(cc, &u);
    std::string s = vbuf_length(&u) > 0 ? vbuf_tostring(&u) : "";
    vbuf_freeptr(&u);
    return s;
}
#endif

#endif
