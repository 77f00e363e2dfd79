// The outgoing MMS and WAP push connector: one HTTP request per queued message to an MMS
// centre (MM1, EAIF, MM7) or a push proxy gateway (PAP, CMGPAP), the peer's answer read into a
// status and the peer's message id, the entry completed through the engine.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-complete.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-session.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "messages/rfc822.h"
#include "webmail/http.h"
#include "webmail/mm7docs.h"
#include "webmail/mmsout.h"
#include "webmail/webmail.h"

namespace {

// Runs the sending side of an HTTP connector instance. The loop in mms_serve takes one queue entry
// at a time, picks its target (the connector's peer or the address a report names), sees that a
// connection stands and passes the entry to mms_dosend. That function turns the entry into an MMS
// where needed, encodes it for the protocol, writes the request and has the answer reduced to one
// status number. A close flag travels back to the loop, which then drops the connection. The
// connector's protocol field is shared between instances, so it is read and switched atomically.
constexpr int kReplyTenths = 250;  // a peer has 25 seconds to answer

// One number carries HTTP codes, MM7 and PAP codes and negated MM1 response statuses, so the test
// needs no protocol. An MM1 status of 128 arrives as -128 and counts as sent, while -1 from a
// failed read, 0 from a reply that named no status and 2007 from an unreadable document do not.
bool sent_ok(int status) {
    return status == 200 || status == 202 || status == 204 || status == 1000 || status == 1001 ||
           status == -128;
}

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

// Names are compared without regard to case and the first match wins. The pointer leads into the
// response's own buffer, so a value that must outlive the response has to be copied, as read_reply
// does with the id.
const char *header_value(const http_response_t *res, const char *name) {
    for (int i = 0; res && i < pbuf_size(res->headers); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(res->headers, i));
        if (f && strcasecmp(vbuf_tostring(&f->key), name) == 0) return vbuf_tostring(&f->value);
    }
    return nullptr;
}

// Credentials of a report sent to its own DLRADDRESS: only those its URL names. The
// connector's own go to the connector's peer, never to an address a message brought.
void set_auth(http_request_t *req, connector_t *c, url_t *endpoint, QE *qe) {
    if (!connector_uses_xauth(c)) return;
    if (!endpoint) {
        http_request_set_auth(req, c, qe->url);
        return;
    }
    if (vbuf_length(&endpoint->username) > 0)
        http_addauth_basic(&req->auth, vbuf_tostring(&endpoint->username),
                           vbuf_tostring(&endpoint->password));
}

// Reads the peer's answer by protocol: the final status and, when the peer named one, its
// message id (*id, for zot_free).
int read_reply(connectorchild_t *cc, int protocol, http_response_t *res, int status, int *closeflag,
               char **id) {
    connector_t *c = cc->connector;
    const char *body = vbuf_tostring(&res->data);
    int len = vbuf_length(&res->data);
    // An empty body holds no MM1 answer, so the id is looked for in the response headers instead.
    // Only the local copy of the protocol changes here; the connector's field is switched further
    // down, once the header has really been found.
    if (protocol == PROTOCOL_MM1 && len == 0) protocol = PROTOCOL_EAIF;
    switch (protocol) {
        case PROTOCOL_MM1: {
            if (!is_2xx(status)) break;
            int dstatus = 0;
            vbuf_t text;
            vbuf_init0(&text);
            mms_t *m = mms_decode(nullptr, reinterpret_cast<const unsigned char *>(body), len,
                                  &dstatus, &text);
            if (m) {
                CLOG(cc, XLOG_DEBUG, "%s: %s got mms type %d, respstatus %d\n", __func__,
                     ccname(cc), m->messagetype, m->respstatus);
                // The response status is negated to keep it apart from HTTP codes: 128 becomes
                // -128, which sent_ok accepts, and 129 becomes -129, which it refuses. The status
                // of a failed decode is negated in the same way below.
                if (m->messagetype == MMS_M_SEND_CONF) {
                    status = -m->respstatus;
                    if (m->respstatus != MMS_RESP_OK && m->resptext)
                        CLOG(cc, XLOG_INFO, "%s: %s MMS Response: %s\n", __func__, ccname(cc),
                             m->resptext);
                }
                // Copied because m is destroyed next; mms_dosend frees the copy.
                if (m->messageid) *id = xstrdup(m->messageid);
                mms_destroy(m);
            } else {
                status = -dstatus;
                CLOG(cc, XLOG_INFO, "%s: %s got MMS parse error %d: %s\n", __func__, ccname(cc),
                     dstatus, vbuf_tostring(&text));
            }
            vbuf_freeptr(&text);
            break;
        }
        case PROTOCOL_EAIF: {
            // Only an accepted message has an id; the switch must not turn a refusal into
            // success.
            if (!is_2xx(status)) break;
            const char *nokia = header_value(res, "X-Nokia-Mmsc-message-id");
            CLOG(cc, XLOG_DEBUG, "%s: %s got Nokia Message Id `%s'\n", __func__, ccname(cc),
                 nokia ? nokia : "");
            if (!nokia) break;
            *id = xstrdup(nokia);
            std::atomic_ref<protocol_t> proto(c->protocol);
            protocol_t expected = PROTOCOL_MM1;
            // Several instances can arrive here together, but the exchange succeeds for one of
            // them, so the switch is made and logged once. On a connector already set to EAIF it
            // fails and the 2xx status stands as the result.
            if (proto.compare_exchange_strong(expected, PROTOCOL_EAIF)) {
                CLOG(cc, XLOG_WARNING,
                     "%s: %s Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.\n",
                     __func__, ccname(cc));
                status = -128;
            }
            break;
        }
        case PROTOCOL_MM7:
            // SOAP faults travel with HTTP 500, so a 5xx body is decoded as well and its MM7 code
            // replaces the HTTP one. Other codes, such as 401, are returned unchanged.
            if (is_2xx(status) || (status >= 500 && status <= 599))
                status = mms_decodesoapreply(body, len, id);
            break;
        case PROTOCOL_CMGPAP:
        case PROTOCOL_PAP:
            if (protocol == PROTOCOL_CMGPAP) *closeflag = 1;
            if (!is_2xx(status)) break;
            status = mms_decodepapreply(body, len, id);
            // An id that comes with a refusal must not reach the entry or its report record: code
            // 2000 with a push id leaves no id, while 1001 keeps it.
            if (*id && (status < 1000 || status > 1999)) zot_free_ptr(id);
            break;
        default:
            break;
    }
    return status;
}

}  // namespace

extern "C" {

void mms_pdudump_out(connectorchild_t *cc, QE *qe, const vbuf_t *source, const vbuf_t *dest) {
    if (!cc || !cc->connector || !qe) return;
    int mode = connector_logpdu(cc);
    // Bit 1 of the mode asks for the text log and bit 2 for the table. With neither set, the
    // record is not built at all.
    if (!(mode & 3)) return;
    vbuf_t rec;
    vbuf_init3(&rec, 4096, 4096);
    if (source && vbuf_length(source) > 0) {
        vbuf_append(&rec, "SOURCEADDR:");
        vbuf_appendbuf(&rec, source);
    }
    if (dest && vbuf_length(dest) > 0) {
        if (vbuf_length(&rec) > 0) vbuf_appendbyte(&rec, ' ');
        vbuf_append(&rec, "DESTADDR:");
        vbuf_appendbuf(&rec, dest);
    }
    mms_pdudump_oh(cc, &qe->oh, &rec);
    if (mode & 1)
        xlog_cb3(nullptr, nullptr, cc->connector->name, cc->connector->rotate_params,
                 XLOG_FAC_PDU | XLOG_INFO, "%s Write %s\n", ccname(cc), vbuf_tostring(&rec));
    if (mode & 2) connector_logpdu_db(cc, 0, -1, -1, nullptr, vbuf_tostring(&rec));
    vbuf_freeptr(&rec);
}

// The order is fixed: addresses, conversion by MSGTYPE, log record, encoding, request, answer. A
// failure before the request is written leaves *closeflag alone, because nothing has gone out on
// the connection. The entry is changed on the way (body, MSGTYPE, SMSCID) but not completed here;
// that stays with the caller.
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *endpoint, int *closeflag, int *statusp) {
    // Either output may be null; these locals then take the writes, so the code below need not
    // test for it.
    int dummyclose = 0, dummystatus = 0;
    if (!closeflag) closeflag = &dummyclose;
    if (!statusp) statusp = &dummystatus;
    if (!cc || !cc->connector || !qe) {
        *statusp = 0;
        return -1;
    }
    connector_t *c = cc->connector;
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    // Each return after this point goes through done, which frees both address buffers and stores
    // the status. A plain return would leak them. The request is not covered and has to be freed
    // separately.
    auto done = [&](int rc, int status) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        *statusp = status;
        return rc;
    };
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) return done(-1, rc);

    // An entry without MSGTYPE counts as 1, a text message. Both conversions set MSGTYPE to 7, so
    // an entry that comes through here a second time is not converted again.
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    CLOG(cc, XLOG_DEBUG, "%s: %s found message type %d \n", __func__, ccname(cc), msgtype);
    if (msgtype == 5) {
        qe_option_delete(qe, QRP_KEY_MESSAGE);
    } else if (msgtype == 6) {
        if (mms_convertfrom_email(cc, qe) != 0) return done(-1, 0);
    } else if (msgtype == 1) {
        mms_convertfrom_normal(qe);
    }
    // Logged after the conversion, so that the record shows the entry in the form that gets
    // encoded.
    mms_pdudump_out(cc, qe, &source, &dest);

    // Read once: another instance may switch the connector from MM1 to EAIF meanwhile.
    int protocol = std::atomic_ref<protocol_t>(c->protocol).load();
    http_request_t *req = http_request_create();
    req->cc = cc;
    switch (protocol) {
        case PROTOCOL_MM1:
        case PROTOCOL_EAIF:
            mms_encode(&req->data, cc, qe, nullptr, &source, &dest);
            req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
            break;
        case PROTOCOL_MM7:
            // The SOAP encoder works from qe->mms rather than from the entry, so the message has
            // to be built first. The PAP branch needs the same step.
            mms_createfromqe(qe);
            req->protocol = 10;
            mms_encodesoap(cc, &req->request_headers, &req->data, qe->mms,
                           qe_option_get(qe, QRP_KEY_SUBJECT), &source, &dest);
            break;
        case PROTOCOL_PAP:
        case PROTOCOL_CMGPAP:
            mms_createfromqe(qe);
            CLOG(cc, XLOG_DEBUG2, "%s: %s qe->mms at %p, qe->mms->body at %p\n", __func__,
                 ccname(cc), static_cast<void *>(qe->mms),
                 qe->mms ? static_cast<void *>(qe->mms->body) : nullptr);
            mms_encodepap(cc, &req->request_headers, &req->data, qe->mms, c->mimeboundary, &source,
                          &dest);
            if (protocol == PROTOCOL_CMGPAP) req->protocol = 10;
            break;
        default:
            break;
    }
    if (http_request_add_qe_headers(req, qe) != 0) {
        // A header value that would split the request: the entry is not sent at all.
        http_request_free(req);
        return done(-1, 0);
    }
    http_request_set_url(req, endpoint, c);
    req->nmethod = HTTP_METHOD_POST;
    CLOG(cc, XLOG_DEBUG, "%s: %s sending %d bytes to host %s path %s\n", __func__, ccname(cc),
         vbuf_length(&req->data), vbuf_tostring(&req->host), vbuf_tostring(&req->url));
    set_auth(req, c, endpoint, qe);

    int status;
    if (http_send_request(req, cc->FD, 0, nullptr) < 0) {
        // Nothing can be read from a connection the request did not go out on.
        *closeflag = 1;
        http_request_free(req);
        CLOG(cc, XLOG_INFO, "%s: %s request not written\n", __func__, ccname(cc));
        return done(-1, -1);
    }
    // MM7 and CMGPAP requests were given protocol 10 above; their connection serves a single
    // request.
    if (req->protocol == 10) *closeflag = 1;
    deadline_t deadline;
    deadline_init(kReplyTenths, &deadline);
    http_response_t *res = http_read_reqresponse(cc, cc->FD, &deadline, nullptr);
    http_logpdu_response(cc, res);
    // A reply that did not come whole leaves the connection in an unknown place: a later
    // reply to this request would be read as the answer to the next one.
    if (endpoint || res->forceclose || res->status < 0) *closeflag = 1;
    CLOG(cc, XLOG_DEBUG, "%s: %s got response status %d\n", __func__, ccname(cc), res->status);
    char *id = nullptr;
    // Gets the protocol value read before encoding, so the answer is judged by the rules of the
    // request that went out, even if another instance has switched the connector since.
    status = read_reply(cc, protocol, res, res->status, closeflag, &id);
    if (id) {
        qe_option_replace(qe, QRP_KEY_SMSCID, id);
        dlr_update(cc, qe, id);
        zot_free(id);
    }
    http_response_destroy(res);
    http_request_free(req);
    return done(sent_ok(status) ? 0 : -1, status);
}

int mms_serve(connectorthread_t *ct) {
    if (!ct || !ct->cc) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    // One thread writes each request and reads its answer, so it takes both roles.
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    url_t *endpoint = nullptr;
    for (;;) {
        const int step = ct_outgoing_step(ct);
        if (step < 0) break;
        if (step == 0) continue;
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, nullptr);
        if (!qe) continue;
        // Drops the address of the entry before, so that a report's target cannot carry over to
        // the next message.
        url_free_ptr(&endpoint);

        // The default is 0 here but 1 in mms_dosend: an entry without MSGTYPE passes the type
        // check below and is then sent as text. A type such as 3 is ended with 501.
        int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 0);
        const char *dlraddress = msgtype == 5 ? qe_option_get(qe, QRP_KEY_DLRADDRESS) : nullptr;
        if (dlraddress) {
            CLOG(cc, XLOG_DEBUG, "%s: %s QE %s has DLRADDRESS %s\n", __func__, ccname(cc),
                 qe_id_s(qe), dlraddress);
            endpoint = url_create(dlraddress);
            if (!endpoint) {
                // Without this the report would go to the connector's own peer.
                connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 501,
                                             "Invalid DLRADDRESS");
                continue;
            }
            // A connection that is already open leads to the connector's own peer. It is dropped
            // and the state set to idle, so that the connect below is made to the report's
            // address.
            if (!ct_should_connect(ct)) {
                connector_disconnect(cc);
                ct->state = ZOTTHREADSTATE_IDLE;
            }
        } else if (msgtype != 0 && msgtype != 1 && msgtype != 5 && msgtype != 6 && msgtype != 7) {
            connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 501,
                                         "Invalid message type for outgoing MMS");
            continue;
        }
        // A kept-alive connection the peer has closed meanwhile is made anew, so that the
        // message does not pay a failed try for it.
        if (!ct_should_connect(ct) && cc_socket_closed(cc)) {
            connector_disconnect(cc);
            ct->state = ZOTTHREADSTATE_IDLE;
        }
        if (ct_should_connect(ct) && connector_connecturl(ct, endpoint) != 0) {
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 1);
            continue;
        }
        throttle_control(c->throttle, THROTTLE_SEND, c->name);
        if (connector_plugin_before_send2(cc, qe) != 0) continue;

        int closeflag = 0, status = 0;
        int rc = mms_dosend(cc, qe, endpoint, &closeflag, &status);
        CLOG(cc, XLOG_DEBUG, "%s: %s status %s, statuscode=%d\n", __func__, ccname(cc),
             rc == 0 ? "ok" : "failed", status);
        // Success follows rc and not status, because the return value of mms_dosend already covers
        // the success codes of the different protocols.
        connector_after_send(ct, qe, 1, status, nullptr, rc == 0 ? CONNECTOR_EVENTFLAG_SUCCESS : 0);
        cc->lastop = ct->now.monotonic.tv_sec;
        // The state has to go to idle together with the disconnect; otherwise the next entry would
        // be written to a connection that is gone.
        if (closeflag) {
            connector_disconnect(cc);
            ct->state = ZOTTHREADSTATE_IDLE;
        }
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    url_free_ptr(&endpoint);
    CLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
    return 0;
}

}  // extern "C"
