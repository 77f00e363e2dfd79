// The questions a session turn asks, and the send step: must an outgoing instance connect
// now, is a keep-alive or a poll due, has the session been idle too long or lost too many
// requests, is the instance in its failure pause; then taking the next due entry within the
// window (unless the connector is on hold), writing what is pending, and the route workers
// of connectors whose plugins route.
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <mutex>

#include "connectors/connector-complete.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector-send.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connector-account.h"
#include "connectors/connector-logline.h"
#include "connectors/connectorqueue.h"
#include "connectors/csm.h"
#include "connectors/merge.h"
#include "connectors/proxy.h"
#include "connectors/routelog.h"
#include "connectors/throttle.h"
#include "foundation/domain.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"

namespace {

bool bound(thread_state_t s) {
    return s == ZOTTHREADSTATE_BOUND;
}

bool up(thread_state_t s) {
    return connector_state_bound_or_connected(s) != 0;
}

int persistent_limit(connector_t *c) {
    return c->persistent_instances > 0 ? c->persistent_instances : c->instances;
}

bool hold_ahead(connector_t *c, struct timeval *left) {
    struct timeval now;
    get_timing_tv(&now);
    mutex_guard_t g(c->reroutelock);
    if (timercmp(&c->holduntil, &now, <=)) return false;
    if (left) timersub(&c->holduntil, &now, left);
    return true;
}

// Entries one turn may send at most: more than the largest adaptive window.
constexpr int kEntriesPerTurn = 100;

// Whether the session is ending by an unbind: the peer's, after which it closes once its unbind
// is answered, or our own, after which the peer reads nothing more. A request written now
// would go unanswered, and its entry go out again after RETRYTIME although the peer may have
// taken it.
bool peer_unbinding(connectorchild_t *cc) {
    return cc_session_ending(cc) != 0;
}

// Whether a close was asked for that lets the session end once its answers are in (a stop,
// a refresh, an expired request): nothing more is written on it.
bool draining(connectorchild_t *cc) {
    return (cc_getflags(cc) & CC_FLAG_BOUNCE) != 0;
}

// Whether the answer to the peer's login is still to be written. The reader marks the session
// bound as soon as it takes the login, for the frames that follow it, while the answer may
// wait for the end of the read; a request written meanwhile would reach a peer that does not
// yet count itself bound (an SMPP client that reads it as its bind_resp leaves it unanswered).
bool login_answer_owed(connectorchild_t *cc) {
    return __atomic_load_n(&cc->login_reply_owed, __ATOMIC_ACQUIRE) != 0;
}

// How many more requests may go out in this turn (0: none): the tests of the turn's first
// entry that can change meanwhile, with the window counted as it stands after the writes so
// far; *window_out gets the window's limit (0: none). A connector without a window, or a
// proxy master, sends one entry per turn as before.
int room_left(connectorthread_t *ct, int *window_out) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (ct->proxy_state >= 2 || (ct->connector_flags[0] & CONNECTOR_FLAG_MAILDOMAINS)) return 0;
    if (ct->opsmaxoutstanding <= 0 && ct->opsmaxpending <= 0) return 0;
    if (peer_unbinding(cc) || login_answer_owed(cc)) return 0;
    int used = ct->pending_messages + ct->opssent;
    if (ct->opsmaxpending > 0 && used >= ct->opsmaxpending) return 0;
    if ((connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD) || hold_ahead(c, nullptr))
        return 0;
    if (cc_sending_held(cc, nullptr)) return 0;
    // The instance's state, flags and adaptive window in one look.
    int window = ct->opsmaxoutstanding;
    {
        mutex_guard_t g(cc->threadlock);
        if (!bound(cc->threadstate)) return 0;
        if (cc->flags & (CC_FLAG_ABORT | CC_FLAG_BOUNCE | CC_FLAG_TERMINATE)) return 0;
        if (cc->wsinfo) window = cc->wsinfo->ws;
    }
    int room = ct->opsmaxpending > 0 ? ct->opsmaxpending - used : kEntriesPerTurn;
    if (window > 0) room = std::min(room, window - used);
    if (window_out) *window_out = window > 0 ? window : 0;
    return std::max(room, 0);
}

// The window alone, as the requests written since room_left looked leave it.
bool window_fits(const connectorthread_t *ct, int window) {
    int used = ct->pending_messages + ct->opssent;
    if (ct->opsmaxpending > 0 && used >= ct->opsmaxpending) return false;
    return window <= 0 || used < window;
}

// Whether the writer has something it can write at once: replies, requests waiting that the
// window has room for, or (after a full window stopped the fetch) room for a new entry.
// Asked under the instance's condition lock: readers signal under it when they queue a reply
// or a response frees the window, so a signal that came before the sleep is not missed.
bool writer_has_work(connectorthread_t *ct, bool windowfull) {
    connectorchild_t *cc = ct->cc;
    int replies;
    {
        mutex_guard_t g(cc->pending_replies_lock);
        replies = pbuf_size(cc->pending_replies);
    }
    if (replies > 0) return true;
    if (peer_unbinding(cc) || draining(cc)) return false;
    int waiting = cc_waiting_requests(cc), outstanding = cc_outstanding_requests(cc);
    if (waiting > 0 && (ct->opsmaxoutstanding <= 0 || outstanding < ct->opsmaxoutstanding))
        return true;
    return windowfull && ct->opsmaxpending > 0 && waiting + outstanding < ct->opsmaxpending;
}

// Fetches the next due entry or sleeps until one is due or the instance is woken. What the
// turn has collected is written first: nothing waits behind the sleep.
QE *fetch_or_wait(connectorthread_t *ct, bool cansend, bool windowfull, domaininfo_t **domain) {
    ct_batch_flush(ct);
    int flags = cansend ? QE_MATCH_WAIT : QE_MATCH_NO_FETCH | QE_MATCH_WAIT;
    zotcond_guard_t g(ct->cc->cond);
    if (writer_has_work(ct, windowfull)) flags &= ~QE_MATCH_WAIT;
    return ct_getqeorwait_locked(ct, flags, domain);
}

// Route workers alive per connector: the last one to end routes what is left.
std::mutex workers_mutex;
std::map<connector_t *, int> workers;

void route_one(connectorchild_t *cc, QE *qe) {
    CLOG(cc, XLOG_DEBUG2, "%s: %s Routing %s\n", __func__, ccname(cc), qe_id_s(qe));
    connector_plugin(cc, 6, qe, nullptr);
    connector_doroute_unrouted(cc, qe, qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) == 5 ? 5 : 1);
}

// The peer's address, read under the instance's userlock.
std::string remote_of(connectorchild_t *cc) {
    mutex_guard_t g(cc->userlock);
    return cc->remoteip ? cc->remoteip : "";
}

}  // namespace

extern "C" {

/* ---- connect, keep-alive, poll and disconnect decisions ---- */

int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domain) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    if (qep) *qep = nullptr;
    if (hold_ahead(c, nullptr)) return 0;
    if (cc->instance < persistent_limit(c) && (ct->connector_flags[0] & CONNECTOR_FLAG_STATIC))
        return 1;
    if (c->mode == BINDTYPE_RX) return 0;
    QE *qe = ct_getqeorwait(ct, 0, domain);
    if (qe) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", __func__, ccname(cc), qe_id_s(qe),
             static_cast<void *>(qe));
        if (qep) *qep = qe;
        return 1;
    }
    ct_update2(ct, CT_UPDATE_COUNTS);
    if (ct->pending_messages + ct->opssent > 0 || ct->pending_replies > 0) return 1;
    return check_pollreceive(ct, 1, nullptr);
}

int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain) {
    connectorchild_t *cc = ct->cc;
    if (!(ct->connector_flags[0] & CONNECTOR_FLAG_MAILDOMAINS)) return 0;
    if (domain && domain != cc->domaininfo) {
        CLOG(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", __func__, ccname(cc),
             domain->domainname ? domain->domainname : "");
        if (up(cc_getstate(cc))) {
            connector_logout_outgoing(ct);
            connector_gentleclose(cc);
        }
        cc->domaininfo = domain;
        return 0;
    }
    if (cc->domaininfo) return 0;
    QE *qe = cc_swap_qe(cc, nullptr);
    if (qe)
        connector_retry_or_terminate(cc, qe, QRP_SMSCOP_BEFORESEND, CONNECTOR_EVENT_SEND, 0, 501,
                                     "Domain Missing");
    return -1;
}

int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->type != CONNECTOR_TYPE_OUTGOING) return 0;
    if (!isidle || (ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE)) return 0;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    if (dobreak) *dobreak = 0;
    connector_clearcurrent(cc, nullptr);
    if ((cc_getflags(cc) & CC_FLAG_ABORT) ||
        (cc_getproxyflags(cc) & (PROXY_FLAG_LOGOUT_SENT | PROXY_FLAG_CLOSING))) {
        {
            mutex_guard_t g(cc->threadlock);
            __atomic_store_n(&cc->proxy_state, 0, __ATOMIC_RELEASE);
        }
        if (dobreak) *dobreak = 1;
        CLOG(cc, XLOG_DEBUG2, "%s: %s we should disconnect\n", __func__, ccname(cc));
        return 1;
    }
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    if (cc_getproxystate(cc) == 0 && !connector_should_connect_now(ct, &qe, &domain)) {
        struct timeval next = {ct->next, 0};
        // The wait releases the instance's lock while it sleeps, so it must hold it first.
        zotcond_lock(cc->cond);
        connector_waitfornext(cc, &ct->now.realtime, &next);
        zotcond_unlock(cc->cond);
        return 1;
    }
    if (qe) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s set cc->qe to %p with id `%s' and flags %d\n", __func__,
             ccname(cc), static_cast<void *>(qe), qe_id_s(qe), qe->flags);
        cc_swap_qe(cc, qe);
    }
    CLOG(cc, XLOG_DEBUG2,
         "%s: %s about to connect proxy state %d proxy flags 0x%02x qe `%s' at %p with qe->flags "
         "0x%02x msgtype %d pending messages %d pending replies %d\n",
         __func__, ccname(cc), cc_getproxystate(cc), 0, qe ? qe_id_s(qe) : "",
         static_cast<void *>(qe), qe ? qe->flags : 0,
         qe ? static_cast<int>(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0)) : 0, ct->pending_messages,
         ct->pending_replies);
    if (connector_usedomain(ct, domain) == 0) connector_connect_ct(ct);
    return 1;
}

void ct_keepalive(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (!bound(ct->state) || (ct->cc_flags & CC_FLAG_ABORT) || ct_is_terminating(ct)) return;
    if (peer_unbinding(cc) || draining(cc)) return;
    if (!c->func_keepalive || c->keepalive <= 0) return;
    if (cc->instance >= persistent_limit(c)) return;
    time_t now = get_timing_secs(nullptr);
    if (now < cc->lastop + c->keepalive) return;
    c->func_keepalive(ct);
    cc->lastop = now;
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (!c->func_pollreceive || c->pollreceive <= 0) return 0;
    time_t now = get_timing_secs(nullptr);
    if (now < cc->lastpollreceive + c->pollreceive) return 0;
    if (checkonly) return 1;
    if (!bound(cc_getstate(cc)) || peer_unbinding(cc) || draining(cc)) return 0;
    c->func_pollreceive(ct, arg);
    cc->lastpollreceive = now;
    return 1;
}

int connector_timedout(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int flags = cc_getflags(cc);
    if (flags & CC_FLAG_ABORT) {
        CLOG(cc, XLOG_DEBUG, "%s: %s abort\n", __func__, ccname(cc));
        return 1;
    }
    if (flags & CC_FLAG_BOUNCE) {
        cc_note_end(cc, "close asked");
        return 1;
    }
    if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) {
        cc_note_end(cc, "forced close");
        return 1;
    }
    time_t now = get_timing_secs(nullptr);
    time_t loginby = __atomic_load_n(&cc->loginby, __ATOMIC_ACQUIRE);
    if (loginby > 0 && now >= loginby) {
        // A connection that never logs in holds an instance that real clients wait for.
        CLOG(cc, XLOG_WARNING, "%s: %s no login within %d seconds from %s, closing\n", __func__,
             ccname(cc), c->logintimeout, remote_of(cc).c_str());
        cc_note_end(cc, "no login within LOGINTIMEOUT");
        cc_login_seen(cc);
        return 1;
    }
    if (c->idletimeout > 0 && now >= cc->lastop + c->idletimeout) {
        CLOG(cc, XLOG_DEBUG, "%s: %s timed out with idletimeout %d, has been %ld seconds\n",
             __func__, ccname(cc), c->idletimeout, static_cast<long>(now - cc->lastop));
        cc_note_end(cc, "idle timeout");
        return 1;
    }
    mutex_guard_t g(cc->userlock);
    if (cc->au) {
        mutex_guard_t ga(cc->au->lock);
        if (cc->au->idletimeout > 0 && now >= cc->lastop + cc->au->idletimeout) {
            CLOG(cc, XLOG_DEBUG, "%s: %s user `%s' timed out\n", __func__, ccname(cc),
                 cc->au->user ? cc->au->user : "");
            cc_note_end(cc, "idle timeout");
            return 1;
        }
    }
    return 0;
}

// Seconds a session ended for an expired request waits at most for the answers still out
// before it unbinds: the SMSC gets nothing meanwhile while the queue grows.
constexpr int kExpiryDrainSeconds = 5;

// The requests a session that is ending waits for: those of entries still within their expiry.
// A keep-alive's answer changes nothing for an entry, and a request already past its expiry
// is retried anyway (on a session condemned for an unanswered keep-alive, waiting for each of
// its later keep-alives to expire in turn kept the SMSC without a request for most of
// OPSENTEXPIRES).
static int answers_worth_waiting(connectorchild_t *cc, time_t now) {
    mutex_guard_t g(cc->opssent_lock);
    int n = 0;
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *ops = static_cast<const opsent_t *>(pbuf_getat(cc->opssent, i));
        n += ops && ops->qepdu && ops->expires >= now;
    }
    return n;
}

int connector_should_disconnect(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int flags = cc_getflags(cc);
    if (flags & (CC_FLAG_REFRESH | CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) {
        CLOG(cc, XLOG_DEBUG2,
             "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n", __func__,
             ccname(cc), ct->state, ct->reader_state, flags);
        return 0;
    }
    if (!up(ct->state)) return 0;
    int waiting = 0;
    if (!draining(cc)) {
        mutex_guard_t g(cc->opssent_lock);
        waiting = pbuf_size(cc->opssent);
    } else if (cc->drain_until == 0 || get_timing_secs(nullptr) < cc->drain_until) {
        waiting = answers_worth_waiting(cc, ct->now.monotonic.tv_sec);
    }
    // Requests still waiting to be written are not written once a close is asked for: the
    // close gives their entries back to the queue as never tried.
    if (!draining(cc)) {
        mutex_guard_t g(cc->pending_messages_lock);
        waiting += pbuf_size(cc->pending_messages);
    }
    {
        mutex_guard_t g(cc->pending_replies_lock);
        waiting += pbuf_size(cc->pending_replies);
    }
    if (waiting > 0) return 0;
    CLOG(cc, XLOG_DEBUG, "%s: %s state %d flags 0x%02x proxy state %d, proxy flags 0x%02x\n",
         __func__, ccname(cc), ct->state, flags, ct->proxy_state, cc_getproxyflags(cc));
    return (cc_getproxyflags(cc) & PROXY_FLAG_CLOSING) || connector_timedout(ct);
}

int connector_logout_outgoing(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int pflags = cc_getproxyflags(cc);
    if (c->type != CONNECTOR_TYPE_OUTGOING || !bound(cc_getstate(cc)) ||
        (pflags & PROXY_FLAG_LOGOUT_SENT))
        return 0;
    // One logout per session: when its answer does not come, the session is closed.
    if (__atomic_load_n(&cc->logoutsent, __ATOMIC_ACQUIRE)) return 0;
    CLOG(cc, XLOG_DEBUG, "%s: %s logout\n", __func__, ccname(cc));
    if (!c->func_logout) {
        cc_setstate(cc, ZOTTHREADSTATE_CONNECTED);
        return 0;
    }
    // From here the session takes no entry and writes no request but the logout: the peer
    // reads nothing after it, and an entry written behind it would go out again after
    // RETRYTIME although the peer may have taken it. An entry handed to the driver meanwhile
    // waits unwritten, and the close gives it back to its queue untried.
    __atomic_store_n(&cc->logoutsent, 1, __ATOMIC_RELEASE);
    // A raw partner's unbind is the client's own, relayed; none is made up here.
    int rc = (pflags & PROXY_FLAG_RAW) && cc_getproxystate(cc) != 0 ? 0 : c->func_logout(ct);
    CLOG(cc, XLOG_DEBUG,
         "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n", __func__,
         ccname(cc), rc, cc_getproxystate(cc), 0);
    if (cc_getproxystate(cc) != 0)
        cc_setproxyflag(cc, PROXY_FLAG_LOGOUT_SENT);
    else if (rc == -2)
        cc_setidle(cc);
    else
        cc_clearflags(cc, CC_FLAG_ABORT);
    return 1;
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (dobreak) *dobreak = 0;
    if (!connector_should_disconnect(ct)) return 0;
    if (connector_logout_outgoing(ct)) return 1;
    CLOG(cc, XLOG_DEBUG, "%s: %s disconnecting, idle timeout %d\n", __func__, ccname(cc),
         c->idletimeout);
    if (c->type == CONNECTOR_TYPE_INCOMING && up(cc_getstate(cc))) {
        // A running reader ends the session itself once what it has taken in is answered
        // (DROP), while this thread goes on writing the answers: stopped from here, a reader
        // in the middle of a request would still route it, and its answer be dropped with the
        // session, so that the client, never answered, sends it again.
        thread_state_t rs = cc_getreaderstate(cc);
        if (!cc->csm && rs != ZOTTHREADSTATE_DEAD && rs != ZOTTHREADSTATE_NULL &&
            !(cc_getflags(cc) & CC_FLAG_ABORT)) {
            if (!(cc_getflags(cc) & CC_FLAG_DROP)) cc_setflags(cc, CC_FLAG_DROP);
            return 0;
        }
        cc_setreaderstate(cc, ZOTTHREADSTATE_IDLE);
        if (dobreak) *dobreak = 1;
        return 1;
    }
    if (c->type == CONNECTOR_TYPE_OUTGOING || c->conntype == CONNECTOR_CONNTYPE_TCP) {
        // A close asked for (a refresh or stop closing every session, a bounce) is no failed
        // connect, whether or not the session had read anything yet.
        bool asked = cc_close_asked(cc);
        int aborted = cc_clearflags(cc, CC_FLAG_ABORT) & CC_FLAG_ABORT;
        int notread = cc_getflags(cc) & CC_FLAG_NOTREAD;
        // A proxy partner whose client left before it bound has read nothing, yet its
        // connection did not fail: holding the connector for the retry time would leave the
        // next client's bind unanswered.
        bool released = cc_getproxystate(cc) != 0 || (cc_getproxyflags(cc) & PROXY_FLAG_CLOSING);
        connector_gentleclose(cc);
        if (!aborted && !asked && notread && !released) {
            CLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", __func__, ccname(cc),
                 cc->failedconnects);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
        }
    } else {
        cc_setidle(cc);
    }
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    cc->drain_until = 0;
    if ((cc_getproxyflags(cc) & PROXY_FLAG_CLOSING) && dobreak) *dobreak = 1;
    return 1;
}

int connector_checktimeout(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (!up(cc_getstate(cc)) || !connector_timedout(ct)) return 0;
    CLOG(cc, XLOG_DEBUG, "%s: %s idle timeout\n", __func__, ccname(cc));
    if (cc->connector->func_logout) cc->connector->func_logout(ct);
    connector_disconnect(cc);
    return 1;
}

int connector_handle_expired(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    const char *what = nullptr;
    int n = connector_ccops_expired_why(ct, &what);
    if (n <= 0) return 0;
    if (cc_getproxystate(cc) != 0) return 0;
    bool closeit;
    if (c->opsmaxexpired <= 0) {
        closeit = true;
    } else {
        cc->nexpired += n;
        closeit = cc->nexpired >= c->opsmaxexpired;
    }
    if (ct->connector_flags[2] & CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE) closeit = false;
    if (closeit) {
        cc_note_end(cc, what);
        bool logout = what && strcmp(what, CC_END_LOGOUT_EXPIRED) == 0;
        if (!logout) cc_periodic_expired(cc);
        // A bound session ends as a stop ends it: nothing more is written, the answers to the
        // requests already written are read (each within its own OPSENTEXPIRES), and then it
        // logs out (when its protocol has a logout). Closed at once, it lost the answers
        // already on their way, and their entries, taken by the peer, went out again. A
        // session whose logout went unanswered is closed at once.
        int outstanding = cc_outstanding_requests(cc);
        if (!logout && c->type == CONNECTOR_TYPE_OUTGOING && bound(cc_getstate(cc)) &&
            !peer_unbinding(cc) && !(cc_getflags(cc) & (CC_FLAG_ABORT | CC_FLAG_TERMINATE))) {
            CLOG(cc, XLOG_INFO,
                 "%s: %s %s: ending the session after the answers to %d requests written\n",
                 __func__, ccname(cc), what ? what : "request expired", outstanding);
            if (!draining(cc)) cc->drain_until = get_timing_secs(nullptr) + kExpiryDrainSeconds;
            cc_bounce(cc);
        } else {
            connector_gentleclose(cc);
        }
    }
    if ((cc_getflags(cc) & CC_FLAG_NOTREAD) && !cc_close_asked(cc)) {
        CLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", __func__, ccname(cc),
             cc->failedconnects);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
    }
    return 1;
}

int connector_maxfailsleep(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (cc_getstate(cc) != ZOTTHREADSTATE_ERROR) return 0;
    time_t now = get_timing_secs(nullptr);
    CLOG(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n", __func__,
         ccname(cc), static_cast<long>(cc->maxfailedtime), static_cast<long>(now),
         static_cast<long>(cc->maxfailedtime - now));
    if (now < cc->maxfailedtime) {
        xpause(1000);
        return 1;
    }
    cc_clear_error(cc);
    cc_setstate(cc, ZOTTHREADSTATE_IDLE);
    return 0;
}

/* ---- sending the next entry ---- */

int ct_send_qe(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    int event = CONNECTOR_EVENT_SEND;
    vbuf_t errortext;
    vbuf_init0(&errortext);
    int rc = connector_send(ct, qe, &event, &errortext);
    if (rc < 0) {
        // Refused unwritten by a session that has ended: the entry went back to its queue
        // as it was.
        rc = 0;
    } else if (rc != 0) {
        connector_retry_or_terminate(cc, qe, QRP_SMSCOP_BEFORESEND, event, 0, rc,
                                     errortext.len > 0 ? errortext.ptr : nullptr);
    } else {
        mutex_guard_t g(cc->pending_messages_lock);
        int n = pbuf_size(cc->pending_messages);
        CLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", __func__, ccname(cc),
             ct->pending_messages, n);
        ct->pending_messages = n;
        cc->nopssentsession++;
    }
    vbuf_freeptr(&errortext);
    return rc;
}

namespace {

// Entries taken from behind a backlog have gone cold. The split first reads an entry's options,
// each a block of its own reached through the entry's array of them, and then looks for the
// entry's report record where it was filed: a wait for memory at each step, entry after entry.
// The turn asks for those a few entries ahead of the one it makes, a step at a time, since a
// pointer must be in the cache before what it points to can be asked for: the entry's holder,
// then its array of options and the record's filing, then the options. Only the entry and its
// array are read for it, which the turn owns once the entry is taken.
class entry_prefetch {
   public:
    entry_prefetch(QE *const *entries, int n) : entries_(entries), n_(n) {
        for (int i = 0; i < n; i++) {
            __builtin_prefetch(&entries[i]->oh);
            __builtin_prefetch(&entries[i]->dlr_ref);
        }
        for (int i = 0; i < std::min(n, kArrayAhead); i++) ask_array(i);
        for (int i = 0; i < std::min(n, kOptionsAhead); i++) ask_options(i);
    }

    // Before entry i is made: the steps of the entries ahead of it.
    void before(int i) {
        if (i + kArrayAhead < n_) ask_array(i + kArrayAhead);
        if (i + kOptionsAhead < n_) ask_options(i + kOptionsAhead);
    }

   private:
    static constexpr int kArrayAhead = 4, kOptionsAhead = 2;

    void ask_array(int i) {
        const pbuf_t &a = entries_[i]->oh.options;
        const char *p = reinterpret_cast<const char *>(a.ptr);
        for (int off = 0; p && off < a.used * int(sizeof(void *)); off += 64)
            __builtin_prefetch(p + off);
        dlr_prefetch_filing(entries_[i]);
    }

    void ask_options(int i) {
        const pbuf_t &a = entries_[i]->oh.options;
        for (int k = 0; k < a.used; k++) {
            const char *o = static_cast<const char *>(a.ptr[k]);
            if (!o) continue;
            __builtin_prefetch(o);
            __builtin_prefetch(o + sizeof(qrp_option_t) - 1);
        }
    }

    QE *const *entries_;
    int n_;
};

}  // namespace

int connector_queue_message(connectorthread_t *ct, int *docontinue) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (docontinue) *docontinue = 0;
    bool cansend = true, windowfull = false;
    if (ct->cc_flags & CC_FLAG_BOUNCE) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is bouncing.\n", __func__,
             ccname(cc));
        cansend = false;
    } else if (cc_getflags(cc) & CC_FLAG_DROP) {
        // The session ends once its answers are out (asked in this very turn, maybe): a
        // request written now would be answered to a reader that no longer reads.
        CLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, the session is closing.\n", __func__,
             ccname(cc));
        cansend = false;
    } else if (ct->connector_flags[1] & CONNECTOR_FLAG2_FORCED_CLOSE) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is forced closed.\n",
             __func__, ccname(cc));
        cansend = false;
    }
    if (cansend && ct->opsmaxpending > 0 &&
        ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n", __func__,
             ccname(cc), ct->pending_messages, ct->opssent, ct->opsmaxpending);
        cansend = false;
        windowfull = true;
    }
    ct_update2(ct, CT_UPDATE_STATES);
    CLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d flags 0x%02x bound? %s bind type %d\n", __func__,
         ccname(cc), ct->proxy_state, 0, bound(ct->state) ? "yes" : "no", ct->bindtype);
    bool master = ct->proxy_state >= 2;
    if (!master && !bound(ct->state)) cansend = false;
    // A relayed bind not yet answered: what follows it waits for the partner's bind response.
    if (master && cansend && (cc_getproxyflags(cc) & PROXY_FLAG_LOGIN_SENT)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s waiting for login reply, not sending anything more now\n",
             __func__, ccname(cc));
        cansend = false;
    }
    if (!master) {
        bool held = (ct->connector_flags[0] & CONNECTOR_FLAG_HOLD) != 0;
        if ((ct->bindtype == BINDTYPE_RX && c->type == CONNECTOR_TYPE_OUTGOING) ||
            (ct->bindtype == BINDTYPE_TX && c->type == CONNECTOR_TYPE_INCOMING) || held) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s return %d at %d bindtype %d hold %d\n", __func__,
                 ccname(cc), 0, __LINE__, ct->bindtype, held);
            cansend = false;
        }
    }
    if (cansend && peer_unbinding(cc)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, the session is unbinding.\n",
             __func__, ccname(cc));
        cansend = false;
    }
    if (cansend && login_answer_owed(cc)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s Not sending before the login is answered.\n", __func__,
             ccname(cc));
        cansend = false;
    }
    QE *qe = cansend ? cc_swap_qe(cc, nullptr) : nullptr;
    domaininfo_t *domain = nullptr;
    if (!qe) {
        struct timeval left;
        if (cansend && hold_ahead(c, &left)) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", __func__,
                 ccname(cc), static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
            cansend = false;
        }
        // The SMSC asked the session to slow down: the entries wait in the queue, where the
        // other sessions may take them, not as refused requests in the window.
        if (cansend && cc_sending_held(cc, &left)) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s Session on hold for %ld.%06ld more seconds\n", __func__,
                 ccname(cc), static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
            cansend = false;
        }
        qe = fetch_or_wait(ct, cansend, windowfull, &domain);
    }
    if (!qe) return 0;
    if (connector_usedomain(ct, domain) != 0) {
        if (docontinue) *docontinue = 1;
        return 0;
    }
    ct_send_qe(ct, qe);
    // While the turn collects its writes, the further entries that are due and fit the window
    // go out with this one, taken from the queue as many at a time as the window has room for.
    int sent = 1, window = 0, room;
    QE *more[kEntriesPerTurn];
    while (sent < kEntriesPerTurn && ct_batch_open(ct) && (room = room_left(ct, &window)) > 0) {
        int n = ct_getready(ct, more, std::min(room, kEntriesPerTurn - sent));
        if (n < 0) {
            QE *next = ct_getqeorwait(ct, 0, nullptr);
            if (!next) break;
            ct_send_qe(ct, next);
            sent++;
            continue;
        }
        if (n == 0) break;
        int i = 0;
        entry_prefetch cold(more, n);
        // An entry of several parts takes more of the window than one: what no longer fits
        // goes back.
        for (; i < n && (i == 0 || (ct_batch_open(ct) && window_fits(ct, window))); i++, sent++) {
            cold.before(i);
            ct_send_qe(ct, more[i]);
        }
        for (; i < n; i++) connector_putback(cc, more[i]);
    }
    return 1;
}

int connector_send_all_messages(connectorthread_t *ct, int *do_break) {
    connectorchild_t *cc = ct->cc;
    if (do_break) *do_break = 0;
    int sent;
    {
        mutex_guard_t g(cc->opssent_lock);
        sent = pbuf_size(cc->opssent);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s enter sent %d window size %d\n", __func__, ccname(cc), sent,
         ct->opsmaxoutstanding);
    int room = ct->opsmaxoutstanding > 0 ? ct->opsmaxoutstanding - sent : -1;
    if (ct->opsmaxoutstanding > 0 && room <= 0) return -1;
    // Requests still waiting for room stay unwritten: the session's close gives their entries
    // back to the queue at once, as never tried.
    if (peer_unbinding(cc) || draining(cc)) return 0;
    int closeit = 0, activity = 0;
    {
        mutex_guard_t g(cc->pending_messages_lock);
        if (pbuf_size(cc->pending_messages) > 0)
            connector_send_pendings(ct, cc->pending_messages, &closeit, &activity, room);
        ct->pending_messages = pbuf_size(cc->pending_messages);
    }
    if (closeit && do_break) *do_break = 1;
    return activity;
}

int connector_hold(connectorchild_t *cc, connector_t *connector, int hold) {
    connector_t *c = connector ? connector : (cc ? cc->connector : nullptr);
    if (!c) return 0;
    connectorchild_t *logcc = cc ? cc : c->dummychild;
    bool released = false;
    {
        mutex_guard_t g(c->flaglock);
        if (hold && !(c->flags & CONNECTOR_FLAG_HOLD)) {
            __atomic_fetch_or(&c->flags, CONNECTOR_FLAG_HOLD, __ATOMIC_RELEASE);
            CLOG(logcc, XLOG_DEBUG2, "%s: %s now on hold: %s\n", __func__, ccname(logcc), c->name);
        } else if (!hold && (c->flags & CONNECTOR_FLAG_HOLD)) {
            __atomic_fetch_and(&c->flags, ~CONNECTOR_FLAG_HOLD, __ATOMIC_RELEASE);
            CLOG(logcc, XLOG_DEBUG2, "%s: %s no longer on hold: %s\n", __func__, ccname(logcc),
                 c->name);
            released = true;
        }
    }
    if (released) connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    return 0;
}

/* ---- route workers ---- */

int connector_routeworker(void *ptr, zotthread_t *) {
    auto *cc = static_cast<connectorchild_t *>(ptr);
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s Enter\n", __func__, ccname(cc));
    {
        std::lock_guard<std::mutex> lk(workers_mutex);
        workers[c]++;
    }
    mutex_lock(startlock);
    mutex_unlock(startlock);
    while (!(cc_getflags(cc) & CC_FLAG_TERMINATE)) {
        // Each turn inside the gate that a refresh closes while it re-reads the connectors
        // (their flag words too); closed, it is tried again after a look at the instance's
        // flags (an ending instance waits for its worker).
        if (!connector_gate_enter(100)) continue;
        bool removed = (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
        auto *qe = removed ? nullptr : static_cast<QE *>(list_timed_extractfirst(c->unrouted, 100));
        if (qe) route_one(cc, qe);
        connector_gate_leave();
        if (removed) break;
    }
    bool last;
    {
        std::lock_guard<std::mutex> lk(workers_mutex);
        last = --workers[c] == 0;
        if (last) workers.erase(c);
    }
    // The last worker to go routes what is still waiting: nobody else would.
    if (last) {
        while (auto *qe = static_cast<QE *>(list_extractfirst(c->unrouted))) route_one(cc, qe);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s Exit\n", __func__, ccname(cc));
    return 0;  // joined by its instance (instance_ended)
}

/* ---- pre-split, receive throttling, the ROUTE connector ---- */

int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest,
                                pbuf_t *list) {
    connector_t *c = cc->connector;
    if (!(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_PRE_SPLIT)) {
        pbuf_append(list, qe);
        return 0;
    }
    pbuf_t *pdus = pbuf_create(4, 4, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
    int rc = connector_split(cc, pdus, qe, nullptr);
    if (rc != 0) {
        pbuf_free(pdus);
        return rc;
    }
    int n = pbuf_size(pdus);
    CLOG(cc, XLOG_DEBUG2, "%s: %s qe needs %d pdus\n", __func__, ccname(cc), n);
    for (int i = 0; i < n; i++) {
        auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
        QE *part = qe;
        if (i < n - 1) {
            part = qe_duplicate(qe);
            connector_setformattedaddresses(cc, part, source, dest);
        }
        // Each part is a message of its own and gets its own id at intake.
        part->id_s[0] = 0;
        part->id_private = 0;
        qe_option_replace2(part, QRP_KEY_MESSAGE, pdu->msg.ptr, static_cast<int>(pdu->msg.len));
        qe_option_replaceint(part, QRP_KEY_CHARCODE, pdu->charcode);
        udh_free(part->udh);
        part->udh = pdu->udh;
        pdu->udh = nullptr;
        CLOG(cc, XLOG_DEBUG2, "%s: %s qe part %d gets %d bytes\n", __func__, ccname(cc), i + 1,
             static_cast<int>(pdu->msg.len));
        pbuf_append(list, part);
    }
    pbuf_free(pdus);
    return 0;
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                        int *event) {
    (void)event;
    int before = pbuf_size(list);
    int rc = connector_pre_split_to_pbuf(cc, qe, source, dest, list);
    if (rc != 0) return rc;
    int n = pbuf_size(list) - before;
    CLOG(cc, XLOG_DEBUG2, "%s: %s request became %d qe's\n", __func__, ccname(cc), n);
    return access_checkcredit_for_pdus(cc, n, nullptr);
}

int cc_throttle_in(connectorchild_t *cc, QE *qe, throttling_result_t *result) {
    connector_t *c = cc->connector;
    time_t now = xgetsecs2(__func__);
    int verdict = throttling_check(nullptr, qe, 1, now, result);
    if (verdict == THROTTLING_PASS && c->throttle_in)
        verdict = throttling_check_list(c->throttle_in, qe, 1, now, result);
    if (verdict == THROTTLING_PASS) {
        std::string name;
        if (const cc_account_view_t *v = cc_account_view_for(cc, qe)) {
            name = v->throttle_name;  // read when the entry was made, in this intake
        } else {
            mutex_guard_t g(cc->userlock);
            if (cc->au) {
                mutex_guard_t ga(cc->au->lock);
                if (cc->au->throttleName) name = cc->au->throttleName;
            }
        }
        if (!name.empty()) verdict = throttling_check(name.c_str(), qe, 1, now, result);
    }
    if (verdict != THROTTLING_PASS) return verdict;
    // The wait is cut short by a stop: the message is then refused rather than held past it.
    for (int i = 0; result && i < result->delay; i++) {
        if (connector_shouldterminate(cc)) return THROTTLING_REJECT;
        xpause(1000);
    }
    if (result && result->delay > 0 && connector_shouldterminate(cc)) return THROTTLING_REJECT;
    return THROTTLING_PASS;
}

void router_serve(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    mutex_lock(startlock);
    mutex_unlock(startlock);
    connectorthread_t *rt = connectorthread_create(cc, 0);
    bool busy = false;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_outgoing(rt, &dobreak, &docontinue);
        if (dobreak) break;
        if (docontinue) continue;
        QE *qe = ct_getqeorwait(rt, QE_MATCH_WAIT, nullptr);
        if (!qe) {
            if (busy) {
                busy = false;
                cc_setstate(cc, ZOTTHREADSTATE_IDLE);
                cc_unregister_instance(cc);
            }
            continue;
        }
        if (!busy) {
            busy = true;
            cc_setstate(cc, ZOTTHREADSTATE_BOUND);
            cc_register_instance(cc);
        }
        qe_option_delete(qe, QRP_KEY_ROUTE);
        // A refusing plugin has already handed the entry to the retry step.
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        connector_queue_delete(cc, qe);
        std::string id = qe_id_s(qe);
        qeid_t qid;
        qid.i = 0;
        qid.s[0] = 0;
        if (connector_handle_received(cc, qe, &qid, nullptr) != 0) {
            dlrinfo_t info;
            memset(&info, 0, sizeof info);
            info.status = QRP_STATUS_ORPHANED;
            info.bufferedstatus = -1;
            routelog_updatestatus(id.c_str(), &info);
        }
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    connectorthread_free(rt);
    cc_setstate(cc, ZOTTHREADSTATE_IDLE);
    if (busy) cc_unregister_instance(cc);
    CLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
}

}  // extern "C"
