// Per-user queues and fetch-or-wait. Lists are AVL trees in queue order that own nothing:
// an entry on a list belongs to the queue, and whoever extracts it owns it. A fetch holds
// the instance's condition lock from its scan until its wait, so a wake-up sent by an
// enqueue after the scan cannot be lost.
#include "connectors/connectorqueue.h"

#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <string>

#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorstate.h"
#include "connectors/csm.h"
#include "connectors/merge.h"
#include "connectors/orphan.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "connectors/throttle.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/tree.h"
#include "foundation/domain.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "stores/kwstore.h"
#include "stores/ldb.h"
#include "stores/qe-db.h"
#include "stores/routestatus.h"

namespace {

int qe_instance(QE *qe) {
    return qe_option_getint(qe, QRP_KEY_INSTANCE, -1);
}

// Whole milliseconds from a to b (negative when b lies before a). Counted in microseconds
// first: across a second's turn the microseconds' difference is negative, and dividing it
// alone would round that part up (a wait one millisecond too long).
long tv_msecs(const struct timeval *a, const struct timeval *b) {
    return ((b->tv_sec - a->tv_sec) * 1000000L + (b->tv_usec - a->tv_usec)) / 1000L;
}

bool tv_after(const struct timeval *a, const struct timeval *b) {
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

// Whether xlog writes lines of the level; for lines whose arguments cost more than the test.
bool debug_lines(int level = 6) {
    return __atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= level;
}

// A name as a key of the trie of queues, read in place: the trie reads a key's bytes and
// keeps none of them, and a lookup runs for every entry queued and every fetch.
vbuf_t key_view(const char *key) {
    vbuf_t k;
    vbuf_init0(&k);
    k.ptr = const_cast<char *>(key);
    k.len = static_cast<uint32_t>(strlen(key));
    k.size = k.len + 1;
    k.flags |= VBUF_NOTOWNED;
    return k;
}

void list_destroy_value(void *list) {
    list_destroy(static_cast<list_t *>(list));
}

// Whether a newly queued entry can change what an instance does now. One whose requests fill
// its window (waiting and outstanding together) takes no entry before a response frees room,
// and that response wakes it; woken for every entry queued meanwhile, it would only look and
// sleep again. An instance run by a session state machine hears every event.
bool takes_entries_now(connectorchild_t *cc) {
    if (!cc || cc->csm || !cc->connector) return true;
    int max = cc->connector->opsmaxpending;
    if (max <= 0) return true;
    return cc_waiting_requests(cc) + cc_outstanding_requests(cc) < max;
}

int64_t tv_us(const struct timeval *t) {
    return int64_t(t->tv_sec) * 1000000 + t->tv_usec;
}

// The count of entries queued is raised before the sleepers are counted, and a waiter counts
// itself before it reads the count again (connector_waitfornext): either this sees the waiter
// and signals it under the condition's lock, or the waiter sees the count moved and looks at
// the queue again. A writer busy with its turn is not signalled for every entry queued meanwhile.
// Nor is one that wakes by itself before the entry is due (a report held for its delay): the
// waiter writes when it wakes before it counts itself, so a waiter seen here has written it.
void wake_for_entry(connectorchild_t *cc, int64_t due_us) {
    if (!cc) return;
    if (!cc->csm) {
        __atomic_add_fetch(&cc->entries_queued, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&cc->sleepers, __ATOMIC_SEQ_CST) == 0) return;
        if (due_us >= __atomic_load_n(&cc->wake_at_us, __ATOMIC_SEQ_CST)) return;
    }
    if (takes_entries_now(cc)) cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
}

// Every instance of a connector hears of an entry queued for any of them. The instances are
// copied out under the children's lock, as connector_get_children does, but onto the stack:
// an entry is queued for every message and every report.
void wake_instances(connector_t *connector, int64_t due_us) {
    connectorchild_t *few[32];
    int n = 0;
    bool more = false;
    {
        mutex_guard_t g(connector->childlock);
        for (int i = 0; connector->children && i < pbuf_size(connector->children); i++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
            if (!cc) continue;
            if (n == int(sizeof few / sizeof few[0])) {
                more = true;
                break;
            }
            few[n++] = cc;
        }
    }
    if (more) {
        pbuf_t *children = connector_get_children(connector);
        for (int i = 0; i < pbuf_size(children); i++)
            wake_for_entry(static_cast<connectorchild_t *>(pbuf_getat(children, i)), due_us);
        pbuf_free(children);
        return;
    }
    for (int i = 0; i < n; i++) wake_for_entry(few[i], due_us);
}

// What this thread last saw of an instance's count of entries queued, taken before it looks at
// the instance's queue.
thread_local connectorchild_t *looked_at = nullptr;
thread_local unsigned looked_at_count = 0;

// The connector's next expiry moves up to exp (0: the entries expire never).
void note_expire(connectorchild_t *cc, connector_t *c, time_t exp) {
    if (exp <= 0) return;
    mutex_guard_t g(c->expire_at_lock);
    if (c->expire_at == 0 || exp < c->expire_at) {
        xlog(XLOG_DEBUG2, "%s: %s next expire changed from %ld to %ld\n", __func__, ccname(cc),
             static_cast<long>(c->expire_at), static_cast<long>(exp));
        c->expire_at = exp;
    }
}

// An entry joining a queue depends on records its makers may still hold (its own record, its
// state's last change, a route worker's or a lane's bookkeeping of it): all of them were held
// before it joins, so the flush that writes what is held now covers them. Its sender writes out
// that much before the peer sees the entry, and no more.
void mark_records(QE *qe) {
    long mark = cc_entry_mark();
    if (mark > qe->ldb_mark) qe->ldb_mark = mark;
}

}  // namespace

extern "C" {

/* ---- lists ---- */

list_t *connector_getqueue_for(connector_t *connector, QE *, int createit, const char *username,
                               list_t **list2p) {
    if (!connector) return nullptr;
    const char *key = nonempty(username) ? username : CONNECTOR_QUEUE_SHARED;
    vbuf_t k = key_view(key);
    mutex_guard_t g(connector->queuelock);
    if (!connector->queues) connector->queues = tree_create(list_destroy_value);
    auto *list = static_cast<list_t *>(tree_getvalue(connector->queues, &k));
    if (!list && createit) {
        list = list_create_with(connectorqueue_ready_register, queuecompare, LIST_NOFREE);
        tree_setvalue(connector->queues, &k, list);
        xlog(XLOG_DEBUG2, "%s: %s creating new queue list at %p for user `%s'\n", __func__,
             nn(connector->name), static_cast<void *>(list), key);
    }
    if (!createit && nonempty(username) && connector->type == CONNECTOR_TYPE_INCOMING &&
        (list2p || !list)) {
        vbuf_t shared = key_view(CONNECTOR_QUEUE_SHARED);
        auto *sl = static_cast<list_t *>(tree_getvalue(connector->queues, &shared));
        if (list) {
            if (list2p) *list2p = sl;
        } else {
            list = sl;
        }
    }
    // The size costs a lock of the list: asked for only when the line is written.
    if (debug_lines())
        xlog(XLOG_DEBUG2, "%s: %s done, returning list keyed `%s' at %p, size %d\n", __func__,
             nn(connector->name), key, static_cast<void *>(list), list_size(list));
    return list;
}

list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int createit, list_t **list2p,
                           vbuf_t *usernamebuf) {
    if (list2p) *list2p = nullptr;
    if (!cc || !cc->connector) return nullptr;
    connector_t *c = cc->connector;
    vbuf_t name;
    vbuf_init0(&name);
    if (qe) {
        if (c->type == CONNECTOR_TYPE_INCOMING && qe_instance(qe) < 0)
            vbuf_append(&name, nn(qe_option_get(qe, QRP_KEY_XUSERNAME)));
    } else {
        connector_get_username(cc, &name);
    }
    if (usernamebuf) {
        vbuf_init(usernamebuf);
        vbuf_appendbuf(usernamebuf, &name);
    }
    list_t *list = connector_getqueue_for(c, qe, createit, vbuf_tostring(&name), list2p);
    vbuf_freeptr(&name);
    return list;
}

int connectorqueue_sumsize(list_t *list) {
    return list_size(list);
}

/* ---- enqueue ---- */

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *qebuf, int saveit, int is_new) {
    if (!cc || !qe) return -1;
    connector_t *c = cc->connector;
    list_t *list = connector_getqueue(cc, qe, 1, nullptr, nullptr);
    if (debug_lines(5))
        xlog(XLOG_DEBUG, "%s: %s adding qe %s at %p to list with %d entries\n", __func__,
             ccname(cc), qe_id_s(qe), static_cast<void *>(qe), list_size(list));
    int rc = 0;
    if (saveit && !qe->post_response && qe_db_save(c, qe, qebuf) != 0) {
        // A new message whose sender hears of the failure is refused instead: not queued.
        if (is_new == CONNECTOR_ADD_REFUSE_UNSAVED) return -1;
        // The entry was accepted: dropping it here would lose the message. It stays queued
        // in memory, where a later save (retry, restart export) can still catch it.
        qe->flags |= QE_FLAG_INMEMORY;
        xlog(XLOG_WARNING, "%s: %s could not save qe `%s', keeping it queued in memory\n", __func__,
             ccname(cc), qe_id_s(qe));
        rc = -1;
    }
    note_expire(cc, c, qe_expire_at(qe));
    profiling_start(&qe->profdata);
    notify_queue_size(cc);
    mark_records(qe);
    list_insert(list, qe);
    return rc;
}

}  // extern "C"

namespace {

// What an entry joining a queue starts with.
void prepare_for_queue(QE *qe, int inst) {
    if (inst >= 0 || (qe->flags & QE_FLAG_DB_TC)) qe->flags |= QE_FLAG_INMEMORY;
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    if (msgtype == 13 || msgtype == 15) qe->flags |= QE_FLAG_INMEMORY;
    qe_setmerging(qe, 0);
    qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 0);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
}

// A queue-size notifier looks at the queue before each entry joins it: entries then join one
// by one.
bool queue_size_watched(connector_t *c) {
    pbuf_t *const *lists = c->notifier_lists;
    return lists && pbuf_size(lists[NOTIFIER_QUEUE_SIZE_OVER]) > 0;
}

}  // namespace

extern "C" {

void connector_add_to_user_all(connector_t *connector, QE *const *qes, int n) {
    connectorchild_t *dummy = connector ? connector_getdummychild(connector) : nullptr;
    bool together = dummy && qe_db_queue_internally() && !queue_size_watched(connector);
    // The queue of an entry depends on the entry only for a user's entries on an incoming
    // connector.
    bool per_user = connector && connector->type == CONNECTOR_TYPE_INCOMING;
    constexpr int kAtOnce = 64;
    void *run[kAtOnce];
    int k = 0;
    list_t *run_list = nullptr;
    int64_t due_us = INT64_MAX;
    time_t expire = 0;
    // The instances are woken once, after the last run has joined its queue (every instance
    // hears of an entry in any of the connector's queues): a sleeping instance woken for the
    // first run would only find part of the batch.
    int64_t wake_due_us = INT64_MAX;
    bool woken = true;
    auto join = [&]() {
        if (k == 0) return;
        note_expire(dummy, connector, expire);
        list_insert_all(run_list, run, k);
        wake_due_us = std::min(wake_due_us, due_us);
        woken = false;
        k = 0;
        due_us = INT64_MAX;
        expire = 0;
    };
    auto wake = [&]() {
        if (woken) return;
        wake_instances(connector, wake_due_us);
        wake_due_us = INT64_MAX;
        woken = true;
    };
    for (int i = 0; i < n; i++) {
        QE *qe = qes[i];
        if (!qe) continue;
        int inst = qe_instance(qe);
        if (!together || inst >= 0) {
            join();
            wake();
            connector_add_to_user(connector, qe, 0, 1);
            continue;
        }
        prepare_for_queue(qe, inst);
        list_t *list =
            (per_user || !run_list) ? connector_getqueue(dummy, qe, 1, nullptr, nullptr) : run_list;
        if (k > 0 && (list != run_list || k == kAtOnce)) join();
        run_list = list;
        if (debug_lines(5))
            xlog(XLOG_DEBUG, "%s: %s adding qe %s at %p to list with %d entries\n", __func__,
                 ccname(dummy), qe_id_s(qe), static_cast<void *>(qe), list_size(list) + k);
        // Read now: once queued, the entry may be taken and freed by another thread.
        due_us = std::min(due_us, tv_us(&qe->holduntil));
        time_t exp = qe_expire_at(qe);
        if (exp > 0 && (expire == 0 || exp < expire)) expire = exp;
        profiling_start(&qe->profdata);
        mark_records(qe);
        run[k++] = qe;
    }
    join();
    wake();
}

int connector_add_to_user(connector_t *connector, QE *qe, int saveit, int is_new) {
    if (!qe) return 0;
    if (!connector) {
        qe_free2(qe, 0);
        return -1;
    }
    int inst = qe_instance(qe);
    // Read now: once queued, the entry may be taken and freed by another thread.
    int64_t due_us = tv_us(&qe->holduntil);
    prepare_for_queue(qe, inst);

    char stack[4096];
    vbuf_t buf;
    vbuf_initbuf(&buf, stack, sizeof stack);
    int rc;
    connectorchild_t *cc = nullptr;
    if (qe_db_queue_internally() || (qe->flags & QE_FLAG_INMEMORY)) {
        if (inst >= 0) cc = connector_getchild(connector, inst);
        if (!cc) cc = connector_getdummychild(connector);
        rc = connector_add_to_list(cc, qe, &buf, saveit, is_new);
    } else {
        rc = qe_db_save(connector, qe, &buf);
        if (rc == 0) {
            qe_db_release(qe);
        } else if (is_new == CONNECTOR_ADD_REFUSE_UNSAVED) {
            vbuf_freeptr(&buf);
            return rc;
        } else {
            // The store refused it: keep the entry in memory instead of losing it.
            qe->flags |= QE_FLAG_INMEMORY;
            xlog(XLOG_WARNING, "%s: %s could not save qe `%s' (%d), keeping it queued in memory\n",
                 __func__, nn(connector->name), qe_id_s(qe), rc);
            connector_add_to_list(connector_getdummychild(connector), qe, nullptr, 0, is_new);
        }
    }
    vbuf_freeptr(&buf);
    // The entry is queued in every case above, so the instances that can take it must hear
    // of it.
    if (cc && inst >= 0) {
        wake_for_entry(cc, due_us);
    } else {
        wake_instances(connector, due_us);
    }
    return rc;
}

void connector_addqe(connector_t *connector, QE *qe) {
    if (!qe) return;
    connector_add_to_user(connector, qe, persistfiles, 0);
}

int connector_addqe_and_log(connectorchild_t *cc, connector_t *connector, QE *qe, int flags,
                            qeid_t *id) {
    if (!qe) return 0;
    int status = QRP_STATUS_QUEUED;
    if (!connector) {
        if (orphans_getmaxsize() == -1) {
            vbuf_t user, text;
            vbuf_init0(&user);
            vbuf_init0(&text);
            connector_get_username(cc, &user);
            vbuf_append(&text, "message received on connector `");
            vbuf_append(&text, ccname(cc));
            vbuf_append(&text, "' by user `");
            vbuf_appendbuf(&text, &user);
            vbuf_append(&text, "' with source '");
            vbuf_append(&text, nn(qe_option_get(qe, QRP_KEY_SOURCEADDR)));
            vbuf_append(&text, "' has no valid route and is therefore rejected");
            periodic_entry(cc, XLOG_WARNING, &text);
            xlog(XLOG_DEBUG,
                 "%s: %s message with source `%s' destination `%s' by username `%s' rejected, "
                 "no valid route found\n",
                 __func__, ccname(cc), nn(qe_option_get(qe, QRP_KEY_SOURCEADDR)),
                 nn(qe_option_get(qe, QRP_KEY_DESTADDR)), vbuf_tostring(&user));
            vbuf_freeptr(&user);
            vbuf_freeptr(&text);
            qe_free(qe);
            return 20;
        }
        status = QRP_STATUS_ORPHANED;
        flags |= CONNECTOR_ADDQE_ORPHAN;
    }
    // An entry given its id here (a receipt, for one) is new like a submit whose driver drew
    // its id: its route-status and report records are made without looking for old ones.
    struct NewMark {
        bool on = false;
        const QE *was = nullptr;
        ~NewMark() {
            if (on) connector_intake_swap_new(was);
        }
    } drawn;
    if (!nonempty(qe_id_s(qe))) {
        if (qe_db_getid(qe) != 0) {
            qe_free(qe);
            return 7;
        }
        drawn.was = connector_intake_swap_new(qe);
        drawn.on = true;
    }
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: %s routing qe %s with flags 0x%02x and proxy state %d to %s,%d\n",
             __func__, ccname(cc), qe_id_s(qe), qe->flags, cc ? cc_proxy_state(cc) : 0,
             connector ? nn(connector->name) : "orphan queue", qe_instance(qe));
    qe_id_copy(qe, id);
    if (qe->flags & QE_FLAG_PROXIED) qe->flags |= QE_FLAG_NOSAVE;
    connector_t *in = cc ? cc->connector : nullptr;
    if (in && in->func_update_id && connector) in->func_update_id(cc, connector, qe);
    if (qe->wants_dlr && nonempty(qe_option_get(qe, QRP_KEY_EXTRA_DESTADDR))) {
        qe->wants_dlr = 0;
        qe_option_replaceint(qe, QRP_KEY_DLR, 0);
    }
    if (!(flags & CONNECTOR_ADDQE_RECEIVED_BEFORE)) {
        connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(flags, status));
        if (!(flags & CONNECTOR_ADDQE_NO_ROUTELOG)) {
            int f3 = connector ? connector_getflags(connector, CONNECTOR_FLAGS3) : 0;
            routelog_add(qe, status, connector ? connector->name : nullptr,
                         (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY) != 0,
                         (f3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION) != 0);
        }
        connector_submit_copy(cc, qe);
    }
    if (!connector) {
        qeinfo_db_gather_join();  // its record before anyone can look it up
        orphan_add(qe, persistfiles);
        return 0;
    }
    if (qe->wants_dlr) {
        if (connector_intake_take_new(qe))
            dlr_add_new(cc, qe, qe->wants_dlr);
        else
            dlr_add(cc, qe, qe->wants_dlr);
    }
    if (((in && (connector_getflags(in, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN)) ||
         (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS)) &&
        qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 1)
        kwstore_add(cc, qe, nullptr, nullptr, nullptr);
    int deferred_rc = 0;
    if (connector_intake_defer(connector, qe, &deferred_rc)) return deferred_rc;
    qeinfo_db_gather_join();  // queued at once: its record before anyone can look it up
    if (connector_add_to_user(connector, qe, persistfiles, CONNECTOR_ADD_REFUSE_UNSAVED) == 0)
        return 0;
    connector_refuse_unstored(cc, connector, qe);
    return 1;
}

void connector_submit_copy(connectorchild_t *cc, QE *qe) {
    connector_t *in = cc ? cc->connector : nullptr;
    if (!in || !nonempty(in->copy_to) || !qe) return;
    connector_t *to = connector_getbyname(in->copy_to);
    if (!to) {
        xlog(XLOG_DEBUG2, "%s: %s cannot find connector %s\n", __func__, ccname(cc), in->copy_to);
        return;
    }
    QE *copy = qe_duplicate(qe);
    if (!copy) return;
    if (qe_db_getid(copy) != 0) {
        qe_free(copy);
        return;
    }
    qe_option_replace(copy, QRP_KEY_ORIGINAL_ID, qe_id_s(qe));
    qe_option_replaceint(copy, QRP_KEY_ORIGINAL_DLR, qe_option_getint(qe, QRP_KEY_DLR, 0));
    qe_option_delete(copy, QRP_KEY_DLR);
    copy->wants_dlr = 0;
    xlog(XLOG_DEBUG2, "%s: %s copied message %s into message %s, routed to %s\n", __func__,
         ccname(cc), qe_id_s(qe), qe_id_s(copy), nn(to->name));
    connector_add_to_user(to, copy, persistfiles, 1);
}

/* ---- fetch ---- */

void qe_match_set_interval(qe_match_t *match, time_t oldest) {
    if (!match) return;
    match->oldest.tv_sec = oldest;
    match->oldest.tv_usec = 0;
    if (oldest != 0 && oldest + 15 <= match->now.tv_sec) {
        match->newest.tv_sec = oldest + 15;
        match->newest.tv_usec = 0;
    } else {
        match->newest = match->now;
    }
}

}  // extern "C"

namespace {

// The members of a match that need no storage of their own: flags, times and the instance.
void match_init_plain(connectorchild_t *cc, qe_match_t *match, const struct timeval *now,
                      int flags) {
    memset(match, 0, sizeof *match);
    match->flags = flags;
    if (now) match->now = *now;
    match->deltime = (flags & QE_MATCH_DELTIME) ? match->now.tv_sec : 0;
    match->cc = cc;
    int proxy_state = 0;
    if (cc) {
        mutex_guard_t g(cc->threadlock);
        proxy_state = cc->proxy_state;
    }
    if (proxy_state != 0) match->flags |= QE_MATCH_PROXY;
    qe_match_set_interval(match, (cc && cc->connector) ? cc->connector->oldest : 0);
}

// What the scan of an instance's list reads (qe_oktosend), on storage the caller lends: the
// fetch runs once for every entry sent, and the user name only the store's search needs.
// The address goes to the heap only when it does not fit the caller's buffer; the other
// sessions' addresses are owned by others, whose array starts empty and grows on first use.
struct scan_match_t {
    qe_match_t match;
    char ip[64];
    pbuf_t others;
};

void scan_match_init(connectorchild_t *cc, scan_match_t *m, const struct timeval *now, int flags) {
    match_init_plain(cc, &m->match, now, flags);
    m->others = pbuf_t{0, 0, 4, nullptr, nullptr, nullptr};
    m->match.other_ips = &m->others;
    bool user = false;
    if (cc) {
        mutex_guard_t g(cc->userlock);
        user = cc->username != nullptr;
        if (nonempty(cc->remoteip)) {
            size_t n = strlen(cc->remoteip);
            if (n < sizeof m->ip) {
                memcpy(m->ip, cc->remoteip, n + 1);
                m->match.my_ip = m->ip;
            } else {
                m->match.my_ip = xstrdup(cc->remoteip);
            }
        }
    }
    // Other sessions are those of the same user: without one there are none to ask for.
    // cc_get_other_ips takes userlock itself.
    if (cc && m->match.my_ip && user) cc_get_other_ips(cc, m->match.other_ips);
}

void scan_match_clear(scan_match_t *m) {
    pbuf_destroy(&m->others);
    if (m->match.my_ip != m->ip) zot_free(m->match.my_ip);
    m->match.my_ip = nullptr;
    m->match.other_ips = nullptr;
}

}  // namespace

extern "C" {

void qe_match_init(connectorchild_t *cc, qe_match_t *match, const struct timeval *now, int flags) {
    match_init_plain(cc, match, now, flags);
    match->other_ips = pbuf_create(2, 4, nullptr);
    match->username = vbuf_create(32, 32);
    connector_get_username(cc, match->username);
    if (cc) {
        mutex_guard_t g(cc->userlock);
        if (nonempty(cc->remoteip)) match->my_ip = xstrdup(cc->remoteip);
    }
    // cc_get_other_ips takes userlock itself.
    if (cc && match->my_ip) cc_get_other_ips(cc, match->other_ips);
}

void qe_match_clear(qe_match_t *match) {
    if (!match) return;
    match->result.anotherdomain = nullptr;
    match->result.domaininfo = nullptr;
    vbuf_destroy(match->username);
    match->username = nullptr;
    pbuf_free(match->other_ips);
    match->other_ips = nullptr;
    zot_free(match->my_ip);
    match->my_ip = nullptr;
}

}  // extern "C"

namespace {

// What refuses an entry by itself: a merge in progress, its hold or its delivery time.
bool sendable_entry(QE *qe, qe_match_t *match) {
    if (qe_ismerging(qe)) return false;
    if (!(match->flags & QE_MATCH_IGNORE_HOLD)) {
        if (tv_after(&qe->holduntil, &match->now)) {
            if (match->next && tv_after(match->next, &qe->holduntil)) *match->next = qe->holduntil;
            return false;
        }
    }
    return !(match->deltime > 0 && qe->deltime > match->deltime);
}

// What refuses an entry for the instance asking: the instance it is pinned to and the session
// it is bound to. The answer is the same for every entry of one group of the ready queue.
// Its lines carry the name of the check they were written by before it was split.
bool sendable_here(QE *qe, qe_match_t *match) {
    int inst = qe_instance(qe);
    if (inst < 0) {
        if (match->flags & QE_MATCH_PROXY) return false;
    } else if (!match->cc || match->cc->instance != inst) {
        return false;
    }
    const char *out = qe_option_get(qe, QRP_KEY_REMOTEIP_OUT);
    if (nonempty(match->my_ip) && nonempty(out)) {
        if (strcmp(match->my_ip, out) == 0) {
            xlog(XLOG_DEBUG2, "%s: %s yes, qe `%s' is my dlr!\n", __func__, ccname(match->cc),
                 qe_id_s(qe));
            return true;
        }
        for (int i = 0; i < pbuf_size(match->other_ips); i++) {
            auto *ip = static_cast<const char *>(pbuf_getat(match->other_ips, i));
            if (ip && strcmp(ip, out) == 0) {
                xlog(XLOG_DEBUG2, "%s: %s no, qe `%s' is for another connection\n", __func__,
                     ccname(match->cc), qe_id_s(qe));
                return false;
            }
        }
    }
    return true;
}

int entry_test(void *item, void *arg) {
    return sendable_entry(static_cast<QE *>(item), static_cast<qe_match_t *>(arg)) ? 1 : 0;
}

int group_test(void *item, void *arg) {
    return sendable_here(static_cast<QE *>(item), static_cast<qe_match_t *>(arg)) ? 1 : 0;
}

}  // namespace

extern "C" {

int qe_oktosend(QE *qe, qe_match_t *match) {
    if (!qe || !match) return 0;
    return sendable_entry(qe, match) && sendable_here(qe, match) ? 1 : 0;
}

int connectorchild_can_send(connectorchild_t *cc) {
    if (!cc || !cc->connector) return 0;
    connector_t *c = cc->connector;
    int cf[3];
    connector_get_all_flags(c, cf);
    if (cf[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) {
        xlog(XLOG_DEBUG2, "%s: %s FORCED_CLOSE is set, not sending anything\n", __func__,
             ccname(cc));
        return 0;
    }
    if (cf[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_HOLD) {
        xlog(XLOG_DEBUG2, "%s: %s HOLD is set, not sending anything\n", __func__, ccname(cc));
        return 0;
    }
    {
        mutex_guard_t g(cc->userlock);
        if (cc->au) {
            int f = cc_getflags(cc);
            if (f & (CC_FLAG_ONE | CC_FLAG_ALL)) {
                xlog(XLOG_DEBUG2, "%s: %s ONE flag is %s, ALL flag is %s, send is ok\n", __func__,
                     ccname(cc), (f & CC_FLAG_ONE) ? "yes" : "no",
                     (f & CC_FLAG_ALL) ? "yes" : "no");
                return 1;
            }
            bool rx;
            {
                mutex_guard_t ga(cc->au->lock);
                rx = (cc->au->flags & ACCESSUSER_FLAG_RX) != 0;
            }
            if (rx) {
                xlog(XLOG_DEBUG2, "%s: %s user %s is RX, send prohibited\n", __func__, ccname(cc),
                     nn(cc->au->user));
                return 0;
            }
            xlog(XLOG_DEBUG2, "%s: %s yes, we can send\n", __func__, ccname(cc));
            return 1;
        }
    }
    // The proxy state is read for the line alone: its lock is taken only when it is written.
    if (debug_lines()) {
        int proxy_state;
        {
            mutex_guard_t g(cc->threadlock);
            proxy_state = cc->proxy_state;
        }
        xlog(XLOG_DEBUG2, "%s: %s proxy state %d, proxy flags 0x%02x, no user and type %s\n",
             __func__, ccname(cc), proxy_state, 0,
             c->type == CONNECTOR_TYPE_OUTGOING ? "outgoing" : "incoming");
    }
    return c->type == CONNECTOR_TYPE_OUTGOING ? 1 : 0;
}

void connectorchild_found(connectorchild_t *cc, QE *qe) {
    int f = cc_getflags(cc);
    if (qe && (f & CC_FLAG_ONE)) {
        cc_clearflags(cc, CC_FLAG_ONE);
        xlog(XLOG_DEBUG2, "%s: %s one message sent, clearing the ONE flag\n", __func__, ccname(cc));
    } else if (!qe && (f & CC_FLAG_ALL)) {
        cc_clearflags(cc, CC_FLAG_ALL);
        xlog(XLOG_DEBUG2, "%s: %s all messages sent, clearing the ALL flag\n", __func__,
             ccname(cc));
    }
}

int connector_isok(connector_t *connector) {
    if (!connector) return 0;
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE) return 0;
    thread_state_t s = connector_getstate(connector);
    xlog(XLOG_DEBUG2, "%s: %s has state %d\n", __func__, nn(connector->name), static_cast<int>(s));
    return s == ZOTTHREADSTATE_CONNECTED || s == ZOTTHREADSTATE_IDLE || s == ZOTTHREADSTATE_BOUND;
}

int cc_throttle_out(connectorchild_t *cc, QE *qe, time_t now) {
    throttling_result_t result;
    throttling_result_init(&result);
    int verdict = throttling_check(nullptr, qe, 0, now, &result);
    connector_t *c = cc->connector;
    if (verdict == THROTTLING_PASS)
        verdict = throttling_check_list(c->throttle_out, qe, 0, now, &result);
    int consumed = 0;
    if (verdict == THROTTLING_REROUTE) {
        connector_t *to = connector_getbyname(result.reroute_to);
        if (!to) {
            verdict = THROTTLING_REJECT;
        } else if (to == c) {
            verdict = THROTTLING_PASS;
            result.delay = 0;
        } else {
            connector_addqe(to, qe);
            consumed = 1;
        }
    }
    if (!consumed && (verdict == THROTTLING_REJECT || verdict == THROTTLING_DROP)) {
        const char *text =
            nonempty(result.status_info_text) ? result.status_info_text : "throttled";
        std::string why = text;  // the result's text goes with it
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, QRP_STATUS_REJECTED, 0,
                               why.c_str());
        notify_throttle(cc, why.c_str());
        consumed = 1;
    } else if (!consumed && verdict == THROTTLING_PASS && result.delay > 0) {
        qe->holduntil.tv_sec = now + result.delay;
        connector_add_to_list(cc, qe, nullptr, 0, 0);
        consumed = 1;
    }
    throttling_result_destroy(&result);
    return consumed;
}

namespace {

int idle_test(void *item, void *arg) {
    return qe_oktosend(static_cast<QE *>(item), static_cast<qe_match_t *>(arg));
}

}  // namespace

QE *connector_getidleqe(connectorchild_t *cc, list_t *list, const struct timeval *now, int flags,
                        struct timeval *next) {
    QE *qe = nullptr;
    if (list) {
        scan_match_t scan;
        scan_match_init(cc, &scan, now, flags);
        scan.match.next = next;
        // The ready queue takes the next entry due without walking those that wait; a fetch
        // that ignores holds looks at the whole queue.
        if (flags & QE_MATCH_IGNORE_HOLD)
            qe = static_cast<QE *>(list_extractbyfunc(list, idle_test, &scan.match));
        else
            qe = static_cast<QE *>(
                list_extractready(list, now, group_test, entry_test, &scan.match, next));
        scan_match_clear(&scan);
    }
    // A store that keeps no queues of its own (the entries are all in the lists) has nothing
    // to fetch: an empty look at the lists builds no search for it.
    if (!qe && !(flags & QE_MATCH_NO_STORE) && !qe_db_queue_internally()) {
        qe_match_t match;
        qe_match_init(cc, &match, now, flags);
        match.next = next;
        qe = qe_db_next(&match);
        qe_match_clear(&match);
    }
    if (qe)
        xlog(XLOG_DEBUG2, "%s: %s qe `%s' at %p\n", __func__, ccname(cc), qe_id_s(qe),
             static_cast<void *>(qe));
    return qe;
}

/* ---- mail delivery by domain ---- */

namespace {

// The domain and port an entry is delivered to; false without one.
bool qe_domain_of(connectorchild_t *cc, QE *qe, std::string *name, std::string *port) {
    connector_t *c = cc->connector;
    if (c->protocol == PROTOCOL_SMTP) {
        const char *addr =
            nonempty(c->subaddress) ? c->subaddress : qe_option_get(qe, QRP_KEY_DESTADDR);
        const char *at = addr ? strchr(addr, '@') : nullptr;
        if (at)
            *name = at + 1;
        else
            *name = nn(connector_option_get(c, QRP_KEY_DOMAIN));
        port->clear();
    } else {
        if (!qe->url) {
            const char *dlraddress = qe_option_get(qe, QRP_KEY_DLRADDRESS);
            if (nonempty(dlraddress)) qe->url = url_create(dlraddress);
        }
        if (!qe->url) return false;
        *name = vbuf_notnull(&qe->url->host);
        *port = vbuf_notnull(&qe->url->port);
    }
    return !name->empty();
}

int domainok_test(void *item, void *arg) {
    auto *match = static_cast<qe_match_t *>(arg);
    QE *qe = static_cast<QE *>(item);
    return qe_oktosend(qe, match) && connector_domainok(match, qe);
}

}  // namespace

int connector_domainok(qe_match_t *match, QE *qe) {
    if (!match || !match->cc || !match->cc->connector || !qe) return 0;
    connectorchild_t *cc = match->cc;
    std::string name, port;
    if (!qe_domain_of(cc, qe, &name, &port)) return 0;
    xlog(XLOG_DEBUG2, "%s: %s checking with qe-domain %s on port %s\n", __func__, ccname(cc),
         name.c_str(), port.c_str());
    domaininfo_t *mine = cc->domaininfo;
    if (mine) {
        bool same = qe->domaininfo ? qe->domaininfo == mine
                                   : strcasecmp(nn(mine->domainname), name.c_str()) == 0 &&
                                         (port.empty() || port == vbuf_notnull(&mine->port));
        if (same) {
            if (dns_throttleok(mine, 1)) {
                if (match->result.domaininfo) {
                    dns_domainrelease(match->result.domaininfo);
                    match->result.domaininfo = nullptr;
                    match->result.anotherdomain = nullptr;
                }
                xlog(XLOG_DEBUG, "%s: Mail to %s ok\n", __func__, name.c_str());
                return 1;
            }
            xlog(XLOG_DEBUG2, "%s: %s No, too many emails to %s for now\n", __func__, ccname(cc),
                 name.c_str());
            return 0;
        }
    }
    if (match->result.anotherdomain) return 0;
    domaininfo_t *d = qe->domaininfo;
    if (d) {
        dns_domainlock(d);
    } else {
        d = dns_getlockeddomain(name.c_str(), port.empty() ? nullptr : port.c_str());
        if (!d) return 0;
        mutex_take_over(d->lock);  // the look-up returns the entry locked
        dns_usedomain(d);
        qe->domaininfo = d;
    }
    if (d->sessions < d->maxsessions && dns_throttleok(d, 0)) {
        match->result.anotherdomain = qe;
        match->result.domaininfo = d;
        d->sessions++;
    }
    dns_domainunlock(d);
    return 0;
}

QE *connector_getmailqe(connectorchild_t *cc, list_t *list, domaininfo_t **domaininfo,
                        const struct timeval *now, int flags, struct timeval *next) {
    qe_match_t match;
    qe_match_init(cc, &match, now, flags);
    match.next = next;
    if (domaininfo) *domaininfo = nullptr;
    QE *qe = nullptr;
    if (list) {
        list_lock(list);
        qe = static_cast<QE *>(list_extractbyfunc(list, domainok_test, &match));
        if (!qe && match.result.anotherdomain) {
            qe = static_cast<QE *>(list_extract(list, match.result.anotherdomain));
            if (qe && domaininfo) *domaininfo = match.result.domaininfo;
        }
        list_unlock(list);
    }
    // The store's entries are asked for one by one: the first for this session's domain, or
    // one for a domain that has a session free; the others go back to wait their turn.
    for (int i = 0; !qe && !(flags & QE_MATCH_NO_STORE) && i < 1000; i++) {
        QE *stored = qe_db_next(&match);
        if (!stored) break;
        QE *other = match.result.anotherdomain;
        if (connector_domainok(&match, stored)) {
            qe = stored;
        } else if (match.result.anotherdomain == stored && !other) {
            qe = stored;
            if (domaininfo) *domaininfo = match.result.domaininfo;
        } else {
            connector_retryqe(cc, stored);
        }
    }
    // A session counted for another domain that the caller does not take is given back.
    if (match.result.domaininfo && !(domaininfo && *domaininfo == match.result.domaininfo))
        dns_domainrelease(match.result.domaininfo);
    if (qe) xlog(XLOG_DEBUG, "%s: %s id=%s\n", __func__, ccname(cc), qe_id_s(qe));
    qe_match_clear(&match);
    return qe;
}

}  // extern "C"

namespace {

// An entry with a preferred route whose connector is up again goes back to it: true when it
// was handed there.
bool back_to_preferred(connectorchild_t *cc, QE *qe) {
    int n = pbuf_size(qe->preferredroute);
    if (n <= 0) return false;
    xlog(XLOG_DEBUG, "%s: %s QE %s has %d preferred routes\n", __func__, ccname(cc), qe_id_s(qe),
         n);
    connector_t *back = nullptr;
    for (int i = 0; i < n && !back; i++) {
        connector_t *p =
            connector_getbyname(static_cast<const char *>(pbuf_getat(qe->preferredroute, i)));
        if (p && p != cc->connector && connector_isok(p)) back = p;
    }
    if (!back) return false;
    xlog(XLOG_DEBUG, "%s: %s QE %s moved back to %s\n", __func__, ccname(cc), qe_id_s(qe),
         nn(back->name));
    connector_addqe(back, qe);
    return true;
}

void profile_queue_time(connectorchild_t *cc, QE *qe) {
    if (!profiling_on() || !qe_db_queue_internally()) return;
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "queue time for message ");
    vbuf_append(&text, qe_id_s(qe));
    vbuf_append(&text, " on ");
    vbuf_append(&text, nn(cc->connector->name));
    profiling_complete(&qe->profdata, &text);
    vbuf_freeptr(&text);
}

// Entries one look takes at most.
constexpr int kReadyAtOnce = 128;

}  // namespace

extern "C" {

int ct_getready(connectorthread_t *ct, QE **out, int max) {
    if (!ct || !ct->cc || !ct->cc->connector || !out) return -1;
    connectorchild_t *cc = ct->cc;
    const int *cflags = ct->connector_flags;
    if ((cflags[0] & (CONNECTOR_FLAG_HOLD | CONNECTOR_FLAG_MAILDOMAINS)) ||
        (cflags[1] & CONNECTOR_FLAG2_MERGE) || !qe_db_queue_internally() ||
        (cc_getflags(cc) & (CC_FLAG_ONE | CC_FLAG_ALL)))
        return -1;
    if (max <= 0) return 0;
    max = std::min(max, kReadyAtOnce);
    const struct timeval *now = &ct->now.realtime;
    void *got[kReadyAtOnce];
    int n = 0;
    // No wait follows this look, so the instance's condition is not held across it: readers
    // that signal the writer meanwhile do not wait for the take. The count of entries queued is
    // still noted as seen before the look (connector_waitfornext).
    looked_at = cc;
    looked_at_count = __atomic_load_n(&cc->entries_queued, __ATOMIC_SEQ_CST);
    if (connectorchild_can_send(cc)) {
        list_t *list2 = nullptr;
        list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
        int flags = (cflags[0] & CONNECTOR_FLAG_USEDELTIME) ? QE_MATCH_DELTIME : 0;
        // The instance's own queue first, then the shared one, as fetches one by one take them.
        for (list_t *l : {list, list2}) {
            if (!l || n == max) continue;
            scan_match_t scan;
            scan_match_init(cc, &scan, now, flags);
            n += list_extractready_some(l, now, group_test, entry_test, &scan.match, nullptr,
                                        got + n, max - n);
            scan_match_clear(&scan);
        }
    }
    if (n == 0) cc_windowsize_init(cc, (cflags[1] & CONNECTOR_FLAG2_WINDOWSIZE) ? 2 : 0);
    int kept = 0;
    for (int i = 0; i < n; i++) {
        QE *qe = static_cast<QE *>(got[i]);
        if (back_to_preferred(cc, qe) || cc_throttle_out(cc, qe, now->tv_sec)) continue;
        // The id is read only for the line: an entry taken from behind a long backlog has
        // that part of it out of the cache.
        if (debug_lines(5))
            xlog(XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", __func__, ccname(cc),
                 qe_id_s(qe), static_cast<void *>(qe));
        profile_queue_time(cc, qe);
        out[kept++] = qe;
    }
    return kept;
}

void connector_putback(connectorchild_t *cc, QE *qe) {
    if (!cc || !qe) return;
    mark_records(qe);
    list_insert(connector_getqueue(cc, qe, 1, nullptr, nullptr), qe);
}

QE *cc_getnextqe(connectorchild_t *cc, int flags, list_t *list, domaininfo_t **domaininfo,
                 const struct timeval *now, const int *cflags, struct timeval *next) {
    if (!(flags & QE_MATCH_IGNORE_HOLD) && (cflags[0] & CONNECTOR_FLAG_HOLD)) {
        xlog(XLOG_DEBUG2, "%s: %s connector on hold, returning NULL\n", __func__, ccname(cc));
        return nullptr;
    }
    if (cflags[0] & CONNECTOR_FLAG_USEDELTIME) flags |= QE_MATCH_DELTIME;
    bool merging = (cflags[1] & CONNECTOR_FLAG2_MERGE) != 0;
    if (merging) {
        if (QE *released = connector_merge_expired(cc, now->tv_sec)) return released;
    }
    // Bounded: every turn either returns or hands an entry elsewhere (a part that stays
    // parked for reassembly leaves the list too).
    for (;;) {
        QE *qe = (cflags[0] & CONNECTOR_FLAG_MAILDOMAINS)
                     ? connector_getmailqe(cc, list, domaininfo, now, flags, next)
                     : connector_getidleqe(cc, list, now, flags, next);
        if (!qe) return nullptr;
        if (back_to_preferred(cc, qe)) continue;
        if (merging) {
            qe = connector_merge(cc, qe, now->tv_sec);
            if (!qe) continue;
        }
        if (cc_throttle_out(cc, qe, now->tv_sec)) continue;
        return qe;
    }
}

int connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                          const struct timeval *next) {
    long ms = 1000;
    if (next && now) {
        long d = tv_msecs(now, next);
        if (d < 1000) ms = (d < 0 ? 0 : d) + 1;
    }
    struct timeval real;
    gettimeofday(&real, nullptr);
    __atomic_store_n(&cc->wake_at_us, tv_us(&real) + ms * 1000, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&cc->sleepers, 1, __ATOMIC_SEQ_CST);
    unsigned count = __atomic_load_n(&cc->entries_queued, __ATOMIC_SEQ_CST);
    unsigned wakes = __atomic_load_n(&cc->wakes, __ATOMIC_SEQ_CST);
    if (looked_at == cc && count != looked_at_count) {
        // Queued since the last look: look again first. The count is taken as seen, so a wait
        // that follows no look (a held connector) sleeps the next time.
        looked_at_count = count;
    } else if (wakes != cc->wakes_seen) {
        // Woken unsignalled since the last wait ended (the waker found no one asleep): what
        // it woke for may have come after this thread's look, so look again.
        cc->wakes_seen = wakes;
    } else {
        zotcond_wait(cc->cond, static_cast<int>(ms));
        // What woke the wait is answered by the look that follows it.
        cc->wakes_seen = __atomic_load_n(&cc->wakes, __ATOMIC_SEQ_CST);
    }
    __atomic_sub_fetch(&cc->sleepers, 1, __ATOMIC_SEQ_CST);
    return static_cast<int>(ms);
}

QE *connector_getqeorwait_locked(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                                 const struct timeval *now, const int *cflags,
                                 struct timeval *next) {
    if (!cc || !cc->connector) return nullptr;
    int fl[3];
    if (!cflags) {
        connector_get_all_flags(cc->connector, fl);
        cflags = fl;
    }
    struct timeval tnow;
    if (!now) {
        time_t secs = 0;
        long usecs = 0;
        xgettime2(&secs, &usecs);
        tnow.tv_sec = secs;
        tnow.tv_usec = usecs;
        now = &tnow;
    }
    looked_at = cc;
    looked_at_count = __atomic_load_n(&cc->entries_queued, __ATOMIC_SEQ_CST);
    QE *qe = nullptr;
    if (!(flags & QE_MATCH_NO_FETCH) && connectorchild_can_send(cc)) {
        list_t *list2 = nullptr;
        list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
        if (list || !qe_db_queue_internally())
            qe = cc_getnextqe(cc, flags, list, domaininfo, now, cflags, next);
        if (!qe && list2)
            qe = cc_getnextqe(cc, flags | QE_MATCH_NO_STORE, list2, domaininfo, now, cflags, next);
    }
    if (!(flags & QE_MATCH_NO_FETCH)) connectorchild_found(cc, qe);
    if (qe) {
        xlog(XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", __func__, ccname(cc), qe_id_s(qe),
             static_cast<void *>(qe));
        profile_queue_time(cc, qe);
    } else {
        // Nothing to send: the adaptive window starts afresh with the next entry. A call that
        // did not fetch (the window is full) found nothing because it did not look; the size
        // being measured stays.
        if (!(flags & QE_MATCH_NO_FETCH))
            cc_windowsize_init(cc, (cflags[1] & CONNECTOR_FLAG2_WINDOWSIZE) ? 2 : 0);
        if (flags & QE_MATCH_WAIT) connector_waitfornext(cc, now, next);
    }
    return qe;
}

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domaininfo,
                          const struct timeval *now, const int *cflags, struct timeval *next) {
    if (!cc || !cc->connector) return nullptr;
    zotcond_guard_t g(cc->cond);
    return connector_getqeorwait_locked(cc, flags, domaininfo, now, cflags, next);
}

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domaininfo) {
    if (!ct) return nullptr;
    struct timeval next = {ct->next, 0};
    QE *qe = connector_getqeorwait(ct->cc, flags, domaininfo, &ct->now.realtime,
                                   ct->connector_flags, &next);
    return qe;
}

QE *ct_getqeorwait_locked(connectorthread_t *ct, int flags, domaininfo_t **domaininfo) {
    if (!ct) return nullptr;
    struct timeval next = {ct->next, 0};
    return connector_getqeorwait_locked(ct->cc, flags, domaininfo, &ct->now.realtime,
                                        ct->connector_flags, &next);
}

/* ---- current entry ---- */

QE *cc_swap_qe(connectorchild_t *cc, QE *qe) {
    if (!cc) return nullptr;
    mutex_guard_t g(cc->queuelock);
    QE *old = cc->qe;
    cc->qe = qe;
    return old;
}

void connector_clearcurrent(connectorchild_t *cc, QE *qe) {
    if (!cc) return;
    QE *detached = nullptr;
    {
        mutex_guard_t g(cc->queuelock);
        if (cc->qe && (!qe || cc->qe == qe)) {
            xlog(XLOG_DEBUG2, "%s: %s clear current qe `%s' at %p\n", __func__, ccname(cc),
                 qe_id_s(cc->qe), static_cast<void *>(cc->qe));
            detached = cc->qe;
            cc->qe = nullptr;
        }
    }
    // An entry nobody named is still owned by this instance: it goes back through the retry
    // scheme rather than being dropped. Outside the lock, as completion clears it again.
    if (!qe && detached) {
        // The held entry was never sent. When its session ends because a close was asked for
        // (a refresh or stop closing every session, a bounce) nothing failed for it, and the
        // scheme, finding no rule for a status of 0, would end it as failed: it goes back to
        // its queue unfailed, as the reader does with it when the close ends its read.
        if (cc_close_asked(cc))
            retryornotbusy(detached, cc);
        else
            connector_retry_or_terminate(cc, detached, 0, CONNECTOR_EVENT_SEND, 0, 0, nullptr);
    }
}

void connector_failcurrent(connectorchild_t *cc) {
    QE *qe = cc_swap_qe(cc, nullptr);
    if (!qe) return;
    xlog(XLOG_DEBUG2, "%s: %s fail current qe `%s' at %p\n", __func__, ccname(cc), qe_id_s(qe),
         static_cast<void *>(qe));
    connector_retry_or_terminate(cc, qe, 0, CONNECTOR_EVENT_SEND, 0, 501, "Domain Missing");
}

/* ---- counts ---- */

int connectorchild_queuesize(connectorchild_t *cc) {
    list_t *list2 = nullptr;
    list_t *list = connector_getqueue(cc, nullptr, 0, &list2, nullptr);
    int total = list_size(list) + list_size(list2) + qe_db_queuesize_cc(cc);
    xlog(XLOG_DEBUG2, "%s: %s list at %p and %p => total size %d\n", __func__, ccname(cc),
         static_cast<void *>(list), static_cast<void *>(list2), total);
    return total;
}

int connector_queuesize(connector_t *connector, time_t now, int plus_db_size) {
    if (!connector) return 0;
    int total = 0;
    {
        mutex_guard_t g(connector->queuelock);
        tree_foreach(
            connector->queues,
            [](void *list, void *arg) {
                *static_cast<int *>(arg) += connectorqueue_sumsize(static_cast<list_t *>(list));
            },
            &total);
    }
    if (plus_db_size) {
        // One caller a second asks the store, without the lock (the query may wait on a
        // server): the others meanwhile take the count it found last.
        bool recount;
        {
            mutex_guard_t g(connector->queuesizelock);
            recount = connector->recount_at < now;
            if (recount) connector->recount_at = now + 1;
        }
        int stored;
        if (recount) {
            stored = qe_db_queuesize(connector);
            mutex_guard_t g(connector->queuesizelock);
            connector->queue_size = stored;
        } else {
            mutex_guard_t g(connector->queuesizelock);
            stored = connector->queue_size;
        }
        if (stored > 0) {
            xlog(XLOG_DEBUG2,
                 "%s: %s found %d entries in the internal queues and %d in the database\n",
                 __func__, nn(connector->name), total, stored);
            total += stored;
        }
    }
    return total;
}

int connectors_totalqueuesize(time_t now) {
    int total = 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) continue;
        total += connector_queuesize(c, now, 1);
    }
    return total;
}

int64_t connector_get_retry_offset(connector_t *connector) {
    if (!connector) return 0;
    mutex_guard_t g(connector->retry_offset_lock);
    return ++connector->retry_offset;
}

}  // extern "C"
