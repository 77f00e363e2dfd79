// The word-at-a-time core of GSM 7-bit packing, shared by the septet routines and the TPDU
// codec (which packs and unpacks straight from and to hex digits with it). Bits run least
// significant first; eight septets are 56 bits.
#ifndef KUV_WEBMAIL_SEPTETS_H
#define KUV_WEBMAIL_SEPTETS_H

#include <stdint.h>
#include <string.h>

namespace septets {

inline uint64_t load_le64(const void *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void store_le64(void *p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

// Eight characters, one a byte, as their 56 low bits of septets (the first in bit 0).
inline uint64_t squeeze(uint64_t v) {
    v &= 0x7F7F7F7F7F7F7F7Full;
    v = (v & 0x007F007F007F007Full) | ((v & 0x7F007F007F007F00ull) >> 1);
    v = (v & 0x00003FFF00003FFFull) | ((v & 0x3FFF00003FFF0000ull) >> 2);
    return (v & 0x000000000FFFFFFFull) | ((v & 0x0FFFFFFF00000000ull) >> 4);
}

// The reverse: 56 bits of septets as eight characters.
inline uint64_t spread(uint64_t v) {
    v = (v & 0x000000000FFFFFFFull) | ((v & 0x00FFFFFFF0000000ull) << 4);
    v = (v & 0x00003FFF00003FFFull) | ((v & 0x0FFFC0000FFFC000ull) << 2);
    return (v & 0x007F007F007F007Full) | ((v & 0x3F803F803F803F80ull) << 1);
}

}  // namespace septets

#endif
