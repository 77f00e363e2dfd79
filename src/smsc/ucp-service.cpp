// What an incoming UCP connector does besides taking messages in: delivery notifications (53)
// to its clients, and a client's modify (54), inquiry (55) and delete (56) of messages it
// submitted, whether they are still queued here or were passed on to another connector. An
// inquiry or delete that was passed on collects the answers of every forwarded request and
// acknowledges the client's request only when the last one is in.
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/dlr-cancel.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ucp.h"
#include "stores/kwstore.h"
#include "stores/qe-db.h"

#define ULOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// Message types of the service's own entries.
const int MSGTYPE_QUERY = 13;
// ucp_send maps 14, 15 and 16 to operations 56, 57 and 58 and refuses 13 and 17 with 11, so an
// inquiry or modify entry cannot leave as a UCP message of its own.
const int MSGTYPE_DELETE = 14;
const int MSGTYPE_QUERY_RESP = 15;
const int MSGTYPE_DELETE_RESP = 16;
const int MSGTYPE_MODIFY = 17;

// A forwarded request's status when its entry ends without an answer (refused by intake,
// expired, dropped): as if the message were not found there.
const int STATUS_NO_ANSWER = -1;

const char *nameof(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}

std::string str(const vbuf_t &v) {
    return v.ptr ? std::string(v.ptr, v.len) : std::string();
}

bool acision(connectorchild_t *cc) {
    return cc && cc->connector &&
           (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ACISIONMODE);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The report request a modify asks for. NT is read as a submission's is (an NT of 0 takes the
// connector's DEFAULT_NT), so that a client can change which reports it wants, not only
// whether it wants one; NRQ without any NT asks for the final report.
int modify_report_request(connectorchild_t *cc, const ucp_op_t *op) {
    if (op->field_nrq <= 0) return 0;
    int nt =
        op->field_nt > 0 ? op->field_nt : (cc && cc->connector ? cc->connector->default_nt : 0);
    if (nt <= 0) return DLRVALUE_FINAL;
    static const int by_type[4] = {0, DLRVALUE_ONLY_WHEN_DELIVERED, DLRVALUE_NONE_WHEN_DELIVERED,
                                   DLRVALUE_FINAL};
    // The two low bits pick the base value and the bit of value 4 adds intermediate reports: NT 7
    // gives final plus intermediate, NT 4 intermediate alone.
    int dlr = by_type[nt & 3];
    if (nt & 4) dlr |= DLRVALUE_INTERMEDIATE;
    return dlr;
}

// Entries of the service never go to the message store: forwarded requests carry pointers,
// and answers only make sense to the session that asked.
void keep_in_memory(QE *qe) {
    qe->flags |= QE_FLAG_INMEMORY | QE_FLAG_NOSAVE;
}

// An answer text queued for the client, routed back to the client's own connector.
void post_answer(connectorchild_t *cc, const char *source, const char *dest, int msgtype,
                 const std::string &text) {
    // An entry that cannot be created, or whose addresses are refused, drops the text silently;
    // the acknowledgement of the request does not depend on it.
    QE *qe = connector_createqe(cc);
    if (!qe) return;
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    if (source) vbuf_append(&src, source);
    if (dest) vbuf_append(&dst, dest);
    int rc = connector_setaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    if (rc != 0) {
        qe_free(qe);
        return;
    }
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
    qe_option_replace2(qe, QRP_KEY_MESSAGE, text.data(), int(text.size()));
    if (msgtype == MSGTYPE_QUERY_RESP) {
        qe_option_replaceint(qe, QRP_KEY_INSTANCE, cc->instance);
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 3);
        keep_in_memory(qe);
        // The request's ACK goes out first.
        if (!timerisset(&qe->holduntil)) get_timing_tv(&qe->holduntil);
        struct timeval ten = {0, 10000};
        timeradd(&qe->holduntil, &ten, &qe->holduntil);
    }
    connector_routeto(cc, qe, 0, cc->connector, nullptr);
}

// One forwarded inquiry or delete has its answer (or never will): counted under the
// collector's lock; the thread that takes the count to zero finishes the request.
void child_answered(query_child_t *child, int status);

// Runs on whichever thread took the count to zero, so it needs no lock. An inquiry without a hit
// first gets its text that nothing is waiting; then the delayed reply goes out under the request's
// transaction number, and the collector is freed.
void finish(query_master_t *m) {
    if (m->operation == UCP_OP_INQUIRY_MESSAGE && m->hits == 0)
        ucp_post_inquiry_response(m->cc, m->source, m->dest, nullptr);
    ucp_push_reply(m->cc, m->trn, m->operation);
    query_master_free(m);
}

// Takes one count of the collector; true when it was the last (the caller then finishes).
bool release(query_master_t *m) {
    // After a false result the collector may be freed at any moment by the thread that takes the
    // last count, so the caller must not touch it again.
    mutex_lock(m->lock);
    bool last = --m->count == 0;
    mutex_unlock(m->lock);
    return last;
}

// Registered as the release function of the entry's proxydata. take_answer unhooks it before it
// frees the child, so a child is freed and counted once.
void free_child(void *p) {
    auto *child = static_cast<query_child_t *>(p);
    if (!child) return;
    // An entry that ends unanswered still counts, or the client would wait for ever.
    if (!child->answered) child_answered(child, STATUS_NO_ANSWER);
    query_child_free(child);
}

// Status is that of the remote message, or STATUS_NO_ANSWER. Answers may arrive on several
// threads; the lock covers the count, the hits and the posting of the text, so that the texts of
// all children are posted before the last count is acted on.
void child_answered(query_child_t *child, int status) {
    query_master_t *m = child->master;
    child->answered = 1;
    std::string id = str(child->messageid);
    mutex_lock(m->lock);
    ULOG(
        m->cc, XLOG_DEBUG2, "%s: %s qe %s status %d count %d hits %d\n",
        m->operation == UCP_OP_INQUIRY_MESSAGE ? "handle_query_response" : "handle_delete_response",
        nameof(m->cc), id.c_str(), status, m->count, m->hits);
    bool last = --m->count == 0;
    if (m->operation == UCP_OP_INQUIRY_MESSAGE) {
        // Only these three states mean the message is still waiting elsewhere. Other states, a
        // missing answer included, add no hit and post no text; if nothing hits at all, finish
        // posts the single text that nothing is waiting.
        if (status == QRP_STATUS_INPROCESS || status == QRP_STATUS_QUEUED ||
            status == QRP_STATUS_RELAYED) {
            m->hits++;
            ucp_post_inquiry_response(m->cc, m->source, m->dest, id.c_str());
        }
    } else {
        // 0 stays 0 and reads as deleted; a missing answer becomes 27, the same code as for a
        // message not found here; other states are translated for the client.
        int code = status;
        if (status == STATUS_NO_ANSWER)
            code = 27;
        else if (status != 0)
            code = connector_proxied_error(m->cc, status, 27, nullptr);
        ucp_post_delete_response(m->cc, m->source, m->dest, id.c_str(), code);
    }
    mutex_unlock(m->lock);
    // finish destroys the collector with its lock, so it runs after the unlock and only for the
    // thread that saw zero.
    if (last) finish(m);
}

// The forwarded entry's answer: the child is done with and the entry forgets it.
void take_answer(QE *qe, int status) {
    auto *child = static_cast<query_child_t *>(qe->proxydata);
    if (!child) return;
    // The hooks are cleared before the child is counted and freed, or freeing the entry later
    // would run free_child on released memory. A null proxydata means there is no answer left to
    // take, and the call does nothing.
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->dlr_post_response = nullptr;
    qe->post_response = nullptr;
    child_answered(child, status);
    query_child_free(child);
}

// Checks the request's addresses with the connector's rules for the message type; 0, or the
// NACK code (04 source, 06 destination) after logging the refusal.
int check_addresses(connectorchild_t *cc, int event, int flag, int msgtype, vbuf_t *source,
                    vbuf_t *dest) {
    int forced = 0;
    int rc = connector_formatsource(cc, source, msgtype, &forced);
    if (rc != 0) {
        connector_log(XLOG_INFO, event, cc, logdata_create2(flag, rc, vbuf_tostring(source)));
        return 4;
    }
    rc = connector_formatdest(cc, dest, msgtype);
    if (rc != 0) {
        connector_log(XLOG_INFO, event, cc, logdata_create2(flag, rc, vbuf_tostring(dest)));
        return 6;
    }
    return 0;
}

// A forwarded request's entry: addresses, type, the collector's child.
QE *forward_entry(connectorchild_t *cc, int msgtype, const char *source, const char *dest) {
    // Null means no entry and no child, so the caller still owes the collector one count and must
    // release it. The caller also attaches the child and the response hook itself.
    QE *qe = connector_createqe(cc);
    if (!qe) return nullptr;
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    if (source) vbuf_append(&src, source);
    if (dest) vbuf_append(&dst, dest);
    connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    keep_in_memory(qe);
    return qe;
}

}  // namespace

extern "C" {

/* ---- The delivery notification ---------------------------------------------------------- */

int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *pdu, ucp_op_t *op) {
    // Works without a thread context: cc and user are then null and the time comes from time().
    // The fields are computed in f by ucp_dlrfields_build and appended to the op before f is
    // cleared. MT is 3 whatever the entry's charcode.
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    ucp_dlrfields_t f;
    ucp_dlrfields_init(&f);
    const char *user = ct && ct->username ? vbuf_tostring(ct->username) : nullptr;
    time_t now = ct && ct->now.realtime.tv_sec > 0 ? ct->now.realtime.tv_sec : time(nullptr);
    ucp_dlrfields_build(cc, pdu->qe, user, now, &f);
    vbuf_appendbuf(&op->field_adc, &f.adc);
    vbuf_appendbuf(&op->field_otoa, &f.otoa);
    vbuf_appendbuf(&op->field_oadc, &f.oadc);
    vbuf_appendbuf(&op->field_scts, &f.scts);
    vbuf_appendbuf(&op->field_rsn, &f.rsntext);
    vbuf_appendbuf(&op->field_dscts, &f.dscts);
    vbuf_appendbuf(&op->field_msg, &f.msg);
    op->field_dst = f.dst;
    op->field_mt = 3;
    ucp_dlrfields_clear(&f);
    return 0;
}

/* ---- Collectors -------------------------------------------------------------------------- */

query_master_t *query_master_create(connectorchild_t *cc, int trn, int operation,
                                    const char *source, const char *dest) {
    // The zeroed allocation starts count and hits at 0. The creator has to set the count, its own
    // share included, before the first entry is forwarded; null addresses become empty strings.
    auto *m = static_cast<query_master_t *>(zot_calloc(1, sizeof(query_master_t)));
    m->trn = trn;
    m->lock = mutex_create();
    m->source = xstrdup(source ? source : "");
    m->dest = xstrdup(dest ? dest : "");
    m->cc = cc;
    m->operation = operation;
    return m;
}

void query_master_free(query_master_t *m) {
    if (!m) return;
    zot_free(m->source);
    zot_free(m->dest);
    mutex_destroy(m->lock);
    zot_free(m);
}

// The child does not raise the collector's count; the caller must have counted it already.
// messageid is the id shown to the client in the answer text.
query_child_t *query_child_create(const char *messageid, query_master_t *master) {
    auto *c = static_cast<query_child_t *>(zot_calloc(1, sizeof(query_child_t)));
    vbuf_init0(&c->messageid);
    if (messageid) vbuf_append(&c->messageid, messageid);
    c->master = master;
    return c;
}

void query_child_free(query_child_t *child) {
    if (!child) return;
    vbuf_freeptr(&child->messageid);
    zot_free(child);
}

void handle_query_response(connectorchild_t *, QE *qe, int status) {
    take_answer(qe, status);
}

void handle_delete_response(connectorchild_t *, QE *qe, int status) {
    take_answer(qe, status);
}

/* ---- Answer texts ------------------------------------------------------------------------ */

void ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest,
                               const char *messageid) {
    ULOG(cc, XLOG_DEBUG, "%s: %s sending inquiry response for destination %s id %s\n", __func__,
         nameof(cc), dest ? dest : "", messageid ? messageid : "");
    // A null id asks for the text that nothing is waiting. For destination 123 and id 456 the
    // default wording is BUFFERED MESSAGES FOR 123:456, and without an id it ends after 123.
    std::string d = dest ? dest : "", text;
    if (acision(cc))
        text = messageid ? "Message for " + d + ", is buffered " + messageid
                         : "There are no messages for " + d + " waiting to be sent";
    else
        text = "BUFFERED MESSAGES FOR " + d + (messageid ? std::string(":") + messageid : "");
    post_answer(cc, source, dest, MSGTYPE_QUERY_RESP, text);
}

void ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest,
                              const char *messageid, int status) {
    ULOG(cc, XLOG_DEBUG, "%s: %s sending delete response for destination %s id %s\n", __func__,
         nameof(cc), dest ? dest : "", messageid ? messageid : "");
    std::string d = dest ? dest : "", text;
    // An empty id counts as none, and without an id the text reports a failure even for status 0.
    // In the default wording, status 0 with id 456 gives MESSAGE DELETED 123:456 and status 27
    // gives MESSAGE NOT DELETED 123:456.
    bool id = messageid && *messageid;
    if (acision(cc)) {
        if (!id)
            text = "Message for " + d + " deletion failed";
        else
            text = "Message for " + d + " with timestamp " + messageid +
                   (status == 0 ? " has been deleted" : " deletion failed");
    } else {
        // A failure must not read as a success.
        text = std::string(status == 0 && id ? "MESSAGE DELETED " : "MESSAGE NOT DELETED ") + d +
               (id ? std::string(":") + messageid : "");
    }
    post_answer(cc, source, dest, MSGTYPE_DELETE_RESP, text);
}

/* ---- Inquiry ----------------------------------------------------------------------------- */

void ucp_forward_query(connectorchild_t *cc, query_master_t *m, const char *source,
                       const char *dest, dlr_messageinfo_t *record) {
    // The caller has counted this request in m already. If no entry can be made, no child will
    // ever report, so the count is given back here.
    QE *qe = forward_entry(cc, MSGTYPE_QUERY, source, dest);
    if (!qe) {
        if (release(m)) finish(m);
        return;
    }
    if (record->keyword) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, record->keyword);
    // The child and its hooks are in place before the entry is handed on, since the answer can
    // come back inside that call. The record's keyword goes to the other side, its id into the
    // client's text. The result of the hand-over is not needed: a refused entry is counted when it
    // is freed.
    qe->proxydata = query_child_create(record->id, m);
    qe->proxydata_free = free_child;
    qe->dlr_post_response = handle_query_response;
    connector_handle_received(cc, qe, nullptr, nullptr);
}

void ucp_handle_inquiry(connectorchild_t *cc, ucp_op_t *op, ucp_resp_t *resp, int trn) {
    ULOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, nameof(cc));
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&source, &op->field_oadc);
    vbuf_appendbuf(&dest, &op->field_adc);
    int nack = check_addresses(cc, CONNECTOR_EVENT_QUERY, LOGDATA_FLAG_QUERY, MSGTYPE_QUERY,
                               &source, &dest);
    if (nack) {
        ucp_set_response_error(resp->respop, nack, nullptr);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return;
    }
    std::string desc = "sourceaddr=" + str(source) + ", destaddr=" + str(dest);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc,
                  logdata_create2(LOGDATA_FLAG_OK | LOGDATA_FLAG_QUERY, 0, desc.c_str()));
    std::string oadc = str(op->field_oadc), adc = str(op->field_adc);
    pbuf_t *forwarded = nullptr;
    // The two lists split the matches: ids that can be answered here, and records of messages
    // passed to another connector, which have to be asked.
    pbuf_t *local = kwstore_query(cc, oadc.c_str(), adc.c_str(), nullptr, &forwarded, 0);
    int nlocal = pbuf_size(local), nforwarded = pbuf_size(forwarded);
    ULOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d forwarded\n", __func__, nameof(cc),
         nlocal + nforwarded, nforwarded);
    query_master_t *m = query_master_create(cc, trn, UCP_OP_INQUIRY_MESSAGE, vbuf_tostring(&source),
                                            vbuf_tostring(&dest));
    // Messages listed here count as found, so that no "no messages" follows them.
    m->hits = nlocal;
    for (int i = 0; i < nlocal; i++)
        ucp_post_inquiry_response(cc, m->source, m->dest,
                                  static_cast<const char *>(pbuf_getat(local, i)));
    // The request's own count keeps the collector alive while it forwards: an answer that
    // comes back at once (even on this thread) only counts down.
    m->count = nforwarded + 1;
    for (int i = 0; i < nforwarded; i++) {
        auto *record = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
        ULOG(cc, XLOG_DEBUG, "%s: %s query remote message id %s\n", __func__, nameof(cc),
             record->keyword ? record->keyword : "");
        ucp_forward_query(cc, m, oadc.c_str(), adc.c_str(), record);
    }
    // True here means no answer is outstanding, so the ACK is returned in resp, and finish, which
    // would push a separate reply, is not called. Otherwise the delayed flag leaves the reply to
    // the last child's finish; m may be gone by then.
    if (release(m)) {
        // Everything is answered already: the ACK goes with the response.
        if (m->hits == 0) ucp_post_inquiry_response(cc, m->source, m->dest, nullptr);
        resp->respop->a_or_n = 'A';
        query_master_free(m);
    } else {
        resp->delayed = 1;
    }
    pbuf_free(local);  // frees the ids
    pbuf_free(forwarded);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    ULOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, nameof(cc));
}

/* ---- Delete ------------------------------------------------------------------------------ */

int ucp_delete_ids(const char *hex, int len, pbuf_t **ids) {
    *ids = nullptr;
    // No MSG gives 0 with a null list, which the caller takes as every message for the address
    // pair; a valid list gives 0 and a list the caller frees; bad input gives -1 and no list.
    if (!hex || len <= 0) return 0;
    if (len % 2) return -1;
    std::string text;
    text.reserve(size_t(len) / 2);
    for (int i = 0; i < len; i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0) return -1;
        // For example, 3432 gives the characters 4 and 2, thus the id 42.
        text += char(hi * 16 + lo);
    }
    pbuf_t *list = pbuf_create(4, 4, zot_free);
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') pos++;
        // Runs of spaces yield no empty ids: a text of 12, two spaces and 34 gives two entries.
        // Trailing spaces leave end equal to pos, so nothing is added and the loop ends.
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) {
            // An id holds no NUL: the stores take ids as C strings.
            std::string id = text.substr(pos, end - pos);
            if (id.find('\0') != std::string::npos) {
                pbuf_free(list);
                return -1;
            }
            pbuf_append(list, xstrdup(id.c_str()));
        }
        pos = end;
    }
    if (pbuf_size(list) == 0) {
        // MSG was given but names no message: never read as "every message".
        pbuf_free(list);
        return -1;
    }
    *ids = list;
    return 0;
}

void ucp_handle_delete(connectorchild_t *cc, ucp_op_t *op, ucp_resp_t *resp, int trn) {
    ULOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, nameof(cc));
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_appendbuf(&source, &op->field_oadc);
    vbuf_appendbuf(&dest, &op->field_adc);
    int nack = check_addresses(cc, CONNECTOR_EVENT_DELETE, LOGDATA_FLAG_DELETE, MSGTYPE_DELETE,
                               &source, &dest);
    pbuf_t *ids = nullptr;
    // The list is parsed only after the addresses pass, so their code takes precedence over the 2
    // of a malformed list, and nothing has been deleted when either is refused.
    if (!nack && ucp_delete_ids(op->field_msg.ptr, int(op->field_msg.len), &ids) != 0) {
        ULOG(cc, XLOG_INFO, "%s: %s refusing delete with invalid message id list `%s'\n", __func__,
             nameof(cc), vbuf_tostring(&op->field_msg));
        nack = 2;
    }
    if (nack) {
        ucp_set_response_error(resp->respop, nack, nullptr);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return;
    }
    std::string desc = "sourceaddr=" + str(source) + ", destaddr=" + str(dest);
    if (ids) {
        desc += ", messageid=";
        for (int i = 0; i < pbuf_size(ids); i++) {
            if (i) desc += " ";
            desc += static_cast<const char *>(pbuf_getat(ids, i));
        }
    }
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc,
                  logdata_create2(LOGDATA_FLAG_OK | LOGDATA_FLAG_DELETE, 0, desc.c_str()));
    query_master_t *m = query_master_create(cc, trn, UCP_OP_DELETE_MESSAGE, vbuf_tostring(&source),
                                            vbuf_tostring(&dest));
    m->count = 1;  // the request's own, as for an inquiry
    // Without a list one round runs with a null id, which stands for all messages between the two
    // addresses.
    int nids = ids ? pbuf_size(ids) : 1;
    for (int i = 0; i < nids; i++) {
        const char *id = ids ? static_cast<const char *>(pbuf_getat(ids, i)) : nullptr;
        if (ids && i + 1 < nids)
            ULOG(cc, XLOG_DEBUG2, "%s: %s next id is `%s'\n", __func__, nameof(cc),
                 static_cast<const char *>(pbuf_getat(ids, i + 1)));
        ULOG(cc, XLOG_DEBUG2, "%s: %s check message id `%s'\n", __func__, nameof(cc), id ? id : "");
        pbuf_t *forwarded = nullptr;
        // The last argument is 1 here and 0 in the inquiry; the ids in the local list are reported
        // as deleted right away, with status 0.
        pbuf_t *local = kwstore_query(cc, m->source, m->dest, id, &forwarded, 1);
        int nlocal = pbuf_size(local), nforwarded = pbuf_size(forwarded);
        ULOG(cc, XLOG_DEBUG, "%s: %s got %d responses and %d forwards\n", __func__, nameof(cc),
             nlocal, nforwarded);
        for (int j = 0; j < nlocal; j++)
            ucp_post_delete_response(cc, m->source, m->dest,
                                     static_cast<const char *>(pbuf_getat(local, j)), 0);
        // Nothing matched here or elsewhere, so the client still gets a text for this id: code 27,
        // worded as a failed deletion.
        if (nlocal == 0 && nforwarded == 0)
            ucp_post_delete_response(cc, m->source, m->dest, id, 27);
        // The count rises before this round forwards anything, and under the lock, because answers
        // to an earlier id may be counting down on other threads. With 2 and then 1 forwards it
        // goes from 1 to 3 and, if none has answered, to 4.
        if (nforwarded > 0) {
            mutex_lock(m->lock);
            m->count += nforwarded;
            mutex_unlock(m->lock);
        }
        for (int j = 0; j < nforwarded; j++) {
            auto *record = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, j));
            ULOG(cc, XLOG_DEBUG,
                 "%s: %s forwarding delete request for %s -> %s, keyword `%s' => `%s'\n", __func__,
                 nameof(cc), m->source, m->dest, record->id ? record->id : "",
                 record->keyword ? record->keyword : "");
            QE *qe = forward_entry(cc, MSGTYPE_DELETE, m->source, m->dest);
            if (!qe) {
                if (release(m)) finish(m);  // cannot be the last: the request holds one
                continue;
            }
            if (record->keyword) qe_option_replace(qe, QRP_KEY_MESSAGEID, record->keyword);
            qe->proxydata = query_child_create(record->id, m);
            qe->proxydata_free = free_child;
            qe->post_response = handle_delete_response;
            connector_handle_received(cc, qe, nullptr, nullptr);
        }
        pbuf_free(local);
        pbuf_free(forwarded);
    }
    if (release(m)) {
        resp->respop->a_or_n = 'A';
        query_master_free(m);
    } else {
        resp->delayed = 1;
    }
    pbuf_free(ids);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    ULOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, nameof(cc));
}

/* ---- Modify ------------------------------------------------------------------------------ */

void ucp_modify_qe(qrp_option_t *option, QE *qe) {
    if (!option || option->key <= 0) return;
    switch (option->key) {
        // The scratch entry's own id and status must not replace those of the queued message.
        case QRP_KEY_ID:
        case QRP_KEY_STATUS:
            return;
        case QRP_KEY_MESSAGE:
            if (option->vbuf.len == 0) return;
            break;
        case QRP_KEY_BILLINGID:
            // An empty billing id is a request to remove it, in contrast to an empty text, which
            // keeps the old one.
            if (option->vbuf.len == 0) {
                qe_option_delete(qe, QRP_KEY_BILLINGID);
                return;
            }
            break;
    }
    // A duplicate is needed because the scratch entry, with its options, is freed right after the
    // copy.
    qe_option_replace0(qe, qrp_option_dup(option));
}

namespace {
void modify_copy(qrp_option_t *option, void *arg) {
    ucp_modify_qe(option, static_cast<QE *>(arg));
}
}  // namespace

void ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int trn,
                        int dlrvalue) {
    // Used when the message is not found in the queues here: the store's record for source,
    // destination and time stamp gives the id to use towards the next connector. No record gives
    // 27.
    connectorchild_t *cc = ct->cc;
    std::string source = str(op->field_oadc), dest = str(op->field_adc), scts = str(op->field_scts);
    pbuf_t *found = kwstore_get(cc, source.c_str(), dest.c_str(), scts.c_str());
    if (pbuf_size(found) == 0) {
        pbuf_free(found);
        ucp_set_response_error(resp->respop, 27, nullptr);
        return;
    }
    // Only the first match is used. kw_out is copied out because found, and e with it, is freed
    // before the new entry is filled.
    auto *e = static_cast<kwentry_t *>(pbuf_getat(found, 0));
    std::string kw_out = e->kw_out ? e->kw_out : "";
    // The delivery report record has to follow only if the wanted reports changed. The temporary
    // entry carries the original id, addresses and time stamp, by which the dlr calls identify the
    // message, and is freed here without being queued.
    if (e->dlr != dlrvalue) {
        ULOG(cc, XLOG_DEBUG2, "%s: %s temp qe with previous id `%s' scts `%s'\n", __func__,
             nameof(cc), vbuf_tostring(&e->qeid_s), scts.c_str());
        QE *tmp = qe_create();
        snprintf(tmp->id_s, sizeof tmp->id_s, "%s", vbuf_tostring(&e->qeid_s));
        qe_option_replace(tmp, QRP_KEY_ID, tmp->id_s);
        qe_option_replace(tmp, QRP_KEY_SOURCEADDR, source.c_str());
        qe_option_replace(tmp, QRP_KEY_DESTADDR, dest.c_str());
        qe_option_replace(tmp, QRP_KEY_MESSAGEIDIN, scts.c_str());
        dlr_modify_status(cc, tmp, dlrvalue_t(dlrvalue));
        dlr_update(cc, tmp, kw_out.c_str());
        qe_free0(tmp);
    }
    pbuf_free(found);
    QE *qe = connector_createqe(cc);
    if (!qe) {
        ucp_set_response_error(resp->respop, 4, nullptr);
        return;
    }
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, MSGTYPE_MODIFY);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, source.c_str());
    vbuf_append(&dst, dest.c_str());
    connector_setformattedaddresses(cc, qe, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, kw_out.c_str());
    if (dlrvalue != 0) qe_option_replaceint(qe, QRP_KEY_DLR, dlrvalue);
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free(qe);
        ucp_set_response_error(resp->respop, 4, nullptr);
        return;
    }
    // pd remembers the transaction number and operation, so that ucp_post_response can answer this
    // request when the other side replies; as proxydata it belongs to the entry and is released
    // through ucp_pd_free.
    ucp_pd_t *pd = ucp_pd_create(trn, UCP_OP_MODIFY_SHORT_MESSAGE, nullptr, nullptr);
    pd->cc = cc;
    qe->proxydata = pd;
    qe->proxydata_free = ucp_pd_free;
    qe->post_response = ucp_post_response;
    keep_in_memory(qe);
    resp->delayed = 1;
    if (connector_handle_received(cc, qe, nullptr, nullptr) != 0) {
        // Refused at once: the partner will never answer.
        resp->delayed = 0;
        ucp_set_response_error(resp->respop, 4, nullptr);
    }
}

void ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int trn) {
    connectorchild_t *cc = ct->cc;
    ULOG(cc, XLOG_DEBUG, "%s: %s source `%s' dest `%s' ac `%s' scts `%s'\n", __func__, nameof(cc),
         vbuf_tostring(&op->field_oadc), vbuf_tostring(&op->field_adc),
         vbuf_tostring(&op->field_ac), vbuf_tostring(&op->field_scts));
    // The time stamp and destination identify the message, so without either the request is
    // refused with 27. The source may be empty; the search then gets a null source.
    if (op->field_scts.len == 0 || op->field_adc.len == 0) {
        ucp_set_response_error(resp->respop, 27, nullptr);
        return;
    }
    bool lrad = op->field_lrad.len > 0, lpid = op->field_lpid.len > 0;
    // With LRQ unset neither LRAD nor LPID may be given, and LRQ 1 needs both; LRQ 0 passes with
    // or without them.
    if ((op->field_lrq < 0 && (lrad || lpid)) || (op->field_lrq == 1 && !(lrad && lpid))) {
        ucp_set_response_error(resp->respop, 27, nullptr);
        return;
    }
    // The text and extra services are parsed into a scratch entry first, so a request that does
    // not parse is refused before the queued message or its report record is touched.
    QE *scratch = qe_create_at_timeval(&ct->now.realtime);
    if (ucp_parse_xser_and_msg(cc, scratch, op) != 0) {
        qe_free0(scratch);
        ucp_set_response_error(resp->respop, 4, nullptr);
        return;
    }
    std::string source = str(op->field_oadc), dest = str(op->field_adc), scts = str(op->field_scts),
                ac = str(op->field_ac);
    qe_match_t match;
    qe_match_init(cc, &match, nullptr, QE_MATCH_NEED_MESSAGEIDIN);
    // match borrows the local strings, so its pointers are set to null before qe_match_clear;
    // target is read before that as well.
    match.source = source.empty() ? nullptr : source.data();
    match.dest = dest.data();
    match.id = scts.data();
    match.ac = ac.empty() ? nullptr : ac.data();
    match.aclen = int(ac.size());
    QE *qe = connector_find_qe(&match);
    connector_t *target = match.target;
    match.source = match.dest = match.id = match.ac = nullptr;
    qe_match_clear(&match);
    int dlrvalue = connector_should_create_dlr2(cc, modify_report_request(cc, op));
    dlr_modify(cc, source.c_str(), dest.c_str(), scts.c_str(), dlrvalue);
    if (!qe) {
        qe_free0(scratch);
        ucp_forward_modify(ct, op, resp, trn, dlrvalue);
        return;
    }
    dlr_modify_status(cc, qe, dlrvalue_t(dlrvalue));
    // LRQ 0 removes the stored address and PID, 1 replaces both, and unset leaves them.
    if (op->field_lrq == 0) {
        qe_option_delete(qe, QRP_KEY_LRADDR);
        qe_option_delete(qe, QRP_KEY_LRPID);
    } else if (op->field_lrq == 1) {
        qe_option_set_vbuf(qe, QRP_KEY_LRADDR, &op->field_lrad);
        qe_option_set_vbuf(qe, QRP_KEY_LRPID, &op->field_lpid);
    }
    time_t now = ct->now.realtime.tv_sec;
    // Only a message that is already deferred can be moved, and only to a time ahead: a DDT 600
    // seconds from now stores now + 600.
    if (qe_option_getint64(qe, QRP_KEY_DELTIME, 0) > 0 && op->field_ddt.len > 0) {
        long secs = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        if (secs > 0 && secs != long(INT32_MIN))
            qe_option_replaceint64(qe, QRP_KEY_DELTIME, now + secs);
    }
    if (op->field_vp.len > 0) {
        // A VP that is no time leaves the message's own; a readable one is held to the same
        // limits as the VP of a submission, so a modify cannot stretch what a 51 may ask.
        long vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
        // INT32_MIN marks an unreadable VP, so a value below that range is raised to INT32_MIN + 1
        // to keep it from being taken for the marker; values above are cut to INT32_MAX.
        if (vp != long(INT32_MIN))
            connector_checkvp(cc, qe,
                              vp < INT32_MIN   ? INT32_MIN + 1
                              : vp > INT32_MAX ? INT32_MAX
                                               : int(vp));
    }
    // Copied last, so options from the request win over those set above; ucp_modify_qe filters
    // them.
    qe_foreach_option(scratch, modify_copy, qe);
    qe_free0(scratch);
    // target comes from the search; when it is null the entry goes to this child's own connector.
    // A return added after the search must hand the entry back too.
    connector_addqe(target ? target : cc->connector, qe);
    resp->respop->a_or_n = 'A';
}

}  // extern "C"
