// The /admin/ pages of an incoming HTTP connector: one request read from the running system
// and answered in the one-line JSON layout (the configuration dump as configuration text or
// indented JSON).
#include "connectors/connectorqueue.h"
#include "webmail/httpadmin.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-send.h"
#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "foundation/zotthread.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/rfc822.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "webmail/httpserver.h"

namespace {

// Serves the administrator pages over HTTP: http_exec_admin logs the caller in, cuts the path into
// a head and a tail and passes the request to one handler. The handlers write their body straight
// into req->statustext, mostly through json_object and the array helpers, and return the HTTP
// status that the dispatcher then stores. Listings and the configuration dump are filled by
// callbacks that append to that same buffer, so text must be written in its final order. The
// reload and the connector operations first check the permission bit, the POST method and the
// origin of the request, then log the change and carry it out. Refusals have to come before a
// handler writes its first byte.
const char kRelease[] = "8.0.12";

// A NULL value is written as an empty string, so the member is present either way. The name goes
// out unescaped and must therefore be plain text from the code; only the value is escaped.
void json_str(vbuf_t *out, const char *name, const char *value) {
    vbuf_appendbyte(out, '"');
    vbuf_append(out, name);
    vbuf_append(out, "\": \"");
    http_admin_json_escape(out, value ? value : "", value ? (int)strlen(value) : 0);
    vbuf_appendbyte(out, '"');
}

// The number is written without quotes, unlike a value from json_str: name "used" with 3 gives
// "used": 3.
void json_int(vbuf_t *out, const char *name, long long value) {
    vbuf_appendbyte(out, '"');
    vbuf_append(out, name);
    vbuf_append(out, "\": ");
    vbuf_append(out, std::to_string(value).c_str());
}

// Members of a one-line object: "{ ", members joined by ", ", " }".
struct json_object {
    // The buffer is borrowed. Nested objects append to the same one, so an inner object has to be
    // closed before its outer object gets another member.
    vbuf_t *out;
    // True until the first member; sep() uses it to put the comma before each later member, so no
    // comma has to be taken back at the end.
    bool first = true;
    // The opening brace is written on construction, but there is no destructor to write the
    // closing one: each object needs an explicit close(), or the JSON stays unbalanced.
    explicit json_object(vbuf_t *o) : out(o) { vbuf_append(out, "{ "); }
    void sep() {
        if (!first) vbuf_append(out, ", ");
        first = false;
    }
    void str(const char *name, const char *value) {
        sep();
        json_str(out, name, value);
    }
    void num(const char *name, long long value) {
        sep();
        json_int(out, name, value);
    }
    // Writes only the name and the colon. The caller must append exactly one value next, an array
    // or another json_object, before it adds a further member.
    void open(const char *name) {
        sep();
        vbuf_appendbyte(out, '"');
        vbuf_append(out, name);
        vbuf_append(out, "\": ");
    }
    void close() { vbuf_append(out, " }"); }
};

// A one-line array: "[", " element," each, the last comma removed, " ]".
void array_open(vbuf_t *out) {
    vbuf_appendbyte(out, '[');
}
void array_element(vbuf_t *out) {
    vbuf_appendbyte(out, ' ');
}
void array_element_end(vbuf_t *out) {
    vbuf_appendbyte(out, ',');
}
// Each element leaves a comma behind it, and the last one is dropped here: "[ {...}, {...},"
// becomes "[ {...}, {...} ]". An empty array ends in "[" and so comes out as "[ ]".
void array_close(vbuf_t *out) {
    if (out->len > 0 && out->ptr[out->len - 1] == ',') out->len--;
    vbuf_append(out, " ]");
}

// The text takes 19 characters and fits the buffer. localtime_r fills a local struct, because the
// static one of localtime would be shared between threads.
std::string localtime_text(time_t t) {
    struct tm tm;
    char buf[32];
    localtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The bits are those of the connection, not looked up from req->username, so this is meaningful
// only after the login in http_exec_admin.
int permission(http_request_t *req) {
    return access_getpermission(req->cc);
}

// The names are indexed by section number, so their order must follow the CONF_SECTION_ constants.
// The bound is CONF_SECTION_COUNT and not the length of the table: a new section type needs an
// entry here and in section_json_name, or the read runs past the end.
const char *section_keyword(int no) {
    static const char *const names[] = {"GENERAL", "CONNECTOR", "CONNECTORGROUP",
                                        "DB",      "DOMAIN",    "PLUGIN",
                                        "SATPOOL", "SERVICE",   "THROTTLE"};
    return no >= 0 && no < CONF_SECTION_COUNT ? names[no] : "";
}

const char *section_json_name(int no) {
    static const char *const names[] = {"general",   "connectors", "connectorgroups",
                                        "databases", "domains",    "plugins",
                                        "satpools",  "services",   "throttles"};
    return no >= 0 && no < CONF_SECTION_COUNT ? names[no] : "";
}

// JSON of the dump: a trailing comma goes before each closing brace.
void json_close(vbuf_t *out, const char *indent) {
    // Values and sections each end in ",\n", and JSON allows no comma before a closing brace. With
    // the indent "  ", a buffer ending in "1",\n becomes "1"\n  },\n. An object without members
    // ends in "{\n" and is left as it is.
    if (out->len >= 2 && out->ptr[out->len - 2] == ',' && out->ptr[out->len - 1] == '\n') {
        out->len -= 2;
        vbuf_appendbyte(out, '\n');
    }
    vbuf_append(out, indent);
    vbuf_append(out, "},\n");
}

// The value text of the text form; false when the value is not written at all.
bool value_text(conf_value_t *value, conf_value_info_t *info, std::string *text, bool *bare) {
    *bare = false;
    // Points into the value's own buffer, so the cases below copy it into *text.
    const char *s = value->string_value ? vbuf_tostring(value->string_value) : "";
    // A value without a table entry has no known type and is printed as a number.
    switch (info->entry ? info->entry->type : CONF_TYPE_INTEGER) {
        case CONF_TYPE_ADDRESS: {
            // A password inside an endpoint stays out of the dump like a PASSWORD value.
            vbuf_t masked;
            vbuf_init0(&masked);
            if (*s) url_append_masked(&masked, s);
            *text = vbuf_tostring(&masked);
            vbuf_freeptr(&masked);
            *bare = text->empty();
            return true;
        }
        // An empty string is reported as bare, and the text form then writes the key alone without
        // "=".
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_FLOAT:
        case CONF_TYPE_OPTIONAL_STRING:
        case CONF_TYPE_STRING:
        case CONF_TYPE_CONNECTOR_NAME:
            *text = s;
            *bare = text->empty();
            return true;
        // A true boolean is bare, so the text form shows just the key, while false is written as
        // key=0. The JSON form ignores bare and shows "1" or "0".
        case CONF_TYPE_BOOLEAN:
            text->assign(1, value->long_value ? '1' : '0');
            *bare = value->long_value != 0;
            return true;
        // A code without a name gives an empty text that is not bare, so the text form writes
        // "key=".
        case CONF_TYPE_CHARCODE: {
            const char *n = charset_name((int)value->long_value);
            *text = n ? n : "";
            return true;
        }
        case CONF_TYPE_DIRECTORY_NAME:
        case CONF_TYPE_FILE_NAME:
        case CONF_TYPE_EXECUTABLE_FILE: {
            std::string path = s;
            // Paths below kuvdir are shortened to relative ones; an executable keeps its full
            // path.
            bool relative_ok = info->entry->type != CONF_TYPE_EXECUTABLE_FILE;
            size_t n = kuvdir ? strlen(kuvdir) : 0;
            // The character after the prefix must be a slash, so that only whole directory names
            // match. With kuvdir "/opt/kuv", "/opt/kuv/log/a" becomes "log/a", but "/opt/kuv2/a"
            // stays whole.
            if (relative_ok && n > 0 && path.compare(0, n, kuvdir) == 0 && path.size() > n &&
                path[n] == '/')
                path = path.substr(n + 1);
            *text = path;
            return true;
        }
        // Levels 0 to 6 are shown by name, with the trailing blanks of the name table cut off; a
        // level outside that range is shown as its number.
        case CONF_TYPE_LOGLEVEL: {
            long l = (long)value->long_value;
            std::string n = l >= 0 && l < 7 ? levelnames[l] : std::to_string(l);
            while (!n.empty() && n.back() == ' ') n.pop_back();
            *text = n;
            return true;
        }
        default:
            *text = std::to_string((long long)value->long_value);
            return true;
    }
}

// Called for each shown instance of a connector, with the reply buffer as arg. An instance without
// a remote address has neither remoteip nor username in its object, and a bind type other than 1,
// 2 or 3 gives an empty mode.
void append_child(const connector_shown_instance_t *in, void *arg) {
    auto *out = static_cast<vbuf_t *>(arg);
    int bind = in->bindtype;
    array_element(out);
    json_object o(out);
    o.num("instance", in->cc->instance);
    o.num("state", in->state);
    o.str("mode", bind == 1 ? "TX" : bind == 2 ? "RX" : bind == 3 ? "TRX" : "");
    if (*in->remoteip) {
        o.str("remoteip", in->remoteip);
        o.str("username", in->username);
    }
    o.close();
    array_element_end(out);
}

void append_children(vbuf_t *out, connector_t *c) {
    array_open(out);
    connector_foreach_shown_instance(c, 0, append_child, out);
    array_close(out);
}

// A refusal's reason as the reply's body: { "error": text }; the status it answers with.
int refuse(http_request_t *req, int status, const std::string &text) {
    vbuf_init(&req->statustext);
    json_object o(&req->statustext);
    o.str("error", text.c_str());
    o.close();
    return status;
}

// The user the request runs as ("" when none is known).
std::string request_user(http_request_t *req) {
    if (req->username && *req->username) return req->username;
    vbuf_t now;
    vbuf_init0(&now);
    connector_get_username(req->cc, &now);
    std::string user = vbuf_tostring(&now);
    vbuf_freeptr(&now);
    return user;
}

// The address is copied while userlock is held, because the pointer may be replaced once the lock
// is released.
std::string remote_ip(connectorchild_t *cc) {
    mutex_guard_t g(cc->userlock);
    return cc->remoteip ? cc->remoteip : "";
}

// A missing permission: 403 with what was asked, the bit and the user.
int refuse_permission(http_request_t *req, const char *what, int perm) {
    char bit[16];
    snprintf(bit, sizeof bit, "0x%x", perm);
    return refuse(req, HTTP_STATUS_403_FORBIDDEN,
                  std::string("Permission denied: ") + what + " needs the permission " + bit +
                      ", which " + request_user(req) + " does not have");
}

// The site ("host:port", the host in lower case, the scheme's port when none is written) of
// an http or https URL; "" for anything else (Origin "null" included).
std::string site_of_url(const std::string &url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return "";
    std::string scheme = url.substr(0, colon);
    const char *port = strcasecmp(scheme.c_str(), "http") == 0    ? "80"
                       : strcasecmp(scheme.c_str(), "https") == 0 ? "443"
                                                                  : nullptr;
    if (!port) return "";
    std::string rest = url.substr(colon + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // The colons inside an IPv6 literal are no port separator, so a colon counts only after the
    // closing bracket: "[::1]" becomes "[::1]:80" under http, while "[::1]:8080" is kept.
    size_t close = authority.rfind(']'), sep = authority.rfind(':');
    if (sep == std::string::npos || (close != std::string::npos && sep < close))
        authority += std::string(":") + port;
    // The cast matters: tolower is undefined for a negative char, which a byte above 0x7f can be.
    for (char &c : authority) c = char(tolower((unsigned char)c));
    return authority;
}

// The site the request was sent to, by its Host field, the port of the Origin's or Referer's
// scheme when the field names none.
std::string site_of_host(const std::string &host, const std::string &other_site) {
    std::string h = host;
    for (char &c : h) c = char(tolower((unsigned char)c));
    size_t close = h.rfind(']'), sep = h.rfind(':');
    if (h.empty() || (sep != std::string::npos && (close == std::string::npos || sep > close)))
        return h;
    size_t theirs = other_site.rfind(':');
    return h + (theirs == std::string::npos ? "" : other_site.substr(theirs));
}

// Whether a change may be made by this request, 0 when it may; else the 403 refusal. A web
// page the administrator opens may make the browser post to these pages with the Basic
// credentials it keeps: a form cannot send a field of its own nor a JSON content type (a
// script of another site can, but only after asking the server, which does not consent), and
// the browser names the page's site in Origin or Referer.
int change_refused(http_request_t *req) {
    bool marked = req->request_contenttype == HTTP_CONTENTTYPE_JSON;
    for (int i = 0; i < pbuf_size(req->headers); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(req->headers, i));
        const char *k = vbuf_tostring(&f->key);
        // A copy, so that trailing blanks can be cut without touching the stored field; a value of
        // blanks alone then counts as empty and does not mark the request.
        std::string v = vbuf_tostring(&f->value);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (strcasecmp(k, "X-Kuv-Admin") == 0 && !v.empty()) marked = true;
        if (strcasecmp(k, "Origin") != 0 && strcasecmp(k, "Referer") != 0) continue;
        std::string site = site_of_url(v);
        // An unusable value such as "null" gives an empty site and is refused like a foreign one.
        // This returns from within the loop, so a mark found earlier cannot outweigh it.
        if (site.empty() || site != site_of_host(vbuf_tostring(&req->host), site)) {
            CLOG(req->cc, XLOG_INFO, "%s: %s change from another site (%s) refused from %s\n",
                 __func__, ccname(req->cc), k, remote_ip(req->cc).c_str());
            return refuse(req, HTTP_STATUS_403_FORBIDDEN,
                          "Refused: the request's Origin or Referer names another site");
        }
    }
    // Looked at only after the loop, since the marking field may stand behind Origin or Referer in
    // the header list.
    if (marked) return 0;
    return refuse(req, HTTP_STATUS_403_FORBIDDEN,
                  "Refused: a change needs the header X-Kuv-Admin or a JSON body (Content-Type: "
                  "application/json)");
}

// A change made, in the general log with who made it.
void log_change(http_request_t *req, const std::string &what) {
    xlog(XLOG_INFO, "%s: %s %s by %s from %s\n", __func__, ccname(req->cc), what.c_str(),
         request_user(req).c_str(), remote_ip(req->cc).c_str());
}

// The named connector of a path segment, or NULL. Looked up in a step of its own: the login
// before it may have waited on a user store past a refresh's pause.
connector_t *named_connector(const std::string &name) {
    // A path such as "/queue/" leads here with an empty name, which the callers answer with 404.
    if (name.empty()) return nullptr;
    connector_own_step_t step;
    return connector_getbyname(name.c_str());
}

}  // namespace

extern "C" {

void http_admin_json_escape(vbuf_t *out, const char *text, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char ch = (unsigned char)text[i];
        if (ch == '"' || ch == '\\') {
            vbuf_appendbyte(out, '\\');
            vbuf_appendbyte(out, ch);
        } else if (ch == '\n') {
            vbuf_append(out, "\\n");
        } else if (ch == '\r') {
            vbuf_append(out, "\\r");
        } else if (ch == '\t') {
            vbuf_append(out, "\\t");
        } else if (ch < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", ch);
            vbuf_append(out, u);
        } else {
            vbuf_appendbyte(out, ch);
        }
    }
}

// An empty rest gives the version page and "/reload" runs a refresh; any other rest is 404.
int http_exec_admin_info(http_request_t *req, const char *rest) {
    vbuf_t *out = &req->statustext;
    if (rest && strcmp(rest, "/reload") == 0) {
        if (!(permission(req) & ACCESS_PERM_REFRESH))
            return refuse_permission(req, "reload", ACCESS_PERM_REFRESH);
        // The method is checked after the permission, so a user without the bit gets 403 whatever
        // method was used.
        if (req->nmethod != HTTP_METHOD_POST) return HTTP_STATUS_405_METHODNOTALLOWED;
        if (int refused = change_refused(req)) return refused;
        // Logged before the refresh runs, so the line also appears for a reload that is then
        // turned down as busy.
        log_change(req, "reload of the configuration");
        vbuf_t notes;
        vbuf_init0(&notes);
        int rc = kuvd_refresh_run(0, req->cc, &notes, nullptr);
        json_object o(out);
        // The HTTP status is 200 whatever the refresh returned; a caller has to read this member
        // to learn the result.
        o.num("status", rc);
        // A refused reload says why; what a reload did is in the log, as before.
        if (rc == KUVD_REFRESH_BUSY) {
            std::string why = vbuf_notnull(&notes);
            while (!why.empty() && why.back() == '\n') why.pop_back();
            o.str("message", why.c_str());
        }
        vbuf_freeptr(&notes);
        o.close();
        return HTTP_STATUS_200_OK;
    }
    if (rest && *rest) return HTTP_STATUS_404_NOTFOUND;
    char version[64];
    version_get(version, kRelease);
    json_object o(out);
    o.open("info");
    json_object info(out);
    info.str("version", version);
    time_t at = dynconf3_activated_at();
    // The member is left out while no activation time is known.
    if (at > 0) info.str("activated_at", localtime_text(at).c_str());
    info.close();
    o.close();
    return HTTP_STATUS_200_OK;
}

// Called for each value of a section, with the dump's state in info->arg. JSON gets one indented
// line per value; the text form starts each line with its own newline, which is why
// http_exec_admin_config_section puts a newline before its closing ">".
void http_exec_admin_config_section_value(conf_value_t *value, conf_value_info_t *info) {
    auto *a = static_cast<http_exec_admin_config_t *>(info->arg);
    vbuf_t *out = &a->req->statustext;
    const char *key = info->entry ? vbuf_tostring(&info->entry->name) : "";
    // Decided before value_text is called, so the text of a secret or of a value from the
    // environment is never formatted for either layout.
    bool hidden = (value->flags & CONF_VALUE_FROM_ENV) || conftable_is_secret(info->name);
    if (a->wanted_response_type == HTTP_CONTENTTYPE_JSON) {
        std::string text;
        bool bare;
        if (!hidden) value_text(value, info, &text, &bare);
        vbuf_append(out, "   ");
        // All values are strings in the JSON dump, numbers and booleans included.
        json_str(out, key, hidden ? "***" : text.c_str());
        vbuf_append(out, ",\n");
        return;
    }
    vbuf_appendbyte(out, '\n');
    if (hidden) {
        vbuf_append(out, "# ");
        vbuf_append(out, key);
        vbuf_append(out, (value->flags & CONF_VALUE_FROM_ENV)
                             ? " set from the environment, value is hidden."
                             : " is a secret, value is hidden.");
        return;
    }
    std::string text;
    bool bare;
    value_text(value, info, &text, &bare);
    vbuf_append(out, key);
    if (bare) return;
    vbuf_appendbyte(out, '=');
    vbuf_append(out, text.c_str());
}

// Called once per section. In JSON the sections of one type share an object, and a->lasttype tells
// when the type changes: the old object is closed and the next one opened. This relies on sections
// of one type arriving together; otherwise the same member name would be opened twice.
void http_exec_admin_config_section(const char *name, conf_section_t *section, void *arg) {
    auto *t = static_cast<dynconf3_foreach_section_type_t *>(arg);
    auto *a = static_cast<http_exec_admin_config_t *>(t->arg);
    vbuf_t *out = &a->req->statustext;
    int no = t->section_no;
    bool json = a->wanted_response_type == HTTP_CONTENTTYPE_JSON;
    if (json) {
        if (no != a->lasttype) {
            if (a->lasttype >= 0) json_close(out, " ");
            vbuf_append(out, " \"");
            vbuf_append(out, section_json_name(no));
            vbuf_append(out, "\": {\n");
        }
        // The general section has no name level: its values stand directly in the "general"
        // object, whereas a connector's stand in "connectors", then its name.
        if (no != CONF_SECTION_GENERAL) {
            vbuf_append(out, "  \"");
            http_admin_json_escape(out, name, (int)strlen(name));
            vbuf_append(out, "\": {\n");
        }
        a->lasttype = no;
        dynconf3_section_foreach_value(section, http_exec_admin_config_section_value, a);
        if (no != CONF_SECTION_GENERAL) json_close(out, "  ");
        return;
    }
    a->lasttype = no;
    if (no != CONF_SECTION_GENERAL) {
        vbuf_append(out, "\n\n");
        vbuf_append(out, section_keyword(no));
        vbuf_appendbyte(out, ' ');
        vbuf_append(out, name);
        vbuf_append(out, " <");
    }
    dynconf3_section_foreach_value(section, http_exec_admin_config_section_value, a);
    if (no != CONF_SECTION_GENERAL) vbuf_append(out, "\n>");
}

int http_exec_admin_config(http_request_t *req, int wanted_response_type) {
    req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    http_exec_admin_config_t a{};
    a.req = req;
    // -1 means that no section has been written yet, so the first one closes no earlier type and
    // an empty configuration closes none at the end.
    a.lasttype = -1;
    // The XML form has no layout of its own: it gets the configuration text.
    a.wanted_response_type = wanted_response_type == HTTP_CONTENTTYPE_JSON ? HTTP_CONTENTTYPE_JSON
                                                                           : HTTP_CONTENTTYPE_NONE;
    vbuf_t *out = &req->statustext;
    if (a.wanted_response_type == HTTP_CONTENTTYPE_JSON) vbuf_append(out, "{\"config\": {\n");
    dynconf3_foreach_section_type(http_exec_admin_config_section, &a);
    if (a.wanted_response_type == HTTP_CONTENTTYPE_JSON) {
        // The callback closes a type only when the next one begins, so the last type is still open
        // here. The next call closes "config" and leaves ",\n" behind, which is then cut off
        // before the final brace.
        if (a.lasttype >= 0) json_close(out, " ");
        json_close(out, "");
        out->len -= 2;  // the outer object ends the text
        vbuf_append(out, "}\n");
    }
    return HTTP_STATUS_200_OK;
}

int http_exec_admin_connectors(http_request_t *req) {
    req->response_contenttype = HTTP_CONTENTTYPE_JSON;
    // The list is read in one step (the login may have waited on a user store past a
    // refresh's pause), the answer made from what it gave after it.
    std::vector<connector_t *> list;
    {
        connector_own_step_t step;
        connector_foreach_live(
            [](connector_t *c, void *arg) {
                static_cast<std::vector<connector_t *> *>(arg)->push_back(c);
            },
            &list, 1);
    }
    vbuf_t *out = &req->statustext;
    // Both clocks are read once before the loop, so that all connectors are measured at the same
    // moment.
    time_t now = xgettime(nullptr, nullptr);
    time_t mono = get_timing_secs(nullptr);  // the clock of the throughput counters
    json_object o(out);
    o.open("list");
    array_open(out);
    for (connector_t *c : list) {
        array_element(out);
        json_object e(out);
        e.str("name", c->name);
        e.str("type", c->type == CONNECTOR_TYPE_INCOMING ? "INCOMING" : "OUTGOING");
        e.str("protocol", connector_getprotocolstr(c->protocol));
        e.num("instances", c->instances);
        int inuse = 0, used = 0;
        connector_instances_inuse(c, &inuse, &used);
        e.num("inuse", inuse);
        e.num("used", used);
        e.num("state", connector_getstate(c));
        e.num("queuesize", connector_queuesize(c, now, 1));
        // A negative limit is left out of the object rather than shown as a number.
        if (c->maxqueuesize >= 0) e.num("max_queuesize", c->maxqueuesize);
        if (c->maxqueuesize_soft >= 0) e.num("max_queuesize_soft", c->maxqueuesize_soft);
        const int durations[3] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
        const char *names[3] = {"qstats1", "qstats5", "qstats15"};
        for (int d = 0; d < 3; d++) {
            // The averages go out as strings with two decimals, "0.00" for a connector without
            // counters.
            char avg[32];
            snprintf(avg, sizeof avg, "%.2f",
                     c->qstats ? qstats_calc_average(c->qstats, durations[d], mono) : 0.0);
            e.str(names[d], avg);
        }
        e.open("children");
        append_children(out, c);
        e.close();
        array_element_end(out);
    }
    array_close(out);
    o.close();
    return HTTP_STATUS_200_OK;
}

// The context that the queue walk hands to its callback through the void pointer. It lives on the
// stack of http_exec_admin_queue, so the callback must not keep it.
struct queue_walk_t {
    vbuf_t *out;
};

void http_exec_admin_queue_append_qe(QE *qe, void *arg) {
    auto *w = static_cast<queue_walk_t *>(arg);
    vbuf_t *out = w->out;
    array_element(out);
    json_object o(out);
    o.str("id", qe_id_s(qe));
    o.num("msgtype", qe_option_getint(qe, QRP_KEY_MSGTYPE, 1));
    // A start time is shown only when the entry has one; the default of 0 would otherwise appear
    // as a date in 1970.
    if (qe_option_present(qe, QRP_KEY_STARTSECS))
        o.str("starttime",
              localtime_text((time_t)qe_option_getint64(qe, QRP_KEY_STARTSECS, 0)).c_str());
    const struct {
        int key;
        const char *name;
    } texts[] = {{QRP_KEY_USERNAME, "username"},
                 {QRP_KEY_XUSERNAME, "xusername"},
                 {QRP_KEY_SOURCEADDR, "sourceaddr"},
                 {QRP_KEY_DESTADDR, "destaddr"}};
    for (const auto &t : texts) {
        int len = 0;
        const char *v = qe_option_get2(qe, t.key, &len);
        // An option the entry does not have is left out, not shown as an empty string.
        if (!v) continue;
        // The member is written by hand and not through str(), because the option comes with a
        // length and str() would stop at the first zero byte.
        o.sep();
        vbuf_appendbyte(out, '"');
        vbuf_append(out, t.name);
        vbuf_append(out, "\": \"");
        http_admin_json_escape(out, v, len);
        vbuf_appendbyte(out, '"');
    }
    o.close();
    array_element_end(out);
}

int http_exec_admin_queue(http_request_t *req, const char *rest) {
    if (!rest || rest[0] != '/') return HTTP_STATUS_404_NOTFOUND;
    connector_t *c = named_connector(rest + 1);
    if (!c) return HTTP_STATUS_404_NOTFOUND;
    std::string user;
    if (!(permission(req) & ACCESS_PERM_ANYQUEUE)) {
        vbuf_t now;
        vbuf_init0(&now);
        connector_get_username(req->cc, &now);
        user = vbuf_tostring(&now);
        vbuf_freeptr(&now);
    }
    vbuf_t *out = &req->statustext;
    json_object o(out);
    o.num("state", connector_getstate(c));
    o.open("queue");
    array_open(out);
    queue_walk_t w{out};
    // The callback writes the array elements while the walk runs, and the count is known only when
    // it returns; "queuesize" therefore follows the array.
    int n = connectorqueue_collect(req->ct, c->name, user.empty() ? nullptr : user.c_str(), 10,
                                   http_exec_admin_queue_append_qe, &w);
    array_close(out);
    o.num("queuesize", n);
    o.close();
    return HTTP_STATUS_200_OK;
}

int http_exec_admin_connector(http_request_t *req, const char *rest) {
    // "/name/operation" or "/name/operation/target"
    std::string path = rest ? rest : "";
    std::vector<std::string> seg;
    if (path.empty() || path[0] != '/') return HTTP_STATUS_404_NOTFOUND;
    size_t start = 1;
    // The "<=" makes a trailing slash count as a further, empty segment: "/a/hold/" gives "a",
    // "hold" and "", which the check for empty segments answers with 404. "/a/moveall/b" gives
    // three usable segments.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        seg.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (seg.size() < 2 || seg.size() > 3) return HTTP_STATUS_404_NOTFOUND;
    for (const std::string &s : seg)
        if (s.empty()) return HTTP_STATUS_404_NOTFOUND;
    connector_t *c = named_connector(seg[0]);
    if (!c) return HTTP_STATUS_404_NOTFOUND;
    connector_t *target = nullptr;
    // A third segment is looked up whatever the operation is, so an unknown target gives 404 even
    // where the operation does not use it.
    if (seg.size() == 3 && !(target = named_connector(seg[2]))) return HTTP_STATUS_404_NOTFOUND;
    const std::string &op = seg[1];
    static const struct {
        const char *name;
        int perm;
    } ops[] = {{"hold", ACCESS_PERM_HOLD},          {"unhold", ACCESS_PERM_HOLD},
               {"release", ACCESS_PERM_FORCECLOSE}, {"forceclose", ACCESS_PERM_FORCECLOSE},
               {"bounce", ACCESS_PERM_FORCECLOSE},  {"clear", ACCESS_PERM_DELETE},
               {"moveall", ACCESS_PERM_MOVE}};
    // -1 marks an operation that is not in the table; it must be caught before the permission
    // test, where all its bits set would match any permission.
    int perm = -1;
    for (const auto &o : ops)
        if (op == o.name) perm = o.perm;
    vbuf_t *out = &req->statustext;
    if (perm < 0) return refuse(req, HTTP_STATUS_404_NOTFOUND, "Unknown operation " + op);
    if (!(permission(req) & perm)) return refuse_permission(req, op.c_str(), perm);
    // A link or an image that a logged-in browser fetches must not change anything.
    if (req->nmethod != HTTP_METHOD_POST) return HTTP_STATUS_405_METHODNOTALLOWED;
    if (int refused = change_refused(req)) return refused;
    // Written before the operation starts, while the arguments are known to name existing
    // connectors.
    log_change(req, op + " on connector " + c->name + (target ? " to " + seg[2] : ""));
    if (op == "hold" || op == "unhold") {
        connector_hold(req->cc, c, op == "hold");
    } else if (op == "release" || op == "forceclose" || op == "bounce") {
        // The three names differ only in the mode passed on: release is 0, forceclose 1 and bounce
        // 2.
        connector_force_close(c, op == "release" ? 0 : op == "forceclose" ? 1 : 2, -1, nullptr);
    } else if (op == "clear") {
        connector_deletemessages(c, nullptr, 1);
    } else {
        // The table has let only its own names through, so what remains here is moveall. A name
        // added to the table needs a branch of its own above, or it would move the connector's
        // messages.
        connector_movemessages(req->cc, c, target, nullptr);
    }
    // A successful operation has nothing to report, but the reply still has to be valid JSON.
    vbuf_append(out, "{}");
    return HTTP_STATUS_200_OK;
}

void http_exec_admin_satpools_append_pool(satpool_t *pool, void *arg) {
    vbuf_t *out = static_cast<vbuf_t *>(arg);
    array_element(out);
    json_object o(out);
    o.str("name", vbuf_tostring(&pool->name));
    o.close();
    array_element_end(out);
}

int http_exec_admin_satpools(http_request_t *req) {
    vbuf_t *out = &req->statustext;
    json_object o(out);
    o.open("list");
    array_open(out);
    sat_for_all_pools(http_exec_admin_satpools_append_pool, out);
    array_close(out);
    o.close();
    return HTTP_STATUS_200_OK;
}

void http_exec_admin(http_request_t *req, const char *rest, int wanted_response_type) {
    if (!req || !req->cc) return;
    // The administrator logs in with Basic credentials (curl -u) on any HTTP connector of the
    // users file, not only on one with XAUTH: the pages take no USERNAME and PASSWORD fields,
    // and a connector without XAUTH had no way in but a /bin/send that sent a message.
    zot_free(req->username);
    // http_authorize receives the address of this pointer. Clearing it after the free keeps a
    // failed login from leaving a dangling pointer that request_user or the request's cleanup
    // would touch.
    req->username = nullptr;
    int rc = http_authorize(req->cc, req, req->authusername, req->authpassword, nullptr,
                            &req->username, nullptr);
    if (rc != 0) {
        req->response_contenttype = HTTP_CONTENTTYPE_TEXT;
        http_request_set_response(req, nullptr, rc, "Login failed", nullptr, nullptr);
        // Set after the response text has been made, so that 401 stands whatever the call above
        // stored as status.
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    std::string path = rest ? rest : "";
    // The query is cut off first, so "/connector/a/hold?x=1" gives the head "connector" and the
    // tail "/a/hold". The tail keeps its leading slash, which the queue and connector handlers
    // require.
    size_t q = path.find('?');
    if (q != std::string::npos) path.resize(q);
    if (path.size() < 2 || path[0] != '/') {
        req->status = HTTP_STATUS_404_NOTFOUND;
        return;
    }
    size_t slash = path.find('/', 1);
    std::string head = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string tail = slash == std::string::npos ? "" : path.substr(slash);
    req->status = HTTP_STATUS_200_OK;
    // The default for the pages; a handler with a fixed type of its own replaces it, so this must
    // come before the dispatch.
    req->response_contenttype = http_contenttype_t(wanted_response_type);
    int status;
    if (head == "info")
        status = http_exec_admin_info(req, tail.c_str());
    else if (head == "config" && tail.empty() && wanted_response_type != HTTP_CONTENTTYPE_XML)
        status = http_exec_admin_config(req, wanted_response_type);
    else if (head == "connectors" && tail.empty())
        status = http_exec_admin_connectors(req);
    else if (head == "queue")
        status = http_exec_admin_queue(req, tail.c_str());
    else if (head == "connector")
        status = http_exec_admin_connector(req, tail.c_str());
    else if (head == "satpools" && tail.empty())
        status = http_exec_admin_satpools(req);
    else
        status = HTTP_STATUS_404_NOTFOUND;
    req->status = status;
    if (status != HTTP_STATUS_200_OK) {
        // A refusal carries its reason or no body at all (the handlers refuse before they
        // write): a bodiless one no Content-Type either.
        if (req->statustext.len == 0) req->response_contenttype = HTTP_CONTENTTYPE_NONE;
        if (status == HTTP_STATUS_405_METHODNOTALLOWED) {
            // The old reason text is owned by the request and is freed before a copy takes its
            // place.
            zot_free(req->statusline);
            req->statusline = xstrdup("Method Not Allowed");
            // HTTP requires a 405 to list the accepted methods in Allow. The field is appended
            // with its own line end, so further fields can follow it.
            vbuf_append(&req->request_headers, "Allow: POST\r\n");
        }
    }
}

}  // extern "C"
