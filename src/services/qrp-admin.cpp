// Administration over QRP: holding and closing connectors and the information listings an
// operator's console reads. Permissions and logons are checked by the dispatcher before any
// of these run.
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/qrp.h"

namespace {

// A listing that found nothing still answers: with RETCODE 0 alone.
void post_listing(connectorchild_t *cc, int reply_op, qrp_oh_t *reply) {
    if (qrp_oh_noptions(reply) == 0)
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_OK);
    else
        qrp_post_operation(cc, reply_op, reply, QRP_RC_OK);
}

void serve_hold(connectorchild_t *cc, const qrp_oh_t *request) {
    const int reply_op = QRP_OP_CONNECTORHOLD + QRP_OP_REPLY;
    const char *name = qrp_oh_get(request, QRP_KEY_CONNECTOR);
    if (!name || !*name) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_MISSING);
        return;
    }
    connector_t *c = connector_getbyname(name);
    if (!c) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNKNOWN_CONNECTOR);
        return;
    }
    int status = qrp_oh_getint(request, QRP_KEY_STATUS, 0);
    connector_hold(cc, c, status != 0);
    qrp_oh_t reply;
    qrp_oh_init(&reply, 2);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, QRP_RC_OK);
    qrp_option_addint(&reply, QRP_KEY_STATUS, status);
    qrp_post_operation(cc, reply_op, &reply, QRP_RC_OK);
    qrp_oh_destroy(&reply);
}

}  // namespace

extern "C" {

int qrp_serve_adminop(connectorthread_t *ct, int op, qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int reply_op = op + QRP_OP_REPLY;
    switch (op) {
        case QRP_OP_CONNECTORHOLD:
            serve_hold(cc, request);
            return 1;
        case QRP_OP_FORCECLOSE: {
            const char *name = qrp_oh_get(request, QRP_KEY_CONNECTOR);
            int rc = connector_force_close(name ? connector_getbyname(name) : nullptr,
                                           qrp_oh_getint(request, QRP_KEY_MODE, -1),
                                           qrp_oh_getint(request, QRP_KEY_INSTANCE, -1),
                                           qrp_oh_get(request, QRP_KEY_XUSERNAME));
            qrp_post_operation(cc, reply_op, nullptr, rc);
            return 1;
        }
        case QRP_OP_GETPLUGININFO:
            // No plugin runtime keeps request queues yet: nothing to list.
            qrp_post_operation(cc, reply_op, nullptr, QRP_RC_OK);
            return 1;
        case QRP_OP_GETGROUPINFO: {
            qrp_oh_t reply;
            qrp_oh_init(&reply, 16);
            qrp_gengroupinfo(&reply);
            post_listing(cc, reply_op, &reply);
            qrp_oh_destroy(&reply);
            return 1;
        }
        case QRP_OP_GETZENTRAXINFO:
            // Without a cluster link there are no records, only the result.
            qrp_post_operation(cc, reply_op, nullptr, QRP_RC_OK);
            return 1;
    }
    return 0;
}

}  // extern "C"
