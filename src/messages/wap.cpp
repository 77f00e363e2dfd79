/* WSP value writers, the uintvar reader and the SI/SL push composer. */
#include "messages/wap.h"

#include <string.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"

namespace {

// Returns the count of 1 so that the encoders can add up their result while writing.
int append_byte(vbuf_t *vbuf, unsigned value) {
    vbuf_appendbyte(vbuf, (int)(value & 0xFF));
    return 1;
}

/* Text and quoted strings differ only in the marker written before a first byte that has
 * the high bit set. */
int encode_marked_string(vbuf_t *vbuf, const char *str, int len, int marker) {
    // An absent string gets length 0 before the strlen for a negative length, which would
    // otherwise read through NULL.
    if (!str) len = 0;
    if (len < 0) len = (int)strlen(str);
    int n = 0;
    if (len > 0) {
        // The marker is counted in the result. The single Latin-1 byte E9 as a text string becomes
        // 7F E9 00 and returns 3; plain "a" becomes 61 00 and returns 2.
        if ((unsigned char)str[0] & 0x80) n += append_byte(vbuf, (unsigned)marker);
        vbuf_append2(vbuf, str, len);
        n += len;
    }
    return n + append_byte(vbuf, 0);
}

/* Bytes of a uintvar without writing it. */
int uintvar_size(uint64_t value) {
    // Each byte carries 7 bits: 127 needs one, 128 needs two, and 0 still takes one.
    int n = 1;
    while (value >>= 7) n++;
    return n;
}

// Must match wap_encode_value_length byte for byte: wsp_buildheader_push announces the header
// length from this figure before it writes the field.
int value_length_size(uint64_t value) {
    return value <= 30 ? 1 : 1 + uintvar_size(value);
}

}  // namespace

extern "C" {

wapdata_t *wapdata_create(void) {
    wapdata_t *obj = (wapdata_t *)zot_calloc(1, sizeof(wapdata_t));
    if (!obj) return nullptr;
    // Zero from the calloc would count as an action token to write, so "none" has to be set
    // explicitly.
    obj->action = -1;
    obj->charset = 4;
    vbuf_init0(&obj->href);
    return obj;
}

wapdata_t *wapdata_create2(int charcode) {
    wapdata_t *obj = wapdata_create();
    if (obj) obj->charset = charcode == 32 ? 106 : 4;
    return obj;
}

// The object owns its four strings, so they must be blocks that zot_free can release.
void wapdata_free(wapdata_t *obj) {
    if (!obj) return;
    zot_free(obj->si_desc);
    zot_free(obj->si_created);
    zot_free(obj->si_expires);
    zot_free(obj->si_id);
    vbuf_freeptr(&obj->href);
    zot_free(obj);
}

// Holds 7 bits only: 128 would come out as 0x80, the same as 0. Callers with larger values need
// the long form, as wap_encode_parameter_value_integer_value chooses it.
int wap_encode_short_integer(vbuf_t *vbuf, uint64_t value) {
    return append_byte(vbuf, (unsigned)(value & 0x7F) | 0x80);
}

int wap_encode_short_length(vbuf_t *vbuf, uint64_t value) {
    return append_byte(vbuf, (unsigned)(value & 0x7F));
}

// Counts the significant bytes first, then fills the array from the back, so 0x1234 gives 12 34. A
// 64-bit value needs at most 8 bytes, which is WAP_MULTIBYTE_MAX.
int wap_encode_multibyte(uint64_t value, unsigned char *varbuf) {
    int n = 1;
    for (uint64_t v = value >> 8; v; v >>= 8) n++;
    for (int i = n - 1; i >= 0; i--) {
        varbuf[i] = (unsigned char)(value & 0xFF);
        value >>= 8;
    }
    return n;
}

// A count byte followed by the big-endian bytes: 1000 becomes 02 03 E8 and returns 3.
int wap_encode_long_integer(vbuf_t *vbuf, uint64_t value) {
    unsigned char bytes[WAP_MULTIBYTE_MAX];
    int n = wap_encode_multibyte(value, bytes);
    append_byte(vbuf, (unsigned)n);
    vbuf_append2(vbuf, bytes, n);
    return n + 1;
}

// The lowest 7 bits go into the last byte, the only one without the continuation bit. 300 is 2 *
// 128 + 44 and becomes 82 2C. Ten bytes are enough for 64 bits in groups of 7.
int wap_encode_uintvar_integer(vbuf_t *vbuf, uint64_t value) {
    unsigned char bytes[10];
    int n = uintvar_size(value);
    for (int i = n - 1; i >= 0; i--) {
        bytes[i] = (unsigned char)((value & 0x7F) | (i == n - 1 ? 0 : 0x80));
        value >>= 7;
    }
    vbuf_append2(vbuf, bytes, n);
    return n;
}

// Lengths up to 30 are the byte itself; 31 announces that a uintvar follows. 200 becomes 1F 81 48
// and returns 3.
int wap_encode_value_length(vbuf_t *vbuf, uint64_t value) {
    if (value <= 30) return wap_encode_short_length(vbuf, value);
    append_byte(vbuf, 31);
    return 1 + wap_encode_uintvar_integer(vbuf, value);
}

int wap_encode_text_string(vbuf_t *vbuf, const char *str, int len) {
    return encode_marked_string(vbuf, str, len, 0x7F);
}

int wap_encode_quoted_string(vbuf_t *vbuf, const char *str, int len) {
    return encode_marked_string(vbuf, str, len, '"');
}

int wap_encode_parameter_value_empty(vbuf_t *vbuf) {
    return append_byte(vbuf, 0);
}

int wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *str, int len) {
    if (!str || len == 0 || (len < 0 && !*str)) return append_byte(vbuf, 0);
    return wap_encode_quoted_string(vbuf, str, len);
}

// 127 fits the short form and becomes FF; 128 takes the long form, 01 80.
int wap_encode_parameter_value_integer_value(vbuf_t *vbuf, uint64_t value) {
    if (value < 128) return wap_encode_short_integer(vbuf, value);
    return wap_encode_long_integer(vbuf, value);
}

// Works on a copy of the cursor, which is what keeps the caller's position intact on failure. An
// empty range fails as well, and value may be NULL to skip a number.
int wap_decode_varint(const unsigned char **varbufp, const unsigned char *end, uint64_t *value) {
    if (!varbufp || !*varbufp) return -1;
    const unsigned char *p = *varbufp;
    uint64_t v = 0;
    while (p < end) {
        /* A further group would push bits out of the top. */
        if (v >> 57) return -1;
        unsigned char b = *p++;
        v = v << 7 | (b & 0x7F);
        // A clear top bit marks the last byte; only here are the results stored. For 82 2C, v is 2
        // after the first byte and 2 * 128 + 44 = 300 after the second.
        if (!(b & 0x80)) {
            if (value) *value = v;
            *varbufp = p;
            return 0;
        }
    }
    return -1;
}

// NULL data still produces a complete, empty string: the token and its terminator.
void wap_append_inlinestr(vbuf_t *vbuf, const char *data) {
    append_byte(vbuf, WBXML_STR_I);
    if (data) vbuf_append(vbuf, data);
    append_byte(vbuf, 0);
}

// On a match writes the token base + offset and returns the text behind the prefix; otherwise
// writes nothing and returns p unchanged. The caller can therefore chain calls and detect a match
// by comparing pointers.
const char *wap_addattrib(vbuf_t *vbuf, const char *p, const char *prefix, int base, int offset) {
    if (!p || !prefix) return p;
    size_t n = strlen(prefix);
    if (strncmp(p, prefix, n) != 0) return p;
    append_byte(vbuf, (unsigned)(base + offset));
    return p + n;
}

void wap_appendhref(vbuf_t *vbuf, const char *href, int base) {
    if (!href) return;
    static const struct {
        const char *prefix;
        int offset;
    } prefixes[] = {{"https://www.", 4}, {"https://", 3}, {"http://www.", 2}, {"http://", 1}};
    const char *p = href;
    for (const auto &pre : prefixes) p = wap_addattrib(vbuf, p, pre.prefix, base, pre.offset);
    // No prefix matched, so the plain attribute token is still needed before the string.
    if (p == href) append_byte(vbuf, (unsigned)base);
    wap_append_inlinestr(vbuf, p);
}

// Packs the decimal digits of a date two to a byte and skips everything else.
// "2024-01-01T00:00:00Z" gives 20 24 01 01 00 00 00; the zero bytes at the end are dropped, so C3
// 04 20 24 01 01 is written. The bytes are collected first because their count precedes them. A
// digit without a partner is not written.
void wap_addopaque2(vbuf_t *vbuf, const char *data, int len) {
    append_byte(vbuf, WBXML_OPAQUE);
    std::string packed;
    int half = -1;
    for (int i = 0; data && i < len && data[i]; i++) {
        if (data[i] < '0' || data[i] > '9') continue;
        int digit = data[i] - '0';
        if (half < 0) {
            half = digit;
            continue;
        }
        packed.push_back((char)(half << 4 | digit));
        half = -1;
    }
    while (!packed.empty() && packed.back() == 0) packed.pop_back();
    wap_encode_uintvar_integer(vbuf, (uint64_t)packed.size());
    vbuf_append2(vbuf, packed.data(), (int)packed.size());
}

void wap_addopaque(vbuf_t *vbuf, const char *data) {
    if (!data) return;
    wap_addopaque2(vbuf, data, (int)strlen(data));
}

void wsp_buildheader_push(vbuf_t *vbuf, int id, int contentType, const char *contentName,
                          int ctparamno, const unsigned char *ctparams, int headerno,
                          const unsigned char *headers) {
    // A count without its array, or a negative one, is treated as none, so the length computed
    // below and the bytes written stay the same.
    if (ctparamno < 0 || !ctparams) ctparamno = 0;
    if (headerno < 0 || !headers) headerno = 0;
    // A content type name is sent with its terminating NUL, hence the + 1; a numeric one takes one
    // byte.
    int ctfield = contentName ? (int)strlen(contentName) + 1 : 1;
    /* With parameters the content type takes the general form behind a value length. The
     * usual short form is one byte; a longer one is written as WSP defines it instead of a
     * length byte that would read as something else. */
    int general = ctparamno > 0 ? value_length_size((uint64_t)(ctfield + ctparamno)) : 0;
    append_byte(vbuf, (unsigned)id);
    append_byte(vbuf, 0x06);
    // Counts everything after this field up to the end of the headers, but not the document. For
    // type 0x2E with two parameter bytes it is 1 + 2 + 1 = 4, and the bytes that follow are 03 AE
    // and the two parameters.
    wap_encode_uintvar_integer(vbuf, (uint64_t)(ctfield + ctparamno + general + headerno));
    if (ctparamno > 0) wap_encode_value_length(vbuf, (uint64_t)(ctfield + ctparamno));
    if (contentName)
        vbuf_append2(vbuf, contentName, ctfield);
    else
        append_byte(vbuf, (unsigned)contentType | 0x80);
    if (ctparamno > 0) vbuf_append2(vbuf, ctparams, ctparamno);
    if (headerno > 0) vbuf_append2(vbuf, headers, headerno);
    xlog(XLOG_DEBUG, "%s: id %d, contentType %d/%s, %d content params, %d headers\n", __func__, id,
         contentType, contentName ? contentName : "(null)", ctparamno, headerno);
}

void wap_builddata_push(vbuf_t *vbuf, int wapversion, int publicid, const wapdata_t *wapdata) {
    if (!wapdata) return;
    // An empty address is passed on as NULL, which makes wap_appendhref omit the attribute.
    const char *href = vbuf_length(&wapdata->href) > 0 ? vbuf_tostring(&wapdata->href) : nullptr;
    xlog(XLOG_DEBUG, "%s: at %d, wapversion %d publicid %d charset %d href %s\n", __func__,
         vbuf_length(vbuf), wapversion, publicid, wapdata->charset, href ? href : "(null)");
    append_byte(vbuf, (unsigned)wapversion);
    append_byte(vbuf, (unsigned)publicid);
    wap_encode_uintvar_integer(vbuf, (uint64_t)(unsigned)wapdata->charset);
    append_byte(vbuf, 0); /* empty string table */
    if (publicid == WAP_PUSHTYPE_SI) {
        append_byte(vbuf, 0x45); /* si, with content */
        append_byte(vbuf, 0xC6); /* indication, with attributes and content */
        wap_appendhref(vbuf, href, 0x0B);
        if (wapdata->si_id) {
            append_byte(vbuf, 0x11);
            wap_append_inlinestr(vbuf, wapdata->si_id);
        }
        if (wapdata->action != -1) append_byte(vbuf, (unsigned)wapdata->action);
        if (wapdata->si_created) {
            append_byte(vbuf, 0x0A);
            wap_addopaque(vbuf, wapdata->si_created);
        }
        if (wapdata->si_expires) {
            append_byte(vbuf, 0x10);
            wap_addopaque(vbuf, wapdata->si_expires);
        }
        // Closes the attribute list of the indication. The description is element content, so it
        // has to come after this token; the next one closes the indication, and the one at the end
        // of the function closes the si element.
        append_byte(vbuf, WBXML_END);
        if (wapdata->si_desc) wap_append_inlinestr(vbuf, wapdata->si_desc);
        append_byte(vbuf, WBXML_END);
    } else if (publicid == WAP_PUSHTYPE_SL) {
        // This element has attributes but no content, so the single WBXML_END after the branches
        // closes it.
        append_byte(vbuf, 0x85); /* sl, with attributes */
        if (wapdata->action != -1) append_byte(vbuf, (unsigned)wapdata->action);
        wap_appendhref(vbuf, href, 0x08);
    }
    append_byte(vbuf, WBXML_END);
}

// Picks content type, WBXML version and public identifier by push type, then writes the header
// directly followed by the document. An MMS push differs from SI in content type and version but
// carries the same SI document; an unknown type serves as the public identifier itself and yields
// a document without elements unless its value is 5 or 6.
void wap_composepush(vbuf_t *vbuf, const wapdata_t *wapdata) {
    if (!wapdata) return;
    /* Charset: UTF-8, whatever the document's own charset says. */
    static const unsigned char ctparams[2] = {0x81, 0xEA};
    int contenttype, version, publicid;
    switch (wapdata->pushtype) {
        case WAP_PUSHTYPE_SI:
            contenttype = 0x2E; /* application/vnd.wap.sic */
            version = 0x02;
            publicid = WAP_PUSHTYPE_SI;
            break;
        case WAP_PUSHTYPE_SL:
            contenttype = 0x30; /* application/vnd.wap.slc */
            version = 0x02;
            publicid = WAP_PUSHTYPE_SL;
            break;
        case WAP_PUSHTYPE_MMS:
            contenttype = 0x3E; /* application/vnd.wap.mms-message */
            version = 0x04;
            publicid = WAP_PUSHTYPE_SI;
            break;
        default:
            contenttype = 0x7F;
            version = 0x01;
            publicid = wapdata->pushtype;
            break;
    }
    // The charset parameter is two bytes: 0xEA is 106, the number for UTF-8, as a short integer
    // (106 | 0x80). No further headers are sent.
    wsp_buildheader_push(vbuf, wapdata->id, contenttype, nullptr, 2, ctparams, 0, nullptr);
    wap_builddata_push(vbuf, version, publicid, wapdata);
}

}  // extern "C"
