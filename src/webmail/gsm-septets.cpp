// GSM 7-bit packing shared by the device drivers and the SMSC drivers that carry septets
// (alphanumeric addresses, OIS text). Bits run least significant first through the octets;
// fill bits come first, so a text can start after a user data header on a septet boundary.
// The readers never go past their input: the hexadecimal reader stops at the end of its text.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "foundation/log.h"
#include "webmail/septets.h"
#include "webmail/webmail.h"

namespace {

int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using septets::load_le64;
using septets::spread;
using septets::squeeze;
using septets::store_le64;

// Octets that hold count septets after fillbits bits.
long packed_octets(int count, int fillbits) {
    return (long(fillbits) + 7L * count + 7) / 8;
}

// count septets after fillbits bits of octets, reading none past the last octet they take,
// into out (count + 1 bytes, NUL-terminated). Eight characters a step while a whole eight-byte
// load stays inside those octets, then one at a time.
void unpack_raw(const unsigned char *octets, char *out, int count, int fillbits) {
    long need = packed_octets(count, fillbits);
    long bit = fillbits;
    int i = 0;
    for (; i + 8 <= count && (bit >> 3) + 8 <= need; i += 8, bit += 56)
        store_le64(out + i,
                   spread((load_le64(octets + (bit >> 3)) >> (bit & 7)) & 0x00FFFFFFFFFFFFFFull));
    for (; i < count; i++, bit += 7) {
        unsigned w = octets[bit >> 3];
        // The second octet only when the septet reaches into it.
        if ((bit & 7) > 1) w |= unsigned(octets[(bit >> 3) + 1]) << 8;
        out[i] = char((w >> (bit & 7)) & 0x7F);
    }
    out[count] = '\0';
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
    if (fillbits < 0) fillbits = 0;
    // The octets the text holds up to its first pair that is not two digits (the end of the
    // text included), no more than the septets take; only the septets they hold whole count.
    long want = packed_octets(count, fillbits);
    long digits = long(strnlen(hex, size_t(2 * want)));
    if (want > digits / 2) want = digits / 2;
    unsigned char stack[256];
    std::vector<unsigned char> heap;
    unsigned char *octets = stack;
    if (want > long(sizeof stack)) {
        heap.resize(size_t(want));
        octets = heap.data();
    }
    long have = 0;
    for (; have < want; have++) {
        int h = hexdigit(hex[2 * have]);
        if (h < 0) break;
        int l = hexdigit(hex[2 * have + 1]);
        if (l < 0) break;
        octets[have] = static_cast<unsigned char>(h * 16 + l);
    }
    long whole = (8 * have - fillbits) / 7;
    int n = 8 * have < fillbits ? 0 : whole < count ? int(whole) : count;
    unpack_raw(octets, out, n, fillbits);
    return n;
}

int gsm_decode2(const unsigned char *octets, char *out, int count, int fillbits) {
    xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", __func__, count, fillbits);
    if (!octets || !out) return 0;
    if (count <= 0) {
        if (count == 0) out[0] = '\0';
        return 0;
    }
    if (fillbits < 0) fillbits = 0;
    unpack_raw(octets, out, count, fillbits);
    return count;
}

int gsm_encode2(const char *chars, unsigned char *out, int count, int fillbits) {
    if (!chars || !out || count <= 0) return 0;
    if (fillbits < 0) fillbits = 0;
    long need = packed_octets(count, fillbits);
    long n = 0;
    // Whole octets of fill first, then the partly filled one carries on into the septets.
    while (fillbits >= 8) {
        out[n++] = 0;
        fillbits -= 8;
    }
    uint64_t acc = 0;  // fewer than eight bits not yet written, the oldest in bit 0
    int have = fillbits, i = 0;
    // Eight characters to seven octets a step; the eight-byte store's last byte is written
    // again by the next step, so a step runs only while that byte is still inside the output.
    for (; i + 8 <= count && n + 8 <= need; i += 8) {
        acc |= squeeze(load_le64(chars + i)) << have;
        store_le64(out + n, acc);
        n += 7;
        acc >>= 56;
    }
    for (; i < count; i++) {
        acc |= uint64_t(static_cast<unsigned char>(chars[i]) & 0x7F) << have;
        have += 7;
        if (have >= 8) {
            out[n++] = static_cast<unsigned char>(acc);
            acc >>= 8;
            have -= 8;
        }
    }
    if (have > 0) out[n++] = static_cast<unsigned char>(acc);
    return int(n);
}

}  // extern "C"
