// PDU log lines of HTTP exchanges (the "pdu.<name>" file and the pdulog table). Requests
// carry credentials in their query, body and header lines; those values are written as "***"
// so that the log never holds a password.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "webmail/http.h"

namespace {

constexpr const char *kMask = "***";

// Decodes the name before comparing, as the parameter parser does, so that "p%61ssword" is
// recognised as well.
bool is_password_name(const char *p, size_t n) {
    std::string name(p, n);
    int len = unescape_url(name.data(), static_cast<int>(name.size()));
    if (len >= 0) name.resize(static_cast<size_t>(len));
    // A decoded zero byte can sit inside the string. Cutting there makes the length agree with
    // what the C string comparisons below see.
    name.resize(strlen(name.c_str()));
    if (strcasecmp(name.c_str(), "password") == 0) return true;
    // A parameter may name its keyword by number (23, 0x17, 027).
    return !name.empty() && isdigit(static_cast<unsigned char>(name[0])) &&
           qrp_getkey(name.c_str()) == QRP_KEY_PASSWORD;
}

// Name=value pairs separated by "&" (a "?" ends a path); values of password names masked.
void mask_form_line(vbuf_t *out, const char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        size_t start = i;
        while (i < n && p[i] != '=' && p[i] != '&' && p[i] != '?') i++;
        vbuf_append2(out, p + start, static_cast<int>(i - start));
        if (i >= n) break;
        // "&" and "?" are copied and a new name starts behind them. "/send?user=a&password=b"
        // passes "/send" as a name without a value, copies user=a, and ends as
        // "/send?user=a&password=***".
        if (p[i] != '=') {
            vbuf_appendbyte(out, p[i++]);
            continue;
        }
        bool secret = is_password_name(p + start, i - start);
        vbuf_appendbyte(out, '=');
        i++;
        // The value runs to the next "&" and may contain "=" or "?", so a password with such
        // characters is masked as a whole.
        size_t vstart = i;
        while (i < n && p[i] != '&') i++;
        if (secret)
            vbuf_append(out, kMask);
        else
            vbuf_append2(out, p + vstart, static_cast<int>(i - vstart));
    }
}

size_t skip_json_string(const char *p, size_t n, size_t i) {
    // i is at the opening quote; returns the index after the closing one.
    for (i++; i < n; i++) {
        // Steps over the escaped character, so that \" does not end the string. An unclosed string
        // runs to n.
        if (p[i] == '\\') {
            i++;
            continue;
        }
        if (p[i] == '"') return i + 1;
    }
    return n;
}

// Copies the text byte by byte outside strings and string by string inside them, without a full
// parse, so that malformed JSON can be logged too.
void mask_json(vbuf_t *out, const char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (p[i] != '"') {
            vbuf_appendbyte(out, p[i++]);
            continue;
        }
        size_t end = skip_json_string(p, n, i);
        vbuf_append2(out, p + i, static_cast<int>(end - i));
        // Ten bytes are the eight letters and the two quotes; the comparison starts behind the
        // opening quote and ignores case.
        bool secret = end - i == 10 && strncasecmp(p + i + 1, "password", 8) == 0;
        i = end;
        if (!secret) continue;
        size_t j = i;
        while (j < n && isspace(static_cast<unsigned char>(p[j]))) j++;
        // Without a colon the string was a value and not a member name, so copying goes on right
        // behind it.
        if (j >= n || p[j] != ':') continue;
        j++;
        while (j < n && isspace(static_cast<unsigned char>(p[j]))) j++;
        vbuf_appendbyte(out, ':');
        // A string is skipped with its escapes and written as "***" in quotes; any other value
        // runs to the next comma or closing bracket. Blanks around the colon are lost: {"password"
        // : "a\"b"} becomes {"password":"***"}. An unclosed password string masks the rest of the
        // text.
        if (j < n && p[j] == '"') {
            j = skip_json_string(p, n, j);
            vbuf_append(out, "\"***\"");
        } else {
            while (j < n && p[j] != ',' && p[j] != '}' && p[j] != ']') j++;
            vbuf_append(out, kMask);
        }
        i = j;
    }
}

bool append_data(vbuf_t *text, const char *label, const char *p, int n, bool hex) {
    if (vbuf_length(text) > 0) vbuf_appendbyte(text, ' ');
    vbuf_append(text, label);
    if (!hex) {
        http_append_masked(text, p, n);
        return true;
    }
    vbuf_t masked;
    vbuf_init0(&masked);
    // Masking has to come before the hex encoding, since names can no longer be recognised in hex
    // digits.
    http_append_masked(&masked, p, n);
    vbuf_append_vbuf_hex(text, &masked);
    vbuf_freeptr(&masked);
    return true;
}

const char *method_text(const http_request_t *req) {
    switch (req->nmethod) {
        case HTTP_METHOD_GET:
            return "GET";
        case HTTP_METHOD_POST:
            return "POST";
        case HTTP_METHOD_HEAD:
            return "HEAD";
        default:
            // An unknown method is logged as it was received. The empty string keeps a null
            // pointer out of the "%s" of the log line.
            return req->method ? req->method : "";
    }
}

}  // namespace

extern "C" {

// Handles paths, header blocks and bodies alike. If the first character that is not blank is "{"
// or "[", the whole text is treated as JSON; otherwise each line is masked by itself, either as an
// Authorization field or as form pairs.
void http_append_masked(vbuf_t *out, const char *p, int len) {
    if (!out || !p || len <= 0) return;
    size_t n = static_cast<size_t>(len), i = 0;
    while (i < n && isspace(static_cast<unsigned char>(p[i]))) i++;
    if (i < n && (p[i] == '{' || p[i] == '[')) {
        mask_json(out, p, n);
        return;
    }
    size_t start = 0;
    while (start < n) {
        size_t end = start;
        while (end < n && p[end] != '\n') end++;
        const char *line = p + start;
        size_t ll = end - start;
        static const char kAuth[] = "Authorization:";
        if (ll >= sizeof kAuth - 1 && strncasecmp(line, kAuth, sizeof kAuth - 1) == 0) {
            // The whole value goes, including the scheme. "Authorization: Basic abc\r" becomes
            // "Authorization: ***\r", so the line ending survives.
            vbuf_append(out, "Authorization: ***");
            if (ll > 0 && line[ll - 1] == '\r') vbuf_appendbyte(out, '\r');
        } else {
            mask_form_line(out, line, ll);
        }
        // A line break is written where the input had one, so a last line without a break does not
        // gain one.
        if (end < n) vbuf_appendbyte(out, '\n');
        start = end + 1;
    }
}

void http_pdudump(connectorchild_t *cc, http_request_t *req, int incoming, int isreply) {
    if (!req) return;
    // A set of flags: 1 asks for the log file, 2 for the table, and both can be set. With 0 the
    // texts are not built at all.
    int want = connector_logpdu(cc);
    if (!want) return;
    connector_t *c = cc->connector;
    bool hex = c->protocol != PROTOCOL_HTTP;
    const char *method = isreply ? "" : method_text(req);
    vbuf_t status, data;
    vbuf_init0(&status);
    vbuf_init0(&data);
    // A reply is logged with its status and no method or path; a request has its path first. The
    // blank behind the status separates it from the data, because the format string below joins
    // the two directly.
    if (isreply) {
        vbuf_append(&status, "status:");
        vbuf_appendint(&status, req->status);
        vbuf_appendbyte(&status, ' ');
    } else {
        vbuf_append(&data, "PATH:");
        http_append_masked(&data, vbuf_tostring(&req->url), vbuf_length(&req->url));
    }
    if (vbuf_length(&req->request_headers) > 0) {
        if (vbuf_length(&data) > 0) vbuf_appendbyte(&data, ' ');
        vbuf_append(&data, "HEADERS:");
        http_append_masked(&data, vbuf_tostring(&req->request_headers),
                           vbuf_length(&req->request_headers));
    }
    // For a reply the body is the text sent back, not the data that came with the request.
    const vbuf_t *body = isreply ? &req->statustext : &req->data;
    if (req->status != HTTP_STATUS_204_NOCONTENT && vbuf_length(body) > 0)
        append_data(&data, "DATA:", vbuf_tostring(body), vbuf_length(body), hex);
    if (want & 1)
        xlog_cb2(connectorchild_logcheck, cc, c->name, XLOG_FAC_PDU | XLOG_INFO, "%s %s%s%s %s%s\n",
                 ccname(cc), incoming ? "Read" : "Write", isreply ? "" : " op:", method,
                 vbuf_tostring(&status), vbuf_tostring(&data));
    if (want & 2) connector_logpdu_db(cc, incoming, -1, req->status, method, vbuf_tostring(&data));
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);
}

// Logs a response that this side received, hence the fixed "Read". A failed read appears with its
// negative status, such as "status:-3" for a refused response.
void http_logpdu_response(connectorchild_t *cc, http_response_t *res) {
    if (!res) return;
    int want = connector_logpdu(cc);
    if (!want) return;
    connector_t *c = cc->connector;
    // Decides between plain text and hex for the body; connectors that fail both conditions get
    // hex.
    bool text = c->protocol == PROTOCOL_HTTP ||
                (c->protocol == PROTOCOL_DLL && c->default_charcode_text_out == 32);
    vbuf_t status, data;
    vbuf_init0(&status);
    vbuf_init0(&data);
    vbuf_append(&status, "status:");
    vbuf_appendint(&status, res->status);
    if (vbuf_length(&res->data) > 0) {
        vbuf_append(&data, "DATA:");
        if (text)
            vbuf_appendbuf(&data, &res->data);
        else
            vbuf_append_vbuf_hex(&data, &res->data);
    }
    if (want & 1)
        xlog_cb2(connectorchild_logcheck, cc, c->name, XLOG_FAC_PDU | XLOG_INFO, "%s Read %s %s\n",
                 ccname(cc), vbuf_tostring(&status), vbuf_tostring(&data));
    if (want & 2) connector_logpdu_db(cc, 1, -1, res->status, "", vbuf_tostring(&data));
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);
}

}  // extern "C"
