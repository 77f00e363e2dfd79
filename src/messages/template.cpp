#include "messages/template.h"

#include <string.h>

#include <algorithm>

#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"

namespace {

constexpr int kKeywordMax = 256;
constexpr int kCharcodeGsm7 = 1;
constexpr int kCharcodeLatin1 = 3;

inline bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/* Whether byte c ends a value whose template separator is sep. */
inline bool ends_value(unsigned char c, int sep, int charcode) {
    if (c == sep) return true;
    /* In Latin-1 every control character ends a value; white space other than the blank is
     * among them, so a blank separator also stops at tabs and line ends. */
    if (charcode == kCharcodeLatin1) return c < 32 || c == 127;
    if (charcode == kCharcodeGsm7) return sep == ' ' && c == '\n';
    return false;
}

}  // namespace

extern "C" {

void parse_message(qrp_oh_t *oh, const char *tmpl, const char *msg, int msglen, int kwmaxlen,
                   int charcode) {
    if (!oh || !tmpl || !msg) return;
    if (msglen < 0) msglen = static_cast<int>(strlen(msg));
    const unsigned char *m = reinterpret_cast<const unsigned char *>(msg);
    const unsigned char *tp = reinterpret_cast<const unsigned char *>(tmpl);
    int cur = 0;
    vbuf_t collected;
    vbuf_init0(&collected);

    while (*tp) {
        const unsigned char *start = tp;
        while (is_alnum(*tp)) tp++;
        char keyword[kKeywordMax + 1];
        int kwlen = std::min(static_cast<int>(tp - start), kKeywordMax);
        memcpy(keyword, start, kwlen);
        keyword[kwlen] = 0;
        /* A keyword at the end of the template has no separator of its own; it then takes
         * one word, as a blank separator would. */
        int sep = ' ';
        if (*tp) sep = *tp++;
        xlog(XLOG_DEBUG, "parse_message: keyword=`%s'\n", keyword);

        const qrp_kwh_t *kwh = qrp_getkwh(keyword);
        if (!kwh) continue;

        if (kwh->key == QRP_KEY_MESSAGE) {
            if (cur < msglen) {
                xlog(XLOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", msglen - cur, msg + cur,
                     msglen - cur);
                vbuf_append2(&collected, msg + cur, msglen - cur);
                qrp_option_addbuf(oh, QRP_KEY_MESSAGE, &collected);
            }
            break;
        }

        int end = cur;
        while (end < msglen && !ends_value(m[end], sep, charcode)) end++;
        const int vlen = end - cur;
        const bool ended = end < msglen;

        if (kwh->key == QRP_KEY_KEYWORD) {
            int cut = (kwmaxlen >= 0 && vlen > kwmaxlen) ? kwmaxlen : vlen;
            qrp_option_add2(oh, QRP_KEY_KEYWORD, msg + cur, cut);
            xlog(XLOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", __func__, cut, msg + cur, kwmaxlen);
            vbuf_append2(&collected, msg + cur, cut);
            if (ended) vbuf_appendbyte(&collected, msg[end]);
        } else if (kwh->key != QRP_KEY_ORIGIN) {
            vbuf_t value;
            vbuf_init0(&value);
            xstrcharset2(msg + cur, vlen, charcode, kCharcodeLatin1, &value);
            qrp_option_addbuf(oh, kwh->key, &value);
            vbuf_freeptr(&value);
        }
        cur = ended ? end + 1 : end;
    }
    vbuf_freeptr(&collected);
}

}  // extern "C"
