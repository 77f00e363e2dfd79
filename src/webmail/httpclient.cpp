// The outgoing HTTP connector (and the set-up of every HTTP connector): each queued message
// becomes one request of the connector's sub-protocol, or joins a keyword batch, and the reply
// decides its outcome. One connection per instance is kept between requests unless a close is
// required.
#include "connectors/connector-send.h"
#include "webmail/httpclient.h"

#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "webmail/cookie.h"
#include "webmail/httpserver.h"
#include "webmail/webmail.h"

namespace {

// Batches sent by this process; a request id names its batch by this count.
std::atomic<int> arcor_counter{0};
// Numbers the sending instances of the process for the request ids.
std::atomic<int> instance_counter{0};

bool http_ok(int status) {
    return status == 200 || status == 202 || status == 204;
}

int smscop_of(connector_t *c, QE *qe) {
    return int(qe_option_getint(qe, QRP_KEY_SMSCOP, c->smscop));
}

void deadline_for(connector_t *c, deadline_t *d) {
    int secs = c->idletimeout > 0 ? c->idletimeout : 30;
    deadline_init(secs * 10, d);
}

// Maps a reply (or its absence) to the HTTP status the outcome is judged by.
int status_of(http_response_t *res, int *readstatus) {
    int s = res ? res->status : 0;
    if (s > 0) return s;
    if (s == 0) return 400;
    if (readstatus) *readstatus = s;
    return s == -2 ? 500 : 400;
}

// Basic authorization: an entry's own address gives only the credentials its URL names; the
// connector's address those of XAUTHUSERNAME, else the connector's USERNAME and PASSWORD.
void basic_auth(http_request_t *req, connectorchild_t *cc, QE *qe) {
    connector_t *c = cc->connector;
    url_t *url = qe ? qe->url : nullptr;
    if (url) {
        if (vbuf_length(&url->username) > 0) http_genauth_basic(req, c, url);
        return;
    }
    if (c->authusername) {
        http_genauth_basic(req, c, nullptr);
        return;
    }
    connectorinfo_t *info = connectorchild_getinfo(cc);
    if ((!info || !info->username) && c->dummychild) info = connectorchild_getinfo(c->dummychild);
    if (info && info->username)
        http_addauth_basic(&req->auth, info->username, info->password ? info->password : "");
}

void set_auth(http_request_t *req, connectorchild_t *cc, QE *qe) {
    if (connector_uses_xauth(cc->connector)) basic_auth(req, cc, qe);
}

void log_packet(connectorchild_t *cc, int flags, int count, const std::string &text) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, cc,
                  logdata_create2(flags, count, text.c_str()));
}

}  // namespace

extern "C" {

int webmail_connected(connectorchild_t *cc) {
    KUVSocket *fb = fd_fb_get(cc->FD);
    bool ok = fb && fb_isvalid(fb);
    if (fb) fd_fb_release(fb);
    return ok;
}

void webmail_drop_connection(connectorchild_t *cc) {
    QE *keep = cc_swap_qe(cc, nullptr);
    connector_disconnect(cc);
    cc_swap_qe(cc, keep);
}

static int read_operation(connectorthread_t *ct, deadline_t *deadline) {
    if (ct->cc->connector->type == CONNECTOR_TYPE_INCOMING)
        return http_read_request_and_process(ct, deadline);
    return http_read_data(ct, deadline);
}

void http_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, ccname(cc), level,
         command, status);
    if (level == 0) return;
    int &f = cc->retryflags;
    if (status == 13 || status > 100) f |= RETRYINFO_RETRY;
    if (status >= 400 || status == 0) f |= RETRYINFO_FAILEDCONNECT;
    if (status >= 400 && status <= 499) f &= ~RETRYINFO_RETRY;
    // An answered batch stays final; one that was never written goes again.
    if (cc->connector->messages_per_request > 1 && status != 200 && status != 13)
        f &= ~RETRYINFO_RETRY;
}

void http_save_response_fields(QE *qe, http_response_t *res) {
    if (!qe || !res) return;
    struct {
        int key;
        vbuf_t *v;
    } fields[] = {{QRP_KEY_SCTS, &res->id},
                  {QRP_KEY_IMSI, &res->imsi},
                  {QRP_KEY_MSC, &res->msc},
                  {QRP_KEY_MCC, &res->mcc},
                  {QRP_KEY_MNC, &res->mnc}};
    for (auto &f : fields) {
        if (vbuf_length(f.v) > 0)
            qe_option_replace2(qe, f.key, vbuf_tostring(f.v), vbuf_length(f.v));
        else
            qe_option_delete(qe, f.key);
    }
}

void http_profiling_complete(profiling_t *prof, connectorchild_t *cc, QE *qe) {
    if (!profiling_on() || !prof) return;
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, "outgoing request");
    if (qe) {
        if (qe->url) {
            vbuf_append(&op, " to ");
            vbuf_appendbuf(&op, &qe->url->url);
        }
        vbuf_append(&op, " for message ");
        vbuf_append(&op, qe_id_s(qe));
    }
    vbuf_append(&op, " on ");
    vbuf_append(&op, ccname(cc));
    profiling_complete(prof, &op);
    vbuf_freeptr(&op);
}

int http_read_response(connectorchild_t *cc, deadline_t *deadline, int *closep,
                       http_response_t **resp, cookiejar_t *jar) {
    connector_t *c = cc->connector;
    http_response_t *res = nullptr;
    for (;;) {
        res = http_read_reqresponse(cc, cc->FD, deadline, jar);
        if (!res || res->status != 100) break;
        http_response_destroy(res);
    }
    *resp = res;
    if (!res) return -1;
    if (res->forceclose && closep) *closep = 1;
    if (res->status < 0) return -1;
    http_logpdu_response(cc, res);
    switch (c->subprotocol) {
        case SUBPROTOCOL_SWAPCOM:
            return http_parse_response_swapcom(res);
        case SUBPROTOCOL_MOBILEWAY:
            return http_parse_response_mobileway(res);
        case SUBPROTOCOL_SYNIVERSE_HLR:
            return http_parse_response_syniverse(cc, res);
        case SUBPROTOCOL_TYNTEC_HLR:
            return http_parse_response_tyntec(cc, res);
        default:
            return http_parse_response_default(cc, res, c->messages_per_request > 1);
    }
}

int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter qe->id %s\n", __func__, ccname(cc), qe_id_s(qe));
    vbuf_t source, dests;
    vbuf_init0(&source);
    vbuf_init0(&dests);
    int rc = 0;
    if (c->subprotocol == SUBPROTOCOL_MOBILEWAY || c->subprotocol == SUBPROTOCOL_SWAPCOM) {
        rc = connector_getaddresses(cc, qe, &source, &dests);
        if (rc != 0) {
            vbuf_freeptr(&source);
            vbuf_freeptr(&dests);
            return rc;
        }
    }
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    req->protocol = 11;
    http_request_set_url(req, qe->url, c);
    switch (c->subprotocol) {
        case SUBPROTOCOL_MOBILEWAY:
            req->nmethod = HTTP_METHOD_POST;
            basic_auth(req, cc, qe);
            rc = http_gendata_mobileway(&req->data, cc, qe, vbuf_tostring(&dests));
            if (rc == 0) http_pdudump(cc, req, 0, 0);
            break;
        case SUBPROTOCOL_SWAPCOM: {
            req->nmethod = HTTP_METHOD_GET;
            vbuf_t q;
            vbuf_init0(&q);
            rc = http_gendata_swapcom(&q, cc, qe, vbuf_tostring(&source), vbuf_tostring(&dests));
            vbuf_appendbyte(&req->url, strchr(vbuf_tostring(&req->url), '?') ? '&' : '?');
            vbuf_appendbuf(&req->url, &q);
            vbuf_freeptr(&q);
            if (rc == 0) http_pdudump(cc, req, 0, 0);
            break;
        }
        case SUBPROTOCOL_DYNAMIC:
            req->nmethod = smscop == 2 || smscop == 3 ? HTTP_METHOD_POST : HTTP_METHOD_GET;
            rc = http_gendata_dynamic(req, ct, qe);
            set_auth(req, cc, qe);
            break;
        case SUBPROTOCOL_SYNIVERSE_HLR:
            req->nmethod = HTTP_METHOD_GET;
            rc = http_gendata_dynamic(req, ct, qe);
            break;
        case SUBPROTOCOL_TYNTEC_HLR:
            req->nmethod = HTTP_METHOD_GET;
            rc = http_gendata_dynamic(req, ct, qe);
            if (!qe->url) set_auth(req, cc, nullptr);
            vbuf_append(&req->request_headers, "Accept: application/json\r\n");
            break;
        case SUBPROTOCOL_JSON:
            rc = http_gendata_json(req, ct, qe);
            set_auth(req, cc, qe);
            break;
        default:
            rc = http_gendata_qrp_all(smscop, req, ct, qe);
            CLOG(cc, XLOG_DEBUG2, "%s: %s Final url: %s\n", __func__, ccname(cc),
                 vbuf_tostring(&req->url));
            set_auth(req, cc, qe);
            break;
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dests);
    if (rc == 0) {
        if (http_request_add_qe_headers(req, qe) != 0) {
            rc = 11;
        } else {
            int forceclose = (ct->connector_flags[0] & CONNECTOR_FLAG_FORCECLOSE) || qe->url;
            if (http_send_request(req, cc->FD, forceclose, jar) < 0) rc = 13;
        }
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s done ret %d\n", __func__, ccname(cc), rc);
    http_request_free(req);
    return rc;
}

int http_send_arcor(connectorthread_t *ct, pbuf_t *messages, cookiejar_t *jar,
                    const char *requestid) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    auto *first = static_cast<message_t *>(pbuf_getat(messages, 0));
    if (!first) return 13;
    CLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = ct;
    req->protocol = 11;
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    http_request_set_url(req, nullptr, c);
    connectorinfo_t *info = connectorchild_getinfo(cc);
    if ((!info || !info->username) && c->dummychild) info = connectorchild_getinfo(c->dummychild);
    vbuf_t q;
    vbuf_init0(&q);
    // Every value is encoded: a message's options must not add parameters of their own.
    http_append_encoded(&q, "Mod", connector_option_get(c, QRP_KEY_ARCOR_MOD));
    if (info) {
        http_append_encoded(&q, "UserID", info->username);
        http_append_encoded(&q, "Password", info->password);
    }
    if (first->qe) {
        http_append_encoded(&q, "Func", qe_option_get(first->qe, QRP_KEY_ARCOR_FUNC));
        http_append_encoded(&q, "Unit", qe_option_get(first->qe, QRP_KEY_ARCOR_UNIT));
    }
    while (vbuf_length(&q) > 0 && q.ptr[q.len - 1] == '&') q.ptr[--q.len] = 0;
    if (vbuf_length(&q) > 0) {
        vbuf_appendbyte(&req->url, strchr(vbuf_tostring(&req->url), '?') ? '&' : '?');
        vbuf_appendbuf(&req->url, &q);
    }
    vbuf_freeptr(&q);

    vbuf_t xml;
    vbuf_init0(&xml);
    vbuf_append(&xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>");
    time_t now = ct->now.realtime.tv_sec ? ct->now.realtime.tv_sec : time(nullptr);
    for (int i = 0; i < pbuf_size(messages); i++)
        arcor_appendmsg(&xml, static_cast<message_t *>(pbuf_getat(messages, i)), now);
    vbuf_append(&xml, "</MESSAGES>");
    http_append(&req->data, "RequestID", requestid);
    vbuf_append(&req->data, "Content=");
    vbuf_append_vbuf_urldata(&req->data, &xml);
    vbuf_appendbyte(&req->data, '&');
    vbuf_freeptr(&xml);
    char *keyword = first->qe ? connector_getkeyword(c, first->qe, nullptr) : nullptr;
    if (keyword && *keyword) http_append_encoded(&req->data, "Keyword", keyword);
    zot_free(keyword);
    while (vbuf_length(&req->data) > 0 && req->data.ptr[req->data.len - 1] == '&')
        req->data.ptr[--req->data.len] = 0;
    set_auth(req, cc, nullptr);
    http_pdudump(cc, req, 0, 0);
    int rc = 0;
    if (http_send_request(req, cc->FD, ct->connector_flags[0] & CONNECTOR_FLAG_FORCECLOSE, jar) < 0)
        rc = 13;
    CLOG(cc, XLOG_DEBUG2, "%s: %s done ret %d\n", __func__, ccname(cc), rc);
    http_request_free(req);
    return rc;
}

namespace {

// http_round_t - one round of an outgoing instance: a keyword batch (kq) or a single entry
// (qe), and what the round decides about its connection and outcome
struct http_round_t {
    int batchsize = 0;
    time_t now = 0;
    keywordqueue_t *kq = nullptr;
    QE *qe = nullptr;
    int closeit = 0;
    int eventflags = 0;
    int smscop = 0;
    int readstatus = -1;
    int sendrc = 0;
    std::string keyword;
};

// http_take_entry - the next entry, waited for: sent alone, or added to its keyword's batch;
// false when the round has nothing to send
bool http_take_entry(connectorthread_t *ct, http_round_t *r, profiling_t *prof) {
    connectorchild_t *cc = ct->cc;
    cc_unregister_instance(cc);
    if (cc_getstate(cc) == ZOTTHREADSTATE_BOUND) cc_setidle(cc);
    // A batch that waits wakes the instance in time to send it when it is due.
    const bool batches = r->batchsize > 1 && kq_pending() > 0;
    QE *qe = ct_getqeorwait(ct, batches ? 0 : QE_MATCH_WAIT, nullptr);
    if (!qe) {
        if (r->batchsize > 1 && kq_pending() > 0) xpause(200);
        return false;
    }
    cc_register_instance(cc);
    if (!qe->url) {
        const char *addr = qe_option_get(qe, QRP_KEY_DLRADDRESS);
        if (addr && *addr) qe->url = url_create(addr);
    }
    profiling_start(prof);
    if (qe->url) {
        r->closeit = 1;
        if (webmail_connected(cc)) webmail_drop_connection(cc);
        r->eventflags |= CONNECTOR_EVENTFLAG_NOT_CONNECT;
    }
    if (connector_plugin_before_send2(cc, qe) != 0) return false;
    if (r->batchsize <= 1) {
        r->qe = qe;
        return true;
    }
    message_t *m = message_create();
    int status = 0;
    if (qe_unpack(ct, qe, m, &status) != 0) {
        message_free(m);
        connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, status ? status : 2,
                                     nullptr);
        return false;
    }
    r->kq = kq_add(cc, m, r->batchsize, r->now);
    return r->kq != nullptr;
}

// http_connect_round - a connection for the round when it has none or must have a new one;
// false when the connect failed
bool http_connect_round(connectorthread_t *ct, http_round_t *r) {
    connectorchild_t *cc = ct->cc;
    if (webmail_connected(cc) && !ct_should_connect(ct)) return true;
    // The engine fails the instance's current entry when the connect fails; it is the
    // current one only for that, as completion and retries do not clear it, and a later
    // disconnect would hand it to the retry scheme a second time. A batch's messages
    // are not the engine's to fail.
    cc_swap_qe(cc, r->qe);
    int rc = connector_connectqe(ct, r->qe);
    cc_swap_qe(cc, nullptr);
    if (rc != 0) {
        if (r->kq) kq_release(r->kq);
        return false;
    }
    return true;
}

// http_send_round - the batch's first messages in one request, or the entry's request; a
// failed write completes them at once. False when the batch had nothing left to send
bool http_send_round(connectorthread_t *ct, http_round_t *r, pbuf_t *list, cookiejar_t *jar,
                     int instno) {
    connectorchild_t *cc = ct->cc;
    if (!r->kq) {
        r->sendrc = http_send(ct, r->qe, r->smscop, jar);
        if (r->sendrc != 0)
            connector_after_send(ct, r->qe, r->smscop, r->sendrc, nullptr, r->eventflags);
        return true;
    }
    r->keyword = r->kq->keyword;
    kq_extractfirst(r->kq, list, r->batchsize);
    if (pbuf_size(list) == 0) {
        kq_release(r->kq);
        return false;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int counter = ++arcor_counter;
    std::string id = "-" + std::to_string(tv.tv_sec) + "-" + std::to_string(tv.tv_usec) + "-" +
                     std::to_string(instno) + "-" + std::to_string(counter);
    log_packet(cc, 0x11, pbuf_size(list), "keyword=" + r->keyword + " requestid=" + id);
    r->sendrc = http_send_arcor(ct, list, jar, id.c_str());
    if (r->sendrc != 0) kq_after_send(ct, list, r->smscop, r->sendrc, nullptr, 0);
    return true;
}

// http_complete_round - the reply read and judged: the batch's messages or the entry are
// completed by its status, a refusal or a reply that asks for it closing the connection
void http_complete_round(connectorthread_t *ct, http_round_t *r, pbuf_t *list, cookiejar_t *jar,
                         profiling_t *prof) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    deadline_t d;
    deadline_for(c, &d);
    http_response_t *res = nullptr;
    int rr = http_read_response(cc, &d, &r->closeit, &res, jar);
    int httpstatus = status_of(res, &r->readstatus);
    if (r->readstatus == -1 && (!res || res->status >= 0)) r->readstatus = rr;
    cookiejar_expire(jar);
    CLOG(cc, XLOG_DEBUG2, "%s: %s http_read_response returned status %d res %p res->status %d\n",
         __func__, ccname(cc), rr, static_cast<void *>(res), res ? res->status : 0);
    CLOG(cc, XLOG_DEBUG2, "%s: %s Response status %d, code %d forceclose %d httpstatus %d\n",
         __func__, ccname(cc), r->readstatus, res ? res->status : 0, r->closeit, httpstatus);
    http_profiling_complete(prof, cc, r->kq ? nullptr : r->qe);
    if (r->readstatus != 0 || !http_ok(httpstatus)) {
        if (res) res->status = httpstatus;
        if (r->kq)
            kq_after_send(ct, list, r->smscop, httpstatus, res, 0);
        else
            connector_after_send(ct, r->qe, r->smscop, httpstatus, nullptr, r->eventflags);
        r->closeit = 1;
    } else {
        connector_readok(cc);
        r->eventflags |= CONNECTOR_EVENTFLAG_SUCCESS;
        if (r->kq) {
            kq_after_send(ct, list, r->smscop, 0, res, r->eventflags);
        } else {
            http_save_response_fields(r->qe, res);
            bool use = (ct->connector_flags[1] & CONNECTOR_FLAG2_USE_RESPONSE) && res &&
                       vbuf_length(&res->data) > 0;
            connector_after_send(ct, r->qe, r->smscop, 0, use ? vbuf_tostring(&res->data) : nullptr,
                                 r->eventflags);
        }
    }
    if (r->kq) log_packet(cc, 0x21, pbuf_size(list), "keyword=" + r->keyword);
    http_handle_hlr_syniverse(cc, res);
    http_response_destroy(res);
}

// http_end_round - the round's bookkeeping: the connection closed when the round or a bounce
// asks for it, the batch let go, the connector's pause between messages
void http_end_round(connectorthread_t *ct, http_round_t *r, pbuf_t *list) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s job got status %d QRP status %d\n", __func__, ccname(cc),
         r->readstatus, r->sendrc);
    pbuf_clear(list);
    cc->lastop = get_timing_secs(nullptr);
    if (cc_getflags(cc) & CC_FLAG_BOUNCE) {
        r->closeit = 1;
        CLOG(cc, XLOG_DEBUG2, "%s: %s bouncing\n", __func__, ccname(cc));
        cc_clearflags(cc, CC_FLAG_BOUNCE);
    }
    if (r->closeit && webmail_connected(cc)) webmail_drop_connection(cc);
    if (r->kq) kq_release(r->kq);
    if (c->msgdelay > 0) xpause(c->msgdelay * 100);
}

}  // namespace

// http_serve - the outgoing instance's loop: each round sends a keyword batch that is due or
// the next entry, reads the reply and completes what was sent by it
int http_serve(connectorthread_t *ct) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    cookiejar_t *jar = cookiejar_create();
    profiling_t prof;
    profiling_init(&prof);
    pbuf_t *list = pbuf_create(8, 8, message_free);
    const int instno = ++instance_counter;
    for (;;) {
        const int step = ct_outgoing_step(ct);
        if (step < 0) break;
        if (step == 0) continue;
        if (connector_maxfailsleep(ct)) continue;
        http_round_t r;
        r.batchsize = c->messages_per_request;
        r.now = ct->now.realtime.tv_sec;
        r.kq = r.batchsize > 1 ? kq_extractold(cc, r.now) : nullptr;
        if (r.kq) {
            CLOG(cc, XLOG_DEBUG, "%s: %s sending %ld seconds old queue for keyword `%s'\n",
                 __func__, ccname(cc), long(r.now - r.kq->first), r.kq->keyword);
            profiling_start(&prof);
        }
        r.closeit = (ct->connector_flags[0] & CONNECTOR_FLAG_FORCECLOSE) != 0;
        if (!r.kq && !http_take_entry(ct, &r, &prof)) continue;
        if (!http_connect_round(ct, &r)) continue;
        throttle_control(c->throttle, THROTTLE_SEND, c->name);
        cookiejar_expire(jar);
        r.smscop = r.qe ? smscop_of(c, r.qe) : c->smscop;
        if (!http_send_round(ct, &r, list, jar, instno)) continue;
        if (r.sendrc != 0)
            r.closeit = 1;
        else
            http_complete_round(ct, &r, list, jar, &prof);
        http_end_round(ct, &r, list);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
    cc_unregister_instance(cc);
    cookiejar_free(jar);
    profiling_release(&prof);
    pbuf_free(list);
    return 0;
}

http_out_ct_t *http_out_ct_create(void) {
    auto *o = static_cast<http_out_ct_t *>(zot_malloc(sizeof(http_out_ct_t)));
    memset(o, 0, sizeof *o);
    profiling_init(&o->profdata);
    o->jar = cookiejar_create();
    return o;
}

void http_out_ct_init(http_out_ct_t *o, QE *qe) {
    if (!o) return;
    profiling_start(&o->profdata);
    o->qe = qe;
}

void http_out_ct_free(void *p) {
    auto *o = static_cast<http_out_ct_t *>(p);
    if (!o) return;
    profiling_release(&o->profdata);
    cookiejar_free(o->jar);
    zot_free(o);
}

int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu) {
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu ? pdu->qe : nullptr;
    CLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s'\n", __func__, ccname(cc), qe ? qe_id_s(qe) : "");
    if (!ct->protoinfo) {
        ct->protoinfo = http_out_ct_create();
        ct->protoinfo_free = http_out_ct_free;
    }
    auto *o = static_cast<http_out_ct_t *>(ct->protoinfo);
    int rc = 2;
    if (qe) {
        cookiejar_expire(o->jar);
        o->smscop = smscop_of(cc->connector, qe);
        rc = http_send(ct, qe, o->smscop, o->jar);
        if (rc == 0) {
            http_out_ct_init(o, qe);
            cc_wakeup(cc, 19);
        }
    }
    // Taken only when sent: on a failure the engine still holds the record and frees it.
    if (rc == 0) qepdu_free(pdu);
    return rc;
}

int http_read_data(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    auto *o = static_cast<http_out_ct_t *>(ct->protoinfo);
    if ((!o || !o->qe) && !deadline) return -1;
    int closeit = (ct->connector_flags[0] & CONNECTOR_FLAG_FORCECLOSE) != 0;
    deadline_t d;
    deadline_for(c, &d);
    if (!o || !o->qe) {
        // Nothing is awaited: what is there is only looked at within the caller's time, so
        // that an idle connection is not held for a whole reply timeout; a closed one ends.
        KUVSocket *fb = fd_fb_get(cc->FD);
        bool closed = !fb || !fb_isvalid(fb);
        if (fb) fd_fb_release(fb);
        if (closed) return -2;
        http_response_t *stray = nullptr;
        int rr = http_read_response(cc, deadline, &closeit, &stray, o ? o->jar : nullptr);
        int st = stray ? stray->status : -1;
        http_response_destroy(stray);
        return st == -2 ? -2 : (rr == 0 ? 0 : -1);
    }
    http_response_t *res = nullptr;
    int rr = http_read_response(cc, &d, &closeit, &res, o ? o->jar : nullptr);
    int status = res ? res->status : 400;
    if (o && o->qe) {
        QE *qe = o->qe;
        o->qe = nullptr;
        http_profiling_complete(&o->profdata, cc, qe);
        if (rr != 0 || !http_ok(status)) {
            connector_after_send(ct, qe, o->smscop, status < 0 ? status_of(res, nullptr) : status,
                                 nullptr, qe->url ? CONNECTOR_EVENTFLAG_NOT_CONNECT : 0);
        } else {
            http_save_response_fields(qe, res);
            bool use = (ct->connector_flags[1] & CONNECTOR_FLAG2_USE_RESPONSE) && res &&
                       vbuf_length(&res->data) > 0;
            connector_after_send(ct, qe, o->smscop, 0, use ? vbuf_tostring(&res->data) : nullptr,
                                 CONNECTOR_EVENTFLAG_SUCCESS);
        }
    }
    http_response_destroy(res);
    cc_wakeup(cc, closeit ? 13 : 6);
    return rr;
}

void http_func_setup(connector_t *connector) {
    if (!connector) return;
    // The section's TYPE is read after its PROTOCOL: the slots serve both directions.
    connector->func_update_retries = http_update_retries;
    connector->func_send = http_send_qepdu;
    connector->func_readoperation = read_operation;
}

}  // extern "C"
