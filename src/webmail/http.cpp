// The server half of the HTTP message layer: one request read from an accepted connection
// (request line, header fields, body) and its reply written in one header write and one body
// write. What a peer may make us hold is bounded (http_limits_t): beyond it the peer gets
// 400 or 413 and the connection is closed.
#include "webmail/http.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/rfc822.h"
#include "webmail/cookie.h"

namespace {

http_limits_t g_limits = {HTTP_MAXHEADERLINE_DEFAULT, HTTP_MAXHEADERS_DEFAULT, HTTP_MAXBODY_DEFAULT,
                          HTTP_JAR_MAXCOOKIES_DEFAULT, HTTP_JAR_MAXBYTES_DEFAULT};

constexpr int kRequestLineMax = 4094;
constexpr const char *kServerName = "Kuvana 8.0.12";

void setstr(char **slot, const char *value) {
    zot_free(*slot);
    *slot = value ? xstrdup(value) : nullptr;
}

bool is_blank(int c) {
    return c == ' ' || c == '\t';
}

time_t mono_secs() {
    struct timespec ts;
    util_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

enum header_id_t {
    HDR_OTHER,
    HDR_HOST,
    HDR_TRANSFER_ENCODING,
    HDR_CONTENT_TYPE,
    HDR_CONTENT_LENGTH,
    HDR_CONNECTION,
    HDR_AUTHORIZATION,
    HDR_SOAPACTION,
    HDR_COOKIE,
    HDR_X_FORWARDED_FOR,
    HDR_X_FORWARDED_SOURCEPORT
};

// The fields a request's reading interprets, told apart by length first: most fields of a
// request are none of them.
header_id_t header_id(const char *k, int len) {
    static const struct {
        const char *name;
        int len;
        header_id_t id;
    } kFields[] = {
        {"Host", 4, HDR_HOST},
        {"Transfer-Encoding", 17, HDR_TRANSFER_ENCODING},
        {"Content-Type", 12, HDR_CONTENT_TYPE},
        {"Content-Length", 14, HDR_CONTENT_LENGTH},
        {"Connection", 10, HDR_CONNECTION},
        {"Authorization", 13, HDR_AUTHORIZATION},
        {"SOAPAction", 10, HDR_SOAPACTION},
        {"Cookie", 6, HDR_COOKIE},
        {"X-Forwarded-For", 15, HDR_X_FORWARDED_FOR},
        {"X-Forwarded-SourcePort", 22, HDR_X_FORWARDED_SOURCEPORT},
    };
    for (const auto &f : kFields)
        if (f.len == len && strcasecmp(f.name, k) == 0) return f.id;
    return HDR_OTHER;
}

void reply_close(http_request_t *req, int status, const char *html) {
    req->forceclose = 1;
    req->status = status;
    req->response_contenttype = HTTP_CONTENTTYPE_HTML;
    vbuf_init(&req->statustext);
    vbuf_append(&req->statustext, html);
    http_send_response(req);
}

void refuse_oversize(http_request_t *req, const char *what) {
    CLOG(req->cc, XLOG_INFO, "%s: %s %s beyond the limit from %s, closing\n", __func__,
         ccname(req->cc), what, req->cc && req->cc->remoteip ? req->cc->remoteip : "");
    // What was read of the body is of no use: its room goes back at once (a large one was
    // read into pages of its own, given back to the system when it was dropped).
    vbuf_freeptr(&req->data);
    reply_close(req, HTTP_STATUS_413_PAYLOADTOOLARGE,
                "<html><body>Request entity too large.</body></html>\r\n");
}

// What a request's Transfer-Encoding fields, read as one list of codings, make of its body.
// Names are compared without regard to case, parameters and empty elements are skipped.
// Only chunked is known, and only once and last: any other coding would leave the body's end
// unknown, so its request is answered 501 and the connection closed, as is one whose list is
// malformed (400). Beside a Content-Length the chunks end the body, and the connection is
// closed after the answer: a reader on the way that took the length would see the rest of the
// body as a request of its own.
int take_transfer_codings(http_request_t *req, const std::string &list, bool with_length) {
    connectorchild_t *cc = req->cc;
    const char *ip = cc && cc->remoteip ? cc->remoteip : "";
    int chunked = 0, names = 0;
    bool known = true;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        size_t b = at, e = std::min(list.find(';', at), comma);
        while (b < e && is_blank(list[b])) b++;
        while (e > b && is_blank(list[e - 1])) e--;
        if (e > b) {
            names++;
            if (e - b == 7 && strncasecmp(list.data() + b, "chunked", 7) == 0)
                chunked++;
            else
                known = false;
        }
        at = comma + 1;
    }
    if (!known) {
        CLOG(cc, XLOG_INFO, "%s: %s transfer coding not implemented from %s, closing\n", __func__,
             ccname(cc), ip);
        setstr(&req->statusline, "Not implemented");
        reply_close(req, HTTP_STATUS_501_NOTIMPLEMENTED,
                    "<html><body>Transfer coding not implemented.</body></html>\r\n");
        return -1;
    }
    if (names == 0 || chunked > 1) {
        CLOG(cc, XLOG_INFO, "%s: %s malformed Transfer-Encoding from %s, closing\n", __func__,
             ccname(cc), ip);
        req->forceclose = 1;
        http_err_badrequest(req, "Malformed Transfer-Encoding.");
        return -1;
    }
    req->transferencoding = HTTP_ENCODING_CHUNKED;
    if (with_length) {
        CLOG(cc, XLOG_INFO,
             "%s: %s Transfer-Encoding beside Content-Length from %s: read by its chunks, "
             "closing after the answer\n",
             __func__, ccname(cc), ip);
        req->forceclose = 1;
    }
    return 0;
}

// Why the daemon ends a session whose request body stopped coming.
const char kBodyLate[] = "closed by kuvd: the request body did not arrive in time";

// Appends n bytes to a request body that may hold up to limit bytes. A buffer grows by half
// its size at a time, which near the limit would reserve up to half as much again: the step
// that would go beyond the limit's room takes exactly that room instead, in place where the
// allocator can (a large block is remapped rather than copied).
void body_append(vbuf_t *data, const char *p, int n, int limit) {
    uint64_t need = uint64_t(data->len) + uint64_t(n) + 1, room = uint64_t(limit) + 1;
    if (need > data->size && need <= room && uint64_t(data->size) * 3 / 2 + 64 > room) {
        // The buffer rounds each growth up to its chunk: the room holds that much more, or
        // the next append would grow it by half again.
        size_t block = size_t(room) + data->chunksize + 64;
        int len = vbuf_length(data);
        char *text = vbuf_steal(data);
        char *grown = text ? static_cast<char *>(xrealloc(text, size_t(len) + 1, block)) : nullptr;
        if (grown) {
            vbuf_replaceptr(data, grown, len);
        } else if (text) {
            vbuf_replaceptr(data, text, len);
        }
    }
    vbuf_append2(data, p, n);
}

// A request body whose length is known only at its end (by chunks, or to the close), read up
// to a limit. It starts in the request's buffer; one that grows beyond kMappedFrom bytes goes
// on in pages mapped for it alone (room for the limit, filled as it comes), so that a body refused
// at the limit goes back to the system whole when it is dropped. From the allocator, a block of
// that size would stay with the thread that read it: once a large block has been freed the
// allocator serves the next ones from the thread's arena, whose top it keeps (malloc_trim does not
// reach it), and each instance thread would hold a refused body's worth for as long as the daemon
// runs.
class body_sink_t {
   public:
    static constexpr size_t kMappedFrom = 64 * 1024;
    body_sink_t(vbuf_t *data, int limit) : data_(data), limit_(size_t(limit)) {}
    ~body_sink_t() { unmap(); }
    body_sink_t(const body_sink_t &) = delete;
    body_sink_t &operator=(const body_sink_t &) = delete;

    size_t length() const { return map_ ? len_ : size_t(vbuf_length(data_)); }
    // Appends n bytes; false when no room could be had for them.
    bool append(const char *p, size_t n) {
        if (!map_ && vbuf_length(data_) + n <= kMappedFrom) {
            body_append(data_, p, int(n), int(limit_));
            return true;
        }
        if (!reserve(length() + n)) return false;
        memcpy(map_ + len_, p, n);
        len_ += n;
        return true;
    }
    // The body, whole, into the request's buffer (its exact size).
    void finish() {
        if (!map_) return;
        char *block = static_cast<char *>(zot_malloc(len_ + 1));
        if (block) {
            memcpy(block, map_, len_);
            block[len_] = 0;
            vbuf_replaceptr(data_, block, int(len_));
        }
        unmap();
    }

   private:
    // The whole limit is mapped at once: pages count only once written, and the body never
    // moves while it grows.
    bool reserve(size_t need) {
        if (map_) return need <= mapped_;
        size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_t want = (limit_ + 1 + page - 1) / page * page;
        if (want < need) return false;
        void *m = mmap(nullptr, want, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        map_ = static_cast<char *>(m);
        mapped_ = want;
        // What the request's buffer held moves along; the buffer keeps nothing meanwhile.
        len_ = size_t(vbuf_length(data_));
        memcpy(map_, vbuf_tostring(data_), len_);
        vbuf_freeptr(data_);
        return true;
    }
    void unmap() {
        if (map_) munmap(map_, mapped_);
        map_ = nullptr;
        mapped_ = len_ = 0;
    }

    vbuf_t *data_;
    size_t limit_;
    char *map_ = nullptr;
    size_t mapped_ = 0, len_ = 0;
};

}  // namespace

extern "C" {
/* Reads a header block as rfc822_readheaders does (lines until one shorter than two
 * characters, folded lines appended with their white space, each field split at its first
 * colon), within the limits. 0 with the fields (or none), -1 when reading failed (no fields
 * kept), -3 when a line or the field count went beyond the limits. Values are not logged:
 * they may carry credentials. */
int http_read_header_block_fb(KUVSocket *fb, deadline_t *deadline, pbuf_t **out) {
    *out = nullptr;
    int maxline = g_limits.maxheaderline;
    // Room for the longest line allowed, left unfilled: clearing it would cost more than
    // reading most header blocks.
    std::unique_ptr<char[]> line(new char[static_cast<size_t>(maxline) + 2]);
    std::string field;
    bool have = false;
    int fields = 0;
    pbuf_t *list = nullptr;
    auto complete = [&]() {
        auto *f = static_cast<rfc822_headerfield_t *>(zot_calloc(1, sizeof(rfc822_headerfield_t)));
        vbuf_init0(&f->key);
        vbuf_init0(&f->value);
        size_t colon = field.find(':');
        if (colon == std::string::npos) {
            vbuf_append2(&f->key, field.data(), static_cast<int>(field.size()));
        } else {
            vbuf_append2(&f->key, field.data(), static_cast<int>(colon));
            size_t v = colon + 1;
            while (v < field.size() && is_blank(field[v])) v++;
            vbuf_append2(&f->value, field.data() + v, static_cast<int>(field.size() - v));
        }
        if (!list) list = pbuf_create(8, 8, rfc822_headerfield_free_obj);
        pbuf_append(list, f);
    };
    for (;;) {
        int r = nread_linet(fb, line.get(), maxline + 1, deadline);
        if (r < 0) {
            pbuf_free(list);
            return -1;
        }
        if (r > maxline) {
            pbuf_free(list);
            return -3;
        }
        if (r < 2) break;
        if (have && is_blank(line[0])) {
            if (field.size() + static_cast<size_t>(r) > static_cast<size_t>(maxline)) {
                pbuf_free(list);
                return -3;
            }
            field.append(line.get(), static_cast<size_t>(r));
            continue;
        }
        if (have) complete();
        if (++fields > g_limits.maxheaders) {
            pbuf_free(list);
            return -3;
        }
        field.assign(line.get(), static_cast<size_t>(r));
        have = true;
    }
    if (have) complete();
    *out = list;
    return 0;
}

int http_read_header_block(FaxData *FD, deadline_t *deadline, pbuf_t **out) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    if (!ref.get()) {
        *out = nullptr;
        return -1;
    }
    return http_read_header_block_fb(ref.get(), deadline, out);
}

void http_limits_get(http_limits_t *limits) {
    if (limits) *limits = g_limits;
}

void http_limits_set(const http_limits_t *l) {
    if (!l) return;
    g_limits.maxheaderline = l->maxheaderline > 0 ? l->maxheaderline : HTTP_MAXHEADERLINE_DEFAULT;
    g_limits.maxheaders = l->maxheaders > 0 ? l->maxheaders : HTTP_MAXHEADERS_DEFAULT;
    g_limits.maxbody = l->maxbody > 0 ? l->maxbody : HTTP_MAXBODY_DEFAULT;
    g_limits.jar_maxcookies =
        l->jar_maxcookies > 0 ? l->jar_maxcookies : HTTP_JAR_MAXCOOKIES_DEFAULT;
    g_limits.jar_maxbytes = l->jar_maxbytes > 0 ? l->jar_maxbytes : HTTP_JAR_MAXBYTES_DEFAULT;
}

/* ---- objects ---- */

http_request_t *http_request_create(void) {
    auto *req = static_cast<http_request_t *>(zot_calloc(1, sizeof(http_request_t)));
    req->charset = -1;
    req->protocol = 11;
    req->request_contenttype = HTTP_CONTENTTYPE_NONE;
    vbuf_init3(&req->data, 1024, 1024);
    vbuf_init3(&req->request_headers, 256, 256);
    vbuf_init0(&req->auth);
    vbuf_init0(&req->host);
    vbuf_init0(&req->statustext);
    vbuf_init0(&req->url);
    return req;
}

void http_request_free(http_request_t *req) {
    if (!req) return;
    zot_free(req->sep);
    zot_free(req->referer);
    zot_free(req->authpassword);
    zot_free(req->authusername);
    zot_free(req->method);
    zot_free(req->remote_host);
    zot_free(req->remote_port);
    zot_free(req->soapaction);
    zot_free(req->statusline);
    zot_free(req->username);
    pbuf_free(req->headers);
    pbuf_free(req->response_parts);
    vbuf_freeptr(&req->auth);
    vbuf_freeptr(&req->data);
    vbuf_freeptr(&req->request_headers);
    vbuf_freeptr(&req->host);
    vbuf_freeptr(&req->statustext);
    vbuf_freeptr(&req->url);
    cookiejar_free(req->jar);
    zot_free(req);
}

void http_request_free_ptr(http_request_t **req) {
    if (!req) return;
    http_request_free(*req);
    *req = nullptr;
}

http_response_t *http_response_create(void) {
    auto *res = static_cast<http_response_t *>(zot_calloc(1, sizeof(http_response_t)));
    res->protocol = 10;
    res->status = -1;
    vbuf_init0(&res->data);
    vbuf_t *bufs[] = {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc};
    for (vbuf_t *b : bufs) vbuf_init0(b);
    return res;
}

void http_response_destroy(http_response_t *res) {
    if (!res) return;
    vbuf_freeptr(&res->data);
    pbuf_free(res->headers);
    vbuf_t *bufs[] = {&res->id, &res->hlrstatus, &res->imsi, &res->mcc, &res->mnc, &res->msc};
    for (vbuf_t *b : bufs) vbuf_freeptr(b);
    zot_free(res);
}

void http_response_destroy_ptr(http_response_t **res) {
    if (!res) return;
    http_response_destroy(*res);
    *res = nullptr;
}

http_response_part_t *http_response_part_create(void) {
    auto *p = static_cast<http_response_part_t *>(zot_calloc(1, sizeof(http_response_part_t)));
    vbuf_init0(&p->id);
    vbuf_init0(&p->text);
    return p;
}

void http_response_part_free(void *obj) {
    auto *p = static_cast<http_response_part_t *>(obj);
    if (!p) return;
    vbuf_freeptr(&p->id);
    vbuf_freeptr(&p->text);
    zot_free(p);
}

/* ---- reading a request ---- */

http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout) {
    if (timeout) *timeout = 0;
    if (!cc || !cc->FD) return nullptr;
    int idle = cc->connector ? cc->connector->idletimeout : 30;
    time_t start = mono_secs();
    char line[kRequestLineMax + 1];
    deadline_t d;
    deadline_init(10, &d);
    int r = fd_read_line(cc->FD, line, kRequestLineMax, &d);
    if (r < 0) {
        // A quiet second on a connection whose idle time has not run out: the serving loop
        // looks at the instance and reads again. Otherwise the connection is done.
        bool quiet = r == -1 && mono_secs() - start < idle;
        if (r != -1 || quiet) {
            CLOG(cc, XLOG_DEBUG, "%s: %s read line failed with status %d\n", __func__, ccname(cc),
                 r);
        }
        if (quiet && timeout) *timeout = 1;
        return nullptr;
    }
    if (r == 0) {
        CLOG(cc, XLOG_DEBUG, "%s: %s read line timed out\n", __func__, ccname(cc));
        return nullptr;
    }
    line[r < kRequestLineMax ? r : kRequestLineMax] = 0;
    cc_login_seen(cc);  // a request: LOGINTIMEOUT is for connections that say nothing
    http_request_t *req = http_request_create();
    req->cc = cc;
    std::string words[3];
    const char *p = line;
    for (auto &w : words) {
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        const char *s = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
        w.assign(s, static_cast<size_t>(p - s));
    }
    for (auto &ch : words[2]) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    req->protocol = words[2].rfind("HTTP/1.1", 0) == 0 ? 11 : 10;

    const std::string &target = words[1];
    size_t scheme = target.find("://");
    if (!target.empty() && target[0] != '/' && scheme != std::string::npos) {
        url_t *u = url_create(target.c_str());
        if (u) {
            size_t slash = target.find('/', scheme + 3);
            vbuf_append(&req->url, slash == std::string::npos ? "/" : target.c_str() + slash);
            url_free(u);
        } else {
            vbuf_append(&req->url, target.c_str());
        }
    } else {
        vbuf_append(&req->url, target.c_str());
    }

    const std::string &m = words[0];
    if (m == "GET")
        req->nmethod = HTTP_METHOD_GET;
    else if (m == "POST")
        req->nmethod = HTTP_METHOD_POST;
    else if (m == "HEAD")
        req->nmethod = HTTP_METHOD_HEAD;
    else
        req->method = xstrdup(m.c_str());
    return req;
}

void http_parse_http_header_content_type(http_request_t *req, const char *value) {
    if (!req || !value) return;
    const char *p = value;
    const char *t = p;
    while (*p && *p != ';' && !isspace(static_cast<unsigned char>(*p))) p++;
    std::string type(t, static_cast<size_t>(p - t));
    if (strcasecmp(type.c_str(), "application/json") == 0) {
        req->request_contenttype = HTTP_CONTENTTYPE_JSON;
        req->charset = CHARCODE_UTF8;
    } else if (strcasecmp(type.c_str(), "application/vnd.wap.mms-message") == 0) {
        req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    } else {
        CLOG(req->cc, XLOG_DEBUG, "%s: %s Ignored Content-type `%s'\n", __func__, ccname(req->cc),
             type.c_str());
        return;
    }
    for (;;) {
        while (*p && (*p == ';' || isspace(static_cast<unsigned char>(*p)))) p++;
        if (!*p) break;
        const char *n = p;
        while (*p && *p != '=' && *p != ';') p++;
        std::string name(n, static_cast<size_t>(p - n));
        if (*p != '=') continue;
        p++;
        const char *v = p;
        while (*p && *p != ';' && !isspace(static_cast<unsigned char>(*p))) p++;
        std::string val(v, static_cast<size_t>(p - v));
        if (strcasecmp(name.c_str(), "charset") != 0) continue;
        int code = charcode_parse(val.c_str());
        if (code < 0) {
            CLOG(req->cc, XLOG_WARNING, "%s: %s unknown charset `%s', using UTF-8 instead\n",
                 __func__, ccname(req->cc), val.c_str());
            code = CHARCODE_UTF8;
        }
        req->charset = code;
    }
}

void http_parse_http_header_authorization(http_request_t *req, const char *value) {
    if (!req || !value) return;
    connectorchild_t *cc = req->cc;
    const char *blank = strchr(value, ' ');
    if (!blank) {
        // A value without a scheme may be a bare credential: its text stays out of the log.
        CLOG(cc, XLOG_WARNING, "%s: %s Unknown authentication %s\n", __func__, ccname(cc), "***");
        return;
    }
    std::string scheme(value, static_cast<size_t>(blank - value));
    if (strcasecmp(scheme.c_str(), "basic") != 0) {
        CLOG(cc, XLOG_WARNING, "%s: Unknown authentication method `%s' on connector %s\n", __func__,
             scheme.c_str(), cc && cc->connector ? cc->connector->name : "");
        return;
    }
    vbuf_t dec;
    vbuf_init0(&dec);
    xsfrom64(blank + 1, &dec);
    const char *d = vbuf_tostring(&dec);
    const char *colon = static_cast<const char *>(memchr(d, ':', vbuf_length(&dec)));
    if (!colon) {
        // Neither the encoded nor the decoded text: either may be a password.
        CLOG(cc, XLOG_WARNING, "%s: %s Badly formatted authentication\n", __func__, ccname(cc));
    } else {
        zot_free(req->authusername);
        zot_free(req->authpassword);
        req->authusername = copypart(d, static_cast<int>(colon - d));
        req->authpassword = xstrdup(colon + 1);
    }
    vbuf_freeptr(&dec);
}

int http_read_headers(http_request_t *req, deadline_t *deadline) {
    if (!req) return -1;
    connectorchild_t *cc = req->cc;
    if (req->protocol > 0) {
        pbuf_t *fields = nullptr;
        int rc = http_read_header_block(cc ? cc->FD : nullptr, deadline, &fields);
        if (rc == -3) {
            CLOG(cc, XLOG_INFO,
                 "%s: %s request header beyond the limits (%d bytes a line, %d fields) from %s, "
                 "closing\n",
                 __func__, ccname(cc), g_limits.maxheaderline, g_limits.maxheaders,
                 cc && cc->remoteip ? cc->remoteip : "");
            req->forceclose = 1;
            http_err_badrequest(req, "Request header too large.");
            return -1;
        }
        pbuf_free(req->headers);
        req->headers = fields;
    }
    int lengths = 0, te_fields = 0;
    long length = 0;
    std::string codings;
    for (int i = 0; i < pbuf_size(req->headers); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(req->headers, i));
        const char *k = vbuf_tostring(&f->key);
        const char *v = vbuf_tostring(&f->value);
        switch (header_id(k, vbuf_length(&f->key))) {
            case HDR_HOST:
                vbuf_init(&req->host);
                vbuf_appendbuf(&req->host, &f->value);
                break;
            case HDR_TRANSFER_ENCODING:
                // Several fields are one list, in their order.
                codings.push_back(',');
                codings.append(v, size_t(vbuf_length(&f->value)));
                te_fields++;
                break;
            case HDR_CONTENT_TYPE:
                http_parse_http_header_content_type(req, v);
                break;
            case HDR_CONTENT_LENGTH: {
                // Two lengths that differ leave the body's end to whichever one a reader takes:
                // a proxy on the way may take the other and see a second request in the body.
                long n = strtol(v, nullptr, 10);
                if (lengths++ > 0 && n != length) {
                    CLOG(cc, XLOG_INFO,
                         "%s: %s Content-Length fields that differ from %s, closing\n", __func__,
                         ccname(cc), cc && cc->remoteip ? cc->remoteip : "");
                    req->forceclose = 1;
                    http_err_badrequest(req, "Conflicting Content-Length fields.");
                    return -1;
                }
                length = n;
                if (req->nmethod != HTTP_METHOD_GET)
                    req->contentlength = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
                break;
            }
            case HDR_CONNECTION:
                if (strcmp(v, "close") == 0) req->forceclose = 1;
                break;
            case HDR_AUTHORIZATION:
                http_parse_http_header_authorization(req, v);
                break;
            case HDR_SOAPACTION:
                setstr(&req->soapaction, v);
                break;
            case HDR_COOKIE: {
                if (!req->jar) req->jar = cookiejar_create();
                const char *host = cc && cc->connector ? cc->connector->urlhost : nullptr;
                cookieparse(req->jar, v, host ? host : "", vbuf_tostring(&req->url));
                break;
            }
            case HDR_X_FORWARDED_FOR:
                setstr(&req->remote_host, v);
                break;
            case HDR_X_FORWARDED_SOURCEPORT:
                setstr(&req->remote_port, v);
                break;
            default:
                CLOG(cc, XLOG_DEBUG2, "%s: %s ignoring key '%s'\n", __func__, ccname(cc), k);
                break;
        }
    }
    if (req->nmethod == HTTP_METHOD_UNKNOWN) {
        http_err_notimplemented(req);
        return -1;
    }
    if (vbuf_tostring(&req->url)[0] != '/') {
        http_err_badrequest(req, "Invalid URI.");
        return -1;
    }
    if (req->protocol == 11 && vbuf_length(&req->host) == 0) {
        http_err_badrequest(req, "HTTP/1.1 without hostname.");
        return -1;
    }
    if (te_fields > 0) return take_transfer_codings(req, codings, lengths > 0);
    return 0;
}

/* Reads a chunked body into sink: 0 when complete, a negative read result when the peer
 * stopped, -3 beyond the body limit, -4 for a malformed chunk. */
static int read_chunked(FaxData *FD, body_sink_t *sink, deadline_t *deadline) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    int maxline = g_limits.maxheaderline;
    std::string line(static_cast<size_t>(maxline) + 2, '\0');
    for (;;) {
        int r = nread_linet(fb, line.data(), maxline + 1, deadline);
        if (r < 0) return r;
        if (r > maxline) return -4;
        line[static_cast<size_t>(r)] = 0;
        char *end = nullptr;
        const char *s = line.c_str();
        if (!isxdigit(static_cast<unsigned char>(*s))) return -4;
        unsigned long size = strtoul(s, &end, 16);
        if (*end && *end != ';' && !is_blank(*end)) return -4;
        if (size > static_cast<unsigned long>(g_limits.maxbody) ||
            sink->length() + size > static_cast<unsigned long>(g_limits.maxbody))
            return -3;
        if (size == 0) {
            // Trailer fields are read and dropped, within the same bounds as a header block.
            for (int n = 0;; n++) {
                r = nread_linet(fb, line.data(), maxline + 1, deadline);
                if (r < 0) return r;
                if (r > maxline || n > g_limits.maxheaders) return -4;
                if (r == 0) return 0;
            }
        }
        int left = static_cast<int>(size);
        char block[4096];
        while (left > 0) {
            int want =
                left < static_cast<int>(sizeof block) ? left : static_cast<int>(sizeof block);
            r = xbreadt(fb, block, want, deadline);
            if (r <= 0) return r < 0 ? r : -2;
            if (!sink->append(block, size_t(r))) return -3;
            left -= r;
        }
        r = nread_linet(fb, line.data(), maxline + 1, deadline);
        if (r < 0) return r;
        if (r != 0) return -4;
    }
}

int http_readbody(http_request_t *req, deadline_t *deadline, FaxData *FD) {
    if (!req) return 0;
    if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
        vbuf_init(&req->data);
        body_sink_t sink(&req->data, g_limits.maxbody);
        int r = read_chunked(FD, &sink, deadline);
        if (r == -3) {
            refuse_oversize(req, "chunked request body");
            return -1;
        }
        if (r == -4) {
            CLOG(req->cc, XLOG_INFO, "%s: %s malformed chunked request body from %s, closing\n",
                 __func__, ccname(req->cc), req->cc && req->cc->remoteip ? req->cc->remoteip : "");
            req->forceclose = 1;
            http_err_badrequest(req, "Malformed chunked body.");
            return -1;
        }
        sink.finish();
        // A peer that stopped halfway leaves the stream in no known state: the request is
        // handled with what came, and the connection closed after it.
        if (r < 0) req->forceclose = 1;
        if (r == -1) cc_note_end(req->cc, kBodyLate);
        req->contentlength = r < 0 && vbuf_length(&req->data) == 0 ? r : vbuf_length(&req->data);
        return 0;
    }
    if (req->contentlength == 0) return 0;
    if (req->contentlength > g_limits.maxbody) {
        refuse_oversize(req, "request body");
        return -1;
    }
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    vbuf_init(&req->data);
    bool to_close = req->contentlength < 0;
    int limit = to_close ? g_limits.maxbody : req->contentlength;
    int left = to_close ? g_limits.maxbody + 1 : req->contentlength;
    // A body read to the close may be refused at the limit: it is read as a chunked one is.
    body_sink_t sink(&req->data, limit);
    int last = 0;
    bool over = false;
    char block[4096];
    while (left > 0) {
        int want = left < static_cast<int>(sizeof block) ? left : static_cast<int>(sizeof block);
        last = xbreadt(fb, block, -want, deadline);
        if (last <= 0) break;
        // The byte beyond the limit that a body read to the close may bring is not kept.
        size_t got = to_close ? sink.length() : size_t(vbuf_length(&req->data));
        if (got + size_t(last) > size_t(limit)) {
            over = true;
            break;
        }
        if (!to_close) {
            body_append(&req->data, block, last, limit);
        } else if (!sink.append(block, size_t(last))) {
            over = true;
            break;
        }
        left -= last;
    }
    if (over) {
        refuse_oversize(req, "request body");
        return -1;
    }
    sink.finish();
    int got = vbuf_length(&req->data);
    // A body that stops short is handled as far as it came, but what follows on the
    // connection would be its rest read as a request: the connection is closed after the reply.
    if (!to_close && left > 0) {
        req->forceclose = 1;
        if (last == -1) cc_note_end(req->cc, kBodyLate);
    }
    req->contentlength = got == 0 && last < 0 ? last : got;
    return 0;
}

/* ---- writing a reply ---- */

void http_add_contenttype(vbuf_t *buf, int contenttype, int *encoding) {
    const char *line = "Content-Type: text/html\r\n";
    int chunkable = 1;
    switch (contenttype) {
        case HTTP_CONTENTTYPE_NONE:
            line = nullptr;
            break;
        case HTTP_CONTENTTYPE_HTML:
            break;
        case HTTP_CONTENTTYPE_TEXT:
            line = "Content-Type: text/plain\r\n";
            break;
        case HTTP_CONTENTTYPE_MM1:
        case HTTP_CONTENTTYPE_EAIF:
            line = "Content-Type: application/vnd.wap.multipart.mixed\r\n";
            chunkable = 0;
            break;
        case HTTP_CONTENTTYPE_MM1_DELIVERY:
        case HTTP_CONTENTTYPE_MM1_MESSAGE:
            line = "Content-Type: application/vnd.wap.mms-message\r\n";
            chunkable = 0;
            break;
        case HTTP_CONTENTTYPE_MM7:
            line = "Content-Type: text/xml\r\n";
            chunkable = 0;
            break;
        case HTTP_CONTENTTYPE_PAP:
            line = "Content-Type: application/xml\r\n";
            chunkable = 0;
            break;
        case HTTP_CONTENTTYPE_FORMURLENCODED:
            line = "Content-Type: application/x-www-form-urlencoded\r\n";
            break;
        case HTTP_CONTENTTYPE_SOAP:
        case HTTP_CONTENTTYPE_XML:
            line = "Content-Type: text/xml; charset=UTF-8\r\n";
            chunkable = 0;
            break;
        case HTTP_CONTENTTYPE_JSON:
            line = "Content-Type: application/json; charset=UTF-8\r\n";
            break;
        default:
            break;
    }
    if (line && buf) vbuf_append(buf, line);
    if (encoding) *encoding = chunkable;
}

void http_append_statusline(http_request_t *req, vbuf_t *buf) {
    int s = req->status;
    if (req->statusline) {
        vbuf_appendint0(buf, s, 3);
        vbuf_appendbyte(buf, ' ');
        // The reason text ends the status line: a line break in it would start a field.
        vbuf_append2(buf, req->statusline, static_cast<int>(strcspn(req->statusline, "\r\n")));
        return;
    }
    const char *text = nullptr;
    switch (s) {
        case 200:
            text = "200 OK";
            break;
        case 202:
            text = "202 Accepted";
            break;
        case 204:
            text = "204 No Content";
            break;
        case 400:
            text = "400 Bad request";
            break;
        case 401:
            text = "401 Unauthorized";
            break;
        case 402:
            text = "402 Payment required";
            break;
        case 403:
            text = "403 Forbidden";
            break;
        case 404:
            text = "404 Not found";
            break;
        case 413:
            text = "413 Request entity too large";
            break;
        case 501:
            text = "501 Method not implemented";
            break;
        default:
            break;
    }
    if (text) {
        vbuf_append(buf, text);
    } else {
        vbuf_appendint0(buf, s, 3);
        vbuf_append(buf, " Unknown");
    }
}

}  // extern "C"

namespace {

// A reply's status line and header fields, with the blank line that ends them.
void append_basic_header(http_request_t *req, vbuf_t *h) {
    vbuf_append(h, "HTTP/1.1 ");
    http_append_statusline(req, h);
    vbuf_append(h, "\r\n");
    const char *server = kServerName;
    if (req->status == HTTP_STATUS_401_UNAUTHORIZED) {
        vbuf_append(h, "WWW-Authenticate: ");
        if (req->wwwprompt) {
            vbuf_append(h, "Basic realm=\"");
            vbuf_append(h, server);
            vbuf_append(h, "\"\r\n");
        } else {
            vbuf_append(h, "X-ZOT-KUV\r\n");
        }
    }
    if (req->response_contenttype == HTTP_CONTENTTYPE_HTML ||
        req->response_contenttype == HTTP_CONTENTTYPE_TEXT) {
        vbuf_append(h, "Date: ");
        smtp_append_date(h, 1);
        vbuf_append(h, "\r\nServer: ");
        vbuf_append(h, server);
        vbuf_append(h, "\r\n");
    }
    int chunkable = 1;
    http_add_contenttype(h, req->response_contenttype, &chunkable);
    if (req->protocol == 10 || req->forceclose) {
        vbuf_append(h, "Connection: close\r\n");
    } else {
        req->willkeepalive = 1;
        req->transferencoding = chunkable ? HTTP_ENCODING_CHUNKED : HTTP_ENCODING_NONE;
    }
    cookie_appendformattedreply(req->jar, req, h);
    if (req->status != HTTP_STATUS_204_NOCONTENT) {
        if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
            vbuf_append(h, "Transfer-Encoding: chunked\r\n");
        } else {
            if (req->response_contenttype == HTTP_CONTENTTYPE_SOAP &&
                vbuf_length(&req->statustext) > 0) {
                vbuf_t utf8;
                vbuf_init0(&utf8);
                xstrcharset2(vbuf_tostring(&req->statustext), vbuf_length(&req->statustext),
                             CHARCODE_LATIN1, CHARCODE_UTF8, &utf8);
                vbuf_init(&req->statustext);
                vbuf_appendbuf(&req->statustext, &utf8);
                vbuf_freeptr(&utf8);
            }
            vbuf_append(h, "Content-Length: ");
            vbuf_appendint(h, vbuf_length(&req->statustext));
            vbuf_append(h, "\r\n");
        }
    }
    vbuf_appendbuf(h, &req->request_headers);
    vbuf_append(h, "\r\n");
}

}  // namespace

extern "C" {

int http_basic_header_fb(http_request_t *req, KUVSocket *fb) {
    if (!req || req->protocol == 0) return 0;
    vbuf_t h;
    vbuf_init3(&h, 1024, 1024);
    append_basic_header(req, &h);
    int r = xbwrite_vbuf(fb, &h);
    int want = vbuf_length(&h);
    vbuf_freeptr(&h);
    return r == want ? r : -1;
}

int http_send_response_fb(http_request_t *req, KUVSocket *fb) {
    if (!req) return -1;
    http_pdudump(req->cc, req, 0, 1);
    // Header and body leave in one write: on a kept connection a second write costs a
    // second round through the peer's network stack and often a second wake-up of its reader
    // for every request.
    vbuf_t out;
    vbuf_init3(&out, 1024, 1024);
    if (req->protocol != 0) append_basic_header(req, &out);
    if (req->status != HTTP_STATUS_204_NOCONTENT) {
        if (req->transferencoding == HTTP_ENCODING_CHUNKED) {
            int n = vbuf_length(&req->statustext);
            if (n > 0) {
                char hex[16];
                snprintf(hex, sizeof hex, "%x\r\n", n);
                vbuf_append(&out, hex);
                vbuf_appendbuf(&out, &req->statustext);
                vbuf_append(&out, "\r\n");
            }
            vbuf_append(&out, "0\r\n\r\n");
        } else {
            vbuf_appendbuf(&out, &req->statustext);
        }
    }
    int want = vbuf_length(&out);
    int r = want > 0 ? xbwrite_vbuf(fb, &out) : 0;
    vbuf_freeptr(&out);
    return r == want ? r : -1;
}

int http_send_response(http_request_t *req) {
    if (!req) return -1;
    kuvsocket_ref_t ref(fd_fb_get(req->cc ? req->cc->FD : nullptr));
    if (!ref.get()) return -1;
    return http_send_response_fb(req, ref.get());
}

int http_err_badrequest(http_request_t *req, const char *message) {
    if (!req) return -1;
    req->status = HTTP_STATUS_400_BADREQUEST;
    vbuf_append(&req->statustext, "<html><body>Bad request.<br>");
    vbuf_append(&req->statustext, message ? message : "");
    vbuf_append(&req->statustext, "</body></html>\r\n");
    return http_send_response(req);
}

int http_err_notimplemented(http_request_t *req) {
    if (!req) return -1;
    req->status = HTTP_STATUS_501_NOTIMPLEMENTED;
    vbuf_append(&req->statustext, "<html><body>Method ");
    vbuf_append(&req->statustext, req->method ? req->method : "");
    vbuf_append(&req->statustext, " not implemented.</body></html>\r\n");
    return http_send_response(req);
}

}  // extern "C"
