// The orphan queue and the routing memory of concatenated messages. One lock guards which
// list is the orphan queue, so that an orphan added while orphans_reroute swaps the list ends
// either on the old list (which the reroute then walks) or on the new one, never on a list
// nobody looks at any more.
#include "connectors/orphan.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <string.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/option.h"
#include "services/access.h"
#include "services/routelist.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/qe-db.h"

// One remembered route. The entry owns both strings and the target. pducount starts at 1 for the
// part that created it, and the entry goes once the count reaches totpdus or its lifetime has
// passed.
struct cmrentry_s {
    char *connectorname;
    char *destaddr;
    int totpdus;
    int pducount;
    int ref;
    time_t starttime; /* monotonic */
    routetarget_t *target;
};

namespace {

// Made at the first call, so the lock exists whichever function is used first.
mutex_t *orphans_lock() {
    static mutex_t *m = mutex_create();
    return m;
}

// Null before the first use and again after orphans_cleanup; orphan_add creates it when needed.
list_t *orphans = nullptr;
int orphans_maxsize = 10000;

// Release function of the list, used for entries still queued when it is destroyed. The 0 leaves
// their stored copies in place.
void orphan_release(void *qe) {
    qe_free2(static_cast<QE *>(qe), 0);
}

list_t *orphans_newlist() {
    return list_create(LISTTYPE_LL, nullptr, orphan_release);
}

// Calls of orphans_expire still to be skipped; guarded by the orphan lock.
int expire_countdown = 0;

// The substitute connector and instance that stand in for a receiving connector that no
// longer exists; made once and kept for the life of the process.
connectorchild_t *orphan_substitute() {
    static connector_t *substitute = [] {
        connector_t *c = connector_create("none");
        connectorchild_t *cc = connector_getdummychild(c);
        cc->sessionid = -1;
        snprintf(cc->namenobuf, sizeof cc->namenobuf, "orphans,-1");
        cc->nameno = cc->namenobuf;
        return c;
    }();
    return connector_getdummychild(substitute);
}

// The instance that work on behalf of an orphan runs on: the placeholder of the connector
// it was received on, else the substitute.
connectorchild_t *orphan_cc(QE *qe) {
    // Looked up by name each time, because the receiving connector may have been removed while the
    // entry was waiting.
    connector_t *c = connector_getbyname(qe_option_get(qe, QRP_KEY_CONNECTOR));
    if (c) return connector_getdummychild(c);
    return orphan_substitute();
}

/* ---- concatenated-message routing memory ---- */

mutex_t *cmr_mutex() {
    static mutex_t *m = mutex_create();
    return m;
}

// Remembered routes, ordered by reference (larger first) and destination.
std::vector<cmrentry_t *> *cmrlist = nullptr;
int cmrlifetime = 60;

// Returns 0 for a match. The reference decides first; when either side has no destination, the
// reference alone is enough for a match.
int cmr_compare(const cmrentry_t *a, const cmrentry_t *b) {
    if (a->ref != b->ref) return b->ref - a->ref;
    if (a->destaddr && b->destaddr) return strcmp(a->destaddr, b->destaddr);
    return 0;
}

void cmr_entry_free(cmrentry_t *e) {
    if (!e) return;
    zot_free(e->connectorname);
    zot_free(e->destaddr);
    routetarget_free(e->target);
    zot_free(e);
}

// Concatenation reference and part count of an entry, or false when it has no header or is
// not a concatenated message.
bool cmr_concat(QE *qe, int *ref, int *max) {
    // Both outputs are written only when the result is true, so callers must test it before
    // reading them.
    if (!qe || !qe->udh || qe->udh->concatmax <= 1) return false;
    *ref = qe->udh->concatref;
    *max = qe->udh->concatmax;
    return true;
}

// The remembered target's user name and options, put on the entry.
void cmr_apply_target(QE *qe, const routetarget_t *t) {
    // Remembered values replace those already on the entry. The options are duplicated because the
    // target keeps its own.
    if (!t) return;
    if (t->username && vbuf_length(t->username) > 0)
        qe_option_replace_vbuf(qe, QRP_KEY_XUSERNAME, t->username);
    for (int i = 0; i < pbuf_size(t->options); i++) {
        auto *o = static_cast<const qrp_option_t *>(pbuf_getat(t->options, i));
        if (o) qe_option_replace0(qe, qrp_option_dup(o));
    }
}

}  // namespace

extern "C" {

// A second call keeps the existing list and its entries but sets the limit back to 10000.
list_t *orphans_init(void) {
    mutex_guard_t g(orphans_lock());
    if (!orphans) orphans = orphans_newlist();
    orphans_maxsize = 10000;
    return orphans;
}

void orphans_setmaxsize(int maxsize) {
    mutex_guard_t g(orphans_lock());
    orphans_maxsize = maxsize;
    xlog(XLOG_DEBUG, "%s: orphans size=%d\n", __func__, maxsize);
}

int orphans_getmaxsize(void) {
    mutex_guard_t g(orphans_lock());
    return orphans_maxsize;
}

int orphans_size(void) {
    mutex_guard_t g(orphans_lock());
    return list_size(orphans);
}

// Saves the entry if asked, queues it, and then completes whatever exceeds the limit. The caller
// must not use the entry afterwards, since it may itself be among those completed here.
void orphan_add(QE *qe, int saveit) {
    if (!qe) return;
    mutex_guard_t g(orphans_lock());
    if (!orphans) orphans = orphans_newlist();
    xlog(XLOG_DEBUG, "%s: id %s, current list size %d\n", __func__, qe_id_s(qe),
         list_size(orphans));
    if (saveit) qe_db_save(nullptr, qe, nullptr);
    list_insertx(orphans, qe);
    // Completing the overflow calls into the completion step, which must not wait on this
    // lock: collect first, complete after.
    pbuf_t *over = nullptr;
    // Entries leave from the front: with a limit of 2 and a, b queued, adding c pushes out a. A
    // limit of 0 or below counts as 0, so the entry just added is completed right away.
    while (list_size(orphans) > (orphans_maxsize > 0 ? orphans_maxsize : 0)) {
        void *old = list_extractfirst(orphans);
        if (!old) break;
        if (!over) over = pbuf_create(4, 4, PBUF_NOFREE);
        pbuf_append(over, old);
    }
    g.unlock();
    for (int i = 0; over && i < pbuf_size(over); i++) {
        QE *o = static_cast<QE *>(pbuf_getat(over, i));
        connector_terminateqe(orphan_cc(o), o, CONNECTOR_EVENT_EXPIRE, 0, QRP_STATUS_ORPHANED, 0);
    }
    pbuf_free(over);
    xlog(XLOG_DEBUG2, "%s: exit\n", __func__);
}

// Puts a fresh list in place and empties the old one without holding the lock. Entries that come
// back land on the new list, so the loop ends even if none of them finds a route.
void orphans_reroute(void) {
    mutex_guard_t g(orphans_lock());
    if (!orphans) return;
    list_t *old = orphans;
    orphans = orphans_newlist();
    g.unlock();
    time_t now = xgetsecs2(__func__);
    while (QE *qe = static_cast<QE *>(list_extractfirst(old))) {
        // Entries on hold are not routed yet and go to the new list unchanged. The time is read
        // once, so all entries are judged against the same second.
        if (qe->holduntil.tv_sec > now) {
            mutex_guard_t g2(orphans_lock());
            list_insertx(orphans, qe);
            continue;
        }
        // Called without the lock, because an entry that still has no route returns through
        // orphan_add, which takes it.
        connector_doroute2(orphan_cc(qe), qe, CONNECTOR_ADDQE_RECEIVED_BEFORE, nullptr);
    }
    list_destroy(old);
}

// The callback runs with the lock held, so it must not call functions here that take the lock.
// With unlock 0 the lock stays held on return, even if there was nothing to walk, and the caller
// must follow with orphans_unlock.
void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock) {
    mutex_lock(orphans_lock());
    if (func && orphans) {
        // list_foreach passes on a single argument, so the function and its argument travel
        // together. The pair lives on this stack frame, which outlasts the walk.
        std::pair<void (*)(QE *, void *), void *> call{func, arg};
        list_foreach(
            orphans,
            [](void *item, void *a) {
                auto *p = static_cast<std::pair<void (*)(QE *, void *), void *> *>(a);
                p->first(static_cast<QE *>(item), p->second);
            },
            &call);
    }
    if (unlock)
        mutex_unlock(orphans_lock());
    else
        mutex_hand_over(orphans_lock());  // the caller lets it go (orphans_unlock)
}

void orphans_unlock(void) {
    mutex_take_over(orphans_lock());  // left held by orphans_foreach
    mutex_unlock(orphans_lock());
}

// func is run under the lock and sees each item as a plain pointer to the QE.
QE *orphans_extract(int (*func)(void *qe, void *arg), void *arg) {
    mutex_guard_t g(orphans_lock());
    return static_cast<QE *>(list_extractbyfunc(orphans, func, arg));
}

void orphans_cleanup(void) {
    mutex_guard_t g(orphans_lock());
    list_destroy(orphans);
    // Reset so that a later orphan_add starts a new list instead of using the destroyed one.
    orphans = nullptr;
}

/* ---- settings, expiry, clearing and shutdown ---- */

void orphans_refresh(dynconf3_t *dc) {
    orphans_setmaxsize(static_cast<int>(dynconf3_get_long_value(dc, CONF_ORPHANSSIZE, 10000)));
}

void orphans_expire(void) {
    {
        mutex_guard_t g(orphans_lock());
        // The counter starts at 0, so call 1 does the work and sets it to 10; calls 2 to 11 count
        // it down, and call 12 works again.
        if (expire_countdown > 0) {
            expire_countdown--;
            return;
        }
        expire_countdown = 10;
    }
    expire_rec_t rec{xgetsecs2(__func__), 0x7fffffff, pbuf_create(4, 4, PBUF_NOFREE)};
    {
        mutex_guard_t g(orphans_lock());
        xlog(XLOG_DEBUG2, "%s: looking for expired orphans, current count is %d\n", __func__,
             list_size(orphans));
        // Under the lock the expired entries are only collected in rec.expired. They are completed
        // after it is released, as the completion step must not wait on this lock.
        if (orphans) queue_checkexpire(orphans, &rec);
    }
    for (int i = 0; i < pbuf_size(rec.expired); i++)
        connector_doexpire(static_cast<QE *>(pbuf_getat(rec.expired, i)), orphan_substitute());
    pbuf_free(rec.expired);
}

// Takes the matching entries out under the lock and completes them after it. Without the
// permission, the instance's user name limits what is taken, and an instance with no user name
// takes nothing.
int orphans_clear(connectorchild_t *cc) {
    bool admin = connector_havepermission(cc, 0xbffff);
    std::string user;
    if (!admin) {
        vbuf_t u;
        vbuf_init0(&u);
        connector_get_username(cc, &u);
        user = vbuf_tostring(&u);
        vbuf_freeptr(&u);
        if (user.empty()) return 0;
    }
    pbuf_t *taken = nullptr;
    {
        mutex_guard_t g(orphans_lock());
        if (orphans)
            taken = list_extractall(
                orphans,
                [](void *item, void *arg) {
                    auto *u = static_cast<std::string *>(arg);
                    // A null argument stands for the administrator, for whom each entry matches.
                    // Otherwise either user name on the entry may match.
                    if (!u) return 1;
                    QE *qe = static_cast<QE *>(item);
                    const char *a = qe_option_get(qe, QRP_KEY_USERNAME);
                    const char *b = qe_option_get(qe, QRP_KEY_XUSERNAME);
                    return (a && *u == a) || (b && *u == b) ? 1 : 0;
                },
                admin ? nullptr : &user);
    }
    for (int i = 0; i < pbuf_size(taken); i++)
        connector_terminateqe(cc, static_cast<QE *>(pbuf_getat(taken, i)), CONNECTOR_EVENT_EXPIRE,
                              0, QRP_STATUS_ORPHANED, 0);
    pbuf_free(taken);
    return 0;
}

// Swaps in an empty list first, so that orphans arriving during the flush are kept on the new
// queue, and the slow part runs without the lock.
void orphans_flush(int flush) {
    list_t *old;
    {
        mutex_guard_t g(orphans_lock());
        old = orphans;
        if (!old) return;
        orphans = orphans_newlist();
    }
    queue_clear(orphan_substitute(), old, flush);
    list_destroy(old);
}

/* ---- concatenated-message routing memory ---- */

// What the routing memory's lock is, for the analysis: orphan.h cannot name it.
void cmr_lock(void) KUV_ACQUIRE(cmr_mutex());
void cmr_unlock(void) KUV_RELEASE(cmr_mutex());

// Also creates the list when it is missing, so code holding this lock can use cmrlist without a
// null test, even after cmr_destroy.
void cmr_lock(void) {
    mutex_lock(cmr_mutex());
    if (!cmrlist) cmrlist = new std::vector<cmrentry_t *>();
}

void cmr_unlock(void) {
    mutex_unlock(cmr_mutex());
}

void cmr_free(cmrentry_t *entry) {
    cmr_entry_free(entry);
}

// Finds the remembered route and counts the part in the same locked step. The name is copied
// because the entry may be freed here or, after the unlock, by another thread. *targetp is written
// only on a match.
char *cmr_find(const char *destaddr, udh_t *udh, routetarget_t **targetp) {
    if (!udh) return nullptr;
    cmrentry_t key{};
    key.ref = udh->concatref;
    key.destaddr = const_cast<char *>(destaddr);
    cmr_lock();
    // The list runs from larger to smaller references, hence the reversed comparison. With
    // references 9, 7, 7, 3 a search for 7 lands on the first 7.
    auto it =
        std::lower_bound(cmrlist->begin(), cmrlist->end(), &key,
                         [](const cmrentry_t *a, const cmrentry_t *b) { return a->ref > b->ref; });
    char *name = nullptr;
    // Entries sharing a reference stand in order of insertion, not of destination, so the whole
    // run has to be checked.
    for (; it != cmrlist->end() && (*it)->ref == key.ref; ++it) {
        cmrentry_t *e = *it;
        if (cmr_compare(e, &key) != 0) continue;
        name = xstrdup(e->connectorname);
        if (targetp) *targetp = routetarget_dup(e->target);
        // For a message of 3 parts the entry starts at 1, the second part makes it 2, and the
        // third makes it 3 and removes it. The erase invalidates the iterator, so the loop must
        // end right after.
        if (++e->pducount >= e->totpdus) {
            cmrlist->erase(it);
            cmr_entry_free(e);
        }
        break;
    }
    cmr_unlock();
    return name;
}

// Works only for receiving connectors with the CMR flag and for entries with more than one part.
// Null means no route is remembered or the remembered connector no longer exists; in the second
// case the part has been counted and the target's options are already on the entry.
connector_t *cmr_route(connectorchild_t *cc, QE *qe) {
    connector_t *c = cc ? cc->connector : nullptr;
    int ref, max;
    if (!c || !(connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_CMR) ||
        !cmr_concat(qe, &ref, &max))
        return nullptr;
    const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
    routetarget_t *target = nullptr;
    char *name = cmr_find(dest, qe->udh, &target);
    if (!name) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s: no matching entry found for qe %s\n", __func__, ccname(cc),
             qe_id_s(qe));
        return nullptr;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n", __func__,
         ccname(cc), qe_id_s(qe), dest ? dest : "", name);
    cmr_apply_target(qe, target);
    routetarget_free(target);
    connector_t *out = connector_getbyname(name);
    zot_free(name);
    return out;
}

// Call it for the part that has just been routed: that part is already counted, and later ones
// find the entry through cmr_route. The entry holds its own copies, so the caller keeps its
// target.
void cmr_add_target(QE *qe, connector_t *inconnector, connector_t *outconnector,
                    routetarget_t *target) {
    int ref, max;
    if (!inconnector || !outconnector ||
        !(connector_getflags(inconnector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_CMR) ||
        !cmr_concat(qe, &ref, &max))
        return;
    auto *e = static_cast<cmrentry_t *>(zot_calloc(1, sizeof(cmrentry_t)));
    e->connectorname = xstrdup(outconnector->name ? outconnector->name : "");
    const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
    e->destaddr = dest ? xstrdup(dest) : nullptr;
    e->totpdus = max;
    e->pducount = 1;
    e->ref = ref;
    e->starttime = get_timing_secs(nullptr);
    e->target = routetarget_dup(target);
    // Logged before the entry is inserted, because once it is in the list another thread may use
    // it up and free it.
    xlog_cb2(connectorchild_logcheck, inconnector->dummychild, inconnector->name,
             XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s add entry for qe %s to %s\n", __func__,
             inconnector->name, qe_id_s(qe), e->connectorname);
    cmr_lock();
    // upper_bound places the entry behind those with the same reference, so an older matching
    // entry is found first.
    auto it =
        std::upper_bound(cmrlist->begin(), cmrlist->end(), e,
                         [](const cmrentry_t *a, const cmrentry_t *b) { return a->ref > b->ref; });
    cmrlist->insert(it, e);
    cmr_unlock();
}

void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector) {
    cmr_add_target(qe, inconnector, outconnector, nullptr);
}

// Rereads the lifetime on each run; 0 or less leaves the entries alone. The age counts from
// creation, and parts that arrive later do not extend it.
void cmr_expire(void) {
    cmrlifetime = static_cast<int>(dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, 60));
    if (cmrlifetime <= 0) return;
    int expired = 0;
    cmr_lock();
    xlog(XLOG_DEBUG2, "%s: enter %d\n", __func__, static_cast<int>(cmrlist->size()));
    if (!cmrlist->empty()) {
        time_t now = get_timing_secs(nullptr);
        auto keep = std::remove_if(cmrlist->begin(), cmrlist->end(), [&](cmrentry_t *e) {
            // With starttime 100 and a lifetime of 60 the entry is kept through second 160 and
            // dropped from 161 on.
            if (e->starttime + cmrlifetime >= now) return false;
            cmr_entry_free(e);
            expired++;
            return true;
        });
        // The positions cut off here may hold pointers to freed entries. Erasing them does not
        // follow the pointers, but it has to happen before the lock is released.
        cmrlist->erase(keep, cmrlist->end());
    }
    cmr_unlock();
    if (expired > 0) xlog(XLOG_DEBUG, "%s: %d expired\n", __func__, expired);
    xlog(XLOG_DEBUG2, "%s: exit\n", __func__);
}

int cmr_size(void) {
    cmr_lock();
    int n = static_cast<int>(cmrlist->size());
    cmr_unlock();
    return n;
}

void cmr_destroy(void) {
    cmr_lock();
    // The vector holds plain pointers, so deleting it would not free the entries.
    for (cmrentry_t *e : *cmrlist) cmr_entry_free(e);
    delete cmrlist;
    cmrlist = nullptr;
    cmr_unlock();
}

}  // extern "C"
