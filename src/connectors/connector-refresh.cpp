// How connector threads learn that they must stop, wait or park: the terminate tests of
// instance and reader threads, the connector's hold-until time, the refresh check point, the
// read that a stop request interrupts, the end of a reader, and the end of every thread at
// exit. Instances whose threads outlive the shutdown wait are set aside, so that clearing the
// connectors frees only what no thread uses any more.
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connector-logline.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"

namespace {


// Instances taken out of their connector because their thread had not ended when the
// shutdown stopped waiting; freed once it has (connector_clear_leftovers).
std::mutex leftover_mutex;
std::vector<connectorchild_t *> leftovers;

bool is_leftover_locked(connectorchild_t *cc) {
    return std::find(leftovers.begin(), leftovers.end(), cc) != leftovers.end();
}

bool state_alive(thread_state_t s) {
    return s != ZOTTHREADSTATE_NULL && s != ZOTTHREADSTATE_DEAD;
}

long tv_msecs(const struct timeval &tv) {
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
}

struct timeval monotonic_now() {
    struct timeval tv;
    get_timing_tv(&tv);
    return tv;
}

}  // namespace

extern "C" {

int ct_is_terminating(connectorthread_t *ct) {
    if (!ct || !ct->cc) return 1;
    connectorchild_t *cc = ct->cc;
    // The snapshot may be a turn old; a stop request must not wait for the next turn.
    int flags = ct->cc_flags | cc_getflags(cc);
    if (flags & CC_FLAG_TERMINATE) return 1;
    if ((ct->connector_flags[1] | connector_getflags(cc->connector, 1)) & CONNECTOR_FLAG2_REMOVED)
        return 1;
    if ((ct->flags & CT_FLAG_READER) && cc_socket_closed(cc)) return 1;
    return 0;
}

int connector_early_exit(connectorchild_t *cc, int isidle) {
    if (!cc || !cc->connector) return 1;
    connector_t *c = cc->connector;
    if ((cc_getflags(cc) & CC_FLAG_TERMINATE) ||
        (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) {
        CLOG(cc, XLOG_DEBUG, "%s: %s terminating\n", __func__, ccname(cc));
        return 1;
    }
    if (isidle && cc->instance >= c->instances) {
        CLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", __func__, ccname(cc),
             c->instances);
        return 1;
    }
    return 0;
}

int ct_early_exit(connectorthread_t *ct, int isidle) {
    if (ct_is_terminating(ct)) return 1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    int waiting = ct->opssent + ct->pending_messages + ct->pending_replies;
    bool surplus = cc->instance >= c->instances;
    if (surplus && waiting == 0 && ct->now.monotonic.tv_sec - cc->lastop > 5) {
        CLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down an idle instance\n", __func__,
             ccname(cc), c->instances);
        return 1;
    }
    if (!isidle) return 0;
    if (surplus) {
        CLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", __func__, ccname(cc),
             c->instances);
        return 1;
    }
    if (c->type == CONNECTOR_TYPE_INCOMING)
        return waiting == 0 || ct->reader_state == ZOTTHREADSTATE_DEAD;
    return 0;
}

int connector_checkrefresh(connectorchild_t *cc, int isreader) {
    if (!cc) return 0;
    int want = isreader ? CC_FLAG_REFRESH_READER : CC_FLAG_REFRESH_WRITER;
    int paused = isreader ? CC_FLAG_READER_PAUSED : CC_FLAG_WRITER_PAUSED;
    int flags;
    {
        mutex_guard_t g(cc->threadlock);
        flags = cc->flags;
        if (!(flags & want)) return 0;
        cc->flags = (cc->flags & ~want) | paused;
    }
    CLOG(cc, XLOG_DEBUG2,
         "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n", __func__,
         ccname(cc), flags, want, isreader ? "reader" : "writer");
    mutex_guard_t refresh(cc->refreshlock);
    CLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, ccname(cc),
         static_cast<void *>(cc->opssent_lock));
    {
        // The pause must not make the answers to requests sent before it look overdue.
        mutex_guard_t g(cc->opssent_lock);
        time_t floor =
            get_timing_secs(nullptr) + (cc->connector ? cc->connector->opsentexpires : 0) + 10;
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (!ops || ops->expires >= floor) continue;
            ops->expires = floor;
            CLOG(cc, XLOG_DEBUG2, "%s: %s moving trn %d to expire at %ld\n", __func__, ccname(cc),
                 ops->trn, static_cast<long>(floor));
        }
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s running again\n", __func__, ccname(cc));
    return 1;
}

int connector_blocked(connectorchild_t *cc, const struct timeval *now) {
    if (!cc || !cc->connector) return 0;
    connector_checkrefresh(cc, 0);
    struct timeval until;
    {
        mutex_guard_t g(cc->connector->reroutelock);
        until = cc->connector->holduntil;
    }
    struct timeval t = now ? *now : monotonic_now();
    if (tv_compare(&until, &t) <= 0) {
        if (cc_getstate(cc) == ZOTTHREADSTATE_ERROR) {
            cc_setstate(cc, ZOTTHREADSTATE_IDLE);
            cc_clear_error(cc);
        }
        return 0;
    }
    struct timeval left;
    timersub(&until, &t, &left);
    CLOG(cc, XLOG_DEBUG2, "%s: %s Holding for %ld.%06ld more seconds.\n", __func__, ccname(cc),
         static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
    long ms = std::clamp(tv_msecs(left), 1L, 1000L);
    xpause(static_cast<int>(ms));
    return 1;
}

int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buffer, int len, deadline_t *deadline) {
    if (len <= 0) return 0;
    if (!cc || !cc->FD) return -2;
    KUVSocket *fb = fd_fb_get(cc->FD);
    if (!fb) return -2;
    kuvsocket_ref_t ref(fb);
    struct timeval full {
        0, 0
    };
    if (deadline) deadline_remains(deadline, &full);
    bool restarted = false;
    int missing = len;
    char piece[1024];
    while (missing > 0) {
        struct timeval left {
            0, 0
        };
        if (deadline && deadline_remains(deadline, &left) < 0) break;
        // Each read waits at most a second, so that a stop request or a refresh pause is
        // seen in time even under a long deadline.
        deadline_t step;
        deadline_t *stepp = nullptr;
        if (deadline) {
            long ms = std::clamp(tv_msecs(left), 1L, 1000L);
            deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, &step);
            stepp = &step;
        }
        int want = std::min<int>(missing, sizeof piece);
        int r = xbreadt(fb, piece, want, stepp);
        if (r == -2) return -2;
        if (r < 0) {
            if (cc_getflags(cc) & CC_FLAG_TERMINATE) break;
            if (!deadline) break;
            struct timeval before;
            deadline_remains(deadline, &before);
            if (connector_checkrefresh(cc, 1) && before.tv_sec >= 0)
                deadline_init_usecs(before.tv_sec, before.tv_usec, deadline);
            continue;
        }
        if (r == 0) return -2;
        vbuf_append2(buffer, piece, r);
        missing -= r;
        if (deadline && !restarted) {
            // A peer that started to answer gets the whole time again for the rest.
            restarted = true;
            deadline_init_usecs(full.tv_sec, full.tv_usec, deadline);
        }
    }
    return missing;
}

void cc_closereader(connectorchild_t *cc) {
    if (!cc) return;
    mutex_lock(cc->readerlock);
    if (cc->readerthread) {
        thread_state_t rs = cc_getreaderstate(cc);
        CLOG(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n",
             __func__, ccname(cc), rs, static_cast<void *>(cc->readerthread));
        if (state_alive(rs)) {
            cc_signalreader(cc);
            // The reader may sit in a blocking read: aborting the connection ends it.
            if (cc->FD) fd_abort(cc->FD);
            int round = 0;
            for (; round < 300; round++) {
                mutex_unlock(cc->readerlock);
                connector_checkrefresh(cc, 0);
                xpause(100);
                sched_yield();
                mutex_lock(cc->readerlock);
                rs = cc_getreaderstate(cc);
                CLOG(cc, XLOG_DEBUG, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n",
                     __func__, ccname(cc), rs, cc_getflags(cc));
                if (rs == ZOTTHREADSTATE_DEAD || !cc->readerthread) break;
            }
            if (round == 300) {
                CLOG(cc, XLOG_INFO,
                     "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n",
                     __func__, ccname(cc), rs, cc_getflags(cc));
                if (cc->readerthread) zotthread_cancelpthread(*cc->readerthread);
                cc_setreaderstate(cc, ZOTTHREADSTATE_DEAD);
            }
        }
        cc->readerthread = nullptr;
    }
    mutex_unlock(cc->readerlock);
}

void cc_countalive(connectorchild_t *cc, int *count) {
    if (!cc) return;
    thread_state_t s = cc_getstate(cc), rs = cc_getreaderstate(cc);
    CLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d flags 0x%04x\n", __func__, ccname(cc), s,
         rs, cc_getflags(cc));
    bool recorded;
    {
        mutex_guard_t g(cc->readerlock);
        recorded = cc->readerthread != nullptr;
    }
    if (rs == ZOTTHREADSTATE_DEAD && recorded) {
        cc_closereader(cc);
        recorded = false;
    }
    bool alive = false;
    if (state_alive(s)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s is in state 0x%04x -> alive\n", __func__, ccname(cc), s);
        alive = true;
    } else if (state_alive(rs)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s reader is in state 0x%04x -> alive\n", __func__, ccname(cc),
             rs);
        alive = true;
    } else if (recorded) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s reader thread pointer not NULL -> alive\n", __func__,
             ccname(cc));
        alive = true;
    }
    if (!alive) return;
    if (count) (*count)++;
    cc_signalone(cc, nullptr);
    cc_wakeup(cc, 0);
}

int connector_shutdownbytype(int type, int isproxy) {
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: Closing threads of type %d\n", __func__, type);
    std::vector<connector_t *> matching;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || c->type != type) continue;
        if ((c->proxy != nullptr) != (isproxy != 0)) {
            xlog_cb2(connectorchild_logcheck, c->dummychild, c->name,
                     XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
                     "%s: %s wantproxy %d proxies at %p, skipping\n", __func__, c->name, isproxy,
                     static_cast<void *>(c->proxy));
            continue;
        }
        matching.push_back(c);
        mutex_guard_t g(c->childlock);
        for (int j = 0; c->children && j < pbuf_size(c->children); j++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j));
            if (!cc) continue;
            cc_signalone(cc, nullptr);
            cc_wakeup(cc, 0);
        }
    }
    if (matching.empty()) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: exit\n", __func__);
        return 0;
    }
    xpause(250);
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: Check if any threads remain...\n", __func__);
    int remaining = 0;
    for (int round = 0; round < 60; round++) {
        remaining = 0;
        for (connector_t *c : matching) {
            int count = 0;
            {
                mutex_guard_t g(c->childlock);
                for (int j = 0; c->children && j < pbuf_size(c->children); j++)
                    cc_countalive(static_cast<connectorchild_t *>(pbuf_getat(c->children, j)),
                                  &count);
            }
            if (count > 0) {
                xlog(XLOG_FAC_CONNECTOR | (round == 59 ? XLOG_INFO : XLOG_DEBUG),
                     "%s: Connector %s has %d threads still active\n", __func__, c->name, count);
                remaining = count;
                break;
            }
        }
        if (remaining == 0) break;
        xpause(250);
    }
    if (remaining > 0) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_INFO, "%s: Leftover threads: %d or more\n", __func__,
             remaining);
        // A thread still running keeps its instance: it leaves the connector's slots, so that
        // clearing the connectors frees only instances whose threads have ended.
        std::lock_guard<std::mutex> lk(leftover_mutex);
        for (connector_t *c : matching) {
            mutex_guard_t g(c->childlock);
            for (int j = 0; c->children && j < pbuf_size(c->children); j++) {
                auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j));
                if (!cc || !state_alive(cc_getstate(cc))) continue;
                leftovers.push_back(cc);
                pbuf_putat(c->children, j, nullptr);
            }
        }
    }
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: exit\n", __func__);
    return 1;
}

void connector_shutdown(void) {
    int n = connectors ? pbuf_size(connectors) : 0;
    if (n == 0) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: No connectors defined.\n", __func__);
        return;
    }
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: Shutting down %d connector%s\n", __func__, n,
         n == 1 ? "" : "s");
    if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1)) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: pausing before closing outgoing...\n", __func__);
        xpause(100);
    }
    if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0)) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: pausing before closing incoming...\n", __func__);
        xpause(100);
    }
    connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
}

int cc_thread_ending(connectorchild_t *cc) {
    std::lock_guard<std::mutex> lk(leftover_mutex);
    if (!is_leftover_locked(cc)) return 0;
    cc_setstate(cc, ZOTTHREADSTATE_DEAD);
    return 1;
}

int connector_clear_leftovers(void) {
    std::vector<connectorchild_t *> done;
    int running = 0;
    {
        std::lock_guard<std::mutex> lk(leftover_mutex);
        for (auto it = leftovers.begin(); it != leftovers.end();) {
            connectorchild_t *cc = *it;
            bool reader;
            {
                mutex_guard_t g(cc->readerlock);
                reader = cc->readerthread != nullptr;
            }
            if (cc_getstate(cc) == ZOTTHREADSTATE_DEAD && !reader &&
                !state_alive(cc_getreaderstate(cc))) {
                done.push_back(cc);
                it = leftovers.erase(it);
            } else {
                running++;
                ++it;
            }
        }
    }
    for (connectorchild_t *cc : done) connectorchild_destroy(cc);
    return running;
}

}  // extern "C"
