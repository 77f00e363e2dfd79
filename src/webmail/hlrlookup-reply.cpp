// The hand-over of an HLR lookup's report to the request waiting for it. Kept apart from the
// lookups themselves, which the tools link without this daemon-only entry point.
#include <stdlib.h>

#include <initializer_list>

#include "connectors/connector-logline.h"
#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "webmail/hlrlookup.h"

extern "C" void hlrlookup_reply(connectorchild_t *cc, QE *qe) {
    const char *id = qe ? qe_option_get(qe, QRP_KEY_MESSAGEIDIN) : nullptr;
    if (!id) return;
    qrp_oh_t *res = qrp_options_alloc(6);
    qrp_option_addint(res, QRP_KEY_STATUS,
                      qe_option_getint(qe, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN));
    const char *reason = qe_option_get(qe, QRP_KEY_REASONTEXT);
    qrp_option_addint(res, QRP_KEY_REASON, reason ? atoi(reason) : 0);
    for (int key : {QRP_KEY_MCC, QRP_KEY_MNC, QRP_KEY_MSC, QRP_KEY_IMSI}) {
        const char *v = qe_option_get(qe, key);
        if (v) qrp_option_add(res, key, v);
    }
    if (hlrlookup_post(id, res) == 0) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s no lookup waits for `%s'\n", __func__, ccname(cc), id);
    qrp_options_free(res);
}
