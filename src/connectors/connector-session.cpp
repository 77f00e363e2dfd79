// Outgoing sessions: opening the socket (over the endpoint's alternatives, or a destination
// domain's mail hosts), starting TLS, marking the session connected and logging in through the
// driver; and closing a session again, which hands every unfinished operation back for retry.
// Failures of connect and login go to the retry scheme at connection level.
#include "connectors/connector.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-session.h"
#include "connectors/connector-window.h"
#include "connectors/connectorqueue.h"
#include "foundation/domain.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "webmail/webmail.h"

#define CCLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

int refresh_sleep = 0;

namespace {

const char *nameno(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

bool is_reader_thread(connectorchild_t *cc) {
    mutex_guard_t g(cc->readerlock);
    return cc->readerthread && pthread_equal(*cc->readerthread, pthread_self());
}

// Whether the instance has a reader still to be joined (running, or ended and not yet joined)
// and this thread is another one.
bool reader_to_join(connectorchild_t *cc) {
    mutex_guard_t g(cc->readerlock);
    if (!cc->readerentry) return false;
    return !(cc->readerthread && pthread_equal(*cc->readerthread, pthread_self()));
}

void log_event(connectorchild_t *cc, int level, int event, int flags, int errorcode,
               const char *reason) {
    connector_log(level, event, cc, logdata_create2(flags, errorcode, reason));
}

// Closes the instance's socket for good: no new reference is handed out, and the descriptor
// goes when the last holder (perhaps a blocked reader) lets go. The socket's number, or -1.
int close_socket(connectorchild_t *cc) {
    KUVSocket *fb = fd_fb_get_for_close(cc->FD);
    if (!fb) return -1;
    fd_abort(cc->FD);
    int fd = fb->fd;
    fd_fb_release(fb);  // the connection's own reference
    fd_fb_release(fb);  // ours
    return fd;
}

// One connect over the endpoint's alternatives (the argument of ct_make_connection_url).
struct connect_attempt_t {
    connectorchild_t *cc;
    const char *sourceip;
    int sourceport;
    int fd;
    int error;
    vbuf_t *host, *port;
    std::string sockaddr;
};

std::string numeric(const kuv_ipaddr_t *addr) {
    char buf[64] = "";
    if (addr->addrlen > 0) ipaddr_name(addr, buf, sizeof buf, 1);
    return buf;
}

// Pauses the configured tenths of a second in steps, so that an instance told to stop does not
// sit out the whole pause.
void pause_tenths(connectorchild_t *cc, int tenths) {
    for (int i = 0; i < tenths && !connector_shouldterminate(cc); i++) xpause(100);
}

// Dials a modem connector's number; the line's descriptor, or -1 after the failure has gone
// to the retry scheme.
int connect_modem(connectorchild_t *cc, vbuf_t *host) {
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s before connect\n", __func__, nameno(cc));
    errno = 0;
    modem_connect(cc, c->address);
    int err = errno;
    int result = cc->FD ? cc->FD->message : 0;
    CCLOG(cc, XLOG_ERROR, "%s: %s modem %d\n", __func__, nameno(cc), result);
    if (result != 1) {
        if (err == 0) err = EIO;
        connector_clear_connect_qe(cc);
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, c->address, nullptr,
                                    nullptr, nullptr);
        cc_unregister_instance(cc);
        connector_connect_error(cc, cc->qe, CONNECTOR_EVENT_CONNECT, 0, err);
        return -1;
    }
    if (host) {
        vbuf_init(host);
        vbuf_append(host, c->address ? c->address : "");
    }
    return cc->FD->fd;
}

int connect_domain(connectorchild_t *cc, connect_attempt_t *a) {
    domaininfo_t *d = cc->domaininfo;
    kuv_ipaddr_t addr{};
    vbuf_init0(&addr.name);
    const char *port = vbuf_notnull(&d->port);
    // Only an address the registry handed out is tried: with none (left) the domain is dead.
    int rc = domain_get_first(d, &addr);
    while (rc == 1) {
        std::string ip = numeric(&addr);
        kuv_ipaddr_t actual{};
        vbuf_init0(&actual.name);
        int fd = tcp_make_connection_unblocked(ip.c_str(), port, a->sourceip, a->sourceport, &addr,
                                               &actual, 15, connector_shouldterminate, cc);
        vbuf_freeptr(&actual.name);
        if (fd >= 0) {
            ipaddr_copy(&cc->inaddr, &addr);
            vbuf_init(a->host);
            vbuf_append(a->host, ip.c_str());
            vbuf_init(a->port);
            vbuf_append(a->port, port);
            a->fd = fd;
            break;
        }
        a->error = errno;
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, ip.c_str(), nullptr, port,
                                    nullptr);
        if (connector_shouldterminate(cc)) break;
        rc = domain_get_next(d, &addr);
    }
    vbuf_freeptr(&addr.name);
    if (a->fd >= 0 || connector_shouldterminate(cc)) return a->fd;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Domain %s is dead, disabling for %d seconds\n", __func__,
          nameno(cc), d->domainname ? d->domainname : "", d->retrytime);
    dns_pause(d);
    return -1;
}

// No address was tried: each is paused after a connect that failed shortly before, on this
// instance or another. That says nothing new of the SMSC, so it is no failed connect (it
// neither pauses the instance for its retry time nor counts towards MAXFAILEDCONNECTS): the
// entry that asked for the connect goes back to its queue as it was, and the connector tries
// again when the pause is over.
void connect_skipped(connectorchild_t *cc, int seconds) {
    CCLOG(cc, XLOG_INFO, "%s: %s connect skipped: the address is paused for %d more seconds\n",
          __func__, nameno(cc), seconds);
    QE *qe = cc_swap_qe(cc, nullptr);
    retryornotbusy(qe, cc);
    connector_t *c = cc->connector;
    struct timeval until;
    get_timing_tv(&until);
    until.tv_sec += seconds;
    mutex_guard_t g(c->reroutelock);
    if (tv_compare(&c->holduntil, &until) < 0) c->holduntil = until;
}

}  // namespace

extern "C" {

int ct_make_connection_url(url_t *url, void *arg) {
    auto *a = static_cast<connect_attempt_t *>(arg);
    connectorchild_t *cc = a->cc;
    const char *host = vbuf_notnull(&url->host);
    const char *port = vbuf_notnull(&url->port);
    kuv_ipaddr_t actual{};
    vbuf_init0(&actual.name);
    errno = 0;
    int fd = tcp_make_connection_unblocked(host, port, a->sourceip, a->sourceport, nullptr, &actual,
                                           60, connector_shouldterminate, cc);
    int err = errno;
    if (fd < 0) {
        a->error = err;
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, host, nullptr, port,
                                    nullptr);
        log_event(cc, XLOG_ERROR, CONNECTOR_EVENT_CONNECT, 0, -err, host);
        vbuf_freeptr(&actual.name);
        // An attempt cut short because the instance is stopping says nothing of the address:
        // counted as a failure, it paused the address for every instance that dials it.
        if (connector_shouldterminate(cc)) return URL_GIVEN_UP;
        return -1;
    }
    a->fd = fd;
    a->sockaddr = numeric(&actual);
    ipaddr_copy(&cc->remoteaddr, &actual);
    vbuf_freeptr(&actual.name);
    vbuf_init(a->host);
    vbuf_append(a->host, host);
    vbuf_init(a->port);
    vbuf_append(a->port, port);
    return 0;
}

int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                       int url_from_message) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int fd = -1;
    if (c->conntype == CONNECTOR_CONNTYPE_TCP) {
        connect_attempt_t a{};
        a.cc = cc;
        a.sourceip = connector_option_get(c, QRP_KEY_TCPSOURCEIP);
        long sourceport = connector_option_getint(c, QRP_KEY_TCPSOURCEPORT, 0);
        // Each instance binds its own local port, so that several sessions can coexist.
        a.sourceport = sourceport > 0 ? (int)sourceport + cc->instance : 0;
        a.fd = -1;
        a.host = host;
        a.port = port;
        int skipped = 0;
        if (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_MAILDOMAINS) {
            if (!cc->domaininfo) {
                connector_connect_error(cc, cc->qe, CONNECTOR_EVENT_CONNECT, 0, 1);
                return -1;
            }
            fd = connect_domain(cc, &a);
            if (fd < 0) {
                if (connector_shouldterminate(cc)) return -1;
                cc_unregister_instance(cc);
                connector_connect_error(cc, cc->qe, CONNECTOR_EVENT_CONNECT, 0, 1);
                return -1;
            }
        } else {
            // The connector's own retry time bounds the address's pause: the connect after
            // it is tried, however often the address failed before.
            if (url) url_perform_within(url, ct_make_connection_url, &a, c->retrytime, &skipped);
            fd = a.fd;
        }
        if (fd < 0) {
            connector_clear_connect_qe(cc);
            // The session never existed: no disconnect is logged for it.
            cc_unregister_instance(cc);
            if (connector_shouldterminate(cc)) {
                // A connect the instance's stop cut short is no failed connect: counted, it
                // paused the instance for its retry time and sent the entry that asked for the
                // connect through its retry handling. The entry goes back to its queue as it
                // was, as on any close asked for.
                QE *qe = cc_swap_qe(cc, nullptr);
                CCLOG(cc, XLOG_DEBUG, "%s: %s connect cut short by a stop, qe `%s' handed back\n",
                      __func__, nameno(cc), qe ? qe_id_s(qe) : "");
                retryornotbusy(qe, cc);
                return -1;
            }
            if (skipped > 0) {
                connect_skipped(cc, skipped);
                return -1;
            }
            // Each address tried wrote its CONNECT ERR line, with the address: one failed
            // connect is not logged twice.
            connector_update_and_fail(cc, cc->qe, url_from_message ? 1 : 0, CONNECTOR_EVENT_CONNECT,
                                      CONNECTOR_EVENTFLAG_LOGGED, a.error);
            return -1;
        }
        {
            mutex_guard_t g(cc->userlock);
            zot_free(cc->remoteip);
            zot_free(cc->remoteport);
            cc->remoteip = xstrdup(vbuf_notnull(host));
            cc->remoteport = xstrdup(vbuf_notnull(port));
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Connected with fd %d to %s:%s\n", __func__, nameno(cc), fd,
              vbuf_notnull(host), vbuf_notnull(port));
    } else if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
        fd = connect_modem(cc, host);
        if (fd < 0) return -1;
    }
    cc_setflags(cc, CC_FLAG_NOTREAD);
    const char *reason = cc->domaininfo && cc->domaininfo->domainname
                             ? cc->domaininfo->domainname
                             : (url ? vbuf_notnull(&url->host) : nullptr);
    log_event(cc, XLOG_INFO, CONNECTOR_EVENT_CONNECT, LOGDATA_FLAG_OK, 0, reason);
    // An adaptive window starts each session again from 1; a fixed one keeps no statistics.
    cc_windowsize_init(
        cc, (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_WINDOWSIZE) ? 2 : 0);
    return fd;
}

int cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *tlsversion,
                 int url_from_message) {
    connector_t *c = cc->connector;
    if ((url && !url->ssl) || !c->sslinfo || c->tls > 0) return 1;
    vbuf_t version;
    vbuf_init0(&version);
    if (fd_ssl_new(cc->FD, c->sslinfo, 1, host, &version, connector_shouldterminate, cc)) {
        // The log shows the protocol alone; the cipher follows it after ": ".
        const char *v = vbuf_notnull(&version);
        const char *colon = strchr(v, ':');
        vbuf_init(tlsversion);
        vbuf_append2(tlsversion, v, colon ? (int)(colon - v) : (int)strlen(v));
        vbuf_freeptr(&version);
        return 1;
    }
    vbuf_freeptr(&version);
    {
        mutex_guard_t g(cc->userlock);
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, cc->remoteip, nullptr,
                                    cc->remoteport, nullptr);
    }
    // Closed before the failure is judged, so that no disconnect of a session that never
    // started is logged.
    cc_unregister_instance(cc);
    close_socket(cc);
    if (connector_shouldterminate(cc)) {
        // A handshake the instance's stop or a refresh cut short is no failed connect, as
        // for the connect itself: the entry that asked for it goes back to its queue as it
        // was, and the instance is not held for its retry time.
        QE *held = cc_swap_qe(cc, nullptr);
        CCLOG(cc, XLOG_DEBUG, "%s: %s handshake cut short by a stop, qe `%s' handed back\n",
              __func__, nameno(cc), held ? qe_id_s(held) : "");
        retryornotbusy(held, cc);
        return 0;
    }
    connector_update_and_fail(cc, qe, url_from_message ? 1 : 0, CONNECTOR_EVENT_CONNECT, 0, 13);
    return 0;
}

void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status) {
    if (!cc) return;
    if (is_reader_thread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", __func__,
              nameno(cc));
        connector_mark_fail(cc, qe, 0, event, status);
        return;
    }
    connector_update_and_fail(cc, qe, 0, event, flags, status);
}

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const char *host = url && vbuf_length(&url->host) > 0 ? vbuf_notnull(&url->host) : nullptr;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x\n", __func__, nameno(cc), cc_getstate(cc));
    int fd = -1;
    vbuf_t outhost, outport, tlsversion;
    vbuf_init0(&outhost);
    vbuf_init0(&outport);
    vbuf_init0(&tlsversion);
    auto done = [&](int rc) {
        vbuf_freeptr(&outhost);
        vbuf_freeptr(&outport);
        vbuf_freeptr(&tlsversion);
        return rc;
    };
    if (!host && !cc->domaininfo) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no host defined, returning ok anyway\n", __func__,
              nameno(cc));
    } else {
        if (cc_getstate(cc) == ZOTTHREADSTATE_ERROR) {
            if (get_timing_secs(nullptr) < cc->maxfailedtime) {
                sleep(1);
                return done(-1);
            }
            cc_setstate(cc, ZOTTHREADSTATE_IDLE);
        }
        cc->lastop = get_timing_secs(nullptr);
        cc->nopssentsession = 0;
        cc_register_instance(cc);
        KUVSocket *old = fd_fb_get(cc->FD);
        bool still_open = fb_isvalid(old);
        fd_fb_release(old);
        if (still_open) {
            // The entry that asked for this connect outlives the old session.
            QE *trigger = cc->qe;
            cc->qe = nullptr;
            connector_disconnect(cc);
            cc->qe = trigger;
        }
        cc_clearflags(cc, CC_FLAG_ABORT);
        if (c->waitbeforeconnect > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s pausing before connect %d ms\n", __func__, nameno(cc),
                  c->waitbeforeconnect * 100);
            pause_tenths(cc, c->waitbeforeconnect);
        }
        fd = ct_make_connection(ct, url, &outhost, &outport, url_from_message);
        if (fd < 0 &&
            (c->conntype == CONNECTOR_CONNTYPE_TCP || c->conntype == CONNECTOR_CONNTYPE_MODEM)) {
            cc_unregister_instance(cc);
            return done(-1);
        }
    }
    cc_new_connection(cc, fd);
    if (!cc_start_ssl(cc, url, host, qe, &tlsversion, url_from_message)) return done(-1);
    std::string sockaddr = numeric(&cc->remoteaddr);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0,
                                vbuf_length(&outhost) ? vbuf_notnull(&outhost) : host,
                                sockaddr.empty() ? nullptr : sockaddr.c_str(),
                                vbuf_length(&outport) ? vbuf_notnull(&outport) : nullptr,
                                vbuf_length(&tlsversion) ? vbuf_notnull(&tlsversion) : nullptr);
    pause_tenths(cc, c->waitdelay);
    if (c->waitfor && *c->waitfor) {
        // The peer's greeting comes before the login is written.
        CCLOG(cc, XLOG_DEBUG, "%s: %s Waiting for `%s'\n", __func__, nameno(cc), c->waitfor);
        deadline_t deadline;
        deadline_init_usecs(30, 0, &deadline);
        errno = 0;
        if (mwait_for_message(cc->FD, c->waitfor, &deadline) != 0) {
            int err = errno ? errno : ETIMEDOUT;
            CCLOG(cc, XLOG_ERROR, "%s: %s waitfor failed, `%s'\n", __func__, nameno(cc),
                  c->waitfor);
            connector_logpdu_connection(
                cc, CONNECTOR_EVENT_CONNECT, 0, -err,
                vbuf_length(&outhost) ? vbuf_notnull(&outhost) : host, nullptr,
                vbuf_length(&outport) ? vbuf_notnull(&outport) : nullptr, nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
            return done(-1);
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n",
          __func__, nameno(cc), cc_proxy_state(cc), 0);
    ct->state = ZOTTHREADSTATE_CONNECTED;
    cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
    {
        // A partner reserved for a client (1) is now connected for it (2); the pairing code
        // changes the state meanwhile under the same lock.
        mutex_guard_t g(cc->threadlock);
        if (cc->proxy_state == 1) __atomic_store_n(&cc->proxy_state, 2, __ATOMIC_RELEASE);
    }
    if (c->func_login && cc_proxy_state(cc) == 0) {
        int rc = c->func_login(ct, qe);
        connector_clear_connect_qe(cc);
        if (rc != 0) {
            // A login cut short by a close that was asked for (a refresh or stop closing every
            // session, a bounce) did not fail: counted, it held the connector for its retry
            // time (or MAXFAILEDSLEEP) with entries queued, as a close during the reader's
            // wait for the bind response once did.
            if (!cc_close_asked(cc))
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, rc);
            return done(-1);
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, nameno(cc));
    return done(0);
}

int connector_connect_ct(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int rc = connector_connect2(ct, cc->connector->full_url, cc->qe, 0);
    if (rc != 0 && cc->domaininfo) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    return rc;
}

int connector_connectqe(connectorthread_t *ct, QE *qe) {
    if (qe && qe->url) return connector_connect2(ct, qe->url, qe, 1);
    return connector_connect2(ct, ct->cc->connector->full_url, qe, 0);
}

int connector_connecturl(connectorthread_t *ct, url_t *url) {
    if (url) return connector_connect2(ct, url, nullptr, 1);
    return connector_connect2(ct, ct->cc->connector->full_url, nullptr, 0);
}

void connector_disconnect(connectorchild_t *cc) {
    if (!cc) return;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n",
          __func__, nameno(cc), cc_proxy_state(cc), 0, cc_getstate(cc), cc_getflags(cc));
    connector_clearcurrent(cc, nullptr);
    cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_DROP);
    KUVSocket *fb = fd_fb_get_for_close(cc->FD);
    if (fb) fd_abort(cc->FD);
    int handed = connector_ccops_flush(cc);
    // The session's reader reads the peer's address (and logs it) without userlock: a caller
    // that ends the session before its reader was joined ends and joins the reader here,
    // before that address is freed. The abort above ends the reader's read; the close mark it
    // raises for this session is taken away again, as above.
    if (reader_to_join(cc)) {
        cc_closereader(cc);
        cc_clearflags(cc, CC_FLAG_ABORT);
    }
    std::string remoteip, remoteport;
    {
        mutex_guard_t g(cc->userlock);
        if (cc->remoteip) remoteip = cc->remoteip;
        if (cc->remoteport) remoteport = cc->remoteport;
        zot_free(cc->systemid);
        zot_free(cc->remoteip);
        zot_free(cc->remoteport);
        cc->systemid = cc->remoteip = cc->remoteport = nullptr;
        __atomic_store_n(&cc->loginby, 0, __ATOMIC_RELEASE);
    }
    connector_logout(cc);
    cc_setidle(cc);
    cc->nopssentsession = 0;
    int fd = fb ? fb->fd : -1;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", __func__, nameno(cc), fd);
    if (fb) {
        bool modem = c && c->conntype == CONNECTOR_CONNTYPE_MODEM && fb_isvalid(fb);
        fd_fb_release(fb);  // ours
        // The hang-up drops the connection's own reference itself, ours first: so the release
        // there is the last (the reader is joined by now), and the line's lock file goes only
        // once its descriptor is closed.
        if (modem)
            modem_disconnect(cc, 0);
        else
            fd_fb_release(fb);  // the connection's own reference, the last unless a reader
                                // still holds one
    }
    dlr_clear_unmatched(cc);
    if (cc_unregister_instance(cc) && c && c->protocol != PROTOCOL_YOQ) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, 0, 0,
                                    remoteip.empty() ? nullptr : remoteip.c_str(), nullptr,
                                    remoteport.empty() ? nullptr : remoteport.c_str(), nullptr);
        // Why the session ended and what of its traffic went back to the queue.
        const char *why = __atomic_load_n(&cc->endreason, __ATOMIC_ACQUIRE);
        std::string reason = why ? why : "closed";
        reason += ", " + std::to_string(handed) + (handed == 1 ? " entry" : " entries") +
                  " in flight back to the queue";
        log_event(cc, XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, LOGDATA_FLAG_OK, 0, reason.c_str());
    }
    __atomic_store_n(&cc->endreason, nullptr, __ATOMIC_RELEASE);
    if (cc->domaininfo) {
        dns_domainrelease(cc->domaininfo);
        cc->domaininfo = nullptr;
    }
    if (c && refresh_sleep > 0 &&
        (c->type == CONNECTOR_TYPE_INCOMING ||
         connector_option_getint(c, QRP_KEY_TCPSOURCEPORT, 0) > 0)) {
        // A fixed local port cannot be bound again while the old socket lingers.
        CCLOG(cc, XLOG_DEBUG,
              "%s: %s delaying new connections %d seconds, waiting for sockets to close\n",
              __func__, nameno(cc), refresh_sleep);
        struct timeval until;
        get_timing_tv(&until);
        until.tv_sec += refresh_sleep;
        mutex_guard_t g(c->reroutelock);
        c->holduntil = until;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s done\n", __func__, nameno(cc));
}

void connector_gentleclose(connectorchild_t *cc) {
    if (!cc) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter readerstate %d\n", __func__, nameno(cc),
          cc_getreaderstate(cc));
    // A reader that never started (state NULL) has nothing to finish.
    thread_state_t readerstate = cc_getreaderstate(cc);
    if (readerstate != ZOTTHREADSTATE_DEAD && readerstate != ZOTTHREADSTATE_NULL) {
        cc_setflags(cc, CC_FLAG_ABORT);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s before pause-loop\n", __func__, nameno(cc));
        time_t start = get_timing_secs(nullptr);
        while (!cc_isidle(cc) && get_timing_secs(nullptr) - start < 10) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s state %d readerstate %d flags 0x%02x\n", __func__,
                  nameno(cc), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
            if (cc_getreaderstate(cc) == ZOTTHREADSTATE_DEAD) break;
            connector_checkrefresh(cc, 0);
            usleep(250 * 1000);
        }
        cc_closereader(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s reader joined\n", __func__, nameno(cc));
    }
    connector_disconnect(cc);
}

}  // extern "C"
