#include "foundation/string.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void append_qp_byte(vbuf_t *dest, unsigned char c) {
    char enc[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 15]};
    vbuf_append2(dest, enc, 3);
}

}  // namespace

extern "C" {

int hex_encode2(char *buf, const char *text, int len) {
    if (!buf) return 0;
    if (!text || len <= 0) {
        *buf = 0;
        return 0;
    }
    const unsigned char *in = (const unsigned char *)text;
    for (int i = 0; i < len; i++) {
        buf[2 * i] = kHexDigits[in[i] >> 4];
        buf[2 * i + 1] = kHexDigits[in[i] & 15];
    }
    buf[2 * len] = 0;
    return 2 * len;
}

int hex_encode3(char *buf, const char *text, int len) {
    if (!buf) return 0;
    if (!text || len <= 0) {
        *buf = 0;
        return 0;
    }
    const unsigned char *in = (const unsigned char *)text;
    char *p = buf;
    for (int i = 0; i < len; i++) {
        if (i) *p++ = ' ';
        *p++ = kHexDigits[in[i] >> 4];
        *p++ = kHexDigits[in[i] & 15];
    }
    *p = 0;
    return (int)(p - buf);
}

int hex_decode2(const char *in, char *out, int len) {
    if (!out) return 0;
    if (!in) {
        *out = 0;
        return 0;
    }
    if (len < 0 || (len & 1)) return 0;
    int n = len / 2;
    for (int i = 0; i < n; i++) {
        int hi = hex_value((unsigned char)in[2 * i]);
        int lo = hex_value((unsigned char)in[2 * i + 1]);
        out[i] = (hi < 0 || lo < 0) ? 0 : (char)(hi << 4 | lo);
    }
    out[n] = 0;
    return n;
}

int hex_decode(const char *in, char *out) {
    return hex_decode2(in, out, in ? (int)strlen(in) : 0);
}

int valid_hexmessage(const char *message) {
    if (!message) return 1;
    size_t n = 0;
    for (; message[n]; n++)
        if (hex_value((unsigned char)message[n]) < 0) return 0;
    return (n & 1) == 0;
}

char *xitox(int val, char *buf, int ndigits, int c) {
    if (!buf) return buf;
    int n = ndigits > 0 ? ndigits : ndigits < 0 ? -ndigits : (int)strlen(buf);
    unsigned int v = (unsigned int)val & 0xFFFF;
    int i = n;
    if (i > 0) {
        do {
            buf[--i] = kHexDigits[v & 15];
            v >>= 4;
        } while (v && i > 0);
    }
    while (i > 0) buf[--i] = (char)c;
    if (ndigits > 0) buf[n] = 0;
    return buf;
}

int xsto64(const char *inbuf, int len, vbuf_t *outbuf) {
    if (!outbuf) return 0;
    if (!inbuf || len <= 0) return vbuf_length(outbuf);
    vbuf_ensure(outbuf, (len + 2) / 3 * 4 + (len / 54 + 1) * 2);
    const unsigned char *in = (const unsigned char *)inbuf;
    int column = 0;
    for (int i = 0; i < len; i += 3) {
        int left = len - i;
        unsigned int group = in[i] << 16;
        if (left > 1) group |= in[i + 1] << 8;
        if (left > 2) group |= in[i + 2];
        char out[4] = {kBase64[group >> 18], kBase64[(group >> 12) & 63],
                       left > 1 ? kBase64[(group >> 6) & 63] : '=',
                       left > 2 ? kBase64[group & 63] : '='};
        vbuf_append2(outbuf, out, 4);
        column += 4;
        if (column >= 72) {
            vbuf_append2(outbuf, "\r\n", 2);
            column = 0;
        }
    }
    return vbuf_length(outbuf);
}

int xsfrom64(const char *src, vbuf_t *dest) {
    if (!dest) return 0;
    if (!src) return vbuf_length(dest);
    const unsigned char *p = (const unsigned char *)src;
    for (;;) {
        while (is_space(*p)) p++;
        unsigned int group = 0;
        int have = 0;
        bool stop = false;
        while (have < 4) {
            if (*p == 0 || *p == '=') {
                stop = true;
                break;
            }
            /* Characters outside the alphabet are not rejected; they add zero bits. */
            int v = base64_value(*p++);
            group = group << 6 | (unsigned int)(v < 0 ? 0 : v);
            have++;
        }
        if (have > 1) {
            group <<= 6 * (4 - have);
            char out[3] = {(char)(group >> 16), (char)(group >> 8), (char)group};
            vbuf_append2(dest, out, have - 1);
        }
        if (stop) break;
    }
    return vbuf_length(dest);
}

int xtoqp(const char *src, int len, vbuf_t *dest) {
    if (!dest) return 0;
    if (!src || len <= 0) return vbuf_length(dest);
    vbuf_ensure(dest, len + len / 8);
    const unsigned char *in = (const unsigned char *)src;
    int count = 0;
    int prev = -1;
    for (int i = 0; i < len;) {
        unsigned char c = in[i];
        if (c == '\n') {
            if (prev == ' ' || prev == '\t') vbuf_append2(dest, "=\r\n", 3);
            if (prev != '\r') vbuf_appendbyte(dest, '\r');
            vbuf_appendbyte(dest, '\n');
            count = 0;
            prev = c;
            i++;
            continue;
        }
        if (c == 'F' && prev == '\n' && len - i >= 5 && memcmp(in + i + 1, "rom ", 4) == 0) {
            /* A line starting "From " would be taken for a mailbox separator. */
            vbuf_append2(dest, "=46rom ", 7);
            count += 7;
            prev = ' ';
            i += 5;
        } else if ((c < 0x20 && c != '\r' && c != '\t') || c == '=' || c > '~' ||
                   (c == '.' && count == 0)) {
            append_qp_byte(dest, c);
            count += 3;
            prev = c;
            i++;
        } else {
            vbuf_appendbyte(dest, c);
            count++;
            prev = c;
            i++;
        }
        if (count > 72) {
            vbuf_append2(dest, "=\r\n", 3);
            count = 0;
        }
    }
    if (count) vbuf_appendbyte(dest, '=');
    return vbuf_length(dest);
}

int xfromqp(const char *src, vbuf_t *dest, int inheader) {
    if (!dest) return 0;
    if (!src) return vbuf_length(dest);
    const unsigned char *p = (const unsigned char *)src;
    while (*p) {
        if (*p == '=') {
            if (p[1] == '\r') {
                p += p[2] == '\n' ? 3 : 2;
                continue;
            }
            if (p[1] == '\n') {
                p += 2;
                continue;
            }
            if (p[1] == 0 || p[2] == 0) break;
            int hi = hex_value(p[1]);
            int lo = hex_value(p[2]);
            vbuf_appendbyte(dest, (hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
            p += 3;
            continue;
        }
        vbuf_appendbyte(dest, (inheader && *p == '_') ? ' ' : *p);
        p++;
    }
    return vbuf_length(dest);
}

const char *xgetnotnull(const char *src) {
    return src ? src : "";
}

char *xtolower(const char *src, char *dest) {
    if (!dest) return dest;
    if (!src) {
        *dest = 0;
        return dest;
    }
    size_t i = 0;
    for (; src[i]; i++) {
        char c = src[i];
        dest[i] = (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
    }
    dest[i] = 0;
    return dest;
}

char *xtoupper(const char *src, char *dest) {
    if (!dest) return dest;
    if (!src) {
        *dest = 0;
        return dest;
    }
    size_t i = 0;
    for (; src[i]; i++) {
        char c = src[i];
        dest[i] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    dest[i] = 0;
    return dest;
}

char *xtrim(const char *src, char *dest) {
    if (!dest) return dest;
    if (!src) {
        *dest = 0;
        return dest;
    }
    while (is_space((unsigned char)*src)) src++;
    size_t n = strlen(src);
    while (n > 0 && is_space((unsigned char)src[n - 1])) n--;
    memmove(dest, src, n);
    dest[n] = 0;
    return dest;
}

char *left_justify(char *string) {
    if (!string) return string;
    char *start = string;
    while (*start == ' ') start++;
    size_t n = strlen(start);
    while (n > 0 && start[n - 1] == ' ') n--;
    memmove(string, start, n);
    string[n] = 0;
    return string;
}

char *skip_space(const char *ptr) {
    if (!ptr) return nullptr;
    while (is_space((unsigned char)*ptr)) ptr++;
    return (char *)ptr;
}

char *xsgetword(const char *ptr, int c, char *bufptr) {
    if (!ptr) {
        if (bufptr) *bufptr = 0;
        return nullptr;
    }
    const char *sep = strchr(ptr, c);
    size_t n = sep && c ? (size_t)(sep - ptr) : strlen(ptr);
    if (bufptr) {
        memmove(bufptr, ptr, n);
        bufptr[n] = 0;
    }
    return sep && c ? (char *)sep + 1 : nullptr;
}

void xstrclean(const char *msg, int start, int stop, int *newstart, int *newstop) {
    if (msg) {
        while (start < stop && is_space((unsigned char)msg[start])) start++;
        while (stop > start && is_space((unsigned char)msg[stop - 1])) stop--;
    }
    if (newstart) *newstart = start;
    if (newstop) *newstop = stop;
}

void xparse_range(const char *p, int *low, int *high) {
    int lo = 0, hi = 0;
    if (p) {
        char *end = nullptr;
        lo = (int)strtol(p, &end, 0);
        hi = lo;
        if (end && *end == '-') hi = (int)strtol(end + 1, nullptr, 0);
    }
    if (low) *low = lo;
    if (high) *high = hi;
}

int string_ends_with(const char *string, const char *suffix) {
    if (!string || !suffix) return 0;
    size_t n = strlen(string), m = strlen(suffix);
    return n > m && memcmp(string + n - m, suffix, m) == 0;
}

int string_equals(const char *str1, const char *str2, int len1) {
    if (!str1 || !str2 || len1 < 0) return 0;
    return strlen(str2) == (size_t)len1 && memcmp(str1, str2, (size_t)len1) == 0;
}

int string_compare(const void *obj, const void *arg) {
    if (!obj || !arg) return 0;
    return strcmp((const char *)obj, (const char *)arg) == 0;
}

int xstr_containswildcard(const char *ptr) {
    return ptr && strpbrk(ptr, "*?[]") != nullptr;
}

}  // extern "C"
