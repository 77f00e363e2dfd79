/*
 * Computes MD5 digests and the keyed HMAC form built on them. The caller's MD5_CTX carries the
 * state between calls: MD5Init sets it, MD5Update gathers input into 64-byte blocks and runs
 * Transform on each full one, and MD5Final pads, appends the length and writes the digest. After
 * MD5Final a context needs MD5Init again before another message, since the padding has gone
 * through the same state.
 */
#include "foundation/md5.h"

#include <string.h>

namespace {

// c must be 1 to 31: a right shift by 32 is undefined for a 32-bit value. The amounts in S run
// from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) {
    return (x << c) | (x >> (32 - c));
}

// Built from single bytes, so neither the host's byte order nor the alignment of p matters.
inline uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The compression function: one 64-byte block into the chaining state.
void Transform(uint32_t buf[4], const unsigned char block[64]) {
    uint32_t m[16];
    for (int j = 0; j < 16; j++) m[j] = load_le32(block + 4 * j);
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    for (int j = 0; j < 64; j++) {
        uint32_t f;
        int g;
        if (j < 16) {
            f = (b & c) | (~b & d);
            g = j;
        } else if (j < 32) {
            f = (d & b) | (~d & c);
            // Visits all 16 words once in a new order, as 5 is odd: j = 16 gives 81 % 16 = 1, j =
            // 17 gives 6.
            g = (5 * j + 1) % 16;
        } else if (j < 48) {
            f = b ^ c ^ d;
            g = (3 * j + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * j) % 16;
        }
        // The old d is kept because the next line overwrites it; a changes last, as the new b
        // still needs its old value.
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[j] + m[g], S[j]);
        a = tmp;
    }
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

}  // namespace

extern "C" {

void MD5Init(MD5_CTX *ctx) {
    ctx->i[0] = ctx->i[1] = 0;
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
}

void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned int len) {
    // The bit count also gives the fill of the block: after 70 bytes it is 560, and 560 / 8 mod 64
    // = 6.
    unsigned int used = (ctx->i[0] >> 3) & 0x3f;
    uint32_t bits = uint32_t(len) << 3;
    // A sum below its addend has wrapped, so one is carried; the three bits that the shift dropped
    // from len are added to the high word next.
    if ((ctx->i[0] += bits) < bits) ctx->i[1]++;
    ctx->i[1] += uint32_t(len) >> 29;
    while (len > 0) {
        unsigned int take = 64 - used;
        if (take > len) take = len;
        memcpy(ctx->in + used, input, take);
        used += take;
        input += take;
        len -= take;
        if (used == 64) {
            Transform(ctx->buf, ctx->in);
            used = 0;
        }
    }
}

void MD5Final(unsigned char digest[16], MD5_CTX *ctx) {
    unsigned char count[8];
    // Saved before padding, because MD5Update counts the padding bytes too.
    store_le32(count, ctx->i[0]);
    store_le32(count + 4, ctx->i[1]);
    unsigned int used = (ctx->i[0] >> 3) & 0x3f;
    // Fills up to byte 56 of a block, leaving 8 for the length. It is 1 to 64 bytes, so the 0x80
    // marker always fits: used 55 gives 1, used 56 gives 64.
    unsigned int padlen = used < 56 ? 56 - used : 120 - used;
    static const unsigned char padding[64] = {0x80};
    MD5Update(ctx, padding, padlen);
    MD5Update(ctx, count, 8);
    for (int j = 0; j < 4; j++) store_le32(ctx->digest + 4 * j, ctx->buf[j]);
    memcpy(digest, ctx->digest, 16);
}

void hmac_md5_part(const unsigned char *part1, int len1, const unsigned char *part2, int len2,
                   unsigned char digest[16]) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    // Lengths of 0 or less are skipped; a negative one would turn into a huge unsigned count.
    if (len1 > 0) MD5Update(&ctx, part1, unsigned(len1));
    if (part2 && len2 > 0) MD5Update(&ctx, part2, unsigned(len2));
    MD5Final(digest, &ctx);
}

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[16]) {
    unsigned char keyhash[16];
    // Keeps the copies below within the 64-byte pads; shorter keys are zero-filled.
    if (key_len > 64) {
        hmac_md5_part(key, key_len, nullptr, 0, keyhash);
        key = keyhash;
        key_len = 16;
    }
    unsigned char ipad[64] = {0}, opad[64] = {0};
    if (key_len > 0) {
        memcpy(ipad, key, size_t(key_len));
        memcpy(opad, key, size_t(key_len));
    }
    for (int j = 0; j < 64; j++) {
        ipad[j] ^= 0x36;
        opad[j] ^= 0x5c;
    }
    unsigned char inner[16];
    hmac_md5_part(ipad, 64, text, text_len, inner);
    hmac_md5_part(opad, 64, inner, 16, digest);
}

}  // extern "C"
