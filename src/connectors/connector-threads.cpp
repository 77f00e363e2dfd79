// The threads of a connector's instances: starting them, one turn of an incoming instance
// (listening, then serving one accepted connection) and of an outgoing one (connect, send,
// disconnect), the session loop that SMSC-protocol sessions of both directions run, the
// accept step with its peer checks, and the reader thread that reads operations while the
// instance thread writes.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-lane.h"
#include "connectors/connector-log.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector-session.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connector-logline.h"
#include "connectors/connectorqueue.h"
#include "connectors/csm.h"
#include "connectors/proxy.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "services/access.h"
#include "services/ipaccess.h"
#include "services/qrp.h"
#include "stores/ldb.h"
#include "stores/routestatus.h"
#include "webmail/webmail.h"

namespace {

void destroy_child(void *p) {
    connectorchild_destroy(static_cast<connectorchild_t *>(p));
}

void fdinfo_text(const fdinfo_t *fd, vbuf_t *out) {
    vbuf_init(out);
    fdinfo_print(fd, out);
}

// Drops trailing empty slots: current_instances is one more than the highest occupied one.
void recount_instances_locked(connector_t *c) {
    int n = c->children ? pbuf_size(c->children) : 0;
    while (n > 0 && !pbuf_getat(c->children, n - 1)) n--;
    c->current_instances = n;
}

// The last act of an instance thread on its instance: the slot is freed and the connector's
// death row takes the instance over.
void instance_ended(connectorchild_t *cc, bool log_removed) {
    // Whoever frees the instance relies on its reader and its route worker having ended
    // before it comes here; the worker ends once it sees the instance terminated.
    cc_joinreader(cc);
    if (cc->routeentry) {
        cc_setflags(cc, CC_FLAG_TERMINATE);
        zotthread_join(cc->routeentry);
        cc->routeentry = nullptr;
    }
    if (cc_thread_ending(cc)) return;  // set aside by a shutdown that stopped waiting
    connector_t *c = cc->connector;
    cc_setstate(cc, ZOTTHREADSTATE_DEAD);
    mutex_guard_t g(c->childlock);
    bool slotted = false;
    for (int i = 0; c->children && i < pbuf_size(c->children); i++)
        if (pbuf_getat(c->children, i) == cc) {
            pbuf_putat(c->children, i, nullptr);
            slotted = true;
        }
    // Out of its slot already: a stop set it aside just now, and frees it from there.
    if (!slotted) return;
    if (log_removed) CLOG(cc, XLOG_DEBUG2, "%s: %s removed\n", __func__, ccname(cc));
    recount_instances_locked(c);
    if (!c->deathrow) c->deathrow = pbuf_create(4, 8, destroy_child);
    pbuf_append(c->deathrow, cc);
}

void wait_for_startup() {
    mutex_lock(startlock);
    mutex_unlock(startlock);
}

const char *url_host(connector_t *c) {
    if (!c->full_url || c->full_url->host.len == 0) return nullptr;
    return c->full_url->host.ptr;
}

const char *url_port(connector_t *c) {
    if (!c->full_url || c->full_url->port.len == 0) return nullptr;
    return c->full_url->port.ptr;
}

bool is_smsc_protocol(int protocol) {
    return protocol == PROTOCOL_UCP || protocol == PROTOCOL_CIMD2 || protocol == PROTOCOL_SMPP ||
           protocol == PROTOCOL_OIS;
}

bool session_up(thread_state_t s) {
    return connector_state_bound_or_connected(s) != 0;
}

// A modem connector's line: "/dev/" and the configured MODEM device.
void set_modem_line(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    if (!c->modem || !cc->FD) return;
    zot_free(cc->FD->line);
    std::string line = std::string("/dev/") + c->modem;
    cc->FD->line = xstrdup(line.c_str());
}

// The admin pages copy a busy instance's address under its userlock while the instance may be
// taking its next connection: the address changes under the same lock.
void free_remote(connectorchild_t *cc) {
    mutex_guard_t g(cc->userlock);
    zot_free(cc->remoteip);
    cc->remoteip = nullptr;
    zot_free(cc->remoteport);
    cc->remoteport = nullptr;
}

// Frames a reader takes from one read before it runs its turn's checks again.
constexpr int kFramesPerTurn = 64;

// Whether bytes of the connection are read but not yet taken: the next frame, or a part of it,
// is there without a system call.
bool input_buffered(connectorchild_t *cc) {
    FaxData *fd = cc->FD;
    return fd && fd->rinx < fd->n;
}

// Waits at most msecs for the reader to end by itself, which it does once it has read what
// the connection still holds and then met its end. Woken by the reader's last wake-up: counted
// as a sleeper before the look, so that the wake-up is either seen or signalled.
void await_reader_end(connectorchild_t *cc, int msecs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
    __atomic_add_fetch(&cc->sleepers, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
        zotcond_lock(cc->cond);
        bool ended = cc_getreaderstate(cc) == ZOTTHREADSTATE_DEAD;
        if (!ended && left > 0) zotcond_wait(cc->cond, int(std::min<int64_t>(left, 100)));
        zotcond_unlock(cc->cond);
        if (ended || left <= 0) break;
    }
    __atomic_sub_fetch(&cc->sleepers, 1, __ATOMIC_SEQ_CST);
}

// How long after the peer's unbind the reader still waits for what is owed on the session.
constexpr long kUnbindGraceMs = 2000;

// Whether the instance's states are still those of the reader's snapshot and no stop, drop,
// bounce or refresh has been asked for since. Each word is compared with the snapshot on its
// own, so no lock: a change that comes while they are looked at is found by the next turn's
// snapshot, as is one that comes just after a look under the lock.
bool turn_unchanged(connectorthread_t *ct) {
    constexpr int kAsked = CC_FLAG_BOUNCE | CC_FLAG_ABORT | CC_FLAG_DROP | CC_FLAG_REFRESH |
                           CC_FLAG_TERMINATE | CC_FLAG_REFRESH_READER | CC_FLAG_READER_PAUSED;
    connectorchild_t *cc = ct->cc;
    return cc_getstate(cc) == ct->state && cc_getreaderstate(cc) == ct->reader_state &&
           (cc_getflags(cc) & kAsked) == (ct->cc_flags & kAsked);
}

// A session state machine replaces the turn loops: it is stepped until it has ended.
void csm_loop(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    // The instance has no session yet; pairings look for idle instances.
    if (cc_getstate(cc) == ZOTTHREADSTATE_NULL) cc_setstate(cc, ZOTTHREADSTATE_IDLE);
    while (csm_run(cc->csm, ct)) {
    }
}

}  // namespace

extern "C" {

/* ---- starting threads ---- */

void connector_start_threads(void) {
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        CONNLOG(c, XLOG_DEBUG2, "%s: %s enter\n", __func__, c->name);
        if (!c->childlock) c->childlock = mutex_create();
        {
            mutex_guard_t g(c->childlock);
            if (!c->children)
                c->children = pbuf_create(c->instances > 0 ? c->instances : 1, 8, PBUF_NOFREE);
            if (!c->deathrow)
                c->deathrow = pbuf_create(c->instances > 0 ? c->instances : 1, 8, destroy_child);
        }
        // Threads of instances that a refresh ended before are joined before new ones start.
        connector_join_ended(c);
        if ((connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_BEFORE_ROUTE) &&
            !c->unrouted)
            c->unrouted = list_create(LISTTYPE_LL, nullptr, nullptr);
        int existing, current;
        {
            mutex_guard_t g(c->childlock);
            existing = pbuf_size(c->children);
            current = c->current_instances;
        }
        CONNLOG(c, XLOG_DEBUG2, "%s: %s Creating threads for %d children (%d exists)\n", __func__,
                c->name, c->instances - current, existing);
        int rc;
        if (c->type == CONNECTOR_TYPE_INCOMING) {
            rc = connector_register_incoming(c);
        } else if (c->type == CONNECTOR_TYPE_OUTGOING) {
            rc = connector_register_outgoing(c);
        } else {
            CONNLOG(c, XLOG_ERROR, "%s: %s Invalid type %d\n", __func__, c->name, c->type);
            continue;
        }
        if (rc != 0)
            CONNLOG(c, XLOG_ERROR, "%s: Connector %s could not be registered\n", __func__, c->name);
    }
}

void connector_join_ended(connector_t *c) {
    std::vector<zotthread_t *> entries;
    {
        mutex_guard_t g(c->childlock);
        for (int i = 0; c->deathrow && i < pbuf_size(c->deathrow); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->deathrow, i));
            if (!cc || !cc->threadentry) continue;
            entries.push_back(cc->threadentry);
            cc->threadentry = nullptr;
        }
    }
    // On death row the thread has passed its last use of the instance: the join is short.
    for (zotthread_t *e : entries) zotthread_join(e);
}

// Creates instances and their threads until the connector has INSTANCES of them.
static int start_instances(connector_t *c, zotthread_func_t body, const char *failtext) {
    for (;;) {
        {
            mutex_guard_t g(c->childlock);
            if (c->current_instances >= c->instances) break;
        }
        connectorchild_t *cc = connector_createchild(c);
        if (!cc) return -1;
        if (c->conntype == CONNECTOR_CONNTYPE_MODEM && c->type == CONNECTOR_TYPE_OUTGOING)
            set_modem_line(cc);
        if (connector_getflags(c, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_CSM)
            cc->csm = csm_create(cc->cond);
        // The route worker first: the instance thread joins it at its end.
        if ((connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_BEFORE_ROUTE) &&
            zotthread_create_joinable(connector_routeworker, cc, &cc->routeentry) != 0) {
            CONNLOG(c, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n", __func__,
                    c->name);
            return -1;
        }
        zotthread_t *entry = nullptr;
        if (zotthread_create_joinable(body, cc, &entry) != 0) {
            CONNLOG(c, XLOG_ERROR, failtext, "connector_register", c->name);
            return -1;
        }
        mutex_guard_t g(c->childlock);
        cc->threadentry = entry;
    }
    return 0;
}

int connector_register_incoming(connector_t *c) {
    if (!c) return -1;
    CONNLOG(c, XLOG_DEBUG, "%s: %s enter\n", __func__, c->name);
    if (c->type != CONNECTOR_TYPE_INCOMING) return -1;
    if (c->instances == 0) {
        fdinfo_clear(&c->fd);
        return 0;
    }
    if (c->conntype == CONNECTOR_CONNTYPE_TCP && !fdinfo_isopen(&c->fd)) {
        int rc = tcp_make_listener(url_host(c), url_port(c), &c->fd);
        if (rc != 0) {
            CONNLOG(c, XLOG_ERROR, "%s: %s tcp_make_listener returned %d\n", __func__, c->name, rc);
            return rc;
        }
    }
    if (start_instances(c, connector_work_incoming,
                        "%s: Could not create thread for connector %s, aborting\n") != 0)
        return -1;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_text(&c->fd, &fds);
    CONNLOG(c, XLOG_DEBUG, "%s: port=%s, fd=%s\n", __func__, c->address ? c->address : "",
            vbuf_notnull(&fds));
    vbuf_freeptr(&fds);
    return 0;
}

int connector_register_outgoing(connector_t *c) {
    if (!c) return -1;
    CONNLOG(c, XLOG_DEBUG, "%s: %s enter\n", __func__, c->name);
    if (start_instances(c, connector_work_outgoing, "%s: %s Could not create thread, aborting\n") !=
        0)
        return -1;
    return 0;
}

/* ---- incoming instances ---- */

int connector_work_incoming(void *ptr, zotthread_t *) {
    auto *cc = static_cast<connectorchild_t *>(ptr);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    connector_refresh_own(cc, 0);
    wait_for_startup();
    bool modem = cc->connector->conntype == CONNECTOR_CONNTYPE_MODEM;
    if (modem) {
        ct->flags = CT_FLAG_READER | CT_FLAG_WRITER;
        set_modem_line(cc);
        if (modem_open(cc) != 0) {
            cc_setflags(cc, CC_FLAG_TERMINATE);
            CLOG(cc, XLOG_DEBUG, "%s: %s could not open modem, terminating\n", __func__,
                 ccname(cc));
        }
    }
    ct_incoming_loop(ct);
    if (modem) modem_disconnect(cc, 0);
    connector_refresh_own(nullptr, 0);
    connectorthread_free(ct);
    CLOG(cc, XLOG_DEBUG,
         "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
         __func__, ccname(cc), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc),
         cc_getproxystate(cc), 0);
    instance_ended(cc, false);
    return 0;  // joined by the stop or once ended (threadentry)
}

int cc_lock_connector(connectorchild_t *cc) {
    cc_setflags(cc, CC_FLAG_WAITLOCK);
    mutex_lock(cc->connector->lock);
    int flags;
    {
        mutex_guard_t g(cc->threadlock);
        __atomic_fetch_and(&cc->flags, ~CC_FLAG_WAITLOCK, __ATOMIC_RELEASE);
        flags = cc->flags;
    }
    if (flags & CC_FLAG_REFRESH_WRITER) connector_checkrefresh(cc, 0);
    return (flags & CC_FLAG_TERMINATE) ? 0 : 1;
}

int connector_check(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    vbuf_t fds;
    vbuf_init0(&fds);
    fdinfo_text(&c->fd, &fds);
    CLOG(cc, XLOG_DEBUG, "%s: %s enter fd %s, state %d reader state %d flags 0x%02x\n", __func__,
         ccname(cc), vbuf_notnull(&fds), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    vbuf_freeptr(&fds);
    if ((cc_getflags(cc) & CC_FLAG_TERMINATE) ||
        (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
        return 0;
    connector_checkrefresh(cc, 0);
    if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) {
        cc_stage_clear(c);  // nobody serves them now
        CLOG(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", __func__, ccname(cc));
        xpause(1000);
        return 0;
    }
    int unlocked = 0;
    int rc = cc_poll(cc, 1000 + 10 * cc->instance, &unlocked);
    if (rc == 0) {
        protocol_server(cc);
        return 1;
    }
    return unlocked;
}

void ct_incoming_loop(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (cc->csm) {
        csm_loop(ct);
        return;
    }
    while (!connector_early_exit(cc, 1)) {
        {
            cc_accept_turn_t turn(cc);
            if (!turn.ok) continue;  // the next early-exit test ends the loop
            // connector_check says whether its poll let the lock go.
            turn.unlocked = connector_check(cc);
        }
        time_t mono = get_timing_secs(nullptr);
        qstats_check(cc->connector->qstats, mono);
        qstats_check(cc->qstats, mono);
    }
}

int connector_protocol_http_served(int protocol) {
    return protocol == PROTOCOL_HTTP || protocol == PROTOCOL_MM1 || protocol == PROTOCOL_EAIF ||
           protocol == PROTOCOL_MM7 || protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP;
}

void protocol_server(connectorchild_t *cc) {
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    connectorthread_t *ct = connectorthread_create(cc, 0);
    cc->lastop = get_timing_secs(nullptr);
    switch (cc->connector->protocol) {
        case PROTOCOL_QRP:
            qrp_server(ct);
            connector_disconnect(cc);
            break;
        case PROTOCOL_SMTP:
            smtp_server(ct);
            connector_disconnect(cc);
            break;
        default:
            if (connector_protocol_http_served(cc->connector->protocol)) {
                http_server(ct);
                connector_disconnect(cc);
            } else if (is_smsc_protocol(cc->connector->protocol)) {
                ct->flags |= CT_FLAG_WRITER;
                connector_sms_serve(ct);  // closes the session itself
            } else {
                connector_disconnect(cc);
            }
    }
    connector_reader_has_failed(ct);
    connectorthread_free(ct);
}

/* ---- outgoing instances ---- */

int connector_work_outgoing(void *ptr, zotthread_t *) {
    auto *cc = static_cast<connectorchild_t *>(ptr);
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_WRITER);
    connector_refresh_own(cc, 0);
    wait_for_startup();
    // A first second of rest, so that a refresh that restarts a connector does not redial at
    // once.
    for (int i = 0; i < 10 && !ct_is_terminating(ct); i++) xpause(100);
    CLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    ct_outgoing_loop(ct);
    connector_refresh_own(nullptr, 0);
    connectorthread_free(ct);
    instance_ended(cc, true);
    return 0;  // joined by the stop or once ended (threadentry)
}

void ct_outgoing_loop(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (cc->csm) {
        csm_loop(ct);
        return;
    }
    for (;;) {
        ct_update(ct);
        CLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d\n", __func__, ccname(cc), ct->state,
             ct->reader_state);
        cc->lastop = get_timing_secs(nullptr);
        if (ct_early_exit(ct, 1)) break;
        connector_sms_serve(ct);
        connector_disconnect(cc);
    }
}

/* ---- the session loop ---- */

void connector_sms_serve(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->delayfirstmessage > 0) {
        mutex_guard_t g(c->reroutelock);
        c->holduntil.tv_sec = cc->lastop + c->delayfirstmessage;
        c->holduntil.tv_usec = 0;
    }
    switch (c->protocol) {
        case PROTOCOL_HTTP:
            http_serve(ct);
            return;
        case PROTOCOL_SMTP:
            smtp_serve(ct);
            return;
        case PROTOCOL_GSM:
            gsm_serve(ct);
            return;
        case PROTOCOL_YOQ:
            yoq_serve(ct);
            return;
        case PROTOCOL_MM1:
        case PROTOCOL_EAIF:
        case PROTOCOL_MM7:
        case PROTOCOL_PAP:
        case PROTOCOL_CMGPAP:
            mms_serve(ct);
            return;
        case PROTOCOL_DLL:
            dll_serve(ct);
            return;
        case PROTOCOL_ROUTE:
            router_serve(ct);
            return;
        default:
            break;
    }
    if (!is_smsc_protocol(c->protocol)) return;

    time_t stats_at = 0;
    // A client of a proxy connector is served only together with a partner instance.
    bool paired = true;
    if (c->type == CONNECTOR_TYPE_INCOMING && c->proxy) {
        paired = connector_getproxyinstance(cc) != 0;
        if (paired) proxy_printslave(cc, __func__, "successfully connected to proxy instance");
    }
    while (paired) {
        ct_update(ct);
        if (ct_is_terminating(ct) || (ct->cc_flags & CC_FLAG_ABORT)) break;
        time_t alive = __atomic_load_n(&cc->reader_alive_at, __ATOMIC_RELAXED);
        if (alive > 0)
            CLOG(cc, XLOG_DEBUG2, "%s: %s reader alive %ld seconds ago, abortrequested=%d\n",
                 __func__, ccname(cc), static_cast<long>(ct->now.monotonic.tv_sec - alive),
                 (ct->cc_flags & CC_FLAG_ABORT) != 0);
        if (connector_reader_has_failed(ct)) continue;
        if (ct->now.monotonic.tv_sec != stats_at) {
            stats_at = ct->now.monotonic.tv_sec;
            qstats_check(c->qstats, stats_at);
            qstats_check(cc->qstats, stats_at);
        }
        ct_checkrefresh(ct, 0);
        connector_start_reader(ct);
        int idle = !session_up(ct->state);
        if (ct_early_exit(ct, idle)) break;
        if (idle && ct->reader_state != ZOTTHREADSTATE_DEAD) break;
        int dobreak = 0;
        if (connector_disconnect_if_needed(ct, &dobreak)) {
            if (dobreak) break;
            continue;
        }
        if (connector_handle_expired(ct) || connector_maxfailsleep(ct)) continue;
        if (idle && c->type == CONNECTOR_TYPE_OUTGOING && (cc_getflags(cc) & CC_FLAG_DRAIN)) {
            xpause(100);  // the stop's terminate request ends the loop
            continue;
        }
        if (connector_connect_if_needed(ct, idle, &dobreak)) {
            if (dobreak) break;
            continue;
        }
        // The turn's replies and requests leave together, in one write at its end.
        ct_batch_begin(ct);
        connector_send_replies(ct);
        int docontinue = 0;
        connector_queue_message(ct, &docontinue);
        int do_break = 0;
        if (!docontinue) connector_send_all_messages(ct, &do_break);
        if (ct_batch_end(ct) == -2) {
            cc_note_end(cc, "write failed");
            // The peer may have answered before it closed: what the socket still holds is read
            // before the entries in flight go back to the queue, or answered ones go out again.
            await_reader_end(cc, 2000);
            csm_handle_event(cc->csm, CSM_EVENT_READ_FATAL, nullptr);
            do_break = 1;
        }
        if (do_break) break;
        if (docontinue) continue;
        if (ct->state == ZOTTHREADSTATE_DEAD) {
            CLOG(cc, XLOG_ERROR, "%s: %s thread died\n", __func__, ccname(cc));
            break;
        }
        check_pollreceive(ct, 0, nullptr);
        ct_keepalive(ct);
        CLOG(cc, XLOG_DEBUG2,
             "%s: %s after keepalive, readerstate=%d flags=0x%02x proxy state %d flags 0x%02x\n",
             __func__, ccname(cc), cc_getreaderstate(cc), cc_getflags(cc), cc_getproxystate(cc), 0);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n",
         __func__, ccname(cc), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc),
         cc_getproxystate(cc));
    cc_closereader(cc);
    if (c->type == CONNECTOR_TYPE_INCOMING && c->conntype == CONNECTOR_CONNTYPE_MODEM)
        modem_disconnect(cc, 1);  // hung up, the line stays open for the next call
    else
        connector_disconnect(cc);
    proxy_disconnect_me(cc);
    cc_run_after_writes();
    __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&cc->login_reply_owed, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&cc->logoutsent, 0, __ATOMIC_RELEASE);
    cc->drain_until = 0;
    cc_clearproxyflag(cc, PROXY_FLAG_LOGOUT_SENT | PROXY_FLAG_CLOSING);
    cc_clearflags(cc, CC_FLAG_ABORT);
    {
        mutex_guard_t g(cc->threadlock);
        __atomic_store_n(&cc->proxy_state, 0, __ATOMIC_RELEASE);
    }
    connector_clearcurrent(cc, nullptr);
}

void ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue) {
    if (dobreak) *dobreak = 0;
    if (docontinue) *docontinue = 0;
    ct_update(ct);
    if (ct_is_terminating(ct) || connector_timedout(ct) || (ct->cc_flags & CC_FLAG_DROP)) {
        if (dobreak) *dobreak = 1;
        return;
    }
    if (connector_blocked(ct->cc, &ct->now.monotonic) && docontinue) *docontinue = 1;
}

void ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue) {
    if (dobreak) *dobreak = 0;
    if (docontinue) *docontinue = 0;
    ct_update(ct);
    if (ct_early_exit(ct, 1)) {
        if (dobreak) *dobreak = 1;
        return;
    }
    if (connector_checktimeout(ct)) ct_update(ct);
    if (connector_blocked(ct->cc, &ct->now.monotonic) && docontinue) *docontinue = 1;
}

int ct_outgoing_step(connectorthread_t *ct) {
    int dobreak = 0, docontinue = 0;
    ct_update_for_outgoing(ct, &dobreak, &docontinue);
    if (dobreak) return -1;
    if (docontinue) {
        xpause(100);
        return 0;
    }
    return 1;
}

void connector_reroute_if_needed(void) {
    if (!connectors) return;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c) continue;
        if (!(connector_getflags(c, CONNECTOR_FLAGS2) &
              (CONNECTOR_FLAG2_REMOVED | CONNECTOR_FLAG2_FORCED_CLOSE)))
            continue;
        fdinfo_clear(&c->fd);
        connector_reroute_queue(c, 0);
    }
}

/* ---- accept ---- */

namespace {

// An accept's wait: poll over fds (none: a plain wait) for up to timeout ms (< 0: no limit).
// A refresh waits for the listening instance to pause, and a wake-up does not reach a thread
// in poll(): waiting out a whole second here stalled every other connector, paused meanwhile,
// for up to that long on each reload. So the wait goes in slices of a tenth of a second, and
// one of the instance's flags in stop (a pause asked for, say) ends it like a timeout. What
// poll returned: > 0 ready, 0 nothing, < 0 failed.
int poll_in_slices(connectorchild_t *cc, struct pollfd *fds, int nfd, int timeout, int stop) {
    constexpr int kSliceMs = 100;
    int ready = 0;
    for (int left = timeout; ready == 0;) {
        int slice = left < 0 ? kSliceMs : std::min(left, kSliceMs);
        ready = poll(fds, nfds_t(nfd), slice);
        if (ready != 0) break;
        if (left >= 0 && (left -= slice) <= 0) break;
        if (cc_getflags(cc) & stop) break;
    }
    return ready;
}

// An incoming modem line waits for its modem to speak (a RING) as a listener waits for a
// connection, in the same slices, and then answers the call: 0 when a call was answered, else
// as cc_poll. A session that hung up closed the line (connector_disconnect): it is opened
// again first. A line that cannot be opened is waited on for the timeout all the same, so that
// the instance does not spin, and tried again after RETRYTIME (as a failed connect; 10 s when
// it is 0), so that an unplugged modem is not said in the log at every turn.
int cc_poll_line(connectorchild_t *cc, int timeout, int *unlocked) {
    // The instance's own thread alone polls its line (a modem connector has one instance).
    static thread_local time_t reopen_at = 0;
    KUVSocket *fb = fd_fb_get(cc->FD);
    time_t now = get_timing_secs(nullptr);
    if (!fb_isvalid(fb) && !(cc_getflags(cc) & CC_FLAG_TERMINATE) && now >= reopen_at) {
        fd_fb_release(fb);
        fb = modem_open(cc) == 0 ? fd_fb_get(cc->FD) : nullptr;
        int retry = cc->connector->retrytime > 0 ? cc->connector->retrytime : 10;
        reopen_at = fb ? 0 : now + retry;
    }
    struct pollfd p {};
    p.fd = fb_isvalid(fb) ? fb->fd : -1;
    p.events = POLLIN;
    int ready = poll_in_slices(cc, &p, p.fd < 0 ? 0 : 1, timeout,
                               CC_FLAG_REFRESH_WRITER | CC_FLAG_TERMINATE);
    if (ready > 0 && !(p.revents & POLLIN)) ready = -1;  // the line failed
    fd_fb_release(fb);
    if (ready <= 0) {
        if (ready < 0) xpause(100);  // a hung-up line reads as ready until it is answered again
        return -1;
    }
    return connector_checknet(-1, cc, unlocked) == 1 ? 0 : ready;
}

}  // namespace

int cc_poll(connectorchild_t *cc, int timeout, int *unlocked) {
    connector_t *c = cc->connector;
    if (unlocked) *unlocked = 0;
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) return cc_poll_line(cc, timeout, unlocked);
    if (cc_stage_wanted(c) && fdinfo_isopen(&c->fd)) return cc_stage_poll(cc, timeout, unlocked);
    cc_stage_clear(c);  // LOGINTIMEOUT 0 since a refresh: nobody reads them any more
    int nfd = 0;
    struct pollfd *fds = fdinfo_isopen(&c->fd) ? fdinfo_pollfd(&c->fd, &nfd) : nullptr;
    if (!fds || nfd == 0) {
        zot_free(fds);
        CLOG(cc, XLOG_DEBUG2, "%s: %s no sockets open, returning immediately\n", __func__,
             ccname(cc));
        return -1;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s poll for %d fd's (first is %d) with timeout %d\n", __func__,
         ccname(cc), nfd, fds[0].fd, timeout);
    int ready = poll_in_slices(cc, fds, nfd, timeout, CC_FLAG_REFRESH_WRITER);
    if (ready <= 0) {
        zot_free(fds);
        return -1;
    }
    int result = ready;
    for (int i = 0; i < nfd; i++) {
        bool fail = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        bool in = (fds[i].revents & POLLIN) != 0;
        CLOG(cc, XLOG_DEBUG2, "%s: %s fd %d revents fail? %s connection? %s\n", __func__,
             ccname(cc), fds[i].fd, fail ? "yes" : "no", in ? "yes" : "no");
        if (fail || !in) continue;
        if (connector_checknet(fds[i].fd, cc, unlocked) == 1) result = 0;
        break;
    }
    zot_free(fds);
    return result;
}

int connector_checknet(int fd, connectorchild_t *cc, int *unlocked) {
    connector_t *c = cc->connector;
    free_remote(cc);
    // Room for the longest numeric IPv6 text, so that logs, REMOTEIP and the per-address
    // session counts see the whole address.
    char ip[INET6_ADDRSTRLEN + 1] = "";
    char port[16] = "";
    int nfd = -1;
    if (c->conntype == CONNECTOR_CONNTYPE_TCP) {
        if (!cc->remoteaddr.name.chunksize) vbuf_init0(&cc->remoteaddr.name);
        nfd = fd_accept(fd, ip, sizeof ip, &cc->remoteaddr, port, sizeof port);
        if (nfd < 0) {
            int err = errno;
            CLOG(cc, XLOG_ERROR, "%s: %s accept() failed errno=%d\n", __func__, ccname(cc), err);
            if (err == EMFILE) xpause(1000);
            return 0;
        }
        int level = XLOG_WARNING;
        if (!cc_is_remote_address_ok(cc, &level, ip)) {
            close(nfd);
            cc_log_no_access(cc, level, ip, port);
            return 0;
        }
        if (!cc_admit(cc, ip)) {
            close(nfd);
            return 0;
        }
        mutex_guard_t g(cc->userlock);
        cc->remoteip = xstrdup(ip);
        cc->remoteport = xstrdup(port);
        cc_start_login_bound(cc);
    } else if (modem_answer(cc) != 0) {
        CLOG(cc, XLOG_ERROR, "%s: %s modem answer failed\n", __func__, ccname(cc));
        return 0;
    }
    cc->greeted = 0;
    // Entered with the accept turn's lock, which the session lets go.
    mutex_assert_held(cc->connector->lock);
    return cc_start_session(cc, nfd, unlocked);
}

// Whether a connection's TLS handshake is to stop: the instance is told to, or the
// connection's LOGINTIMEOUT has passed (the handshake is part of its login).
static int handshake_should_stop(void *obj) {
    auto *cc = static_cast<connectorchild_t *>(obj);
    if (connector_shouldterminate(cc)) return 1;
    time_t loginby = __atomic_load_n(&cc->loginby, __ATOMIC_ACQUIRE);
    return loginby > 0 && get_timing_secs(nullptr) >= loginby;
}

int cc_start_session(connectorchild_t *cc, int nfd, int *unlocked) {
    return cc_start_session_tls(cc, nfd, unlocked, nullptr, nullptr, 0);
}

int cc_start_session_tls(connectorchild_t *cc, int nfd, int *unlocked, struct ssl_st *ssl,
                         const void *pre, int n) {
    connector_t *c = cc->connector;
    int before = cc_getflags(cc);
    // A close asked before this connection came (a refresh closing every session) was for the
    // session before it: this one is served, or its request went unanswered.
    cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_BOUNCE);
    CLOG(cc, XLOG_DEBUG, "%s: %s Got new fd %d abortrequested=%d\n", __func__, ccname(cc), nfd,
         before);
    cc_register_instance(cc);
    // Set up before the next instance may accept: until then the admission of the next caller
    // from the same address would count this connection as one whose peer has gone.
    if (nfd >= 0) cc_new_connection(cc, nfd);  // a modem line keeps its open descriptor
    if (unlocked) *unlocked = 1;
    mutex_unlock(cc->connector->lock);  // c->lock, named as the interface names it
    vbuf_t tlsversion;
    vbuf_init0(&tlsversion);
    if (ssl || (c->sslinfo && c->tls == 0)) {
        int ok;
        if (ssl) {
            // The waiting stage ran the handshake and read the login's first bytes.
            ok = fd_ssl_attach(cc->FD, ssl, pre, n, &tlsversion);
            if (!ok) SSL_free(ssl);
        } else {
            ok = fd_ssl_new(cc->FD, c->sslinfo, 0, cc->remoteip, &tlsversion, handshake_should_stop,
                            cc);
        }
        if (ok != 1) {
            time_t loginby = __atomic_load_n(&cc->loginby, __ATOMIC_ACQUIRE);
            if (loginby > 0 && get_timing_secs(nullptr) >= loginby)
                CLOG(cc, XLOG_WARNING,
                     "%s: %s TLS handshake with %s not finished within LOGINTIMEOUT (%d "
                     "seconds), closing\n",
                     __func__, ccname(cc), cc->remoteip ? cc->remoteip : "", c->logintimeout);
            cc_log_no_access(cc, XLOG_WARNING, cc->remoteip, cc->remoteport);
            // Closed by the last release, under the socket's lock: a stop's fd_shutdown reads
            // the descriptor under that lock, and must never see a number already closed
            // here (and perhaps given to the next accepted connection).
            KUVSocket *fb = fd_fb_get_for_close(cc->FD);
            fd_abort(cc->FD);
            fd_fb_release(fb);  // the connection's own reference
            fd_fb_release(fb);  // ours
            cc_unregister_instance(cc);
            free_remote(cc);
            vbuf_freeptr(&tlsversion);
            return 0;
        }
    }
    logdata_t *data = logdata_create2(LOGDATA_FLAG_OK, 0, cc->remoteip);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, data);
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, cc->remoteip, nullptr,
                                cc->remoteport, vbuf_notnull(&tlsversion));
    vbuf_freeptr(&tlsversion);
    cc_setflags(cc, CC_FLAG_NOTREAD);
    cc_setstate(cc, access_connector_store(c) ? ZOTTHREADSTATE_CONNECTED : ZOTTHREADSTATE_BOUND);
    access_autologin(cc);
    if (c->prompt && *c->prompt && !cc->greeted) fd_write(cc->FD, c->prompt, -1);
    return 1;
}

int cc_is_remote_address_ok(connectorchild_t *cc, int *level, const char *ip) {
    const kuv_ipaddr_t *addr = &cc->remoteaddr;
    if (ipaccess_globally_denied(addr)) {
        if (level) *level = XLOG_DEBUG;
        return 0;
    }
    int nallowed = 0;
    if (ipaccess_globally_allowed(addr, &nallowed)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s remote address %s is globally allowed\n", __func__,
             ccname(cc), ip);
        return 1;
    }
    if (cc->connector->aah && !ipaccess_isok(cc->connector->aah, addr)) {
        if (level) *level = XLOG_WARNING;
        return 0;
    }
    if (!access_ok_for_anybody(cc)) {
        if (level) *level = XLOG_WARNING;
        return 0;
    }
    if (nallowed > 0) {
        CLOG(cc, XLOG_INFO, "%s: %s IP_ALLOWED is set, but remote address %s is not covered\n",
             __func__, ccname(cc), ip);
        if (level) *level = XLOG_INFO;
        return 0;
    }
    return 1;
}

void cc_log_no_access(connectorchild_t *cc, int level, const char *ip, const char *port) {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, ip, nullptr, port, nullptr);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, 10, ip));
    CLOG(cc, level, "%s: %s Connection from %s rejected.\n", __func__, ccname(cc), ip ? ip : "");
}

/* ---- the reader ---- */

void connector_start_reader(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if ((cc_getflags(cc) & CC_FLAG_ABORT) || cc_getreaderstate(cc) != ZOTTHREADSTATE_DEAD ||
        !session_up(cc_getstate(cc)))
        return;
    // A reader that ended by itself is joined before the next one takes its place.
    cc_joinreader(cc);
    mutex_guard_t g(cc->readerlock);
    // A refresh that has begun to pause the instance looked for a reader under this lock: one
    // started now would run on through the settings being replaced. The next turn starts it.
    if (cc_getflags(cc) & CC_FLAG_REFRESH) return;
    cc_setreaderstate(cc, ZOTTHREADSTATE_IDLE);
    if (zotthread_create_joinable(connector_reader, cc, &cc->readerentry) != 0)
        CLOG(cc, XLOG_ERROR, "%s: %s could not start the reader\n", __func__, ccname(cc));
    ct->reader_state = ZOTTHREADSTATE_IDLE;
}

int ct_checkrefresh(connectorthread_t *ct, int isreader) {
    if (!connector_checkrefresh(ct->cc, isreader)) return 0;
    ct_update(ct);
    return 1;
}

int ct_handle_unbind(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    int unbind = __atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE);
    if (!unbind) return 0;
    cc_note_end(cc, "peer unbound");
    ct_update(ct);
    CLOG(cc, XLOG_DEBUG, "%s: %s unbind=%d pending replies=%d proxy state %d flags 0x%02x\n",
         __func__, ccname(cc), unbind, ct->pending_replies, ct->proxy_state, 0);
    // What is still owed once the peer has unbound (our replies, the lanes' receipts, the
    // peer's answers) is waited for a few seconds at most: a peer that never sends the answers
    // it owes, or a writer that has begun to close the session (and writes no reply any more),
    // would otherwise keep the session, and its entries in flight, until the stop.
    long now_ms = long(ct->now.monotonic.tv_sec) * 1000 + long(ct->now.monotonic.tv_usec / 1000);
    if (ct->unbind_ends_ms == 0) ct->unbind_ends_ms = now_ms + kUnbindGraceMs;
    bool over = now_ms >= ct->unbind_ends_ms || (ct->cc_flags & CC_FLAG_ABORT);
    if (!over && (ct->pending_replies > 0 || cc_lane_owed(cc) > 0)) {
        xpause(100);
        return 1;
    }
    // Requests written before the unbind came are answered by the peer before it reads the
    // unbind's answer: their answers are read on (until they are all in, the peer closes or
    // the grace has passed), so their entries are completed instead of waiting RETRYTIME to
    // go again.
    if (!over && cc_outstanding_requests(cc) > 0) return 0;
    if (over)
        CLOG(cc, XLOG_DEBUG,
             "%s: %s ending the unbound session with %d replies, %d receipts and %d answers "
             "still owed\n",
             __func__, ccname(cc), ct->pending_replies, cc_lane_owed(cc),
             cc_outstanding_requests(cc));
    cc_setreaderstate(cc, ZOTTHREADSTATE_IDLE);
    cc_setbindtype(cc, BINDTYPE_RX);
    // The connection is closed by the instance, as after a lost one: an instance that found
    // the session idle only once this reader had ended would otherwise dial again over it,
    // leaving the old connection open and its entries in flight held until the stop.
    cc_setflags(cc, CC_FLAG_ABORT);
    cc_setidle(cc);
    // The mark stays until the session has ended (the reader stops here): the writer, which
    // may still see the session bound in its snapshot, must not take entries for it meanwhile.
    connector_logout(cc);
    return 1;
}

int connector_reader(void *ptr, zotthread_t *entry) {
    auto *cc = static_cast<connectorchild_t *>(ptr);
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter with readerthread %p\n", __func__, ccname(cc),
         static_cast<void *>(entry ? entry->thread : nullptr));
    {
        mutex_guard_t g(cc->readerlock);
        cc->readerthread = entry ? entry->thread : nullptr;
    }
    connectorthread_t *ct = connectorthread_create(cc, CT_FLAG_READER);
    connector_refresh_own(cc, 1);
    // Its peer waits for the answers of a read: the route log's trim of a whole second's
    // records, a walk and a hold of some hundred thousand removals, goes to the housekeeping
    // turn.
    qeinfo_db_trim_elsewhere(1);
    // Receipts from the SMSC are taken in beside the reader, which keeps to answers.
    if (c->type == CONNECTOR_TYPE_OUTGOING) cc_lane_open(cc);
    cc_setreaderstate(cc, ZOTTHREADSTATE_CONNECTED);
    for (;;) {
        ct_update(ct);
        // A value of its own, only logged by the instance thread: no lock.
        __atomic_store_n(&cc->reader_alive_at, ct->now.monotonic.tv_sec, __ATOMIC_RELAXED);
        CLOG(cc, XLOG_DEBUG2, "%s: %s Connector has state 0x%02x and reader state 0x%02x\n",
             __func__, ccname(cc), ct->state, ct->reader_state);
        if (!session_up(ct->state) || ct_is_terminating(ct) ||
            ct->reader_state == ZOTTHREADSTATE_IDLE)
            break;
        ct_checkrefresh(ct, 1);
        if (ct->cc_flags & CC_FLAG_DROP) {
            int replies;
            {
                // A reply the writer has taken is still owed until its turn's write is done.
                mutex_guard_t g(cc->pending_replies_lock);
                replies = pbuf_size(cc->pending_replies) +
                          __atomic_load_n(&cc->unflushed, __ATOMIC_ACQUIRE);
            }
            replies += cc_lane_owed(cc);  // their answers are still to come
            if (replies == 0) {
                CLOG(cc, XLOG_DEBUG2, "%s: %s bounce afterwards\n", __func__, ccname(cc));
                cc_setidle(cc);
                break;
            }
            CLOG(cc, XLOG_DEBUG2, "%s: %s bounce soon\n", __func__, ccname(cc));
            xpause(100);
            continue;
        }
        if (ct_handle_unbind(ct)) continue;
        if (!c->func_readoperation) {
            xpause(100);
            continue;
        }
        deadline_t deadline;
        deadline_init(10, &deadline);
        // Frames that came with the same read are taken at once, without the turn's checks
        // between them as long as nothing the checks look at has changed, and the writer is
        // woken once for all of them.
        // The bookkeeping of the read (route log, reports, removals of answered entries)
        // goes to the stores in one write at its end; entries are written at once.
        ldb_defer_begin();
        cc_hold_wakeups(cc);
        connector_intake_begin(ct);
        int rc = c->func_readoperation(ct, &deadline);
        for (int more = 0;
             rc == 0 && more < kFramesPerTurn && input_buffered(cc) &&
             !__atomic_load_n(&cc->unbindreceived, __ATOMIC_ACQUIRE) && turn_unchanged(ct);
             more++) {
            connector_readok(cc);
            deadline_init(10, &deadline);
            rc = c->func_readoperation(ct, &deadline);
        }
        // Answered entries are completed before the read's entries are committed, so that
        // their bookkeeping goes out with that commit instead of in a write of its own.
        cc_complete_answered();
        connector_intake_end(ct);
        cc_release_wakeups(cc);
        // What the read holds (reports, route log, removals of answered entries) goes out
        // with the next flush, in the background, while the reader reads on: no reply waits
        // for it (the read's entries are written at once), and a write to a peer flushes the
        // reports and removals held before it.
        ldb_defer_end_async();
        // The read's answers are completed: its receipts find every report those answers
        // named.
        cc_lane_release(cc);
        if (rc == 0) {
            connector_readok(cc);
        } else if (rc == -2) {
            // A close that was asked for (a refresh or stop closing every session, a bounce,
            // the instance's own close) ends the read the same way as a lost connection, but
            // nothing failed: counting it made a session closed between its connect and its
            // bind response a failed connect, holding the connector for its retry time with
            // entries queued. The entry the instance held goes back to its queue either way.
            bool asked = cc_close_asked(cc);
            cc_note_end(cc, asked ? "close asked" : "peer closed the connection");
            // The held entry is taken before the abort is raised: the instance thread,
            // seeing the abort, would otherwise hand it back to the queue unfailed.
            QE *qe = cc_swap_qe(cc, nullptr);
            cc_setflags(cc, CC_FLAG_ABORT);
            cc_setidle(cc);
            if (qe && asked)
                retryornotbusy(qe, cc);
            else if (qe)
                connector_update_and_fail(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, -2);
            cc_wakeup(cc, 0);
            break;
        }
    }
    // What the reader handed over is taken in (and answered, while the writer still can)
    // before the instance learns that its reader has ended.
    cc_lane_close(cc);
    // A writer blocked on the connection returns once it is aborted.
    fd_abort(cc->FD);
    connector_refresh_own(nullptr, 0);
    connectorthread_free(ct);
    {
        mutex_guard_t g(cc->readerlock);
        cc->readerthread = nullptr;
        cc_setreaderstate(cc, ZOTTHREADSTATE_DEAD);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s terminating, final states %d/%d flags 0x%02x\n", __func__,
         ccname(cc), cc_getstate(cc), cc_getreaderstate(cc), cc_getflags(cc));
    proxy_disconnect_me(cc);
    cc_wakeup(cc, 0);
    return 0;  // joined by its instance (cc_joinreader), which frees nothing before that
}

int connector_reader_has_failed(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    QE *qe;
    int level, event, flags, status;
    {
        mutex_guard_t g(cc->threadlock);
        if (!(cc->flags & CC_FLAG_FAILED)) return 0;
        __atomic_fetch_and(&cc->flags, ~CC_FLAG_FAILED, __ATOMIC_RELEASE);
        qe = cc->failedqe;
        cc->failedqe = nullptr;
        level = cc->failedlevel;
        event = cc->failedevent;
        flags = cc->failedflags;
        status = cc->failedstatus;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s event=%d, status=%d\n", __func__, ccname(cc), event, status);
    connector_update_and_fail(cc, qe, level, event, flags, status);
    {
        mutex_guard_t g(cc->threadlock);
        cc->failedstatus = 0;
    }
    return 1;
}

}  // extern "C"
