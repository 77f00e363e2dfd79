// Requests are composed by hand in one fixed layout, so that the service sees the same text
// for the same entry; replies are read with json-parser, whatever their layout.
#include "connectors/qeutil.h"
#include "stores/qe-http.h"

#include <json-parser/json.h>
#include <stdlib.h>
#include <string.h>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "stores/qe-db.h"

namespace {

// Null until qe_service_use is given a service. Read it through qe_service_get, which falls back
// to the service of qe-db while this one is null.
service_t *qe_service;

// Members go out as "name": "value"; the first one of an object follows "{ ".
struct json_writer {
    vbuf_t *out;
    // One flag serves both nesting levels. It is true just after "{ ", where name() must leave out
    // the comma, and close() does not touch it.
    bool first = true;
    void open() {
        vbuf_append(out, "{ ");
        first = true;
    }
    void close() { vbuf_append(out, " }"); }
    // A negative len means that n ends in a NUL. The value has to be appended right after this
    // call, since the text stops behind the colon, as in , "connector": for a second member.
    void name(const char *n, int len = -1) {
        if (!first) vbuf_append(out, ", ");
        first = false;
        vbuf_appendbyte(out, '"');
        vbuf_append_json(out, n, len < 0 ? int(strlen(n)) : len);
        vbuf_append(out, "\": ");
    }
    // A null v goes out as an empty string, so the member is present in either case. With len
    // given, v needs no closing NUL.
    void member(const char *n, const char *v, int len = -1) {
        name(n);
        vbuf_appendbyte(out, '"');
        vbuf_append_json(out, v ? v : "", v ? (len < 0 ? int(strlen(v)) : len) : 0);
        vbuf_appendbyte(out, '"');
    }
    // The number is quoted: 5 goes out as "5", a form that json_number reads as well as a bare
    // integer.
    void member_int(const char *n, int64_t v) {
        name(n);
        vbuf_appendbyte(out, '"');
        vbuf_appendint64(out, v);
        vbuf_appendbyte(out, '"');
    }
};

// Called by qe_foreach_option with the json_writer as arg, while the inner object is open. A key
// without a keyword is written under its decimal number; the 16 bytes hold the longest 32-bit one,
// 11 characters and the NUL.
void add_option(qrp_option_t *option, void *arg) {
    auto *w = static_cast<json_writer *>(arg);
    char keybuf[16];
    const char *kw = qrp_getkeyword(option->key);
    if (!kw) {
        snprintf(keybuf, sizeof keybuf, "%d", option->key);
        kw = keybuf;
    }
    int len = 0;
    const char *value = qrp_option_get2(option, &len);
    w->member(kw, value, value ? len : 0);
}

// The log check works on a connector child, so a call made for a whole connector lends it the
// dummy child; no connector gives null.
connectorchild_t *logchild(connector_t *connector) {
    return connector ? connector_getdummychild(connector) : nullptr;
}

// Numbers of the next reply may come as JSON strings (the documented form) or as integers.
bool json_number(const json_value *v, int64_t *out) {
    if (v->type == json_integer) {
        *out = v->u.integer;
        return true;
    }
    if (v->type != json_string) return false;
    char *end = nullptr;
    long long n = strtoll(v->u.string.ptr, &end, 10);
    // No digits were read, so the text is refused and *out stays as it was. Text after the digits
    // is ignored: "12abc" gives 12.
    if (end == v->u.string.ptr) return false;
    *out = n;
    return true;
}

}  // namespace

extern "C" {

// A null service is ignored, so an earlier choice stays in force.
void qe_service_use(service_t *service) {
    if (service) qe_service = service;
}

service_t *qe_service_get(void) {
    return qe_service ? qe_service : qe_db_get_service();
}

// Builds { "qe": { "retry_offset": "0", "hold_until": "0", ...options }, "connector": "name" }.
// The hold time goes out in whole seconds, which is why the parse of a reply sets the microseconds
// to 0.
void qe_service_build_store_request(vbuf_t *out, connector_t *connector, QE *qe) {
    json_writer w{out};
    w.open();
    w.name("qe");
    w.open();
    w.member_int("retry_offset", qe->retry_offset);
    w.member_int("hold_until", int64_t(qe->holduntil.tv_sec));
    qe_foreach_option(qe, add_option, &w);
    w.close();
    // The inner object was itself a member of the outer one, so "connector" needs a comma before
    // it, whatever the inner object left in the flag.
    w.first = false;
    w.member("connector", cname(connector));
    w.close();
}

// The connector is named even when it is empty, while a null or empty username leaves its member
// out.
void qe_service_build_next_request(vbuf_t *out, const char *connector, const vbuf_t *username) {
    json_writer w{out};
    w.open();
    w.member("connector", connector ? connector : "");
    if (username && username->len > 0) w.member("username", username->ptr, int(username->len));
    w.close();
}

// Names the entry by its id and by the connector under which qe_service_next fetched it, not by
// any connector of the caller.
void qe_service_build_remove_request(vbuf_t *out, QE *qe) {
    json_writer w{out};
    w.open();
    w.member("qeid", qe->id_s);
    w.member("connector", qe->fetched_for ? qe->fetched_for : "");
    if (qe->xusername.len > 0) w.member("username", qe->xusername.ptr, int(qe->xusername.len));
    w.close();
}

int qe_service_save(connector_t *connector, QE *qe, vbuf_t *buf) {
    if (!qe) return QE_SERVICE_SAVE_FAILED;
    vbuf_t local;
    vbuf_init0(&local);
    vbuf_t *out = buf ? buf : &local;
    vbuf_init(out);
    qe_service_build_store_request(out, connector, qe);
    xlog_cb2(connectorchild_logcheck, logchild(connector), cname(connector),
             XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
             "%s: connector `%s' gets qe with %d bytes of data: %s\n", __func__, cname(connector),
             int(out->len), out->ptr);
    // Without a service, or with any failure of the call (transport, time-out, HTTP error),
    // the service does not hold the message: the caller must not count it as stored.
    service_t *service = qe_service_get();
    int rc =
        service ? service_perform(service, nullptr, "/qe/store", nullptr, out->ptr, nullptr)
                : SERVICE_NOT_TRIED;
    // Frees the local buffer alone; a buffer passed in by the caller still holds the request text
    // after the return.
    vbuf_freeptr(&local);
    if (rc != 0) {
        xlog(XLOG_ERROR, "%s: storing qe %s for connector `%s' failed with %d\n", __func__,
             qe->id_s, cname(connector), rc);
        return QE_SERVICE_SAVE_FAILED;
    }
    return 0;
}

// Gives up the memory of the entry and sends nothing; telling the service to drop the message is
// the work of qe_service_remove.
void qe_service_release(QE *qe) {
    if (!qe) return;
    xlog(XLOG_DEBUG, "%s: enter for qe %s with flags %02x\n", __func__, qe->id_s, qe->flags);
    qe_free(qe);
}

// Gives a new entry that the caller owns, or null for an empty body, text that is not JSON, or
// JSON that is not an object.
QE *qe_service_parse_next_reply(const char *body, int len) {
    if (!body || len <= 0) return nullptr;
    json_value *root = json_parse(body, size_t(len));
    if (!root) return nullptr;
    QE *qe = nullptr;
    if (root->type == json_object) {
        for (unsigned i = 0; i < root->u.object.length; i++) {
            const json_object_entry &m = root->u.object.values[i];
            // The entry is made at the first member, so "{ }" gives null, meaning no message,
            // while an object with just an unknown name still gives an entry.
            if (!qe) qe = qe_create();
            int64_t n = 0;
            // The two names handled first are fields of QE itself and not options, so they must
            // not reach the keyword lookup below. A value that is no number leaves the field as
            // qe_create made it.
            if (strcmp(m.name, "retry_offset") == 0) {
                if (json_number(m.value, &n)) qe->retry_offset = n;
                continue;
            }
            if (strcmp(m.name, "hold_until") == 0) {
                if (json_number(m.value, &n)) {
                    qe->holduntil.tv_sec = time_t(n);
                    qe->holduntil.tv_usec = 0;
                }
                continue;
            }
            int key = qrp_getkey(m.name);
            if (key <= 0) {
                xlog(XLOG_DEBUG2, "%s: attribute `%s' not recognized, ignored\n", __func__, m.name);
                continue;
            }
            // Integers are stored as 32-bit options and strings as text; a value of another JSON
            // type, such as null or an array, is passed over.
            if (m.value->type == json_integer)
                qe_option_replaceint(qe, key, int32_t(m.value->u.integer));
            else if (m.value->type == json_string)
                qe_option_replace(qe, key, m.value->u.string.ptr);
        }
    }
    json_value_free(root);
    return qe;
}

QE *qe_service_next(qe_match_t *match) {
    if (!match || !match->cc) return nullptr;
    connectorchild_t *cc = match->cc;
    connector_t *connector = cc->connector;
    const char *user = match->username && match->username->len ? match->username->ptr : "";
    xlog_cb2(connectorchild_logcheck, cc, cname(connector), XLOG_FAC_CONNECTOR | XLOG_DEBUG2,
             "%s: %s enter (user `%s')\n", __func__, cc->nameno ? cc->nameno : "", user);
    if (!qe_service_get()) return nullptr;
    vbuf_t req, reply;
    vbuf_init0(&req);
    vbuf_init0(&reply);
    qe_service_build_next_request(&req, cname(connector), match->username);
    // Any failure of the call ends like an empty queue, with null; the caller cannot tell the two
    // apart.
    int rc = service_perform(qe_service_get(), cc, "/qe/next", nullptr, req.ptr, &reply);
    QE *qe = rc == 0 ? qe_service_parse_next_reply(reply.ptr, int(reply.len)) : nullptr;
    vbuf_freeptr(&req);
    vbuf_freeptr(&reply);
    if (!qe) return nullptr;
    qe->flags |= QE_FLAG_FETCHED_FROM_SERVICE;
    zot_free(qe->fetched_for);
    // qe_service_remove sends this name back later, so it must be the connector used in the
    // request above. A name the entry already holds is freed first.
    qe->fetched_for = xstrdup(cname(connector));
    return qe;
}

// Gives 0 whatever happens: without a service nothing is sent, and the result of the call is not
// passed on.
int qe_service_remove(QE *qe) {
    if (!qe) return 0;
    xlog(XLOG_DEBUG2, "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n", __func__,
         qe->id_s, qe->fetched_for ? qe->fetched_for : "",
         qe->xusername.len ? qe->xusername.ptr : "");
    if (!qe_service_get()) return 0;
    vbuf_t req;
    vbuf_init0(&req);
    qe_service_build_remove_request(&req, qe);
    service_perform(qe_service_get(), nullptr, "/qe/remove", nullptr, req.ptr, nullptr);
    vbuf_freeptr(&req);
    return 0;
}

// 0 can mean an empty queue, but also no service, a failed call or a reply that does not start
// with a number; a negative count is raised to 0.
int qe_service_queuesize(connector_t *connector) {
    xlog_cb2(connectorchild_logcheck, logchild(connector), cname(connector),
             XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s enter\n", __func__, cname(connector));
    if (!qe_service_get()) return 0;
    vbuf_t query, reply;
    vbuf_init0(&query);
    vbuf_init0(&reply);
    vbuf_append(&query, "?connector=");
    // The name is encoded, as characters such as & or a space would otherwise break the query
    // apart.
    vbuf_appendurldata(&query, cname(connector));
    int rc =
        service_perform(qe_service_get(), nullptr, "/qe/queuesize", query.ptr, nullptr, &reply);
    int size = 0;
    if (rc == 0) {
        xlog(XLOG_DEBUG2, "%s: parse `%s'\n", __func__, reply.ptr ? reply.ptr : "");
        size = reply.ptr ? atoi(reply.ptr) : 0;
        if (size < 0) size = 0;
    }
    vbuf_freeptr(&query);
    vbuf_freeptr(&reply);
    return size;
}

}  // extern "C"

namespace {

// The queue-entry store's slots for this back-end: it keeps no queues of its own, and has no
// init, shutdown, load or export step.
const qe_db_ops_t service_ops = {
    nullptr, nullptr, qe_service_save, qe_service_remove,    qe_service_release,
    nullptr, nullptr, qe_service_next, qe_service_queuesize, 0};

// Installed when this module is linked in, before main selects a back-end.
[[maybe_unused]] const bool service_ops_installed = (qe_db_service_ops = &service_ops, true);

}  // namespace
