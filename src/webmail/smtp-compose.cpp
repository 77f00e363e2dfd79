// The text of outgoing mails: the header block with the message's options as "X-KUV-Option-"
// headers (the SMTP server of another gateway reads them back), the MIME headers of the body,
// report mails and MMS mails.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/mime.h"
#include "messages/mm1.h"
#include "messages/rfc822.h"
#include "messages/udh.h"
#include "webmail/mm7docs.h"
#include "webmail/smtp.h"

namespace {

// A missing option, a null qe and an empty value all come back as an empty string, so callers test
// empty() and cannot tell these cases apart. The copy goes by length, so a zero byte inside the
// value does not cut it short.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *v = qe ? qe_option_get2(qe, key, &len) : nullptr;
    return v ? std::string(v, size_t(len)) : std::string();
}

// Searches by length, not to the first zero byte, so a line end behind a zero byte is found too.
// len must not be negative, since it is cast to size_t.
bool has_crlf(const char *p, int len) {
    return memchr(p, '\r', size_t(len)) || memchr(p, '\n', size_t(len));
}

// RFC 2047 "Q": a blank becomes "_", and what would end or confuse the word is escaped.
void append_qword(vbuf_t *out, const unsigned char *p, int len) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < len; i++) {
        unsigned char c = p[i];
        // A blank becomes "_", which is why a real "_" has to take the escape branch below: left
        // as it is, it would be read back as a blank.
        if (c == ' ') {
            vbuf_appendbyte(out, '_');
        } else if (c < 33 || c > 126 || c == '=' || c == '?' || c == '_') {
            // The high four bits come first: 0xE9 gives hex[14] and hex[9], so "=E9". The three
            // bytes carry no terminating zero and are therefore appended by length.
            char b[3] = {'=', hex[c >> 4], hex[c & 15]};
            vbuf_append2(out, b, 3);
        } else {
            vbuf_appendbyte(out, c);
        }
    }
}

// The line end goes in front of the name, so the header written last always stays open and the
// next one closes it. Text that follows a header value must bring its own line end.
void crlf_header(vbuf_t *out, const char *name) {
    vbuf_append(out, "\r\n");
    vbuf_append(out, name);
}

struct OptLine {
    int key;
    std::string header;  // "X-KUV-Option-NAME: value", or empty when refused
    // This flag, not the content of header, decides whether smtp_genbasicheader writes the line: a
    // refused line may still hold the start of its text.
    bool bad;
};

// Carries the state of the option walk through the void pointer of the callback. Lines are
// gathered here instead of being written at once, because they are sorted by key before they go
// out.
struct Walk {
    connectorchild_t *cc;
    QE *qe;
    bool custom_out;
    std::vector<OptLine> lines;
};

// Turns one stored option into a finished header line in Walk::lines. Options that are deleted,
// written elsewhere, not permitted or marked as system are dropped silently; a value with a line
// end is kept as a bad line, so that the caller can report it.
void collect(qrp_option_t *o, void *arg) {
    auto *w = static_cast<Walk *>(arg);
    int key = o->key;
    if (key <= 0 || (o->flags & QRP_OPTION_DELETED)) return;
    // Some of these keys have a header of their own: PROTOCOLID comes from the connector's
    // computed value in smtp_genbasicheader and CHARCODE from charcode_out in smtp_genheader.
    // Letting the stored option through as well would write the header twice, perhaps with another
    // value.
    switch (key) {
        // The text is the body; addresses and the user were written before the walk.
        case QRP_KEY_MESSAGE:
        case QRP_KEY_MESSAGELEN:
        case QRP_KEY_SOURCEADDR:
        case QRP_KEY_DESTADDR:
        case QRP_KEY_USERNAME:
        case 3:
        case 4:
        case 9:
        case 10:
        case 19:
        case QRP_KEY_CHARCODE:
        case QRP_KEY_ROUTE:
        case QRP_KEY_PROTOCOLID:
        case QRP_KEY_HEADER:
        case 153:
        case 154:
        case 155:
            return;
        default:
            break;
    }
    if ((key == QRP_KEY_SMPPOPTION || key == QRP_KEY_CUSTOM_OPTION) && !w->custom_out) return;
    const qrp_kwh_t *kwh = qrp_getkwhfromkey(key);
    if (kwh && qrp_issystemkwh(kwh) && key != QRP_KEY_USERNAME) return;
    OptLine line{key, {}, false};
    vbuf_t v;
    vbuf_init0(&v);
    // qrp_option_print supplies both the name and the value of a custom option. The text does not
    // pass through smtp_append_value, so the check for line ends is made here on the whole line,
    // and nothing is encoded.
    if (key == QRP_KEY_CUSTOM_OPTION) {
        vbuf_append(&v, "X-KUV-Option-");
        qrp_option_print(o, &v, 96);
        if (has_crlf(vbuf_notnull(&v), vbuf_length(&v))) line.bad = true;
        line.header = vbuf_tostring(&v);
    } else {
        char kb[QRP_KEYWORD_BUFSIZE];
        const char *name = qrp_getkeyword2(key, kb);
        std::string value;
        // The keyword is asked of the connector instead of being taken from the stored option. The
        // buffer returned is released here, after its bytes have been copied by length.
        if (key == QRP_KEY_KEYWORD) {
            int klen = 0;
            char *k = connector_getkeyword(w->cc->connector, w->qe, &klen);
            if (k) value.assign(k, size_t(klen));
            zot_free(k);
        } else {
            value.assign(vbuf_notnull(&o->vbuf), size_t(vbuf_length(&o->vbuf)));
        }
        vbuf_append(&v, "X-KUV-Option-");
        vbuf_append(&v, name ? name : "");
        vbuf_append(&v, ": ");
        // smtp_append_value writes nothing when it refuses, so a bad line ends after the colon and
        // blank. The debug line below prints "(refused)" in place of it.
        if (smtp_append_value(&v, value.data(), int(value.size())) != 0) line.bad = true;
        line.header = vbuf_tostring(&v);
        CLOG(w->cc, XLOG_DEBUG, "%s: %s key=%d %s\n", __func__, ccname(w->cc), key,
             line.bad ? "(refused)" : line.header.c_str());
    }
    vbuf_freeptr(&v);
    w->lines.push_back(std::move(line));
}

}  // namespace

extern "C" {

// A null connector, a missing domain and an empty one all give the default, so the part after "@"
// in a Message-ID is never empty. The result is borrowed; callers must not free it.
const char *smtp_getmydomain(connector_t *c) {
    static const char def[] = "localhost.localdomain";
    if (!c) return def;
    const char *d = connector_fqeoption_get(c, nullptr, QRP_KEY_DOMAIN);
    return d && *d ? d : def;
}

// Writes a header value in the narrowest form that holds it. Plain ASCII goes out unchanged; code
// points up to 255 give a Latin-1 word, so "café" becomes "=?ISO-8859-1?Q?caf=E9?="; one code
// point from 256 up turns the whole value into UTF-8, so a lone euro sign becomes
// "=?UTF-8?Q?=E2=82=AC?=". Empty input writes nothing and counts as success.
int smtp_append_value(vbuf_t *out, const char *bytes, int len) {
    if (!out) return -1;
    if (!bytes || len <= 0) return 0;
    // Tested before the first byte is written, so that out is unchanged when the value is refused.
    if (has_crlf(bytes, len)) return -1;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = p + len;
    bool high = false, wide = false;
    std::string latin1;
    for (const unsigned char *q = p; q < end;) {
        uint32_t cp = smtp_utf8_next(&q, end);
        if (cp >= 256)
            wide = true;
        else if (cp >= 128)
            high = true;
        // Code points above 255 are cut to their low byte here. That does no harm, because latin1
        // is used only if wide stayed false; the UTF-8 branch encodes the original bytes.
        latin1 += char(cp & 0xFF);
    }
    if (!high && !wide) {
        vbuf_append2(out, bytes, len);
    } else if (!wide) {
        vbuf_append(out, "=?ISO-8859-1?Q?");
        append_qword(out, reinterpret_cast<const unsigned char *>(latin1.data()),
                     int(latin1.size()));
        vbuf_append(out, "?=");
    } else {
        vbuf_append(out, "=?UTF-8?Q?");
        append_qword(out, p, len);
        vbuf_append(out, "?=");
    }
    return 0;
}

int smtp_append_value_vbuf(vbuf_t *out, const vbuf_t *value) {
    if (!value) return 0;
    return smtp_append_value(out, vbuf_notnull(value), vbuf_length(value));
}

// INT32_MIN stands for "not set" and is left out whatever the default is. With default 0 a value
// of 1 gives "X-KUV-Option-DLR: 1" and 0 gives nothing. The keyword is written unchecked, so pass
// constants.
void smtp_appendnondefault(vbuf_t *out, const char *keyword, int value, int def) {
    if (!out || value == def || value == INT32_MIN) return;
    vbuf_append(out, "\r\nX-KUV-Option-");
    vbuf_append(out, keyword);
    vbuf_append(out, ": ");
    vbuf_append(out, std::to_string(value).c_str());
}

// Writes the headers shared by text, report and MMS mails and leaves the last one without a line
// end, for the caller to go on. After a refused value the remaining headers are still written, so
// -1 does not mean that out is empty: the caller has to look at the result.
int smtp_genbasicheader(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *source,
                        const char *recipient, const char *subject, int dlr) {
    if (!out || !cc || !qe) return -1;
    connector_t *c = cc->connector;
    int flags0 = connector_getflags(c, CONNECTOR_FLAGS1),
        flags1 = connector_getflags(c, CONNECTOR_FLAGS2);
    const char *src = source ? source : "";
    const char *dst = recipient ? recipient : "";
    int bad = 0;
    // The results are joined with OR, so one -1 sticks and a later success cannot clear it.
    auto value = [&](const std::string &v) {
        bad |= smtp_append_value(out, v.data(), int(v.size()));
    };
    // Addresses come from the connector's rules and hold no line end; a full name is checked.
    const char *sfn = connector_fqeoption_get(c, qe, QRP_KEY_SOURCEFULLNAME);
    const char *dfn = connector_fqeoption_get(c, qe, QRP_KEY_DESTFULLNAME);
    // This header brings its own line end, because "To: " follows without one. With no source the
    // block therefore starts directly with "To: " and not with an empty line, which would end the
    // headers.
    if (*src) {
        vbuf_append(out, "From: ");
        if (sfn && *sfn) {
            value(sfn);
            vbuf_append(out, " <");
            vbuf_append(out, src);
            vbuf_append(out, ">");
        } else {
            vbuf_append(out, src);
        }
        vbuf_append(out, "\r\n");
    }
    vbuf_append(out, "To: ");
    if (dfn && *dfn) {
        value(dfn);
        vbuf_append(out, " <");
        vbuf_append(out, dst);
        vbuf_append(out, ">");
    } else {
        vbuf_append(out, dst);
    }
    if (!(flags0 & CONNECTOR_FLAG_SUPPRESS_KUVHEADERS)) {
        crlf_header(out, "Date: ");
        smtp_append_date(out, 0);
    }
    std::string subj = subject ? subject : "";
    // The default subject is looked up without the entry, so it is the connector's own setting and
    // applies only when the caller gave none.
    if (subj.empty()) {
        const char *s = connector_fqeoption_get(c, nullptr, QRP_KEY_SUBJECT);
        if (s) subj = s;
    }
    if (!subj.empty()) {
        crlf_header(out, "Subject: ");
        value(subj);
    }
    // The entry's id between timestamp and domain keeps apart the mails that are written within
    // the same second.
    crlf_header(out, "Message-ID: <");
    vbuf_t ts;
    vbuf_init0(&ts);
    gettimestamp(&ts, time(nullptr));
    vbuf_appendbuf(out, &ts);
    vbuf_freeptr(&ts);
    vbuf_append(out, ".");
    vbuf_append(out, qe_id_s(qe));
    vbuf_append(out, "@");
    vbuf_append(out, smtp_getmydomain(c));
    vbuf_append(out, ">");
    std::string inreplyto = opt(qe, QRP_KEY_INREPLYTO), references = opt(qe, QRP_KEY_REFERENCES);
    if (!inreplyto.empty()) {
        crlf_header(out, "In-Reply-To: ");
        value(inreplyto);
    }
    // The mail being answered comes last in the list: references "<a> <b>" with in-reply-to "<c>"
    // give "<a> <b> <c>". If only one of the two is set, it stands alone.
    if (!inreplyto.empty() || !references.empty()) {
        crlf_header(out, "References: ");
        value(references.empty()  ? inreplyto
              : inreplyto.empty() ? references
                                  : references + " " + inreplyto);
    }
    smtp_appendnondefault(out, "SOURCEADDRTON",
                          connector_getaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, src),
                          -1);
    smtp_appendnondefault(out, "SOURCEADDRNPI",
                          connector_getaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, src),
                          -1);
    smtp_appendnondefault(out, "DESTADDRTON",
                          connector_getaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, dst), -1);
    smtp_appendnondefault(out, "DESTADDRNPI",
                          connector_getaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, dst), -1);
    smtp_appendnondefault(out, "DLR", dlr, 0);
    smtp_appendnondefault(out, "PROTOCOLID", connector_getprotocolid(c, qe, 0), 0);
    // The value for "absent" is also the default, so a class of 0 is written like any other. DCS
    // does the same below with -1.
    smtp_appendnondefault(out, "MSGCLASS", qe_option_getint(qe, QRP_KEY_MSGCLASS, INT32_MIN),
                          INT32_MIN);
    smtp_appendnondefault(out, "DCS", qe_option_getint(qe, QRP_KEY_DCS, -1), -1);
    if (*src) {
        crlf_header(out, "X-KUV-Option-SOURCEADDR: ");
        value(src);
    }
    if (*dst) {
        crlf_header(out, "X-KUV-Option-DESTADDR: ");
        value(dst);
    }
    // The user name goes out unencoded and so needs its own check for line ends. As bad is shared,
    // an earlier refusal also leaves this header without its value; the result is -1 in both
    // cases.
    if (std::string user = opt(qe, QRP_KEY_USERNAME); !user.empty()) {
        if (has_crlf(user.data(), int(user.size()))) bad = -1;
        crlf_header(out, "X-KUV-Option-USERNAME: ");
        if (!bad) vbuf_append2(out, user.data(), int(user.size()));
    }
    if (qe_option_getint(qe, QRP_KEY_PRIORITY, 0) == 1) {
        crlf_header(out, "X-KUV-Option-PRIORITY: 1");
        crlf_header(out, "X-Priority: 1");
    }
    Walk w{cc, qe, (flags1 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT) != 0, {}};
    qe_foreach_oh_option(qe, collect, &w);
    // Sorting by key makes the header order independent of the order of storage. The sort is
    // stable, so several options with the same key keep their sequence.
    std::stable_sort(w.lines.begin(), w.lines.end(),
                     [](const OptLine &a, const OptLine &b) { return a.key < b.key; });
    for (const OptLine &l : w.lines) {
        if (l.bad) {
            // The key only: the value is what tried to start a header of its own.
            CLOG(cc, XLOG_WARNING, "%s: %s option %d holds a line end\n", __func__, ccname(cc),
                 l.key);
            bad = -1;
            continue;
        }
        vbuf_append(out, "\r\n");
        vbuf_append2(out, l.header.data(), int(l.header.size()));
    }
    // The hex goes to a buffer of its own first, so that no header name is written when there is
    // nothing to follow it.
    if (qe->udh) {
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(qe->udh, &hex);
        if (vbuf_length(&hex)) {
            crlf_header(out, "X-KUV-Option-UDH: ");
            vbuf_appendbuf(out, &hex);
        }
        vbuf_freeptr(&hex);
    }
    return bad ? -1 : 0;
}

// Adds the MIME headers to the basic ones and closes the block with an empty line. What the caller
// appends next is the body, which must already be quoted-printable. A refusal from the basic
// headers is carried through to the result.
int smtp_genheader(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *source,
                   const char *recipient, const char *subject, int charcode_out, int dlr) {
    if (!out || !cc || !qe) return -1;
    connector_t *c = cc->connector;
    int rc = smtp_genbasicheader(out, cc, qe, source, recipient, subject, dlr);
    if (charcode_out != 0)
        crlf_header(out, ("X-KUV-Option-CHARCODE: " + std::to_string(charcode_out)).c_str());
    crlf_header(out, "Mime-Version: 1.0");
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 5) {
        crlf_header(out, "X-KUV-Option-MSGTYPE: 5");
        std::string orig = opt(qe, QRP_KEY_MESSAGEIDIN);
        if (orig.empty()) orig = opt(qe, QRP_KEY_ORIGID);
        if (!orig.empty()) {
            crlf_header(out, "X-KUV-Option-ORIGID: ");
            if (smtp_append_value(out, orig.data(), int(orig.size()))) rc = -1;
        }
        if (qe_option_present(qe, QRP_KEY_STATUS))
            crlf_header(out, ("X-KUV-Option-STATUS: " + opt(qe, QRP_KEY_STATUS)).c_str());
        // The boundary is fixed and must match the "--abc" lines that smtp_builddlr writes into
        // the body. Without the flag no Content-Type is written, and MIME then takes the body as
        // plain text, which fits the short report.
        if (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_DSN)
            crlf_header(out,
                        "Content-Type: multipart/report; report-type=delivery-status;\r\n\t"
                        "boundary=abc");
    } else {
        std::string ct;
        switch (charcode_out) {
            case 0:
            case 3:
                ct = "text/plain; charset=iso-8859-1";
                break;
            case 1:
                ct = "text/plain; charset=GSM-7";
                break;
            case 2:
                ct = "application/octet-stream";
                break;
            case 4:
            case 32:
                ct = "text/plain; charset=UTF-8";
                break;
            default: {
                const char *name = charset_name(charcode_out);
                ct = std::string("text/plain; charset=") + (name ? name : "");
            }
        }
        crlf_header(out, ("Content-Type: " + ct).c_str());
    }
    crlf_header(out, "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
    return rc;
}

// Rebuilds the entry's binary MMS body as MIME: the message option becomes the body of a temporary
// message, is parsed into parts, and these are encoded with the connector's boundary. The body has
// to be in place before the parsing, and the parsing done before the encoding.
int smtp_mmstomime(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *source,
                   const char *recipient, const char *subject, int dlr) {
    if (!out || !cc || !qe) return -1;
    int rc = smtp_genbasicheader(out, cc, qe, source, recipient, subject, dlr);
    vbuf_append(out, "\r\nMime-Version: 1.0\r\n");
    mms_t *mms = mms_create();
    if (!mms->body) mms->body = mimepart_create();
    int len = 0;
    const char *body = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
    // The buffer already there is released before the pointer is replaced. A missing message
    // option becomes an empty buffer, not a null pointer.
    vbuf_destroy(mms->body->body);
    mms->body->body = vbuf_createbuf2(body ? body : "", body ? len : 0);
    mms_parse_binarybody(mms);
    mms_encodemime(out, mms, cc->connector->mimeboundary);
    mms_destroy(mms);
    return rc;
}

// Writes the body that goes with the Content-Type from smtp_genheader: two plain lines, or with
// the DSN flag a multipart report. Both functions test the same flag and have to agree. An entry
// without a status counts as 11, which the multipart form reports as failed.
void smtp_builddlr(connectorchild_t *cc, QE *qe, vbuf_t *body, vbuf_t *subject) {
    if (!cc || !qe || !body) return;
    connector_t *c = cc->connector;
    int status = qe_option_getint(qe, QRP_KEY_STATUS, 11);
    std::string s = std::to_string(status);
    if (!(connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_DSN)) {
        const char *cs = connector_fqeoption_get(c, nullptr, QRP_KEY_SUBJECT);
        // With a subject set at the connector nothing is written here, so that smtp_genbasicheader
        // can fall back to that one.
        if (subject && !(cs && *cs)) {
            vbuf_init(subject);
            vbuf_append(subject, "Delivery receipt");
        }
        vbuf_append(
            body,
            ("Message: " + opt(qe, QRP_KEY_MESSAGEIDIN) + "\r\nStatus: " + s + "\r\n").c_str());
        return;
    }
    if (subject) {
        vbuf_init(subject);
        vbuf_append(subject, status == 1 || status == 10 ? "Delivery notification (success)"
                                                         : "Delivery notification (failure)");
    }
    std::string envid = opt(qe, QRP_KEY_SCTS);
    if (envid.empty()) envid = opt(qe, QRP_KEY_MESSAGEIDIN);
    std::string dlraddr = opt(qe, QRP_KEY_DLRADDRESS);
    std::string dest = opt(qe, QRP_KEY_DESTADDR);
    std::string host = c->full_url ? vbuf_tostring(&c->full_url->host) : "";
    // Status 10 gives "Action: relayed (10)". smtp_dsn_parse reads an action up to the first
    // blank, so the number in brackets does not disturb it.
    const char *action = status == 1 ? "delivered" : status == 10 ? "relayed" : "failed";
    std::string b = "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nYour message (id " +
                    envid + ") was successfully delivered to " +
                    (dlraddr.empty() ? dest : dlraddr) +
                    ".\r\n\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\n"
                    "Reporting-MTA: dns; " +
                    host + "\r\nOriginal-Envelope-ID: " + envid + "\r\n\r\n";
    if (!dlraddr.empty()) b += "Original-Recipient: " + dlraddr + "\r\n";
    b += "Final-Recipient: rfc822;" + dest + "\r\nAction: " + action + " (" + s +
         ")\r\n\r\n--abc--\r\n";
    vbuf_append2(body, b.data(), int(b.size()));
}

// Writes a body as SMTP DATA, the final "." line included, so the caller adds nothing. For example
// "a", LF, ".b" becomes "a" CR LF "..b" CR LF "." CR LF. An empty body gives the final line alone.
void smtp_dotstuff(vbuf_t *out, const char *bytes, int len) {
    if (!out) return;
    bool bol = true;
    for (int i = 0; bytes && i < len; i++) {
        char ch = bytes[i];
        if (bol && ch == '.') vbuf_appendbyte(out, '.');
        bol = false;
        // The CR of a CR LF pair is dropped and its LF then writes both bytes; otherwise each pair
        // would come out as two line ends.
        if (ch == '\r' && i + 1 < len && bytes[i + 1] == '\n') continue;
        // A bare CR or LF is a line end to some servers: each becomes CR LF, so that no
        // server reads a line "." that was not stuffed.
        if (ch == '\n' || ch == '\r') {
            vbuf_append2(out, "\r\n", 2);
            bol = true;
            continue;
        }
        vbuf_appendbyte(out, ch);
    }
    // The final "." must stand on a line of its own, so a last line without an end gets one. After
    // a line end bol is true and no empty line is added.
    if (!bol) vbuf_append2(out, "\r\n", 2);
    vbuf_append2(out, ".\r\n", 3);
}

}  // extern "C"
