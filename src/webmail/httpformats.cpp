// The requests of the outgoing HTTP connector's sub-protocols (the gateway's own form, JSON,
// URL templates, Mobileway, Swapcom and the keyword batch document) and the readers of their
// replies. Every value that comes from a message or a setting is encoded for the place it
// goes, so that no text can add parameters, lines or elements of its own.
#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/vbufenc.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "webmail/httpclient.h"

namespace {

// Shortens the buffer in place and puts the terminating zero back, so "a=1&&" becomes "a=1". The
// length test comes first, so an empty buffer is never read at index -1.
void trim_amp(vbuf_t *buf) {
    while (vbuf_length(buf) > 0 && buf->ptr[buf->len - 1] == '&') {
        buf->len--;
        buf->ptr[buf->len] = 0;
    }
}

// Stands in an empty string of length 0 for a message without text. The length travels beside the
// pointer because binary text may hold zero bytes, and the pointer is of use only until the
// message is freed.
const char *text_of(const message_t *m, int *len) {
    *len = m->message ? vbuf_length(m->message) : 0;
    return m->message ? vbuf_tostring(m->message) : "";
}

// The connector's credentials for a request to its own address; none for an entry's own
// address, which carries only what its URL names.
connectorinfo_t *credentials(connectorchild_t *cc, QE *qe) {
    if (!cc || (qe && qe->url)) return nullptr;
    connectorinfo_t *info = connectorchild_getinfo(cc);
    // An instance without a username of its own borrows the info of the connector's dummychild.
    // The result can still be null or lack a username, so callers must test both.
    if ((!info || !info->username) && cc->connector)
        info = connectorchild_getinfo(cc->connector->dummychild);
    return info;
}

struct option_arg_t {
    vbuf_t *buf;
    const char *sep;
    int seplen;
    bool json;
    bool first;
};

// A named option keeps its name in front of the value: one length byte, then the name.
bool split_custom(const qrp_option_t *o, std::string &name, std::string &value) {
    // With the bytes 3, f, o, o, 4, 2 the length n is 6, the name becomes "foo" and the value
    // "42". A length byte that reaches past the end of the buffer is refused before anything is
    // copied. A length byte of 0 is accepted and gives an empty name, which append_option then
    // drops.
    int n = vbuf_length(&o->vbuf);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(&o->vbuf));
    if (n < 1 || p[0] + 1 > n) return false;
    name.assign(reinterpret_cast<const char *>(p + 1), p[0]);
    value.assign(reinterpret_cast<const char *>(p + 1 + p[0]), size_t(n - 1 - p[0]));
    return true;
}

// Writes one NAME=value pair and its separator, or nothing at all for a null or deleted option, a
// key of 0 or less, a key without a keyword, or a custom option with no name. An option with an
// empty value is still written, as "NAME=".
void append_option(vbuf_t *buf, const qrp_option_t *o, const char *sep, int seplen) {
    if (!o || o->key <= 0 || qrp_option_isdeleted(o)) return;
    if (o->key == QRP_KEY_CUSTOM_OPTION) {
        std::string name, value;
        if (!split_custom(o, name, value) || name.empty()) return;
        vbuf_appendurldata2(buf, name.data(), int(name.size()));
        vbuf_appendbyte(buf, '=');
        vbuf_appendurldata2(buf, value.data(), int(value.size()));
    } else {
        const char *kw = qrp_getkeyword(o->key);
        if (!kw) return;
        // The cast is needed because toupper is undefined for negative char values. Keywords go
        // out in upper case here and in lower case in http_gendata_json.
        for (const char *k = kw; *k; k++) vbuf_appendbyte(buf, toupper((unsigned char)*k));
        vbuf_appendbyte(buf, '=');
        vbuf_appendurldata2(buf, vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf));
    }
    vbuf_append2(buf, sep, seplen);
}

// The prefix goes in front of the key, so the caller decides whether a comma precedes the member.
// The key is written as it stands and must therefore need no escaping.
void json_member_head(vbuf_t *buf, const char *prefix, const char *key) {
    vbuf_append(buf, prefix);
    vbuf_appendbyte(buf, '"');
    vbuf_append(buf, key);
    vbuf_append(buf, "\": ");
}

// A decoded message; NULL with *rc the decoder's result code.
message_t *unpack(connectorthread_t *ct, QE *qe, int *rc) {
    // On success the caller owns the message and must free it. On failure it is freed here, so the
    // builders can simply return *rc.
    message_t *m = message_create();
    int status = 0;
    // The decoder may fail without setting a status. Code 2 stands in then, since a 0 passed on by
    // a builder would read as success.
    if (qe_unpack(ct, qe, m, &status) != 0) {
        *rc = status ? status : 2;
        message_free(m);
        return nullptr;
    }
    *rc = 0;
    return m;
}

// The leading decimal number of a peer's line, held within int.
int leading_number(const char *p) {
    // strtol stops at the first character that is no digit, so "12 ok" gives 12. Where long is
    // wider than int, "99999999999" becomes INT_MAX instead of wrapping round. INT_MIN itself is
    // never returned, so a result can be negated without overflow.
    long v = strtol(p, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN + 1) return INT_MIN + 1;
    return int(v);
}

// Searches by length and not up to a zero byte, so a line break behind an embedded zero byte is
// found too.
bool has_crlf(const char *p, int n) {
    return memchr(p, '\r', size_t(n)) || memchr(p, '\n', size_t(n));
}

// Lines of a body that end in LF, each cut to the 264-byte line buffer the readers are
// specified with; a longer line is examined by its beginning only.
template <typename F>
void for_each_line(const http_response_t *res, F f) {
    const char *p = vbuf_tostring(&res->data);
    const char *end = p + vbuf_length(&res->data);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        // A last piece without a line feed is not handed to the callback. If no line matched
        // before it, the reader leaves res->status as it was.
        if (!nl) return;
        size_t n = size_t(nl - p);
        // The cut limits only what the callback sees. The scan goes on behind the real line feed,
        // so the tail of a long line is never taken for a line of its own. A carriage return
        // before the line feed stays in the line.
        if (n > 263) n = 263;
        std::string line(p, n);
        // The callback ends the scan by returning false, as the Mobileway reader does once it has
        // its number.
        if (!f(line)) return;
        p = nl + 1;
    }
}

}  // namespace

extern "C" {

// The value goes in unencoded, so pass only text that cannot contain a separator;
// http_append_encoded is for the rest. The pair ends in '&', which the caller has to trim if it is
// the last one.
void http_append(vbuf_t *buf, const char *key, const char *value) {
    if (!buf || !key || !value) return;
    vbuf_append(buf, key);
    vbuf_appendbyte(buf, '=');
    vbuf_append(buf, value);
    vbuf_appendbyte(buf, '&');
}

void http_append_encoded(vbuf_t *buf, const char *key, const char *value) {
    if (!buf || !key || !value) return;
    vbuf_append(buf, key);
    vbuf_appendbyte(buf, '=');
    vbuf_appendurldata(buf, value);
    vbuf_appendbyte(buf, '&');
}

void http_appendnondefault(vbuf_t *buf, const char *keyword, int value, const char *sep, int seplen,
                           int defval) {
    // INT_MIN counts as unset whatever the default is. With a default of -1 a value of 0 is
    // written, as in "MSGCLASS=0"; with a default of 0 it is left out.
    if (!buf || value == defval || value == INT_MIN) return;
    vbuf_append(buf, keyword);
    vbuf_appendbyte(buf, '=');
    vbuf_appendint(buf, value);
    vbuf_append2(buf, sep, seplen);
}

void vbuf_append_json_string(vbuf_t *buf, const char *prefix, const char *key, const char *value) {
    // Nothing is written for a null or empty value, not even the prefix. A caller that switches
    // its separator after the first member must make the same test itself, or it will set a comma
    // with no member before it.
    if (!value || !*value) return;
    json_member_head(buf, prefix, key);
    vbuf_appendbyte(buf, '"');
    vbuf_append_json(buf, value, -1);
    vbuf_appendbyte(buf, '"');
}

void vbuf_append_json_vbuf(vbuf_t *buf, const char *prefix, const char *key, const vbuf_t *value) {
    if (!value || vbuf_length(value) == 0) return;
    json_member_head(buf, prefix, key);
    vbuf_appendbyte(buf, '"');
    vbuf_append_vbuf_json(buf, value);
    vbuf_appendbyte(buf, '"');
}

void vbuf_append_json_vbuf_hex(vbuf_t *buf, const char *prefix, const char *key,
                               const vbuf_t *value) {
    // An empty value leaves out the whole member, prefix included, as in vbuf_append_json_string.
    if (!value || vbuf_length(value) == 0) return;
    json_member_head(buf, prefix, key);
    vbuf_appendbyte(buf, '"');
    vbuf_append_vbuf_hex(buf, value);
    vbuf_appendbyte(buf, '"');
}

void vbuf_append_json_vbuf_opaque(vbuf_t *buf, const char *prefix, const char *key,
                                  const vbuf_t *value) {
    if (!value || vbuf_length(value) == 0) return;
    json_member_head(buf, prefix, key);
    vbuf_appendbyte(buf, '"');
    vbuf_appendbuf(buf, value);
    vbuf_appendbyte(buf, '"');
}

// Writes the member for every value, 0 and negative ones too; the variant below is the one that
// can leave it out.
void vbuf_append_json_int(vbuf_t *buf, const char *prefix, const char *key, long value) {
    json_member_head(buf, prefix, key);
    vbuf_appendint(buf, value);
}

void vbuf_append_json_int_if_larger_than(vbuf_t *buf, const char *prefix, const char *key,
                                         long value, long bound) {
    // The bound itself is excluded: with a bound of -1 the value 0 is written and -1 is not.
    if (value > bound) vbuf_append_json_int(buf, prefix, key, value);
}

// Writes KEY=value fields, each followed by the separator, in a fixed order: credentials, id,
// addresses, numbers, options, then user data header and text. A null buffer or message writes
// nothing, and the result is 0 in every case.
int http_gendata_qrp(vbuf_t *buf, const char *sep, int seplen, connectorinfo_t *info,
                     message_t *m) {
    if (!buf || !m) return 0;
    auto add = [&](const char *key, const char *value) {
        if (!value || !*value) return;
        vbuf_append(buf, key);
        vbuf_appendbyte(buf, '=');
        vbuf_appendurldata(buf, value);
        vbuf_append2(buf, sep, seplen);
    };
    auto num = [&](const char *key, int value, int defval) {
        http_appendnondefault(buf, key, value, sep, seplen, defval);
    };
    if (info) {
        add("USERNAME", info->username);
        add("PASSWORD", info->password);
    }
    // The id bypasses the helper above because that one skips empty values; the ID field is
    // present even when the message has none.
    vbuf_append(buf, "ID=");
    vbuf_appendurldata(buf, m->id ? m->id : "");
    vbuf_append2(buf, sep, seplen);
    add("SOURCEADDR", m->sourceaddr);
    add("DESTADDR", m->destaddr);
    // For these fields 0 is a real value, so -1 marks them as unset: a TON of 0 gives
    // "SOURCEADDRTON=0". DLR, PROTOCOLID, VP and DCS treat 0 as the default and drop it.
    num("SOURCEADDRTON", m->sourceaddr_ton, -1);
    num("SOURCEADDRNPI", m->sourceaddr_npi, -1);
    num("DESTADDRTON", m->destaddr_ton, -1);
    num("DESTADDRNPI", m->destaddr_npi, -1);
    num("DLR", m->dlr, 0);
    num("PROTOCOLID", m->protocolid, 0);
    num("VP", m->vp, 0);
    // A deltime of 0 or less is sent as 0, and because the default here is -1, "DELTIME=0" is
    // still written.
    num("DELTIME", int(uint32_t(m->deltime > 0 ? m->deltime : 0)), -1);
    num("MSGCLASS", m->msgclass, -1);
    num("DCS", m->dcs, 0);
    num("SOURCEPORT", m->sourceport, -1);
    num("DESTPORT", m->destport, -1);
    num("CONCATSMSREF", m->concatsmsref, -1);
    num("CONCATSMSSEQ", m->concatsmsseq, -1);
    num("CONCATSMSMAX", m->concatsmsmax, -1);
    // MSGTYPE, DLRID and STATUS go out only for messages of type 5. A status of 0 is left out
    // here, while http_gendata_json writes it.
    if (m->messagetype == 5) {
        num("MSGTYPE", 5, 0);
        add("DLRID", m->messageid_in);
        num("STATUS", m->status, 0);
    }
    if (m->oh)
        for (int i = 0; i < pbuf_size(&m->oh->options); i++)
            append_option(buf, static_cast<qrp_option_t *>(pbuf_getat(&m->oh->options, i)), sep,
                          seplen);
    num("CHARCODE", m->charcode, 0);
    if (m->udh && udh_length(m->udh) > 0) {
        // The hex writer starts its buffer afresh, so it gets one of its own.
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(m->udh, &hex);
        vbuf_append(buf, "UDH=");
        vbuf_appendbuf(buf, &hex);
        vbuf_freeptr(&hex);
        vbuf_append2(buf, sep, seplen);
    }
    int len = 0;
    const char *text = text_of(m, &len);
    if (len > 0) {
        vbuf_append(buf, "MESSAGE=");
        // Charcodes 2 and 4 go as hex, so the bytes "AB" become 4142, and other text is
        // URL-encoded. The receiver can tell which by the CHARCODE field written earlier, which is
        // missing only when the charcode is 0.
        if (m->charcode == 2 || m->charcode == 4)
            vbuf_appendhex2(buf, text, len);
        else
            vbuf_appendurldata2(buf, text, len);
        vbuf_append2(buf, sep, seplen);
    }
    // Only '&' is trimmed. With another separator the last one stays, so every field remains
    // terminated for whatever the caller appends next.
    if (seplen == 1 && sep[0] == '&') trim_amp(buf);
    return 0;
}

// Decodes the entry, builds the parameters in a buffer of their own and only then decides where
// they go, so the GET and POST forms carry the same fields. A decoding failure returns the code
// from unpack and leaves the request untouched.
int http_gendata_qrp_all(int smscop, http_request_t *req, connectorthread_t *ct, QE *qe) {
    int rc = 0;
    message_t *m = unpack(ct, qe, &rc);
    if (!m) return rc;
    vbuf_t params;
    vbuf_init0(&params);
    http_gendata_qrp(&params, "&", 1, credentials(ct->cc, qe), m);
    // For smscop 2 and 3 the parameters become the body of a POST; for the others they are added
    // to the URL of a GET.
    if (smscop == 2 || smscop == 3) {
        req->nmethod = HTTP_METHOD_POST;
        req->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_appendbuf(&req->data, &params);
    } else {
        req->nmethod = HTTP_METHOD_GET;
        // The configured URL may already have a query: "/send?x=1" continues with "&ID=7", while
        // "/send" continues with "?ID=7".
        vbuf_appendbyte(&req->url, strchr(vbuf_tostring(&req->url), '?') ? '&' : '?');
        vbuf_appendbuf(&req->url, &params);
    }
    vbuf_freeptr(&params);
    message_free(m);
    http_pdudump(ct->cc, req, 0, 0);
    return 0;
}

int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe) {
    int rc = 0;
    message_t *m = unpack(ct, qe, &rc);
    if (!m) return rc;
    connector_t *c = ct->cc->connector;
    vbuf_t *b = &req->data;
    req->nmethod = HTTP_METHOD_POST;
    req->request_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_append(b, "{");
    // The separator starts as a blank and becomes ", " only after a member has really been
    // written. Whichever fields are missing, there is thus no leading or doubled comma. Each block
    // below that writes a member without the helpers must switch it too.
    const char *sep = " ";
    auto str = [&](const char *key, const char *value) {
        if (!value || !*value) return;
        vbuf_append_json_string(b, sep, key, value);
        sep = ", ";
    };
    auto num = [&](const char *key, long value, long bound) {
        // The bound is the highest value that is left out. TON and NPI use 0, so unlike in the
        // parameter form a TON of 0 does not appear; msgclass uses -1, so class 0 does.
        if (value <= bound) return;
        vbuf_append_json_int(b, sep, key, value);
        sep = ", ";
    };
    str("id", m->id);
    if (qe_option_getint(qe, QRP_KEY_CHARCODE, 0) == 2) str("charcode", "8bit");
    if (m->message && vbuf_length(m->message) > 0) {
        if (m->charcode == 2)
            vbuf_append_json_vbuf_hex(b, sep, "message", m->message);
        else
            vbuf_append_json_vbuf_opaque(b, sep, "message", m->message);
        sep = ", ";
    }
    if (m->udh && udh_length(m->udh) > 0) {
        vbuf_t h;
        vbuf_init0(&h);
        udh_generate(m->udh, &h);
        vbuf_append_json_vbuf(b, sep, "udh", &h);
        vbuf_freeptr(&h);
        sep = ", ";
    }
    str("sourceaddr", m->sourceaddr);
    num("sourceaddrton", m->sourceaddr_ton, 0);
    num("sourceaddrnpi", m->sourceaddr_npi, 0);
    str("destaddr", m->destaddr);
    num("destaddrton", m->destaddr_ton, 0);
    num("destaddrnpi", m->destaddr_npi, 0);
    num("msgclass", m->msgclass, -1);
    num("vp", m->vp, 0);
    num("dlr", m->dlr, 0);
    // LONG_MIN as the bound lets every int through, so a type of 0 or a negative status is written
    // as well.
    if (m->messagetype != 1) num("msgtype", m->messagetype, LONG_MIN);
    if (m->messagetype == 5) {
        str("origid", m->messageid_in);
        num("status", m->status, LONG_MIN);
    }
    num("sourceport", m->sourceport, -1);
    num("destport", m->destport, -1);
    num("concatsmsref", m->concatsmsref, -1);
    num("concatsmsseq", m->concatsmsseq, -1);
    num("concatsmsmax", m->concatsmsmax, -1);
    for (int i = 0; m->oh && i < pbuf_size(&m->oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&m->oh->options, i));
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        std::string key;
        // A custom option is not split here. Its buffer goes out whole under one fixed key, with
        // the length byte and the name still in front of the value.
        if (o->key == QRP_KEY_CUSTOM_OPTION) {
            key = "custom_option";
        } else {
            const char *kw = qrp_getkeyword(o->key);
            if (!kw) continue;
            for (const char *k = kw; *k; k++) key += char(tolower((unsigned char)*k));
        }
        json_member_head(b, sep, key.c_str());
        vbuf_appendbyte(b, '"');
        vbuf_append_vbuf_json(b, &o->vbuf);
        vbuf_appendbyte(b, '"');
        sep = ", ";
    }
    // With XAUTH the credentials go as Basic authorization instead (set by the sender).
    if (!connector_uses_xauth(c)) {
        connectorinfo_t *info = credentials(ct->cc, qe);
        if (info) {
            str("username", info->username);
            str("password", info->password);
        }
    }
    vbuf_append(b, " }");
    message_free(m);
    http_pdudump(ct->cc, req, 0, 0);
    return 0;
}

// Copies the template and replaces each variable in braces, with optional encodings after slashes.
// With the text "Hi", "t={MESSAGE/utf8/hex}" becomes "t=4869". A variable is inserted only at its
// closing brace, so one that is never closed adds nothing, and a lone backslash at the end is
// dropped.
void http_dynamic_expand(connectorchild_t *cc, const char *tmpl, int len, QE *qe,
                         const message_t *m, vbuf_t *out) {
    enum { STATE_COPY, STATE_ESCAPE, STATE_READ_VARIABLE, STATE_READ_ENCODING } state = STATE_COPY;
    std::string field, encoding;
    bool utf8 = false, hex = false;
    auto apply = [&]() {
        // An empty encoding name, as in "{ID/}", is ignored. An unknown one is only logged, and
        // the value is still inserted with the encodings that were recognised.
        if (encoding.empty()) return;
        CLOG(cc, XLOG_DEBUG2, "%s: %s parse encoding `%s'\n", __func__, ccname(cc),
             encoding.c_str());
        if (strcasecmp(encoding.c_str(), "utf8") == 0)
            utf8 = true;
        else if (strcasecmp(encoding.c_str(), "hex") == 0)
            hex = true;
        else
            CLOG(cc, XLOG_WARNING, "%s: %s unknown encoding `%s'\n", __func__, ccname(cc),
                 encoding.c_str());
        encoding.clear();
    };
    auto insert = [&]() {
        if (field.empty()) return;
        const char *value = nullptr;
        // Charcode 3 is assumed for the id and the addresses; only MESSAGE brings the charcode of
        // its message.
        int vlen = 0, charcode = 3;
        if (field == "ID") {
            // Without a message, or when it has no id, the id of the queue entry is used.
            value = m && m->id ? m->id : qe_id_s(qe);
        } else if (field == "SOURCEADDR") {
            value = m ? m->sourceaddr : nullptr;
        } else if (field == "DESTADDR") {
            value = m ? m->destaddr : nullptr;
        } else if (field == "MESSAGE") {
            if (m) value = text_of(m, &vlen);
            charcode = m ? m->charcode : 3;
        } else {
            CLOG(cc, XLOG_WARNING, "%s: %s unknown field `%s'\n", __func__, ccname(cc),
                 field.c_str());
            // An unknown field inserts nothing, and the rest of the template is still expanded.
            return;
        }
        if (!value) return;
        // The text keeps the length from text_of, because strlen would cut binary text at its
        // first zero byte.
        if (field != "MESSAGE") vlen = int(strlen(value));
        int flags = (utf8 ? 1 : 0) | (hex ? 2 : 0);
        CLOG(cc, XLOG_DEBUG2, "%s: %s copy option `%s' with encoding flags %d\n", __func__,
             ccname(cc), field.c_str(), flags);
        vbuf_t conv;
        vbuf_init0(&conv);
        // Text already in charset 32, or with a charcode of 0 or less, is passed on unconverted.
        // The conversion comes before the hex step, so the order in which the template names the
        // two encodings makes no difference.
        if (utf8 && charcode != 32 && charcode > 0) {
            xstrcharset2(value, vlen, charcode, 32, &conv);
        } else {
            vbuf_append2(&conv, value, vlen);
        }
        // Hex replaces the URL encoding, since its digits need none. Values without hex are always
        // URL-encoded, whether or not the template asks for an encoding.
        if (hex)
            vbuf_append_vbuf_hex(out, &conv);
        else
            vbuf_append_vbuf_urldata(out, &conv);
        vbuf_freeptr(&conv);
    };
    for (int i = 0; i < len; i++) {
        char ch = tmpl[i];
        switch (state) {
            case STATE_COPY:
                if (ch == '\\') {
                    state = STATE_ESCAPE;
                } else if (ch == '{') {
                    // Starting afresh at each brace keeps the encodings of one variable from
                    // carrying over to the next.
                    field.clear();
                    encoding.clear();
                    utf8 = hex = false;
                    state = STATE_READ_VARIABLE;
                } else {
                    vbuf_appendbyte(out, ch);
                }
                break;
            case STATE_ESCAPE:
                // The character after a backslash is copied literally whatever it is, so an
                // escaped brace opens no variable and a doubled backslash gives one.
                vbuf_appendbyte(out, ch);
                state = STATE_COPY;
                break;
            case STATE_READ_VARIABLE:
                if (ch == '/') {
                    encoding.clear();
                    state = STATE_READ_ENCODING;
                } else if (ch == '}') {
                    insert();
                    state = STATE_COPY;
                } else {
                    field += ch;
                }
                break;
            case STATE_READ_ENCODING:
                // A further slash closes one encoding name and stays in this state, which lets
                // several be chained.
                if (ch == '/') {
                    apply();
                } else if (ch == '}') {
                    apply();
                    insert();
                    state = STATE_COPY;
                } else {
                    encoding += ch;
                }
                break;
        }
    }
}

// The request's URL is itself the template and is replaced by its expansion. The method and body
// of the request are left as the caller set them.
int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe) {
    int rc = 0;
    message_t *m = unpack(ct, qe, &rc);
    if (!m) return rc;
    // This copy outlives the reset of the URL below and carries its own length for the expansion.
    std::string tmpl(vbuf_tostring(&req->url), size_t(vbuf_length(&req->url)));
    vbuf_t out;
    vbuf_init0(&out);
    http_dynamic_expand(ct->cc, tmpl.data(), int(tmpl.size()), qe, m, &out);
    CLOG(ct->cc, XLOG_DEBUG, "%s: %s url `%s' => `%s'\n", __func__, ccname(ct->cc), tmpl.c_str(),
         vbuf_tostring(&out));
    vbuf_init(&req->url);
    vbuf_appendbuf(&req->url, &out);
    vbuf_freeptr(&out);
    message_free(m);
    http_pdudump(ct->cc, req, 0, 0);
    return 0;
}

// Both refusals, 11 for the text and 8 for the destinations, come before the first append, so a
// refused message leaves the body as it was.
int http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const char *dests) {
    connector_t *c = cc->connector;
    vbuf_t text;
    vbuf_init0(&text);
    int code = 0;
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &code, &text);
    // Text= runs to the end of its line: a line break in it would end the field and let the
    // rest read as fields of the request.
    if (has_crlf(vbuf_tostring(&text), vbuf_length(&text))) {
        CLOG(cc, XLOG_WARNING, "%s: %s message %s has a line break in its text, refused\n",
             __func__, ccname(cc), qe_id_s(qe));
        vbuf_freeptr(&text);
        return 11;
    }
    // The destinations share the risk of the text: List= also runs to the end of its line.
    if (dests && has_crlf(dests, int(strlen(dests)))) {
        vbuf_freeptr(&text);
        return 8;
    }
    vbuf_append(body, "Version=2.0\nSubject=");
    vbuf_append(body, qe_id_s(qe));
    vbuf_append(body, "\n\n");
    if (dests && *dests) {
        vbuf_append(body, "[MSISDN]\nList=");
        vbuf_append(body, dests);
        vbuf_append(body, "\n\n");
    }
    if (vbuf_length(&text) > 0) {
        vbuf_append(body, "[MESSAGE]\nText=");
        vbuf_appendbuf(body, &text);
        vbuf_append(body, "\n\n");
    }
    if (qe_option_get(qe, QRP_KEY_MSGCLASS)) {
        vbuf_append(body, "Class=");
        vbuf_appendint(body, qe_option_getint(qe, QRP_KEY_MSGCLASS, 0));
        vbuf_append(body, "\n");
    }
    int vp = connector_get_vp(c, qe);
    // The value is divided down to minutes: 3600 is written as "60m", and a remainder is dropped,
    // so 90 gives "1m".
    if (vp != CONNECTOR_UNSET && vp > 0) {
        vbuf_append(body, "ValidityPeriod=");
        vbuf_appendint(body, vp / 60);
        vbuf_append(body, "m\n");
    }
    vbuf_freeptr(&text);
    return 0;
}

int http_gendata_swapcom(vbuf_t *query, connectorchild_t *cc, QE *qe, const char *source,
                         const char *dests) {
    connector_t *c = cc->connector;
    connectorinfo_t *info = credentials(cc, qe);
    if (info) {
        if (info->username) http_append_encoded(query, "UserName", info->username);
        if (info->password) http_append_encoded(query, "Password", info->password);
    }
    if (dests && *dests) http_append_encoded(query, "DA", dests);
    if (source && *source) http_append_encoded(query, "SOA", source);
    unsigned long flags = 0;
    // Class 0 gives 4, class 1 gives 12 and class 3 gives 28. The mask keeps two bits of the
    // class, so 5 would come out like 1. Without the option nothing is added, which keeps "no
    // class" apart from class 0.
    if (qe_option_get(qe, QRP_KEY_MSGCLASS))
        flags += 4 + ((unsigned long)(qe_option_getint(qe, QRP_KEY_MSGCLASS, 0) * 8) & 0x18);
    vbuf_t text;
    vbuf_init0(&text);
    int code = 0;
    // The conversion has to run before the flags are written, because the code it yields decides
    // both the flag bits and how Content is encoded.
    connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &code, &text);
    bool has_udh = qe->udh && udh_length(qe->udh) > 0;
    if (code == 4) flags += 0x4000;
    // Added once even if the content is binary and a header is present too. A code 2 message of
    // class 1 thus gets 12 + 69632 = 69644.
    if (code == 2 || has_udh) flags += 0x11000;
    vbuf_append(query, "Flags=");
    vbuf_appendint64(query, int64_t(flags));
    vbuf_appendbyte(query, '&');
    if (has_udh) {
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(qe->udh, &hex);
        vbuf_append(query, "UDH=");
        vbuf_appendbuf(query, &hex);
        vbuf_freeptr(&hex);
        vbuf_appendbyte(query, '&');
    }
    // The test is for the option, not for the converted text, so a message that is present but
    // empty still sends "Content=". Only code 2 goes as hex.
    if (qe_option_get(qe, QRP_KEY_MESSAGE)) {
        vbuf_append(query, "Content=");
        if (code == 2)
            vbuf_append_vbuf_hex(query, &text);
        else
            vbuf_append_vbuf_urldata(query, &text);
        vbuf_appendbyte(query, '&');
    }
    vbuf_freeptr(&text);
    trim_amp(query);
    return 0;
}

void arcor_appendmsg(vbuf_t *xml, message_t *m, time_t now) {
    struct tm tm;
    // Yields local time as day.month.year hour.minute.second, with dots in the time as well.
    // tm_mon counts from 0 and tm_year from 1900, hence the additions below. The _r form fills a
    // struct of this call's own, so threads do not share a result.
    localtime_r(&now, &tm);
    vbuf_append(xml, "<SMS2HTTP_MSG><TIMESTAMP>");
    vbuf_appendint0(xml, tm.tm_mday, 2);
    vbuf_appendbyte(xml, '.');
    vbuf_appendint0(xml, tm.tm_mon + 1, 2);
    vbuf_appendbyte(xml, '.');
    vbuf_appendint0(xml, tm.tm_year + 1900, 4);
    vbuf_appendbyte(xml, ' ');
    vbuf_appendint0(xml, tm.tm_hour, 2);
    vbuf_appendbyte(xml, '.');
    vbuf_appendint0(xml, tm.tm_min, 2);
    vbuf_appendbyte(xml, '.');
    vbuf_appendint0(xml, tm.tm_sec, 2);
    vbuf_append(xml, "</TIMESTAMP><RECEIVER>");
    // RECEIVER is written even when it is empty, whereas ORIGINATOR and SOURCE_PRV are left out
    // when there is nothing to put in them.
    vbuf_appendcdata(xml, m->destaddr ? m->destaddr : "");
    vbuf_append(xml, "</RECEIVER>");
    if (m->sourceaddr && *m->sourceaddr) {
        vbuf_append(xml, "<ORIGINATOR>");
        vbuf_appendcdata(xml, m->sourceaddr);
        vbuf_append(xml, "</ORIGINATOR>");
    }
    // A message need not have a queue entry behind it, so m->qe is tested before its option is
    // read.
    const char *origin = m->qe ? qe_option_get(m->qe, QRP_KEY_ORIGIN) : nullptr;
    if (origin) {
        vbuf_append(xml, "<SOURCE_PRV>");
        vbuf_appendcdata(xml, origin);
        vbuf_append(xml, "</SOURCE_PRV>");
    }
    vbuf_append(xml, "<SMS TYPE=\"ALPHANUM\">");
    int len = 0;
    const char *text = text_of(m, &len);
    vbuf_appendcdata2(xml, text, len);
    vbuf_append(xml, "</SMS></SMS2HTTP_MSG>");
}

// Reads every line that begins with exactly "Status=", so the last one wins. The peer's 0 means
// success and becomes 200; other numbers are stored as they are. With no such line res->status
// keeps its earlier value.
int http_parse_response_swapcom(http_response_t *res) {
    if (!res) return -1;
    for_each_line(res, [&](const std::string &line) {
        if (line.compare(0, 7, "Status=") == 0) {
            int s = leading_number(line.c_str() + 7);
            res->status = s == 0 ? 200 : s;
        }
        return true;
    });
    return 0;
}

int http_parse_response_mobileway(http_response_t *res) {
    if (!res) return -1;
    bool next = false;
    for_each_line(res, [&](const std::string &line) {
        // This test stands before the search for the body tag, so the number is taken from the
        // line after the tag and not from the tag's own line. The scan ends there, and later lines
        // cannot change the status.
        if (next) {
            int s = leading_number(line.c_str());
            res->status = s == 0 ? 200 : s;
            return false;
        }
        if (strncasecmp(line.c_str(), "<body>", 6) == 0) next = true;
        return true;
    });
    return 0;
}

int http_parse_response_syniverse(connectorchild_t *cc, http_response_t *res) {
    // Any other status returns before the HLR fields are touched.
    if (!res || res->status != 200) return -1;
    std::string body(vbuf_tostring(&res->data), size_t(vbuf_length(&res->data)));
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::string f[9];
    size_t pos = 0;
    int got = 0;
    // "0|ok|77|4917|49||m1|262|01" fills all nine fields, so got is 9. "0|ok||x" stops at the
    // empty third field with got at 2, which leaves the id empty, and http_handle_hlr_syniverse
    // then reports nothing.
    for (int i = 0; i < 9; i++) {
        size_t bar = body.find('|', pos);
        std::string v = body.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        // The sixth field is the one that must be empty; every other ends the scan when it is.
        if (i == 5 ? !v.empty() : v.empty()) break;
        f[i] = v;
        got = i + 1;
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    // The buffers are emptied first, so a short reply cannot leave values from before in the
    // fields it did not reach.
    vbuf_init(&res->hlrstatus);
    vbuf_init(&res->id);
    vbuf_init(&res->msc);
    vbuf_init(&res->mcc);
    vbuf_init(&res->mnc);
    // got counts fields from 1 while f is indexed from 0, so the id, third in the line, needs got
    // of at least 3 and sits in f[2].
    if (got >= 1) vbuf_append(&res->hlrstatus, f[0].c_str());
    if (got >= 3) vbuf_append(&res->id, f[2].c_str());
    if (got >= 7) vbuf_append(&res->msc, f[6].c_str());
    if (got >= 8) vbuf_append(&res->mcc, f[7].c_str());
    if (got >= 9) vbuf_append(&res->mnc, f[8].c_str());
    CLOG(cc, XLOG_DEBUG,
         "%s: %s parsed `%s' returned %d, into status: `%s' statustext: `%s' id: `%s' msisdn: "
         "`%s' prefix: `%s' msc: `%s' hlrmcc: `%s' hlrmnc: `%s'\n",
         __func__, ccname(cc), body.c_str(), got, f[0].c_str(), f[1].c_str(), f[2].c_str(),
         f[3].c_str(), f[4].c_str(), f[6].c_str(), f[7].c_str(), f[8].c_str());
    return 0;
}

// Only logs the body; res->status stays as it came, and even a null reply returns 0.
int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *res) {
    if (!res) return 0;
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter for response status %d data `%s'\n", __func__, ccname(cc),
         res->status, vbuf_tostring(&res->data));
    return 0;
}

int http_parse_response_default(connectorchild_t *cc, http_response_t *res, int batch) {
    if (!res) return -1;
    const char *d = vbuf_tostring(&res->data);
    int n = vbuf_length(&res->data);
    if (!batch) {
        // Only the first two characters are compared, so any body that begins with "-1" turns the
        // reply into a 400.
        if (n >= 2 && d[0] == '-' && d[1] == '1') {
            res->status = 400;
            return -1;
        }
        return 0;
    }
    // A batch is accepted with an empty body or one that begins with "ok" in any case. Otherwise
    // the status becomes 400 but the return value stays 0, so the caller has to look at
    // res->status.
    if (n > 0 && !(n >= 2 && strncasecmp(d, "ok", 2) == 0)) {
        CLOG(cc, XLOG_WARNING, "%s: %s got reply %s\n", __func__, ccname(cc), d);
        res->status = 400;
    }
    return 0;
}

void http_handle_hlr_syniverse(connectorchild_t *cc, http_response_t *res) {
    if (!cc || !res || cc->connector->protocol != PROTOCOL_HTTP ||
        cc->connector->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR)
        return;
    // The id is what the report is matched by, as it becomes the keyword below, so a reply without
    // one is dropped.
    if (vbuf_length(&res->id) == 0) return;
    dlrinfo_t *info = dlrinfo_create();
    int hs = leading_number(vbuf_tostring(&res->hlrstatus));
    // Codes 3, 31 and 241 fail with error "9" and code 9 fails with error "1", so the two kinds
    // stay distinguishable in the report. A code not listed gives the unknown status and not a
    // failure.
    switch (hs) {
        case 0:
            info->status = QRP_STATUS_DELIVERED;
            break;
        case 3:
        case 31:
        case 241:
            info->status = QRP_STATUS_FAILED;
            vbuf_append(&info->err, "9");
            break;
        case 5:
            info->status = QRP_STATUS_REJECTED;
            break;
        case 9:
            info->status = QRP_STATUS_FAILED;
            vbuf_append(&info->err, "1");
            break;
        default:
            info->status = QRP_STATUS_UNKNOWN;
            break;
    }
    vbuf_appendbuf(&info->keyword, &res->id);
    // http_parse_response_syniverse does not fill the imsi, so this passes on whatever the reply
    // already held.
    vbuf_appendbuf(&info->imsi, &res->imsi);
    vbuf_appendbuf(&info->msc, &res->msc);
    vbuf_appendbuf(&info->mcc, &res->mcc);
    vbuf_appendbuf(&info->mnc, &res->mnc);
    dlr_extract_and_send(cc, nullptr, nullptr, info, nullptr);  // takes the record
}

}  // extern "C"
