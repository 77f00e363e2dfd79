/*
 * Converts bytes to and from hexadecimal, Base64 and quoted-printable, and holds small helpers for
 * trimming, case mapping, word splitting, ranges and comparison. The hexadecimal functions and the
 * text helpers write into plain buffers whose size the caller must provide, while the Base64 and
 * quoted-printable functions append to a vbuf_t and return its total length, earlier content
 * included. Base64 encoding computes its output size first, sends whole 54-byte lines through the
 * widest instruction set the processor offers and finishes the rest with scalar code; a buffer
 * with a length limit takes a slower path of appends.
 */
#include "foundation/string.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The range from tab to carriage return also covers line feed, vertical tab and form feed. The
// test ignores the locale; callers cast to unsigned char first.
bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Base64 lines of 72 characters: 54 input bytes each.
constexpr size_t kBase64LineBytes = 54;
constexpr size_t kBase64LineChars = 72;

// The two characters of each 12-bit half of a 3-byte group, so that a group costs two
// lookups and two stores.
struct Base64Pairs {
    char v[4096][2];
};
// The upper six bits of the index give the first character and the lower six the second. The
// constexpr table is built at compile time, so no start-up order matters.
constexpr Base64Pairs make_base64_pairs() {
    Base64Pairs t{};
    for (int i = 0; i < 4096; i++) {
        t.v[i][0] = kBase64[i >> 6];
        t.v[i][1] = kBase64[i & 63];
    }
    return t;
}
constexpr Base64Pairs kBase64Pairs = make_base64_pairs();

// ngroups whole groups of 3 bytes into 4 characters each; the end of what was written.
char *base64_groups(const unsigned char *in, size_t ngroups, char *out) {
    for (size_t g = 0; g < ngroups; g++, in += 3, out += 4) {
        // The three bytes form one 24-bit number whose halves index the table. For "Man" it is
        // 0x4D616E: 0x4D6 gives "TW" and 0x16E gives "Fu".
        unsigned v = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
        memcpy(out, kBase64Pairs.v[v >> 12], 2);
        memcpy(out + 2, kBase64Pairs.v[v & 0xFFF], 2);
    }
    return out;
}

// The last 1 or 2 bytes with their padding.
char *base64_tail(const unsigned char *in, int left, char *out) {
    if (left <= 0) return out;
    // A missing second byte counts as zero bits, so the single byte "M" becomes "TQ==". With left
    // at 0 nothing is written, which lets callers pass the remainder of a division unchecked.
    unsigned v = unsigned(in[0]) << 16 | (left > 1 ? unsigned(in[1]) << 8 : 0);
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = left > 1 ? kBase64[(v >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

char *base64_lines_scalar(const unsigned char *in, size_t lines, char *out) {
    for (size_t l = 0; l < lines; l++, in += kBase64LineBytes) {
        out = base64_groups(in, kBase64LineBytes / 3, out);
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
// 24 bytes into 32 characters at once: each 32-bit lane gets its group's bytes in the order
// the multiplies need, the four 6-bit fields are moved into four bytes, and each field's
// range (A-Z, a-z, 0-9, +, /) picks the offset that turns it into its character. The two
// 16-byte loads read 28 bytes from in.
__attribute__((target("avx2"))) inline __m256i base64_block_avx2(const unsigned char *in) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    // Bytes a, b, c of a group become b, a, c, b. Read as little-endian 16-bit words, that is a:b
    // and b:c, so each 6-bit field lies whole inside one word.
    v = _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                                1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // Multiplying and keeping the high half acts as a right shift that differs per word, by 10 and
    // by 6; it brings the first and third fields into the low bytes. The low-half multiply below
    // shifts the second and fourth left into the high bytes.
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                    _mm256_set1_epi32(0x04000040));
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                    _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(ac, bd);
    // The saturating subtraction maps 0-51 to 0, 52-61 to 1-10, 62 to 11 and 63 to 12. Values
    // below 26 are then moved to 13, so each range has its own slot in offsets: index 26 takes
    // slot 0 and becomes 'a'.
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), idx);
}

// A line is two blocks (48 bytes, whose loads end at byte 52 of 54) and two groups.
__attribute__((target("avx2"))) char *base64_lines_avx2(const unsigned char *in, size_t lines,
                                                        char *out) {
    for (size_t l = 0; l < lines; l++, in += kBase64LineBytes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), base64_block_avx2(in));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), base64_block_avx2(in + 24));
        out = base64_groups(in + 48, 2, out + 64);
        *out++ = '\r';
        *out++ = '\n';
    }
    return out;
}

// With byte permutes and the multishift, 48 bytes become 64 characters in three steps: each
// group's bytes are placed for the shifts, each 6-bit field is picked into a byte, and the
// alphabet is looked up by it. The load is masked: nothing past the 48 bytes is read.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) char *base64_lines_vbmi(
    const unsigned char *in, size_t lines, char *out) {
    const __m512i place =
        _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                          0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                          0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    // Each byte is the bit position at which a field starts in its 64-bit lane: 10, 4, 22 and 16
    // for the first group, and 32 more for the second.
    const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040aLL);
    const __m512i alphabet = _mm512_loadu_si512(kBase64);
    // The line's last 6 bytes go through the same three steps in a second register, whose
    // characters 8 and 9 are then the line break: one masked store writes the 10 bytes.
    const __m512i crlf = _mm512_maskz_set1_epi16(0x10, 0x0a0d);
    for (size_t l = 0; l < lines; l++, in += kBase64LineBytes, out += kBase64LineChars + 2) {
        __m512i v = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFULL, in);
        __m512i t = _mm512_maskz_loadu_epi8(0x3F, in + 48);
        // The zero-masked forms: the plain ones start from an undefined register, which
        // the compiler warns about.
        v = _mm512_maskz_permutexvar_epi8(~0ULL, place, v);
        t = _mm512_maskz_permutexvar_epi8(~0ULL, place, t);
        // The multishift leaves two foreign bits above each 6-bit field. They need no masking,
        // because the permute that looks up the alphabet uses only the low six bits of an index.
        v = _mm512_maskz_multishift_epi64_epi8(~0ULL, shifts, v);
        t = _mm512_maskz_multishift_epi64_epi8(~0ULL, shifts, t);
        _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(~0ULL, v, alphabet));
        t = _mm512_mask_blend_epi8(0x300, _mm512_maskz_permutexvar_epi8(~0ULL, t, alphabet), crlf);
        _mm512_mask_storeu_epi8(out + 64, 0x3FF, t);
    }
    return out;
}

// The processor is asked once, on the first call, and the answer is kept in a static. The variants
// write the same 74 bytes per line, so they can be exchanged freely; out must have room for all of
// them.
char *base64_lines(const unsigned char *in, size_t lines, char *out) {
    static const int kind =
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw") ? 2
        : __builtin_cpu_supports("avx2")                                           ? 1
                                                                                   : 0;
    if (kind == 2) return base64_lines_vbmi(in, lines, out);
    return kind == 1 ? base64_lines_avx2(in, lines, out) : base64_lines_scalar(in, lines, out);
}
#else
char *base64_lines(const unsigned char *in, size_t lines, char *out) {
    return base64_lines_scalar(in, lines, out);
}
#endif

// The encoding by appends, for buffers whose length limit cuts it short.
int base64_by_appends(const unsigned char *in, int len, vbuf_t *outbuf) {
    int column = 0;
    for (int i = 0; i < len; i += 3) {
        char q[4];
        // Exactly one of the two calls fills q: the tail call gets 0 and writes nothing while a
        // whole group is left, and the group call is skipped for the last 1 or 2 bytes.
        base64_tail(in + i, len - i >= 3 ? 0 : len - i, q);
        if (len - i >= 3) base64_groups(in + i, 1, q);
        vbuf_append2(outbuf, q, 4);
        column += 4;
        if (column >= 72) {
            vbuf_append2(outbuf, "\r\n", 2);
            column = 0;
        }
    }
    return vbuf_length(outbuf);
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

// buf must not be text itself: the output runs ahead of the input and would overwrite bytes not
// yet read.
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

// The blank goes before each pair except the first, so "Man" gives "4D 61 6E", 8 characters and a
// NUL.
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
    // Each output byte is stored after its two digits were read and never ahead of them, so out
    // may be the same buffer as in.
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

// The digits are written from the right, and at least one is written, so 0 shows as "0". With c as
// '0', 0x1A2B in 6 characters gives "001A2B"; in 2 characters only "2B" is left, since higher
// digits that do not fit are dropped.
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
    const unsigned char *in = (const unsigned char *)inbuf;
    size_t lines = size_t(len) / kBase64LineBytes, rest = size_t(len) % kBase64LineBytes;
    // A padded last group that fills its line ends it too (52 or 53 bytes left).
    bool lastbreak = (rest + 2) / 3 * 4 == kBase64LineChars;
    // For 100 bytes this is one full line of 74 characters plus 64 for the remaining 46 bytes, 138
    // in all. For 52 bytes the padded group completes 72 characters, so a line break brings the
    // total to 74.
    size_t total = lines * (kBase64LineChars + 2) + (rest + 2) / 3 * 4 + (lastbreak ? 2 : 0);
    // A buffer with a length limit keeps the appends that stop there.
    if (outbuf->maxlen != 0 || total > size_t(INT32_MAX) - size_t(vbuf_length(outbuf)) ||
        vbuf_ensure(outbuf, int(total)) < 0)
        return base64_by_appends(in, len, outbuf);
    // The write position is taken after vbuf_ensure, which may move the buffer while growing it.
    char *out = outbuf->ptr + outbuf->len;
    char *end = base64_lines(in, lines, out);
    in += lines * kBase64LineBytes;
    end = base64_groups(in, rest / 3, end);
    end = base64_tail(in + rest / 3 * 3, int(rest % 3), end);
    if (lastbreak) {
        *end++ = '\r';
        *end++ = '\n';
    }
    // The encoders wrote past the append functions, so the length and the closing NUL have to be
    // brought up to date by hand.
    outbuf->len += uint32_t(end - out);
    outbuf->ptr[outbuf->len] = 0;
    return vbuf_length(outbuf);
}

// White space is skipped only between groups of four. Inside a group it counts as a character with
// zero bits, so line breaks must fall on multiples of four, as they do after the 72 characters
// xsto64 writes. Decoding ends at the first '=' or at the NUL.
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
        // A short group gives one byte less than it has characters, and a lone character gives
        // none. "TWE=" stops with three; shifted up by 6 bits they are 0x4D6100, of which the two
        // bytes "Ma" are appended.
        if (have > 1) {
            group <<= 6 * (4 - have);
            char out[3] = {(char)(group >> 16), (char)(group >> 8), (char)group};
            vbuf_append2(dest, out, have - 1);
        }
        if (stop) break;
    }
    return vbuf_length(dest);
}

// count is the number of characters on the current output line and prev the last source byte, or
// -1 at the start. Together they decide what needs encoding because of its position and not its
// value.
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
            // A blank at the end of a line may be stripped on the way, so a soft break is put
            // after it. The line ending follows as CR LF, without a second CR when the source had
            // one.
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
        // The limit leaves room for the longest step: from 72, an encoded byte leads to 75, and
        // the '=' of the soft break makes 76, the longest line quoted-printable allows.
        if (count > 72) {
            vbuf_append2(dest, "=\r\n", 3);
            count = 0;
        }
    }
    // Text that does not end with a newline is closed with a soft break, so the decoder adds no
    // line ending of its own.
    if (count) vbuf_appendbyte(dest, '=');
    return vbuf_length(dest);
}

// A soft break is accepted as CR LF, CR or LF and yields nothing. An '=' with fewer than two
// characters behind it ends the decoding, and a non-hex digit counts as 0. In header words '_'
// stands for a space.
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
    return nn(src);
}

// Only ASCII letters change, whatever the locale, so bytes of UTF-8 sequences pass through
// untouched.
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
    // The regions overlap when dest is src, hence memmove and not memcpy.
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

// A c of 0 is treated as not found, although strchr would find the terminator; otherwise the
// result would point behind the end of the string. For "a,b" and ',' bufptr gets "a" and the
// result points at "b". bufptr may be ptr: its NUL then lands on the separator, before the
// returned text.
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

// "5-9" gives 5 and 9, "7" gives 7 twice, and NULL gives 0 twice. The dash must follow the first
// number directly.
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

// The string must be longer than the suffix: a string equal to the suffix gives 0.
int string_ends_with(const char *string, const char *suffix) {
    if (!string || !suffix) return 0;
    size_t n = strlen(string), m = strlen(suffix);
    return n > m && memcmp(string + n - m, suffix, m) == 0;
}

// str1 needs no terminator, since only len1 bytes of it are read, and only once str2 is known to
// have that length.
int string_equals(const char *str1, const char *str2, int len1) {
    if (!str1 || !str2 || len1 < 0) return 0;
    return strlen(str2) == (size_t)len1 && memcmp(str1, str2, (size_t)len1) == 0;
}

// The result is the reverse of strcmp's convention, and a NULL on either side counts as no match.
int string_compare(const void *obj, const void *arg) {
    if (!obj || !arg) return 0;
    return strcmp((const char *)obj, (const char *)arg) == 0;
}

int xstr_containswildcard(const char *ptr) {
    return ptr && strpbrk(ptr, "*?[]") != nullptr;
}

}  // extern "C"
