#include "foundation/recode.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "foundation/gsmchar.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"

namespace {

bool is_high_surrogate(unsigned int u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(unsigned int u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

/* Calls f(code point) for every code point of the text, read as its character code says;
 * codes without a reader yield nothing. The recoder's own reading reports bad GSM codes at
 * DEBUG2 (verbose); the direct converters stay silent. */
template <typename F>
void recode_read(const char *msg, int len, int src_charcode, F &&f, bool verbose = false) {
    const unsigned char *in = (const unsigned char *)msg;
    switch (src_charcode) {
        case CHARCODE_UNKNOWN:
        case CHARCODE_8BIT:
        case CHARCODE_LATIN1:
            for (int i = 0; i < len; i++) f((int)in[i]);
            break;
        case CHARCODE_GSM7: {
            bool escaped = false;
            for (int i = 0; i < len; i++) {
                unsigned int b = in[i];
                if (b & 0x80) {
                    if (verbose)
                        xlog(XLOG_DEBUG2, "%s: read invalid gsm byte 0x%02x\n", __func__, b);
                    escaped = false;
                    continue;
                }
                if (escaped) {
                    escaped = false;
                    /* A code without an entry after the escape is dropped on its own;
                     * the text after it still counts. */
                    int cp = gsm_to_iso88591_2[b];
                    if (cp >= 0)
                        f(cp);
                    else if (verbose)
                        xlog(XLOG_DEBUG2, "%s: read invalid gsm char 0x%02x\n", __func__, b);
                    continue;
                }
                int cp = gsm_to_unicode[b];
                if (cp == GSMCHAR_ESCAPE_MARK)
                    escaped = true;
                else
                    f(cp);
            }
            break;
        }
        case CHARCODE_UCS2: {
            conv_t conv;
            conv_init(&conv, msg, len);
            for (int cp; (cp = get_ucs2(&conv)) >= 0;) f(cp);
            break;
        }
        case CHARCODE_UTF8: {
            conv_t conv;
            conv_init(&conv, msg, len);
            for (int cp; (cp = get_utf8(&conv)) >= 0;) f(cp);
            break;
        }
        default:
            break;
    }
}

}  // namespace

/* The rules of the GSM 7-bit reading above, counting what it passes over. */
int recode_gsm7_lost(const char *msg, int len) {
    const unsigned char *in = (const unsigned char *)msg;
    int lost = 0;
    bool escaped = false;
    for (int i = 0; in && i < len; i++) {
        unsigned int b = in[i];
        if (b & 0x80) {
            lost += escaped ? 2 : 1;
            escaped = false;
        } else if (escaped) {
            escaped = false;
            if (gsm_to_iso88591_2[b] < 0) lost += 2;
        } else if (gsm_to_unicode[b] == GSMCHAR_ESCAPE_MARK) {
            escaped = true;
        }
    }
    return lost + (escaped ? 1 : 0);
}

namespace {

/* The candidate buffers live on the stack. A stripped output equals its plain one until the
 * first character the plain one cannot hold, so both share one buffer until then: the plain
 * output is dropped and the buffer carries on as the stripped one. */
struct RecodeOutputs {
    recode_output_t o{};
    vbuf_t gsm, latin1, utf8, json, utf16;
    vbuf_t *used[5] = {};
    int nused = 0;

    vbuf_t *take(vbuf_t *b, int size) {
        vbuf_init3(b, size, 0);
        used[nused++] = b;
        return b;
    }
    ~RecodeOutputs() {
        for (int i = 0; i < nused; i++) vbuf_freeptr(used[i]);
    }
};

/* The candidate buffers are private and have no maximum, so the per-character writes skip
 * the general append path; the terminator is written once, when the output is chosen. */
inline void put_byte(vbuf_t *b, int c) {
    if (b->len + 2 >= b->size) vbuf_ensure(b, 1);
    b->ptr[b->len++] = (char)c;
}

inline void seal(vbuf_t *b) {
    if (b) b->ptr[b->len] = 0;
}

void stripped_blank(vbuf_t *out, int *skip) {
    if (!*skip) put_byte(out, ' ');
    *skip = 1;
}

/* Appends the GSM codes of a code point and tells whether it has any: the codes of
 * vbuf_append_gsm7, with the Latin-1 range looked up here. */
inline bool put_gsm7(vbuf_t *g, int cp) {
    if (cp <= 0xFF) {
        int code = iso88591_to_gsm[cp];
        if (code < 0) return false;
        if (code == GSMCHAR_ESCAPE) {
            put_byte(g, GSMCHAR_ESCAPE);
            code = iso88591_to_gsm2[cp];
        }
        put_byte(g, code);
        return true;
    }
    uint32_t before = g->len;
    vbuf_append_gsm7(g, cp);
    return g->len != before;
}

/* Whether a GSM code read on its own comes back from the GSM candidate as the same one code:
 * the base codes with a character (not the escape, not a byte above 0x7F). Worked out once
 * with the recoder's own reading and writing, so a text made only of them is its own GSM
 * output. */
struct GsmSelf {
    bool same[256] = {};
    GsmSelf() {
        for (int b = 0; b < 0x80; b++) {
            char in = (char)b, area[16];
            vbuf_t out;
            vbuf_initbuf(&out, area, sizeof area);
            int n = 0;
            bool ok = true;
            recode_read(&in, 1, CHARCODE_GSM7, [&](int cp) {
                n++;
                ok = ok && put_gsm7(&out, cp);
            });
            same[b] = n == 1 && ok && out.len == 1 && (unsigned char)out.ptr[0] == b;
            vbuf_freeptr(&out);
        }
    }
};

}  // namespace

extern "C" {

void conv_init(conv_t *conv, const void *in, int len) {
    if (!conv) return;
    conv->swap = 2;
    conv->in = (const unsigned char *)in;
    conv->pos = 0;
    conv->len = in && len > 0 ? len : 0;
}

int get_ucs2(conv_t *conv) {
    if (!conv) return -1;
    int high = -1, low = -1;
    for (;;) {
        if (conv->len - conv->pos < 2) {
            conv->pos = conv->len; /* a trailing odd byte is consumed and ignored */
            return -1;
        }
        const unsigned char *p = conv->in + conv->pos;
        conv->pos += 2;
        unsigned int unit = conv->swap == 1 ? (p[1] << 8 | p[0]) : (p[0] << 8 | p[1]);
        if (conv->swap == 2) {
            if (unit == 0xFEFF) {
                conv->swap = 0;
                continue;
            }
            if (unit == 0xFFFE) {
                conv->swap = 1;
                continue;
            }
            conv->swap = 0;
        }
        if (is_high_surrogate(unit)) {
            high = (int)unit;
        } else if (is_low_surrogate(unit)) {
            low = (int)unit;
        } else if (unit == 0xFEFF) {
            continue;
        } else if (unit == 0xFFFE) {
            conv->swap = !conv->swap;
            continue;
        } else {
            return (int)unit; /* a surrogate without its partner is dropped */
        }
        if (high >= 0 && low >= 0) return 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00);
    }
}

int get_utf8(conv_t *conv) {
    if (!conv || conv->pos >= conv->len) return -1;
    const unsigned char *in = conv->in;
    if (conv->len - conv->pos >= 4 && in[conv->pos] == 0xEF && in[conv->pos + 1] == 0xBB &&
        in[conv->pos + 2] == 0xBF)
        conv->pos += 3;
    unsigned int lead = in[conv->pos++];
    if (lead < 0x80) return (int)lead;
    if (lead < 0xC0) return CONV_REPLACEMENT;
    int n;
    uint64_t value;
    if (lead < 0xE0) {
        n = 2;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        n = 3;
        value = lead & 0x0F;
    } else if (lead < 0xF8) {
        n = 4;
        value = lead & 0x07;
    } else if (lead < 0xFC) {
        n = 5;
        value = lead & 0x03;
    } else if (lead < 0xFE) {
        n = 6;
        value = lead & 0x01;
    } else {
        n = 7;
        value = 0;
    }
    for (int i = 1; i < n; i++) {
        /* A byte that does not continue the sequence is left for the next call: it may
         * start the next character. */
        if (conv->pos >= conv->len) return CONV_REPLACEMENT;
        unsigned int c = in[conv->pos];
        if ((c & 0xC0) != 0x80) return CONV_REPLACEMENT;
        conv->pos++;
        value = value << 6 | (c & 0x3F);
    }
    static const uint64_t shortest[8] = {0,       0,        0x80,      0x800,
                                         0x10000, 0x200000, 0x4000000, 0x80000000u};
    if (value < shortest[n] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x7FFFFFFF)
        return CONV_REPLACEMENT;
    return (int)value;
}

void ucs2_foreach(const char *in, int len, void (*func)(void *obj, int cp), void *obj) {
    if (!in || !func) return;
    conv_t conv;
    conv_init(&conv, in, len);
    for (int cp; (cp = get_ucs2(&conv)) >= 0;) func(obj, cp);
}

int conv_ucs2_to_utf8(const char *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (in) {
        vbuf_ensure(out, len > 0 ? len : 0);
        recode_read(in, len, CHARCODE_UCS2, [out](int cp) { vbuf_append_utf8(out, cp); });
    }
    return vbuf_length(out);
}

int conv_ucs2_to_latin1(const char *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in) return vbuf_length(out);
    bool seen_latin1 = false, in_run = false;
    recode_read(in, len, CHARCODE_UCS2, [&](int cp) {
        if (cp <= 0xFF) {
            vbuf_appendbyte(out, cp);
            seen_latin1 = true;
            in_run = false;
        } else {
            if (seen_latin1 && !in_run) vbuf_appendbyte(out, ' ');
            in_run = true;
        }
    });
    return vbuf_length(out);
}

int conv_latin1_to_ucs2(const char *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in || len <= 0) return vbuf_length(out);
    vbuf_ensure(out, 2 * len);
    for (int i = 0; i < len; i++) {
        char unit[2] = {0, in[i]};
        vbuf_append2(out, unit, 2);
    }
    return vbuf_length(out);
}

int conv_utf8_to_ucs2(const char *in, int len, vbuf_t *out) {
    if (!out) return 0;
    if (!in) return vbuf_length(out);
    recode_read(in, len, CHARCODE_UTF8, [out](int cp) {
        if (cp == 0xFEFF) return;
        /* Beyond the basic plane the text keeps the character as a surrogate pair; values
         * no UTF-16 can carry become the replacement character. */
        vbuf_append_utf16(out, cp <= 0x10FFFF ? cp : CONV_REPLACEMENT);
    });
    return vbuf_length(out);
}

int conv_utf8_to_latin1(const char *in, int len, vbuf_t *out, int replacechar) {
    if (!out) return 0;
    if (!in) return vbuf_length(out);
    recode_read(in, len, CHARCODE_UTF8,
                [&](int cp) { vbuf_appendbyte(out, cp <= 0xFF ? cp : replacechar); });
    return vbuf_length(out);
}

int conv_utf8_to_gsm(const char *in, int len, vbuf_t *out, int replacechar) {
    if (!out) return 0;
    if (!in) return vbuf_length(out);
    recode_read(in, len, CHARCODE_UTF8, [&](int cp) {
        int code = cp <= 0xFF ? iso88591_to_gsm[cp] : -1;
        if (code == GSMCHAR_ESCAPE) {
            vbuf_appendbyte(out, GSMCHAR_ESCAPE);
            vbuf_appendbyte(out, iso88591_to_gsm2[cp]);
        } else {
            vbuf_appendbyte(out, code >= 0 ? code : replacechar);
        }
    });
    return vbuf_length(out);
}

static int latin1_to_gsm_with(const int32_t *table, const char *xin, int len, vbuf_t *xout,
                              int replacechar) {
    if (!xout) return 0;
    if (!xin || len <= 0) return vbuf_length(xout);
    vbuf_ensure(xout, len);
    const unsigned char *in = (const unsigned char *)xin;
    for (int i = 0; i < len; i++) {
        unsigned int c = in[i];
        if (c == '\r') continue;
        int code = table[c];
        if (code == GSMCHAR_ESCAPE) {
            vbuf_appendbyte(xout, GSMCHAR_ESCAPE);
            vbuf_appendbyte(xout, iso88591_to_gsm2[c]);
        } else {
            vbuf_appendbyte(xout, code >= 0 ? code : replacechar);
        }
    }
    return vbuf_length(xout);
}

int conv_iso88591_to_gsm(const char *xin, int len, vbuf_t *xout, int replacechar) {
    return latin1_to_gsm_with(iso88591_to_gsm, xin, len, xout, replacechar);
}

int conv_7bit_to_gsm(const char *xin, int len, vbuf_t *xout, int replacechar) {
    return latin1_to_gsm_with(sevenbit_to_gsm, xin, len, xout, replacechar);
}

int conv_gsm_to_iso88591(const char *xin, int len, vbuf_t *xout, int replacechar) {
    if (!xout) return 0;
    if (!xin || len <= 0) return vbuf_length(xout);
    vbuf_ensure(xout, len);
    recode_read(xin, len, CHARCODE_GSM7,
                [&](int cp) { vbuf_appendbyte(xout, cp <= 0xFF ? cp : replacechar); });
    return vbuf_length(xout);
}

int recode(const char *msg, int len, int src_charcode, vbuf_t *vbuf, int allowed_output_encodings) {
    if (!vbuf) return 0;
    if (!msg || len < 0) len = 0;
    // A connector that packs septets itself (a modem) still wants its text in the GSM
    // alphabet, one code per byte: its driver does the packing.
    const int flags = allowed_output_encodings & QRP_ENCODING_GSM_PACKED
                          ? allowed_output_encodings | QRP_ENCODING_GSM_DEFAULT
                          : allowed_output_encodings;
    // Single-byte text that the GSM alphabet holds character for character is the common
    // case of every outgoing message: GSM is then the first choice, and its codes come
    // straight from the table without building the other candidates.
    if ((flags & QRP_ENCODING_GSM_DEFAULT) &&
        (src_charcode == CHARCODE_UNKNOWN || src_charcode == CHARCODE_8BIT ||
         src_charcode == CHARCODE_LATIN1)) {
        const unsigned char *in = (const unsigned char *)msg;
        char chunk[256];
        // A text of one chunk is checked and converted in the same pass.
        const bool one_chunk = len <= (int)sizeof chunk;
        int i = 0;
        if (one_chunk) {
            for (; i < len; i++) {
                int32_t code = iso88591_to_gsm[in[i]];
                if (code < 0 || code == GSMCHAR_ESCAPE) break;
                chunk[i] = (char)code;
            }
        } else {
            while (i < len && iso88591_to_gsm[in[i]] >= 0 &&
                   iso88591_to_gsm[in[i]] != GSMCHAR_ESCAPE)
                i++;
        }
        if (i == len) {
            // recode_read names these lines: tests/foundation/recode.cpp matches their text.
            xlog(XLOG_DEBUG2, "%s: parsing %d bytes with charcode %d (%s)\n", "recode_read", len,
                 src_charcode, charset_name(src_charcode));
            if (one_chunk) {
                vbuf_append2(vbuf, chunk, len);
                return CHARCODE_GSM7;
            }
            for (int done = 0; done < len;) {
                int n = len - done < (int)sizeof chunk ? len - done : (int)sizeof chunk;
                for (int k = 0; k < n; k++) chunk[k] = (char)iso88591_to_gsm[in[done + k]];
                vbuf_append2(vbuf, chunk, n);
                done += n;
            }
            return CHARCODE_GSM7;
        }
    }
    // A GSM text whose every code stands for itself is what the GSM candidate would give back,
    // and GSM is the first choice whenever it holds the text: the text goes out as it is, with
    // no candidate built (a message from an SMPP client with the default alphabet).
    if ((flags & QRP_ENCODING_GSM_DEFAULT) && src_charcode == CHARCODE_GSM7) {
        static const GsmSelf gsm_self;
        const unsigned char *in = (const unsigned char *)msg;
        int i = 0;
        while (i < len && gsm_self.same[in[i]]) i++;
        if (i == len) {
            xlog(XLOG_DEBUG2, "%s: parsing %d bytes with charcode %d (%s)\n", "recode_read", len,
                 src_charcode, charset_name(src_charcode));
            vbuf_append2(vbuf, msg, len);
            return CHARCODE_GSM7;
        }
    }
    const int guess = len < (1 << 28) ? len + 16 : 0;
    RecodeOutputs r;
    recode_output_t &o = r.o;
    if (flags & QRP_ENCODING_GSM_DEFAULT)
        o.vbuf_gsm_p = o.vbuf_stripped_gsm7_p = r.take(&r.gsm, guess);
    if (flags & QRP_ENCODING_LATIN1)
        o.vbuf_latin1_p = o.vbuf_stripped_latin1_p = r.take(&r.latin1, guess);
    if (flags & QRP_ENCODING_UTF8) o.vbuf_utf8_p = r.take(&r.utf8, guess);
    if (flags & QRP_ENCODING_UTF8_JSON) o.vbuf_utf8_json_p = r.take(&r.json, guess);
    if (flags & QRP_ENCODING_UTF16) o.vbuf_utf16_p = r.take(&r.utf16, 2 * guess);

    xlog(XLOG_DEBUG2, "%s: parsing %d bytes with charcode %d (%s)\n", "recode_read", len,
         src_charcode, charset_name(src_charcode));
    recode_read(
        msg, len, src_charcode,
        [&o](int cp) {
            if (o.vbuf_utf8_p) vbuf_append_utf8(o.vbuf_utf8_p, cp);
            if (o.vbuf_utf8_json_p) vbuf_append_json_from_ucs2_char(o.vbuf_utf8_json_p, cp);
            if (o.vbuf_utf16_p) {
                if (cp > 0x10FFFF)
                    o.vbuf_utf16_p = nullptr;
                else
                    vbuf_append_utf16(o.vbuf_utf16_p, cp);
            }
            if (vbuf_t *l = o.vbuf_stripped_latin1_p) {
                if (cp > 0xFF) {
                    o.vbuf_latin1_p = nullptr;
                    stripped_blank(l, &o.stripped_latin1_skip);
                } else {
                    put_byte(l, cp);
                    o.stripped_latin1_skip = 0;
                }
            }
            if (vbuf_t *g = o.vbuf_stripped_gsm7_p) {
                if (!put_gsm7(g, cp)) {
                    o.vbuf_gsm_p = nullptr;
                    stripped_blank(g, &o.stripped_gsm7_skip);
                } else {
                    o.stripped_gsm7_skip = 0;
                }
            }
        },
        true);

    seal(o.vbuf_stripped_gsm7_p);
    seal(o.vbuf_stripped_latin1_p);
    vbuf_t *chosen = nullptr;
    int result = 0;
    if (o.vbuf_gsm_p) {
        chosen = o.vbuf_gsm_p;
        result = CHARCODE_GSM7;
    } else if (o.vbuf_latin1_p) {
        chosen = o.vbuf_latin1_p;
        result = CHARCODE_LATIN1;
    } else if (o.vbuf_utf8_p) {
        if (o.vbuf_utf16_p && o.vbuf_utf16_p->len < o.vbuf_utf8_p->len) {
            chosen = o.vbuf_utf16_p;
            result = CHARCODE_UCS2;
        } else {
            chosen = o.vbuf_utf8_p;
            result = CHARCODE_UTF8;
        }
    } else if (o.vbuf_utf8_json_p) {
        chosen = o.vbuf_utf8_json_p;
        result = CHARCODE_UTF8;
    } else if (o.vbuf_utf16_p) {
        chosen = o.vbuf_utf16_p;
        result = CHARCODE_UCS2;
    } else if (o.vbuf_stripped_gsm7_p) {
        chosen = o.vbuf_stripped_gsm7_p;
        result = CHARCODE_GSM7;
    } else if (o.vbuf_stripped_latin1_p) {
        chosen = o.vbuf_stripped_latin1_p;
        result = CHARCODE_LATIN1;
    }
    if (chosen) vbuf_appendbuf(vbuf, chosen);
    return result;
}

int xstrcharset2(const char *orig, int len, int origset, int destset, vbuf_t *result) {
    if (!result) return 0;
    if (!orig || len < 0) len = 0;
    if (origset == destset) {
        vbuf_append2(result, orig, len);
        return destset;
    }
    int flags;
    switch (destset) {
        case CHARCODE_UNKNOWN:
            flags = QRP_ENCODING_GSM_DEFAULT | QRP_ENCODING_LATIN1;
            break;
        case CHARCODE_GSM7:
            flags = QRP_ENCODING_GSM_DEFAULT;
            break;
        case CHARCODE_LATIN1:
            flags = QRP_ENCODING_LATIN1;
            break;
        case CHARCODE_UCS2:
            flags = QRP_ENCODING_UTF16;
            break;
        case CHARCODE_UTF8:
            flags = QRP_ENCODING_UTF8;
            break;
        case CHARCODE_8BIT:
        case CHARCODE_NUMERIC:
            /* Raw bytes and digits have no conversion: pass the text on as it is rather
             * than losing it. */
            vbuf_append2(result, orig, len);
            return destset;
        default:
            return 0;
    }
    return recode(orig, len, origset, result, flags);
}

vbuf_t *xstrcharset(const char *orig, int len, int origset, int destset) {
    vbuf_t *out = vbuf_create(len, 0);
    xstrcharset2(orig, len, origset, destset, out);
    return out;
}

const char *charset_name(int charcode) {
    switch (charcode) {
        case CHARCODE_UNKNOWN:
            return "UNKNOWN";
        case CHARCODE_GSM7:
            return "GSM-7";
        case CHARCODE_8BIT:
            return "8BIT";
        case CHARCODE_LATIN1:
            return "ISO-8859-1";
        case CHARCODE_UCS2:
            return "UCS2";
        case CHARCODE_NUMERIC:
            return "NUMERIC";
        case CHARCODE_UTF8:
            return "UTF8";
    }
    return "Unknown";
}

int charcode_parse(const char *ptr) {
    if (!ptr) return -1;
    if (!*ptr) return 0;
    char *end = nullptr;
    long value = strtol(ptr, &end, 0);
    if (end != ptr && *end == 0) return (int)value;
    static const struct {
        const char *name;
        int code;
    } names[] = {
        {"IA5", CHARCODE_GSM7},          {"GSM7", CHARCODE_GSM7},     {"GSM-7", CHARCODE_GSM7},
        {"8BIT", CHARCODE_8BIT},         {"LATIN1", CHARCODE_LATIN1}, {"LATIN-1", CHARCODE_LATIN1},
        {"ISO-8859-1", CHARCODE_LATIN1}, {"UCS2", CHARCODE_UCS2},     {"UCS-2", CHARCODE_UCS2},
        {"UTF8", CHARCODE_UTF8},         {"UTF-8", CHARCODE_UTF8},
    };
    for (const auto &n : names)
        if (strcasecmp(ptr, n.name) == 0) return n.code;
    return -1;
}

static int greek_gsm_code(int cp) {
    switch (cp) {
        case 0x0393:
            return 0x13;
        case 0x0394:
            return 0x10;
        case 0x0398:
            return 0x19;
        case 0x039B:
            return 0x14;
        case 0x039E:
            return 0x1A;
        case 0x03A0:
            return 0x16;
        case 0x03A3:
            return 0x18;
        case 0x03A6:
            return 0x12;
        case 0x03A8:
            return 0x17;
        case 0x03A9:
            return 0x15;
    }
    return -1;
}

int xstrshrink(const char *msg, int msglen, char **newmsg, int *newlen, int desired_charcode,
               int *newcharcode) {
    if (newmsg) *newmsg = nullptr;
    if (!msg || !newmsg || msglen < 0 || (msglen & 1)) return -1;

    conv_t conv;
    conv_init(&conv, msg, msglen);
    for (int cp; (cp = get_ucs2(&conv)) >= 0;) {
        bool fits;
        if (desired_charcode == CHARCODE_GSM7) {
            if (cp > 0xFF) {
                fits = cp == 0x20AC || greek_gsm_code(cp) >= 0;
            } else {
                fits = iso88591_to_gsm[cp] >= 0;
                if (!fits)
                    xlog(XLOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n", __func__,
                         conv.pos, cp);
            }
        } else if (desired_charcode == CHARCODE_LATIN1) {
            fits = cp <= 0xFF || cp == 0x20AC;
        } else {
            fits = cp <= 0xFF;
        }
        if (!fits) return -1;
    }

    vbuf_t out;
    vbuf_init3(&out, msglen / 2 + 16, 0);
    conv_init(&conv, msg, msglen);
    for (int cp; (cp = get_ucs2(&conv)) >= 0;) {
        if (desired_charcode == CHARCODE_GSM7) {
            if (cp == 0x20AC) {
                vbuf_append2(&out, "\x1b\x65", 2);
            } else if (cp > 0xFF) {
                vbuf_appendbyte(&out, greek_gsm_code(cp));
            } else if (iso88591_to_gsm[cp] == GSMCHAR_ESCAPE) {
                vbuf_appendbyte(&out, GSMCHAR_ESCAPE);
                vbuf_appendbyte(&out, iso88591_to_gsm2[cp]);
            } else {
                vbuf_appendbyte(&out, iso88591_to_gsm[cp]);
            }
        } else if (desired_charcode == CHARCODE_LATIN1 && cp == 0x20AC) {
            vbuf_appendbyte(&out, 0xA4);
        } else {
            vbuf_appendbyte(&out, cp);
        }
    }
    int n = (int)out.len;
    *newmsg = vbuf_steal(&out);
    vbuf_freeptr(&out);
    if (newlen) *newlen = n;
    if (newcharcode) *newcharcode = desired_charcode;
    return 0;
}

}  // extern "C"
