/* MIME parser: header blocks, the part tree, transfer decodings and the text body. */
#include "messages/mimeparse.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"

// Turns the raw bytes of a message into a mimemail_t holding a part tree and one flat text body.
// mime_parse creates the mail and runs a single Parser over the buffer. Its parse_part reads a
// header block, then either stores a decoded single part or calls itself for the subparts of a
// multipart. All levels share one read position, and the boundary stack tells which delimiter ends
// the current data, so pushes and pops must follow the recursion. Plain text and octet-stream
// parts are also appended to the mail's body, text with a charset being converted to the one the
// flags ask for.
const char *const mimelabels[MIME_LABEL_NONE] = {
    "mime-version", "content-type", "content-transfer-encoding", "x-priority", "from",
    "to",           "subject",      "content-disposition",       "content-id", "message-id",
    "references"};

namespace {

/* Set once a parse has started at level 6; header handling then logs its steps at 5. */
std::atomic<bool> verbose_headers{false};

// A null s, such as a header that was not sent, compares as unequal, so callers pass label_value
// results without a check; t must not be null.
bool same(const char *s, const char *t) {
    return s && strcasecmp(s, t) == 0;
}

bool has_prefix(const char *s, const char *prefix) {
    return s && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

char *dup_or_null(const char *s) {
    return s ? xstrdup(s) : nullptr;
}

void append_stripcr(vbuf_t *out, const char *p, int n) {
    vbuf_appendstripcr2(out, p, n);
}

/* CR removed from UCS-2 text means its CR code units, not every 0x0D byte: those are
 * halves of other characters just as often. */
void append_ucs2_stripcr(vbuf_t *out, const char *p, int n) {
    // Steps by whole big-endian code units: 00 0D is dropped, while 04 0D is another character and
    // stays. An odd byte at the end is not copied.
    for (int i = 0; i + 1 < n; i += 2) {
        if (p[i] == 0 && p[i + 1] == '\r') continue;
        vbuf_append2(out, p + i, 2);
    }
}

/* The main value of a label's list (stored first, under an empty key), or a parameter. */
const char *label_value(const mimeheader_t *h, int label, const char *param = nullptr) {
    // The pointer returned belongs to h's lists and dies with h, so whatever the part or the mail
    // keeps of it is duplicated first.
    rfc822_headerfield_t *f = rfc822_findheaderornull(h->headerfields[label], param);
    if (!f) return nullptr;
    // Without a param the entry found must have an empty key; otherwise a parameter could pass for
    // the main value.
    if (!param && vbuf_length(&f->key) > 0) return nullptr;
    return vbuf_notnull(&f->value);
}

void mimeheader_free(mimeheader_t *h) {
    if (!h) return;
    zot_free(h->boundary);
    for (pbuf_t *&l : h->headerfields) pbuf_free(l);
    pbuf_free(h->headers);
    zot_free(h);
}

// Gives the part and the mail a list of their own, since parse_part frees the mimeheader_t before
// it returns. The result is null for a null list and also for one without fields, because the list
// starts out null.
pbuf_t *copy_fields(const pbuf_t *list) {
    pbuf_t *out = nullptr;
    if (!list) return nullptr;
    for (int i = 0; i < list->used; i++) {
        const rfc822_headerfield_t *f = (const rfc822_headerfield_t *)list->ptr[i];
        if (f) rfc822_addfield(&out, vbuf_notnull(&f->key), vbuf_notnull(&f->value));
    }
    return out;
}

/* RFC 2047 encoded words of a Subject. */
void decode_subject(const char *s, vbuf_t *out) {
    // Walks the text once: encoded words are decoded and every other byte is copied as it is. For
    // "=?utf-8?B?SGk=?=" the charset is "utf-8", enc becomes 'b', the word is "SGk=" and "Hi" is
    // appended.
    const char *p = s;
    while (*p) {
        const char *q1;
        // Requires a second '?' with a character after it, so that q1[1] and q1[2] stay within the
        // string. A "=?" that fails this test is copied as ordinary text.
        if (p[0] == '=' && p[1] == '?' && (q1 = strchr(p + 2, '?')) != nullptr && q1[1]) {
            std::string charset(p + 2, q1 - (p + 2));
            for (char &c : charset) c = (char)((c >= 'A' && c <= 'Z') ? c + 32 : c);
            char enc = q1[1];
            if (enc >= 'A' && enc <= 'Z') enc = (char)(enc + 32);
            const char *text = q1[2] == '?' ? q1 + 3 : q1 + 2;
            const char *endw = strstr(text, "?=");
            if (!endw) return; /* an unclosed word is dropped */
            std::string word(text, endw - text);
            vbuf_t dec;
            vbuf_init0(&dec);
            if (enc == 'q')
                xfromqp(word.c_str(), &dec, 1);
            else if (enc == 'b')
                xsfrom64(word.c_str(), &dec);
            else
                vbuf_append2(&dec, word.data(), (int)word.size());
            // Latin-1 bytes are rewritten as UTF-8, so E9 becomes C3 A9. The cast to unsigned char
            // keeps bytes above 7F from turning negative. Words in other charsets keep their
            // decoded bytes unconverted.
            if (charset == "iso-8859-1") {
                for (int i = 0; i < vbuf_length(&dec); i++)
                    vbuf_append_utf8(out, (unsigned char)dec.ptr[i]);
            } else {
                vbuf_appendbuf(out, &dec);
            }
            vbuf_freeptr(&dec);
            p = endw + 2;
            continue;
        }
        vbuf_appendbyte(out, (unsigned char)*p++);
    }
}

// The state of one pass over one message. It borrows the mail and the buffer, which must both
// outlive it, and the recursive calls of parse_part share its position and part count.
class Parser {
   public:
    Parser(mimemail_t *mail, const char *msg, size_t len) : mail_(mail), msg_(msg), len_(len) {}

    /* One part into *list; *last is set when the enclosing multipart is finished. */
    int parse_part(pbuf_t **list, bool top, int depth, int *last);
    size_t pos() const { return pos_; }

   private:
    int read_header_block(mimeheader_t *h);
    int handle_header_line(mimeheader_t *h, std::string &line);
    void option_header(const std::string &name, const char *value);
    static void split_labelled(pbuf_t **list, const char *value);
    /* Search from pos_ for CR LF and the innermost boundary. */
    size_t find_delimiter(size_t from, const std::string &boundary) const;
    /* Consumes data up to the innermost delimiter and the delimiter line; returns the data. */
    std::string_view read_data(int *last);
    void skip_line();
    int single_part(mimeheader_t *h, pbuf_t **list);
    mimepart_t *new_part(mimeheader_t *h, const char *type);
    void add_part(pbuf_t **list, mimepart_t *part);
    // The last entry of the stack is the boundary of the multipart being read; null means no
    // multipart is open and data runs to the end of the buffer. The string remains owned by the
    // parse_part call that pushed it.
    const std::string *innermost() const {
        int n = pbuf_size(mail_->boundarystack);
        return n > 0 ? (const std::string *)pbuf_getat(mail_->boundarystack, n - 1) : nullptr;
    }
    // A NUL counts as the end of input here, even before len_. The check guards header blocks and
    // the start of a part; the data of a part is measured by length and may hold NUL bytes.
    bool at_end() const { return pos_ >= len_ || msg_[pos_] == 0; }

    mimemail_t *mail_;
    const char *msg_;
    size_t len_;
    size_t pos_ = 0;
    // Counts parts at all depths together, multiparts included, so the limit holds for the whole
    // message and not per level.
    int nparts_ = 0;
    std::string scratch_;
};

// Reads field lines up to the empty line and passes each one on. The empty line stays unread,
// because single_part skips it itself and a multipart needs its CR LF to find a first delimiter
// that follows at once. Returns -1 when a line is too long or there are too many.
int Parser::read_header_block(mimeheader_t *h) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    int fields = 0;
    std::string line;
    while (!at_end()) {
        /* An LF first on its line (after any CR) ends the block, unconsumed. */
        size_t p = pos_;
        while (p < len_ && msg_[p] == '\r') p++;
        if (p >= len_ || msg_[p] == '\n' || msg_[p] == 0) break;
        line.clear();
        while (pos_ < len_) {
            char c = msg_[pos_];
            if (c == 0) break;
            pos_++;
            if (c == '\r') continue;
            if (c == '\n') {
                // A blank or tab after the LF continues the field. The fold is kept as CR LF and
                // the blank is read on the next turn, so "A: b", CR LF, " c" becomes one line with
                // the break inside it.
                if (pos_ < len_ && (msg_[pos_] == ' ' || msg_[pos_] == '\t')) {
                    line += "\r\n";
                    continue;
                }
                break;
            }
            line += c;
            // Checked while the line grows, folded lines included, so that an endless field is
            // refused before it takes more memory.
            if (line.size() > MIME_MAXHEADERLINE) {
                xlog(XLOG_WARNING, "%s: header line of more than %d bytes refused\n", __func__,
                     MIME_MAXHEADERLINE);
                return -1;
            }
        }
        if (++fields > MIME_MAXHEADERFIELDS) {
            xlog(XLOG_WARNING, "%s: more than %d header lines refused\n", __func__,
                 MIME_MAXHEADERFIELDS);
            return -1;
        }
        if (handle_header_line(h, line) < 0) return -1;
    }
    xlog(XLOG_DEBUG2, "%s: exit\n", __func__);
    return 0;
}

void Parser::option_header(const std::string &name, const char *value) {
    // The offset is the length of the prefix that handle_header_line has matched, so name must
    // start with it.
    const char *kw = name.c_str() + 13; /* after "X-KUV-Option-" */
    const qrp_kwh_t *kwh = qrp_getkwh(kw);
    int key = kwh ? kwh->key : qrp_getkey(kw);
    if (key <= 0) return;
    // A message may not set system options through its headers, except route and message type. The
    // next check also refuses the addresses and the origin, whether or not the keyword lookup
    // found an entry.
    if (kwh && qrp_issystemkwh(kwh) && key != QRP_KEY_ROUTE && key != QRP_KEY_MSGTYPE) return;
    if (key == QRP_KEY_SOURCEADDR || key == QRP_KEY_DESTADDR || key == QRP_KEY_ORIGIN) return;
    if (verbose_headers) xlog(XLOG_DEBUG, "%s: key=%d value=%s\n", __func__, key, value);
    qrp_option_replace(&mail_->oh, key, value);
}

// Splits a value into a main value and parameters, reading values and keys in turn. From
// text/plain; charset="utf-8" it stores "text/plain" under the empty key, then "utf-8" under
// "charset", with the quotes left out. It starts in value mode with an empty key, which is how the
// main value gets the key that label_value looks for.
void Parser::split_labelled(pbuf_t **list, const char *value) {
    std::string key, val;
    bool inkey = false, quoted = false;
    auto finish_value = [&]() {
        while (!val.empty() && val.back() == ' ') val.pop_back();
        rfc822_addfield(list, key.c_str(), val.c_str());
        // The name is spelled out because __func__ inside the lambda would give the name of its
        // call operator.
        if (verbose_headers) xlog(XLOG_DEBUG, "%s: key=%s\n", "split_labelled", key.c_str());
        key.clear();
        val.clear();
    };
    const char *p = value;
    for (;;) {
        char c = *p;
        if (!inkey) {
            // The end of the string closes the last value, even an empty one, so a header without
            // text still gets its main entry.
            if (c == 0) {
                finish_value();
                return;
            }
            p++;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ';') {
                finish_value();
                quoted = false;
                while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
                inkey = true;
            } else {
                val += c;
            }
        } else {
            // Nothing is stored for such a key, so the trailing ";" of "text/plain;" adds no
            // parameter.
            if (c == 0) return; /* a key without "=" */
            p++;
            if (c == '=')
                inkey = false;
            else
                key += c;
        }
    }
}

int Parser::handle_header_line(mimeheader_t *h, std::string &line) {
    xlog(XLOG_DEBUG2, "%s: <%s>\n", __func__, line.c_str());
    // The first colon divides name and value, so later colons stay in the value. A line without a
    // colon is ignored and does not fail the parse.
    size_t colon = line.find(':');
    if (colon == std::string::npos) return 0;
    std::string name = line.substr(0, colon);
    const char *value = line.c_str() + colon + 1;
    while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n') value++;
    int label = MIME_LABEL_NONE;
    // The index found here also selects the list in headerfields, so the order of mimelabels must
    // match the MIME_LABEL_ constants used to read those lists.
    for (int i = 0; i < MIME_LABEL_NONE; i++) {
        if (strncasecmp(mimelabels[i], name.c_str(), name.size()) == 0) {
            label = i;
            break;
        }
    }
    // The field is stored whole before any splitting. The copies in the part and the mail come
    // from this list, and so does the Subject, which must not be cut at ";".
    rfc822_addfield(&h->headers, name.c_str(), value);
    if (label == MIME_LABEL_NONE) {
        if (has_prefix(name.c_str(), "X-KUV-Option-")) {
            if (verbose_headers) xlog(XLOG_DEBUG, "mime_parseheaderline: 2\n");
            option_header(name, value);
        }
        return 0;
    }
    if (verbose_headers) xlog(XLOG_DEBUG, "mime_parseheaderline: 1, i=%d\n", label);
    split_labelled(&h->headerfields[label], value);
    return 0;
}

size_t Parser::find_delimiter(size_t from, const std::string &boundary) const {
    std::string_view hay(msg_ + from, len_ - from);
    // The CR LF before the boundary belongs to the delimiter, so the data of a part ends before
    // it. A delimiter after a bare LF is not matched.
    std::string needle = "\r\n" + boundary;
    size_t at = hay.find(needle);
    // A result of len_ means not found; callers test for that before they step over the delimiter.
    size_t found = at == std::string_view::npos ? len_ : from + at;
    xlog(XLOG_DEBUG2, "%s: boundary %s found at offset %ld, %d bytes left\n", __func__,
         boundary.c_str(), (long)found, (int)(len_ - found));
    return found;
}

void Parser::skip_line() {
    while (pos_ < len_ && msg_[pos_] != '\n') pos_++;
    if (pos_ < len_) pos_++;
}

std::string_view Parser::read_data(int *last) {
    const std::string *b = innermost();
    size_t start = pos_;
    // Outside a multipart there is no delimiter to look for, and everything that is left is data.
    if (!b) {
        pos_ = len_;
        return std::string_view(msg_ + start, len_ - start);
    }
    size_t at = find_delimiter(start, *b);
    std::string_view data(msg_ + start, at - start);
    // The data ends without a delimiter and last stays unset. The enclosing loop then calls
    // parse_part once more, which sees the end of input and sets it.
    if (at >= len_) {
        pos_ = len_;
        return data;
    }
    // Steps over CR LF and the boundary, which already includes its leading "--". With a match at
    // 100 and the boundary "--b", p is 105, and a "--" found there marks the end of the multipart.
    size_t p = at + 2 + b->size();
    if (len_ - p >= 2 && msg_[p] == '-' && msg_[p + 1] == '-') {
        *last = 1;
        p += 2;
    }
    pos_ = p;
    /* The rest of the delimiter line: transport padding and its line break. */
    skip_line();
    xlog(XLOG_DEBUG2, "%s: %d bytes left, last=%d\n", __func__, (int)(len_ - pos_), *last);
    return data;
}

// Builds what single parts and multiparts have in common. All strings are copies, so the part does
// not depend on h; type must not be null. The caller adds body or parts.
mimepart_t *Parser::new_part(mimeheader_t *h, const char *type) {
    mimepart_t *part = mimepart_create();
    part->content_type = xstrdup(type);
    part->id = dup_or_null(label_value(h, MIME_LABEL_CONTENT_ID));
    const char *name = label_value(h, MIME_LABEL_CONTENT_TYPE, "name");
    if (!name) name = label_value(h, MIME_LABEL_CONTENT_DISPOSITION, "filename");
    part->name = dup_or_null(name);
    part->headers = copy_fields(h->headers);
    return part;
}

// Creates the list on first use and hands the part over to it; freeing the list then releases the
// part.
void Parser::add_part(pbuf_t **list, mimepart_t *part) {
    if (!*list) *list = pbuf_create(16, 16, mimemail_freepart_obj);
    pbuf_append(*list, part);
}

int Parser::single_part(mimeheader_t *h, pbuf_t **list) {
    /* The empty line that ended the header block. */
    if (len_ - pos_ >= 2 && msg_[pos_] == '\r' && msg_[pos_ + 1] == '\n')
        pos_ += 2;
    else if (pos_ < len_ && msg_[pos_] == '\n')
        pos_ += 1;
    std::string_view data = read_data(&h->last);
    const char *type = label_value(h, MIME_LABEL_CONTENT_TYPE);
    const char *charset = label_value(h, MIME_LABEL_CONTENT_TYPE, "charset");
    const char *encoding = label_value(h, MIME_LABEL_CONTENT_TRANSFER_ENCODING);
    xlog(XLOG_DEBUG2, "%s: last=%d partlen=%d remain=%d\n", __func__, h->last, (int)data.size(),
         (int)(len_ - pos_));

    // The body belongs to the part as soon as it is attached below, and the part to the list.
    // Since add_part runs before the conversion that can fail, an error leaves everything
    // reachable from the mail, and mimemail_free releases it.
    vbuf_t *body = vbuf_create((int)data.size() + 1, 0);
    if (same(encoding, "quoted-printable") || same(encoding, "base64")) {
        /* The decoders read up to a NUL; the data ends at a delimiter instead. */
        scratch_.assign(data.data(), data.size());
        if (same(encoding, "base64"))
            xsfrom64(scratch_.c_str(), body);
        else
            xfromqp(scratch_.c_str(), body, 0);
    } else {
        // With another encoding or none, the bytes are taken by length and unchanged, NUL bytes
        // included.
        vbuf_append2(body, data.data(), (int)data.size());
    }
    mimepart_t *part = new_part(h, type ? type : "text/plain");
    part->body = body;
    // Marks UTF-8 parts of all types. For text/plain the conversion below replaces the mark with
    // the code of the text it appended.
    if (same(charset, "utf-8")) part->charset = 32;
    add_part(list, part);
    xlog(XLOG_DEBUG2, "%s: Saving part `%s/%s' with type `%s' and size %d\n", __func__,
         nn_or(part->id, "(null)"), nn_or(part->name, "(null)"), part->content_type,
         vbuf_length(body));

    // These two types also feed the mail's flat body; parts of other types are found in the tree
    // alone.
    if (same(part->content_type, "text/plain")) {
        if (mime_append_converted(mail_->body, mail_, vbuf_notnull(body), vbuf_length(body),
                                  charset, &part->charset) < 0)
            return -1;
    } else if (same(part->content_type, "application/octet-stream")) {
        append_stripcr(mail_->body, vbuf_notnull(body), vbuf_length(body));
        part->charset = CHARCODE_8BIT;
    }
    // The last part with a nonzero code decides the charset recorded for the whole mail.
    if (part->charset) mail_->charset = part->charset;
    return 0;
}

int Parser::parse_part(pbuf_t **list, bool top, int depth, int *last) {
    xlog(XLOG_DEBUG2, "%s: 1 msglen=%d depth=%d\n", __func__, (int)(len_ - pos_), depth);
    // Tested before the part is counted, so the extra call at the end of a truncated multipart
    // does not use up the limit.
    if (at_end()) {
        *last = 1;
        return 0;
    }
    if (++nparts_ > MIME_MAXPARTS) {
        xlog(XLOG_WARNING, "%s: more than %d parts refused\n", __func__, MIME_MAXPARTS);
        return -1;
    }
    mimeheader_t *h = (mimeheader_t *)zot_calloc(1, sizeof(mimeheader_t));
    if (read_header_block(h) < 0) {
        mimeheader_free(h);
        return -1;
    }
    if (top) {
        mail_->from = dup_or_null(label_value(h, MIME_LABEL_FROM));
        mail_->to = dup_or_null(label_value(h, MIME_LABEL_TO));
        const char *prio = label_value(h, MIME_LABEL_X_PRIORITY);
        // strtol stops at the first character that is not a digit, so "1 (Highest)" counts as 1 as
        // well.
        if (prio && (same(prio, "high") || strtol(prio, nullptr, 10) == 1)) mail_->priority = 1;
        /* The whole field: a Subject may hold ";" and quotes that the value split drops. */
        if (rfc822_headerfield_t *subj = rfc822_findheader(h->headers, "subject")) {
            // Unfolding removes just the CR and LF and keeps the blank after them, so that an
            // encoded word or a phrase continues on one line.
            std::string unfolded;
            for (const char *s = vbuf_notnull(&subj->value); *s; s++)
                if (*s != '\r' && *s != '\n') unfolded += *s;
            decode_subject(unfolded.c_str(), &mail_->subject);
        }
        if (const char *mid = label_value(h, MIME_LABEL_MESSAGE_ID)) {
            xlog(XLOG_DEBUG2, "%s: got message-id `%s'\n", __func__, mid);
            qrp_option_add(&mail_->oh, QRP_KEY_MESSAGEID, mid);
        }
        if (const char *ref = label_value(h, MIME_LABEL_REFERENCES)) {
            xlog(XLOG_DEBUG2, "%s: got references `%s'\n", __func__, ref);
            qrp_option_add(&mail_->oh, QRP_KEY_REFERENCES, ref);
        }
        pbuf_free(mail_->headers);
        mail_->headers = copy_fields(h->headers);
        // In this mode the headers are all that is parsed and no part is created. The position
        // stays at the empty line, and mime_parse takes the body from there. h is not on the stack
        // yet, so freeing it is enough.
        if (mail_->mimeflags & MIMEFLAG_EMAIL) {
            mimeheader_free(h);
            return 0;
        }
    }

    const char *type = label_value(h, MIME_LABEL_CONTENT_TYPE);
    const char *bparam = label_value(h, MIME_LABEL_CONTENT_TYPE, "boundary");
    bool multipart = has_prefix(type, "multipart/") ||
                     same(type, "application/vnd.wap.multipart.mixed") ||
                     same(type, "application/vnd.wap.multipart.related");
    xlog(XLOG_DEBUG, "%s: type=%s\n", __func__, nn_or(type, "(null)"));
    // The stack does not free its entries, so each way out from here on must both remove h and
    // free it.
    pbuf_append(mail_->headerstack, h);
    int rc = 0;
    if (!multipart) {
        rc = single_part(h, list);
    } else {
        // The outermost multipart has depth 0, so MIME_MAXDEPTH levels are accepted and the next
        // one is refused. The test comes before the boundary is allocated, which leaves just h to
        // clean up.
        if (depth >= MIME_MAXDEPTH) {
            xlog(XLOG_WARNING, "%s: multiparts nested deeper than %d refused\n", __func__,
                 MIME_MAXDEPTH);
            pbuf_remove2(mail_->headerstack, h, PBUF_NOFREE);
            mimeheader_free(h);
            return -1;
        }
        std::string *boundary = nullptr;
        // A missing or empty boundary leaves the pointer null, and first becomes len_. The
        // multipart is then passed over like one whose first delimiter is not found.
        if (bparam && *bparam) {
            boundary = new std::string("--");
            boundary->append(bparam, strnlen(bparam, MIME_MAXBOUNDARY));
            xlog(XLOG_DEBUG2, "%s: using boundary `%s'\n", __func__, boundary->c_str());
            pbuf_append(mail_->boundarystack, boundary);
        }
        size_t first = boundary ? find_delimiter(pos_, *boundary) : len_;
        if (first < len_) {
            // Text before the first delimiter is the preamble and is dropped.
            pos_ = first + 2 + boundary->size();
            skip_line();
            mimepart_t *mp = new_part(h, type);
            mp->related_start = dup_or_null(label_value(h, MIME_LABEL_CONTENT_TYPE, "start"));
            mp->related_type = dup_or_null(label_value(h, MIME_LABEL_CONTENT_TYPE, "type"));
            mp->parts = pbuf_create(16, 16, mimemail_freepart_obj);
            // The multipart joins the tree before its subparts are read, so a failure further down
            // still leaves it to be released with the mail.
            add_part(list, mp);
            xlog(XLOG_DEBUG2, "%s: Saving multipart type `%s' (start=%s, type=%s) in %p\n",
                 __func__, type, nn_or(mp->related_start, "(null)"),
                 nn_or(mp->related_type, "(null)"), (void *)mp);
            int sublast = 0;
            // Each turn reads one subpart along with the delimiter after it. sublast becomes 1 at
            // the closing delimiter or at the end of the input.
            while (!sublast) {
                size_t before = pos_;
                // A failure leaves the loop but not the function, because the boundary and h still
                // have to come off their stacks and be freed.
                if (parse_part(&mp->parts, false, depth + 1, &sublast) < 0) {
                    rc = -1;
                    break;
                }
                xlog(XLOG_DEBUG2, "%s: remain=%d last=%d partlist=%p\n", __func__,
                     (int)(len_ - pos_), sublast, (void *)mp->parts);
                if (pos_ == before && !sublast) break; /* no progress: never loop */
            }
        } else if (top) {
            pos_ = len_; /* without its first delimiter a multipart adds nothing */
        }
        // The boundary must be popped before the epilogue is read: read_data then searches for the
        // enclosing multipart's delimiter, and its closing mark reaches the caller through
        // h->last. innermost takes the last slot, so the removed entry must not remain there.
        if (boundary) {
            pbuf_remove2(mail_->boundarystack, boundary, PBUF_NOFREE);
            pbuf_compress(mail_->boundarystack);
            delete boundary;
        }
        /* What follows this multipart's end up to the enclosing delimiter is its epilogue. */
        if (rc == 0 && !top) read_data(&h->last);
    }
    *last = h->last;
    xlog(XLOG_DEBUG2, "%s: before type, last=%d, %d remains\n", __func__, h->last,
         (int)(len_ - pos_));
    pbuf_remove2(mail_->headerstack, h, PBUF_NOFREE);
    pbuf_compress(mail_->headerstack);
    mimeheader_free(h);
    xlog(XLOG_DEBUG, "%s: vbufmsglen=%d\n", __func__, vbuf_length(mail_->body));
    return rc;
}

// If several charset flags are set, the first in this order wins; 0 means that none is set.
int target_of(const mimemail_t *mail) {
    for (int flag : {MIMEFLAG_GSM, MIMEFLAG_LATIN1, MIMEFLAG_UCS2, MIMEFLAG_8BIT})
        if (mail->mimeflags & flag) return flag;
    return 0;
}

bool in_list(const char *name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}

}  // namespace

extern "C" {

// Codes without a case of their own, such as 1, 2 and 32, give the GSM flag.
int mime_charcode2flag(int charcode) {
    int flag;
    switch (charcode) {
        case 0:
            flag = MIMEFLAG_8BIT;
            break;
        case 3:
            flag = MIMEFLAG_LATIN1;
            break;
        case 4:
            flag = MIMEFLAG_UCS2;
            break;
        default:
            flag = MIMEFLAG_GSM;
            break;
    }
    xlog(XLOG_DEBUG2, "%s: charcode %d -> mimeflag %d\n", __func__, charcode, flag);
    return flag;
}

// Appends one part's text to body in the charset the mail's flags select, and reports the
// resulting code through partcode. An unknown charset returns -1, which makes the whole parse
// fail, while a known one that has no conversion for the target appends nothing and returns 0.
int mime_append_converted(vbuf_t *body, mimemail_t *mail, const char *bytes, int len,
                          const char *charset, int *partcode) {
    if (!body || !mail) return -1;
    if (!bytes || len < 0) len = 0;
    // Text without a declared charset is not converted; it loses its CRs, and partcode is left as
    // it was.
    if (!charset) {
        append_stripcr(body, bytes, len);
        return 0;
    }
    int target = target_of(mail);
    xlog(XLOG_DEBUG2, "%s: charset %s destcharset %d\n", __func__, charset, target);
    // Collects the result apart from body, so that it can be cut to the room left. A code above 0
    // means tmp is to be appended; 0 means there is nothing to append.
    int code = -1;
    vbuf_t tmp;
    vbuf_init0(&tmp);
    vbuf_ensure(&tmp, len * 2 + 2); /* UCS-2 output doubles the text at most */
    if (in_list(charset, {"iso-8859-1", "iso-8859-4", "iso-8859-15", "latin1", "latin-1"})) {
        if (target == MIMEFLAG_GSM) {
            xlog(XLOG_DEBUG2, "%s: convert latin1 to gsm\n", __func__);
            conv_iso88591_to_gsm(bytes, len, &tmp, ' ');
            code = CHARCODE_GSM7;
        } else if (target == MIMEFLAG_UCS2) {
            xlog(XLOG_DEBUG2, "%s: convert latin1 to ucs2\n", __func__);
            conv_latin1_to_ucs2(bytes, len, &tmp);
            code = CHARCODE_UCS2;
        } else {
            append_stripcr(&tmp, bytes, len);
            code = CHARCODE_LATIN1;
        }
    } else if (has_prefix(charset, "iso-8859-") || has_prefix(charset, "windows-12") ||
               same(charset, "us-ascii")) {
        if (target == MIMEFLAG_GSM) {
            xlog(XLOG_DEBUG2, "%s: convert 7bit to gsm\n", __func__);
            conv_7bit_to_gsm(bytes, len, &tmp, ' ');
            code = CHARCODE_GSM7;
        } else if (target == MIMEFLAG_UCS2) {
            xlog(XLOG_DEBUG2, "%s: convert 7bit to ucs2\n", __func__);
            conv_latin1_to_ucs2(bytes, len, &tmp);
            code = CHARCODE_UCS2;
        } else {
            xlog(XLOG_DEBUG2, "%s: convert 7bit to latin1\n", __func__);
            append_stripcr(&tmp, bytes, len);
            code = CHARCODE_LATIN1;
        }
    } else if (in_list(charset, {"utf-8", "utf8"})) {
        // UTF-8 becomes UCS-2 for the 8-bit target too, and the code reports that, so the mail's
        // charset can differ from the one asked for.
        if (target == MIMEFLAG_UCS2 || target == MIMEFLAG_8BIT) {
            xlog(XLOG_DEBUG2, "%s: convert utf8 to ucs2\n", __func__);
            conv_utf8_to_ucs2(bytes, len, &tmp);
            code = CHARCODE_UCS2;
        } else if (target == MIMEFLAG_LATIN1) {
            conv_utf8_to_latin1(bytes, len, &tmp, ' ');
            code = CHARCODE_LATIN1;
        } else {
            xlog(XLOG_DEBUG2, "%s: convert utf8 to gsm\n", __func__);
            conv_utf8_to_gsm(bytes, len, &tmp, ' ');
            code = CHARCODE_GSM7;
        }
    } else if (in_list(charset, {"ucs-2", "ucs2", "ISO-10646-UCS-2"})) {
        if (target == MIMEFLAG_8BIT) {
            append_ucs2_stripcr(&tmp, bytes, len);
            code = CHARCODE_UCS2;
        } else {
            // UCS-2 input is taken over for the 8-bit target alone; for the others body and
            // partcode stay unchanged.
            code = 0;
        }
    } else if (same(charset, "8bit")) {
        if (target == MIMEFLAG_8BIT) {
            append_stripcr(&tmp, bytes, len);
            code = CHARCODE_8BIT;
        } else {
            code = 0;
        }
    } else if (in_list(charset, {"ia5", "gsm-7"})) {
        if (target == MIMEFLAG_LATIN1) {
            conv_gsm_to_iso88591(bytes, len, &tmp, ' ');
            code = CHARCODE_LATIN1;
        } else if (target == MIMEFLAG_UCS2) {
            xstrcharset2(bytes, len, CHARCODE_GSM7, CHARCODE_UCS2, &tmp);
            code = CHARCODE_UCS2;
        } else {
            vbuf_append2(&tmp, bytes, len);
            code = CHARCODE_GSM7;
        }
    } else {
        xlog(XLOG_DEBUG2, "%s: cannot perform conversion for charset %s\n", __func__, charset);
        vbuf_freeptr(&tmp);
        return -1;
    }
    if (code > 0) {
        int n = vbuf_length(&tmp);
        if (mail->maxsize > 0) {
            // The limit covers the text of all parts together. With maxsize 140 and 133 bytes in
            // the body, 10 bytes of UCS-2 are first cut to 7 and then to 6.
            int room = mail->maxsize - vbuf_length(body);
            if (room < 0) room = 0;
            if (n > room) n = room;
            /* Cut UCS-2 between characters, never inside one. */
            if (code == CHARCODE_UCS2) n &= ~1;
        }
        vbuf_append2(body, vbuf_notnull(&tmp), n);
        if (partcode) *partcode = code;
    }
    vbuf_freeptr(&tmp);
    return 0;
}

mimemail_t *mimemail_create(void) {
    mimemail_t *mail = (mimemail_t *)zot_calloc(1, sizeof(mimemail_t));
    if (!mail) return nullptr;
    vbuf_init0(&mail->subject);
    qrp_oh_init(&mail->oh, 4);
    // Both stacks hold borrowed pointers; parse_part frees the headers and boundaries itself.
    mail->headerstack = pbuf_create(4, 8, PBUF_NOFREE);
    mail->boundarystack = pbuf_create(4, 8, PBUF_NOFREE);
    return mail;
}

void mimemail_free(mimemail_t *mail) {
    if (!mail) return;
    zot_free(mail->from);
    zot_free(mail->to);
    zot_free(mail->boundary);
    // body was allocated as an object and is destroyed whole, whereas subject is embedded in the
    // mail and gives up just its buffer.
    vbuf_destroy(mail->body);
    vbuf_freeptr(&mail->subject);
    qrp_oh_destroy(&mail->oh);
    pbuf_free(mail->parts);
    pbuf_free(mail->headers);
    pbuf_free(mail->headerstack);
    pbuf_free(mail->boundarystack);
    zot_free(mail);
}

// Clears the caller's pointer after freeing, so that a second call does nothing.
void mimemail_free_ptr(mimemail_t **mail) {
    if (!mail) return;
    mimemail_free(*mail);
    *mail = nullptr;
}

// Returns a mail that the caller releases with mimemail_free, or null for a null msg, a negative
// length or a refused message. A length of 0 gives a mail with an empty body and no parts. A
// maxsize of 0 or less sets no limit.
mimemail_t *mime_parse(const char *msg, int msglen, int maxsize, int mimeflags,
                       const char *boundary) {
    if (!msg || msglen < 0) return nullptr;
    if (xloglevel >= XLOG_DEBUG2) verbose_headers = true;
    mimemail_t *mail = mimemail_create();
    if (!mail) return nullptr;
    mail->mimeflags = mimeflags;
    mail->maxsize = maxsize > 0 ? maxsize : 0;
    mail->boundary = dup_or_null(boundary);
    mail->body = vbuf_create(0, 0);
    if (mail->maxsize > 0) vbuf_setmaxlen(mail->body, (uint32_t)mail->maxsize);
    xlog(XLOG_DEBUG, "%s: msg=%p msglen=%d maxsize=%d, parts=%p\n", __func__, (const void *)msg,
         msglen, maxsize, (void *)mail->parts);

    Parser parser(mail, msg, (size_t)msglen);
    int last = 0;
    if (parser.parse_part(&mail->parts, true, 0, &last) < 0) {
        // One refused part rejects the whole message; the parts read so far go with the mail.
        mimemail_free(mail);
        return nullptr;
    }
    if (mimeflags & MIMEFLAG_EMAIL) {
        // The body is the raw text from the empty line after the headers up to a NUL or the end,
        // with no decoding and no charset conversion.
        size_t start = parser.pos();
        size_t end = start;
        while (end < (size_t)msglen && msg[end]) end++;
        vbuf_append2(mail->body, msg + start, (int)(end - start));
        xlog(XLOG_DEBUG2, "%s: len=%d headercount=%d message=<%.2000s>\n", __func__,
             vbuf_length(mail->body), pbuf_size(mail->headers), vbuf_notnull(mail->body));
    }
    return mail;
}

mimemail_t *mime_parse2(const vbuf_t *vbuf, int maxsize, int msgtype, int usesubject, int usesender,
                        const char *boundary, int charcode) {
    if (!vbuf) return nullptr;
    int flags;
    // For e-mail the usesubject and usesender arguments are ignored; the charset flag is added in
    // both cases.
    if (msgtype == MIME_MSGTYPE_EMAIL)
        flags = MIMEFLAG_EMAIL;
    else
        flags = (usesubject ? MIMEFLAG_USESUBJECT : 0) | (usesender ? MIMEFLAG_USESENDER : 0);
    flags |= mime_charcode2flag(charcode);
    return mime_parse(vbuf_notnull(vbuf), vbuf_length(vbuf), maxsize, flags, boundary);
}

}  // extern "C"
