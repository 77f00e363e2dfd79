// One request to an MM7, PAP, CMGPAP, MM1 or EAIF connector: the peer checked, the body
// decoded by protocol, the message submitted (or a result notification turned into a
// report) and the protocol's reply written into the request record.
#include "connectors/qeutil.h"
#include "webmail/mmsin.h"

#include <string.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "services/access.h"
#include "stores/qe-db.h"
#include "webmail/httpserver.h"
#include "webmail/mm7docs.h"

namespace {

// What one request has gathered on its way to the reply.
struct mmsreq_t {
    http_request_t *req;
    connectorchild_t *cc;
    int protocol;
    int doctype = -1;
    // The answers given if nothing changes them. submit_message leaves mm7status alone when every
    // recipient was queued, so 1000 is the MM7 reply to a full success, while mm1status counts as
    // a refusal until MMS_RESP_OK is stored.
    int mm7status = 1000;
    int papstatus = 1000;
    int mm1status = 130;
    // Set by mm7_decode and freed in mms_process, after the reply that uses it has been written.
    char *mm7version = nullptr;
    int papmajor = 0, papminor = 0;
    std::string pushid, transactionid, msgid;
    // Tells an empty push id from an absent one; for an absent one the PAP replies pass null.
    bool have_pushid = false;
    vbuf_t statustext; /* the MM1 decoder's reason */
};

bool is_pap(const mmsreq_t &r) {
    return r.protocol == PROTOCOL_PAP || r.protocol == PROTOCOL_CMGPAP;
}

bool is_mm1(const mmsreq_t &r) {
    return r.protocol == PROTOCOL_MM1 || r.protocol == PROTOCOL_EAIF;
}

// Whether the peer may submit: Basic credentials when the connector has users, else the
// connector's own address list, which the accept has already checked. A connector with
// neither would take anything from anybody, so it takes nothing.
bool peer_ok(connectorchild_t *cc, http_request_t *req) {
    connector_t *c = cc->connector;
    // With a user store the credentials alone decide; a failed login does not fall back to the
    // address list.
    if (access_connector_store(c)) {
        if (accessuser_login(cc, req->authusername, req->authpassword) == ACCESS_OK) return true;
        CLOG(cc, XLOG_ERROR, "%s: %s Basic auth failed\n", __func__, ccname(cc));
        return false;
    }
    if (c->aah && pbuf_size(c->aah) > 0) return true;
    CLOG(cc, XLOG_WARNING,
         "%s: %s has neither USERS nor ACCESS: every request is refused until one is set\n",
         __func__, ccname(cc));
    return false;
}

// Answers EAIF by HTTP status and, on success, one header, and MM1 by an encoded send confirmation
// in the body. Anything but MMS_RESP_OK becomes a 400 in both.
void mm1_reply(mmsreq_t &r) {
    http_request_t *req = r.req;
    req->response_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    if (r.protocol == PROTOCOL_EAIF) {
        req->response_contenttype = HTTP_CONTENTTYPE_EAIF;
        if (r.mm1status == MMS_RESP_OK) {
            req->status = HTTP_STATUS_204_NOCONTENT;
            // A 204 carries no body, so the message id can only travel as a header.
            vbuf_append(&req->request_headers, "X-Nokia-Mmsc-message-id: ");
            vbuf_append(&req->request_headers, r.msgid.c_str());
            vbuf_append(&req->request_headers, "\r\n");
        } else {
            req->status = HTTP_STATUS_400_BADREQUEST;
        }
        return;
    }
    req->status = r.mm1status == MMS_RESP_OK ? HTTP_STATUS_200_OK : HTTP_STATUS_400_BADREQUEST;
    // A scratch entry: the confirmation's fields are collected on it as encoded headers,
    // mms_encode turns it into the body, and it is freed below without being queued.
    QE *conf = qe_create();
    qe_option_replaceint(conf, QRP_KEY_MSGSUBTYPE, MMS_M_SEND_CONF);
    vbuf_t field;
    vbuf_init0(&field);
    mms_encode_tag(&field, MMS_FN_TRANSACTION_ID, r.transactionid.c_str(),
                   (int64_t)r.transactionid.size());
    // The length goes along because an encoded field is binary and may hold zero bytes.
    qe_option_add2(conf, QRP_KEY_HEADER, field.ptr, (int)field.len);
    vbuf_freeptr(&field);
    vbuf_init0(&field);
    mms_encode_tag(&field, MMS_FN_RESPONSE_STATUS, nullptr, r.mm1status);
    qe_option_add2(conf, QRP_KEY_HEADER, field.ptr, (int)field.len);
    vbuf_freeptr(&field);
    // The decoder's reason is sent only with a refusal, and the message id below only with a
    // success.
    if (r.mm1status != MMS_RESP_OK && r.statustext.len > 0) {
        vbuf_init0(&field);
        mms_encode_tag(&field, MMS_FN_RESPONSE_TEXT, r.statustext.ptr, (int64_t)r.statustext.len);
        qe_option_add2(conf, QRP_KEY_HEADER, field.ptr, (int)field.len);
        vbuf_freeptr(&field);
    }
    if (r.mm1status == MMS_RESP_OK) qe_option_replace(conf, QRP_KEY_ID, r.msgid.c_str());
    mms_encode(&req->statustext, r.cc, conf, nullptr, nullptr, nullptr);
    qe_free0(conf);
}

// The reply to a submission, accepted or refused.
void submission_reply(mmsreq_t &r) {
    http_request_t *req = r.req;
    if (is_mm1(r)) {
        mm1_reply(r);
    } else if (r.protocol == PROTOCOL_MM7) {
        // MM7 gets a 200 even for a refusal, because the outcome is in the SOAP body: 2002 in
        // mm7status, for instance, with no message id.
        req->status = HTTP_STATUS_200_OK;
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        mms_encodesoap_submitresp(r.cc, &req->statustext, r.doctype, r.transactionid.c_str(),
                                  r.msgid.empty() ? nullptr : r.msgid.c_str(), r.mm7status,
                                  r.mm7version);
    } else {
        req->status = r.protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
        req->response_contenttype = HTTP_CONTENTTYPE_PAP;
        mms_encodepap_reply(r.cc, &req->statustext, MMS_PAP_PUSH_RESPONSE, r.papstatus, r.papmajor,
                            r.papminor, r.have_pushid ? r.pushid.c_str() : nullptr,
                            r.msgid.empty() ? nullptr : r.msgid.c_str());
    }
}

// Finishes a request that failed before anything was submitted. It returns -1 in every case so
// that process can return its result directly.
int failure_reply(mmsreq_t &r) {
    http_request_t *req = r.req;
    if (r.protocol == PROTOCOL_MM7) {
        req->response_contenttype = HTTP_CONTENTTYPE_MM7;
        // The 401 set after a failed peer check has to survive, or the client would not be asked
        // for credentials.
        if (req->status != HTTP_STATUS_401_UNAUTHORIZED) req->status = HTTP_STATUS_400_BADREQUEST;
    } else if (is_pap(r)) {
        req->response_contenttype = HTTP_CONTENTTYPE_PAP;
        mms_encodepap_reply(r.cc, &req->statustext, MMS_PAP_BADMESSAGE_RESPONSE, r.papstatus,
                            r.papmajor, r.papminor, r.have_pushid ? r.pushid.c_str() : nullptr,
                            nullptr);
    } else if (req->status != HTTP_STATUS_200_OK && r.statustext.len > 0) {
        // MM1 and EAIF get no error body from this function, so the decoder's reason replaces the
        // HTTP status line; the old string belongs to the request and is freed first.
        zot_free(req->statusline);
        req->statusline = xstrdup(vbuf_tostring(&r.statustext));
    }
    return -1;
}

// Types 128, 130, 134, 135 and 144: the message queued for its recipients.
void submit_message(mmsreq_t &r, QE *qe, mms_t *mms) {
    // Owns qe and mms from the start, and both are out of its hands when it returns. The outcome
    // is left in r and in the reply.
    connectorchild_t *cc = r.cc;
    connector_checkvp(cc, qe, qe_option_getint(qe, QRP_KEY_VP, CONNECTOR_UNSET));
    if (r.have_pushid) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, r.pushid.c_str());
    const char *from = mms->from ? mms->from : "";
    int addrtype = -1, len = 0;
    mms_getaddrtype(from, &addrtype, &len);
    CLOG(cc, XLOG_DEBUG, "%s: %s source %s -> %.*s, type %d\n", __func__, ccname(cc), from, len,
         from, addrtype);
    if (addrtype > 0) qe_option_replaceint(qe, QRP_KEY_SOURCEADDRTYPE, addrtype);
    vbuf_t source;
    vbuf_init0(&source);
    vbuf_append2(&source, from, len);
    int forced = 0;
    if (connector_formatsource(cc, &source, 7, &forced) != 0) {
        CLOG(cc, XLOG_INFO, "%s: %s sender %s refused\n", __func__, ccname(cc), from);
        r.mm7status = r.papstatus = 2002;
        r.mm1status = 130;
        // The two are not linked yet, so freeing the entry would not take the message along.
        qe_free(qe);
        mms_destroy(mms);
        vbuf_freeptr(&source);
        submission_reply(r);
        return;
    }
    qe->mms = mms;
    mms->qe = qe;
    // The id is fetched and copied before mms_submit, because the entry may be gone once that
    // returns, and the reply needs it.
    qe_db_getid(qe);
    r.msgid = qe_id_s(qe);
    int queued = 0;
    // The entry (and the message with it) now belongs to mms_submit.
    int rc = mms_submit(cc, qe, mms, vbuf_tostring(&source), &queued);
    vbuf_freeptr(&source);
    CLOG(cc, XLOG_DEBUG2, "%s: %s mms_submit returned %d\n", __func__, ccname(cc), rc);
    // There are three outcomes. If two of three recipients were queued, rc is -1 and queued is 2:
    // MM7 is told 1100, while PAP and MM1 get the same answer as for a full success and the
    // message id stays. With none queued the id is cleared, so the reply names no message.
    if (rc == 0) {
        r.papstatus = 1001;
        r.mm1status = MMS_RESP_OK;
    } else if (queued > 0) {
        r.mm7status = 1100;
        r.papstatus = 1001;
        r.mm1status = MMS_RESP_OK;
    } else {
        r.mm7status = 2002;
        r.papstatus = 2001;
        r.mm1status = 130;
        r.msgid.clear();
    }
    submission_reply(r);
}

// Type 148: a PAP result notification becomes a report on the pushed message.
void submit_report(mmsreq_t &r, QE *qe, mms_t *mms) {
    http_request_t *req = r.req;
    r.papstatus = 1001;
    // Has to be set before mms_submit, since this type makes mms_submitone send a report instead
    // of queueing the entry.
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DLR);
    const char *s = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    std::string sender = s ? s : "";
    qe_option_delete(qe, QRP_KEY_SOURCEADDR);
    if (mms_submit(r.cc, qe, mms, sender.c_str(), nullptr) != 0) {
        r.mm7status = 2002;
        r.papstatus = 2001;
    }
    // Unlike in submit_message, this function does not attach the message to the entry, so it
    // still has to destroy the message itself after mms_submit has dealt with the entry.
    mms_destroy(mms);
    req->status = r.protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
    req->response_contenttype = HTTP_CONTENTTYPE_PAP;
    mms_encodepap_reply(r.cc, &req->statustext, MMS_PAP_RESULTNOTIFICATION_RESPONSE, r.papstatus,
                        r.papmajor, r.papminor, r.have_pushid ? r.pushid.c_str() : nullptr,
                        nullptr);
}

// Returns 0 once a reply has been prepared for a recognised message and -1 when failure_reply
// ended the request. An empty body is turned away before the credentials are looked at.
int process(mmsreq_t &r) {
    http_request_t *req = r.req;
    connectorchild_t *cc = r.cc;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    req->status = HTTP_STATUS_400_BADREQUEST;
    if (req->data.len == 0) {
        CLOG(cc, XLOG_DEBUG, "%s: %s no body\n", __func__, ccname(cc));
        r.mm7status = 2004;
        r.papstatus = 2000;
        return failure_reply(r);
    }
    if (!peer_ok(cc, req)) {
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        req->wwwprompt = 1;
        r.mm7status = r.papstatus = 2001;
        return failure_reply(r);
    }
    // From here each way out has to free the entry or pass it on.
    QE *qe = connector_createqe(cc);
    if (!qe) return failure_reply(r);
    if (req->remote_host) qe_option_replace(qe, QRP_KEY_REMOTEIP, req->remote_host);
    if (req->remote_port) qe_option_replace(qe, QRP_KEY_REMOTEPORT, req->remote_port);
    mms_t *mms = nullptr;
    if (r.protocol == PROTOCOL_MM7) {
        mms = mm7_decode(cc, req, qe, &r.mm7status, &r.mm7version);
    } else if (is_pap(r)) {
        mms = pap_decode(cc, req, qe, &r.papstatus);
    } else {
        int status = 0;
        mms = mms_decode(qe, reinterpret_cast<const unsigned char *>(req->data.ptr),
                         (int)req->data.len, &status, &r.statustext);
    }
    if (!mms) {
        CLOG(cc, XLOG_DEBUG, "%s: %s Could not parse the incoming MMS.\n", __func__, ccname(cc));
        qe_free(qe);
        return failure_reply(r);
    }
    r.doctype = mms->messagetype;
    CLOG(cc, XLOG_DEBUG, "%s: %s Got message type 0x%02x\n", __func__, ccname(cc), r.doctype);
    mms_pdudump(cc, mms);
    // Copied because the message is destroyed, or given to mms_submit, before the replies are
    // encoded.
    if (mms->pushid) {
        r.pushid = mms->pushid;
        r.have_pushid = true;
    }
    if (mms->transactionid) r.transactionid = mms->transactionid;
    r.papmajor = mms->papmajor;
    r.papminor = mms->papminor;
    switch (r.doctype) {
        case MMS_M_SEND_REQ:
        case MMS_M_NOTIFICATION_IND:
        case MMS_M_DELIVERY_IND:
        case MMS_MM7_DELIVERREQ:
        case MMS_PAP_PUSH_MESSAGE:
            if (r.protocol == PROTOCOL_MM7 && r.mm7status == 2007) {
                // A request without its content would reach the recipient empty.
                qe_free(qe);
                // The reply is still a submission reply: HTTP 200 with 2007 and no message id, as
                // none has been assigned yet.
                mms_destroy(mms);
                submission_reply(r);
                return 0;
            }
            submit_message(r, qe, mms);
            return 0;
        case MMS_PAP_RESULTNOTIFICATION_MESSAGE:
            submit_report(r, qe, mms);
            return 0;
        case MMS_M_NOTIFYRESP_IND:
            // Acknowledged without queueing anything. Outside the two PAP protocols the reply is a
            // bare 200.
            req->status = HTTP_STATUS_200_OK;
            qe_free(qe);
            mms_destroy(mms);
            if (is_pap(r)) {
                req->response_contenttype = HTTP_CONTENTTYPE_PAP;
                mms_encodepap_reply(cc, &req->statustext, MMS_PAP_BADMESSAGE_RESPONSE, r.papstatus,
                                    r.papmajor, r.papminor,
                                    r.have_pushid ? r.pushid.c_str() : nullptr, nullptr);
            }
            return 0;
        default:
            r.mm7status = 4003;
            r.papstatus = 3001;
            qe_free(qe);
            mms_destroy(mms);
            return failure_reply(r);
    }
}

}  // namespace

extern "C" {

int mms_process(http_request_t *req) {
    if (!req || !req->cc || !req->cc->connector) return -1;
    mmsreq_t r;
    r.req = req;
    r.cc = req->cc;
    r.protocol = req->cc->connector->protocol;
    // Has to come before process, since failure_reply and mm1_reply read its length even when
    // nothing was decoded into it.
    vbuf_init0(&r.statustext);
    int rc = process(r);
    zot_free(r.mm7version);
    vbuf_freeptr(&r.statustext);
    return rc;
}

void mms_process_request(http_request_t *req) {
    if (!req) return;
    if (req->nmethod != HTTP_METHOD_POST) {
        req->status = HTTP_STATUS_400_BADREQUEST;
        return;
    }
    req->status = HTTP_STATUS_200_OK;
    // The result is dropped because the reply, good or bad, is already in req.
    mms_process(req);
}

}  // extern "C"
