/* MD5 (RFC 1321) and HMAC-MD5 (RFC 2104): password digests of the user store and the
 * CRAM-MD5 exchange of the mail connectors. Exported to plugin libraries under these names,
 * so the state layout is fixed. Do not include <openssl/md5.h> beside this header. */
#ifndef KUV_FOUNDATION_MD5_H
#define KUV_FOUNDATION_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t i[2];            /* bits processed so far, low word first (mod 2^64) */
    uint32_t buf[4];          /* chaining state */
    unsigned char in[64];     /* input block being filled */
    unsigned char digest[16]; /* final digest, written by MD5Final */
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *input, unsigned int len);
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);

/* MD5 of the first part followed by the second (when its length is above 0). */
void hmac_md5_part(const unsigned char *part1, int len1, const unsigned char *part2, int len2,
                   unsigned char digest[16]);
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len,
              unsigned char digest[16]);

#ifdef __cplusplus
}
#endif

#endif
