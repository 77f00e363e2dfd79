// Queued entries that leave their queues other than by being sent: the periodic expiry, the
// reroute of a whole queue to a failover connector, the retry of a failed entry (with its
// FAILOVER, REROUTE_ON_FAIL and MAXTRIES), the hand-back of what a closing session held, and
// the restore of stored entries at start-up. Each ends with the entry on a queue again or
// completed, so that nothing is lost without a status.
#include <string.h>
#include <sys/time.h>

#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-route.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/merge.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/qe-db.h"

namespace {

// Gives the log calls an empty string for a null entry, so that they can pass the result straight
// to %s.
const char *idtext(QE *qe) {
    return qe ? qe_id_s(qe) : "";
}

/* A line of a connector's queue in the connector facility, through its dummy instance; a
 * connector without a name logs under "" (CONNLOG's name would be none). */
#define CONNQLOG(c, level, ...)                                                  \
    xlog_cb2(connectorchild_logcheck, (c) ? (c)->dummychild : nullptr, cname(c), \
             XLOG_FAC_CONNECTOR | (level), __VA_ARGS__)

// A connector's next expiry when none of its entries expires.
constexpr time_t kNoExpiry = 0x7fffffff;

// Set by the tests only, before any expiry check runs.
void (*expire_walked_hook)(connector_t *) = nullptr;

}  // namespace

/* The record of one queue reroute. */
struct reroute_arg_s {
    int orphan_unknown;
    // The connector whose queue is being emptied; its name is what a moved entry remembers as its
    // preferred route.
    connector_t *origConnector;
    // Chosen once for the whole queue. Null means there is no failover, and connector_reroute_qe
    // then looks for a route for each entry separately.
    connector_t *failoverConnector;
    // Entries taken off the lists under queuelock and queued again after it is released. Created
    // with PBUF_NOFREE, so freeing the buffer leaves the entries alone.
    pbuf_t *to_reroute;
};

extern "C" {

/* ---- expiry ---- */

int checkqeexpire(QE *qe, expire_rec_t *rec) {
    // An expiry time of 0 means the entry does not expire. Both comparisons are strict: with now
    // 1000, an entry due at 999 is extracted, while one due at 1000 stays and lowers earliest to
    // 1000. The walk at 1000 thus leaves it, and the first one from 1001 on takes it.
    time_t at = qe_expire_at(qe);
    if (at == 0) return 0;
    if (at < rec->now) return 1;
    if (at < rec->earliest) rec->earliest = at;
    return 0;
}

// Only collects: the caller holds queuelock here, so the expired entries of all the connector's
// lists gather in rec->expired and are completed later. Entries that stay leave their mark in
// rec->earliest through the same test.
void queue_checkexpire(list_t *list, expire_rec_t *rec) {
    pbuf_t *out = list_extractall(
        list,
        [](void *qe, void *arg) {
            return checkqeexpire(static_cast<QE *>(qe), static_cast<expire_rec_t *>(arg));
        },
        rec);
    for (int i = 0; i < pbuf_size(out); i++) pbuf_append(rec->expired, pbuf_getat(out, i));
    pbuf_free(out);
}

// Completes an entry that is already off its queue. connector_checkexpire passes the connector's
// dummy instance, since a queued entry that expires belongs to no session.
void connector_doexpire(QE *qe, connectorchild_t *cc) {
    CLOG(cc, XLOG_DEBUG2, "%s: %s id %s\n", __func__, ccname(cc), idtext(qe));
    connector_terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, QRP_STATUS_EXPIRED, 0);
}

void connector_set_expire_walked_hook(void (*hook)(connector_t *connector)) {
    expire_walked_hook = hook;
}

// Works through the connectors one at a time: claim the next expiry, walk the queues, write the
// next expiry back, then complete what was found. expire_at_lock and queuelock are taken one after
// the other, not nested.
void connector_checkexpire(void) {
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: enter\n", __func__);
    time_t now = xgetsecs2(__func__);
    int total = 0;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        // The walk claims the connector's next expiry ("none known"): an entry noted from
        // here on lowers it, and the walk's earliest lowers it further. Written over with the
        // walk's earliest alone, an entry noted while the walk ran (its queue already passed)
        // would wait for the next lower note.
        {
            mutex_guard_t g(c->expire_at_lock);
            // Spares the walk: a connector whose next expiry lies ahead is passed over without
            // taking queuelock. The guard releases the lock on continue.
            if (now < c->expire_at) continue;
            c->expire_at = kNoExpiry;
        }
        // earliest starts at kNoExpiry, so a walk that meets no remaining entry with an expiry
        // leaves expire_at as it finds it below.
        expire_rec_t rec{now, kNoExpiry, pbuf_create(8, 8, PBUF_NOFREE)};
        {
            mutex_guard_t g(c->queuelock);
            tree_foreach(
                c->queues,
                [](void *list, void *arg) {
                    queue_checkexpire(static_cast<list_t *>(list),
                                      static_cast<expire_rec_t *>(arg));
                },
                &rec);
        }
        // Called with no lock held, between the walk and the write-back: the very moment at which
        // a newly noted entry must not be lost.
        if (expire_walked_hook) expire_walked_hook(c);
        {
            mutex_guard_t g(c->expire_at_lock);
            // Keeps the lower of the two. If an entry noted during the walk set expire_at to 500
            // and the walk's earliest is 800, 500 stands; if nothing was noted, 800 replaces
            // kNoExpiry.
            if (rec.earliest < c->expire_at) c->expire_at = rec.earliest;
        }
        int n = pbuf_size(rec.expired);
        if (n > 0) {
            CONNQLOG(c, XLOG_DEBUG, "%s: %s found %d expired messages\n", __func__, cname(c), n);
            // Completed after queuelock is released. The entries left their lists during the walk,
            // so a fetch from the queue can no longer take them.
            for (int j = 0; j < n; j++)
                connector_doexpire(static_cast<QE *>(pbuf_getat(rec.expired, j)),
                                   connector_getdummychild(c));
        }
        total += n;
        pbuf_free(rec.expired);
    }
    // Runs once per pass, after all queues, with the clock reading the queues were checked
    // against.
    qe_db_expire(nullptr, now);
    if (profiling_on() && total > 0)
        xlog(XLOG_FAC_PROFILING | XLOG_INFO, "%s: expiring %d message%s\n", __func__, total,
             total == 1 ? "" : "s");
}

/* ---- reroute of a connector's queue ---- */

connector_t *connector_failover_target(connector_t *connector) {
    // The failover-to-self flag wins over a configured failover_all name. A null result is not an
    // error for the caller: the entries are then routed one by one.
    if (!connector) return nullptr;
    connector_t *target = nullptr;
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) {
        target = connector;
    } else if (connector->failover_all) {
        target = connector_getbyname(connector->failover_all);
        if (!target)
            CONNQLOG(connector, XLOG_WARNING,
                     "%s: connector %s has invalid failover_all connector `%s'\n", __func__,
                     cname(connector), connector->failover_all);
    }
    // One redirect is followed, also when the target is the connector itself; a redirect set on
    // the connector it leads to is not looked at.
    if (target && target->redirect) target = connector_getbyname(target->redirect);
    return target;
}

int connector_reroute_qe(QE *qe, reroute_arg_t *rec) {
    // Returns 1 once the entry is queued. On 0 the entry is still the caller's, who must put it
    // somewhere; connector_reroute_queue makes it an orphan.
    connector_t *fail = rec->origConnector;
    connector_t *target = rec->failoverConnector;
    CONNQLOG(fail, XLOG_DEBUG, "%s: reroute qe %s at %p with failover connector `%s'\n", __func__,
             idtext(qe), static_cast<void *>(qe), target ? cname(target) : "none");
    if (target) {
        // An entry going back to its own connector needs no way home, so a preferred route is
        // recorded only for a real move.
        if (target != fail) {
            CONNQLOG(fail, XLOG_DEBUG, "%s: moving message on failed connector %s to %s\n",
                     __func__, cname(fail), cname(target));
            // The target sends it back once the failing connector is usable again.
            if (!qe->preferredroute) qe->preferredroute = pbuf_create(2, 2, nullptr);
            // The entry gets its own copy of the name. A further failover appends behind it, so
            // the list keeps the order in which the connectors failed.
            pbuf_append(qe->preferredroute, xstrdup(cname(fail)));
        }
    } else {
        // Without a failover connector, routing starts again from the connector the entry was
        // received on, not from the one that failed. If that connector is unknown or offers no
        // route, the entry is handed back.
        connector_t *received = connector_getbyname(qe_option_get(qe, QRP_KEY_CONNECTOR));
        if (!received) return 0;
        target = connector_route2(received, qe, 1);
        if (!target) return 0;
    }
    connector_add_to_user(target, qe, persistfiles, 0);
    return 1;
}

// Empties every list of the connector into rec->to_reroute, each in its queue order, and holds
// queuelock throughout. Nothing is routed here, because queuing on the same connector needs its
// queue again.
void connector_reroute_queue2(connector_t *connector, reroute_arg_t *rec) {
    mutex_guard_t g(connector->queuelock);
    tree_foreach(
        connector->queues,
        [](void *item, void *arg) {
            auto *list = static_cast<list_t *>(item);
            auto *r = static_cast<reroute_arg_t *>(arg);
            int size = list_size(list);
            if (size == 0) return;
            CONNQLOG(r->origConnector, XLOG_DEBUG2, "%s: enter list at %p, size %d\n",
                     "connector_reroute_queue2", static_cast<void *>(list), size);
            while (void *qe = list_extractfirst(list)) pbuf_append(r->to_reroute, qe);
            CONNQLOG(r->origConnector, XLOG_DEBUG2,
                     "%s: unlock queue at %p, extracting messages to reroute at %p (size %d)\n",
                     "connector_reroute_queue2", static_cast<void *>(list),
                     static_cast<void *>(r->to_reroute), pbuf_size(r->to_reroute));
        },
        rec);
}

// Limits how often a queue is rerouted, then picks the target, drains the queue, places each entry
// and finally has the store reroute as well.
void connector_reroute_queue(connector_t *connector, int orphan_unknown) {
    if (!connector) return;
    CONNQLOG(connector, XLOG_DEBUG, "%s: %s enter\n", __func__, cname(connector));
    {
        // The test and the new time stamp form one step under this lock, so of two callers
        // arriving together only one goes on.
        mutex_guard_t g(connector->reroutelock);
        CONNQLOG(connector, XLOG_DEBUG2, "%s: %s reroutelock locked\n", __func__, cname(connector));
        time_t now = get_timing_secs(nullptr);
        // 0 means never rerouted. After a reroute at 100, calls up to 104 leave early and one at
        // 105 goes through. A call that leaves early does not renew the stamp, so frequent calls
        // cannot put off the next reroute forever.
        bool recent = connector->last_reroute != 0 && now - connector->last_reroute <= 4;
        if (!recent) connector->last_reroute = now;
        CONNQLOG(connector, XLOG_DEBUG2, "%s: %s reroutelock unlock\n", __func__, cname(connector));
        if (recent) {
            CONNQLOG(connector, XLOG_DEBUG, "%s: %s leave early, we've recently rerouted\n",
                     __func__, cname(connector));
            return;
        }
    }
    reroute_arg_t rec{orphan_unknown, connector, connector_failover_target(connector),
                      pbuf_create(16, 16, PBUF_NOFREE)};
    // The whole queue is drained before the first entry is placed; otherwise entries put back on
    // the same connector would be met again by the drain.
    connector_reroute_queue2(connector, &rec);
    // Re-queued after the connector's locks are released: the target may be the connector
    // itself.
    for (int i = 0; i < pbuf_size(rec.to_reroute); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(rec.to_reroute, i));
        if (!connector_reroute_qe(qe, &rec)) orphan_add(qe, 1);
    }
    pbuf_free(rec.to_reroute);
    qe_db_reroute(connector);
    CONNQLOG(connector, XLOG_DEBUG, "%s: %s leave\n", __func__, cname(connector));
}

/* ---- retry of a failed entry ---- */

void connector_retryqe(connectorchild_t *cc, QE *qe) {
    // Splits a merged entry into its parts, fails an entry that may not be tried again, and
    // otherwise counts the attempt, sets its hold and queues it on the connector chosen below. The
    // caller must not use the entry afterwards: it may be completed, freed or already with another
    // session.
    if (!qe) return;
    connector_t *c = cc ? cc->connector : nullptr;
    // Without a session there is no delay, so the entry is due again at once.
    struct timeval delay = cc ? cc->holddelay : timeval{0, 0};
    int maxtries = c ? c->qemaxtries : 0;
    CLOG(cc, XLOG_DEBUG,
         "%s: %s retry message `%s' at %p with %d parts attempt %d of %d, delay %ld.%06ld\n",
         __func__, ccname(cc), idtext(qe), static_cast<void *>(qe), pbuf_size(qe->parts),
         qe->tries + 1, maxtries, (long)delay.tv_sec, (long)delay.tv_usec);
    if (pbuf_size(qe->parts) > 0) {
        pbuf_t *parts = qe->parts;
        // Detached first, so that freeing the enclosing entry cannot reach the parts, which by
        // then are queued or completed on their own. Each part is judged by its own tries and
        // options.
        qe->parts = nullptr;
        for (int i = 0; i < pbuf_size(parts); i++)
            connector_retryqe(cc, static_cast<QE *>(pbuf_getat(parts, i)));
        pbuf_free(parts);
        qe_free2(qe, 0);
        return;
    }
    // tries counts earlier failures, and the + 1 adds the present one. With qemaxtries 3, failures
    // at tries 0 and 1 are queued again and the one at tries 2 is final, which makes three
    // attempts; 0 sets no limit. The other three conditions end the entry at its first failure,
    // whatever the limit.
    if ((maxtries > 0 && qe->tries + 1 >= maxtries) ||
        qe_option_getint(qe, QRP_KEY_MESSAGEMODE, 0) == 2 ||
        qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) == 18 || (qe->flags & QE_FLAG_PROXIED)) {
        qe->dlr_post_response = nullptr;
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QRP_STATUS_FAILED, 0,
                               "maxtries reached");
        return;
    }
    connector_queue_delete(cc, qe);
    // Raised only after the limit test, which has already allowed for this attempt.
    qe->tries++;
    connector_plugin_result(cc, 3, qe, QRP_STATUS_EXPIRED, nullptr);
    struct timeval now;
    gettimeofday(&now, nullptr);
    tv_add(&now, &delay);
    // Now plus the session's delay: with a holddelay of 30 seconds the entry falls due 30 seconds
    // from here. The ready back end keeps it on its held side until then.
    qe->holduntil = now;
    // Later choices override earlier ones: the entry's own connector, then the failover connector,
    // then a fresh route.
    connector_t *target = c;
    if (c && c->failover) {
        connector_t *f = connector_getbyname(c->failover);
        if (f) {
            // If following the redirect yields no connector, the entry stays with its own one.
            f = connector_follow_redirect(cc, f, qe);
            if (f) {
                CLOG(cc, XLOG_DEBUG, "%s: %s moving failed message to %s\n", __func__, ccname(cc),
                     cname(f));
                target = f;
            }
        }
    }
    // The flag is read from the target chosen so far, so with a failover connector in place its
    // setting counts, not that of the connector that failed. When no route is found the target
    // stays.
    if (target &&
        (connector_getflags(target, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REROUTE_ON_FAIL)) {
        connector_t *routed = connector_xroute2(cc, qe, 1, nullptr);
        if (routed) target = routed;
    }
    if (!target) {
        // No connector to hold it: it fails rather than vanishing.
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QRP_STATUS_FAILED, 0,
                               "no connector to retry on");
        return;
    }
    // Taken from the connector that will send the entry next, which need not be the one that
    // failed.
    qe->retry_offset = connector_get_retry_offset(target);
    int flags3 = connector_getflags(target, CONNECTOR_FLAGS3);
    routelog_update(qe, QRP_STATUS_QUEUED, target->name,
                    (flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                    (flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
    connector_add_to_user(target, qe, persistfiles, 0);
}

}  // extern "C"

/* ---- a closing session hands back what it holds ---- */

/* The flush record: entries waiting to be written with no rejected part go back as they were,
 * entries with a written or rejected part are retried, and entries of a proxy session (whose
 * partner is gone) are completed as failed. */
struct cc_delete_pending_s {
    connectorchild_t *cc;
    // None of the three lists owns its entries. The sent operations have the last word: an entry
    // first filed here moves to failed when one of its parts turns out to have been written.
    pbuf_t *busyones;
    pbuf_t *failed;
    pbuf_t *dropped;
};

namespace {

// Compares addresses, not ids: two entries with equal ids are separate entries and both must be
// handed back.
bool holds(pbuf_t *list, QE *qe) {
    for (int i = 0; i < pbuf_size(list); i++)
        if (pbuf_getat(list, i) == qe) return true;
    return false;
}

void add_once(pbuf_t *list, QE *qe) {
    // Several operations of a session can point to the same entry, one per PDU. Listed twice, it
    // would be queued or completed twice.
    if (qe && !holds(list, qe)) pbuf_append(list, qe);
}

}  // namespace

extern "C" {

void cc_delete_pending_qe(cc_delete_pending_t *rec, QE *qe) {
    if (!qe) return;
    connectorchild_t *cc = rec->cc;
    // Tested before anything else, so that an entry bound to a proxy session does not reach a list
    // that leads back to a queue. The flush clears its current mark later, when it completes the
    // entry.
    if (cc_proxy_state(cc) > 0 || (qe->flags & QE_FLAG_PROXIED)) {
        add_once(rec->dropped, qe);
        return;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s restore qe %s npdus %d acked %d nacked %d\n", __func__,
         ccname(cc), idtext(qe), qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0), (int)qe->npdusacked,
         (int)qe->npdusnaked);
    connector_clearcurrent(cc, qe);
    if (holds(rec->failed, qe) || holds(rec->dropped, qe)) return;
    // A single rejected part is enough: an entry with one part rejected and two still waiting is
    // seen twice here and lands on failed once.
    add_once(qe->npdusnaked > 0 ? rec->failed : rec->busyones, qe);
}

int cc_delete_pending(oppending_t *op, void *arg) {
    auto *rec = static_cast<cc_delete_pending_t *>(arg);
    CLOG(rec->cc, XLOG_DEBUG2, "%s: %s kill oppending for operation %ld trn %d qepdu at %p\n",
         __func__, ccname(rec->cc), (long)op->operation, op->trn, static_cast<void *>(op->qepdu));
    // The entry must be filed before the PDU is freed, since the PDU is the way to it.
    if (op->qepdu) cc_delete_pending_qe(rec, op->qepdu->qe);
    qepdu_free(op->qepdu);
    // Cleared so that oppending_free does not meet the freed PDU.
    op->qepdu = nullptr;
    oppending_free(op);
    return 1;
}

// Files the waiting operations first and the sent ones second, and hands the entries on only when
// both lists of operations are emptied. Returns how many entries were retried or put back; those
// failed with a proxy session are not counted.
int connector_ccops_flush(connectorchild_t *cc) {
    if (!cc) return 0;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter proxy state %d\n", __func__, ccname(cc),
         cc_proxy_state(cc));
    cc_delete_pending_t rec{cc, pbuf_create(10, 10, PBUF_NOFREE), pbuf_create(10, 10, PBUF_NOFREE),
                            pbuf_create(2, 10, PBUF_NOFREE)};
    cc_foreach_pending(cc, cc_delete_pending, &rec);
    CLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", __func__, ccname(cc),
         static_cast<void *>(cc->opssent_lock));
    {
        mutex_guard_t g(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *ops = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (!ops) continue;
            // The slot is emptied rather than removed, so the indexes hold during the loop;
            // pbuf_compress closes the gaps afterwards.
            pbuf_putat(cc->opssent, i, nullptr);
            if (ops->qepdu) {
                // A written part makes the entry a tried one: it waits RETRYTIME.
                cc->holddelay.tv_sec = c ? c->retrytime : 0;
                cc->holddelay.tv_usec = 0;
                QE *qe = ops->qepdu->qe;
                if (qe && !holds(rec.dropped, qe)) {
                    if (cc_proxy_state(cc) > 0 || (qe->flags & QE_FLAG_PROXIED))
                        add_once(rec.dropped, qe);
                    else
                        add_once(rec.failed, qe);
                    // Of an entry with one part written and two waiting, the first pass put it on
                    // busyones. Left there, it would be both retried and put back, and so be
                    // queued twice.
                    pbuf_remove2(rec.busyones, qe, nullptr);
                }
                qepdu_free(ops->qepdu);
                ops->qepdu = nullptr;
            }
            // Called for each sent operation, also for one without a PDU, and before the operation
            // is freed because it needs the trn.
            if (c && c->func_clear_trn) c->func_clear_trn(cc, ops->trn);
            opsent_free(ops);
        }
        pbuf_compress(cc->opssent);
    }
    // Each entry the session's end hands back leaves a line, so that an entry sent again can
    // be told from one sent twice.
    for (int i = 0; i < pbuf_size(rec.failed); i++) {
        // These loops run after opssent_lock is released. The log lines come before the hand-over,
        // since the entry may be gone once connector_retryqe returns.
        auto *qe = static_cast<QE *>(pbuf_getat(rec.failed, i));
        CLOG(cc, XLOG_DEBUG2, "%s: %s retry qe %s at %p\n", __func__, ccname(cc), idtext(qe),
             static_cast<void *>(qe));
        CLOG(cc, XLOG_INFO,
             "%s: %s qe `%s' written and not answered when the session ended, "
             "retried\n",
             __func__, ccname(cc), idtext(qe));
        connector_retryqe(cc, qe);
    }
    // Put back without connector_retryqe: tries and hold stay as they were, so a closing session
    // uses up none of the attempts of an entry it did not write.
    for (int i = 0; i < pbuf_size(rec.busyones); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(rec.busyones, i));
        CLOG(cc, XLOG_DEBUG2, "%s: %s mark qe %s at %p as not busy\n", __func__, ccname(cc),
             idtext(qe), static_cast<void *>(qe));
        CLOG(cc, XLOG_INFO,
             "%s: %s qe `%s' not written when the session ended, back to its "
             "queue\n",
             __func__, ccname(cc), idtext(qe));
        if (c)
            connector_addqe(c, qe);
        else
            qe_free(qe);
    }
    // An entry bound to a proxy session cannot go anywhere else: it fails with its event
    // rather than vanishing without a trace.
    for (int i = 0; i < pbuf_size(rec.dropped); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(rec.dropped, i));
        connector_clearcurrent(cc, qe);
        connector_queue_delete(cc, qe);
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QRP_STATUS_FAILED, 0,
                               "proxy session closed");
    }
    // Counted before the buffers are freed.
    int handed = pbuf_size(rec.failed) + pbuf_size(rec.busyones);
    pbuf_free(rec.busyones);
    pbuf_free(rec.failed);
    pbuf_free(rec.dropped);
    // What is still queued for a proxy session has no other session to go to either, so it is
    // failed as well.
    if (cc_proxy_state(cc) > 0) connector_clear_queue(cc);
    CLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, ccname(cc));
    return handed;
}

void connector_clear_queue(connectorchild_t *cc) {
    if (!cc || !cc->connector) return;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter queue size %d\n", __func__, ccname(cc),
         connectorchild_queuesize(cc));
    // Each round takes one entry off the queue and completes it, until the fetch returns null.
    while (QE *qe = connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, nullptr, nullptr, nullptr,
                                          nullptr)) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s kill qe %s at %p\n", __func__, ccname(cc), idtext(qe),
             static_cast<void *>(qe));
        connector_queue_delete(cc, qe);
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QRP_STATUS_FAILED, 0,
                               "proxy session closed");
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, ccname(cc));
}

/* ---- restore ---- */

int connector_load_one(QE *qe, const char *connname, int *save) {
    // Takes over the entry in every case: it is freed, queued or made an orphan. The return value
    // is 0 throughout and tells the caller nothing about which.
    if (!qe) return 0;
    // The default of 1 lets an entry without a message type be restored like an ordinary one.
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 18) {
        xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             "%s: qe %s has message type login, which should not be restored\n", __func__,
             idtext(qe));
        qe_free(qe);
        return 0;
    }
    connector_t *c = connname ? connector_getbyname(connname) : nullptr;
    if (c) {
        // The entry goes to the named connector itself, with no new routing, unlike in
        // queues_insert. A null save counts as 0.
        connector_add_to_user(c, qe, save ? *save : 0, 0);
        return 0;
    }
    if (connname && *connname)
        xlog(XLOG_FAC_CONNECTOR | XLOG_WARNING,
             "%s: qe %s is orphaned, can't find connector `%s'\n", __func__, idtext(qe), connname);
    else
        xlog(XLOG_FAC_CONNECTOR | XLOG_WARNING, "%s: qe %s is orphaned\n", __func__, idtext(qe));
    orphan_add(qe, 0);
    return 0;
}

// Routes the entry afresh from the connector it was received on. Returns 1 when it was queued and
// 0 when it became an orphan; either way the entry is no longer the caller's.
int queues_insert(QE *qe) {
    if (!qe) return 0;
    const char *name = qe_option_get(qe, QRP_KEY_CONNECTOR);
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: id=%s connector=%s\n", __func__, idtext(qe),
         name ? name : "");
    connector_t *received = connector_getbyname(name);
    connector_t *target = received ? connector_route2(received, qe, 1) : nullptr;
    if (target) {
        connector_add_to_user(target, qe, 1, 0);
        return 1;
    }
    xlog(XLOG_FAC_CONNECTOR | XLOG_WARNING, "%s: orphaned id=%s\n", __func__, idtext(qe));
    // An orphan has no target, so the receiving connector's flags decide whether body and options
    // are logged. If that connector is unknown too, neither is.
    int flags3 = received ? connector_getflags(received, CONNECTOR_FLAGS3) : 0;
    routelog_update(qe, QRP_STATUS_ORPHANED, nullptr,
                    (flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                    (flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
    orphan_add(qe, 1);
    return 0;
}

}  // extern "C"
