// Queue handling for QRP clients and administrators: looking a message up by id, deleting,
// moving and rescheduling queued messages, and listing a connector's queue or the orphans.
// The queue work is the engine's; this side checks who may see what and shapes the replies.
#include <errno.h>
#include <poll.h>

#include <string>

#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/orphan.h"
#include "connectors/routelog.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/qrp.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/qrp.h"
#include "smsc/cimd2.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"

namespace {

std::string user_of(connectorchild_t *cc) {
    return cc_username(cc);
}

// A connector by name, looked up inside a step of the refresh gate (NULL: none): a look-up
// may follow a wait on a store that outlasted a refresh's pause.
connector_t *named(const char *name) {
    connector_own_step_t step;
    return connector_getbyname(name);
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
        connector_t *c = named(name);
        // The engine has no code for a connector it does not know; clients expect this one.
        if (!c) return QRP_RC_UNKNOWN_CONNECTOR;
        return connector_deletemessages(c, user.c_str(), isadmin);
    }
    return orphans_clear(cc);
}

void serve_move(connectorthread_t *ct, const qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int reply_op = QRP_OP_MOVEMESSAGE + QRP_OP_REPLY;
    connector_t *from = named(nn(qrp_oh_get(request, QRP_KEY_CONNECTOR)));
    connector_t *to = named(nn(qrp_oh_get(request, QRP_KEY_OUTCONNECTOR)));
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

// add_reason_text - a last refusal's code in words, as the protocol of the connector that
// sent the message names it, where its SMSC gave no text of its own.
void add_reason_text(qrp_oh_t *oh) {
    const char *reason = qrp_oh_get(oh, QRP_KEY_REASON);
    const char *text = qrp_oh_get(oh, QRP_KEY_REASONTEXT);
    if (!nonempty(reason) || nonempty(text)) return;
    connector_t *out = named(nn(qrp_oh_get(oh, QRP_KEY_OUTCONNECTOR)));
    if (!out) return;
    char *end = nullptr;
    long code = strtol(reason, &end, 10);
    if (!end || *end) return;
    const char *words = nullptr;
    switch (out->protocol) {
        case PROTOCOL_SMPP:
            words = smpp_status_text(int(code));
            break;
        case PROTOCOL_UCP:
            words = ucp_error_text(int(code));
            break;
        case PROTOCOL_CIMD2:
            words = cimd2_error_text(int(code));
            break;
        default:
            break;
    }
    if (words) qrp_option_add(oh, QRP_KEY_REASONTEXT, words);
}

}  // namespace

extern "C" {

int connector_query_message(connectorchild_t *cc, const char *id, qrp_oh_t *oh,
                            const char *username) {
    if (!id || !*id) return QRP_RC_NO_MESSAGE;
    int isadmin = connector_havepermission(cc, ACCESS_PERM_ANYQUEUE) ? 1 : 0;
    routelogentry_t *e = routelog_find(id);
    if (!e) {
        int rc = connector_query(cc, id, oh, username, isadmin);
        if (rc == 0 && oh) add_reason_text(oh);
        return rc;
    }
    if (qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1) == QRP_STATUS_RELAYED)
        CLOG(cc, XLOG_DEBUG, "%s: %s message %s relayed\n", __func__, ccname(cc), id);
    const char *owner = qrp_oh_get(e->oh, QRP_KEY_USERNAME);
    int rc = QRP_RC_OK;
    // A message with an owner is that owner's: an empty caller name is no pass.
    if (!isadmin && owner && *owner && std::string(owner) != nn(username)) {
        CLOG(cc, XLOG_DEBUG, "%s: %s id %s qeusername=`%s'\n", __func__, ccname(cc), id, owner);
        rc = QRP_RC_DENIED;
    } else {
        int status = qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1);
        // The status store keeps a message's status alone; one that still waits is asked of
        // its queue, whose entry says where it waits and why it was last refused.
        bool waiting = status == QRP_STATUS_QUEUED || status == QRP_STATUS_ORPHANED;
        if (!waiting || connector_query(cc, id, oh, username, 1) != 0)
            qrp_oh_copy(e->id, e->oh, oh);
        if (oh) add_reason_text(oh);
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

namespace {

// The operation a client's delivery counts as for the retry scheme.
const unsigned long kSendOperation = 1;
// How long a client has to answer a message pushed to it.
const int kAnswerSeconds = 30;

// Every option of the entry but MESSAGE, then MESSAGE in the character code the connector
// uses for this entry (the frame writer puts it on the wire as hexadecimal).
void appendqe_to(connectorchild_t *cc, QE *qe, qrp_oh_t *oh) {
    qrp_oh_t all;
    qrp_oh_init(&all, 16);
    qe_copy_to_oh(qe, &all);
    if (!qrp_oh_get(&all, QRP_KEY_ID)) qrp_option_add(oh, QRP_KEY_ID, qe_id_s(qe));
    qrp_option_delete(&all, QRP_KEY_MESSAGE);
    for (int i = 0; i < pbuf_size(&all.options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&all.options, i));
        if (o && !qrp_option_isdeleted(o)) qrp_oh_add0(oh, qrp_option_dup(o));
    }
    qrp_oh_destroy(&all);
    vbuf_t text;
    vbuf_init0(&text);
    int code = 0;
    connector_formatmessage_out(cc, qe, connector_getcharcode(cc->connector, qe), &code, &text);
    if (vbuf_length(&text) > 0) qrp_option_add2(oh, QRP_KEY_MESSAGE, text.ptr, text.len);
    vbuf_freeptr(&text);
}

// Waits for the client's answer to a pushed message: 1 when input is there, 0 when the
// deadline passed, -1 when the session is asked to close meanwhile (looked at every second,
// as the session's own reads do), -2 when the connection is gone.
int await_answer(connectorchild_t *cc, deadline_t *deadline) {
    FaxData *fd = cc->FD;
    if (!fd || fd->fd < 0) return -2;
    for (;;) {
        if (fd->rinx < fd->n || fb_tls_pending(fd) > 0) return 1;
        struct timeval left;
        if (deadline_remains(deadline, &left) < 0) return 0;
        long ms = left.tv_sec * 1000L + (left.tv_usec + 999) / 1000;
        pollfd p{fd->fd, POLLIN, 0};
        int r = poll(&p, 1, int(ms > 1000 ? 1000 : ms));
        if (r > 0) return 1;  // hang-up and errors are the read's to report
        if (r < 0 && errno != EINTR) return -2;
        // Looked at only while nothing has come: an answer already there still counts.
        if (cc_close_asked(cc)) return -1;
    }
}

// Reads the client's answer to a pushed message, the wait cut in slices of a second: a close
// asked while only a part of the answer has come is no reason to wait for the rest up to the
// deadline (the stop would be held by a client that never finishes). What is already there is
// taken first, so an answer whose end has come still counts. The frame is read by the
// session's own reader, resumed slice after slice: the same limits (a line or a frame beyond
// them closes the connection and is no answer), the same line ends (LF or NUL). The operation,
// or -1 (the deadline passed within the frame, the session is closing: *closing set, or the
// connection ended) or -2 (not a frame, a line that does not parse, a limit passed).
int read_answer(connectorchild_t *cc, qrp_oh_t *answer, deadline_t *deadline, bool *closing) {
    qrp_frame_read_t frame;
    qrp_frame_read_init(&frame);
    int op = -1;
    for (;;) {
        deadline_t slice;
        struct timeval left;
        if (deadline_remains(deadline, &left) < 0) break;
        if (left.tv_sec >= 1)
            deadline_init_usecs(1, 0, &slice);
        else
            slice = *deadline;
        int r = qrp_read_operation_resume(cc->FD, answer, &frame, &slice);
        if (r != QRP_READ_AGAIN) {
            op = r;
            break;
        }
        if (cc_close_asked(cc)) {
            *closing = true;
            break;
        }
    }
    qrp_frame_read_free(&frame);
    return op;
}

// The client's verdict on an entry it was given: 0 delivered, else the retry scheme decides.
void confirmqe(connectorchild_t *cc, QE *qe, int rc) {
    CLOG(cc, XLOG_DEBUG, "%s: %s Got qe.id=%s, qrp.rc=%d\n", __func__, ccname(cc), qe_id_s(qe), rc);
    if (rc == 0)
        connector_terminateqe(cc, qe, CONNECTOR_EVENT_SEND, CONNECTOR_EVENTFLAG_SUCCESS,
                              QRP_STATUS_DELIVERED, 0);
    else
        connector_retry_or_terminate(cc, qe, kSendOperation, CONNECTOR_EVENT_SEND, 0, rc, nullptr);
}

void post_with_queuesize(connectorchild_t *cc, int reply_op, QE *qe) {
    qrp_oh_t reply;
    qrp_oh_init(&reply, 16);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, QRP_RC_OK);
    if (qe) appendqe_to(cc, qe, &reply);
    qrp_option_addint(&reply, QRP_KEY_QUEUESIZE, connectorchild_queuesize(cc));
    qrp_post_operation(cc, reply_op, &reply, QRP_RC_OK);
    qrp_oh_destroy(&reply);
}

// REQUESTMESSAGE: the count, then the entry pushed as the server's own SENDMESSAGE and settled
// by the client's answer before anything else is read.
void serve_request(connectorthread_t *ct, const qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    QE *qe = nullptr;
    if (qrp_oh_getint(request, QRP_KEY_QUEUESIZE, 0) > 0) {
        qe = ct_getqeorwait(ct, 0, nullptr);
    }
    post_with_queuesize(cc, QRP_OP_REQUESTMESSAGE + QRP_OP_REPLY, nullptr);
    if (!qe) return;
    cc_swap_qe(cc, qe);
    qrp_oh_t push;
    qrp_oh_init(&push, 16);
    qrp_option_addint(&push, QRP_KEY_RETCODE, QRP_RC_OK);
    appendqe_to(cc, qe, &push);
    int rc = QRP_RC_MISSING;
    bool closing = false;
    if (qrp_post_operation(cc, QRP_OP_SENDMESSAGE, &push, QRP_RC_OK) == 0) {
        qrp_oh_t answer;
        qrp_oh_init(&answer, 4);
        deadline_t deadline;
        deadline_init_usecs(kAnswerSeconds, 0, &deadline);
        int ready = await_answer(cc, &deadline);
        closing = ready < 0;
        int op = ready > 0 ? read_answer(cc, &answer, &deadline, &closing) : -1;
        if (op >= 0) {
            qrp_pdudump(cc, op, &answer, 1);
            rc = qrp_oh_getint(&answer, QRP_KEY_RETCODE, QRP_RC_MISSING);
        }
        qrp_oh_destroy(&answer);
    }
    qrp_oh_destroy(&push);
    cc_swap_qe(cc, nullptr);
    // The two writes and the wait for the answer may outlast a refresh's pause, which then
    // goes on without this instance: the verdict (its report, a failover, the queue) reads the
    // connectors only once that refresh has ended.
    connector_checkrefresh(cc, 0);
    if (closing && cc->connector) {
        // The session is being closed (the daemon's stop, a close of every session) before
        // the client answered: that is no verdict on the message. Failed, it was given back
        // to its sender's account although it stays stored and goes out again after the
        // restart; it waits in its queue instead, charged once when it is delivered.
        CLOG(cc, XLOG_INFO, "%s: %s closing; message %s put back in the queue\n", __func__,
             ccname(cc), qe_id_s(qe));
        connector_addqe(cc->connector, qe);
        return;
    }
    confirmqe(cc, qe, rc);
}

void serve_getfirst(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    const int reply_op = QRP_OP_GETFIRSTMESSAGE + QRP_OP_REPLY;
    QE *held = cc_swap_qe(cc, nullptr);
    if (held) {
        cc_swap_qe(cc, held);
        qrp_post_operation(cc, reply_op, nullptr, QRP_RC_UNSUPPORTED);
        return;
    }
    // The fetch makes the entry this instance's current one: it stays held until confirmed.
    QE *qe = ct_getqeorwait(ct, 0, nullptr);
    if (qe) cc_swap_qe(cc, qe);
    post_with_queuesize(cc, reply_op, qe);
}

int confirm_held(connectorchild_t *cc, const qrp_oh_t *request) {
    QE *held = cc_swap_qe(cc, nullptr);
    if (!held) return QRP_RC_UNSUPPORTED;
    const char *id = qrp_oh_get(request, QRP_KEY_ID);
    if (!id || std::string(id) != qe_id_s(held)) {
        cc_swap_qe(cc, held);
        return QRP_RC_NO_MESSAGE;
    }
    confirmqe(cc, held, qrp_oh_getint(request, QRP_KEY_RETCODE, QRP_RC_MISSING));
    return QRP_RC_OK;
}

}  // namespace

extern "C" {

int qrp_serve_delivery(connectorthread_t *ct, int op, qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    switch (op) {
        case QRP_OP_REQUESTMESSAGE:
            serve_request(ct, request);
            return 1;
        case QRP_OP_GETFIRSTMESSAGE:
            serve_getfirst(ct);
            return 1;
        case QRP_OP_CONFIRMMESSAGE:
            qrp_post_operation(cc, op + QRP_OP_REPLY, nullptr, confirm_held(cc, request));
            return 1;
    }
    return 0;
}

void qrp_release_held(connectorchild_t *cc) {
    QE *held = cc_swap_qe(cc, nullptr);
    if (!held || !cc->connector) return;
    // Not confirmed by this client: back to the queue for the next one.
    CLOG(cc, XLOG_DEBUG, "%s: %s qe %s back to the queue\n", __func__, ccname(cc), qe_id_s(held));
    connector_addqe(cc->connector, held);
}

}  // extern "C"
