// Completion of sent entries. Minimal for now: without retry schemes every failure is final,
// completion writes the entry's event and frees it, and a retry puts the entry back on its
// connector's queue with one more try counted.
#include "connectors/connector.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"

namespace {

const char *ccname(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}

int drop_same_qe(oppending_t *op, void *arg) {
    if (!op->qepdu || op->qepdu->qe != static_cast<QE *>(arg)) return 0;
    qepdu_free(op->qepdu);
    oppending_free(op);
    return 1;
}

}  // namespace

extern "C" {

void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errorcode, const char *errortext) {
    if (!qe) return;
    if (cc) {
        // Requests of this entry still on the wire or waiting must not outlive it.
        qe_select_t sel{cc, qe};
        {
            mutex_guard_t g(cc->opssent_lock);
            pbuf_removebyfunc2(cc->opssent, clear_same_qe, &sel, PBUF_NOFREE, 1);
        }
        cc_foreach_pending(cc, drop_same_qe, qe);
    }
    if (!(eventflags & CONNECTOR_EVENTFLAG_MERGED_PART)) {
        int ok = status == QRP_STATUS_DELIVERED || status == QRP_STATUS_RELAYED;
        connector_log_qe(cc, event, qe,
                         logdata_create2(ok ? LOGDATA_FLAG_OK : 0, errorcode, errortext));
    }
    qe_free(qe);
}

int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, unsigned long operation, int event,
                                 int eventflags, int status, const char *errortext) {
    (void)eventflags;
    xlog_cb2(connectorchild_logcheck, cc, cc && cc->connector ? cc->connector->name : nullptr,
             XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s qe %s operation %lu status %d\n", __func__,
             ccname(cc), qe_id_s(qe), operation, status);
    connector_terminateqe2(cc, qe, event, 0, QRP_STATUS_FAILED, status, errortext);
    return 0;
}

void connector_retryqe(connectorchild_t *cc, QE *qe) {
    if (!qe) return;
    connector_t *c = cc ? cc->connector : nullptr;
    xlog_cb2(connectorchild_logcheck, cc, c ? c->name : nullptr, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             "%s: %s retry message `%s' at %p attempt %d\n", __func__, ccname(cc), qe_id_s(qe),
             static_cast<void *>(qe), qe->tries + 1);
    qe->tries++;
    if (!c) {
        qe_free(qe);
        return;
    }
    connector_add_to_user(c, qe, persistfiles, 0);
}

}  // extern "C"
