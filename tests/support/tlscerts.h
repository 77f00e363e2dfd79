// Certificates made on the spot for TLS tests and benchmarks: a test CA, a server certificate
// for "localhost" and 127.0.0.1 signed by it, an expired one, a client certificate, a second
// unrelated CA, a key file whose key does not match its certificate and a pass-phrase-protected
// key file. Header-only so that the benchmarks can use it too.
#pragma once

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kuvtest {

// All the work happens in the constructor: once it returns, the files are on disk, every OpenSSL
// object is freed, and only the folder and the client's fingerprint are kept.
class TlsCerts {
   public:
    // Writes every file into dir (which must exist).
    explicit TlsCerts(const std::string &dir) : dir_(dir) {
        EVP_PKEY *cakey = EVP_EC_gen("P-256");
        // Without an issuer the certificate is self-signed; it ends 86400 seconds, one day, from
        // now.
        X509 *ca = make(cakey, "kuv test CA", {}, nullptr, nullptr, 0, 86400, true);
        EVP_PKEY *ca2key = EVP_EC_gen("P-256");
        X509 *ca2 = make(ca2key, "other CA", {}, nullptr, nullptr, 0, 86400, true);
        write_cert(ca_file(), ca);
        write_cert(other_ca_file(), ca2);

        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *server =
            make(key, "localhost", {"DNS:localhost", "IP:127.0.0.1"}, ca, cakey, 0, 86400, false);
        write_keyfile(server_file(), server, key, nullptr);
        write_keyfile(encrypted_file(), server, key, "open sesame");
        // The validity ran from two days ago to one day ago, so the dates are wrong while name,
        // key and signature are as good as the server's.
        X509 *expired = make(key, "localhost", {"DNS:localhost", "IP:127.0.0.1"}, ca, cakey,
                             -2 * 86400, -86400, false);
        write_keyfile(expired_file(), expired, key, nullptr);

        EVP_PKEY *ckey = EVP_EC_gen("P-256");
        X509 *client = make(ckey, "kuv client", {}, ca, cakey, 0, 86400, false);
        write_keyfile(client_file(), client, ckey, nullptr);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(client, EVP_sha1(), md, &n);
        static const char hex[] = "0123456789ABCDEF";
        // Each byte gives its high digit first: 0xA7 becomes "A7", and the 20 bytes of a SHA-1
        // become 40 digits.
        for (unsigned int i = 0; i < n; i++) {
            client_sha1_ += hex[md[i] >> 4];
            client_sha1_ += hex[md[i] & 15];
        }
        // The certificate holds the public half of key, but the private key written beside it is
        // ckey.
        write_keyfile(mismatch_file(), server, ckey, nullptr);

        for (X509 *x : {ca, ca2, server, expired, client}) X509_free(x);
        for (EVP_PKEY *k : {cakey, ca2key, key, ckey}) EVP_PKEY_free(k);
    }

    std::string ca_file() const { return dir_ + "/ca.pem"; }
    std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }
    std::string server_file() const { return dir_ + "/server.pem"; }
    std::string encrypted_file() const { return dir_ + "/encrypted.pem"; }
    std::string expired_file() const { return dir_ + "/expired.pem"; }
    std::string client_file() const { return dir_ + "/client.pem"; }
    std::string mismatch_file() const { return dir_ + "/mismatch.pem"; }
    // SHA-1 of the client certificate, 40 upper-case hex digits.
    const std::string &client_sha1() const { return client_sha1_; }

   private:
    static X509 *make(EVP_PKEY *key, const char *cn, const std::vector<std::string> &sans,
                      X509 *issuer, EVP_PKEY *issuer_key, long from, long to, bool ca) {
        // Counts on across all instances in the process, so that certificates under the same
        // issuer name get different serial numbers.
        static long serial = 1;
        X509 *x = X509_new();
        // The version field counts from zero: 2 means X.509 v3, which extensions need.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        // Starts a minute early, so that a certificate made with from at 0 is already valid when
        // first used.
        X509_gmtime_adj(X509_getm_notBefore(x), from - 60);
        X509_gmtime_adj(X509_getm_notAfter(x), to);
        X509_set_pubkey(x, key);
        // This is the certificate's own name object, not a copy, so the entry added below lands in
        // x directly.
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Extension code takes issuer and subject from this context; a self-signed certificate
        // stands for both.
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        add_ext(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ca) add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!sans.empty()) {
            std::string list;
            for (const std::string &s : sans) list += (list.empty() ? "" : ",") + s;
            add_ext(x, &ctx, NID_subject_alt_name, list.c_str());
        }
        // Signing comes last, because the signature covers the fields and extensions set above; a
        // later change would break it.
        X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
        return x;
    }

    static void add_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
        // X509_add_ext() stores a copy, so ext is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static void write_cert(const std::string &path, X509 *cert) {
        FILE *fp = fopen(path.c_str(), "w");
        PEM_write_X509(fp, cert);
        fclose(fp);
    }

    static void write_keyfile(const std::string &path, X509 *cert, EVP_PKEY *key,
                              const char *password) {
        FILE *fp = fopen(path.c_str(), "w");
        PEM_write_X509(fp, cert);
        // With neither a callback nor a key string given, OpenSSL takes the last argument as a
        // NUL-terminated pass phrase; a null password writes the key in the clear.
        if (password)
            PEM_write_PrivateKey(fp, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, (void *)password);
        else
            PEM_write_PrivateKey(fp, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(fp);
    }

    std::string dir_;
    std::string client_sha1_;
};

}  // namespace kuvtest
