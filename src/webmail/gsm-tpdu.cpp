// SMS-SUBMIT and SMS-DELIVER TPDUs as the hexadecimal text of PDU-mode modems, and the
// address and user-data fields they are built from. The WUJ plugins turn entries into TPDUs
// and back with the same functions, so nothing here touches the modem line.
#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KUV_TPDU_AVX2 1
#endif

#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "webmail/septets.h"
#include "webmail/webmail.h"

namespace {

void put_hex(vbuf_t *out, unsigned v) {
    vbuf_append2(out, vbuf_hex + 2 * (v & 0xFF), 2);
}

// k octets as upper-case hex digits into dst (2 * k bytes).
void octets_to_hex(const unsigned char *p, int k, char *dst) {
    int i = 0;
#ifdef __SSE2__
    // Sixteen octets a step: the nibbles are interleaved high first and each becomes
    // '0' + n, plus 7 more from 10 up.
    const __m128i low4 = _mm_set1_epi8(0x0F), nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0'), seven = _mm_set1_epi8(7);
    auto digits = [&](__m128i n) {
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, nine), seven);
        return _mm_add_epi8(_mm_add_epi8(n, zero), letter);
    };
    for (; i + 16 <= k; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
        __m128i lo = _mm_and_si128(v, low4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i),
                         digits(_mm_unpacklo_epi8(hi, lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i + 16),
                         digits(_mm_unpackhi_epi8(hi, lo)));
    }
#endif
    for (; i < k; i++) memcpy(dst + 2 * i, vbuf_hex + 2 * p[i], 2);
}

// Octets as hex digits, straight into the buffer when it can take them all, else a stack
// buffer at a time (a buffer with a length limit cuts the appends where it does).
void put_hexbytes(vbuf_t *out, const void *bytes, int n) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    if (n <= 0) return;
    if (!out->maxlen && n < (1 << 28) && vbuf_ensure(out, 2 * n) == 0) {
        octets_to_hex(p, n, out->ptr + out->len);
        out->len += uint32_t(2 * n);
        out->ptr[out->len] = 0;
        return;
    }
    char chunk[512];
    while (n > 0) {
        int k = n < int(sizeof chunk / 2) ? n : int(sizeof chunk / 2);
        octets_to_hex(p, k, chunk);
        vbuf_append2(out, chunk, 2 * k);
        p += k;
        n -= k;
    }
}

// Value of a hex digit, -1 for any other byte.
struct HexTable {
    signed char v[256];
    HexTable() {
        for (int i = 0; i < 256; i++) v[i] = -1;
        for (int i = 0; i < 10; i++) v['0' + i] = char(i);
        for (int i = 0; i < 6; i++) v['a' + i] = v['A' + i] = char(10 + i);
    }
};
const HexTable hextable;

#ifdef __SSE2__
// Eight octets from sixteen hex digits, each in the low byte of a 16-bit lane (a pair that is
// not two digits reads as 0, as get_octet_val reads it).
inline __m128i hex_lanes(const char *hex) {
    // Each byte's digit value and whether it is a digit at all, then each pair joined high
    // nibble first, a pair with a non-digit as 0.
    const __m128i bias = _mm_set1_epi8(char(0x80));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hex));
    // Unsigned ranges through signed compares: x - lo + 0x80 < (hi - lo + 1) - 128.
    __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    __m128i isdigit = _mm_cmplt_epi8(_mm_add_epi8(d, bias), _mm_set1_epi8(char(10 - 128)));
    __m128i a = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i isletter = _mm_cmplt_epi8(_mm_add_epi8(a, bias), _mm_set1_epi8(char(6 - 128)));
    __m128i v = _mm_or_si128(_mm_and_si128(isdigit, d),
                             _mm_and_si128(isletter, _mm_add_epi8(a, _mm_set1_epi8(10))));
    __m128i ok = _mm_cmpeq_epi16(_mm_or_si128(isdigit, isletter), _mm_set1_epi8(-1));
    __m128i joined = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), 4),
                                  _mm_srli_epi16(v, 8));
    return _mm_and_si128(joined, ok);
}
#endif

// Eight octets from sixteen hex digits, the first in the low byte (a pair that is not two
// digits reads as 0, as get_octet_val reads it).
inline uint64_t hex_word(const char *hex) {
#ifdef __SSE2__
    __m128i joined = hex_lanes(hex);
    uint64_t w;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(&w), _mm_packus_epi16(joined, joined));
    return w;
#else
    uint64_t w = 0;
    for (int i = 0; i < 8; i++) {
        int h = hextable.v[static_cast<unsigned char>(hex[2 * i])];
        int l = hextable.v[static_cast<unsigned char>(hex[2 * i + 1])];
        if (h >= 0 && l >= 0) w |= uint64_t(h * 16 + l) << (8 * i);
    }
    return w;
#endif
}

// Octets from hex pairs (a pair that is not two digits reads as 0, as get_octet_val does).
void hex_to_octets(const char *hex, int n, unsigned char *out) {
    int i = 0;
    for (; i + 8 <= n; i += 8) septets::store_le64(out + i, hex_word(hex + 2 * i));
    for (; i < n; i++) {
        int h = hextable.v[static_cast<unsigned char>(hex[2 * i])];
        int l = hextable.v[static_cast<unsigned char>(hex[2 * i + 1])];
        out[i] = (h < 0 || l < 0) ? 0 : static_cast<unsigned char>(h * 16 + l);
    }
}

// The low seven octets of w as fourteen hex digits at dst, and two more digits after them
// that the caller's next write covers or leaves past the end of its text.
inline void word_to_hex(uint64_t w, char *dst) {
#ifdef __SSE2__
    const __m128i low4 = _mm_set1_epi8(0x0F);
    __m128i v = _mm_cvtsi64_si128(static_cast<long long>(w));
    __m128i n =
        _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), low4), _mm_and_si128(v, low4));
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst),
                     _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter));
#else
    for (int i = 0; i < 8; i++, w >>= 8) memcpy(dst + 2 * i, vbuf_hex + 2 * (w & 0xFF), 2);
#endif
}

#if defined(__SSE2__) && defined(__x86_64__)
// septets::spread and septets::squeeze on the two 64-bit halves of a register at once.
inline __m128i spread2(__m128i v) {
    auto step = [](__m128i x, long long keep, long long move, int by) {
        return _mm_or_si128(_mm_and_si128(x, _mm_set1_epi64x(keep)),
                            _mm_slli_epi64(_mm_and_si128(x, _mm_set1_epi64x(move)), by));
    };
    v = step(v, 0x000000000FFFFFFFll, 0x00FFFFFFF0000000ll, 4);
    v = step(v, 0x00003FFF00003FFFll, 0x0FFFC0000FFFC000ll, 2);
    return step(v, 0x007F007F007F007Fll, 0x3F803F803F803F80ll, 1);
}

inline __m128i squeeze2(__m128i v) {
    auto step = [](__m128i x, long long keep, long long move, int by) {
        return _mm_or_si128(_mm_and_si128(x, _mm_set1_epi64x(keep)),
                            _mm_srli_epi64(_mm_and_si128(x, _mm_set1_epi64x(move)), by));
    };
    v = _mm_and_si128(v, _mm_set1_epi8(0x7F));
    v = step(v, 0x007F007F007F007Fll, 0x7F007F007F007F00ll, 1);
    v = step(v, 0x00003FFF00003FFFll, 0x3FFF00003FFF0000ll, 2);
    return step(v, 0x000000000FFFFFFFll, 0x0FFFFFFF00000000ll, 4);
}

// The low seven octets of each half of v as fourteen hex digits, the low half's at dst and the
// high half's right after them, and two more digits that the caller's next write covers or
// leaves past the end of its text.
inline void words_to_hex(__m128i v, char *dst) {
    const __m128i low4 = _mm_set1_epi8(0x0F);
    __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4), lo = _mm_and_si128(v, low4);
    auto digits = [](__m128i n) {
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8(7));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 14), digits(_mm_unpackhi_epi8(hi, lo)));
}
#endif

#ifdef KUV_TPDU_AVX2
// The loops below take thirty-two characters a step with 256-bit registers where the processor
// has them; the build itself targets any x86-64, so the choice is made once at start-up. Both
// widths give the same bytes for every input.
int hex_vectors_avail() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}
int hex_vectors = hex_vectors_avail();

#define KUV_AVX2 __attribute__((target("avx2")))

KUV_AVX2 inline __m256i set64x4(long long v) {
    return _mm256_set1_epi64x(v);
}

// hex_lanes on two sixteen-digit runs at once, lo's in the low half of the register. A byte's
// class (decimal digit, letter a-f in either case, or neither) is looked up by its two nibbles,
// its value is its low nibble plus 9 for a letter, and each pair is joined by one multiply-add.
KUV_AVX2 inline __m256i hex_lanes_x2(const char *lo, const char *hi) {
    // Classes by high nibble (1: '0'-'9' row, 2: a letter row) and by low nibble (1: a decimal
    // digit's, 2: a-f's); a byte is a digit when the two share a bit.
    const __m256i by_high = _mm256_setr_epi8(0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i by_low = _mm256_setr_epi8(1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 3, 3,
                                            3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0);
    const __m256i plus = _mm256_setr_epi8(0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i low4 = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
    __m256i c = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
    __m256i h = _mm256_and_si256(_mm256_srli_epi16(c, 4), low4), l = _mm256_and_si256(c, low4);
    __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(by_high, h), _mm256_shuffle_epi8(by_low, l));
    __m256i v = _mm256_add_epi8(l, _mm256_shuffle_epi8(plus, h));
    // High digit times 16 plus low digit; zero unless neither byte of the pair is a non-digit.
    __m256i joined = _mm256_maddubs_epi16(v, _mm256_set1_epi16(0x0110));
    __m256i ok = _mm256_cmpeq_epi16(_mm256_cmpeq_epi8(cls, zero), zero);
    return _mm256_and_si256(joined, ok);
}

// septets::spread on the four 64-bit quarters of a register at once: each character's 16-bit
// window of octets is picked out and shifted down by a multiply that keeps the high half.
KUV_AVX2 inline __m256i spread4(__m256i v) {
    // Character k of a word starts at bit 7k: byte 7k / 8, 7k % 8 bits in. The first
    // character's byte goes high in its window (-1 picks a zero) so that every shift is by 1
    // to 8 bits.
    const __m256i first = _mm256_setr_epi8(-1, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, -1, 0,
                                           0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7);
    const __m256i second =
        _mm256_setr_epi8(-1, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, -1, 8, 8, 9, 9,
                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15);
    const __m256i down = _mm256_setr_epi16(1 << 8, 1 << 9, 1 << 10, 1 << 11, 1 << 12, 1 << 13,
                                           1 << 14, short(1 << 15), 1 << 8, 1 << 9, 1 << 10,
                                           1 << 11, 1 << 12, 1 << 13, 1 << 14, short(1 << 15));
    const __m256i low7 = _mm256_set1_epi16(0x7F);
    __m256i a = _mm256_mulhi_epu16(_mm256_shuffle_epi8(v, first), down);
    __m256i b = _mm256_mulhi_epu16(_mm256_shuffle_epi8(v, second), down);
    return _mm256_packus_epi16(_mm256_and_si256(a, low7), _mm256_and_si256(b, low7));
}

// septets::squeeze on the four 64-bit quarters of a register at once: pairs of characters,
// then pairs of pairs, are joined by multiply-adds, and each word's two halves closed up.
KUV_AVX2 inline __m256i squeeze4(__m256i v) {
    v = _mm256_and_si256(v, _mm256_set1_epi8(0x7F));
    __m256i pairs = _mm256_maddubs_epi16(_mm256_set1_epi16(short(0x8001)), v);  // 14 bits each
    __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x40000001));    // 28 bits each
    return _mm256_or_si256(
        _mm256_and_si256(quads, set64x4(0x000000000FFFFFFFll)),
        _mm256_and_si256(_mm256_srli_epi64(quads, 4), set64x4(0x00FFFFFFF0000000ll)));
}

// Nibbles (0 to 15 a byte) as upper-case hex digits.
KUV_AVX2 inline __m256i hex_digits4(__m256i n) {
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A',
                                            'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    return _mm256_shuffle_epi8(digits, n);
}

// Thirty-two characters from the twenty-eight octets (and the bits of a twenty-ninth) whose
// digits start at h, each word shifted down by shift bits (0 to 8) first.
KUV_AVX2 inline void unpack_step(const char *h, __m128i shift, char *out) {
    // The words of the first and third eight characters, and of the second and fourth: packed
    // together they come out in order.
    __m256i w = _mm256_packus_epi16(hex_lanes_x2(h, h + 28), hex_lanes_x2(h + 14, h + 42));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), spread4(_mm256_srl_epi64(w, shift)));
}

// unpack_hex for texts of more than thirty-two characters, thirty-two a step: the last step
// ends at the text's end instead of reading past it, and rewrites the characters before it
// with what they already hold.
KUV_AVX2 void unpack_hex_x4(const char *hex, int octets, char *out, int count, int fill) {
    int i = 0, k = 0;
    const __m128i shift = _mm_cvtsi32_si128(fill);
    for (; i + 32 <= count && k + 29 <= octets; i += 32, k += 28)
        unpack_step(hex + 2 * k, shift, out + i);
    if (i < count) {
        // Only the text's last step can stop the loop early, and it then has exactly 32 to
        // go. Its octets start where its first character does; when its last character ends
        // an octet it takes no bits of a twenty-ninth, and it starts an octet earlier instead.
        int bit = fill + 7 * (count - 32);
        int base = bit >> 3, by = bit & 7;
        if (base + 29 > octets) {
            base--;
            by += 8;
        }
        unpack_step(hex + 2 * base, _mm_cvtsi32_si128(by), out + count - 32);
    }
    out[count] = '\0';
}

// pack_hex's steps of thirty-two characters: the characters done (a multiple of 32), *w moved
// past their digits, and *before and *last left as the sixteen-character steps would leave
// them (the last word of septets and the last words written, in their high halves).
KUV_AVX2 int pack_hex_x4(const char *chars, int count, int fill, char **w, __m128i *before,
                         __m128i *last) {
    const __m128i up = _mm_cvtsi32_si128(fill), down = _mm_cvtsi32_si128(56 - fill);
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    __m256i prev = _mm256_setzero_si256(), v = prev;
    char *d = *w;
    int i = 0;
    for (; i + 32 <= count; i += 32, d += 56) {
        __m256i sq = squeeze4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(chars + i)));
        // Each word's carry is the word before it: the last of the step before, then its own.
        __m256i carry = _mm256_alignr_epi8(sq, _mm256_permute2x128_si256(prev, sq, 0x21), 8);
        v = _mm256_or_si256(_mm256_sll_epi64(sq, up), _mm256_srl_epi64(carry, down));
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
        __m256i lo = _mm256_and_si256(v, low4);
        __m256i first = hex_digits4(_mm256_unpacklo_epi8(hi, lo));   // words 1 and 3
        __m256i second = hex_digits4(_mm256_unpackhi_epi8(hi, lo));  // words 2 and 4
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(first));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 14), _mm256_castsi256_si128(second));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 28), _mm256_extracti128_si256(first, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 42), _mm256_extracti128_si256(second, 1));
        prev = sq;
    }
    *w = d;
    *before = _mm256_extracti128_si256(prev, 1);
    *last = _mm256_extracti128_si256(v, 1);
    return i;
}
#undef KUV_AVX2
#endif

// count septets after fill (0 to 6) bits of the octets that octets pairs of hex digits hold
// (every digit read, none past them), into out (count + 1 bytes, NUL-terminated); the same
// characters gsm_decode2 gives for those octets. Eight characters a step from fourteen digits
// held in a register: octets first stored a word at a time and then loaded at the septets'
// seven-octet steps would make every load wait on two stores.
void unpack_hex(const char *hex, int octets, char *out, int count, int fill) {
    int i = 0, o = 0;
#if defined(__SSE2__) && defined(__x86_64__)
#ifdef KUV_TPDU_AVX2
    if (count > 32 && __atomic_load_n(&hex_vectors, __ATOMIC_RELAXED)) {
        unpack_hex_x4(hex, octets, out, count, fill);
        return;
    }
#endif
    // Sixteen characters a step: the octets of both words side by side in one register, each
    // half shifted past the fill and spread on its own.
    const __m128i shift = _mm_cvtsi32_si128(fill), low56 = _mm_set1_epi64x(0x00FFFFFFFFFFFFFFll);
    for (; i + 16 <= count && o + 15 <= octets; i += 16, o += 14) {
        __m128i w = _mm_packus_epi16(hex_lanes(hex + 2 * o), hex_lanes(hex + 2 * o + 14));
        w = _mm_and_si128(_mm_srl_epi64(w, shift), low56);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), spread2(w));
    }
#endif
    for (; i + 8 <= count && o + 8 <= octets; i += 8, o += 7)
        septets::store_le64(
            out + i, septets::spread((hex_word(hex + 2 * o) >> fill) & 0x00FFFFFFFFFFFFFFull));
    if (i < count && count > 8 && count - i <= 8) {
        // The last eight characters again, from the digits of the last eight octets: the
        // step ends at the text's end instead of reading past it, and rewrites the ones
        // before it with what they already hold.
        int bit = fill + 7 * (count - 8);
        int base = (bit >> 3) < octets - 8 ? (bit >> 3) : octets - 8;
        uint64_t w = hex_word(hex + 2 * base) >> (bit - 8 * base);
        septets::store_le64(out + count - 8, septets::spread(w & 0x00FFFFFFFFFFFFFFull));
        i = count;
    }
    for (; i < count; i += 8, o += 7) {
        // A short text: its septets (seven octets at most) from their digits padded with zeros.
        char pad[16];
        memset(pad, '0', sizeof pad);
        int rest = octets - o < 8 ? octets - o : 8;
        memcpy(pad, hex + 2 * o, size_t(2 * rest));
        char last[8];
        septets::store_le64(last, septets::spread((hex_word(pad) >> fill) & 0x00FFFFFFFFFFFFFFull));
        memcpy(out + i, last, size_t(count - i < 8 ? count - i : 8));
    }
    out[count] = '\0';
}

// count characters as septets after fill (0 to 6) zero bits, written as the hex digits of
// their octets at dst, which has room for fourteen digits more than that; the digits written (the
// same octets gsm_encode2 gives). Seven octets a step go from a register to their digits.
int pack_hex(const char *chars, int count, int fill, char *dst) {
    char *w = dst;
    uint64_t acc = 0;  // the fill, then the septets' bits not yet written (fill of them)
    int i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    if (count >= 16) {
        // Sixteen characters a step, two words of septets side by side: each word goes up by
        // the fill and takes the top fill bits of the word before it.
        const __m128i up = _mm_cvtsi32_si128(fill), down = _mm_cvtsi32_si128(56 - fill);
        __m128i before = _mm_setzero_si128();  // the word before the step, in the high half
        __m128i v = before;
#ifdef KUV_TPDU_AVX2
        if (__atomic_load_n(&hex_vectors, __ATOMIC_RELAXED) && count >= 32)
            i = pack_hex_x4(chars, count, fill, &w, &before, &v);
#endif
        for (; i + 16 <= count; i += 16, w += 28) {
            __m128i sq = squeeze2(_mm_loadu_si128(reinterpret_cast<const __m128i *>(chars + i)));
            __m128i carry = _mm_unpacklo_epi64(_mm_unpackhi_epi64(before, before), sq);
            v = _mm_or_si128(_mm_sll_epi64(sq, up), _mm_srl_epi64(carry, down));
            words_to_hex(v, w);
            before = sq;
        }
        acc = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))) >> 56;
    }
#endif
    for (; i + 8 <= count; i += 8, w += 14) {
        acc |= septets::squeeze(septets::load_le64(chars + i)) << fill;
        word_to_hex(acc, w);
        acc >>= 56;
    }
    if (i < count) {
        // The last characters from the eight that end the text (from a copy when the text is
        // shorter), shifted down past the ones already written.
        int rest = count - i;
        uint64_t v;
        if (count >= 8) {
            v = septets::load_le64(chars + count - 8) >> (8 * (8 - rest));
        } else {
            char last[8] = {0};
            memcpy(last, chars + i, size_t(rest));
            v = septets::load_le64(last);
        }
        acc |= septets::squeeze(v) << fill;
        word_to_hex(acc, w);
        w += 2 * ((fill + 7 * rest + 7) / 8);
    } else if (count > 0 && fill > 0) {
        memcpy(w, vbuf_hex + 2 * (acc & 0xFF), 2);
        w += 2;
    }
    return int(w - dst);
}

// Septets taken by a header of h octets, and the fill bits that put the text on a septet
// boundary after it.
int header_septets(int h) {
    return (8 * h + 6) / 7;
}
int header_fill(int h) {
    return (7 - (8 * h) % 7) % 7;
}

// The longest text (octets or septets) that fits the one-octet user data length beside a
// header of headerlen octets: a longer one is cut there, as an entry's text is, since a
// length that wrapped would announce less than the user data that follows it. UCS-2 text is
// cut at a whole character.
int text_room(int charcode, int headerlen) {
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    int room = 255 - (octets ? headerlen : headerlen ? header_septets(headerlen) : 0);
    if (charcode == CHARCODE_UCS2) room &= ~1;
    return room < 0 ? 0 : room;
}

void cut_text(connectorchild_t *cc, const char *fn, int charcode, int headerlen, int *len) {
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    int room = text_room(charcode, headerlen);
    if (*len <= room) return;
    CLOG(cc, XLOG_WARNING, "%s: %s text of %d %s cut to %d beside a header of %d octets\n", fn,
         ccname(cc), *len, octets ? "octets" : "septets", room, headerlen);
    *len = room;
}

// The TPDU reader: a position in the hex text that never runs past its end, and the one
// warning every short field gives.
struct Reader {
    connectorchild_t *cc;
    const char *hex;
    int len;
    int pos = 0;
    bool need(int digits) {
        if (pos + digits <= len) return true;
        int wanted = pos + digits - len;
        CLOG(cc, XLOG_WARNING, "%s: %s parse error at offset %d in `%.*s', wanted %d more byte%s\n",
             __func__, ccname(cc), pos, len, hex, wanted, wanted == 1 ? "" : "s");
        return false;
    }
    // One octet (a pair that is not two digits reads as 0, as get_octet_val reads it); the
    // caller checked there is room.
    int octet() {
        int h = hextable.v[static_cast<unsigned char>(hex[pos])];
        int l = hextable.v[static_cast<unsigned char>(hex[pos + 1])];
        pos += 2;
        return (h < 0 || l < 0) ? 0 : h * 16 + l;
    }
    // Semi-octet digits of an address into out (2 * octets + 1 bytes, NUL-terminated), each
    // pair swapped back and an F filler dropped (a NUL ends a pair early, as
    // get_octet_str_swapped reads it); the digits had.
    int digits(int octets, char *out) {
#ifdef __SSE2__
        // Up to eight octets from one load of their sixteen digits when the text holds that
        // many from here, each pair swapped in its 16-bit lane and the whole stored at once
        // (out has room for sixteen). A NUL among them, or an F in a high place before the
        // last, is left to the byte-at-a-time reading below.
        if (octets > 0 && octets <= 8 && pos + 16 <= len) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(hex + pos));
            unsigned used = (1u << (2 * octets)) - 1;
            unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
            unsigned f = unsigned(_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('f'))));
            f &= used & 0x5555u;  // high places only
            unsigned last = 1u << (2 * octets - 2);
            if (!(nul & used) && !(f & ~last)) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                                 _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
                int n = 2 * octets - (f ? 1 : 0);
                out[n] = '\0';
                pos += 2 * octets;
                return n;
            }
        }
#endif
        int n = 0;
        for (int i = 0; i < octets; i++, pos += 2) {
            char hi = hex[pos], lo = hex[pos + 1];
            if (!hi) continue;
            if (!lo) {
                out[n++] = hi;
                continue;
            }
            out[n++] = lo;
            if (hi != 'F' && hi != 'f') out[n++] = hi;
        }
        out[n] = '\0';
        return n;
    }
};

// Room for the digits of any address field: a length octet counts up to 255 octets (the
// service centre's) or 255 digits (an originator's or destination's), two digits an octet.
constexpr int kAddressRoom = 2 * 255 + 1;

// An address of the TPDU (originator or destination): digit count, type octet, digits into
// addr (kAddressRoom bytes); their count, or -1 when the field is cut short.
int read_address(Reader &r, char *addr, int *ton, int *npi) {
    if (!r.need(4)) return -1;
    int ndigits = r.octet();
    int type = r.octet();
    *ton = (type >> 4) & 7;
    *npi = type & 0xF;
    int octets = (ndigits + 1) / 2;
    if (!r.need(2 * octets)) return -1;
    return r.digits(octets, addr);
}

// The length of the text at s, whose stored length is len (it ends at a NUL there but may
// hold one before): len itself when no byte of it is a NUL, found for lengths of 8 to 16 with
// two word loads inside the text.
inline size_t text_length(const char *s, int len) {
    if (len >= 8 && len <= 16) {
        auto has_nul = [](uint64_t w) {
            return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
        };
        if (!has_nul(septets::load_le64(s)) && !has_nul(septets::load_le64(s + len - 8)))
            return size_t(len);
    }
    return strlen(s);
}

// The bytes of each 16-bit pair of v swapped (a word of eight address digits to its
// semi-octets).
inline uint64_t swap_pairs(uint64_t v) {
    return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
}

// An SMS-SUBMIT of the entry for the instance cc, whose connector has the flag words flags
// (NULL: none set), to dest (n characters).
int encode_submit(vbuf_t *out, connectorchild_t *cc, const int *flags, QE *qe, int charcode,
                  const udh_t *udh, const char *dest, size_t n, const char *text, int len) {
    int start = int(out->len);
    // The header's octets, when the entry has a header at all.
    vbuf_t header;
    int headerlen = 0;
    const unsigned char *hbytes = nullptr;
    if (udh) {
        vbuf_init0(&header);
        udh_generate(udh, &header);
        headerlen = vbuf_length(&header);
        hbytes = reinterpret_cast<const unsigned char *>(header.ptr);
    }
    int first = 0x11;
    if (qe && qe_option_getint(qe, QRP_KEY_REPLYPATH, 0) > 0) first |= 0x80;
    if (headerlen > 0) first |= 0x40;
    if (!dest) {
        dest = "";
        n = 0;
    }
    connector_t *c = cc ? cc->connector : nullptr;
    int ton, npi;
    connector_getaddrtonnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, dest, &ton, &npi);
    int dcs = qe_calculate_dcs_with(cc, flags, qe, charcode);
    if (!text || len < 0) len = 0;
    bool octets = charcode == 2 || charcode == 4;
    cut_text(cc, "gsm_encodepdu", charcode, headerlen, &len);
    int fill = !octets && headerlen ? header_fill(headerlen) : 0;
    long body = octets ? len : len > 0 ? (fill + 7L * len + 7) / 8 : 0;
    // The whole TPDU is written straight into one reservation: first octet and TP-MR, the
    // address, TP-PID, TP-DCS and the validity period, then the user data.
    size_t total = 4 + 4 + 2 * ((n + 1) / 2) + 6 + 2 + 2 * size_t(headerlen) + 2 * size_t(body);
    // The septets' digits are written eight at a time, up to fourteen past their end.
    if (out->maxlen || total >= (1u << 28) || vbuf_ensure(out, int(total) + 14) != 0) {
        // A buffer with a length limit cuts the appends where it does.
        char octs[6];
        memcpy(octs, vbuf_hex + 2 * first, 2);
        memcpy(octs + 2, "00", 2);
        vbuf_append2(out, octs, 4);
        gsm_encode_address(out, dest, ton, npi);
        memcpy(octs, "00", 2);
        memcpy(octs + 2, vbuf_hex + 2 * (unsigned(dcs < 0 ? 0 : dcs) & 0xFF), 2);
        memcpy(octs + 4, "A7", 2);
        vbuf_append2(out, octs, 6);
        gsm_encode_message(out, charcode, text, len, hbytes, headerlen);
        if (udh) vbuf_freeptr(&header);
        return int(out->len) - start;
    }
    char *w = out->ptr + out->len;
    memcpy(w, vbuf_hex + 2 * first, 2);
    memcpy(w + 2, "00", 2);  // TP-MR: the modem numbers the messages
    w += 4;
    if (ton < 0) ton = 0;
    if (npi < 0) npi = 0;
    memcpy(w, vbuf_hex + 2 * (n & 0xFF), 2);
    memcpy(w + 2, vbuf_hex + 2 * (0x80 | ((ton & 7) << 4) | (npi & 0xF)), 2);
    w += 4;
    size_t i = 0;
    if (n >= 8 && n <= 16) {
        // Eight to sixteen digits as two words, each pair swapped: the second word is read
        // from the last eight digits and moved down past those the first holds, with the F
        // filler after an odd count. Whatever it writes past the address the fields after
        // it write over.
        uint64_t lo = septets::load_le64(dest);
        uint64_t hi = n > 8 ? septets::load_le64(dest + n - 8) >> (8 * (16 - n)) : 0;
        if (n & 1) hi |= uint64_t('F') << (8 * (n - 8));
        septets::store_le64(w, swap_pairs(lo));
        septets::store_le64(w + 8, swap_pairs(hi));
        w += 2 * ((n + 1) / 2);
        i = n;
    }
    for (; i < n; i += 2, w += 2) {
        w[0] = i + 1 < n ? dest[i + 1] : 'F';
        w[1] = dest[i];
    }
    memcpy(w, "00", 2);  // TP-PID
    memcpy(w + 2, vbuf_hex + 2 * (unsigned(dcs < 0 ? 0 : dcs) & 0xFF), 2);
    memcpy(w + 4, "A7", 2);  // relative validity period: 24 hours
    w += 6;
    unsigned udl = octets ? unsigned(len + headerlen)
                          : unsigned(len + (headerlen ? header_septets(headerlen) : 0));
    memcpy(w, vbuf_hex + 2 * (udl & 0xFF), 2);
    w += 2;
    if (headerlen > 0) {
        octets_to_hex(hbytes, headerlen, w);
        w += 2 * headerlen;
    }
    if (octets) {
        octets_to_hex(reinterpret_cast<const unsigned char *>(text), len, w);
        w += 2 * len;
    } else if (len > 0) {
        w += pack_hex(text, len, fill, w);
    }
    out->len = uint32_t(w - out->ptr);
    out->ptr[out->len] = 0;
    if (udh) vbuf_freeptr(&header);
    return int(out->len) - start;
}

}  // namespace

extern "C" {

int gsm_tpdu_vectors(int wide) {
#ifdef KUV_TPDU_AVX2
    if (wide >= 0)
        __atomic_store_n(&hex_vectors, wide > 0 ? hex_vectors_avail() : 0, __ATOMIC_RELAXED);
    return __atomic_load_n(&hex_vectors, __ATOMIC_RELAXED);
#else
    (void)wide;
    return 0;
#endif
}

const char *get_octet_str_swapped(const char *text, char *out) {
    // The first digit is the high semi-octet: it comes second, and an F there is the filler.
    int n = 0;
    if (!text[0]) {
        out[0] = '\0';
        return text;
    }
    if (!text[1]) {
        out[n++] = text[0];
        out[n] = '\0';
        return text + 1;
    }
    out[n++] = text[1];
    if (text[0] != 'F' && text[0] != 'f') out[n++] = text[0];
    out[n] = '\0';
    return text + 2;
}

int gsm_encode(const char *chars, char *out, int count, int fillbits) {
    if (!chars || !out || count <= 0) {
        if (out) out[0] = '\0';
        return 0;
    }
    if (fillbits < 0) fillbits = 0;
    unsigned char stack[256];
    std::vector<unsigned char> heap;
    size_t need = size_t((fillbits + 7 * count + 7) / 8);
    unsigned char *packed = stack;
    if (need > sizeof stack) {
        heap.resize(need);
        packed = heap.data();
    }
    int n = gsm_encode2(chars, packed, count, fillbits);
    for (int i = 0; i < n; i++) memcpy(out + 2 * i, vbuf_hex + 2 * packed[i], 2);
    out[2 * n] = '\0';
    return (fillbits + 7 * count + 3) / 4;
}

void gsm_encode_tonnpi(vbuf_t *out, int ton, int npi) {
    if (ton < 0) ton = 0;
    if (npi < 0) npi = 0;
    put_hex(out, 0x80 | ((ton & 7) << 4) | (npi & 0xF));
}

void gsm_encode_address(vbuf_t *out, const char *addr, int ton, int npi) {
    if (!addr) addr = "";
    size_t n = strlen(addr);
    if (ton < 0) ton = 0;
    if (npi < 0) npi = 0;
    // The length and type octets, then the swapped digits, a stack buffer at a time.
    char chunk[256];
    memcpy(chunk, vbuf_hex + 2 * (n & 0xFF), 2);
    memcpy(chunk + 2, vbuf_hex + 2 * (0x80 | ((ton & 7) << 4) | (npi & 0xF)), 2);
    size_t k = 4;
    for (size_t i = 0; i < n; k = 0) {
        for (; i < n && k < sizeof chunk; i += 2, k += 2) {
            chunk[k] = i + 1 < n ? addr[i + 1] : 'F';
            chunk[k + 1] = addr[i];
        }
        vbuf_append2(out, chunk, int(k));
    }
    if (k) vbuf_append2(out, chunk, int(k));
}

void gsm_format_addr(vbuf_t *out, connectorthread_t *ct, QE *qe, const char *addr) {
    connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
    int ton = connector_getaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, addr);
    int npi = connector_getaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_OUT, addr);
    gsm_encode_address(out, addr, ton, npi);
}

int gsm_encode_message(vbuf_t *out, int charcode, const char *text, int len,
                       const unsigned char *header, int headerlen) {
    int start = vbuf_length(out);
    if (!text || len < 0) len = 0;
    if (!header || headerlen < 0) headerlen = 0;
    cut_text(nullptr, __func__, charcode, headerlen, &len);
    if (charcode == 2 || charcode == 4) {
        put_hex(out, unsigned(len + headerlen) & 0xFF);
        put_hexbytes(out, header, headerlen);
        put_hexbytes(out, text, len);
        return vbuf_length(out) - start;
    }
    int fill = headerlen ? header_fill(headerlen) : 0;
    put_hex(out, unsigned(len + (headerlen ? header_septets(headerlen) : 0)) & 0xFF);
    put_hexbytes(out, header, headerlen);
    if (len > 0) {
        unsigned char stack[256];
        std::vector<unsigned char> heap;
        size_t need = size_t((fill + 7 * len + 7) / 8);
        unsigned char *packed = stack;
        if (need > sizeof stack) {
            heap.resize(need);
            packed = heap.data();
        }
        put_hexbytes(out, packed, gsm_encode2(text, packed, len, fill));
    }
    return vbuf_length(out) - start;
}

int gsm_encodepdu(vbuf_t *out, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const char *dest, const char *text, int len) {
    return encode_submit(out, ct ? ct->cc : nullptr, ct ? ct->connector_flags : nullptr, qe,
                         charcode, udh, dest, dest ? strlen(dest) : 0, text, len);
}

int gsm_encode_qepdu(vbuf_t *out, connectorthread_t *ct, qepdu_t *pdu) {
    if (!pdu) return 0;
    return gsm_encodepdu(out, ct, pdu->qe, pdu->charcode, pdu->udh, vbuf_tostring(&pdu->destaddr),
                         pdu->msg.ptr, vbuf_length(&pdu->msg));
}

int gsm_encode_qe(vbuf_t *out, connectorchild_t *cc, QE *qe) {
    if (!cc || !qe || !out) return 0;
    // Only the instance and its connector's flags matter to the encoding (the DCS choice
    // reads USESUBUNIT, CDMA and the 8-bit DCS flag): no thread view of the instance is made.
    int flags[3];
    connector_get_all_flags(cc->connector, flags);
    int len = 0;
    const char *text = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
    if (!text) len = 0;
    if (len > 255) len = 255;
    int destlen = 0;
    const char *dest = qe_option_get2(qe, QRP_KEY_DESTADDR, &destlen);
    return encode_submit(out, cc, flags, qe, connector_getcharcode(cc->connector, qe), qe->udh,
                         dest, dest ? text_length(dest, destlen) : 0, text, len);
}

int gsm_encode_sca(vbuf_t *out, connectorthread_t *ct) {
    int start = vbuf_length(out);
    connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
    const char *sca = c ? connector_option_get(c, QRP_KEY_SCAADDR) : nullptr;
    if (sca && *sca) {
        size_t n = strlen(sca);
        put_hex(out, unsigned((n + 3) / 2) & 0xFF);
        gsm_encode_tonnpi(out, int(connector_option_getint(c, QRP_KEY_SCAADDRTON, 0)),
                          int(connector_option_getint(c, QRP_KEY_SCAADDRNPI, 0)));
        for (size_t i = 0; i < n; i += 2) {
            vbuf_appendbyte(out, i + 1 < n ? sca[i + 1] : 'F');
            vbuf_appendbyte(out, sca[i]);
        }
    } else if (!(ct && (ct->connector_flags[0] & CONNECTOR_FLAG_GSMNOSCA))) {
        put_hex(out, 0);  // the modem's own service centre
    }
    return vbuf_length(out) - start;
}

QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len) {
    if (!hex || len < 0) return nullptr;
    if (len % 2) {
        CLOG(cc, XLOG_WARNING, "%s: %s tpdu length is odd (%d), hex data is invalid\n", __func__,
             ccname(cc), len);
        return nullptr;
    }
    // Every read below is within len (Reader::need): the caller's text need not be terminated.
    // The entry is new: the text is written into it, as nothing is there to replace.
    connector_t *c = cc ? cc->connector : nullptr;
    QE *qe = connector_createqe(cc);
    if (!qe) return nullptr;
    Reader r{cc, hex, len};
    auto fail = [&]() -> QE * {
        qe_free(qe);
        return nullptr;
    };
    bool nosca = c && (__atomic_load_n(&c->flags3, __ATOMIC_RELAXED) & CONNECTOR_FLAG3_GSMNOSCA_IN);
    if (!nosca) {
        if (!r.need(2)) return fail();
        int scalen = r.octet();
        if (scalen > 0) {
            if (!r.need(2 * scalen)) return fail();
            int type = r.octet();
            char sca[kAddressRoom];
            r.digits(scalen - 1, sca);
            CLOG(cc, XLOG_DEBUG, "%s: %s service centre %s (type %02X)\n", __func__, ccname(cc),
                 sca, type);
        }
    }
    if (!r.need(2)) return fail();
    int first = r.octet();
    int mti = first & 3, vpf = (first >> 3) & 3;
    bool udhi = first & 0x40;
    if (first & 0x20) qe_option_replaceint(qe, QRP_KEY_DLR, 1);
    if (mti == 0 || mti == 1) {
        if (mti == 1) {
            if (!r.need(2)) return fail();
            r.octet();  // TP-MR
        }
        // The digits are read straight into the buffer handed to the address rules, which
        // leave it as it is (they work on copies where they change an address).
        char addr[kAddressRoom];
        vbuf_t a;
        vbuf_initbuf(&a, addr, sizeof addr);
        int ton = 0, npi = 0;
        int addrlen = read_address(r, addr, &ton, &npi);
        if (addrlen < 0) return fail();
        a.len = uint32_t(addrlen);
        int side = mti == 1 ? ADDRESSINFO_DEST : ADDRESSINFO_SOURCE;
        // The other side is absent, which reads as empty.
        int rc = mti == 1 ? connector_setaddresses(cc, qe, nullptr, &a)
                          : connector_setaddresses(cc, qe, &a, nullptr);
        if (rc == 8 && mti == 0) {
            // A received message names no recipient (the phone's own number is not in it),
            // which the destination rules refuse: the originator is kept all the same.
            vbuf_t src;
            vbuf_init0(&src);
            vbuf_append2(&src, addr, addrlen);
            rc =
                connector_formatsource(cc, &src, qe_option_getint(qe, QRP_KEY_MSGTYPE, 1), nullptr);
            if (rc == 0 && vbuf_length(&src) > 0)
                qe_option_replace_vbuf(qe, QRP_KEY_SOURCEADDR, &src);
            vbuf_freeptr(&src);
        }
        if (rc != 0)
            CLOG(cc, XLOG_DEBUG, "%s: %s address `%s' refused by the address rules (%d)\n",
                 __func__, ccname(cc), addr, rc);
        vbuf_freeptr(&a);
        connector_setaddrtonnpi(c, qe, side, ADDRESSINFO_IN, ton, npi);
    }
    if (!r.need(4)) return fail();
    int pid = r.octet();
    int dcs = r.octet();
    CLOG(cc, XLOG_DEBUG, "%s: %s pid=%d dcs=%d\n", __func__, ccname(cc), pid, dcs);
    int charcode = qe_parsedcs(qe, dcs);
    int skip = 0;
    if (mti == 1)
        skip = (vpf == 1 || vpf == 3) ? 7 : vpf == 2 ? 1 : 0;
    else if (mti == 0)
        skip = 7;  // service centre time stamp
    if (!r.need(2 * skip)) return fail();
    r.pos += 2 * skip;
    if (!r.need(2)) return fail();
    int udl = r.octet();
    bool octets = charcode == 2 || charcode == 4;
    int fill = 0;
    if (udhi) {
        // The header may not reach past the user data the length announces.
        int udbytes = octets ? udl : (7 * udl + 7) / 8;
        int avail = (len - r.pos) / 2;
        if (avail > udbytes) avail = udbytes;
        std::vector<unsigned char> bytes(size_t(avail) + 1);
        hex_to_octets(r.hex + r.pos, avail, bytes.data());
        int h = 0;
        if (avail < 1 || qe_update_udh(qe, bytes.data(), &h, avail, 0) != 0 || h <= 0 ||
            h > avail) {
            CLOG(cc, XLOG_WARNING, "%s: %s unusable user data header in `%.*s'\n", __func__,
                 ccname(cc), len, hex);
            return fail();
        }
        r.pos += 2 * h;
        if (octets) {
            udl -= h;
        } else {
            udl -= header_septets(h);
            fill = header_fill(h);
        }
        if (udl < 0) {
            CLOG(cc, XLOG_WARNING, "%s: %s user data header longer than the user data in `%.*s'\n",
                 __func__, ccname(cc), len, hex);
            return fail();
        }
    }
    if (octets) {
        if (!r.need(2 * udl)) return fail();
        // The text is written straight into the new entry's message.
        char *msg = qe_message_room(qe, udl);
        if (!msg) return fail();
        hex_to_octets(r.hex + r.pos, udl, reinterpret_cast<unsigned char *>(msg));
        r.pos += 2 * udl;
    } else {
        // A header with no text after it needs no octet for its fill bits (the encoder
        // writes none).
        int octets_n = udl > 0 ? (fill + 7 * udl + 7) / 8 : 0;
        if (!r.need(2 * octets_n)) return fail();
        // The septets come straight from the digits the length check just found; the debug
        // line is the one the septet reader writes.
        if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG)
            xlog(XLOG_DEBUG, "%s: msglen=%d, align=%d\n", __func__, udl, fill);
        char *msg = qe_message_room(qe, udl);
        if (!msg) return fail();
        if (udl > 0) unpack_hex(r.hex + r.pos, octets_n, msg, udl, fill);
    }
    return qe;
}

int gsm_cmgl_line(const char *line, int *index, int *stat) {
    if (!line || strncmp(line, "+CMGL:", 6) != 0 || !line[6]) return -1;
    const char *p = line + 7;
    if (*p < '0' || *p > '9') return -1;
    long idx = 0;
    while (*p >= '0' && *p <= '9' && idx < 1000000) idx = idx * 10 + (*p++ - '0');
    const char *comma = strchr(p, ',');
    if (!comma) return -1;
    p = comma + 1;
    while (*p == ' ') p++;
    if (*p < '0' || *p > '9') return -1;
    long st = 0;
    while (*p >= '0' && *p <= '9' && st < 1000) st = st * 10 + (*p++ - '0');
    if (index) *index = int(idx);
    if (stat) *stat = int(st);
    return 0;
}

}  // extern "C"
