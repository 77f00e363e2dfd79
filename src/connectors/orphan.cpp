// The orphan queue in its minimal form (queueing, size limit, routing again). One lock
// guards which list is the queue, so that an orphan added while orphans_reroute swaps the
// list ends either on the old list (which the reroute then walks) or on the new one, never
// on a list nobody looks at any more.
#include "connectors/orphan.h"

#include <utility>

#include "connectors/connectorqueue.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/qe-db.h"

namespace {

mutex_t *orphans_lock() {
    static mutex_t *m = mutex_create();
    return m;
}

list_t *orphans = nullptr;
int orphans_maxsize = 10000;

void orphan_release(void *qe) {
    qe_free2(static_cast<QE *>(qe), 0);
}

list_t *orphans_newlist() {
    return list_create(LISTTYPE_LL, nullptr, orphan_release);
}

// The instance that work on behalf of an orphan runs on: the placeholder of the connector
// it was received on, else the placeholder of a substitute connector.
connectorchild_t *orphan_cc(QE *qe) {
    connector_t *c = connector_getbyname(qe_option_get(qe, QRP_KEY_CONNECTOR));
    if (c) return connector_getdummychild(c);
    static connector_t *substitute = connector_create("orphans");
    return connector_getdummychild(substitute);
}

}  // namespace

extern "C" {

list_t *orphans_init(void) {
    mutex_guard_t g(orphans_lock());
    if (!orphans) orphans = orphans_newlist();
    orphans_maxsize = 10000;
    return orphans;
}

void orphans_setmaxsize(int maxsize) {
    mutex_guard_t g(orphans_lock());
    orphans_maxsize = maxsize;
    xlog(5, "%s: orphans size=%d\n", __func__, maxsize);
}

int orphans_getmaxsize(void) {
    mutex_guard_t g(orphans_lock());
    return orphans_maxsize;
}

int orphans_size(void) {
    mutex_guard_t g(orphans_lock());
    return list_size(orphans);
}

void orphan_add(QE *qe, int saveit) {
    if (!qe) return;
    mutex_guard_t g(orphans_lock());
    if (!orphans) orphans = orphans_newlist();
    xlog(5, "%s: id %s, current list size %d\n", __func__, qe_id_s(qe), list_size(orphans));
    if (saveit) qe_db_save(nullptr, qe, nullptr);
    list_insertx(orphans, qe);
    // Completing the overflow calls into the completion step, which must not wait on this
    // lock: collect first, complete after.
    pbuf_t *over = nullptr;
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
    xlog(6, "%s: exit\n", __func__);
}

void orphans_reroute(void) {
    mutex_guard_t g(orphans_lock());
    if (!orphans) return;
    list_t *old = orphans;
    orphans = orphans_newlist();
    g.unlock();
    time_t now = xgetsecs2(__func__);
    while (QE *qe = static_cast<QE *>(list_extractfirst(old))) {
        if (qe->holduntil.tv_sec > now) {
            mutex_guard_t g2(orphans_lock());
            list_insertx(orphans, qe);
            continue;
        }
        connector_doroute2(orphan_cc(qe), qe, CONNECTOR_ADDQE_RECEIVED_BEFORE, nullptr);
    }
    list_destroy(old);
}

void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock) {
    mutex_lock(orphans_lock());
    if (func && orphans) {
        std::pair<void (*)(QE *, void *), void *> call{func, arg};
        list_foreach(
            orphans,
            [](void *item, void *a) {
                auto *p = static_cast<std::pair<void (*)(QE *, void *), void *> *>(a);
                p->first(static_cast<QE *>(item), p->second);
            },
            &call);
    }
    if (unlock) mutex_unlock(orphans_lock());
}

void orphans_unlock(void) {
    mutex_unlock(orphans_lock());
}

QE *orphans_extract(int (*func)(void *qe, void *arg), void *arg) {
    mutex_guard_t g(orphans_lock());
    return static_cast<QE *>(list_extractbyfunc(orphans, func, arg));
}

void orphans_cleanup(void) {
    mutex_guard_t g(orphans_lock());
    list_destroy(orphans);
    orphans = nullptr;
}

}  // extern "C"
