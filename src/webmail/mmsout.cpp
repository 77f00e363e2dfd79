// MIME parts to the binary MMS body, and the replies of MM7 and PAP peers.
#include "webmail/mmsout.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "messages/keyword.h"
#include "messages/mimeparse.h"
#include "messages/mm1.h"
#include "webmail/mmsxml.h"

namespace {

// Builds the binary multipart body of an MMS from a text or from the parts of a mail, and reduces
// the XML replies of MM7 and PAP peers to a status and an id. Both conversions write their result
// into the queue entry as HEADER and MESSAGE options and mark it with MSGTYPE 7. A multipart body
// is a count followed by the leaf parts, which a recursive visitor appends to one buffer. The
// reply readers share the XML parser and its parse record, from which they take the id before
// clearing it.
void append_uintvar(vbuf_t *v, uint32_t n) {
    unsigned char b[5];
    int k = 0;
    // Groups of seven bits come out lowest first and are written back highest first, with the top
    // bit set on each but the last. 300 gives 0x2C and 0x02, written as 0x82 0x2C. Five groups
    // hold 35 bits, enough for any 32-bit value, and 0 still yields one byte.
    do {
        b[k++] = (unsigned char)(n & 0x7F);
        n >>= 7;
    } while (n && k < 5);
    while (k > 1) vbuf_appendbyte(v, b[--k] | 0x80);
    vbuf_appendbyte(v, b[0]);
}

// Eight hex digits no other part of this process has had.
uint32_t next_partno() {
    // The atomic step keeps two threads from drawing the same number, and the random base makes a
    // restart begin elsewhere. Numbers repeat only after 2^32 parts.
    static std::atomic<uint32_t> counter{0};
    static const uint32_t base = (uint32_t)ssl_random();
    return base + counter.fetch_add(1);
}

// Looks at the text from the last dot on, in any case: "a.b.JPG" gives image/jpeg. Null means no
// dot or an extension the table lacks.
const char *type_of_extension(const std::string &name) {
    static const struct {
        const char *ext, *type;
    } table[] = {{".gif", "image/gif"},          {".txt", "text/plain"}, {".html", "text/html"},
                 {".png", "image/png"},          {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
                 {".bmp", "image/vnd.wap.wbmp"}, {".amr", "audio/amr"},  {".3gp", "video/3gp"},
                 {".smil", "application/smil"}};
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    for (const auto &e : table)
        if (strcasecmp(name.c_str() + dot, e.ext) == 0) return e.type;
    return nullptr;
}

}  // namespace

// Calls itself for containers and appends one entry for a leaf that has bytes. The walk changes
// the tree, since a multipart/alternative loses its first part, so the same tree cannot be encoded
// twice with the same result.
extern "C" void appendmmspart(void *obj, void *arg) {
    mimepart_t *part = (mimepart_t *)obj;
    vbuf_t *body = (vbuf_t *)arg;
    if (!part || !body) return;
    const char *ct = part->content_type;
    if (part->parts) {
        xlog(XLOG_DEBUG2, "%s: Part has type %s, recursing %d subparts.\n", __func__, ct ? ct : "",
             pbuf_size(part->parts));
        if (ct && strcasecmp(ct, "multipart/alternative") == 0) {
            // One alternative is sent, not the whole set. Extracting it moves ownership here,
            // hence the free; the remaining ones stay with the tree.
            mimepart_t *first = (mimepart_t *)pbuf_extractfirst(part->parts);
            if (first) {
                appendmmspart(first, body);
                mimemail_freepart(first);
            }
        } else {
            for (int i = 0; i < pbuf_size(part->parts); i++)
                appendmmspart(pbuf_getat(part->parts, i), body);
        }
        xlog(XLOG_DEBUG2, "%s: Part type %s done.\n", __func__, ct ? ct : "");
        return;
    }
    if (!part->body || part->body->len == 0) return;
    std::string name;
    if (part->name) {
        name = part->name;
    } else {
        // "part-", eight digits and the dot make 14 characters, which fit with the terminator. An
        // unnamed image/png becomes something like "part-0000002a.png"; text/plain or a missing
        // type gives "txt". The subtype comes from the mail and may be long, hence the cut at 255.
        char head[16];
        snprintf(head, sizeof head, "part-%08x.", (unsigned)next_partno());
        const char *slash = ct ? strchr(ct, '/') : nullptr;
        name = std::string(head) + (slash && strcasecmp(ct, "text/plain") != 0 ? slash + 1 : "txt");
        if (name.size() > 255) name.resize(255);
    }
    std::string type = ct ? ct : "";
    // A missing or generic type is replaced by what the name suggests: octet-stream with
    // "photo.jpg" becomes image/jpeg. With an unknown extension octet-stream stays, and only a
    // missing type falls back to text/plain.
    if (type.empty() || strcasecmp(type.c_str(), "application/octet-stream") == 0) {
        if (const char *t = type_of_extension(name)) type = t;
    }
    if (type.empty()) type = "text/plain";
    xlog(XLOG_DEBUG2, "%s: Part %s type %s length %u\n", __func__, name.c_str(), type.c_str(),
         part->body->len);
    mms_append_part(body, part->body->ptr, (int)part->body->len, name.c_str(), type.c_str());
}

// Null parts are allowed and give a mixed body with a count of 0. A SMIL part makes the body
// multipart/related with that part's name in the content-type field.
extern "C" void mms_encodebody(pbuf_t *parts, QE *qe) {
    if (!qe) return;
    mimepart_t *smil = parts ? mime_findsmil(parts) : nullptr;
    // The field grows with the SMIL part's name: a peer's name of any length fits. Each
    // saved field is an option of its own: the PDU writer reads one field per option.
    vbuf_t header;
    vbuf_init0(&header);
    if (smil)
        mms_append_contenttype(&header, "application/vnd.wap.multipart.related", "application/smil",
                               smil->name ? smil->name : "");
    else
        mms_append_contenttype(&header, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    qe_option_add2(qe, QRP_KEY_HEADER, header.ptr, (int)header.len);
    vbuf_freeptr(&header);

    vbuf_t body;
    vbuf_init0(&body);
    // Counted before the walk, because the count stands ahead of the parts and appendmmspart takes
    // parts out of the tree.
    int n = parts ? mime_countnamedleafs(parts) : 0;
    append_uintvar(&body, (uint32_t)(n > 0 ? n : 0));
    xlog(XLOG_DEBUG2, "%s: %d parts at %p, smil=%s\n", __func__, n, (void *)parts,
         smil && smil->name ? smil->name : "<none>");
    for (int i = 0; parts && i < pbuf_size(parts); i++) appendmmspart(pbuf_getat(parts, i), &body);
    qe_option_replace2(qe, QRP_KEY_MESSAGE, body.ptr, (int)body.len);
    vbuf_freeptr(&body);
}

extern "C" int mms_decodesoapreply(const char *text, int len, char **messageid) {
    if (messageid) *messageid = nullptr;
    parseinfo_t pi{};
    mms_parse_xml(text, len, &pi);
    if (pi.statustext) xlog(XLOG_DEBUG, "%s: Status text: %s\n", __func__, pi.statustext);
    // The parser's return value is not needed: an unreadable document has set 2007 by now, and a
    // reply that names no status leaves 0, which sent_ok refuses.
    int status = pi.mm7status;
    // The string changes owner. Clearing the field keeps parseinfo_clear from freeing what the
    // caller now holds.
    if (messageid) {
        *messageid = pi.messageid;
        pi.messageid = nullptr;
    }
    parseinfo_clear(&pi);
    return status;
}

extern "C" int mms_decodepapreply(const char *text, int len, char **messageid) {
    if (messageid) *messageid = nullptr;
    parseinfo_t pi{};
    mms_parse_xml(text, len, &pi);
    if (pi.statustext) xlog(XLOG_DEBUG, "%s: Status text: %s\n", __func__, pi.statustext);
    int status = pi.papstatus;
    // The push id wins over the message id. The chosen field is cleared, so the caller owns that
    // string, while parseinfo_clear frees the other one if both were present.
    char *id = pi.pushid ? pi.pushid : pi.messageid;
    if (id == pi.pushid)
        pi.pushid = nullptr;
    else
        pi.messageid = nullptr;
    if (id) xlog(XLOG_DEBUG, "%s: got messageid %s\n", __func__, id);
    if (messageid)
        *messageid = id;
    else
        zot_free(id);
    parseinfo_clear(&pi);
    return status;
}

extern "C" void mms_convertfrom_normal(QE *qe) {
    if (!qe) return;
    int len = 0, flags = 0;
    const char *text = qe_get_message(qe, &len, &flags);
    if (!text) len = 0;
    xlog(XLOG_DEBUG2, "%s: %d bytes: %.*s\n", __func__, len, len, text ? text : "");
    vbuf_t body;
    vbuf_init0(&body);
    // The part count: 1 is the same single byte as its variable-length form.
    vbuf_appendbyte(&body, 1);
    mms_append_part(&body, text ? text : "", len, "text.txt", "text/plain");
    // One option per field: the PDU writer reads the field code from each option's first
    // byte, so two fields in one would send the Transaction-Id as part of the body.
    static const char kMixed[] = {(char)0x84, (char)0xA3};
    qe_option_add2(qe, QRP_KEY_HEADER, kMixed, 2);
    vbuf_t header;
    vbuf_init0(&header);
    mms_encode_tag(&header, 24, qe_id_s(qe), -1);
    // Replaced only after the text has been put into body, since text was obtained from this
    // entry's message.
    qe_option_replace2(qe, QRP_KEY_MESSAGE, body.ptr, (int)body.len);
    qe_option_add2(qe, QRP_KEY_HEADER, header.ptr, (int)header.len);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 7);
    vbuf_freeptr(&body);
    vbuf_freeptr(&header);
}

// Each failure returns before an option is written, so the entry is still the original mail.
// MSGTYPE is changed last, once the new body is in place.
extern "C" int mms_convertfrom_email(connectorchild_t *cc, QE *qe) {
    if (!qe) return -1;
    int len = 0, flags = 0;
    const char *msg = qe_get_message(qe, &len, &flags);
    if (!msg) return -1;
    mimemail_t *mail = mime_parse(msg, len, len, mime_charcode2flag(3), nullptr);
    if (!mail) return -1;
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(mail->parts, qe);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 7);
    mimemail_free(mail);
    return 0;
}
