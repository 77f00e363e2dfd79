// The HTTP server of incoming HTTP, MM7, PAP, MM1 and EAIF connectors: one accepted
// connection served request by request (kept alive until the peer, the request or the
// instance ends it), dispatch by path, and the reply body built from a request's results.
#include "webmail/httpserver.h"

#include <string.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "connectors/connector.h"
#include "connectors/csm.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "services/access.h"
#include "stores/ldb.h"
#include "webmail/hlrlookup.h"
#include "webmail/httpadmin.h"
#include "webmail/parlayx.h"
#include "webmail/webmail.h"

namespace {

// Writes the decimal form of v; the status numbers in the text, JSON and XML replies and in the
// profiling line go through here.
void append_int(vbuf_t *out, int v) {
    vbuf_append(out, std::to_string(v).c_str());
}

const char kNotImplemented[] = "<html><body>Method not implemented.</body></html>";

// Copies len bytes as the inside of a JSON string, putting a backslash before each quote and
// backslash; the caller writes the surrounding quotes. The text a"b comes out as a\"b.
void json_string(vbuf_t *out, const char *s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '"' || s[i] == '\\') vbuf_appendbyte(out, '\\');
        vbuf_appendbyte(out, s[i]);
    }
}

// Parts of a target "/path.ext?query": false when it does not start with "/".
bool split_target(const std::string &target, std::string &path, std::string &ext) {
    if (target.empty() || target[0] != '/') return false;
    // Whichever of '.' and '?' comes first ends the path, so a dot inside the query is not taken
    // for an extension: "/bin/send?f=a.json" gives the path "/bin/send" and an empty ext.
    size_t end = target.find_first_of(".?");
    path = target.substr(0, end);
    ext.clear();
    if (end != std::string::npos && target[end] == '.') {
        size_t q = target.find('?', end + 1);
        // The extension runs from behind the dot to the query or to the end. For
        // "/bin/send.json?to=1" end is 9 and q is 14, so 14 - 9 - 1 = 4 characters, "json", are
        // taken.
        ext = target.substr(end + 1, q == std::string::npos ? std::string::npos : q - end - 1);
    }
    return true;
}

}  // namespace

extern "C" {

// Records one result in one of two ways, chosen by response_contenttype, which therefore has to be
// set before the first call. For JSON and XML the result is kept as a part until
// http_request_build_response writes the whole document; otherwise it goes straight into
// statustext. The three message pieces are joined without a separator, and null ones are skipped.
void http_request_set_response(http_request_t *req, const char *id, int status, const char *message,
                               const vbuf_t *message2, const char *message3) {
    if (!req) return;
    if (req->response_contenttype == HTTP_CONTENTTYPE_JSON ||
        req->response_contenttype == HTTP_CONTENTTYPE_XML) {
        if (!req->response_parts) req->response_parts = pbuf_create(4, 4, http_response_part_free);
        http_response_part_t *p = http_response_part_create();
        p->status = status;
        // A null id stays empty here, and the builder then leaves out the msgid member or element;
        // the text form below writes "-1" in its place.
        if (id) vbuf_append(&p->id, id);
        if (message) vbuf_append(&p->text, message);
        if (message2) vbuf_append2(&p->text, message2->ptr, int(message2->len));
        if (message3) vbuf_append(&p->text, message3);
        pbuf_append(req->response_parts, p);
        return;
    }
    vbuf_t *b = &req->statustext;
    // A text result is the id, the status and the message on lines of their own: a null id with
    // status 3 and message "Bad" gives "-1\n3\nBad\r\n".
    vbuf_append(b, id ? id : "-1");
    vbuf_appendbyte(b, '\n');
    append_int(b, status);
    vbuf_appendbyte(b, '\n');
    if (message) vbuf_append(b, message);
    if (message2) vbuf_append2(b, message2->ptr, int(message2->len));
    if (message3) vbuf_append(b, message3);
    vbuf_append(b, "\r\n");
}

void http_request_build_response(http_request_t *req) {
    // A body already in statustext is kept as it is. That covers text results and handlers that
    // wrote their own reply, so http_action can call this after every request.
    if (!req || req->statustext.len > 0) return;
    bool json = req->response_contenttype == HTTP_CONTENTTYPE_JSON;
    if (!json && req->response_contenttype != HTTP_CONTENTTYPE_XML) return;
    vbuf_t balance;
    vbuf_init0(&balance);
    // The balance is looked up only for a request with a user name; if the buffer stays empty, the
    // balance is left out of the reply.
    if (req->username && *req->username)
        access_get_charge_balance(req->cc, &balance, nullptr, req->username);
    int n = req->response_parts ? pbuf_size(req->response_parts) : 0;
    vbuf_t *b = &req->statustext;
    if (json) {
        // With no results the array is closed at once; otherwise it stays open for the loop, and
        // the matching bracket is written after it under the same test of n.
        vbuf_append(b, n ? "{\n\t\"results\": [\n" : "{\n\t\"results\": []");
        for (int i = 0; i < n; i++) {
            auto *p = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
            vbuf_append(b, "\t\t{\n\t\t\t\"status\": \"");
            append_int(b, p->status);
            vbuf_append(b, "\"");
            if (p->id.len) {
                vbuf_append(b, ",\n\t\t\t\"msgid\": \"");
                json_string(b, p->id.ptr, p->id.len);
                vbuf_append(b, "\"");
            }
            if (p->text.len) {
                vbuf_append(b, ",\n\t\t\t\"statustext\": \"");
                json_string(b, p->text.ptr, p->text.len);
                vbuf_append(b, "\"");
            }
            // The comma goes behind every result but the last, as JSON allows no trailing comma.
            vbuf_append(b, i + 1 < n ? "\n\t\t},\n" : "\n\t\t}\n");
        }
        if (n) vbuf_append(b, "\t]");
        if (balance.len) {
            vbuf_append(b, ",\n\t\"balance\": \"");
            json_string(b, balance.ptr, balance.len);
            vbuf_append(b, "\"");
        }
        vbuf_append(b, "\n}\r\n");
    } else {
        vbuf_append(b, "<response>\n  <results>\n");
        for (int i = 0; i < n; i++) {
            auto *p = static_cast<http_response_part_t *>(pbuf_getat(req->response_parts, i));
            vbuf_append(b, "    <result>\n      <status>");
            append_int(b, p->status);
            vbuf_append(b, "</status>\n");
            if (p->id.len) {
                vbuf_append(b, "      <msgid>");
                vbuf_appendxmltext(b, p->id.ptr, (int)p->id.len, 0);
                vbuf_append(b, "</msgid>\n");
            }
            if (p->text.len) {
                vbuf_append(b, "      <statustext>");
                vbuf_appendxmltext(b, p->text.ptr, (int)p->text.len, 0);
                vbuf_append(b, "</statustext>\n");
            }
            vbuf_append(b, "    </result>\n");
        }
        vbuf_append(b, "  </results>\n");
        if (balance.len) {
            vbuf_append(b, "  <balance>");
            vbuf_appendxmltext(b, balance.ptr, (int)balance.len, 0);
            vbuf_append(b, "</balance>\n");
        }
        vbuf_append(b, "</response>\r\n");
    }
    vbuf_freeptr(&balance);
}

void http_process_request(http_request_t *req) {
    // The plugin comes before the built-in paths: a nonzero return means the request is dealt with
    // and nothing below runs.
    if (http_call_plugin(req)) return;
    std::string path, ext;
    // Returning here, or matching none of the paths below, leaves the 404 that http_action set
    // beforehand.
    if (!split_target(vbuf_tostring(&req->url), path, ext)) return;
    // An extension other than json or xml counts as none, so each path falls back to its own
    // default: text for /bin/send, XML for /hlrlookup.
    int wanted = ext == "json"  ? HTTP_CONTENTTYPE_JSON
                 : ext == "xml" ? HTTP_CONTENTTYPE_XML
                                : HTTP_CONTENTTYPE_NONE;
    if (path == "/bin/send")
        req->response_contenttype =
            http_contenttype_t(wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_TEXT : wanted);
    http_pdudump(req->cc, req, 1, 0);
    if (path == "/bin/send") {
        req->status = HTTP_STATUS_200_OK;
        if (http_exec_send(req) != 0) req->forceclose = 1;
    } else if (path.rfind("/admin/", 0) == 0) {
        // Skipping 6 characters drops "/admin" but keeps the slash behind it: "/admin/users" is
        // passed on as "/users".
        http_exec_admin(req, path.c_str() + 6, wanted);
    } else if (path == "/parlayx" && wanted != HTTP_CONTENTTYPE_JSON) {
        req->response_contenttype = HTTP_CONTENTTYPE_XML;
        http_exec_parlay(req);
    } else if (path == "/hlrlookup" &&
               (wanted == HTTP_CONTENTTYPE_NONE || wanted == HTTP_CONTENTTYPE_JSON ||
                wanted == HTTP_CONTENTTYPE_XML)) {
        req->response_contenttype =
            http_contenttype_t(wanted == HTTP_CONTENTTYPE_NONE ? HTTP_CONTENTTYPE_XML : wanted);
        req->status = HTTP_STATUS_200_OK;
        http_exec_hlrlookup(req);
    }
}

// Answers one request whose headers and body have been read. The order matters: the handler fills
// in status and results, the builder turns collected parts into a body, and only then is the
// response sent. The return value is 0 even when sending failed; that shows in forceclose.
int http_action(http_request_t *req) {
    req->status = HTTP_STATUS_404_NOTFOUND;
    profiling_t prof;
    // Read once, so that the start and the completion of the measurement stay paired even if
    // profiling is switched during the request.
    bool profiling = profiling_on() != 0;
    if (profiling) profiling_start(&prof);
    connector_t *c = req->cc ? req->cc->connector : nullptr;
    // HTTP/1.0 is accepted without a Host header, HTTP/1.1 only with one; other versions are
    // answered with 400 and reach no handler.
    if (req->protocol != 10 && !(req->protocol == 11 && req->host.len > 0)) {
        req->status = HTTP_STATUS_400_BADREQUEST;
    } else if (c && c->protocol == PROTOCOL_HTTP) {
        // The request's bookkeeping (route log, reports) is held and goes out with that of
        // the requests served at the same moment, one write a store for all of them, before
        // the answer; held, it keeps the route log's chain lock only for the hold, so that
        // concurrent requests stop queueing on it behind each other's writes. Entries
        // themselves are written at once, as before.
        ldb_defer_begin();
        http_process_request(req);
        ldb_defer_end();
    } else {
        mms_process_request(req);
    }
    http_request_build_response(req);
    // A peer that does not read holds the write up to XBWRITE_TIMEOUT, longer than a refresh's
    // pause: what the request read comes before the writes of a refresh that goes on without
    // the session meanwhile, and the session reads nothing more until that refresh has ended.
    connector_refresh_publish();
    if (http_send_response(req) == -1) req->forceclose = 1;
    connector_refresh_rejoin();
    if (profiling) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "incoming request to ");
        vbuf_appendbuf(&text, &req->url);
        vbuf_append(&text, " returning ");
        append_int(&text, req->status);
        vbuf_append(&text, " on ");
        vbuf_append(&text, ccname(req->cc));
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    return 0;
}

// Returns 0 when the connection may go on, which includes a wait that timed out without a request,
// and a negative value when http_server has to leave its loop.
int http_read_request_and_process(connectorthread_t *ct, deadline_t *deadline) {
    (void)deadline;
    connectorchild_t *cc = ct->cc;
    int timedout = 0;
    http_request_t *req = http_read_requestline(cc, &timedout);
    if (!req) return timedout ? 0 : -2;
    int rc = 0;
    if (req->nmethod != HTTP_METHOD_GET && req->nmethod != HTTP_METHOD_POST) {
        if (xbwrite(cc->FD, kNotImplemented, int(sizeof kNotImplemented - 1)) < 0) rc = -2;
    } else {
        req->ct = ct;
        req->request_contenttype = HTTP_CONTENTTYPE_TEXT;
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        deadline_t d;
        deadline_init(30, &d);
        if (http_read_headers(req, &d) != 0) {
            rc = -1;
        } else {
            // The body gets a deadline of its own, so time spent on the headers does not shorten
            // it.
            deadline_init(5, &d);
            if (http_readbody(req, &d, cc->FD) != 0) {
                rc = -1;
            } else {
                cc->lastop = get_timing_secs(nullptr);
                // The busy mark covers only the handling and the answer, not the wait for a
                // request or the reading of it.
                cc_setflags(cc, CC_FLAG_BUSY);
                http_action(req);
                bool drop;
                {
                    mutex_guard_t g(cc->threadlock);
                    // The fetch-and returns the flags as they were before the change, so busy is
                    // cleared and a drop request is seen in a single step; one set while the
                    // request ran closes the connection after its answer.
                    drop = (__atomic_fetch_and(&cc->flags, ~CC_FLAG_BUSY, __ATOMIC_ACQ_REL) &
                            CC_FLAG_DROP) != 0;
                }
                if (drop) req->forceclose = 1;
            }
        }
    }
    // A served request still ends the connection for HTTP/1.0 or when anything set forceclose; an
    // HTTP/1.1 connection otherwise keeps 0 and waits for the next request.
    if (rc == 0 && (req->protocol == 10 || req->forceclose)) rc = -1;
    if (rc < 0) cc_wakeup(cc, CSM_EVENT_UNBIND);
    http_request_free(req);
    return rc;
}

int http_server(connectorthread_t *ct) {
    if (!ct || !ct->cc) return 0;
    connectorchild_t *cc = ct->cc;
    // This one thread both reads the requests and writes the answers, hence both marks.
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak) break;
        if (docontinue) {
            xpause(100);  // held: look again shortly instead of spinning on the check
            continue;
        }
        if (http_read_request_and_process(ct, nullptr) < 0) break;
        // Looked at after each round, timeouts included, so a connector set to force closing also
        // ends an idle connection.
        if (cc->connector &&
            (connector_getflags(cc->connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_FORCECLOSE))
            break;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s closed\n", __func__, ccname(cc));
    return 0;
}

}  // extern "C"
