// GSM 7-bit packing shared by the device drivers and the SMSC drivers that carry septets
// (alphanumeric addresses, OIS text). Bits run least significant first through the octets;
// fill bits come first, so a text can start after a user data header on a septet boundary.
// The readers never go past their input: the hexadecimal reader stops at the end of its text.
#include <stdint.h>

#include "foundation/log.h"
#include "webmail/webmail.h"

namespace {

int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Octets from raw bytes, without a bound (the caller sized them).
struct raw_octets {
    const unsigned char *p;
    bool next(unsigned *v) {
        *v = *p++;
        return true;
    }
};

// Octets from hexadecimal pairs, ending at the first pair that is not two digits (the end of
// the text included).
struct hex_octets {
    const char *p;
    bool next(unsigned *v) {
        int h = hexdigit(p[0]);
        if (h < 0) return false;
        int l = hexdigit(p[1]);
        if (l < 0) return false;
        p += 2;
        *v = unsigned(h * 16 + l);
        return true;
    }
};

// Unpacks count septets after fillbits bits into out (NUL-terminated); the characters had.
template <typename Source>
int unpack(Source src, char *out, int count, int fillbits) {
    if (count <= 0) {
        if (out && count == 0) out[0] = '\0';
        return 0;
    }
    if (fillbits < 0) fillbits = 0;
    uint32_t acc = 0;  // bits not yet taken, the oldest in bit 0
    int have = 0;
    // Fill bits may span whole octets: those are passed over first.
    while (fillbits >= 8) {
        unsigned v;
        if (!src.next(&v)) {
            out[0] = '\0';
            return 0;
        }
        fillbits -= 8;
    }
    if (fillbits > 0) {
        unsigned v;
        if (!src.next(&v)) {
            out[0] = '\0';
            return 0;
        }
        acc = v >> fillbits;
        have = 8 - fillbits;
    }
    int n = 0;
    while (n < count) {
        if (have < 7) {
            unsigned v;
            if (!src.next(&v)) break;
            acc |= uint32_t(v) << have;
            have += 8;
        }
        out[n++] = char(acc & 0x7F);
        acc >>= 7;
        have -= 7;
    }
    out[n] = '\0';
    return n;
}

}  // namespace

extern "C" {

const char *get_octet_val(const char *hex, int *value) {
    int h = hexdigit(hex[0]);
    int l = h < 0 ? -1 : hexdigit(hex[1]);
    if (value) *value = (h < 0 || l < 0) ? 0 : h * 16 + l;
    // Never past the end of the text, whatever the digits were.
    if (!hex[0]) return hex;
    if (!hex[1]) return hex + 1;
    return hex + 2;
}

int gsm_decode(const char *hex, char *out, int count, int fillbits) {
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", __func__, count, fillbits);
    if (!hex || !out || count <= 0) return 0;
    return unpack(hex_octets{hex}, out, count, fillbits);
}

int gsm_decode2(const unsigned char *octets, char *out, int count, int fillbits) {
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", __func__, count, fillbits);
    if (!octets || !out) return 0;
    return unpack(raw_octets{octets}, out, count, fillbits);
}

int gsm_encode2(const char *chars, unsigned char *out, int count, int fillbits) {
    if (!chars || !out || count <= 0) return 0;
    if (fillbits < 0) fillbits = 0;
    int n = 0;
    // Whole octets of fill first, then the partly filled one carries on into the septets.
    while (fillbits >= 8) {
        out[n++] = 0;
        fillbits -= 8;
    }
    uint32_t acc = 0;
    int have = fillbits;
    for (int i = 0; i < count; i++) {
        acc |= uint32_t(static_cast<unsigned char>(chars[i]) & 0x7F) << have;
        have += 7;
        if (have >= 8) {
            out[n++] = static_cast<unsigned char>(acc);
            acc >>= 8;
            have -= 8;
        }
    }
    if (have > 0) out[n++] = static_cast<unsigned char>(acc);
    return n;
}

}  // extern "C"
