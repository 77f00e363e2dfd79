// Queue administration: status queries, deletes, moves, reschedules and listings of queued
// entries, and the look-up of a queued entry for replace or modify. Every operation that
// acts on one entry takes it off its list first and puts it back (or completes it) after, so
// a fetching instance and an administrator never hold one entry at the same time.
#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector-complete.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "stores/qe-db.h"

namespace {

// Two null strings do not count as equal, so an entry without an option never matches a user who
// has no name.
bool same(const char *a, const char *b) {
    return a && b && strcmp(a, b) == 0;
}

// The connector's lists, gathered under its queuelock (the caller holds it).
std::vector<list_t *> lists_of(connector_t *c) {
    std::vector<list_t *> out;
    // The lambda captures nothing, so the vector travels through the callback's argument.
    tree_foreach(
        c->queues,
        [](void *l, void *arg) {
            static_cast<std::vector<list_t *> *>(arg)->push_back(static_cast<list_t *>(l));
        },
        &out);
    return out;
}

// The values in the id map of connector_movemessages all point to one static int, so there is
// nothing to release.
void keep_value(void *) {}

bool removed(connector_t *c) {
    return (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// The user that owns an entry for the administration: its USERNAME, or XUSERNAME.
bool owned_by(QE *qe, const char *user) {
    // Without this test an empty user name would own every entry whose USERNAME is empty.
    if (!nonempty(user)) return false;
    return same(qe_option_get(qe, QRP_KEY_USERNAME), user) ||
           same(qe_option_get(qe, QRP_KEY_XUSERNAME), user);
}

// Collects the matches of one listing as bare pointers. They stay valid only while the lists they
// came from are locked, so hand_on has to run before the unlock.
struct collect_state_t {
    qe_match_t *match;
    std::vector<QE *> kept;
    size_t head = 0;  // kept[head..] are the last maxsize matches
};

// Keeps the last maxsize matches by moving head forward instead of erasing: with maxsize 2 and
// matches a, b, c, the vector holds all three, head is 1, and b and c are handed on. A negative
// maxsize keeps everything.
void copy_last_few(void *item, void *arg) {
    auto *st = static_cast<collect_state_t *>(arg);
    QE *qe = static_cast<QE *>(item);
    if (!qe_matchuser_forced(qe, st->match)) return;
    st->kept.push_back(qe);
    // Counts each match, including those that head later passes over, so the final size can exceed
    // the number handed on.
    st->match->size++;
    if (st->match->maxsize >= 0 && st->kept.size() - st->head > size_t(st->match->maxsize))
        st->head++;
}

// The callback takes precedence over the reply: oh is filled only when no foreach_func is set.
// With neither, the listing just counts.
void hand_on(collect_state_t *st) {
    qe_match_t *m = st->match;
    xlog(XLOG_DEBUG2, "%s: encoding %d qe's\n", __func__, int(st->kept.size() - st->head));
    for (size_t i = st->head; i < st->kept.size(); i++) {
        if (m->foreach_func)
            m->foreach_func(st->kept[i], m->foreach_arg);
        else if (m->oh)
            qe_copy_to_oh(st->kept[i], m->oh);
    }
}

// The last few matches over all of a connector's lists, handed on with every list's permanent
// lock held (taken list by list, in the connector's order) so that none changes before they
// are out. The analysis names locks one by one, not a set as long as the connector's lists:
// it does not look in here; each list_lock has its list_unlock below.
void hand_on_from_all(const std::vector<list_t *> &ls,
                      collect_state_t *st) KUV_NO_THREAD_SAFETY_ANALYSIS {
    for (list_t *l : ls) {
        list_lock(l);
        list_foreach(l, copy_last_few, st);
    }
    hand_on(st);
    for (list_t *l : ls) list_unlock(l);
}

}  // namespace

extern "C" {

// The test used when one entry is pulled from a list, returning 1 for a hit. A null id accepts any
// entry that the user may take. The status tells the outcomes apart: 0 for a hit, 10 for an entry
// that belongs to someone else, and unchanged when the id differs.
int connector_isnodeid(void *item, void *arg) {
    QE *qe = static_cast<QE *>(item);
    auto *s = static_cast<isnode_t *>(arg);
    xlog(XLOG_DEBUG, "%s: id=%s isadmin=%d qe->id=%s\n", __func__, nn(s->id), s->isadmin,
         qe_id_s(qe));
    if (s->id && strcmp(s->id, qe_id_s(qe)) != 0) return 0;
    const char *user = s->username ? vbuf_tostring(s->username) : "";
    // Only the lowest bit of isadmin counts here, so a value of 2 would not give administrator
    // rights.
    if ((s->isadmin & 1) || owned_by(qe, user)) {
        s->qrpstatus = 0;
        return 1;
    }
    // The scan goes on after this, and a later hit sets the status back to 0. If 10 remains, the
    // caller learns that an entry was there but was not the user's.
    s->qrpstatus = 10;
    return 0;
}

// Takes one entry off a connector's lists, or off the orphans when connector is null. The caller
// then holds the entry alone and must put it back, route it or complete it; otherwise it is lost
// from the queue.
QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *qrpstatus) {
    if (!qe_db_queue_internally()) {
        QE *qe = qe_db_extractid(id);
        if (qe && qrpstatus) *qrpstatus = 0;
        return qe;
    }
    isnode_t s;
    memset(&s, 0, sizeof s);
    s.id = const_cast<char *>(id);
    s.username = vbuf_create(16, 16);
    vbuf_append(s.username, nn(username));
    s.isadmin = isadmin;
    // Starting from the caller's status means a search that meets no entry with this id hands the
    // same value back. A walk over several connectors can thus carry a 10 from one to the next.
    s.qrpstatus = qrpstatus ? *qrpstatus : 0;
    QE *qe = nullptr;
    if (connector) {
        // The order is queuelock first, then one list's lock. The other functions here that take
        // both keep the same order, and new code must too, to avoid a deadlock.
        mutex_guard_t g(connector->queuelock);
        for (list_t *l : lists_of(connector)) {
            list_lock(l);
            qe = static_cast<QE *>(list_extractbyfunc(l, connector_isnodeid, &s));
            list_unlock(l);
            if (qe) break;
        }
    } else {
        qe = orphans_extract(connector_isnodeid, &s);
    }
    if (qrpstatus) *qrpstatus = s.qrpstatus;
    vbuf_destroy(s.username);
    return qe;
}

}  // extern "C"

namespace {

// connector_queue_extractid_anywhere, the connectors read first and the queues walked after:
// with own_step, for an administration request, in a step of the refresh gate of their own
// (connector_own_step_t), as the request may come after a wait on a store that outlasted a
// refresh's pause.
QE *extractid_anywhere(const char *id, const char *username, int admin, int *status,
                       connector_t **found, const char *connname, bool own_step) {
    // Cleared up front so that every early return leaves the caller with no connector rather than
    // an old pointer.
    if (found) *found = nullptr;
    if (!qe_db_queue_internally()) return qe_db_extractid(id);
    std::vector<connector_t *> list;
    bool named = nonempty(connname);
    {
        // The step covers only the reading of the connector table. The pointers are copied into a
        // local vector, so the queue walk below runs after the step is left.
        int entered = own_step ? connector_own_step_enter() : 0;
        if (named) {
            if (connector_t *c = connector_getbyname(connname)) list.push_back(c);
        } else {
            for (int i = 0; connectors && i < pbuf_size(connectors); i++)
                if (auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i)))
                    list.push_back(c);
        }
        connector_own_step_leave(entered);
    }
    if (named) {
        if (list.empty()) {
            // Status 5 says that the named connector does not exist, as opposed to a connector
            // that exists but does not hold the entry. connector_extract relies on this
            // difference.
            if (status) *status = 5;
            return nullptr;
        }
        QE *qe = connector_queue_extractid(list[0], id, username, admin, status);
        if (qe && found) *found = list[0];
        return qe;
    }
    // Stops at the first connector that yields the entry. Here removed connectors are skipped; a
    // connector asked for by name is not tested for that flag in this function.
    for (connector_t *c : list) {
        if (removed(c)) continue;
        QE *qe = connector_queue_extractid(c, id, username, admin, status);
        if (qe) {
            if (found) *found = c;
            return qe;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Unlike connector_extract, this enters no step of its own and does not go on to search the
// orphans by itself.
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int admin, int *status,
                                       connector_t **found, const char *connname) {
    return extractid_anywhere(id, username, admin, status, found, connname, false);
}

// Searches the connectors first and the orphans second. The status handed back depends on where
// the entry was: its own STATUS option when it was on a connector, ORPHANED when it was an orphan,
// and the search's status when nothing was found. The connector argument is used for the log line
// only.
QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *qrpstatus, connector_t **connp, const char *connector_name) {
    (void)connector;
    xlog(XLOG_DEBUG2, "%s: %s id %s username %s isadmin %d, connectorhint `%s'\n", __func__,
         connector ? nn(connector->name) : "", nn(id), nn(username), isadmin, nn(connector_name));
    int status = qrpstatus ? *qrpstatus : 0;
    int before = status;
    connector_t *found = nullptr;
    QE *qe = extractid_anywhere(id, username, isadmin, &status, &found, connector_name, true);
    // Comparing with the earlier value makes sure that the 5 comes from this search and was not
    // passed in by the caller. An unknown connector name ends the request here, before the orphans
    // are looked at.
    if (!qe && status == 5 && before != 5) {
        if (err) *err = 5;
        if (qrpstatus) *qrpstatus = status;
        return nullptr;
    }
    if (!qe) {
        // A null connector selects the orphans. This is also reached when a named connector exists
        // but does not hold the entry.
        qe = connector_queue_extractid(nullptr, id, username, isadmin, &status);
        if (qe) {
            xlog(XLOG_DEBUG2, "%s: id %s found as orphan with status %d\n", __func__, nn(id),
                 status);
            if (qrpstatus) *qrpstatus = QRP_STATUS_ORPHANED;
            if (connp) *connp = nullptr;
            return qe;
        }
        if (qrpstatus) *qrpstatus = status;
        return nullptr;
    }
    int st = qe_option_getint(qe, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN);
    xlog(XLOG_DEBUG2, "%s: %s id %s found with status %d on connector `%s'\n", __func__,
         found ? nn(found->name) : "unknown", nn(id), st, found ? nn(found->name) : "unknown");
    if (qrpstatus) *qrpstatus = st;
    if (connp) *connp = found;
    return qe;
}

// Returns 7 when no entry was found, else 0. The entry is off its list while it is copied into the
// reply, so no instance can fetch it in the middle, and every path after a hit has to put it back.
int connector_query(connectorchild_t *cc, const char *id, qrp_oh_t *oh, const char *username,
                    int isadmin) {
    const char *name = cc ? nn(cc->nameno) : "";
    int status = QRP_STATUS_QUEUED, err = 0;
    connector_t *from = nullptr;
    QE *qe = connector_extract(cc ? cc->connector : nullptr, id, username, isadmin, &err, &status,
                               &from, nullptr);
    if (!qe) {
        xlog(XLOG_DEBUG2, "%s: %s qe not found\n", __func__, name);
        return 7;
    }
    xlog(XLOG_DEBUG, "%s: %s qe %s with status %d found\n", __func__, name, qe_id_s(qe), status);
    if (oh) {
        qrp_option_addint(oh, QRP_KEY_STATUS, status);
        qe_copy_to_oh(qe, oh);
        // The connector whose queue holds it, for an entry not routed by name.
        if (from && from->name && !qrp_option_get0(oh, QRP_KEY_OUTCONNECTOR))
            qrp_option_add(oh, QRP_KEY_OUTCONNECTOR, from->name);
    }
    // Puts the entry back where it came from: a null connector from connector_extract sends it to
    // the orphans.
    if (from)
        connector_add_to_user(from, qe, 0, 0);
    else
        orphan_add(qe, 0);
    return 0;
}

// Returns 7 when the entry is not found, else 0. Unlike a query it does not put the entry back;
// connector_terminateqe2 completes it with the DELETED status.
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin) {
    int status = QRP_STATUS_QUEUED, err = 0;
    connector_t *from = nullptr;
    QE *qe = connector_extract(cc ? cc->connector : nullptr, id, username, isadmin, &err, &status,
                               &from, nullptr);
    if (!qe) return 7;
    // A call without a session borrows the dummy child of the connector that held the entry.
    if (!cc) cc = connector_getdummychild(from);
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, QRP_STATUS_DELETED, 0, nullptr);
    return 0;
}

// With a null id each round takes the next entry that the user may delete, until none is left.
// Entries are taken one by one, so the queue's locks are free while each is completed, and entries
// that arrive during the loop are deleted too.
int connector_deletemessages(connector_t *connector, const char *username, int isadmin) {
    if (!connector) return -1;
    connectorchild_t *cc = connector_getdummychild(connector);
    for (;;) {
        int status = 0;
        QE *qe = connector_queue_extractid(connector, nullptr, username, isadmin, &status);
        if (!qe) break;
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_DELETE, 0, QRP_STATUS_DELETED, 0, nullptr);
    }
    return 0;
}

// Tells list_extractall which entries to take. Ownership is tested before the id, so another
// user's entry does not use up an id in the map. Without a map, each entry that passes the
// ownership test is taken.
int move_matchqeid(void *item, void *arg) {
    QE *qe = static_cast<QE *>(item);
    auto *m = static_cast<connector_move_arg_t *>(arg);
    if (!m->isadmin && !owned_by(qe, m->username ? vbuf_tostring(m->username) : "")) return 0;
    if (!m->idmap) return 1;
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, qe_id_s(qe));
    int hit = tree_getvalue(m->idmap, &key) != nullptr;
    // An id is struck off once it is found, which lets connector_movemessages stop when the map is
    // empty.
    if (hit) tree_remove(m->idmap, &key, nullptr);
    vbuf_freeptr(&key);
    return hit;
}

// Works in two phases: take the matching entries off the source under its locks, then route them
// to the target with those locks released. Returns the number moved, including what qe_db_move
// reports, or 0 when either connector is null.
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids) {
    const char *name = cc ? nn(cc->nameno) : "";
    if (!fromconn || !toconn) return 0;
    connector_move_arg_t m;
    memset(&m, 0, sizeof m);
    // Only the address matters: a value that is not null marks an id as present for tree_getvalue.
    static int present = 1;
    // A null or empty list of ids means every entry the user may move. A list that holds nothing
    // but empty ids is different: it makes an empty map, and the scan below stops before taking
    // anything.
    if (ids && pbuf_size(ids) > 0) {
        m.idmap = tree_create(keep_value);
        for (int i = 0; i < pbuf_size(ids); i++) {
            const char *id = static_cast<const char *>(pbuf_getat(ids, i));
            if (!nonempty(id)) continue;
            xlog(XLOG_DEBUG, "%s: %s id_s=%s\n", __func__, name, id);
            vbuf_t key;
            vbuf_init0(&key);
            vbuf_append(&key, id);
            tree_setvalue(m.idmap, &key, &present);
            vbuf_freeptr(&key);
        }
    }
    xlog(XLOG_DEBUG, "%s: %s pbuf size=%d idmap size=%lld\n", __func__, name,
         ids ? pbuf_size(ids) : 0, static_cast<long long>(m.idmap ? tree_count(m.idmap) : 0));
    m.cc = cc;
    m.fromconn = fromconn;
    m.toconn = toconn;
    // Every bit of the ACCESS_PERMS_ADMIN mask must be set; having some of them is not enough to
    // move other users' entries.
    m.isadmin = (access_getpermission(cc) & ACCESS_PERMS_ADMIN) == ACCESS_PERMS_ADMIN;
    m.username = vbuf_create(16, 16);
    connector_get_username(cc, m.username);
    // Holds the entries only on their way to the target. Freeing this list at the end must not
    // free them, as by then they belong to the routing.
    m.extracted = pbuf_create(8, 8, PBUF_NOFREE);
    {
        mutex_guard_t g(fromconn->queuelock);
        for (list_t *l : lists_of(fromconn)) {
            xlog(XLOG_DEBUG, "%s: %s queuesize=%d\n", __func__, name, list_size(l));
            // All requested ids have been found, so the remaining lists need not be locked and
            // scanned.
            if (m.idmap && tree_count(m.idmap) == 0) break;
            list_lock(l);
            pbuf_t *taken = list_extractall(l, move_matchqeid, &m);
            list_unlock(l);
            for (int i = 0; taken && i < pbuf_size(taken); i++)
                pbuf_append(m.extracted, pbuf_getat(taken, i));
            pbuf_free(taken);
        }
    }
    m.n = pbuf_size(m.extracted);
    // Runs after the guard's scope has ended, so connector_routeto is not called with the source's
    // queuelock held.
    for (int i = 0; i < m.n; i++) {
        QE *qe = static_cast<QE *>(pbuf_getat(m.extracted, i));
        // The entry leaves the session's pending set before it is handed on, so the session does
        // not keep a reference to an entry that now belongs to the target.
        if (cc) cc_remove_qe_from_pending(cc, qe);
        connector_routeto(cc ? cc : connector_getdummychild(fromconn), qe,
                          CONNECTOR_ADDQE_RECEIVED_BEFORE, toconn, nullptr);
    }
    m.n += qe_db_move(fromconn, toconn);
    xlog(XLOG_INFO, "%s: %s messages moved %d by user %s\n", __func__, name, m.n,
         vbuf_tostring(m.username));
    int n = m.n;
    pbuf_free(m.extracted);
    vbuf_destroy(m.username);
    tree_free(m.idmap);
    return n;
}

// Takes the entry out, sets a new hold time and puts it back; returns 7 when it is not found, else
// 0. The user is the thread's name when it has one, otherwise the session's.
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name) {
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    const char *name = cc ? nn(cc->nameno) : "";
    xlog(XLOG_DEBUG, "%s: %s enter id `%s' delay %d connector `%s'\n", __func__, name, nn(id),
         delay, nn(connector_name));
    std::string user = (ct && ct->username) ? vbuf_tostring(ct->username) : "";
    if (user.empty() && cc) {
        vbuf_t u;
        vbuf_init0(&u);
        connector_get_username(cc, &u);
        user = vbuf_tostring(&u);
        vbuf_freeptr(&u);
    }
    int status = QRP_STATUS_QUEUED, err = 0;
    connector_t *from = nullptr;
    QE *qe = connector_extract(cc ? cc->connector : nullptr, id, user.c_str(), isadmin, &err,
                               &status, &from, connector_name);
    if (!qe) return 7;
    // Uses the thread's cached time if it is set and reads the clock otherwise. With now at 1000
    // and a delay of 60 the entry is held until 1060; a delay of 0 or less makes it due at once.
    time_t now = (ct && ct->now.realtime.tv_sec) ? ct->now.realtime.tv_sec : xgetsecs2(__func__);
    qe->holduntil.tv_sec = now + delay;
    qe->holduntil.tv_usec = 0;
    // Only an entry that already has a DELTIME gets it changed, so that the option and the hold
    // time agree. With no delay left the option is dropped instead of being set to the present.
    if (qe_option_gettime(qe, QRP_KEY_DELTIME, 0) > 0) {
        if (delay <= 0)
            qe_option_delete(qe, QRP_KEY_DELTIME);
        else
            qe_option_replacetime(qe, QRP_KEY_DELTIME, now + delay);
    }
    // The third argument is the CONF_PERSISTFILES setting, 1 by default, whereas connector_query,
    // which changes nothing in the entry, passes 0.
    if (from)
        connector_add_to_user(from, qe, int(dynconf3_get_long_value(nullptr, CONF_PERSISTFILES, 1)),
                              0);
    else
        orphan_add(qe, 1);
    return 0;
}

// Decides whether a queued entry is the one that a replace or modify request means. Each test can
// only rule the entry out, and the flags say which options it must carry; an option that is absent
// but not required does not rule it out.
int queue_match(QE *qe, qe_match_t *match) {
    xlog(XLOG_DEBUG2, "%s: check qe %s\n", __func__, qe_id_s(qe));
    // An entry without MSGTYPE counts as type 1, so it is not taken for a raw message.
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 19) {
        xlog(XLOG_DEBUG2, "%s: qe %s is a raw message\n", __func__, qe_id_s(qe));
        return 0;
    }
    const char *in = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    if (in) {
        if (!same(in, match->id)) {
            xlog(XLOG_DEBUG2, "%s: qe %s has another MESSAGEIDIN\n", __func__, qe_id_s(qe));
            return 0;
        }
    } else if (match->flags & QE_MATCH_NEED_MESSAGEIDIN) {
        xlog(XLOG_DEBUG2, "%s: qe %s has no MESSAGEIDIN\n", __func__, qe_id_s(qe));
        return 0;
    }
    const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
    // The destination is compared only when both the request and the entry have one.
    if (match->dest && dest && strcmp(match->dest, dest) != 0) {
        xlog(XLOG_DEBUG2, "%s: qe %s has another DESTADDR\n", __func__, qe_id_s(qe));
        return 0;
    }
    const char *source = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    // When both sides have a source address they must be equal. An entry without one fails only if
    // QE_MATCH_NEED_SOURCEADDR is set, and that holds whether or not the request names a source.
    if (match->source) {
        if (source ? strcmp(match->source, source) != 0
                   : (match->flags & QE_MATCH_NEED_SOURCEADDR) != 0) {
            xlog(XLOG_DEBUG2, "%s: qe %s has another SOURCEADDR\n", __func__, qe_id_s(qe));
            return 0;
        }
    } else if (!source && (match->flags & QE_MATCH_NEED_SOURCEADDR)) {
        xlog(XLOG_DEBUG2, "%s: qe %s has no SOURCEADDR\n", __func__, qe_id_s(qe));
        return 0;
    }
    // A session user replaces or modifies only its own messages; an administrator, or a
    // connector without logins, any.
    const char *user = match->username ? vbuf_tostring(match->username) : "";
    if (nonempty(user) && !(match->isadmin & 1) && !owned_by(qe, user)) {
        xlog(XLOG_DEBUG2, "%s: qe %s belongs to another user\n", __func__, qe_id_s(qe));
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: qe %s matches\n", __func__, qe_id_s(qe));
    return 1;
}

// Pulls the first matching entry off its list and leaves it in match->qe, with its connector in
// match->target. The caller then holds the entry and has to put it back or complete it. A null
// match or id gives nullptr without touching any queue.
QE *connector_find_qe(qe_match_t *match) {
    if (!match || !match->id) return nullptr;
    if (match->cc && (access_getpermission(match->cc) & ACCESS_PERM_ANYQUEUE)) match->isadmin |= 1;
    match->qe = nullptr;
    match->target = nullptr;
    auto test = [](void *item, void *arg) {
        return queue_match(static_cast<QE *>(item), static_cast<qe_match_t *>(arg));
    };
    // The break further down leaves only the loop over one connector's lists; the test of
    // match->qe in this condition is what ends the walk over the connectors.
    for (int i = 0; connectors && i < pbuf_size(connectors) && !match->qe; i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || removed(c)) continue;
        mutex_guard_t g(c->queuelock);
        for (list_t *l : lists_of(c)) {
            list_lock(l);
            QE *qe = static_cast<QE *>(list_extractbyfunc(l, test, match));
            list_unlock(l);
            if (qe) {
                match->qe = qe;
                match->target = c;
                break;
            }
        }
    }
    // The store is asked only when no connector's list had a match.
    if (!match->qe) match->qe = qe_db_find(match);
    xlog(XLOG_DEBUG, "%s: leave with qe `%s'\n", __func__, match->qe ? qe_id_s(match->qe) : "");
    return match->qe;
}

// Decides which entries a listing shows. An administrator sees everything, or only the entries
// whose USERNAME equals requser when one is given. A session sees its own, and one without a user
// name sees none.
int qe_matchuser_forced(QE *qe, qe_match_t *match) {
    const char *requser = match->requser ? vbuf_tostring(match->requser) : "";
    if (match->isadmin)
        return !nonempty(requser) || same(qe_option_get(qe, QRP_KEY_USERNAME), requser);
    const char *user = match->username ? vbuf_tostring(match->username) : "";
    if (!nonempty(user)) return 0;
    if (same(qe_option_get(qe, QRP_KEY_USERNAME), user)) return 1;
    // Narrower than owned_by: XUSERNAME counts only for an entry of MSGTYPE 5, and a missing
    // MSGTYPE is read as 1.
    return qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 5 &&
           same(qe_option_get(qe, QRP_KEY_XUSERNAME), user);
}

// Returns how many entries matched, while foreach_func receives at most the last maxsize of them:
// with 10 matches and maxsize 3 it is called three times and the result is 10. For the in-memory
// queues the callback runs with their locks held, so it must neither take those locks nor keep the
// pointer.
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, void (*foreach_func)(QE *qe, void *arg),
                           void *foreach_arg) {
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    xlog(XLOG_DEBUG2, "%s: %s enter connector %s user %s\n", __func__, cc ? nn(cc->nameno) : "",
         nn(connectorname), nn(username));
    qe_match_t match;
    qe_match_init(cc, &match, ct ? &ct->now.realtime : nullptr, 0);
    match.maxsize = maxsize;
    match.isadmin = (access_getpermission(cc) & ACCESS_PERM_ANYQUEUE) ? 1 : 0;
    match.requser = vbuf_create(16, 16);
    // Only an administrator's username argument becomes the filter; for anyone else the session's
    // own name is used.
    if (match.isadmin)
        vbuf_append(match.requser, nn(username));
    else
        vbuf_appendbuf(match.requser, match.username);
    match.foreach_func = foreach_func;
    match.foreach_arg = foreach_arg;
    if (!qe_db_queue_internally()) {
        qe_db_collect(&match, nullptr);
    } else {
        collect_state_t st;
        st.match = &match;
        // A connector name limits the listing to that connector, and without one the orphans are
        // listed. A name that matches no connector leaves the count at 0.
        if (nonempty(connectorname)) {
            connector_t *c;
            {
                connector_own_step_t step;  // the request may follow a wait past a pause
                c = connector_getbyname(connectorname);
            }
            if (c && !nonempty(username)) {
                mutex_guard_t g(c->queuelock);
                hand_on_from_all(lists_of(c), &st);
            } else if (c) {
                // An incoming connector has a list for the given user, so only that one needs to
                // be locked and walked.
                list_t *l = c->type == CONNECTOR_TYPE_INCOMING
                                ? connector_getqueue_for(c, nullptr, 0, username, nullptr)
                                : nullptr;
                if (c->type != CONNECTOR_TYPE_INCOMING) {
                    // an outgoing connector keeps everything on the shared list
                } else if (l) {
                    list_lock(l);
                    list_foreach(l, copy_last_few, &st);
                    hand_on(&st);
                    list_unlock(l);
                }
            }
        } else {
            // The orphans stay locked after the walk, so hand_on can still use the kept pointers;
            // orphans_unlock has to come after it.
            orphans_foreach([](QE *qe, void *arg) { copy_last_few(qe, arg); }, &st, 0);
            hand_on(&st);
            orphans_unlock();
        }
    }
    int size = match.size;
    vbuf_destroy(match.requser);
    // Set to null so that qe_match_clear does not come across a buffer that was just destroyed.
    match.requser = nullptr;
    qe_match_clear(&match);
    return size;
}

// Looks only at the session's own connector and passes isadmin as 0, so the ownership test applies
// even to an administrator's session. The entry comes off its list and the caller must put it back
// or complete it; nullptr means no session, no connector or no such entry.
QE *connector_getqefromid(connectorchild_t *cc, const char *id) {
    if (!cc || !cc->connector) return nullptr;
    vbuf_t u;
    vbuf_init0(&u);
    connector_get_username(cc, &u);
    int status = 0;
    QE *qe = connector_queue_extractid(cc->connector, id, vbuf_tostring(&u), 0, &status);
    vbuf_freeptr(&u);
    return qe;
}

}  // extern "C"
