// The client half of the HTTP message layer: one request written in one piece, one response
// read within a deadline (body by length, by chunks or up to the close). A response beyond
// the limits (status or header line, field count, body or chunk size) fails the read.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/rfc822.h"
#include "webmail/cookie.h"
#include "webmail/http.h"

namespace {

constexpr int kPiece = 2049;        // bytes of a body read at once
constexpr int kSizeLineMax = 2048;  // a chunk size line
constexpr int kChunkEndMax = 64;    // the line that closes a chunk
// Shares the negative range with failed reads, so a single r < 0 test catches both. Callers
// compare with kRefused itself where a refusal gets its own log line.
constexpr int kRefused = -3;        // status of a response beyond the limits

// Base64 on one line: an Authorization field must not be folded.
void append_base64(vbuf_t *out, const unsigned char *in, size_t n) {
    // Each pass turns three bytes into four characters of six bits each. Bytes missing at the end
    // count as zero bits and their characters become "=": "a:b" gives "YTpi", while the two bytes
    // "a:" give "YTo=". Empty input appends nothing.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < n) v |= in[i + 2];
        char q[4] = {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                     i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=',
                     i + 2 < n ? kAlphabet[v & 63] : '='};
        vbuf_append2(out, q, 4);
    }
}

// Works on a counted length, so a zero byte inside the value does not hide a line break behind it.
// With n of 0 the answer is false.
bool has_crlf(const char *p, int n) {
    return memchr(p, '\r', static_cast<size_t>(n)) || memchr(p, '\n', static_cast<size_t>(n));
}

// State passed through qe_foreach_oh_option to collect_header. Once refused is set it stays set,
// and the caller then throws away whatever was collected, including values that were in order.
struct qe_headers_t {
    vbuf_t collected;
    bool refused;
};

void collect_header(qrp_option_t *o, void *arg) {
    auto *a = static_cast<qe_headers_t *>(arg);
    if (!o || o->key != QRP_KEY_HTTP_HEADERS || qrp_option_isdeleted(o)) return;
    const char *v = vbuf_tostring(&o->vbuf);
    // Line breaks at the end are dropped and exactly one CRLF is added back: "X-A: 1\r\n" shrinks
    // from 8 bytes to 6 before the append. A break that is still there after this lies inside the
    // value and would start a header line of its own.
    int n = vbuf_length(&o->vbuf);
    while (n > 0 && (v[n - 1] == '\r' || v[n - 1] == '\n')) n--;
    if (has_crlf(v, n)) {
        a->refused = true;
        return;
    }
    vbuf_append2(&a->collected, v, n);
    vbuf_append(&a->collected, "\r\n");
}

// A line into line (at most max bytes): its length, a negative read result, or kRefused when
// it is longer.
int read_line(KUVSocket *fb, std::string &line, int max, deadline_t *deadline) {
    // The buffer keeps its room between lines: filling it anew for each would cost more
    // than the lines themselves.
    if (line.size() < static_cast<size_t>(max) + 2) line.resize(static_cast<size_t>(max) + 2);
    // Asking for one byte more than allowed is what makes an overlong line visible. With max 64
    // the buffer has 66 bytes: a line of 64 fits with its closing zero, while a result of 65 is
    // refused.
    int r = nread_linet(fb, line.data(), max + 1, deadline);
    if (r < 0) return r;
    if (r > max) return kRefused;
    // The string keeps its buffer size, so line.size() is not the length of the line. Callers must
    // go by the returned length, or by c_str(), which stops at this zero.
    line[static_cast<size_t>(r)] = 0;
    return r;
}

// Reads n bytes straight into data: n, or the negative result of the read that failed (what
// came before it stays in data).
int read_bytes(KUVSocket *fb, vbuf_t *data, int n, deadline_t *deadline) {
    if (vbuf_ensure(data, n) < 0) return -2;
    int got = 0;
    while (got < n) {
        // Writes behind the bytes already in data, without a buffer in between. This relies on the
        // vbuf_ensure call above having made room for all n bytes; len moves on after each read,
        // so a later failure leaves a consistent buffer.
        int r = xbreadt(fb, data->ptr + data->len, n - got, deadline);
        // A result of 0 before n bytes have arrived is a failure too, since the announced length
        // was not met. It becomes -2 so that callers can test for a negative value.
        if (r <= 0) return r < 0 ? r : -2;
        data->len += static_cast<uint32_t>(r);
        data->ptr[data->len] = 0;
        got += r;
    }
    return got;
}

// Appends each chunk to res->data and reports failure through res->status, which then replaces the
// HTTP status with a negative value. Chunks read before the failure stay in res->data.
void read_chunked(http_response_t *res, KUVSocket *fb, deadline_t *deadline, int maxbody) {
    std::string line;
    for (;;) {
        int r = read_line(fb, line, kSizeLineMax, deadline);
        if (r < 0) {
            res->status = r;
            return;
        }
        if (r == 0) return;
        // strtoul would also take leading blanks and a sign, and would turn "-1" into a huge
        // number, so the first character must be a hex digit. Parsing stops at the first character
        // that is not one: "1a;x=y" gives 26, which skips chunk extensions.
        if (!isxdigit(static_cast<unsigned char>(line[0]))) {
            res->status = kRefused;
            return;
        }
        unsigned long size = strtoul(line.c_str(), nullptr, 16);
        // The size is tested alone before the sum. An overflowing number comes back from strtoul
        // as ULONG_MAX, and adding the current length to that would wrap to a small value. With
        // maxbody 1000 and 900 bytes held, a chunk of 200 passes the first test and fails the
        // second. Past this point the size fits an int.
        if (size > static_cast<unsigned long>(maxbody) ||
            vbuf_length(&res->data) + size > static_cast<unsigned long>(maxbody)) {
            res->status = kRefused;
            return;
        }
        if (size == 0) {
            // The zero chunk may be followed by trailer fields. They are read and dropped up to
            // the blank line, so that the connection stands at the start of the next response.
            for (;;) {
                r = read_line(fb, line, kSizeLineMax, deadline);
                if (r < 0) {
                    res->status = r;
                    return;
                }
                if (r == 0) return;
            }
        }
        // Room grows by doubling, so that many small chunks do not copy the body each time.
        int len = vbuf_length(&res->data);
        int total = len + static_cast<int>(size);
        // The doubled size is capped at maxbody, which still covers this chunk because of the
        // check above. With 1000 bytes held, a chunk of 10 and maxbody 1500, total goes from 1010
        // to 1500; a chunk of 3000 under a larger limit simply needs 4000.
        if (total < 2 * len) total = 2 * len < maxbody ? 2 * len : maxbody;
        vbuf_ensurelen(&res->data, total);
        r = read_bytes(fb, &res->data, static_cast<int>(size), deadline);
        if (r < 0) {
            res->status = r;
            return;
        }
        // The line break after the chunk's bytes must be consumed here. Left in place, it would be
        // read as an empty size line on the next pass, which ends the body.
        r = read_line(fb, line, kChunkEndMax, deadline);
        if (r < 0) {
            res->status = r;
            return;
        }
    }
}

}  // namespace

extern "C" {

// A given url wins over the connector's settings. Without either, host and url are just
// initialised.
void http_request_set_url(http_request_t *req, url_t *url, connector_t *connector) {
    if (!req) return;
    vbuf_init(&req->host);
    vbuf_init(&req->url);
    if (url) {
        vbuf_appendbuf(&req->host, &url->host);
        vbuf_appendbuf(&req->url, &url->path);
    } else if (connector) {
        vbuf_append(&req->host, connector->urlhost ? connector->urlhost : "");
        // The request line needs a path, hence "/" for a connector without one.
        vbuf_append(&req->url, connector->url ? connector->url : "/");
    }
}

// Builds a complete header line with its CRLF, because http_send_request copies req->auth into the
// request as it stands. If an argument is null, buf keeps what it had.
void http_addauth_basic(vbuf_t *buf, const char *username, const char *password) {
    if (!buf || !username || !password) return;
    std::string pair = std::string(username) + ":" + password;
    vbuf_init(buf);
    vbuf_append(buf, "Authorization: Basic ");
    append_base64(buf, reinterpret_cast<const unsigned char *>(pair.data()), pair.size());
    vbuf_append(buf, "\r\n");
}

// Credentials are looked for in a fixed order: those in the URL, then the connector's
// authusername, then the user and password kept for its dummychild. The first source found is
// used, and without one req->auth is left alone.
void http_genauth_basic(http_request_t *req, connector_t *connector, url_t *url) {
    if (!req) return;
    if (url && vbuf_length(&url->username) > 0) {
        http_addauth_basic(&req->auth, vbuf_tostring(&url->username),
                           vbuf_tostring(&url->password));
    } else if (connector && connector->authusername) {
        http_addauth_basic(&req->auth, connector->authusername,
                           connector->authpassword ? connector->authpassword : "");
    } else if (connector) {
        connectorinfo_t *info = connectorchild_getinfo(connector->dummychild);
        if (info) http_addauth_basic(&req->auth, info->username, info->password);
    }
}

void http_request_set_auth(http_request_t *req, connector_t *connector, url_t *url) {
    // The connector's setting decides first: unless it uses xauth, credentials in the URL are not
    // sent either.
    if (req && connector && connector_uses_xauth(connector))
        http_genauth_basic(req, connector, url);
}

// The headers are gathered in a buffer of their own and reach the request once all options have
// passed. A refusal returns -1 and leaves request_headers as it was.
int http_request_add_qe_headers(http_request_t *req, QE *qe) {
    if (!req || !qe) return 0;
    qe_headers_t a;
    vbuf_init0(&a.collected);
    a.refused = false;
    qe_foreach_oh_option(qe, collect_header, &a);
    if (a.refused) {
        CLOG(req->cc, XLOG_ERROR,
             "%s: %s HTTP_HEADERS of message %s holds a line break inside a value, refused\n",
             __func__, ccname(req->cc), qe_id_s(qe));
        vbuf_freeptr(&a.collected);
        return -1;
    }
    vbuf_appendbuf(&req->request_headers, &a.collected);
    vbuf_freeptr(&a.collected);
    return 0;
}

// Any method other than POST and HEAD is sent as GET.
void http_request_append_method(http_request_t *req, vbuf_t *buf) {
    if (!req || !buf) return;
    switch (req->nmethod) {
        case HTTP_METHOD_POST:
            vbuf_append(buf, "POST");
            break;
        case HTTP_METHOD_HEAD:
            vbuf_append(buf, "HEAD");
            break;
        default:
            vbuf_append(buf, "GET");
            break;
    }
}

// Returns the number of bytes written, or -1 for a refusal, a missing socket or a write that fell
// short. The caller must have filled host, url, auth and the headers beforehand, as the whole
// request is put together in one buffer here.
int http_send_request(http_request_t *req, FaxData *FD, int forceclose, cookiejar_t *jar) {
    if (!req || !FD) return -1;
    // The request line and Host come from settings and messages: a line break in them would
    // let a message write requests of its own.
    if (has_crlf(vbuf_tostring(&req->url), vbuf_length(&req->url)) ||
        has_crlf(vbuf_tostring(&req->host), vbuf_length(&req->host))) {
        CLOG(req->cc, XLOG_ERROR, "%s: %s line break in the URL or host, request refused\n",
             __func__, ccname(req->cc));
        return -1;
    }
    vbuf_t out;
    vbuf_init3(&out, 1024, 1024);
    http_request_append_method(req, &out);
    vbuf_appendbyte(&out, ' ');
    vbuf_appendbuf(&out, &req->url);
    vbuf_append(&out, req->protocol == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    vbuf_append(&out, "Host: ");
    vbuf_appendbuf(&out, &req->host);
    vbuf_append(&out, "\r\n");
    // Both buffers already hold complete lines ending in CRLF, so nothing is added between them. A
    // missing CRLF in either would merge two fields.
    vbuf_appendbuf(&out, &req->auth);
    vbuf_appendbuf(&out, &req->request_headers);
    if (vbuf_length(&req->data) > 0) {
        vbuf_append(&out, "Content-Length: ");
        vbuf_appendint(&out, vbuf_length(&req->data));
        vbuf_append(&out, "\r\n");
    }
    http_add_contenttype(&out, req->request_contenttype, nullptr);
    // HTTP/1.1 keeps a connection open unless told otherwise, so closing has to be asked for.
    if (forceclose && req->protocol == 11) vbuf_append(&out, "Connection: close\r\n");
    cookie_appendformatted(jar, req, &out);
    // The empty line ends the header; fields must be appended before it, and the body follows
    // directly.
    vbuf_append(&out, "\r\n");
    vbuf_appendbuf(&out, &req->data);
    kuvsocket_ref_t ref(fd_fb_get(FD));
    int r = ref.get() ? xbwrite_vbuf(ref.get(), &out) : -1;
    // The length is taken before the buffer is freed, because the comparison below still needs it.
    int want = vbuf_length(&out);
    vbuf_freeptr(&out);
    return r == want ? r : -1;
}

// The outcome is in the returned response: status holds the HTTP code, or a negative value when
// the read failed or a limit was passed. Callers must test for a negative status before using the
// data, which can hold part of a body.
http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *FD, deadline_t *deadline,
                                       cookiejar_t *jar) {
    http_response_t *res = http_response_create();
    res->jar = jar;
    http_limits_t lim;
    http_limits_get(&lim);
    connector_t *c = cc ? cc->connector : nullptr;
    // One I/O reference for the whole response: taking one per line would cost more than
    // reading the line.
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    std::string line;
    // Blank lines ahead of the status line are skipped, and the loop ends at the first line with
    // content. The refresh check runs before each line is read.
    for (;;) {
        if (cc) connector_checkrefresh(cc, 0);
        int r = read_line(fb, line, lim.maxheaderline, deadline);
        if (r == kRefused) {
            CLOG(cc, XLOG_INFO, "%s: %s status line beyond %d bytes, response refused\n", __func__,
                 ccname(cc), lim.maxheaderline);
        }
        if (r < 0) {
            res->status = r;
            return res;
        }
        if (r > 0) break;
    }
    const char *s = line.c_str();
    const char *blank = strchr(s, ' ');
    if (!blank) {
        res->status = -1;
        return res;
    }
    // "HTTP/1.1 200 OK" sets protocol to 11 and moves s to " 200 OK"; after the blanks, atoi reads
    // 200 and stops at the next one. With another first word, protocol keeps its initial value and
    // the number is taken after the first blank.
    if (strncmp(s, "HTTP/1.0", 8) == 0 || strncmp(s, "HTTP/1.1", 8) == 0) {
        res->protocol = s[7] == '1' ? 11 : 10;
        s += 8;
    } else {
        s = blank;
    }
    while (*s == ' ' || *s == '\t') s++;
    res->status = atoi(s);
    // The header loop below can set forceclose but does not clear it, so a 1.0 response stays
    // marked for closing whatever its Connection field says.
    if (res->protocol == 10) res->forceclose = 1;

    int rc = http_read_header_block_fb(fb, deadline, &res->headers);
    if (rc == -3) {
        CLOG(cc, XLOG_INFO, "%s: %s response header beyond the limits, response refused\n",
             __func__, ccname(cc));
        res->status = kRefused;
        return res;
    }
    // -1 stands for "no Content-Length", which must stay distinct from a length of 0: the latter
    // means no body, the former a body by chunks or up to the close.
    long length = -1;
    for (int i = 0; i < pbuf_size(res->headers); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(res->headers, i));
        const char *k = vbuf_tostring(&f->key);
        const char *v = vbuf_tostring(&f->value);
        if (strcasecmp(k, "Content-Length") == 0) {
            length = strtol(v, nullptr, 10);
        } else if (strcasecmp(k, "Connection") == 0) {
            if (strcmp(v, "close") == 0) res->forceclose = 1;
        } else if (strcasecmp(k, "Transfer-Encoding") == 0) {
            if (strcasecmp(v, "chunked") == 0) res->encoding = HTTP_ENCODING_CHUNKED;
        } else if (strcasecmp(k, "Set-Cookie") == 0 || strcasecmp(k, "Set-Cookie2") == 0) {
            cookieparse(jar, v, c && c->urlhost ? c->urlhost : "", c && c->url ? c->url : "/");
        } else {
            CLOG(cc, XLOG_DEBUG2, "%s: %s ignoring key '%s'\n", __func__, ccname(cc), k);
        }
    }
    if (res->status == 200 && cc) connector_readok(cc);

    // An interim (1xx), 204 or 304 response never has a body: reading one to the close would
    // swallow the final response that follows an interim one.
    if (length == 0 || res->status == 204 || res->status == 304 ||
        (res->status >= 100 && res->status < 200) || (res->protocol == 10 && length < 0))
        return res;
    // Tested before the length, because chunked framing takes precedence when a response carries
    // both fields.
    if (res->encoding == HTTP_ENCODING_CHUNKED) {
        read_chunked(res, fb, deadline, lim.maxbody);
        if (res->status == kRefused)
            CLOG(cc, XLOG_INFO, "%s: %s chunked body beyond %d bytes or malformed, refused\n",
                 __func__, ccname(cc), lim.maxbody);
        return res;
    }
    if (length > 0) {
        // Compared as a long, before the cast: maxbody is an int, so a length that passes can be
        // narrowed without loss.
        if (length > lim.maxbody) {
            CLOG(cc, XLOG_INFO, "%s: %s body of %ld bytes beyond the limit, refused\n", __func__,
                 ccname(cc), length);
            res->status = kRefused;
            return res;
        }
        int r = read_bytes(fb, &res->data, static_cast<int>(length), deadline);
        if (r < 0) res->status = r;
        return res;
    }
    // HTTP/1.1 without a length: the body runs to the close.
    char piece[kPiece];
    for (;;) {
        int r = xbreadt(fb, piece, -kPiece, deadline);
        if (r <= 0) break;
        // The limit is tested before the piece is appended, so data does not grow beyond maxbody
        // even when the response is refused.
        if (vbuf_length(&res->data) + r > lim.maxbody) {
            res->status = kRefused;
            break;
        }
        vbuf_append2(&res->data, piece, r);
    }
    return res;
}

http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *FD, deadline_t *deadline,
                                          cookiejar_t *jar) {
    return http_read_reqresponse(cc, FD, deadline, jar);
}

}  // extern "C"
