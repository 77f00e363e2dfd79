// The built-in HTTP transport of driver libraries that bring none: each request the driver
// encodes goes to the connector's address as one HTTP request on the instance's connection,
// and the reply's body comes back for decoding. Cookies the peer sets live per instance.
#include <string.h>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "webmail/cookie.h"
#include "webmail/dll.h"
#include "webmail/http.h"

namespace {

// Hangs off the instance's transportinfo, so cookies outlast a single request and are shared by
// write and read until httptransport_free.
struct httptransport_t {
    cookiejar_t *jar;
};

httptransport_t *transport_of(connectorchild_t *cc) {
    return static_cast<httptransport_t *>(cc->transportinfo);
}

}  // namespace

extern "C" {

void httptransport_init(connectorchild_t *cc) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    auto *t = static_cast<httptransport_t *>(zot_calloc(1, sizeof(httptransport_t)));
    t->jar = cookiejar_create();
    cc->transportinfo = t;
}

void httptransport_free(connectorchild_t *cc) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    httptransport_t *t = transport_of(cc);
    // The instance lets go of the pointer before the memory is freed, so a second call finds null
    // and stops.
    cc->transportinfo = nullptr;
    if (!t) return;
    cookiejar_free(t->jar);
    zot_free(t);
}

int httptransport_write(connectorchild_t *cc, struct dll_encoder_arg_s *arg) {
    if (!cc || !arg) return 2;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter with data length %d\n", __func__, ccname(cc),
         vbuf_length(&arg->vbuf));
    dll_http_request_t *details = arg->httpdata;
    // An empty body alone is no reason to skip: URL data or header lines by themselves still make
    // a request.
    if (vbuf_isempty(&arg->vbuf) &&
        (!details || (vbuf_isempty(&details->urldata) && vbuf_isempty(&details->headers))))
        return 0;
    httptransport_t *t = transport_of(cc);
    cookiejar_t *jar = t ? t->jar : nullptr;
    http_request_t *req = http_request_create();
    req->cc = cc;
    req->ct = arg->ct;
    // The connector's URL must be in place first, since the driver's URL data and any GET
    // parameters are appended to it.
    http_request_set_url(req, nullptr, c);
    if (details) {
        if (details->protocol) req->protocol = details->protocol;
        vbuf_appendbuf(&req->url, &details->urldata);
        if (!vbuf_isempty(&details->headers)) {
            // Line ends are stripped and exactly one is put back. "X-A: 1" followed by two line
            // ends would otherwise put a blank line into the header block and end it too early.
            int len = vbuf_length(&details->headers);
            const char *h = vbuf_tostring(&details->headers);
            while (len > 0 && (h[len - 1] == '\r' || h[len - 1] == '\n')) len--;
            if (len > 0) {
                vbuf_append2(&req->request_headers, h, len);
                vbuf_append(&req->request_headers, "\r\n");
            }
        }
    }
    switch (arg->smscop) {
        case 2:
            req->nmethod = HTTP_METHOD_POST;
            vbuf_appendbuf(&req->data, &arg->vbuf);
            break;
        case 3:
            req->nmethod = HTTP_METHOD_POST;
            req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
            vbuf_appendbuf(&req->data, &arg->vbuf);
            break;
        default: {
            req->nmethod = HTTP_METHOD_GET;
            if (!vbuf_isempty(&arg->vbuf)) {
                // A URL that already carries a query gets the request as further parameters.
                const char *u = vbuf_tostring(&req->url);
                int ulen = vbuf_length(&req->url);
                // Picks the joining character: "/send" with "b=2" becomes "/send?b=2", "/send?a=1"
                // becomes "/send?a=1&b=2", and a URL already ending in ? or & gets nothing extra.
                if (!u || !strchr(u, '?'))
                    vbuf_appendbyte(&req->url, '?');
                else if (ulen > 0 && u[ulen - 1] != '?' && u[ulen - 1] != '&')
                    vbuf_appendbyte(&req->url, '&');
                vbuf_appendbuf(&req->url, &arg->vbuf);
            }
            break;
        }
    }
    if (connector_uses_xauth(c)) http_request_set_auth(req, c, nullptr);
    // Done right before sending so that cookies which ran out since the last exchange are not sent
    // back.
    cookiejar_expire(jar);
    http_pdudump(cc, req, 0, 0);
    int forceclose = (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_FORCECLOSE) != 0;
    int rc = http_send_request(req, cc->FD, forceclose, jar) < 0 ? 2 : 0;
    http_request_free(req);
    return rc;
}

int httptransport_read(connectorchild_t *cc, struct dll_encoder_arg_s *arg) {
    if (!cc || !arg) return 2;
    httptransport_t *t = transport_of(cc);
    cookiejar_t *jar = t ? t->jar : nullptr;
    deadline_t deadline;
    // Seconds become tenths: the default 25 gives 250. The deadline is set once outside the loop,
    // so interim replies do not extend the wait.
    deadline_init((arg->timeout > 0 ? arg->timeout : 25) * 10, &deadline);
    http_response_t *res = nullptr;
    for (;;) {
        res = http_read_reqresponse(cc, cc->FD, &deadline, jar);
        // A 100 reply only announces the real one, so it is discarded and reading goes on.
        if (!res || res->status != 100) break;
        http_response_destroy(res);
    }
    if (!res) {
        arg->forceclose = 1;
        return 2;
    }
    if (res->status > 0) http_logpdu_response(cc, res);
    if (res->forceclose) arg->forceclose = 1;
    // Holds the HTTP status for successes too: a 200 reaches the driver, and dll_dialog's errorp,
    // as 200.
    arg->error = res->status;
    vbuf_appendbuf(&arg->vbuf, &res->data);
    cookiejar_expire(jar);
    int status = res->status;
    http_response_destroy(res);
    // A reply that never came (a negative status) is no reply to decode.
    if (status < 0) {
        arg->forceclose = 1;
        return 2;
    }
    // With the flag set, a 404 page is passed on for decoding as well; otherwise 204 passes and
    // 302 fails. Negative statuses were turned away above, so the flag cannot let them through.
    if ((arg->flags & DLL_ARGFLAG_IGNORE_TRANSPORT_STATUS) || (status >= 200 && status <= 299))
        return 0;
    return 2;
}

}  // extern "C"
