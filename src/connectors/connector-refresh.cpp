// How connector threads learn that they must stop, wait or park: the pause of every thread
// while a refresh runs, the gentle close of all sessions, an administrator's forced close,
// the terminate tests of instance and reader threads, the connector's hold-until time, the
// refresh check point, the read that a stop request interrupts, the end of a reader, and the
// end of every thread at exit. Instances whose threads outlive the shutdown wait are set aside, so
// that clearing the connectors frees only what no thread uses any more.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "connectors/connector-config.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connector-logline.h"
#include "connectors/connectorqueue.h"
#include "connectors/connectorstate.h"
#include "connectors/csm.h"
#include "connectors/proxy.h"
#include "services/access.h"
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

// The daemon is being stopped: a refresh in progress stops waiting for threads and sessions.
std::atomic<int> refresh_cancelled{0};

bool cancelled() {
    return refresh_cancelled.load(std::memory_order_acquire) != 0;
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
    if ((ct->connector_flags[1] | connector_getflags(cc->connector, CONNECTOR_FLAGS2)) &
        CONNECTOR_FLAG2_REMOVED)
        return 1;
    if ((ct->flags & CT_FLAG_READER) && cc_socket_closed(cc)) return 1;
    return 0;
}

int connector_early_exit(connectorchild_t *cc, int isidle) {
    if (!cc || !cc->connector) return 1;
    connector_t *c = cc->connector;
    if ((cc_getflags(cc) & CC_FLAG_TERMINATE) ||
        (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) {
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
        __atomic_store_n(&cc->flags, (flags & ~want) | paused, __ATOMIC_RELEASE);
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
    // Cleared by the thread itself, while it still holds the refresh lock: a refresh that
    // follows at once and took the lock before this thread got it sees the thread parked,
    // not running, and one that comes later finds the mark gone. Under threadlock, as every
    // change of the word: its snapshot (ct_update2) reads it whole under that lock.
    {
        mutex_guard_t g(cc->threadlock);
        __atomic_fetch_and(&cc->flags, ~paused, __ATOMIC_RELEASE);
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s running again\n", __func__, ccname(cc));
    return 1;
}

// The mark is the one a thread waiting for its connector's lock sets (cc_lock_connector):
// connector_lockall takes either as paused.
void cc_outside_begin(connectorchild_t *cc) {
    cc_setflags(cc, CC_FLAG_WAITLOCK);
}

void cc_outside_end(connectorchild_t *cc) {
    int flags;
    {
        mutex_guard_t g(cc->threadlock);
        flags = __atomic_fetch_and(&cc->flags, ~CC_FLAG_WAITLOCK, __ATOMIC_ACQ_REL);
    }
    if (flags & CC_FLAG_REFRESH_WRITER) connector_checkrefresh(cc, 0);
}

namespace {

// The instance whose thread (or reader) runs on this thread, for the check of code that
// every kind of thread shares and that knows no thread of its own (connector_checkrefresh_own).
thread_local connectorchild_t *own_cc = nullptr;
thread_local int own_isreader = 0;

// Set while a refresh that went ahead without some instance threads changes the connectors
// (from the end of connector_lockall to connector_unlockall).
std::atomic<int> gone_ahead{0};

}  // namespace

void connector_refresh_own(connectorchild_t *cc, int isreader) {
    own_cc = cc;
    own_isreader = isreader;
    // What a session's threads log is their session's, not a refresh's to report.
    log_session_thread(cc != nullptr);
}

void connector_refresh_publish(void) {
    connectorchild_t *cc = own_cc;
    if (!cc) return;
    // Released here, taken by a refresh that goes ahead without this thread: what the thread
    // read of the settings before its wait comes before what the refresh writes.
    mutex_guard_t g(cc->threadlock);
}

int connector_refresh_rejoin(void) {
    if (!gone_ahead.load(std::memory_order_acquire)) return 0;
    return connector_checkrefresh_own();
}

int connector_checkrefresh_own(void) {
    connectorchild_t *cc = own_cc;
    if (!cc) return 0;
    int want = own_isreader ? CC_FLAG_REFRESH_READER : CC_FLAG_REFRESH_WRITER;
    // A word read at once: the lock is taken only when a refresh asks this thread to pause.
    if (!(cc_getflags(cc) & want)) return 0;
    return connector_checkrefresh(cc, own_isreader);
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
    // What is already buffered is taken without the waiting machinery: while answers flow, a
    // frame's header and body are mostly there in full, and binary drivers read both here.
    if ((fb->fd >= 0 || fb->ssl) && fb->n - fb->rinx >= len) {
        vbuf_append2(buffer, fb->rbuf + fb->rinx, len);
        fb->rinx += len;
        if (fb->rinx >= fb->n) fb->n = fb->rinx = 0;
        return 0;
    }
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
        // Each read waits at most a tenth of a second, so that a stop request or a refresh
        // pause is seen in time even under a long deadline: while a reader waits here for a
        // peer that waits for answers of the paused writer, every connector stands still.
        deadline_t step;
        deadline_t *stepp = nullptr;
        if (deadline) {
            long ms = std::clamp(tv_msecs(left), 1L, 100L);
            deadline_init_usecs(ms / 1000, (ms % 1000) * 1000, &step);
            stepp = &step;
        }
        int want = std::min<int>(missing, sizeof piece);
        // A reader that will not end is cancelled (cc_closereader); it may be cancelled only
        // here, waiting for the peer, never while it holds a lock or half an update.
        int oldstate;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldstate);
        int r = xbreadt(fb, piece, want, stepp);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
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
    zotthread_t *entry;
    {
        mutex_guard_t g(cc->readerlock);
        entry = cc->readerentry;
        thread_state_t rs = cc_getreaderstate(cc);
        CLOG(cc, XLOG_DEBUG, "%s: %s Closing reader thread, readerstate 0x%02x, readerthread %p\n",
             __func__, ccname(cc), rs, static_cast<void *>(cc->readerthread));
        if (!entry) {
            cc->readerthread = nullptr;
            return;
        }
        if (state_alive(rs)) {
            cc_signalreader(cc);
            // The reader may sit in a blocking read: aborting the connection ends it.
            if (cc->FD) fd_abort(cc->FD);
        }
    }
    // Joined in steps: between them the instance still pauses for a refresh, which may hold
    // the reader paused until this thread has paused too. The entry stays recorded until the
    // join, so that a refresh meanwhile still sees (and pauses) the reader.
    int round = 0;
    for (; round < 300; round++) {
        if (zotthread_timedjoin(entry, 100) == 0) break;
        connector_checkrefresh(cc, 0);
        CLOG(cc, XLOG_DEBUG, "%s: %s Reader thread is in state %d, with flags 0x%02x.\n", __func__,
             ccname(cc), cc_getreaderstate(cc), cc_getflags(cc));
    }
    pthread_t reader{};
    {
        mutex_guard_t g(cc->readerlock);
        if (cc->readerentry == entry) cc->readerentry = nullptr;
        if (round == 300) {
            CLOG(cc, XLOG_INFO,
                 "%s: %s Closing reader thread failed, ended in state %d flags 0x%02x\n", __func__,
                 ccname(cc), cc_getreaderstate(cc), cc_getflags(cc));
            reader = *entry->thread;
        }
    }
    if (round == 300) {
        // Cancelled holding none of the instance's locks: the reader's unwinding may need
        // them. The cancel joins it and frees its entry.
        zotthread_cancelpthread(reader);
        cc_setreaderstate(cc, ZOTTHREADSTATE_DEAD);
    }
    mutex_guard_t g(cc->readerlock);
    cc->readerthread = nullptr;
}

void cc_joinreader(connectorchild_t *cc) {
    zotthread_t *entry;
    {
        mutex_guard_t g(cc->readerlock);
        entry = cc->readerentry;
        cc->readerentry = nullptr;
    }
    // Outside readerlock: the reader takes it on its way out.
    if (entry) zotthread_join(entry);
}

namespace {

// Each instance thread of the connectors is told to end and joined, all within one bound
// against a wedged thread: one that still runs at its end is logged and set aside with its
// instance (leftovers), so that nothing it uses is freed under it.
constexpr int kStopBoundMs = 15000;
// A thread still running this long after it was told is woken from a peer's socket.
constexpr int kStopGraceMs = 1000;
constexpr int kStopStepMs = 50;

struct ending_t {
    connector_t *c;
    connectorchild_t *cc;
    zotthread_t *entry;
};

// Asks the instance to end and wakes it; after the grace its connection is shut down, so that
// a thread blocked reading or writing a peer returns.
void tell_to_end(connectorchild_t *cc, bool shut) {
    cc_signalone(cc, nullptr);
    cc_wakeup(cc, 0);
    if (shut && cc->FD) fd_shutdown(cc->FD);
}

long ms_since(const struct timeval &start) {
    struct timeval now = monotonic_now(), d;
    timersub(&now, &start, &d);
    return tv_msecs(d);
}

}  // namespace

int connector_shutdownbytype(int type, int isproxy) {
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: Closing threads of type %d\n", __func__, type);
    std::vector<connector_t *> matching;
    std::vector<ending_t> ending;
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
            tell_to_end(cc, false);
            // Taken: the stop is the thread's only joiner from here on.
            ending.push_back({c, cc, cc->threadentry});
            cc->threadentry = nullptr;
        }
    }
    if (matching.empty()) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: exit\n", __func__);
        return 0;
    }
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: Check if any threads remain...\n", __func__);
    struct timeval start = monotonic_now();
    bool shut = false;
    for (int step = 0;; step++) {
        size_t running = 0;
        // Told again now and then: a proxy's outgoing partner takes the request only once its
        // incoming side has gone.
        bool tell = step % 5 == 4;
        for (ending_t &e : ending) {
            if (!e.entry) continue;
            if (zotthread_timedjoin(e.entry, running == 0 ? kStopStepMs : 0) == 0) {
                e.entry = nullptr;
                continue;
            }
            running++;
            if (tell) tell_to_end(e.cc, shut);
        }
        if (running == 0) break;
        long waited = ms_since(start);
        if (waited >= kStopBoundMs) break;
        if (!shut && waited >= kStopGraceMs) {
            shut = true;
            for (ending_t &e : ending)
                if (e.entry) tell_to_end(e.cc, true);
            xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG,
                 "%s: %d threads still active after %ld ms, closing their connections\n", __func__,
                 static_cast<int>(running), waited);
        }
    }
    int remaining = 0;
    for (connector_t *c : matching) {
        int count = 0;
        for (const ending_t &e : ending)
            if (e.c == c && e.entry) count++;
        if (count == 0) continue;
        xlog(XLOG_FAC_CONNECTOR | XLOG_INFO, "%s: Connector %s has %d threads still active\n",
             __func__, c->name, count);
        remaining += count;
    }
    if (remaining > 0) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_INFO, "%s: Leftover threads: %d or more\n", __func__,
             remaining);
        // A thread still running keeps its instance: it leaves the connector's slots, so that
        // clearing the connectors frees only instances whose threads have ended.
        std::lock_guard<std::mutex> lk(leftover_mutex);
        for (ending_t &e : ending) {
            if (!e.entry) continue;
            CLOG(e.cc, XLOG_INFO, "%s: %s did not end: states %d/%d flags 0x%02x\n", __func__,
                 ccname(e.cc), cc_getstate(e.cc), cc_getreaderstate(e.cc), cc_getflags(e.cc));
            mutex_guard_t g(e.c->childlock);
            e.cc->threadentry = e.entry;
            // One that reached death row meanwhile stays there; its release joins it.
            bool slotted = false;
            for (int j = 0; e.c->children && j < pbuf_size(e.c->children); j++)
                if (pbuf_getat(e.c->children, j) == e.cc) {
                    pbuf_putat(e.c->children, j, nullptr);
                    slotted = true;
                }
            if (slotted) leftovers.push_back(e.cc);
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
            // Its thread joins its reader and its route worker before it ends.
            if (!cc->threadentry || zotthread_timedjoin(cc->threadentry, 0) == 0) {
                cc->threadentry = nullptr;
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

/* ---- the pause of every thread during a refresh ---- */

namespace {

// Threads that no instance lock pauses (the merge worker, the route workers) are inside the
// gate for each step that reads the connectors, and an instance's own thread for a walk that
// may follow a long wait (connector_own_step_enter); a refresh closes it from the start of
// connector_lockall to connector_unlockall, while it re-reads them and adds to their list.
// Closing waits for the steps under way and holds off new ones at once, so that a stream of
// steps cannot keep a refresh out. All under gate_mutex, a leaf.
std::mutex gate_mutex;
std::condition_variable gate_cv;
bool gate_closed = false;
int gate_inside = 0;
// How deep the calling thread is inside the gate: a step that enters again (a lane's batch
// reaching code that enters for itself) goes on, since a closing gate waits for the outer one.
thread_local int gate_depth = 0;
// Set on the thread that closed the gate (the refresh's own): a step it takes meanwhile
// (connector_own_step_enter) must not wait for itself.
thread_local bool gate_closer = false;
// Whether the calling thread's outer own step marked its instance as paused (and so clears
// the mark and looks at its refresh check point when it leaves).
thread_local bool own_step_marked = false;

void gate_close(bool on) {
    std::unique_lock<std::mutex> lk(gate_mutex);
    if (on == gate_closed) return;
    gate_closed = on;
    gate_closer = on;
    if (!on) {
        gate_cv.notify_all();
        return;
    }
    // Said in the log (outside gate_mutex, a leaf), as a refresh that waits here has not
    // begun to pause any instance.
    if (int inside = gate_inside; inside > 0) {
        lk.unlock();
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             "connector_lockall: waiting for %d step%s under way to leave the refresh gate\n",
             inside, inside == 1 ? "" : "s");
        lk.lock();
    }
    gate_cv.wait(lk, [] { return gate_inside == 0; });
}

}  // namespace

int connector_gate_enter(int msecs) {
    if (gate_depth > 0) {
        gate_depth++;
        return 1;
    }
    std::unique_lock<std::mutex> lk(gate_mutex);
    auto open = [] { return !gate_closed; };
    if (msecs < 0)
        gate_cv.wait(lk, open);
    else if (!gate_cv.wait_for(lk, std::chrono::milliseconds(msecs), open))
        return 0;
    gate_inside++;
    gate_depth = 1;
    return 1;
}

void connector_gate_leave(void) {
    if (--gate_depth > 0) return;
    std::lock_guard<std::mutex> lk(gate_mutex);
    if (--gate_inside == 0 && gate_closed) gate_cv.notify_all();
}

// Only an instance's own thread (not its reader) takes the step: it is the one a refresh can
// count as paused while it waits at the closed gate. As the outer step it is marked so
// (cc_outside_begin) unless a wait around it already marked it, and only once out of the
// gate does it look at its check point (cc_outside_end), never inside it.
int connector_own_step_enter(void) {
    connectorchild_t *cc = own_isreader ? nullptr : own_cc;
    if (!cc || gate_closer) return 0;
    if (gate_depth == 0) {
        own_step_marked = (cc_getflags(cc) & CC_FLAG_WAITLOCK) == 0;
        if (own_step_marked) cc_outside_begin(cc);
    }
    connector_gate_enter(-1);
    return 1;
}

void connector_own_step_leave(int entered) {
    if (!entered) return;
    bool outer = gate_depth == 1;
    connector_gate_leave();
    if (outer && own_step_marked) {
        own_step_marked = false;
        cc_outside_end(own_cc);
    }
}

void connector_refresh_cancel(int on) {
    refresh_cancelled.store(on ? 1 : 0, std::memory_order_release);
}

int cc_testandclear(connectorchild_t *cc) {
    return (cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_WAITLOCK)) != 0;
}

int cc_testandclear_reader(connectorchild_t *cc) {
    return (cc_getflags(cc) & CC_FLAG_READER_PAUSED) != 0 ||
           cc_getreaderstate(cc) == ZOTTHREADSTATE_DEAD;
}

int connector_lockall(connectorchild_t *initiator, pbuf_t **children) {
    int n = connectors ? pbuf_size(connectors) : 0;
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: enter, pausing %d connectors\n", __func__, n);
    if (children && !*children) *children = pbuf_create(32, 32, PBUF_NOFREE);
    gate_close(true);
    std::vector<connectorchild_t *> writers, readers;
    for (int i = 0; i < n; i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c) continue;
        pbuf_t *snap = connector_get_children(c);
        xlog_cb2(connectorchild_logcheck, c->dummychild, c->name, XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
                 "%s: %s pausing %d children\n", __func__, c->name, pbuf_size(snap));
        for (int j = 0; j < pbuf_size(snap); j++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(snap, j));
            if (children) pbuf_append(*children, cc);
            if (cc == initiator) continue;
            CLOG(cc, XLOG_DEBUG2, "%s: %s current flags 0x%02x\n", __func__, ccname(cc),
                 cc_getflags(cc));
            mutex_lock(cc->refreshlock);
            mutex_hand_over(cc->refreshlock);  // held until connector_unlockall lets it go
            CLOG(cc, XLOG_DEBUG2, "%s: %s set refresh bit\n", __func__, ccname(cc));
            {
                mutex_guard_t g(cc->threadlock);
                __atomic_fetch_or(&cc->flags, CC_FLAG_REFRESH | CC_FLAG_REFRESH_WRITER,
                                  __ATOMIC_RELEASE);
            }
            writers.push_back(cc);
            bool pause_reader = false;
            {
                mutex_guard_t g(cc->readerlock);
                thread_state_t rs = cc_getreaderstate(cc);
                // A reader just started has an entry before it has recorded its thread.
                if ((cc->readerthread || cc->readerentry) && state_alive(rs)) {
                    CLOG(cc, XLOG_DEBUG2, "%s: %s reader has state 0x%02x, pausing it\n", __func__,
                         ccname(cc), rs);
                    pause_reader = true;
                }
            }
            if (pause_reader) {
                mutex_guard_t g(cc->threadlock);
                __atomic_fetch_or(&cc->flags, CC_FLAG_REFRESH_READER, __ATOMIC_RELEASE);
                readers.push_back(cc);
            }
            cc_wakeup(cc, 0);
        }
        pbuf_free(snap);
    }
    // Threads mostly pause within milliseconds of the wake-up: look every 10 ms (a whole
    // second per look made every refresh stall the road for one or two seconds), log once a
    // second, give up after 45 seconds as before.
    constexpr int kStepMs = 10, kStepsPerSec = 1000 / kStepMs;
    for (int step = 0; step < 45 * kStepsPerSec; step++) {
        writers.erase(std::remove_if(writers.begin(), writers.end(), cc_testandclear),
                      writers.end());
        readers.erase(std::remove_if(readers.begin(), readers.end(), cc_testandclear_reader),
                      readers.end());
        bool done = writers.empty() && readers.empty();
        if (!done && cancelled()) {
            xlog(XLOG_FAC_CONNECTOR | XLOG_INFO, "%s: the server is being stopped, not waiting\n",
                 __func__);
            break;
        }
        if (done || step % kStepsPerSec == 0)
            xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG,
                 "%s: waited %d secs: waiting for %d connector threads (%d + %d) to pause\n",
                 __func__, step / kStepsPerSec, static_cast<int>(writers.size() + readers.size()),
                 static_cast<int>(writers.size()), static_cast<int>(readers.size()));
        if (done) break;
        xpause(kStepMs);
    }
    int nw = static_cast<int>(writers.size()), nr = static_cast<int>(readers.size());
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n",
         __func__, nw, nw == 1 ? "" : "s", nr, nr == 1 ? "" : "s");
    bool only_incoming = true;
    for (connectorchild_t *cc : writers) {
        bool incoming = cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
        if (!incoming) only_incoming = false;
        CLOG(cc, incoming ? XLOG_INFO : XLOG_WARNING, "%s: %s still locked\n", __func__,
             ccname(cc));
    }
    for (connectorchild_t *cc : readers)
        CLOG(cc, XLOG_INFO, "%s: %s reader still locked\n", __func__, ccname(cc));
    // Going ahead without them: their last release of threadlock before a slow wait
    // (connector_refresh_publish) is taken, so that their reads before it precede the writes.
    for (auto *list : {&writers, &readers})
        for (connectorchild_t *cc : *list) mutex_guard_t g(cc->threadlock);
    // Readers never make the pause fail: one blocked in a read holds nothing of the refresh.
    bool paused = writers.empty();
    if (!paused && only_incoming && !cancelled()) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: only incoming connectors remain, that's ok\n",
             __func__);
        paused = true;
    }
    // Those left running park once back from their wait (connector_refresh_rejoin).
    if (paused && !(writers.empty() && readers.empty()))
        gone_ahead.store(1, std::memory_order_release);
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: done, returning `%s'\n", __func__,
         paused ? "yes" : "no");
    return paused ? 1 : 0;
}

void connector_unlockall(connectorchild_t *initiator, pbuf_t *children) {
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: enter, releasing %d connector instances\n", __func__,
         pbuf_size(children));
    gone_ahead.store(0, std::memory_order_release);
    gate_close(false);
    for (int i = 0; i < pbuf_size(children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
        if (!cc || cc == initiator) continue;
        bool release = false;
        {
            mutex_guard_t g(cc->threadlock);
            CLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", __func__, ccname(cc), cc->flags);
            if (cc->flags & CC_FLAG_REFRESH) {
                // The paused marks stay: each thread takes its own off once it got the lock.
                __atomic_fetch_and(
                    &cc->flags,
                    ~(CC_FLAG_REFRESH | CC_FLAG_REFRESH_WRITER | CC_FLAG_REFRESH_READER),
                    __ATOMIC_RELEASE);
                release = true;
            }
        }
        if (release) {
            mutex_take_over(cc->refreshlock);  // taken by connector_lockall
            mutex_unlock(cc->refreshlock);
        }
    }
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: done\n", __func__);
}

void connector_verifyall(void) {
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        accessuserholder_t **auh = access_connector_auh(c);
        if (auh && *auh) accessuser_verify(*auh);
    }
}

/* ---- the gentle close of every session ---- */

void cc_clear_logouts(connectorchild_t *cc) {
    int logouts = 0;
    {
        mutex_guard_t g(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (!ops || !(ops->flags & OPSENT_FLAG_LOGOUT)) continue;
            logouts++;
            opsent_free(ops);
            pbuf_putat(cc->opssent, i, nullptr);
        }
        pbuf_compress(cc->opssent);
    }
    if (logouts > 0) csm_handle_event(cc->csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
}

int cc_clear_logins(connectorchild_t *cc) {
    mutex_guard_t g(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (!ops || !(ops->flags & OPSENT_FLAG_LOGIN)) continue;
        opsent_free(ops);
        pbuf_putat(cc->opssent, i, nullptr);
    }
    pbuf_compress(cc->opssent);
    return pbuf_size(cc->opssent);
}

namespace {

bool has_proxy_partner(connectorchild_t *cc) {
    return cc->connector && cc->connector->type == CONNECTOR_TYPE_OUTGOING &&
           connector_getmyproxycc(cc) != nullptr;
}

// Each instance's connection when the close pass reached it.
using found_t = std::unordered_map<const connectorchild_t *, unsigned>;

unsigned connection_of(const connectorchild_t *cc) {
    return __atomic_load_n(&cc->connections, __ATOMIC_ACQUIRE);
}

// Whether the instance still has the connection the close pass found: a refresh closes (and
// waits for) only those, never a session that began while it closed the others, which would
// otherwise keep it waiting as long as clients keep coming back, and be cut right after its
// bind. At shutdown every instance is ended, whatever it began meanwhile.
bool closing_this_one(const connectorchild_t *cc, const cc_close_t *close) {
    if (close->terminate || !close->found) return true;
    auto *found = static_cast<const found_t *>(close->found);
    auto it = found->find(cc);
    return it != found->end() && it->second == connection_of(cc);
}

}  // namespace

void connectorchild_closeall0(connectorchild_t *cc, cc_close_t *close) {
    if (!cc || cc == close->initiator || !cc->connector) return;
    if (close->found) (*static_cast<found_t *>(close->found))[cc] = connection_of(cc);
    if (has_proxy_partner(cc)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy with proxy state %d\n", __func__,
             ccname(cc), cc_proxy_state(cc));
        return;
    }
    // Persistent instances must not dial again while their sessions are being closed.
    connector_clearflags(cc->connector, CONNECTOR_FLAGS1, CONNECTOR_FLAG_STATIC);
    bool taken = false;
    if (cc->connector->type == CONNECTOR_TYPE_OUTGOING)
        taken = csm_handle_event(cc->csm, close->terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE,
                                 nullptr) != 0;
    if (!taken) {
        // At shutdown the session still waits for the answers of its window before it unbinds
        // (the bounce does), but must not bind again afterwards and send entries whose answers
        // the stop would never wait for.
        if (close->terminate) cc_setflags(cc, CC_FLAG_DRAIN);
        cc_bounce(cc);
    }
}

void connectorchild_closeall1(connectorchild_t *cc, cc_close_t *close) {
    if (!cc || cc == close->initiator || !cc->connector || cc->connector->type != close->type)
        return;
    if (has_proxy_partner(cc)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", __func__, ccname(cc));
        return;
    }
    if (!closing_this_one(cc, close)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s session began after the close pass, left alone\n", __func__,
             ccname(cc));
        return;
    }
    CLOG(cc, XLOG_DEBUG, "%s: enter %s\n", __func__, ccname(cc));
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    if (close->terminate) {
        cc_signalone(cc, nullptr);
    } else {
        bool taken = cc->connector->type == CONNECTOR_TYPE_OUTGOING &&
                     csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr) != 0;
        // An instance answering a request closes once its answer is out: aborting the socket
        // would lose the answer to a client whose request was already taken. So does a
        // client's session: what its reader has taken in is answered before it closes, and
        // it takes in nothing more.
        bool drop = false;
        if (!taken) {
            mutex_guard_t g(cc->threadlock);
            // Under the lock that a new connection's count is changed under: a session that
            // began since the look above is not dropped.
            if (closing_this_one(cc, close)) {
                drop = (cc->flags & CC_FLAG_BUSY) != 0 ||
                       (!cc->csm && cc->connector->type == CONNECTOR_TYPE_INCOMING &&
                        connector_state_bound_or_connected(cc->threadstate));
                if (drop) __atomic_fetch_or(&cc->flags, CC_FLAG_DROP, __ATOMIC_RELEASE);
            } else {
                taken = true;
            }
        }
        if (!taken && !drop) cc_setflags(cc, CC_FLAG_ABORT);
    }
    cc_clearflags(cc, CC_FLAG_NOTREAD);
    CLOG(cc, XLOG_DEBUG, "%s: abort %s\n", __func__, ccname(cc));
    if (close->terminate && cc_getstate(cc) == ZOTTHREADSTATE_ERROR) cc_signalone(cc, nullptr);
}

void connectorchild_closeall2(connectorchild_t *cc, cc_close_t *close) {
    if (!cc || cc == close->initiator) return;
    cc_clear_logouts(cc);
    int flags = cc_getflags(cc);
    bool up = connector_isconnected(cc) && closing_this_one(cc, close);
    bool parked = (flags & CC_FLAG_WAITLOCK) ||
                  ((flags & CC_FLAG_WRITER_PAUSED) &&
                   (!(flags & CC_FLAG_REFRESH_READER) || (flags & CC_FLAG_READER_PAUSED)));
    if (!up || parked) return;
    CLOG(cc, XLOG_DEBUG2, "%s: %s not idle yet\n", __func__, ccname(cc));
    close->count++;
}

void connector_gentlecloseall(int terminate, connectorchild_t *initiator) {
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: enter\n", __func__);
    found_t found;
    cc_close_t close{0, terminate, 0, initiator, &found};
    connector_foreach(
        [](connectorchild_t *cc, void *arg) {
            connectorchild_closeall0(cc, static_cast<cc_close_t *>(arg));
        },
        &close);
    xpause(100);
    for (int round = 0; round < 50; round++) {
        int outstanding = 0;
        connector_foreach(
            [](connectorchild_t *cc, void *arg) {
                auto *cl = static_cast<cc_close_t *>(arg);
                if (!cc || cc == cl->initiator || cc_is_paused(cc)) return;
                // A session that began after the close pass owes the close nothing.
                if (!closing_this_one(cc, cl)) return;
                cc_clear_logouts(cc);
                int left = cc_clear_logins(cc);
                // A session drained for the stop is awaited until its unbind has ended it.
                if (cl->terminate && (cc_getflags(cc) & CC_FLAG_DRAIN) && cc->connector &&
                    cc->connector->type == CONNECTOR_TYPE_OUTGOING && connector_isconnected(cc))
                    left++;
                if (left > 0)
                    CLOG(cc, XLOG_DEBUG2, "%s: %s %d operations still remaining\n",
                         "connector_gentlecloseall", ccname(cc), left);
                cl->count += left;
            },
            &close);
        outstanding = close.count;
        close.count = 0;
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: outstanding ops: %d\n", __func__, outstanding);
        if (outstanding == 0 || (!terminate && cancelled())) break;
        xpause(100);
    }
    auto closeall1 = [](connectorchild_t *cc, void *arg) {
        connectorchild_closeall1(cc, static_cast<cc_close_t *>(arg));
    };
    close.type = CONNECTOR_TYPE_OUTGOING;
    connector_foreach(closeall1, &close);
    xpause(100);
    close.type = CONNECTOR_TYPE_INCOMING;
    connector_foreach(closeall1, &close);
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        connector_wakeup(c, terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE);
    }
    for (int round = 0; round < 200; round++) {
        close.count = 0;
        connector_foreach(
            [](connectorchild_t *cc, void *arg) {
                connectorchild_closeall2(cc, static_cast<cc_close_t *>(arg));
            },
            &close);
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: count=%d\n", __func__, close.count);
        if (close.count == 0 || (!terminate && cancelled())) break;
        xpause(100);
    }
}

/* ---- an administrator's forced close ---- */

int connector_force_close(connector_t *connector, int mode, int instance, const char *userName) {
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
         "%s: enter connector `%s' mode %d instance %d userName `%s'\n", __func__,
         connector && connector->name ? connector->name : "", mode, instance,
         userName ? userName : "");
    if (!connector || mode < 0 || mode > 2) return 5;
    int rc = 0;
    if (mode == 1) {
        connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        connector_reroute_queue(connector, 0);
        connector_wakeup(connector, CSM_EVENT_UNBIND);
    } else if (mode == 2) {
        connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        pbuf_t *children = connector_get_children(connector);
        if (instance < 0) {
            for (int i = 0; i < pbuf_size(children); i++) {
                auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
                if (userName && *userName) {
                    vbuf_t user;
                    vbuf_init0(&user);
                    connector_get_username(cc, &user);
                    bool same = strcmp(vbuf_tostring(&user), userName) == 0;
                    vbuf_freeptr(&user);
                    if (!same) continue;
                }
                cc_bounce(cc);
                cc_wakeup(cc, 0);
            }
        } else {
            connectorchild_t *cc = connector_getchild(connector, instance);
            if (cc) {
                cc_bounce(cc);
                cc_wakeup(cc, 0);
            } else {
                rc = 5;
            }
        }
        pbuf_free(children);
        connector_clearflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    } else {
        connector_clearflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        connector_wakeup(connector, CSM_EVENT_OK_TO_CONNECT);
    }
    connectorstate_save(connector);
    return rc;
}

}  // extern "C"
