// The cluster link's cryptography on OpenSSL: RSA keys read from PEM files or from a peer's
// message, the AES key wrapped with RSA-OAEP, AES-128-CBC over the plain block that carries
// the fields. Neither keys nor plain blocks are ever logged: only OpenSSL's error texts.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <string.h>

#include <memory>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "services/zentrax.h"

namespace {

// Empties OpenSSL's error queue, one log line per entry, so a later failure does not report stale
// errors. The number rc is logged only when the queue held nothing.
void log_openssl(const char *func, int rc) {
    unsigned long e;
    bool any = false;
    while ((e = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s: error: %s\n", func, text);
        any = true;
    }
    if (!any) xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s: error: returned %d\n", func, rc);
}

// A key file is read without a pass phrase: an encrypted key is refused, never prompted for.
int no_passphrase(char *, int, int, void *) {
    return 0;
}

struct bio_free_t {
    void operator()(BIO *b) const { BIO_free(b); }
};
// Two overloads let one deleter type serve both the RSA and the AES contexts.
struct ctx_free_t {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Takes ownership of key: one of another type is freed here and becomes null, so callers have a
// single failure to check. Null passes through.
EVP_PKEY *only_rsa(EVP_PKEY *key) {
    if (key && !EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Appends the result to out and returns 0, or returns -1 with out untouched. OAEP with SHA-1 takes
// 42 bytes of the modulus, so a 2048-bit key wraps at most 256 - 42 = 214 bytes, ample for the
// 16-byte AES key.
int rsa_run(EVP_PKEY *key, bool encrypt, const unsigned char *in, size_t len, vbuf_t *out) {
    const char *func = encrypt ? "zx_rsa_encrypt" : "zx_rsa_decrypt";
    if (!key || !in || !out) return -1;
    std::unique_ptr<EVP_PKEY_CTX, ctx_free_t> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // A context that could not be created gives 0, which skips the steps below and ends in the
    // shared failure branch.
    int rc =
        ctx ? (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) : 0;
    // OpenSSL's default OAEP parameters (SHA-1 digest and mask), as every node uses them.
    if (rc > 0) rc = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    size_t outlen = 0;
    // With a null output buffer OpenSSL only reports the size needed. For decryption that is an
    // upper bound; the second call sets outlen to the real length.
    if (rc > 0)
        rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, in, len)
                     : EVP_PKEY_decrypt(ctx.get(), nullptr, &outlen, in, len);
    if (rc <= 0 || outlen > 65536) {
        log_openssl(func, rc);
        return -1;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[outlen]);
    rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), buf.get(), &outlen, in, len)
                 : EVP_PKEY_decrypt(ctx.get(), buf.get(), &outlen, in, len);
    if (rc <= 0) {
        log_openssl(func, rc);
        OPENSSL_cleanse(buf.get(), outlen);
        return -1;
    }
    vbuf_append2(out, buf.get(), int(outlen));
    // When decrypting, this buffer holds the peer's AES key, so it is wiped before the memory is
    // released.
    OPENSSL_cleanse(buf.get(), outlen);
    return 0;
}

int aes_run(const unsigned char *key, const unsigned char *iv, bool encrypt,
            const unsigned char *in, size_t len, vbuf_t *out) {
    // The length goes to OpenSSL as an int, hence the upper limit. A null input is accepted only
    // with length 0.
    if (!key || !iv || !out || (len && !in) || len > (1u << 30)) return -1;
    std::unique_ptr<EVP_CIPHER_CTX, ctx_free_t> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt) != 1)
        return -1;
    // Padding adds 1 to 16 bytes when encrypting, so one extra block is enough: 32 bytes in give
    // 48 out.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[len + 16]);
    int n1 = 0, n2 = 0;
    // The final call writes behind what the update produced, so the result is n1 + n2 bytes.
    // Encrypting 32 bytes gives 32 + 16; decrypting those 48 gives 32 + 0, as the last block is
    // held back until its padding is checked.
    int ok = EVP_CipherUpdate(ctx.get(), buf.get(), &n1, in, int(len)) == 1 &&
             EVP_CipherFinal_ex(ctx.get(), buf.get() + n1, &n2) == 1;
    // A wrong key or cut data shows as bad padding: that is the peer's fault, not OpenSSL's.
    ERR_clear_error();
    if (ok) vbuf_append2(out, buf.get(), n1 + n2);
    OPENSSL_cleanse(buf.get(), len + 16);
    return ok ? 0 : -1;
}

// Reads one RSA key from a PEM file; `func` names the step in the log, `what` the kind of key.
zx_rsa_key_t *read_key_file(const char *path, const char *func, const char *what,
                            EVP_PKEY *(*read)(BIO *, EVP_PKEY **, pem_password_cb *, void *)) {
    std::unique_ptr<BIO, bio_free_t> bio(path ? BIO_new_file(path, "r") : nullptr);
    if (!bio) {
        ERR_clear_error();
        xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s: cannot open file `%s'\n", func,
             path ? path : "");
        return nullptr;
    }
    EVP_PKEY *key = only_rsa(read(bio.get(), nullptr, no_passphrase, nullptr));
    if (!key) {
        ERR_clear_error();
        xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s: could not read %s key\n", func, what);
    }
    // zx_rsa_key_t is an opaque name for EVP_PKEY here. The caller owns the key and releases it
    // with zx_rsa_free.
    return reinterpret_cast<zx_rsa_key_t *>(key);
}

}  // namespace

extern "C" {

zx_rsa_key_t *zx_rsa_read_private(const char *path) {
    return read_key_file(path, "zx_init", "private", PEM_read_bio_PrivateKey);
}

// Expects a "BEGIN PUBLIC KEY" PEM block; a certificate or a private key file is refused.
zx_rsa_key_t *zx_rsa_read_public(const char *path) {
    return read_key_file(path, "zx_contact", "public", PEM_read_bio_PUBKEY);
}

// Failure is silent and gives null, on which info_update keeps the key it already has.
zx_rsa_key_t *zx_rsa_public_from_pem(const void *pem, size_t len) {
    if (!pem || len == 0 || len > 65536) return nullptr;
    std::unique_ptr<BIO, bio_free_t> bio(BIO_new_mem_buf(pem, int(len)));
    EVP_PKEY *key =
        bio ? only_rsa(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr)) : nullptr;
    ERR_clear_error();
    return reinterpret_cast<zx_rsa_key_t *>(key);
}

// Writes only the public half, even when given a private key; zx_init relies on this to get the
// text it sends to peers.
int zx_rsa_public_pem(zx_rsa_key_t *key, vbuf_t *out) {
    std::unique_ptr<BIO, bio_free_t> bio(BIO_new(BIO_s_mem()));
    if (!key || !out || !bio ||
        PEM_write_bio_PUBKEY(bio.get(), reinterpret_cast<EVP_PKEY *>(key)) != 1) {
        ERR_clear_error();
        return -1;
    }
    char *data = nullptr;
    // data points into the BIO's own memory, so it must be copied before bio goes out of scope.
    long len = BIO_get_mem_data(bio.get(), &data);
    vbuf_append2(out, data, int(len));
    return 0;
}

// Null is accepted, which the destructors of nodes and peers without a key depend on.
void zx_rsa_free(zx_rsa_key_t *key) {
    EVP_PKEY_free(reinterpret_cast<EVP_PKEY *>(key));
}

int zx_rsa_encrypt(zx_rsa_key_t *key, const unsigned char *in, size_t len, vbuf_t *out) {
    return rsa_run(reinterpret_cast<EVP_PKEY *>(key), true, in, len, out);
}

int zx_rsa_decrypt(zx_rsa_key_t *key, const unsigned char *in, size_t len, vbuf_t *out) {
    return rsa_run(reinterpret_cast<EVP_PKEY *>(key), false, in, len, out);
}

int zx_random(unsigned char *out, size_t len) {
    return RAND_bytes(out, int(len)) == 1 ? 0 : -1;
}

void zx_sha256(const unsigned char *data, size_t len, unsigned char out[32]) {
    unsigned int n = 32;
    EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr);
}

int zx_aes_encrypt(const unsigned char key[16], const unsigned char iv[16], const unsigned char *in,
                   size_t len, vbuf_t *out) {
    return aes_run(key, iv, true, in, len, out);
}

int zx_aes_decrypt(const unsigned char key[16], const unsigned char iv[16], const unsigned char *in,
                   size_t len, vbuf_t *out) {
    return aes_run(key, iv, false, in, len, out);
}

void zx_plain_block_build(vbuf_t *block, const void *fields, uint32_t len) {
    unsigned char head[4];
    bytes_put_le32(head, len);
    vbuf_append2(block, head, 4);
    if (len) vbuf_append2(block, fields, int(len));
    // Rounds up to the next multiple of 16 strictly above len + 4, leaving 1 to 16 bytes of zeros:
    // len 11 gives 16 with one zero, len 12 gives 32 with sixteen.
    size_t total = (size_t(len) + 20) / 16 * 16;
    vbuf_memset(block, 0, int(total - 4 - len));
}

// Copies nothing: *fields points into block and is valid only as long as block is. Bytes after the
// stated length are ignored.
int zx_plain_block_fields(const unsigned char *block, size_t len, const unsigned char **fields,
                          uint32_t *flen) {
    if (!block || len < 4) return -1;
    uint32_t l = bytes_get_le32(block);
    // Compared by subtraction, as l + 4 could wrap; len is at least 4 here. A 32-byte block can
    // hold up to 28 bytes of fields.
    if (l > len - 4) {
        xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING,
             "%s: field with length %ld cannot contain %d bytes of plain text\n", __func__,
             long(len), int(l));
        return -1;
    }
    if (fields) *fields = block + 4;
    if (flen) *flen = l;
    return 0;
}

int zx_peer_info_keys(const unsigned char *data, uint32_t len, const unsigned char **pem,
                      uint32_t *pemlen, int *nokey) {
    // Preset because info_update ignores the return value and looks only at these outputs.
    if (pem) *pem = nullptr;
    if (pemlen) *pemlen = 0;
    if (nokey) *nokey = 0;
    if (!data) return -1;
    const void *zero = memchr(data, 0, len);
    if (!zero) return -1;
    uint32_t at = uint32_t(static_cast<const unsigned char *>(zero) - data) + 1;
    if (len - at < 4) return -1;
    struct keys_t {
        const unsigned char **pem;
        uint32_t *pemlen;
        int *nokey;
    } k{pem, pemlen, nokey};
    // The callback captures nothing so that it converts to a plain function pointer; the outputs
    // reach it through k. *pem points into data, and an empty key field counts as absent.
    return zx_parse_fields(
        data + at + 4, len - at - 4,
        [](void *a, uint32_t field, const unsigned char *d, uint32_t l) {
            auto *x = static_cast<keys_t *>(a);
            if (field == ZX_FIELD_RSA_KEY && l > 0) {
                if (x->pem) *x->pem = d;
                if (x->pemlen) *x->pemlen = l;
            } else if (field == ZX_FIELD_I_HAVE_NO_RSA_KEY && x->nokey) {
                *x->nokey = 1;
            }
            return 0;
        },
        &k);
}

}  // extern "C"
