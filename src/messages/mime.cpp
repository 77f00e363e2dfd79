/* MIME part tree: writer, lookups and release. */
#include "messages/mime.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/vbufenc.h"

namespace {

const char *yesno(bool b) {
    return b ? "yes" : "no";
}

// N counts the literal's terminator, so N - 1 compares just the prefix. A null string has no
// prefix.
template <size_t N>
bool has_prefix(const char *s, const char (&prefix)[N]) {
    return s && strncasecmp(s, prefix, N - 1) == 0;
}

bool same(const char *s, const char *t) {
    return s && strcasecmp(s, t) == 0;
}

/* What the writer asks of a leaf's content type, worked out once per part. */
struct typeinfo_t {
    bool text;        /* text/... */
    bool text_plain;  /* text/plain */
    bool text_xml;    /* text/xml */
    bool image;       /* image/... */
    bool application; /* application/... */
    bool app_xml;     /* application/xml */
    bool smil;        /* application/smil */
};

// The offsets skip the prefix just matched, 5 for text/ and 12 for application/. The rest must
// match whole, so text/plain followed by parameters sets text but not text_plain. A null type
// leaves all flags false.
typeinfo_t classify(const char *type) {
    typeinfo_t t{};
    if (!type) return t;
    if (has_prefix(type, "text/")) {
        t.text = true;
        t.text_plain = strcasecmp(type + 5, "plain") == 0;
        t.text_xml = strcasecmp(type + 5, "xml") == 0;
    } else if (has_prefix(type, "image/")) {
        t.image = true;
    } else if (has_prefix(type, "application/")) {
        t.application = true;
        t.app_xml = strcasecmp(type + 12, "xml") == 0;
        t.smil = strcasecmp(type + 12, "smil") == 0;
    }
    return t;
}

/* Text that goes inside a header line: a line break or a stray CR would end the line and let
 * message data write headers of its own, and a double quote would end a quoted value early;
 * both are blanked out. */
void append_headertext(vbuf_t *out, const char *s, bool quoted) {
    if (!s) return;
    const char *stops = quoted ? "\r\n\"" : "\r\n";
    for (const char *p = s;;) {
        // strcspn also stops at the terminator, which ends the loop below. Each stopped character
        // becomes one space, so CR LF gives two.
        size_t run = strcspn(p, stops);
        vbuf_append2(out, p, (int)run);
        if (!p[run]) return;
        vbuf_appendbyte(out, ' ');
        p += run + 1;
    }
}

/* Latin-1 text as UTF-8 into out; false (out untouched) when the text is ASCII and needs no
 * copy at all. */
bool latin1_to_utf8(const char *data, int len, vbuf_t *out) {
    const unsigned char *p = (const unsigned char *)data;
    int i = 0;
    /* Eight bytes at a time: a SOAP document is long and almost always ASCII. */
    for (uint64_t w; i + 8 <= len; i += 8) {
        memcpy(&w, p + i, 8);
        // The mask tests the top bit of all eight bytes at once; the byte loop below then finds
        // the exact position and covers the tail.
        if (w & 0x8080808080808080ULL) break;
    }
    while (i < len && p[i] < 0x80) i++;
    if (i == len) return false;
    // A Latin-1 character takes at most two bytes in UTF-8, so twice the length is enough. If that
    // room cannot be had, the characters are appended one by one instead.
    if (vbuf_ensure(out, len * 2) < 0) {
        for (int k = 0; k < len; k++) vbuf_append_utf8(out, p[k]);
        return true;
    }
    char *w = out->ptr + out->len;
    memcpy(w, data, (size_t)i);
    w += i;
    for (; i < len; i++) {
        // A byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
        if (p[i] < 0x80) {
            *w++ = (char)p[i];
        } else {
            *w++ = (char)(0xC0 | (p[i] >> 6));
            *w++ = (char)(0x80 | (p[i] & 0x3F));
        }
    }
    out->len = (uint32_t)(w - out->ptr);
    out->ptr[out->len] = 0;
    return true;
}

// The level keeps nested multiparts apart: abc gives abc.1 outside and abc.2 within. The
// declaration and its delimiter lines must come through here with the same level, or a reader
// cannot find the parts.
void append_boundary(vbuf_t *out, const mimeinfo_t *info, int level) {
    append_headertext(out, info->boundary, true);
    vbuf_appendbyte(out, '.');
    vbuf_appendint(out, level);
}

// The name literal brings its own separator and equals sign; a null value leaves out the whole
// parameter.
template <size_t N>
void append_param(vbuf_t *out, const char (&name)[N], const char *value) {
    if (!value) return;
    vbuf_appendlit(out, name);
    vbuf_appendbyte(out, '"');
    append_headertext(out, value, true);
    vbuf_appendbyte(out, '"');
}

void append_contentid(vbuf_t *out, const mimepart_t *part) {
    if (!part->id) return;
    /* An id read from a message keeps its angle brackets; they are not doubled. */
    size_t n = strlen(part->id);
    // The length is tested first so that an empty id is not read before its start.
    bool bracketed = n >= 2 && part->id[0] == '<' && part->id[n - 1] == '>';
    vbuf_appendlit(out, "Content-Id: ");
    if (!bracketed) vbuf_appendbyte(out, '<');
    append_headertext(out, part->id, false);
    vbuf_append(out, bracketed ? "\r\n" : ">\r\n");
}

enum transfer_t { TE_NONE, TE_BINARY, TE_7BIT, TE_QP, TE_BASE64 };

// Completes a leaf after its Content-Type line: disposition, transfer encoding, Content-Id, then
// the data. A textcode of 32 means that the header announced UTF-8, so the data is converted
// before it is encoded. The part itself may gain an id.
void encode_single(mimepart_t *part, const typeinfo_t &t, mimeinfo_t *info, int textcode,
                   int protocol, int subprotocol) {
    const char *type = part->content_type;
    bool ppg = protocol == PROTOCOL_PAP && subprotocol == SUBPROTOCOL_PPG;
    bool mm7 = protocol == PROTOCOL_MM7;
    bool cmgpap = protocol == PROTOCOL_CMGPAP;
    /* At depth 0 the part's header lines belong to the caller's header buffer and only the
     * data to the body; inside a multipart both are the body. */
    vbuf_t *h = info->headers ? info->headers : info->vbuf;
    vbuf_t *b = info->vbuf;

    if (!ppg) {
        if (t.application && !t.app_xml) {
            vbuf_appendlit(h, "\r\nContent-Disposition: attachment");
        } else if (cmgpap) {
            vbuf_appendlit(h, "\r\nContent-Disposition: inline");
            append_param(h, "; filename=", part->name);
        }
    }

    // The PPG and CMGPAP choices come before the type is looked at. Otherwise a part without a
    // type gets base64, although its header says text/plain, and SMIL is handled with the text
    // types despite its application/ prefix.
    transfer_t te;
    if (ppg) {
        te = TE_NONE;
    } else if (cmgpap) {
        te = t.image ? TE_BINARY : TE_NONE;
    } else if (!type) {
        te = TE_BASE64;
    } else if (t.text || t.smil) {
        if (mm7) {
            if (t.text_plain)
                te = textcode == 32 ? TE_QP : TE_7BIT;
            else
                te = TE_BINARY;
        } else {
            te = TE_QP;
        }
    } else if (t.app_xml) {
        te = TE_QP;
    } else {
        te = TE_BASE64;
    }

    // The id is stored in the part, which then owns it, so a second write repeats the same one.
    // Without a name the part's address serves, which differs between parts that exist at the same
    // time.
    if (mm7 && !part->id) {
        if (part->name) {
            part->id = xstrdup(part->name);
        } else {
            char buf[32];
            snprintf(buf, sizeof buf, "%p", (void *)part);
            part->id = xstrdup(buf);
        }
    }

    const char *data = part->body ? vbuf_notnull(part->body) : "";
    int datalen = part->body ? vbuf_length(part->body) : 0;
    // data may point into this buffer, so it is released only after the body has been written.
    vbuf_t converted;
    vbuf_init0(&converted);
    // An MM7 SOAP document is written as UTF-8 already; converting it again would garble
    // every character beyond ASCII.
    bool written_utf8 = mm7 && t.text_xml;
    if (textcode == 32 && !written_utf8 && latin1_to_utf8(data, datalen, &converted)) {
        data = vbuf_notnull(&converted);
        datalen = vbuf_length(&converted);
    }

    // The previous header line is still open here; the leading CR LF of each literal ends it, and
    // the trailing one lets Content-Id start on a line of its own.
    switch (te) {
        case TE_QP:
            vbuf_appendlit(h, "\r\nContent-Transfer-Encoding: quoted-printable\r\n");
            break;
        case TE_BASE64:
            vbuf_appendlit(h, "\r\nContent-Transfer-Encoding: base64\r\n");
            break;
        case TE_7BIT:
            vbuf_appendlit(h, "\r\nContent-Transfer-Encoding: 7bit\r\n");
            break;
        case TE_BINARY:
            vbuf_appendlit(h, "\r\nContent-Transfer-Encoding: binary\r\n");
            break;
        case TE_NONE:
            vbuf_appendlit(h, "\r\n");
            break;
    }
    append_contentid(h, part);
    /* The empty line; at depth 0 the caller ends its own header block. */
    if (h == b) vbuf_appendlit(b, "\r\n");

    switch (te) {
        case TE_QP:
            xtoqp(data, datalen, b);
            // Quoted-printable writes a literal equals sign as =3D, so a bare one at the end is a
            // soft line break with nothing after it. It is cut off and the terminator moved back.
            if (vbuf_length(b) > 0 && b->ptr[b->len - 1] == '=') b->ptr[--b->len] = 0;
            break;
        case TE_BASE64:
            xsto64(data, datalen, b);
            break;
        default:
            vbuf_append2(b, data, datalen);
            break;
    }
    vbuf_freeptr(&converted);
}

// Searches depth first. Only an application/smil part outside nested multiparts becomes the answer
// and ends the search; the recursion passes inside as true, so deeper parts can only become the
// candidate.
void findsmil_walk(const pbuf_t *parts, bool inside, mimepart_t **answer, mimepart_t **candidate) {
    if (!parts) return;
    for (int i = 0; i < parts->used && !*answer; i++) {
        mimepart_t *p = (mimepart_t *)parts->ptr[i];
        if (!p) continue;
        xlog(XLOG_DEBUG, "%s: Name=%s, type=%s, subparts=%s, body=%s\n", __func__,
             p->name ? p->name : "(null)", p->content_type ? p->content_type : "(null)",
             yesno(p->parts != nullptr), yesno(p->body != nullptr));
        if (p->parts) {
            findsmil_walk(p->parts, true, answer, candidate);
            continue;
        }
        // A nested application/smil replaces any earlier candidate, so the last one wins. A part
        // that merely has a .smil name counts only while there is no candidate.
        if (same(p->content_type, "application/smil")) {
            if (!inside) {
                xlog(XLOG_DEBUG2, "%s: Part `%s' is a real application/smil.\n", __func__,
                     p->name ? p->name : (p->id ? p->id : "noname"));
                *answer = p;
                return;
            }
            *candidate = p;
        } else if (!*candidate && p->name) {
            const char *dot = strrchr(p->name, '.');
            if (dot && strcasecmp(dot + 1, "smil") == 0) *candidate = p;
        }
    }
}

// A multipart/alternative counts once, since its parts are versions of one content. One text, an
// alternative of two and a multipart/related of three leaves give 1 + 1 + 3 = 5. Unnamed leaves
// count too.
int countleafs(const pbuf_t *parts) {
    int n = 0;
    if (!parts) return 0;
    for (int i = 0; i < parts->used; i++) {
        const mimepart_t *p = (const mimepart_t *)parts->ptr[i];
        if (!p) continue;
        xlog(XLOG_DEBUG, "%s: Name=%s, type=%s, subparts=%s (%d), body=%s\n", __func__,
             p->name ? p->name : "(null)", p->content_type ? p->content_type : "(null)",
             yesno(p->parts != nullptr), p->parts ? p->parts->used : 0, yesno(p->body != nullptr));
        if (!p->parts)
            n++;
        else if (same(p->content_type, "multipart/alternative"))
            n += pbuf_size(p->parts) > 0 ? 1 : 0;
        else
            n += countleafs(p->parts);
    }
    return n;
}

}  // namespace

extern "C" {

// Zeroed memory makes each pointer null, which the writer and the lookups take as absent.
mimepart_t *mimepart_create(void) {
    return (mimepart_t *)zot_calloc(1, sizeof(mimepart_t));
}

// The strings are released with zot_free, so fields must hold heap copies such as those from
// xstrdup, never literals.
void mimemail_freepart(mimepart_t *part) {
    if (!part) return;
    xlog(XLOG_DEBUG2, "%s: Clearing part %s, type %s\n", __func__,
         part->name ? part->name : "noname", part->content_type ? part->content_type : "notype");
    zot_free(part->content_type);
    zot_free(part->id);
    zot_free(part->name);
    zot_free(part->related_type);
    zot_free(part->related_start);
    vbuf_destroy(part->body);
    pbuf_free(part->parts);
    pbuf_free(part->headers);
    zot_free(part);
}

void mimemail_freepart_obj(void *part) {
    mimemail_freepart((mimepart_t *)part);
}

// Keeps a value from starting a header line of its own. A break followed by a space or tab is a
// fold and goes out as CR LF; any other becomes a space, so a, LF, b is written as a b. A break in
// the name drops the whole header.
void mime_addheader(const rfc822_headerfield_t *field, vbuf_t *vbuf) {
    if (!field || !vbuf) return;
    const char *key = vbuf_notnull(&field->key);
    if (strpbrk(key, "\r\n")) {
        xlog(XLOG_WARNING, "%s: header name with a line break refused\n", __func__);
        return;
    }
    vbuf_append(vbuf, key);
    vbuf_appendlit(vbuf, ": ");
    const char *v = vbuf_notnull(&field->value);
    int n = vbuf_length(&field->value);
    for (int i = 0; i < n; i++) {
        char c = v[i];
        if (c != '\r' && c != '\n') {
            vbuf_appendbyte(vbuf, (unsigned char)c);
            continue;
        }
        /* One line break: CR LF, a lone LF or a lone CR. */
        int j = i + 1;
        if (c == '\r' && j < n && v[j] == '\n') j++;
        if (j < n && (v[j] == ' ' || v[j] == '\t')) {
            vbuf_appendlit(vbuf, "\r\n");
        } else {
            vbuf_appendbyte(vbuf, ' ');
        }
        // j is the first character after the break, and the loop's increment brings i there, so
        // the space or tab of a fold is copied next.
        i = j - 1;
    }
    vbuf_appendlit(vbuf, "\r\n");
}

// Writes one part and, through recursion, its children. The state travels in info: level is the
// depth of the enclosing multipart, 0 for none, and headers takes the header lines until the
// outermost multipart redirects them to the body.
void mime_encodepart(void *obj, void *arg) {
    mimepart_t *part = (mimepart_t *)obj;
    mimeinfo_t *info = (mimeinfo_t *)arg;
    if (!part || !info || !info->vbuf) return;
    int protocol = PROTOCOL_NONE, subprotocol = SUBPROTOCOL_DEFAULT, mmscharcode = 0;
    if (info->cc && info->cc->connector) {
        protocol = info->cc->connector->protocol;
        subprotocol = info->cc->connector->subprotocol;
        mmscharcode = info->cc->connector->mms_charcode;
    }
    bool mm7 = protocol == PROTOCOL_MM7;
    bool multi = part->parts != nullptr;
    xlog(XLOG_DEBUG, "%s: Level=%d, found name=%s/%s, type=%s, subparts=%s, body=%s\n", __func__,
         info->level, part->id ? part->id : "(null)", part->name ? part->name : "(null)",
         part->content_type ? part->content_type : "(null)", yesno(multi),
         yesno(part->body != nullptr));

    vbuf_t *h = info->headers ? info->headers : info->vbuf;
    // This opens the part within its enclosing multipart. The CR LF in front belongs to the
    // delimiter, so the preceding data needs no line end.
    if (info->level > 0) {
        vbuf_appendlit(h, "\r\n--");
        append_boundary(h, info, info->level);
        vbuf_appendlit(h, "\r\n");
    }
    if (part->headers)
        for (int i = 0; i < part->headers->used; i++)
            mime_addheader((const rfc822_headerfield_t *)part->headers->ptr[i], h);

    int textcode = 0;
    const typeinfo_t t = classify(part->content_type);
    vbuf_appendlit(h, "Content-Type: ");
    if (multi) {
        if (part->content_type)
            append_headertext(h, part->content_type, false);
        else
            vbuf_append(h, part->related_start ? "multipart/related" : "multipart/mixed");
        // Raised before the boundary is declared, so that the declaration carries the number which
        // the children's delimiters will use.
        info->level++;
        vbuf_appendlit(h, "; boundary=\"");
        append_boundary(h, info, info->level);
        vbuf_appendbyte(h, '"');
    } else if (part->content_type) {
        append_headertext(h, part->content_type, false);
        // Outside MM7 a declared type leaves textcode at 0, so encode_single passes the data on
        // without converting its characters.
        if (mm7 && t.text_xml) {
            vbuf_appendlit(h, "; charset=UTF-8");
            textcode = 32;
        } else if (mm7 && t.text_plain) {
            textcode = mmscharcode;
            if (textcode == 32) vbuf_appendlit(h, "; charset=UTF-8");
        }
    } else {
        vbuf_appendlit(h, "text/plain");
        if (info->cc) {
            textcode = mmscharcode;
            xlog(XLOG_DEBUG2, "%s: %s Using charset %d for text/plain\n", __func__,
                 info->cc->nameno ? info->cc->nameno : "", textcode);
            if (textcode == 32) vbuf_appendlit(h, "; charset=UTF-8");
        }
    }
    append_param(h, "; name=", part->name);
    append_param(h, "; type=", part->related_type);
    append_param(h, "; start=", part->related_start);
    if (mm7 && t.text_plain) {
        vbuf_appendlit(h, "\r\nContent-Location: ");
        append_headertext(h, part->name ? part->name : part->id, false);
    }

    if (!multi) {
        encode_single(part, t, info, textcode, protocol, subprotocol);
        return;
    }
    // Level 1 is the outermost multipart, whose header block the caller ends. In a nested one the
    // CR LF that opens the next delimiter also supplies the empty line after the headers.
    if (info->level == 1) {
        vbuf_appendlit(h, "\r\n");
    } else if (mm7) {
        vbuf_appendlit(info->vbuf, "\r\nContent-Transfer-Encoding: binary\r\n");
        append_contentid(info->vbuf, part);
    } else {
        vbuf_appendlit(info->vbuf, "\r\n");
    }
    // Children belong to the body, header lines included. The redirect is not undone on return.
    info->headers = info->vbuf;
    int mylevel = info->level;
    for (int i = 0; i < part->parts->used; i++)
        if (part->parts->ptr[i]) mime_encodepart(part->parts->ptr[i], info);
    vbuf_appendlit(info->vbuf, "\r\n--");
    append_boundary(info->vbuf, info, mylevel);
    vbuf_appendlit(info->vbuf, "--\r\n");
    // Back to the enclosing depth: after a nested multipart closes abc.2, its next sibling opens
    // with abc.1 again.
    info->level = mylevel - 1;
}

// Tests a part before its children and returns the first match; the result still belongs to the
// tree.
mimepart_t *mime_findpart(const pbuf_t *parts, const char *name) {
    if (!parts || !name) return nullptr;
    for (int i = 0; i < parts->used; i++) {
        mimepart_t *p = (mimepart_t *)parts->ptr[i];
        if (!p) continue;
        xlog(XLOG_DEBUG, "%s: Looking for %s, name=%s/%s, type=%s, subparts=%s, body=%s\n",
             __func__, name, p->id ? p->id : "(null)", p->name ? p->name : "(null)",
             p->content_type ? p->content_type : "(null)", yesno(p->parts != nullptr),
             yesno(p->body != nullptr));
        /* An empty id would be a prefix of every name. */
        if (p->id && *p->id) {
            size_t idlen = strlen(p->id);
            // Only the length of the id is compared, so whatever follows the id in name is
            // ignored.
            if (strncasecmp(name, p->id, idlen) == 0) return p;
            // Leaves out the first and last character of the id, for a name given without angle
            // brackets: <pic1> has length 6 and compares the 4 of pic1. With idlen at 2 nothing
            // would be compared and every name would match.
            if (idlen > 2 && strncasecmp(name, p->id + 1, idlen - 2) == 0) return p;
        }
        if (p->name && strcasecmp(p->name, name) == 0) return p;
        if (mimepart_t *found = mime_findpart(p->parts, name)) return found;
    }
    return nullptr;
}

// Falls back on the candidate when there is no direct answer. A candidate of another type is
// relabelled in the tree itself, so a later mime_encodepart writes it as application/smil.
mimepart_t *mime_findsmil(const pbuf_t *parts) {
    mimepart_t *answer = nullptr, *candidate = nullptr;
    findsmil_walk(parts, false, &answer, &candidate);
    xlog(XLOG_DEBUG2, "%s: Got smil=%p, smil2=%p\n", __func__, (void *)answer, (void *)candidate);
    if (answer) return answer;
    if (candidate && !same(candidate->content_type, "application/smil")) {
        zot_free(candidate->content_type);
        candidate->content_type = xstrdup("application/smil");
    }
    return candidate;
}

int mime_countnamedleafs(const pbuf_t *parts) {
    int n = countleafs(parts);
    xlog(XLOG_DEBUG, "%s: Found %d parts\n", __func__, n);
    return n;
}

}  // extern "C"
