/* MMS encapsulation: decoding of MM1 PDUs into mms_t records and queue-entry options,
 * encoding of queue entries into PDUs, and the record of a stored entry. */
#include "messages/mm1.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/wap.h"

extern "C" {

// Indexed by the message type octet minus 0x80, so 0x84 gives entry 4, "M-Retrieve.conf". mms_dump
// tests for 0x80 to 0x86 before it looks here, as a record may hold an octet outside that range.
const char *const mms_type[7] = {"M-Send.req",       "M-Send.conf",     "M-Notification.ind",
                                 "M-NotifyResp.ind", "M-Retrieve.conf", "M-Acknowledge.ind",
                                 "M-Delivery.ind"};
// Indexed by the status octet minus 0x80. The map in mm1_field_status and the status cases of
// mms_encode_tag follow the same order, so a change to one of the three has to be made in all.
const char *const mms_status[5] = {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognized"};
// The order is that of the octets 0x80, 0x81 and 0x82, not of the entry's PRIORITY option, where
// normal is 0, high is 1 and low is 2.
const char *const mms_priority[3] = {"low", "normal", "high"};
// Indexed by the class octet minus 0x80. The last entry, 0x83, is the class for which mm1_finish
// drops the report requests.
const char *const mms_class[4] = {"personal", "advertisment", "informational", "auto"};
// The position of a name is its code in a PDU, which carries it as 0x80 plus the index:
// "image/jpeg" at 30 goes out as 0x9E. Entries must not be moved or removed. The encoders also
// rely on fixed places, index 3 for "text/plain" and 51 for
// "application/vnd.wap.multipart.related".
const char *const mms_wellknown_media[MMS_WELLKNOWN_MEDIA] = {
    "*/*",
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.channel",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byteranges",
    "multipart/alternative",
    "application/*",
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.channelc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
};

}  // extern "C"

namespace {

// The first name is what mms_getfield returns for the option dump, the second is what the decoder
// puts into its warnings.
struct field_info {
    const char *dump;
    const char *warn;
};

// Indexed by the field code, the field octet without its high bit. Entry 0 has no warning name and
// needs none, since the header walk steps over code 0 before it can look one up.
const field_info fields[0x19] = {
    {"UNKNOWN", nullptr},
    {"BCC", "Bcc"},
    {"CC", "Cc"},
    {"CONTENT_LOCATION", "Content-Location"},
    {"CONTENT_TYPE", "Content-Type"},
    {"DATE", "Date"},
    {"DELIVERY_REPORT", "Delivery-Report"},
    {"DELIVERY_TIME", "Delivery-Time"},
    {"EXPIRY", "Expiry"},
    {"FROM", "From"},
    {"MESSAGE_CLASS", "Message-Class"},
    {"MESSAGE_ID", "Message-ID"},
    {"MESSAGE_TYPE", "Message-Type"},
    {"MMS_VERSION", "MMS-Version"},
    {"MESSAGE_SIZE", "Message-Size"},
    {"PRIORITY", "Priority"},
    {"READ_REPLY", "Read-Reply"},
    {"REPORT_ALLOWED", "Report-Allowed"},
    {"RESPONSE_STATUS", "Response-Status"},
    {"RESPONSE_TEXT", "Response-Text"},
    {"SENDER_VISIBILITY", "Sender-Visibility"},
    {"STATUS", "Status"},
    {"SUBJECT", "Subject"},
    {"TO", "To"},
    {"TRANSACTION_ID", "Transaction-Id"},
};

/* How a field's value is read, so that it can be skipped or saved whole. */
enum value_kind { V_TEXT, V_ENCSTR, V_LONGINT, V_DATE, V_BYTE, V_FROM, V_CTYPE, V_NONE };

// One bit for each of the seven message types 0x80 to 0x86.
constexpr int ALL = 0x7F;
// The bit of a message type: T(0x84) is 1 << 4, so T(0x80) | T(0x84) gives 0x11.
#define T(x) (1 << ((x)-0x80))

// What the header walk has to know of a field before it reads it: how far the value reaches and
// which messages may carry it.
struct field_rule {
    value_kind kind;
    int allowed; /* bit n: message type 0x80 + n */
};

// Indexed by field code like the table of names, so both must be extended together. The kind has
// to match the way mm1_field reads the value, because the walk finds the next header from the size
// computed here and not from what the field's reader consumed.
const field_rule rules[0x19] = {
    {V_NONE, 0},
    {V_ENCSTR, T(0x80) | T(0x84)},
    {V_ENCSTR, T(0x80) | T(0x84)},
    {V_TEXT, T(0x82)},
    {V_CTYPE, ALL},
    {V_LONGINT, T(0x80) | T(0x84) | T(0x86)},
    {V_BYTE, T(0x80) | T(0x84)},
    {V_DATE, T(0x80)},
    {V_DATE, T(0x80) | T(0x82)},
    {V_FROM, T(0x80) | T(0x82) | T(0x84)},
    {V_BYTE, T(0x80) | T(0x82) | T(0x84)},
    {V_TEXT, T(0x81) | T(0x84) | T(0x86)},
    {V_NONE, 0},
    {V_BYTE, ALL},
    {V_LONGINT, T(0x82)},
    {V_BYTE, T(0x80) | T(0x84)},
    {V_BYTE, T(0x80) | T(0x84)},
    {V_BYTE, T(0x83) | T(0x85)},
    {V_BYTE, T(0x81)},
    {V_TEXT, T(0x81)},
    {V_BYTE, T(0x80)},
    {V_BYTE, T(0x83) | T(0x86)},
    {V_ENCSTR, T(0x80) | T(0x82) | T(0x84)},
    {V_ENCSTR, T(0x80) | T(0x84) | T(0x86)},
    {V_TEXT, ALL},
};

// Fields marked ALL pass for any type octet, even one outside 0x80 to 0x86. A PDU of type 0x87
// therefore still gets its Content-Type, MMS-Version and Transaction-Id read, while its other
// fields are skipped.
bool allowed_in(int code, int type) {
    if (rules[code].allowed == ALL) return true;
    // The range test has to come before T(type), which would otherwise shift by a negative or too
    // large count.
    if (type < 0x80 || type > 0x86) return false;
    return (rules[code].allowed & T(type)) != 0;
}

/* A value length (value reader step 1) followed by that many bytes: the bytes the whole
 * value takes, or -1 when it runs past the end. */
int length_prefixed_size(const unsigned char *p, const unsigned char *end) {
    // A copy of the pointer is advanced, so that q - p is the size of the length itself. For 05
    // followed by five bytes the result is 1 + 5 = 6.
    const unsigned char *q = p;
    int64_t l = mms_decode_value(&q, end);
    if (l < 0 || l > end - q) return -1;
    return (int)(q - p + l);
}

// Reads one octet with the count of bytes, then that many bytes with the highest first: 02 07 D0
// is 2000 and takes 3 bytes. A count of zero gives the value 0 and takes 1 byte. Callers that need
// only the size pass null for value.
int long_integer(const unsigned char *p, const unsigned char *end, int64_t *value) {
    if (p >= end) return -1;
    int n = *p;
    if (n > end - p - 1) return -1;
    if (value) *value = mms_decode_multibyte(p + 1, n);
    return 1 + n;
}

/* The size of a field value of the given kind at p. */
int value_size(value_kind kind, const unsigned char *p, const unsigned char *end) {
    // Nothing left is an error for every kind. This lets mm1_field and its helpers read the first
    // octet of a value without a test of their own.
    if (p >= end) return -1;
    switch (kind) {
        case V_TEXT:
            return mms_parse_string(p, (int)(end - p), nullptr, -1);
        case V_ENCSTR:
            return mms_parse_encoded_string(p, (int)(end - p), nullptr, nullptr);
        case V_LONGINT:
            return long_integer(p, end, nullptr);
        case V_DATE:
        case V_FROM:
            return length_prefixed_size(p, end);
        case V_BYTE:
            return 1;
        case V_CTYPE: {
            // Three forms: an octet with the high bit is a well-known code and stands alone, a
            // printable octet starts a text that runs to its NUL, and a lower one starts a length
            // followed by the media type and its parameters.
            if (*p & 0x80) return 1;
            if (*p >= 0x20) return mms_parse_string(p, (int)(end - p), nullptr, -1);
            return length_prefixed_size(p, end);
        }
        case V_NONE:
            return 0;
    }
    return -1;
}

// Gives an owned, terminated copy, which the record's fields need because they are released with
// zot_free. A buffer without storage yields an empty string, not null.
char *dup_vbuf(const vbuf_t *v) {
    return xstrndup(v->ptr ? v->ptr : "", v->len);
}

// Two upper-case digits per byte without separators, so 8C 80 is appended as "8C80".
void hexdump(vbuf_t *out, const unsigned char *p, int len) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < len; i++) {
        vbuf_appendbyte(out, hex[p[i] >> 4]);
        vbuf_appendbyte(out, hex[p[i] & 15]);
    }
}

/* Log lines of the encoder: through the instance's own level test when there is one. */
void mlog(connectorchild_t *cc, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The text is formatted here first, because xlog_cb is called with a format and arguments, not
// with a va_list. Without an instance the line goes straight to vxlog.
void mlog(connectorchild_t *cc, int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    if (!cc) {
        vxlog(level, format, ap);
        va_end(ap);
        return;
    }
    char *text = nullptr;
    // The pointer has no defined value after vasprintf fails, so it is cleared before it is
    // tested.
    if (vasprintf(&text, format, ap) < 0) text = nullptr;
    va_end(ap);
    if (!text) return;
    // The finished text goes in through "%s"; used as the format itself, a percent sign in an
    // address or id would be read as a conversion.
    xlog_cb(connectorchild_logcheck, cc, cc->connector ? cc->connector->rotate_params : nullptr,
            level, "%s", text);
    free(text);
}

}  // namespace

extern "C" {

// Fields set to -1 count as absent, which mms_dump relies on to leave them out. Zero would not do,
// as it is a real answer for the report and read-reply flags. The priority starts as normal, 0x81,
// and the version as 0x90. The caller releases the record with mms_destroy.
mms_t *mms_create(void) {
    mms_t *m = (mms_t *)zot_calloc(1, sizeof *m);
    m->dlr = -1;
    m->mmsversion = 0x90;
    m->priority = 0x81;
    m->readreply = -1;
    m->respstatus = -1;
    m->sendervisibility = -1;
    m->status = -1;
    m->date = -1;
    m->messagesize = -1;
    m->to = pbuf_create(4, 8, nullptr);
    m->cc = pbuf_create(4, 8, nullptr);
    m->bcc = pbuf_create(4, 8, nullptr);
    m->body = mimepart_create();
    return m;
}

// Releases what the record owns. The queue entry in qe is not touched, so it outlives the record
// and keeps the options set through it. Null is accepted.
void mms_destroy(mms_t *message) {
    if (!message) return;
    mimemail_freepart(message->body);
    zot_free(message->messageid);
    zot_free(message->resptext);
    zot_free(message->transactionid);
    zot_free(message->from);
    zot_free(message->pushid);
    zot_free(message->replacepushid);
    zot_free(message->expirydate);
    zot_free(message->contentlocation);
    pbuf_free(message->to);
    pbuf_free(message->cc);
    pbuf_free(message->bcc);
    zot_free(message);
}

// The same with a void pointer, for use where a generic destructor is expected.
void mms_destroy_obj(void *message) {
    mms_destroy((mms_t *)message);
}

// Reads a length or small number in one of three forms and moves the caller's pointer past it, on
// success alone. An octet up to 30 is the value itself, one with the high bit gives its low seven
// bits, and anything between is a lead octet for a varint: 05 is 5, 84 is 4, and 1F 81 00 is 128.
int64_t mms_decode_value(const unsigned char **varbufp, const unsigned char *end) {
    if (!varbufp || !*varbufp || *varbufp >= end) return -1;
    const unsigned char *p = *varbufp;
    unsigned char b = *p;
    if (b <= 30) {
        *varbufp = p + 1;
        return b;
    }
    if (b & 0x80) {
        *varbufp = p + 1;
        return b - 0x80;
    }
    const unsigned char *q = p + 1;
    uint64_t v;
    // Results are kept to INT32_MAX, so that the callers can cast offsets and sizes built from
    // them to int after comparing them with the bytes left.
    if (wap_decode_varint(&q, end, &v) != 0 || v > INT32_MAX) return -1;
    *varbufp = q;
    return (int64_t)v;
}

// The highest byte comes first: 07 D0 is 2000. Null or a length of zero gives 0. Eight bytes with
// the top bit set come out negative, a case mms_decode_time tests for.
int64_t mms_decode_multibyte(const unsigned char *ptr, int length) {
    uint64_t v = 0;
    for (int i = 0; ptr && i < length; i++) v = v << 8 | ptr[i];
    return (int64_t)v;
}

// Returns the bytes consumed, including a leading quote and the NUL, or -1. With len below 0 the
// NUL must lie inside the input. With len of 0 or more, a text that simply stops at the limit is
// taken too. Callers pass the bytes they have minus one, so the scan covers the whole value: "abc"
// without a NUL in three bytes returns 3. A null value measures without storing, as value_size
// does.
int mms_parse_string(const unsigned char *buf, int buflen, vbuf_t *value, int len) {
    if (value) vbuf_init(value);
    if (!buf || buflen <= 0) return -1;
    // A leading quote is an escape that marks what follows as text. It counts as consumed but is
    // not part of the value; text_value writes it.
    int quote = buf[0] == '"' ? 1 : 0;
    const unsigned char *p = buf + quote;
    int avail = buflen - quote;
    int scan = avail;
    if (len >= 0 && len + 1 < scan) scan = len + 1;
    const unsigned char *nul = (const unsigned char *)memchr(p, 0, scan);
    int textlen;
    int consumed;
    if (nul) {
        textlen = (int)(nul - p);
        consumed = quote + textlen + 1;
    } else if (len < 0) {
        return -1; /* a text without its end inside the input */
    } else {
        textlen = scan;
        consumed = quote + textlen + (scan < avail ? 1 : 0);
    }
    if (value) {
        int keep = textlen;
        // A closing quote is dropped only when there was an opening one, so a text that merely
        // ends in a quote keeps it.
        if (quote && keep > 0 && p[keep - 1] == '"') keep--;
        vbuf_append2(value, p, keep);
    }
    return consumed;
}

// Accepts a bare text or a length, a charset and a text. 04 84 48 69 00 has length 4, charset 4
// and the text "Hi", and returns 5. The bytes are not converted; the charset is only reported
// through encoding, which is 4 when the value names none. A length of zero is refused, as it
// leaves no room for the charset.
int mms_parse_encoded_string(const unsigned char *buf, int buflen, vbuf_t *value, int *encoding) {
    if (encoding) *encoding = 4;
    if (value) vbuf_init(value);
    if (!buf || buflen <= 0) return -1;
    const unsigned char *end = buf + buflen;
    // A printable first octet cannot be a length in this place, so the value is a plain text
    // without a charset.
    if (buf[0] >= 0x20 && buf[0] <= 0x7F) return mms_parse_string(buf, buflen, value, -1);
    const unsigned char *p = buf;
    int64_t l = mms_decode_value(&p, end);
    if (l < 0 || l > end - p) return -1;
    const unsigned char *vend = p + l;
    // An octet 0x7F before the charset is stepped over; mms_decode_value would take it as the lead
    // of a varint.
    if (p < vend && *p == 0x7F) p++;
    int64_t charset;
    if (p < vend && *p >= 1 && *p <= 8) {
        /* A long-integer charset (MIB numbers of 128 and above). */
        int n = *p;
        if (n > vend - p - 1) return -1;
        charset = mms_decode_multibyte(p + 1, n);
        p += 1 + n;
    } else {
        charset = mms_decode_value(&p, vend);
        if (charset < 0) return -1;
    }
    if (encoding) *encoding = (int)charset;
    // The two bytes 01 81 are what mms_encode_encoded_string_value writes for an empty text. They
    // end here without a text to read.
    if (l == 1 && charset == 1) return (int)(vend - buf);
    if (p < vend) {
        // The limit is the end of this value, not of the PDU. A text that lacks its NUL thus ends
        // with the value and cannot run into the next header.
        int n = mms_parse_string(p, (int)(vend - p), value, (int)(vend - p) - 1);
        if (n < 0) return -1;
    }
    return (int)(vend - buf);
}

// Reads a length, a token and a time. Token 0x80 is an absolute time and 0x81 one relative to now,
// which is turned into an absolute time here. With 05 81 03 09 3A 80 the three bytes are 604800,
// so the result is a week from now. Returns the bytes consumed, or -1 for a malformed value.
int mms_decode_time(const unsigned char *buf, int buflen, time_t *lvalue) {
    if (!buf || buflen <= 0) return -1;
    const unsigned char *end = buf + buflen;
    const unsigned char *p = buf;
    int64_t l = mms_decode_value(&p, end);
    if (l < 1 || l > end - p) return -1;
    const unsigned char *vend = p + l;
    unsigned char token = *p++;
    // Values of more than 64 bits, or a relative time that would pass what a time_t holds,
    // are malformed: refused rather than wrapped.
    if (token == 0x80) {
        int64_t t;
        if (p >= vend || *p > 8 || long_integer(p, vend, &t) < 0) return -1;
        // A time with its top bit set would be negative and is stored as 0.
        if (lvalue) *lvalue = t < 0 ? 0 : (time_t)t;
    } else if (token == 0x81) {
        int64_t rel;
        // From three bytes on, the token is followed by a count and its bytes: 03 81 01 3C is 60
        // seconds. With a length of two there is room for a single octet after the token, which is
        // then the number itself.
        if (l >= 3) {
            if (p >= vend) return -1;
            int n = *p & 0x7F;
            if (n > vend - p - 1 || n > 8) return -1;
            rel = mms_decode_multibyte(p + 1, n);
        } else {
            if (p >= vend) return -1;
            rel = *p;
        }
        // The current time is added here, so decoding the same bytes later gives a later result.
        time_t now = xgettime(nullptr, nullptr);
        if (rel < 0 || rel > INT64_MAX - (int64_t)now) return -1;
        if (lvalue) *lvalue = now + rel;
    } else {
        // Any other token is passed over without an error and leaves lvalue as it was. Callers
        // therefore set their variable to a sensible default first.
        return (int)(p - buf);
    }
    return (int)(vend - buf);
}

// Reads a media type in any of its three forms, with parameters for the coded form that has a
// length. Returns the bytes consumed, or -1. Part may be null to measure only. A content type
// already in the part is freed and replaced, so a part can be filled again.
int mms_parse_contenttype(const unsigned char *buf, int buflen, mimepart_t *part) {
    if (!buf || buflen <= 0) return -1;
    const unsigned char *end = buf + buflen;
    unsigned char b = buf[0];
    vbuf_t text;
    vbuf_init0(&text);
    if (b & 0x80) {
        // The code comes from the message and is used as an index, so it is held against the
        // table's size first.
        if ((b & 0x7F) >= MMS_WELLKNOWN_MEDIA) return -1;
        if (part) {
            zot_free(part->content_type);
            part->content_type = xstrdup(mms_wellknown_media[b & 0x7F]);
        }
        return 1;
    }
    if (b >= 0x20) {
        int n = mms_parse_string(buf, buflen, &text, -1);
        if (n >= 0 && part) {
            zot_free(part->content_type);
            part->content_type = dup_vbuf(&text);
        }
        vbuf_freeptr(&text);
        return n;
    }
    const unsigned char *p = buf;
    int64_t l = mms_decode_value(&p, end);
    if (l < 0 || l > end - p) return -1;
    const unsigned char *vend = p + l;
    int consumed = (int)(vend - buf);
    // A length of zero is accepted and leaves the part's type as it was.
    if (p >= vend) return consumed;
    unsigned char m = *p;
    // The media type is spelled out as text. Whatever follows the text inside the length is
    // skipped, and the full size is still returned so that the caller stays in step.
    if (!(m & 0x80)) {
        if (mms_parse_string(p, (int)(vend - p), &text, (int)(vend - p) - 1) >= 0 && part) {
            zot_free(part->content_type);
            part->content_type = dup_vbuf(&text);
        }
        vbuf_freeptr(&text);
        return consumed;
    }
    if ((m & 0x7F) >= MMS_WELLKNOWN_MEDIA) return -1;
    if (part) {
        zot_free(part->content_type);
        part->content_type = xstrdup(mms_wellknown_media[m & 0x7F]);
    }
    p++;
    while (p < vend) {
        int param = *p++ & 0x7F;
        // The charset parameter takes either a count of up to four bytes or a single octet with
        // the high bit. 83 is MIB number 3 and 02 03 E8 is 1000, which are then mapped to the
        // character codes 3 and 4. Numbers outside the list leave the part's charset alone.
        if (param == 1) {
            if (p >= vend) break;
            int c = *p++;
            long mib;
            if (c <= 4) {
                if (c > vend - p) break;
                mib = (long)mms_decode_multibyte(p, c);
                p += c;
            } else {
                mib = c & 0x7F;
            }
            if (!part) continue;
            if (mib == 3 || mib == 4)
                part->charset = 3;
            else if (mib == 106)
                part->charset = 32;
            else if (mib == 1000)
                part->charset = 4;
            else
                xlog(XLOG_DEBUG, "%s: Got unknown MIBenum character encoding %ld\n", __func__, mib);
        } else if (param == 5 || param == 9 || param == 10) {
            // These parameters are texts. The last one may end with the length instead of a NUL,
            // which is why the space left is passed as the limit.
            int n = mms_parse_string(p, (int)(vend - p), &text, (int)(vend - p) - 1);
            if (n < 0) break;
            p += n;
            if (!part) continue;
            char **dst = param == 5   ? &part->name
                         : param == 9 ? &part->related_type
                                      : &part->related_start;
            // A parameter given twice replaces the earlier value, so the old string has to be
            // freed first.
            zot_free(*dst);
            *dst = dup_vbuf(&text);
        }
    }
    vbuf_freeptr(&text);
    return consumed;
}

// The list receives its own copy. A null pointer or a length of zero or less still adds an entry,
// an empty name.
void mms_add_name(pbuf_t *list, const char *ptr, int length) {
    if (!list) return;
    pbuf_append(list, xstrndup(ptr ? ptr : "", length > 0 ? length : 0));
}

// Takes the field octet with or without its high bit, so 0x96 and 0x16 both give "SUBJECT". Codes
// outside the table give "UNKNOWN", never null.
const char *mms_getfield(int field) {
    field &= 0x7F;
    if (field < 1 || field > 0x18) return "UNKNOWN";
    return fields[field].dump;
}

// Keeps the octet in the record and its translation in the entry: 0x80 low becomes 2, 0x81 normal
// 0 and 0x82 high 1. mms_encode_tag does the reverse for field 15. An unknown octet is kept in the
// record but leaves the entry's option unchanged.
void mms_setpriority(mms_t *mms, int b) {
    if (!mms) return;
    mms->priority = b;
    xlog(XLOG_DEBUG, "X-MMS-Priority: %s\n",
         b == 0x80   ? "Low"
         : b == 0x81 ? "Normal"
         : b == 0x82 ? "High"
                     : "Unknown");
    if (!mms->qe) return;
    if (b == 0x80) qe_option_replaceint(mms->qe, QRP_KEY_PRIORITY, 2);
    if (b == 0x81) qe_option_replaceint(mms->qe, QRP_KEY_PRIORITY, 0);
    if (b == 0x82) qe_option_replaceint(mms->qe, QRP_KEY_PRIORITY, 1);
}

// The entry has no option of its own for the class, so it is stored as the raw header 8A and the
// octet. encode_option copies those bytes back into a PDU unchanged.
void mms_setmessageclass(mms_t *mms, int b) {
    if (!mms) return;
    mms->messageclass = b;
    if (!mms->qe) return;
    char h[2] = {(char)0x8A, (char)b};
    qe_option_add2(mms->qe, QRP_KEY_HEADER, h, 2);
}

// The record holds 1 or 0, while the entry keeps the original octet behind the field byte 0x90,
// where encode_option looks for 0x80.
void mms_setreadreply(mms_t *mms, int b) {
    if (!mms) return;
    mms->readreply = b == 0x80 ? 1 : 0;
    if (!mms->qe) return;
    char h[2] = {(char)0x90, (char)b};
    qe_option_add2(mms->qe, QRP_KEY_HEADER, h, 2);
}

}  // extern "C"

namespace {

// The name the decoder's log lines carry, whichever of its steps writes them.
constexpr char kDecodeFn[] = "mm1_decodeto";

// mm1_walk_t - what the walk over a PDU's headers carries to its end and to the body
struct mm1_walk_t {
    mms_t *mms = nullptr;
    QE *qe = nullptr;  // the entry the caller gave, for the delivery time
    QE *eq = nullptr;  // the record's own entry
    const unsigned char *buf = nullptr, *end = nullptr;
    // Set to the end of the PDU before the walk and moved behind the Content-Type when one is
    // found. It equals the end when there is no body.
    const unsigned char *bodystart = nullptr;
    int type = 0;
    time_t now = 0;
    // Collected during the walk and applied in mm1_finish, because a message class that comes
    // after the report headers can still cancel them.
    int dlrreq = 0, readreply = 0, messageclass = 0;
    bool have_from = false;
    int64_t date = -1;
    vbuf_t text;
    // Points to the caller's variable or to a local one in mm1_decodeto, so the helpers can write
    // through it without a test.
    int *status = nullptr;
    vbuf_t *statustext = nullptr;
};

// mm1_fail - the status and text of a PDU refused; -1
int mm1_fail(mm1_walk_t &w, int st, const char *text) {
    *w.status = st;
    // With a null text the caller's status text is left as it was.
    if (text && w.statustext) {
        vbuf_init(w.statustext);
        vbuf_append(w.statustext, text);
    }
    return -1;
}

// mm1_field_string - a text header's value in place of the record's field
void mm1_field_string(mm1_walk_t &w, const unsigned char *v, int remain, char **field) {
    // The result is not tested, since value_size has already found the text's NUL inside the PDU.
    // The old string is freed because a header may occur more than once; the last one stays.
    mms_parse_string(v, remain, &w.text, -1);
    zot_free(*field);
    *field = dup_vbuf(&w.text);
}

// mm1_field_delivery_time - the entry's delivery time; false when it cannot be read
bool mm1_field_delivery_time(mm1_walk_t &w, const unsigned char *v, int remain) {
    time_t t = 0;
    if (mms_decode_time(v, remain, &t) < 0) {
        xlog(XLOG_INFO, "%s: Delivery-Time cannot be read, ignored\n", kDecodeFn);
        return false;
    }
    if (w.qe) qe_option_replaceint64(w.qe, QRP_KEY_DELTIME, (int64_t)t);
    return true;
}

// mm1_field_expiry - the entry's validity period, from now to the expiry
void mm1_field_expiry(mm1_walk_t &w, const unsigned char *v, int remain) {
    // Starting from now gives a validity of 0 when the value has a token mms_decode_time does not
    // know and therefore leaves t alone.
    time_t t = w.now;
    if (mms_decode_time(v, remain, &t) < 0) {
        xlog(XLOG_INFO, "%s: Expiry cannot be read, ignored\n", kDecodeFn);
        return;
    }
    int64_t vp = (int64_t)t - (int64_t)w.now;
    // The option holds a 32-bit number, so the difference is cut to that range. An absolute expiry
    // in the past gives a negative validity.
    if (vp > INT32_MAX) vp = INT32_MAX;
    if (vp < INT32_MIN) vp = INT32_MIN;
    if (w.eq) qe_option_replaceint(w.eq, QRP_KEY_VP, (int32_t)vp);
}

// mm1_field_from - the sender, the first From only; -1 for a token that is none of From's
int mm1_field_from(mm1_walk_t &w, const unsigned char *v, const unsigned char *next) {
    mms_t *mms = w.mms;
    const unsigned char *q = v;
    int64_t l = mms_decode_value(&q, w.end);
    // The token may be read because value_size has checked that the whole length lies inside the
    // PDU. An empty value has none and becomes -1, which ends in the refusal below.
    int token = l > 0 ? *q : -1;
    if (token == 0x80) {
        mms_parse_encoded_string(q + 1, (int)(next - q - 1), &w.text, nullptr);
        // A second address is logged and dropped, it does not replace the first.
        if (!w.have_from) {
            zot_free(mms->from);
            mms->from = dup_vbuf(&w.text);
        } else {
            xlog(XLOG_WARNING, "%s: Duplicate From: header for message type %d\n", kDecodeFn,
                 w.type);
        }
        w.have_from = true;
    } else if (token == 0x81) {
        // This token says that the sender is to be filled in by the relay, so there is no address
        // to store. It still counts as a From, and an address in a later one is dropped.
        w.have_from = true;
    } else {
        xlog(XLOG_WARNING, "%s: Unrecognized byte in the From header: 0x%02x\n", kDecodeFn,
             token & 0xFF);
        return mm1_fail(w, MMS_RESP_ERROR_UNSPECIFIED, nullptr);
    }
    return 0;
}

// mm1_field_status - a report's status, mapped to the entry's
void mm1_field_status(mm1_walk_t &w, const unsigned char *v) {
    w.mms->status = *v;
    if (!w.eq) return;
    static const int map[5] = {QRP_STATUS_EXPIRED, QRP_STATUS_DELIVERED, QRP_STATUS_REJECTED,
                               QRP_STATUS_QUEUED, QRP_STATUS_FAILED};
    // An older status is removed before the octet is judged. One outside 0x80 to 0x84 therefore
    // leaves the entry without a status, not with a stale one.
    qe_option_delete(w.eq, QRP_KEY_STATUS);
    // This value only reaches the log line, for an octet without a mapping.
    int mapped = 11;
    if (*v >= 0x80 && *v <= 0x84) {
        mapped = map[*v - 0x80];
        qe_option_replaceint(w.eq, QRP_KEY_STATUS, mapped);
    }
    xlog(XLOG_DEBUG, "%s: MMS Status 0x%02x mapped to QRP status %d\n", kDecodeFn, *v, mapped);
}

// mm1_field_octet - a header of one octet's value into the record and the entry
void mm1_field_octet(mm1_walk_t &w, int code, const unsigned char *v, bool *save) {
    mms_t *mms = w.mms;
    switch (code) {
        case MMS_FN_DELIVERY_REPORT:
            // Only 0x80 asks for a report. The request is held back until mm1_finish knows the
            // message class.
            w.dlrreq = *v == 0x80;
            xlog(XLOG_DEBUG | XLOG_FAC_DLR, "%s: Delivery-Report 0x%02x\n", kDecodeFn, *v);
            break;
        case MMS_FN_MESSAGE_CLASS:
            w.messageclass = *v;
            // The setter adds the header to the entry itself. Setting save here as well would
            // store it twice.
            mms_setmessageclass(mms, *v);
            break;
        case MMS_FN_MMS_VERSION:
            mms->mmsversion = *v;
            break;
        case MMS_FN_PRIORITY:
            mms_setpriority(mms, *v);
            break;
        case MMS_FN_READ_REPLY:
            w.readreply = *v;
            break;
        case MMS_FN_REPORT_ALLOWED:
            mms->reportallowed = *v == 0x80;
            *save = true;
            break;
        case MMS_FN_RESPONSE_STATUS:
            mms->respstatus = *v;
            break;
        case MMS_FN_SENDER_VISIBILITY:
            mms->sendervisibility = *v;
            *save = true;
            break;
    }
}

// mm1_field - one header's value into the record and the entry; -1 when it refuses the PDU
int mm1_field(mm1_walk_t &w, int code, const unsigned char *v, const unsigned char *next,
              bool *save) {
    mms_t *mms = w.mms;
    QE *eq = w.eq;
    // The readers get everything up to the end of the PDU. They stop at the value's own length or
    // NUL, which value_size has already verified to be inside.
    int remain = (int)(w.end - v);
    switch (code) {
        case MMS_FN_BCC:
        case MMS_FN_CC:
        case MMS_FN_TO:
            mms_parse_encoded_string(v, remain, &w.text, nullptr);
            mms_add_name(code == MMS_FN_BCC  ? mms->bcc
                         : code == MMS_FN_CC ? mms->cc
                                             : mms->to,
                         w.text.ptr, (int)w.text.len);
            break;
        case MMS_FN_CONTENT_LOCATION:
            mm1_field_string(w, v, remain, &mms->contentlocation);
            *save = true;
            break;
        case MMS_FN_CONTENT_TYPE:
            // A well-known code missing from the table makes this fail, but the PDU is not refused
            // for it. The part keeps no new type, while the raw header is still saved and the body
            // still taken.
            mms_parse_contenttype(v, remain, mms->body);
            *save = true;
            w.bodystart = next;
            break;
        case MMS_FN_DATE: {
            int64_t d = 0;
            long_integer(v, w.end, &d);
            mms->date = d;
            // Kept apart from the record for mm1_finish, which prefers it to the time of
            // reception.
            w.date = d;
            break;
        }
        case MMS_FN_DELIVERY_TIME:
            if (mm1_field_delivery_time(w, v, remain)) *save = true;
            break;
        case MMS_FN_EXPIRY:
            mm1_field_expiry(w, v, remain);
            break;
        case MMS_FN_FROM:
            return mm1_field_from(w, v, next);
        case MMS_FN_MESSAGE_ID:
            mm1_field_string(w, v, remain, &mms->messageid);
            break;
        case MMS_FN_MESSAGE_SIZE: {
            int64_t s = 0;
            long_integer(v, w.end, &s);
            mms->messagesize = s;
            *save = true;
            break;
        }
        case MMS_FN_RESPONSE_TEXT:
            mm1_field_string(w, v, remain, &mms->resptext);
            *save = true;
            break;
        case MMS_FN_STATUS:
            mm1_field_status(w, v);
            break;
        case MMS_FN_SUBJECT:
            mms_parse_encoded_string(v, remain, &w.text, nullptr);
            // The subject has no field in the record; it is stored in the entry alone.
            if (eq) qe_option_replace2(eq, QRP_KEY_SUBJECT, w.text.ptr, (int)w.text.len);
            break;
        case MMS_FN_TRANSACTION_ID:
            mm1_field_string(w, v, remain, &mms->transactionid);
            *save = true;
            break;
        default:
            mm1_field_octet(w, code, v, save);
            break;
    }
    return 0;
}

// mm1_walk_headers - every header after the message type, up to Content-Type; -1 refused
int mm1_walk_headers(mm1_walk_t &w) {
    const unsigned char *buf = w.buf, *end = w.end;
    const unsigned char *pos = buf + 2;
    const unsigned char *prev = buf;
    while (pos < end) {
        // Each round has to move forward; this stops the walk if a step ever left the position
        // where it was.
        if (pos <= prev) return mm1_fail(w, MMS_RESP_ERROR_UNSPECIFIED, nullptr);
        prev = pos;
        int code = *pos & 0x7F;
        // Octets that are no known field are skipped one at a time. The test also keeps code
        // inside both tables, which have 0x19 entries.
        if (code == 0 || code > 0x18) {
            pos++;
            continue;
        }
        const unsigned char *v = pos + 1;
        if (code == MMS_FN_MESSAGE_TYPE) {
            xlog(XLOG_WARNING, "%s: Found MMS_FN_MESSAGE_TYPE at index %d\n", kDecodeFn,
                 (int)(pos - buf));
            return mm1_fail(w, MMS_RESP_ERROR_FORMAT_CORRUPT,
                            "Header Message-Type: must be the first field in the message");
        }
        int vsize = value_size(rules[code].kind, v, end);
        if (vsize < 0) {
            xlog(XLOG_WARNING, "%s: %s: header at %d runs past the end of the message\n", kDecodeFn,
                 fields[code].warn, (int)(pos - buf));
            return mm1_fail(w, MMS_RESP_ERROR_FORMAT_CORRUPT, "Message corrupt");
        }
        const unsigned char *next = v + vsize;
        // A header that does not belong to this message type is dropped with a warning and the
        // decoding goes on. Its size was needed first in order to get past it.
        if (!allowed_in(code, w.type)) {
            xlog(XLOG_WARNING, "%s: Found illegal %s: header at %d for message type %d\n",
                 kDecodeFn, fields[code].warn, (int)(next - buf), w.type);
            pos = next;
            continue;
        }
        bool save = false;
        if (mm1_field(w, code, v, next, &save) < 0) return -1;
        if (save && w.eq)
            qe_option_add2(w.eq, QRP_KEY_HEADER, (const char *)pos, (int)(next - pos));
        pos = next;
        // Content-Type has to be the last header, because everything behind it is body data and
        // would be misread as further headers.
        if (code == MMS_FN_CONTENT_TYPE) break;
    }
    return 0;
}

// mm1_finish - the checks after the headers, the report request, the sender's time, the body
int mm1_finish(mm1_walk_t &w) {
    mms_t *mms = w.mms;
    QE *eq = w.eq;
    int type = w.type;
    // Two types may come without a transaction id: retrieve confirmations and delivery reports. In
    // all others its absence refuses the PDU, even though the headers were read without error.
    if (type != MMS_M_RETRIEVE_CONF && type != MMS_M_DELIVERY_IND && !mms->transactionid) {
        xlog(XLOG_DEBUG, "%s: Missing header %s for message type %d\n", kDecodeFn,
             "Transaction-ID:", type);
        char t[96];
        snprintf(t, sizeof t, "Header Transaction-ID: missing for message type %d", type);
        return mm1_fail(w, MMS_RESP_ERROR_FORMAT_CORRUPT, t);
    }
    bool sendlike = type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF;
    // A missing or zero Date is replaced by the time of reception, so such an entry gets a
    // sender's time in either case.
    if ((sendlike || type == MMS_M_DELIVERY_IND) && eq)
        qe_option_replaceint64(eq, QRP_KEY_SENDERTS, w.date > 0 ? w.date : (int64_t)w.now);
    if (sendlike) {
        // Messages of class "auto" must not cause reports, so both requests are cleared before
        // they reach the record or the entry. This is why they could not be applied during the
        // walk.
        if (w.messageclass == 0x83) {
            if (w.dlrreq)
                xlog(XLOG_DEBUG | XLOG_FAC_DLR, "%s: MessageClass auto forces dlr from %d to 0\n",
                     kDecodeFn, w.dlrreq);
            if (w.readreply)
                xlog(XLOG_DEBUG, "%s: MessageClass auto forces readreply from %d to 0\n", kDecodeFn,
                     w.readreply);
            w.dlrreq = 0;
            w.readreply = 0;
        }
        mms->dlr = w.dlrreq ? 1 : 0;
        if (eq && w.dlrreq) qe_option_replaceint(eq, QRP_KEY_DLR, 1);
        // Without the header, or after it was cleared, the record's read-reply stays at -1 and
        // counts as absent.
        if (w.readreply) mms_setreadreply(mms, w.readreply);
    }
    const unsigned char *bodystart = w.bodystart, *end = w.end;
    // The body goes to the record and to the entry's MESSAGE option as raw bytes. Its division
    // into parts is left to mms_parse_binarybody.
    if (bodystart < end) {
        if (!mms->body->body) mms->body->body = vbuf_create(0, 0);
        vbuf_init(mms->body->body);
        vbuf_append2(mms->body->body, bodystart, (int)(end - bodystart));
        if (eq)
            qe_option_replace2(eq, QRP_KEY_MESSAGE, (const char *)bodystart,
                               (int)(end - bodystart));
    }
    *w.status = MMS_RESP_OK;
    return 0;
}

}  // namespace

extern "C" {

// Fills an existing record from a PDU in three steps: the message type, the walk over the headers,
// then the final checks and the body. Returns 0, or -1 with the status and mostly a text for the
// reply. After a failure the record and the entry keep what was set before it. Status may be null,
// and so may statustext.
int mm1_decodeto(mms_t *mms, QE *qe, const unsigned char *buf, int len, int *status,
                 vbuf_t *statustext) {
    int dummy;
    mm1_walk_t w;
    w.status = status ? status : &dummy;
    w.statustext = statustext;
    if (!mms || !buf || len < 2)
        return mm1_fail(w, MMS_RESP_ERROR_FORMAT_CORRUPT, "Message too short");
    // The first header must be the message type, because the rules for all others depend on it.
    // The high bit is ignored in the comparison.
    if ((buf[0] & 0x7F) != MMS_FN_MESSAGE_TYPE)
        return mm1_fail(w, MMS_RESP_ERROR_FORMAT_CORRUPT, "Missing initial Message-Type header");
    w.mms = mms;
    w.qe = qe;
    w.buf = buf;
    w.end = buf + len;
    w.type = buf[1];
    mms->messagetype = w.type;
    xlog(XLOG_DEBUG, "%s: Message type 0x%02x\n", kDecodeFn, w.type);
    // Two entries are in play: the one in the record receives the options, the one passed as qe
    // only the delivery time. mms_decode uses the same entry for both.
    w.eq = mms->qe;
    if (w.eq) qe_option_replaceint(w.eq, QRP_KEY_MSGSUBTYPE, w.type);
    w.now = xgettime(nullptr, nullptr);
    vbuf_init0(&w.text);
    w.bodystart = w.end;
    int rc = mm1_walk_headers(w);
    // The buffer shared by the text fields is released before the result is tested, so a refused
    // PDU frees it too.
    vbuf_freeptr(&w.text);
    if (rc < 0) return rc;
    return mm1_finish(w);
}

// Creates the record, ties it to the entry and decodes into it. The caller owns the result and
// releases it with mms_destroy. On failure the record is freed and null returned, but options
// already written to qe stay there.
mms_t *mms_decode(QE *qe, const unsigned char *buf, int len, int *status, vbuf_t *statustext) {
    int dummy;
    if (!status) status = &dummy;
    *status = MMS_RESP_ERROR_UNSPECIFIED;
    mms_t *mms = mms_create();
    mms->qe = qe;
    if (qe) qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 7);
    // The level is tested first to spare the work of building the dump, which is twice as long as
    // the PDU.
    if (xloglevel >= XLOG_DEBUG && buf && len > 0) {
        vbuf_t hex;
        vbuf_init0(&hex);
        hexdump(&hex, buf, len);
        xlog(XLOG_DEBUG, "%s: PDU %s\n", __func__, hex.ptr);
        vbuf_freeptr(&hex);
    }
    if (mm1_decodeto(mms, qe, buf, len, status, statustext) < 0) {
        mms_destroy(mms);
        return nullptr;
    }
    return mms;
}

// Splits the body into parts: a count, then for each part the length of its headers, the length of
// its data, the headers and the data. If the input is corrupt, the parts read up to that point are
// kept. Calling it again replaces the old list.
void mms_parse_binarybody(mms_t *mms) {
    if (!mms || !mms->body || !mms->body->body) return;
    const unsigned char *buf = (const unsigned char *)mms->body->body->ptr;
    const unsigned char *end = buf + mms->body->body->len;
    const unsigned char *p = buf;
    uint64_t count;
    pbuf_free(mms->body->parts);
    // The list exists from here on, even when the count cannot be read. mms_createfromqe takes its
    // presence as a sign that the body was parsed.
    mms->body->parts = pbuf_create(4, 8, mimemail_freepart_obj);
    if (wap_decode_varint(&p, end, &count) != 0) return;
    // The count comes from the message, so the loop also ends when the data does. A huge count
    // thus costs nothing.
    for (uint64_t i = 0; i < count && p < end; i++) {
        uint64_t hlen, dlen;
        const unsigned char *start = p;
        // The header length is tested before it is subtracted. With the tests the other way round
        // the unsigned difference could wrap and let a too large data length pass. With 10 bytes
        // left and 4 of headers, at most 6 of data are accepted.
        if (wap_decode_varint(&p, end, &hlen) != 0 || wap_decode_varint(&p, end, &dlen) != 0 ||
            hlen > (uint64_t)(end - p) || dlen > (uint64_t)(end - p) - hlen) {
            xlog(XLOG_WARNING,
                 "%s: Message corrupt. Invalid headerlen %d bodylen %d in message with len %d\n",
                 __func__, (int)(p > start ? hlen : 0), (int)(p > start ? dlen : 0),
                 (int)(end - buf));
            return;
        }
        mimepart_t *part = mimepart_create();
        const unsigned char *h = p;
        const unsigned char *hend = p + hlen;
        int n = mms_parse_contenttype(h, (int)hlen, part);
        if (n > 0) h += n;
        vbuf_t text;
        vbuf_init0(&text);
        // Without a readable content type the remaining part headers are not looked at. The part
        // is still added with its data, as its position follows from the lengths.
        while (n > 0 && h < hend) {
            int f = *h;
            if (f != 0x8E && f != 0xC0) {
                xlog(XLOG_DEBUG2, "Unknown part header %d\n", f);
                break;
            }
            int m = mms_parse_string(h + 1, (int)(hend - h - 1), &text, -1);
            if (m < 0) break;
            // Both accepted headers fill the same field and the later one wins. mms_append_part
            // writes 0xC0 with the id in angle brackets and then 0x8E with the plain id, so the
            // name read back is the plain one.
            zot_free(part->name);
            part->name = dup_vbuf(&text);
            h += 1 + m;
        }
        vbuf_freeptr(&text);
        part->body = vbuf_createbuf2(hend, (int)dlen);
        pbuf_append(mms->body->parts, part);
        p = hend + dlen;
    }
}

// Prints the record to standard output for inspection and leaves out what is absent, that is -1 or
// null. Octets that have no name in the tables are printed as "unknown".
void mms_dump(const mms_t *message, int level) {
    if (!message) return;
    // The level is the number of spaces of indentation, held between 0 and 51.
    if (level > 51) level = 51;
    if (level < 0) level = 0;
    std::string ind(level, ' ');
    const char *in = ind.c_str();
    int t = message->messagetype;
    if ((t & 0x80) && t <= 0x86) printf("%sX-Mms-Message-Type: %s\n", in, mms_type[t - 0x80]);
    if (message->transactionid) printf("%sX-Mms-Transaction-ID: %s\n", in, message->transactionid);
    // The octet 0x90 stands for version 1.0 and is shown as 1; others are shown as their raw
    // number.
    printf("%sX-Mms-MMS-Version: %d\n", in, message->mmsversion == 0x90 ? 1 : message->mmsversion);
    if (message->from) printf("%sFrom: %s\n", in, message->from);
    for (int i = 0; i < pbuf_size(message->to); i++)
        printf("To: %s\n", (const char *)pbuf_getat(message->to, i));
    for (int i = 0; i < pbuf_size(message->cc); i++)
        printf("Cc: %s\n", (const char *)pbuf_getat(message->cc, i));
    for (int i = 0; i < pbuf_size(message->bcc); i++)
        printf("Bcc: %s\n", (const char *)pbuf_getat(message->bcc, i));
    if (message->priority) {
        int p = message->priority;
        printf("%sX-Mms-Priority: %s\n", in,
               p >= 0x80 && p <= 0x82 ? mms_priority[p - 0x80] : "unknown");
    }
    if (message->sendervisibility != -1)
        printf("%sX-Mms-Sender-Visibility: %d\n", in, message->sendervisibility);
    if (message->dlr != -1) printf("%sX-Mms-Delivery-Report: %d\n", in, message->dlr);
    if (message->readreply != -1) printf("%sX-Mms-Read-Reply: %d\n", in, message->readreply);
    if (message->respstatus != -1) printf("%sX-Mms-Response-Status: %x\n", in, message->respstatus);
    if (message->status > 0) {
        int s = message->status;
        printf("%sX-Mms-Status: %s\n", in,
               s >= 0x80 && s <= 0x84 ? mms_status[s - 0x80] : "unknown");
    }
    if (message->messageid) printf("%sMessage-ID: %s\n", in, message->messageid);
    if (message->messageclass != -1 && message->messageclass) {
        int c = message->messageclass;
        printf("%sX-Mms-Message-Class: %s\n", in,
               c >= 0x80 && c <= 0x83 ? mms_class[c - 0x80] : "unknown");
    }
    if (message->contentlocation) printf("%sContent-Location: %s\n", in, message->contentlocation);
    printf("\n");
}

}  // extern "C"

namespace {

// Appends a text with its NUL. A negative length means that ptr is terminated. Null or an empty
// text becomes a single NUL, so the field still has a value.
void text_value(vbuf_t *vbuf, const char *ptr, int len) {
    if (ptr && len < 0) len = (int)strlen(ptr);
    if (!ptr || len <= 0) {
        vbuf_appendbyte(vbuf, 0x00);
        return;
    }
    // A first byte of 0x80 or more would be read as a coded value, not as text. The quote in front
    // prevents that, and mms_parse_string removes it again.
    if ((unsigned char)ptr[0] & 0x80) vbuf_appendbyte(vbuf, '"');
    vbuf_append2(vbuf, ptr, len);
    vbuf_appendbyte(vbuf, 0x00);
}

bool has_at(const char *p, int len) {
    return p && memchr(p, '@', len) != nullptr;
}

const char *type_suffix(int type, const char *addr, int len, bool plmn_for_none) {
    switch (type) {
        case QRP_ADDRTYPE_PN:
            return "/TYPE=PLMN";
        case QRP_ADDRTYPE_IPV4:
            return "/TYPE=IPV4";
        case QRP_ADDRTYPE_IPV6:
            return "/TYPE=IPV6";
        case QRP_ADDRTYPE_NONE:
            // An address without a stated type is taken as a phone number unless it contains an at
            // sign, in which case it goes out as it is.
            return plmn_for_none && !has_at(addr, len) ? "/TYPE=PLMN" : "";
        default:
            return "";
    }
}

// Carries what must be known or written out of the options' own order. The pointers refer to
// options of the entry, so they are good only as long as the entry is not changed.
struct encode_walk {
    int type;
    const qrp_option_t *version = nullptr;
    qrp_option_t *transaction = nullptr;
    const qrp_option_t *contenttype = nullptr;
    int readreply = 0;
    int64_t sendtime = -1;
    bool extra = false;
};

}  // namespace

extern "C" {

// Despite its name a plain integer with its count of bytes. mms_encode_tag uses it for the message
// size as well as for the date.
void mms_encode_time(vbuf_t *vbuf, int64_t t0) {
    wap_encode_long_integer(vbuf, (uint64_t)t0);
}

// The value is built in a buffer first because its length has to precede it. For 604800 the result
// is 05 81 03 09 3A 80, which mms_decode_time reads back.
void mms_encode_relativetime(vbuf_t *vbuf, int64_t t0) {
    vbuf_t inner;
    vbuf_init0(&inner);
    vbuf_appendbyte(&inner, 0x81);
    wap_encode_long_integer(&inner, (uint64_t)t0);
    wap_encode_value_length(vbuf, inner.len);
    vbuf_appendbuf(vbuf, &inner);
    vbuf_freeptr(&inner);
}

// Writes the length, the charset and the text: "Hi" with charset 4 becomes 04 84 48 69 00. A
// negative length means that ptr is terminated. An empty text becomes 01 81, the short form
// mms_parse_encoded_string recognises.
void mms_encode_encoded_string_value(vbuf_t *vbuf, const char *ptr, int len, int charset) {
    if (ptr && len < 0) len = (int)strlen(ptr);
    if (!ptr || len <= 0) {
        vbuf_appendbyte(vbuf, 0x01);
        vbuf_appendbyte(vbuf, 0x81);
        return;
    }
    vbuf_t inner;
    vbuf_init0(&inner);
    wap_encode_parameter_value_integer_value(&inner, (uint64_t)charset);
    text_value(&inner, ptr, len);
    wap_encode_value_length(vbuf, inner.len);
    vbuf_appendbuf(vbuf, &inner);
    vbuf_freeptr(&inner);
}

// Writes one header, the field octet and its value. For text fields value is the length of ptr,
// with -1 for a terminated string; for the others it is the number and ptr is ignored. Tags
// outside the known list write nothing.
void mms_encode_tag(vbuf_t *vbuf, int tag, const char *ptr, int64_t value) {
    if (!vbuf) return;
    int byte = -1;
    // The reverse of mms_setpriority: 1 is high, 2 is low and 0 is normal. Other numbers leave
    // byte at -1, and the field is then left out.
    if (tag == 15) byte = value == 1 ? 0x82 : value == 2 ? 0x80 : value == 0 ? 0x81 : -1;
    if (tag == 21) {
        switch (value) {
            case QRP_STATUS_EXPIRED:
                byte = 0x80;
                break;
            case QRP_STATUS_DELIVERED:
                byte = 0x81;
                break;
            case QRP_STATUS_REJECTED:
                byte = 0x82;
                break;
            case QRP_STATUS_QUEUED:
                byte = 0x83;
                break;
            case QRP_STATUS_FAILED:
                byte = 0x84;
                break;
        }
    }
    /* A field whose value has no form is left out whole, never as a bare field byte. */
    static const int known[] = {3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 21, 22, 23, 24};
    // Decided before the field octet is written, since a field byte without a value would make the
    // reader take the next header as the value.
    bool ok = false;
    for (int k : known) ok |= k == tag;
    if (!ok || ((tag == 15 || tag == 21) && byte < 0)) return;
    vbuf_appendbyte(vbuf, tag | 0x80);
    int len = (int)value;
    switch (tag) {
        case 3:
            text_value(vbuf, ptr, len);
            break;
        case 5:
        case 14:
            mms_encode_time(vbuf, value);
            break;
        case 6:
        case 16:
            vbuf_appendbyte(vbuf, value ? 0x80 : 0x81);
            break;
        case 7:
        case 8:
            mms_encode_relativetime(vbuf, value);
            break;
        case 9: {
            if (ptr && len < 0) len = (int)strlen(ptr);
            // Without an address the token 0x81 is sent, which asks the relay to insert the
            // sender. mm1_field_from accepts this form.
            if (!ptr || len <= 0) {
                vbuf_appendbyte(vbuf, 0x01);
                vbuf_appendbyte(vbuf, 0x81);
                break;
            }
            vbuf_t inner;
            vbuf_init0(&inner);
            // The address is nested twice, a length and the token 0x80 around an encoded string
            // with its own length. For "a" the header is 89 05 80 03 84 61 00.
            vbuf_appendbyte(&inner, 0x80);
            mms_encode_encoded_string_value(&inner, ptr, len, 4);
            wap_encode_value_length(vbuf, inner.len);
            vbuf_appendbuf(vbuf, &inner);
            vbuf_freeptr(&inner);
            break;
        }
        case 10:
        case 18:
            vbuf_appendbyte(vbuf, (int)value & 0xFF);
            break;
        case 11:
        case 19:
            wap_encode_text_string(vbuf, ptr, len);
            break;
        case 13:
            vbuf_appendbyte(vbuf, 0x90);
            break;
        case 15:
        case 21:
            vbuf_appendbyte(vbuf, byte);
            break;
        case 22:
        case 23:
            mms_encode_encoded_string_value(vbuf, ptr, len, 4);
            break;
        case 24:
            xlog(XLOG_DEBUG, "%s: Transaction, ptr=%s, value=%ld\n", __func__, ptr ? ptr : "<null>",
                 (long)value);
            wap_encode_text_string(vbuf, ptr, len);
            break;
    }
}

// Starts a PDU with the headers that have to come first, in the order type, transaction id,
// version, followed by the date. Transaction and version are complete stored headers with their
// field octet and are copied as they are, so a bare id must not be passed. What vbuf held before
// is discarded.
void mms_init(vbuf_t *vbuf, int messagetype, const char *transaction, int transactionlen,
              const char *version, int versionlen) {
    if (!vbuf) return;
    vbuf_init(vbuf);
    if (messagetype == -1) messagetype = MMS_M_SEND_REQ;
    vbuf_appendbyte(vbuf, 0x8C);
    vbuf_appendbyte(vbuf, messagetype & 0xFF);
    if (transaction)
        vbuf_append2(vbuf, transaction, transactionlen);
    else if (messagetype != MMS_M_RETRIEVE_CONF)
        mms_encode_tag(vbuf, 24, "0123456789", -1);
    if (version)
        vbuf_append2(vbuf, version, versionlen);
    else {
        vbuf_appendbyte(vbuf, 0x8D);
        vbuf_appendbyte(vbuf, 0x90);
    }
    mms_encode_tag(vbuf, 5, nullptr, xgettime(nullptr, nullptr));
}

// Derives the type of an address from its text and the length without the type suffix.
// "12345/TYPE=PLMN" gives a phone number of length 5, and "a@b" without a suffix gives an e-mail
// address of length 3. Either output pointer may be null; a null name gives length 0.
void mms_getaddrtype(const char *name, int *addrtype, int *len) {
    int type = QRP_ADDRTYPE_NONE;
    int n = name ? (int)strlen(name) : 0;
    const char *slash = name ? strrchr(name, '/') : nullptr;
    if (!slash) {
        type = has_at(name, n) ? QRP_ADDRTYPE_EMAIL : QRP_ADDRTYPE_PN;
    } else if (strncasecmp(slash, "/TYPE=", 6) == 0) {
        const char *v = slash + 6;
        if (strcasecmp(v, "PLMN") == 0)
            type = QRP_ADDRTYPE_PN;
        else if (strcasecmp(v, "IPV4") == 0)
            type = QRP_ADDRTYPE_IPV4;
        else if (strcasecmp(v, "IPV6") == 0)
            type = QRP_ADDRTYPE_IPV6;
        // An unknown type after "/TYPE=" is logged, and the address keeps its full length with no
        // type.
        if (type != QRP_ADDRTYPE_NONE)
            n = (int)(slash - name);
        else
            xlog(XLOG_ERROR, "%s: Unrecognized address format: `%s'\n", __func__, name);
    } else {
        // Some other text after the last slash is cut off as well, but gives no type: "ab/cd" has
        // length 2.
        n = (int)(slash - name);
    }
    if (addrtype) *addrtype = type;
    if (len) *len = n;
}

// For an address whose type the caller knows; the suffix follows from that type.
// mms_encode_address is the variant that works the type out from the text.
void mms_append_address(vbuf_t *vbuf, int tag, const char *addr, int addrlen, int addrtype) {
    if (!vbuf || !addr) return;
    if (addrlen < 0) addrlen = (int)strlen(addr);
    xlog(XLOG_DEBUG2, "%s: %s %.*s type %d\n", __func__, tag == 9 ? "from" : "to", addrlen, addr,
         addrtype);
    std::string text(addr, addrlen);
    text += type_suffix(addrtype, addr, addrlen, true);
    mms_encode_tag(vbuf, tag, text.c_str(), (int64_t)text.size());
}

void mms_encode_address(vbuf_t *vbuf, int tag, const char *address) {
    if (!vbuf || !address) return;
    int type, len;
    mms_getaddrtype(address, &type, &len);
    xlog(XLOG_DEBUG, "%s: %s %.*s\n", __func__, tag == 9 ? "from" : "to", len, address);
    // Any recognised suffix is cut off and written anew, so "12345" and "12345/type=plmn" both go
    // out as "12345/TYPE=PLMN".
    std::string text(address, len);
    text += type_suffix(type, address, len, true);
    mms_encode_tag(vbuf, tag, text.c_str(), (int64_t)text.size());
}

void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type) {
    mms_append_address(vbuf, 9, addr, len, type);
}

void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type) {
    mms_append_address(vbuf, 23, addr, len, type);
}

// Moves the type suffix out of an address option and into the option for the type.
// "12345/TYPE=PLMN" becomes "12345" with the phone number type. A missing address changes nothing.
void mms_fixaddresstype(connectorchild_t *cc, QE *qe, int addrkey, int addrtypekey) {
    if (!qe) return;
    int optlen = 0;
    const char *addr = qe_option_get2(qe, addrkey, &optlen);
    if (!addr) return;
    // The copy is terminated, as mms_getaddrtype needs, and does not depend on the option's
    // storage, which the replacement below may change.
    std::string copy(addr, optlen);
    int type, len;
    mms_getaddrtype(copy.c_str(), &type, &len);
    mlog(cc, XLOG_DEBUG, "%s: %s dest %.*s, type %d\n", __func__, ccname(cc), len, copy.c_str(),
         type);
    if (len != optlen) qe_option_replace2(qe, addrkey, copy.data(), len);
    // When the text tells no type, a type the entry already has is kept.
    if (type != QRP_ADDRTYPE_NONE) qe_option_replaceint(qe, addrtypekey, type);
}

void mms_fixaddresstypes(connectorchild_t *cc, QE *qe) {
    mlog(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    mms_fixaddresstype(cc, qe, QRP_KEY_SOURCEADDR, QRP_KEY_SOURCEADDRTYPE);
    mms_fixaddresstype(cc, qe, QRP_KEY_DESTADDR, QRP_KEY_DESTADDRTYPE);
}

// Writes the Content-Type header of a PDU. Only "application/vnd.wap.multipart.related", index 51,
// gets a length and parameters; for other types related and start are ignored. The comparison is
// case-sensitive, and a type that is not in the table is written as text.
void mms_append_contenttype(vbuf_t *vbuf, const char *contenttype, const char *related,
                            const char *start) {
    if (!vbuf) return;
    int idx = MMS_WELLKNOWN_MEDIA;
    for (int i = 0; contenttype && i < MMS_WELLKNOWN_MEDIA; i++)
        if (strcmp(contenttype, mms_wellknown_media[i]) == 0) {
            idx = i;
            break;
        }
    xlog(XLOG_DEBUG2, "%s: Media idx %d\n", __func__, idx);
    vbuf_appendbyte(vbuf, 0x84);
    if (idx != 51) {
        if (idx < MMS_WELLKNOWN_MEDIA)
            vbuf_appendbyte(vbuf, 0x80 + idx);
        else
            wap_encode_text_string(vbuf, contenttype, -1);
        return;
    }
    // The length precedes the value, so it is computed up front and must match the bytes written
    // below. The media code takes 1, related its text plus the parameter octet and NUL, start its
    // text plus those two and the angle brackets. With "application/smil" and "s" that is 1 + 18 +
    // 5 = 24.
    int l = 1;
    if (related) l += (int)strlen(related) + 2;
    if (start) l += (int)strlen(start) + 4;
    xlog(XLOG_DEBUG2, "%s: Total len %d, start=%s, related=%s\n", __func__, l, start ? start : "",
         related ? related : "");
    wap_encode_value_length(vbuf, l);
    vbuf_appendbyte(vbuf, 0xB3);
    if (start) {
        vbuf_appendbyte(vbuf, 0x8A);
        vbuf_appendbyte(vbuf, '<');
        vbuf_append(vbuf, start);
        vbuf_appendbyte(vbuf, '>');
        vbuf_appendbyte(vbuf, 0x00);
    }
    if (related) {
        vbuf_appendbyte(vbuf, 0x89);
        wap_encode_text_string(vbuf, related, -1);
    }
}

// Appends one part in the layout mms_parse_binarybody reads: both lengths, the headers, the data.
// The count of parts in front of them is not written here. A null body or a negative length gives
// a part without data.
void mms_append_part(vbuf_t *vbuf, const char *body, int bodylength, const char *contentid,
                     const char *contenttype) {
    if (!vbuf) return;
    int n = contentid ? (int)strlen(contentid) : 0;
    // The id is written twice, once quoted in angle brackets with 5 extra bytes and once plain
    // with 2, hence 2n + 7. For "a.txt" that is 17, and a "text/plain" part has 17 + 4 = 21 header
    // bytes.
    int idbytes = n > 0 ? 2 * n + 7 : 0;
    int idx = MMS_WELLKNOWN_MEDIA;
    for (int i = 0; contenttype && i < MMS_WELLKNOWN_MEDIA; i++)
        if (strcasecmp(contenttype, mms_wellknown_media[i]) == 0) {
            idx = i;
            break;
        }
    xlog(XLOG_DEBUG, "mms_append_part: Part has contenttype %d (%s)\n", idx,
         contenttype ? contenttype : "");
    if (bodylength < 0 || !body) bodylength = 0;
    // Must equal what the branches below write. If the two drift apart, a reader finds the data,
    // and each part behind it, at the wrong place.
    int headerlen;
    if (idx == 3)
        headerlen = idbytes + 4;
    else if (idx < MMS_WELLKNOWN_MEDIA)
        headerlen = idbytes + 1;
    else
        headerlen = idbytes + (contenttype ? (int)strlen(contenttype) : 0) + 1;
    if (contenttype && strcmp(contenttype, "application/smil") == 0) {
        xlog(XLOG_DEBUG, "%s: Varint %d\n", __func__, headerlen);
        xlog(XLOG_DEBUG, "%s: Varint %d\n", __func__, bodylength);
    } else {
        xlog(XLOG_DEBUG, "mms_append_part: Adding headerlen %d (0x%02x)\n", headerlen, headerlen);
    }
    wap_encode_uintvar_integer(vbuf, (uint64_t)headerlen);
    wap_encode_uintvar_integer(vbuf, (uint64_t)bodylength);
    if (idx == 3) {
        // Plain text carries a charset: a length of 3, code 0x83 for the media type, then
        // parameter 0x81 with MIB number 3.
        const unsigned char ct[] = {0x03, 0x83, 0x81, 0x83};
        vbuf_append2(vbuf, ct, 4);
    } else if (idx < MMS_WELLKNOWN_MEDIA) {
        vbuf_appendbyte(vbuf, 0x80 + idx);
    } else {
        if (contenttype) vbuf_append(vbuf, contenttype);
        vbuf_appendbyte(vbuf, 0x00);
    }
    if (n > 0) {
        vbuf_appendbyte(vbuf, 0xC0);
        vbuf_appendbyte(vbuf, '"');
        vbuf_appendbyte(vbuf, '<');
        vbuf_append(vbuf, contentid);
        vbuf_appendbyte(vbuf, '>');
        vbuf_appendbyte(vbuf, 0x00);
        vbuf_appendbyte(vbuf, 0x8E);
        wap_encode_text_string(vbuf, contentid, n);
    }
    if (bodylength) vbuf_append2(vbuf, body, bodylength);
}

// First of two passes over the options. Transaction id and version have to stand before all other
// headers, so they are looked up before anything from the options is written. If one occurs
// several times, the last is used.
static void encode_scan(qrp_option_t *o, void *arg) {
    auto *w = (encode_walk *)arg;
    if (o->key == QRP_KEY_HEADER && o->vbuf.len > 0) {
        int code = (unsigned char)o->vbuf.ptr[0] & 0x7F;
        if (code == MMS_FN_MMS_VERSION) w->version = o;
        if (code == MMS_FN_TRANSACTION_ID) w->transaction = o;
    }
}

struct encode_ctx {
    encode_walk *w;
    vbuf_t *vbuf;
    connectorchild_t *cc;
};

// Second pass, which writes each option that can go out in the order found and notes in the walk
// those that have to wait. Saved headers not listed here are left out, because mms_encode writes
// them elsewhere or from other options, such as the delivery time from DELTIME.
static void encode_option(qrp_option_t *o, void *arg) {
    auto *c = (encode_ctx *)arg;
    encode_walk *w = c->w;
    vbuf_t *vbuf = c->vbuf;
    const unsigned char *b = (const unsigned char *)o->vbuf.ptr;
    int len = (int)o->vbuf.len;
    switch (o->key) {
        case QRP_KEY_STATUS:
            if (w->type == MMS_M_NOTIFYRESP_IND || w->type == MMS_M_DELIVERY_IND)
                mms_encode_tag(vbuf, 21, nullptr, qrp_option_getint64(o, 0));
            break;
        case QRP_KEY_SUBJECT:
            mms_encode_tag(vbuf, 22, o->vbuf.ptr, len);
            break;
        case QRP_KEY_HEADER: {
            if (len == 0) {
                mlog(c->cc, XLOG_DEBUG, "%s: %s Found zero length option!\n", __func__,
                     ccname(c->cc));
                break;
            }
            int code = b[0] & 0x7F;
            switch (code) {
                case 0x03:
                case 0x0B:
                case 0x0E:
                case 0x11:
                case 0x12:
                case 0x13:
                case 0x14:
                    // Saved headers hold the field octet and value exactly as received, so they
                    // are copied without being encoded again.
                    vbuf_append2(vbuf, b, len);
                    break;
                case 0x04:
                    // Held back, as the content type has to be directly in front of the body.
                    w->contenttype = o;
                    break;
                case 0x05:
                    // The count of bytes must fit both a 64-bit number and the option. A Date
                    // header and SENDERTS set the same variable, so whichever comes later among
                    // the options decides.
                    if (len >= 2 && b[1] <= 8 && len >= 2 + b[1])
                        w->sendtime = mms_decode_multibyte(b + 2, b[1]);
                    break;
                case 0x0A:
                    if (len >= 2) vbuf_append2(vbuf, b, len);
                    break;
                case 0x10:
                    // Only noted, since the field is written just for send requests and retrieve
                    // confirmations, and then only when it asks for a reply.
                    if (len >= 2) w->readreply = b[1];
                    break;
            }
            break;
        }
        case QRP_KEY_SENDERTS:
            if (len > 0) w->sendtime = strtoll(o->vbuf.ptr, nullptr, 0);
            break;
        case QRP_KEY_EXTRA_DESTADDR:
            w->extra = true;
            break;
    }
}

struct extra_ctx {
    vbuf_t *vbuf;
};

// Writes one more To header for each further recipient, each with its own type suffix. Runs after
// the main recipient has been written.
static void encode_extra(qrp_option_t *o, void *arg) {
    auto *c = (extra_ctx *)arg;
    if (o->key != QRP_KEY_EXTRA_DESTADDR || o->vbuf.len == 0) return;
    xlog(XLOG_DEBUG2, "%s: extra recipient %s\n", __func__, o->vbuf.ptr);
    mms_encode_address(c->vbuf, 23, o->vbuf.ptr);
}

// Appends the PDU for a queue entry to vbuf: type, transaction id and version, then headers from
// the options, computed headers, and the content type with the body last. Bytes already in vbuf
// stay in front. The option handed back in transactiontag still belongs to the entry and is null
// when the entry had no saved transaction id.
void mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, qrp_option_t **transactiontag,
                vbuf_t *sourceaddr, vbuf_t *destaddr) {
    if (transactiontag) *transactiontag = nullptr;
    if (!qe || !vbuf) return;
    int startlen = (int)vbuf->len;
    encode_walk w;
    w.type = (int)qe_option_getint64(qe, QRP_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    int type = w.type;
    vbuf_appendbyte(vbuf, 0x8C);
    vbuf_appendbyte(vbuf, (type | 0x80) & 0xFF);
    qe_foreach_option(qe, encode_scan, &w);
    if (w.transaction) {
        mlog(cc, XLOG_DEBUG, "%s: %s saved transaction id of %d bytes\n", __func__, ccname(cc),
             (int)w.transaction->vbuf.len);
        vbuf_appendbuf(vbuf, &w.transaction->vbuf);
        if (transactiontag) *transactiontag = w.transaction;
    } else {
        // Without a saved id the entry's own id serves as the transaction id.
        mms_encode_tag(vbuf, 24, qe_id_s(qe), -1);
    }
    if (w.version) {
        vbuf_appendbuf(vbuf, &w.version->vbuf);
    } else {
        vbuf_appendbyte(vbuf, 0x8D);
        vbuf_appendbyte(vbuf, 0x90);
    }
    encode_ctx ctx{&w, vbuf, cc};
    qe_foreach_option(qe, encode_option, &ctx);
    int64_t prio = qe_option_getint64(qe, QRP_KEY_PRIORITY, 0);
    // Normal priority is 0 and is left out, so a missing option and an explicit normal give the
    // same PDU.
    if (prio != 0) mms_encode_tag(vbuf, 15, nullptr, prio);
    bool sendlike = type == MMS_M_SEND_REQ || type == MMS_M_RETRIEVE_CONF;
    bool dated = sendlike || type == MMS_M_DELIVERY_IND;
    if (sendlike) {
        if (connector_dlrvalue(cc, qe, sourceaddr, destaddr) > 0)
            mms_encode_tag(vbuf, 6, nullptr, 1);
        if (w.readreply == 0x80) mms_encode_tag(vbuf, 16, nullptr, 1);
    }
    time_t now = xgettime(nullptr, nullptr);
    // Uses the time collected in the second pass. Zero is a valid time here; only -1, which means
    // none was found, is replaced by now.
    if (dated) mms_encode_tag(vbuf, 5, nullptr, w.sendtime >= 0 ? w.sendtime : (int64_t)now);
    if (sourceaddr && sourceaddr->len) mms_encode_address(vbuf, 9, sourceaddr->ptr);
    int64_t vp = qe_option_getint64(qe, QRP_KEY_VP, 0);
    // A notification always carries an expiry, by default 604800 seconds, which is 7 days. Other
    // messages get one only for a positive validity.
    if (type == MMS_M_NOTIFICATION_IND && vp <= 0)
        mms_encode_tag(vbuf, 8, nullptr, 604800);
    else if (vp > 0)
        mms_encode_tag(vbuf, 8, nullptr, vp);
    // With CONNECTOR_FLAG_USEDELTIME set on the connector the Delivery-Time field is not written.
    // Otherwise DELTIME, an absolute time, is sent as the seconds from now.
    if (type == MMS_M_SEND_REQ &&
        !(cc && cc->connector &&
          (connector_getflags(cc->connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_USEDELTIME))) {
        int64_t deltime = qe_option_getint64(qe, QRP_KEY_DELTIME, -1);
        /* A delivery time already past asks for nothing: the relay delivers at once. */
        if (deltime >= 0 && deltime - now > 0) mms_encode_tag(vbuf, 7, nullptr, deltime - now);
    }
    if (dated) {
        if (destaddr && destaddr->len) mms_encode_address(vbuf, 23, destaddr->ptr);
        if (w.extra) {
            extra_ctx e{vbuf};
            qe_foreach_option(qe, encode_extra, &e);
        }
    }
    // These are the three types for which the rules table admits a Message-ID.
    if (type == MMS_M_SEND_CONF || type == MMS_M_RETRIEVE_CONF || type == MMS_M_DELIVERY_IND)
        mms_encode_tag(vbuf, 11, qe_id_s(qe), -1);
    if (type == MMS_M_NOTIFICATION_IND) {
        /* An entry's MESSAGELEN is the length of its MESSAGE; without one it is absent. */
        int64_t size = qe_option_getint64(qe, QRP_KEY_MESSAGELEN, 0);
        // Without a known length 255 is sent, so the size field is present in each notification.
        // The class that follows is 0x80, personal.
        mms_encode_tag(vbuf, 14, nullptr, size > 0 ? size : 255);
        mms_encode_tag(vbuf, 10, nullptr, 0x80);
    }
    int msglen = 0;
    const char *msg = qe_option_get2(qe, QRP_KEY_MESSAGE, &msglen);
    // Other message types end with their headers, even if the entry has a MESSAGE. Without a saved
    // content type the body is announced by 84 A3, where A3 is index 35 of the media table,
    // "application/vnd.wap.multipart.mixed".
    if (sendlike && msg) {
        if (w.contenttype)
            vbuf_appendbuf(vbuf, &w.contenttype->vbuf);
        else {
            vbuf_appendbyte(vbuf, 0x84);
            vbuf_appendbyte(vbuf, 0xA3);
        }
        mlog(cc, XLOG_DEBUG, "%s: %s Adding %d bytes\n", __func__, ccname(cc), msglen);
        vbuf_append2(vbuf, msg, msglen);
    }
    if (cc)
        mlog(cc, XLOG_DEBUG, "%s: %s Encoded into %d bytes\n", __func__, ccname(cc),
             (int)vbuf->len - startlen);
    else
        xlog(XLOG_DEBUG, "%s: Encoded into %d bytes\n", __func__, (int)vbuf->len - startlen);
}

// Restores record fields from the raw headers saved in an entry, the counterpart of the saving in
// mm1_walk_headers. Each option holds one header with its field octet first. One too short for its
// field is skipped and the record keeps its value.
static void rebuild_header(qrp_option_t *o, void *arg) {
    if (o->key != QRP_KEY_HEADER || o->vbuf.len < 1) return;
    auto *mms = (mms_t *)arg;
    const unsigned char *b = (const unsigned char *)o->vbuf.ptr;
    int len = (int)o->vbuf.len;
    int code = b[0] & 0x7F;
    // The octet after the field, read as a count of bytes. It is signed so that 0x80 and above
    // turn negative and fail the range tests below; a header of one byte gives -1 and fails them
    // too.
    int n = len >= 2 ? (signed char)b[1] : -1;
    vbuf_t text;
    vbuf_init0(&text);
    /* Bytes are taken unsigned, as the decoder stores them: 0x80 is 128 in both. */
    switch (code) {
        case MMS_FN_DATE:
            xlog(XLOG_DEBUG2, "%s: Date, len %d\n", __func__, len);
            // Requires the count to fit 64 bits and all counted bytes to be in the option: a count
            // of 4 needs 6 bytes.
            if (n >= 0 && n <= 8 && len >= n + 2) {
                mms->date = (time_t)mms_decode_multibyte(b + 2, n);
                char tb[32];
                time_t d = mms->date;
                xlog(XLOG_DEBUG2, "%s: Parsed Date %ld, %s", __func__, (long)d,
                     ctime_r(&d, tb) ? tb : "\n");
            }
            break;
        case MMS_FN_DELIVERY_TIME: {
            xlog(XLOG_DEBUG2, "%s: Delivery Time, len %d\n", __func__, len);
            time_t t = 0;
            if (mms_decode_time(b + 1, len - 1, &t) > 0 && mms->qe) {
                qe_option_replaceint64(mms->qe, QRP_KEY_DELTIME, (int64_t)t);
                xlog(XLOG_DEBUG2, "%s: Parsed Delivery Time %ld", __func__, (long)t);
            }
            break;
        }
        case MMS_FN_MESSAGE_CLASS:
            xlog(XLOG_DEBUG2, "%s: Message Class, len %d\n", __func__, len);
            if (len >= 2) mms->messageclass = b[1];
            break;
        case MMS_FN_MESSAGE_ID: {
            xlog(XLOG_DEBUG2, "%s: Message ID, len %d\n", __func__, len);
            // The NUL may be missing in a stored option; the text then ends with the option. A
            // header without any text gives an empty id.
            const unsigned char *nul = (const unsigned char *)memchr(b + 1, 0, len - 1);
            int tl = nul ? (int)(nul - b - 1) : len - 1;
            zot_free(mms->messageid);
            mms->messageid = xstrndup((const char *)b + 1, tl);
            xlog(XLOG_DEBUG2, "%s: Parsed Message ID %s", __func__, mms->messageid);
            break;
        }
        case MMS_FN_MESSAGE_SIZE:
            xlog(XLOG_DEBUG2, "%s: Message Size, len %d\n", __func__, len);
            if (n >= 0 && n <= 8 && len >= n + 2) mms->messagesize = mms_decode_multibyte(b + 2, n);
            break;
        case MMS_FN_READ_REPLY:
        case MMS_FN_REPORT_ALLOWED:
            xlog(XLOG_DEBUG2, "%s: %s, len %d\n", __func__,
                 code == MMS_FN_READ_REPLY ? "Read Reply" : "Report Allowed", len);
            if (len >= 2) {
                int v = b[1] == 0x80 ? 1 : 0;
                if (code == MMS_FN_READ_REPLY)
                    mms->readreply = v;
                else
                    mms->reportallowed = v;
            }
            break;
        case MMS_FN_RESPONSE_STATUS:
            xlog(XLOG_DEBUG2, "%s: Response Status, len %d\n", __func__, len);
            if (len >= 2) mms->respstatus = b[1];
            break;
        case MMS_FN_RESPONSE_TEXT:
            xlog(XLOG_DEBUG2, "%s: Response Text, len %d\n", __func__, len);
            // The limit lets a text without NUL end with the option. An empty text leaves the
            // record's field as it was.
            if (len > 1 && mms_parse_string(b + 1, len - 1, &text, len - 2) >= 0 && text.len) {
                zot_free(mms->resptext);
                mms->resptext = dup_vbuf(&text);
                xlog(XLOG_DEBUG2, "%s: Parsed Response Text %s", __func__, mms->resptext);
            }
            break;
        case MMS_FN_SENDER_VISIBILITY:
            xlog(XLOG_DEBUG2, "%s: Sender Visibility, len %d\n", __func__, len);
            if (len >= 2) mms->sendervisibility = b[1];
            break;
    }
    vbuf_freeptr(&text);
}

// Gives an entry a record built from its options, or completes the one it has. It can be called
// repeatedly: the parts are built once, and the headers are read only while the record is not yet
// tied to an entry. The record stays in qe->mms.
void mms_createfromqe(QE *qe) {
    if (!qe) return;
    if (!qe->mms) qe->mms = mms_create();
    mms_t *mms = (mms_t *)qe->mms;
    if (!mms->body) mms->body = mimepart_create();
    // Parsing leaves a list behind even for an empty message, so a second call does not copy and
    // parse the body again.
    if (!mms->body->parts) {
        if (!mms->body->body) mms->body->body = vbuf_create(0, 0);
        vbuf_init(mms->body->body);
        int len = 0;
        const char *msg = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
        if (msg) vbuf_append2(mms->body->body, msg, len);
        mms_parse_binarybody(mms);
    }
    if (mms->qe) return;
    // Set before the headers are read, because rebuild_header writes the delivery time to the
    // entry through this pointer.
    mms->qe = qe;
    // The sender's time, or else STARTSECS, or 0. A saved Date header read in the next step
    // replaces it.
    mms->date = (time_t)qe_option_getint64(qe, QRP_KEY_SENDERTS,
                                           qe_option_getint64(qe, QRP_KEY_STARTSECS, 0));
    qe_foreach_option(qe, rebuild_header, mms);
}

// Appends the options as " name:value" items for a log line. Saved headers are named after their
// field and printed in hex, since their values are binary.
void mms_pdudump_oh(connectorchild_t *cc, qrp_oh_t *oh, vbuf_t *vbuf) {
    if (!oh || !vbuf) return;
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = (const qrp_option_t *)pbuf_getat(&oh->options, i);
        // Deleted options are still in the list and have to be passed over, as do keys of 0 or
        // below.
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        if (o->key == QRP_KEY_HEADER) {
            // The message class header is left out of the dump.
            if (o->vbuf.len > 0 && ((unsigned char)o->vbuf.ptr[0] & 0x7F) == MMS_FN_MESSAGE_CLASS)
                continue;
            vbuf_appendbyte(vbuf, ' ');
            vbuf_append(vbuf, mms_getfield(o->vbuf.len ? (unsigned char)o->vbuf.ptr[0] : 0));
            vbuf_appendbyte(vbuf, ':');
            qrp_option_print(o, vbuf, QRP_FLAG_HEX);
            continue;
        }
        const char *kw = qrp_getkeyword(o->key);
        vbuf_appendbyte(vbuf, ' ');
        // An option without a keyword is still printed, with nothing before the colon; its key
        // number goes into a separate log line.
        if (kw)
            vbuf_append(vbuf, kw);
        else
            mlog(cc, XLOG_DEBUG, "%s: %s unknown key %d: %.*s\n", __func__, ccname(cc), o->key,
                 (int)o->vbuf.len, o->vbuf.ptr);
        vbuf_appendbyte(vbuf, ':');
        // Header lines for the peer may carry its credentials (Authorization), and a report
        // address may name a password: neither goes into the log in clear.
        if (o->key == QRP_KEY_HTTP_HEADERS) {
            vbuf_append(vbuf, "***");
        } else if (o->key == QRP_KEY_DLRADDRESS) {
            std::string address(o->vbuf.ptr ? o->vbuf.ptr : "", o->vbuf.len);
            url_append_masked(vbuf, address.c_str());
        } else {
            qrp_option_print(o, vbuf, 0);
        }
    }
}

}  // extern "C"
