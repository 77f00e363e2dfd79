// Queue handling for QRP clients and administrators: looking a message up by id, deleting,
// moving and rescheduling queued messages, and listing a connector's queue or the orphans.
// The queue work is the engine's; this side checks who may see what and shapes the replies.
#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "connectors/orphan.h"
#include "connectors/routelog.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/qrp.h"

namespace {

const char *nn(const char *s) {
    return s ? s : "";
}

std::string user_of(connectorchild_t *cc) {
    vbuf_t u;
    vbuf_init0(&u);
    connector_get_username(cc, &u);
    std::string s = vbuf_length(&u) > 0 ? vbuf_tostring(&u) : "";
    vbuf_freeptr(&u);
    return s;
}

struct listed_t {
    qrp_oh_t *oh;
    int n;
};

void list_one(QE *qe, void *arg) {
    auto *l = static_cast<listed_t *>(arg);
    qe_copy_to_oh(qe, l->oh);
    l->n++;
}

// GETCONNECTORQUEUE (a connector named) and GETORPHANS (none).
void serve_list(connectorthread_t *ct, int op, const qrp_oh_t *request, const char *connector) {
    qrp_oh_t reply;
    qrp_oh_init(&reply, 32);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, QRP_RC_OK);
    listed_t l{&reply, 0};
    int limit = qrp_oh_getint(request, QRP_KEY_QUEUESIZE, 100);
    connectorqueue_collect(ct, connector, nn(qrp_oh_get(request, QRP_KEY_USERNAME)), limit,
                           list_one, &l);
    qrp_option_addint(&reply, QRP_KEY_QUEUESIZE, l.n);
    qrp_post_operation(ct->cc, op + QRP_OP_REPLY, &reply, QRP_RC_OK);
    qrp_oh_destroy(&reply);
}

void serve_query(connectorthread_t *ct, const qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    qrp_oh_t reply;
    qrp_oh_init(&reply, 32);
    int rc =
        connector_query_message(cc, qrp_oh_get(request, QRP_KEY_ID), &reply, user_of(cc).c_str());
    qrp_option_addint(&reply, QRP_KEY_RETCODE, rc);
    qrp_post_operation(cc, QRP_OP_QUERYMESSAGE + QRP_OP_REPLY, &reply, rc);
    qrp_oh_destroy(&reply);
}

int delete_messages(connectorthread_t *ct, const qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    int isadmin = connector_havepermission(cc, ACCESS_PERM_DELETE) ? 1 : 0;
    std::string user = user_of(cc);
    if (const char *id = qrp_oh_get(request, QRP_KEY_ID))
        return connector_delete_message(cc, id, user.c_str(), isadmin);
    if (const char *name = qrp_oh_get(request, QRP_KEY_CONNECTOR)) {
        connector_t *c = connector_getbyname(name);
        // The engine has no code for a connector it does not know; clients expect this one.
        if (!c) return QRP_RC_UNKNOWN_CONNECTOR;
        return connector_deletemessages(c, user.c_str(), isadmin);
    }
    return orphans_clear(cc);
}

void serve_move(connectorthread_t *ct, const qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int reply_op = QRP_OP_MOVEMESSAGE + QRP_OP_REPLY;
    connector_t *from = connector_getbyname(nn(qrp_oh_get(request, QRP_KEY_CONNECTOR)));
    connector_t *to = connector_getbyname(nn(qrp_oh_get(request, QRP_KEY_OUTCONNECTOR)));
    if (!from || !to) {
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNKNOWN_CONNECTOR);
        return;
    }
    pbuf_t *ids = pbuf_create(8, 8, PBUF_NOFREE);
    qrp_option_getpbuf(request, QRP_KEY_ID, ids);
    CLOG(cc, XLOG_DEBUG, "%s: %s messages to move (0=all): %d\n", __func__, ccname(cc),
         pbuf_size(ids));
    int n = connector_movemessages(cc, from, to, ids);
    pbuf_free(ids);
    qrp_oh_t reply;
    qrp_oh_init(&reply, 2);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, QRP_RC_OK);
    qrp_option_addint(&reply, QRP_KEY_QUEUESIZE, n);
    qrp_post_operation(cc, reply_op, &reply, QRP_RC_OK);
    qrp_oh_destroy(&reply);
}

}  // namespace

extern "C" {

int connector_query_message(connectorchild_t *cc, const char *id, qrp_oh_t *oh,
                            const char *username) {
    if (!id || !*id) return QRP_RC_NO_MESSAGE;
    int isadmin = connector_havepermission(cc, ACCESS_PERM_ANYQUEUE) ? 1 : 0;
    routelogentry_t *e = routelog_find(id);
    if (!e) return connector_query(cc, id, oh, username, isadmin);
    if (qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1) == QRP_STATUS_RELAYED)
        CLOG(cc, XLOG_DEBUG, "%s: %s message %s relayed\n", __func__, ccname(cc), id);
    const char *owner = qrp_oh_get(e->oh, QRP_KEY_USERNAME);
    int rc = QRP_RC_OK;
    // A message with an owner is that owner's: an empty caller name is no pass.
    if (!isadmin && owner && *owner && std::string(owner) != nn(username)) {
        CLOG(cc, XLOG_DEBUG, "%s: %s id %s qeusername=`%s'\n", __func__, ccname(cc), id, owner);
        rc = QRP_RC_DENIED;
    } else {
        qrp_oh_copy(e->id, e->oh, oh);
    }
    routelogentry_free(e);
    return rc;
}

int qrp_serve_queueop(connectorthread_t *ct, int op, qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int reply = op + QRP_OP_REPLY;
    switch (op) {
        case QRP_OP_GETCONNECTORQUEUE:
            serve_list(ct, op, request, qrp_oh_get(request, QRP_KEY_CONNECTOR));
            return 1;
        case QRP_OP_GETORPHANS:
            serve_list(ct, op, request, nullptr);
            return 1;
        case QRP_OP_QUERYMESSAGE:
            serve_query(ct, request);
            return 1;
        case QRP_OP_DELETEMESSAGE:
            qrp_post_operation(cc, reply, nullptr, delete_messages(ct, request));
            return 1;
        case QRP_OP_MOVEMESSAGE:
            serve_move(ct, request);
            return 1;
        case QRP_OP_RESCHEDULEMESSAGE: {
            int isadmin = connector_havepermission(cc, ACCESS_PERM_RESCHEDULE) ? 1 : 0;
            const char *conn = qrp_oh_get(request, QRP_KEY_CONNECTOR);
            int rc = ct_reschedule_message(ct, isadmin, qrp_oh_get(request, QRP_KEY_ID),
                                           qrp_oh_getint(request, QRP_KEY_DELTIME, 0),
                                           conn && *conn ? conn : nullptr);
            qrp_post_operation(cc, reply, nullptr, rc);
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
