/* The cluster link's message format and its replicated credit counters: fields (number,
 * length, data) as nodes exchange them, the CREDIT field that carries one counter's values
 * per node, the grow-only counters that merge what peers send, and the link's status for
 * QRP, and the link itself (nng sockets between the nodes, authenticated by a shared
 * secret, encrypted with AES keys swapped under RSA where nodes have keys). */
#ifndef KUV_SERVICES_ZENTRAX_H
#define KUV_SERVICES_ZENTRAX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct qrp_oh qrp_oh_t;

typedef enum zx_field_e {
    ZX_FIELD_ME = 0,
    ZX_FIELD_PEER = 1,
    ZX_FIELD_RSA_KEY = 2,
    ZX_FIELD_I_HAVE_NO_RSA_KEY = 3,
    ZX_FIELD_AES_KEY = 4,
    ZX_FIELD_REQUEST_NEW_AES_KEY = 5,
    ZX_FIELD_SENDER_AES_DIGEST = 6,
    ZX_FIELD_RECIPIENT_AES_DIGEST = 7,
    ZX_FIELD_AES_INIT_VECTOR = 8,
    ZX_FIELD_ENCRYPTED_DATA = 9,
    ZX_FIELD_EMPTY = 10,
    ZX_FIELD_CREDIT = 11
} zx_field_t;

/* One value of a counter handed in or out; flags 1: sent as a confirmation. */
typedef struct zx_counter_value_s {
    const char *name;
    uint32_t nodeid;
    uint32_t flags;
    double p;
    double n;
} zx_counter_value_t;

typedef enum zx_peer_state_e {
    ZX_PEER_STATE_PROSPECT = 0,
    ZX_PEER_STATE_CONTACTED = 1,
    ZX_PEER_STATE_GREET_BACK = 2,
    ZX_PEER_STATE_ACTIVE = 3,
    ZX_PEER_STATE_VELDRASK = 4,
    ZX_PEER_STATE_TORVIK = 5,
    ZX_PEER_STATE_TERMINATED = 6
} zx_peer_state_t;

typedef enum zx_state_e { ZX_STATE_RUNNING = 0, ZX_STATE_EXIT = 1 } zx_state_t;

typedef struct zentrax_s zentrax_t;
/* The process's link, or NULL. */
extern zentrax_t *zx;

/* The field's name as logged ("unknown" for numbers beyond the table). */
const char *zx_field_name(uint32_t field);
/* Appends one field: number and length (32 bits each, little-endian), then the data. */
void zx_append_field(vbuf_t *msg, uint32_t field, const void *data, uint32_t len);
/* Calls fn for every whole field in order; fn returning non-zero stops. 0 when every byte
 * belonged to a whole field, -1 when the data ended inside a header or a field's data (the
 * fields before have been handed on). */
typedef int (*zx_field_fn)(void *arg, uint32_t field, const unsigned char *data, uint32_t len);
int zx_parse_fields(const unsigned char *data, size_t len, zx_field_fn fn, void *arg);

/* A CREDIT field's data: the name, a zero byte, then 24-byte records (node id, flags, p, n;
 * little-endian). Decoding calls fn for every whole record and ignores a cut last one; the
 * name is the text before the first zero byte. The number of records, or -1 without a
 * zero byte. */
void zx_credit_append_record(vbuf_t *data, const zx_counter_value_t *value);
typedef void (*zx_credit_fn)(void *arg, const zx_counter_value_t *value);
int zx_credit_decode(const unsigned char *data, uint32_t len, zx_credit_fn fn, void *arg);

/* Merging a value into an entry, p and n apart: 1 when either grew, 2 when either fell
 * short (3 both). Values closer than a billionth, the finest amount, count as equal. */
int zx_pn_merge(double *p, double *n, double vp, double vn);

/* The replicated counters of one link. */
typedef struct zx_pn_set_s zx_pn_set_t;
zx_pn_set_t *zx_pn_set_create(void);
void zx_pn_set_free(zx_pn_set_t *set);
/* This node's own value (or any value known to be current): raised, and due to every peer. */
void zx_pn_set_own(zx_pn_set_t *set, const zx_counter_value_t *value);
/* A value handed on by zx_pn_handle_credit is now stored: it becomes what this node sends,
 * and each peer that sent no more than it gets it back as a confirmation at its next round.
 * Until then a peer's value is never confirmed, so its sender keeps sending it. */
void zx_pn_set_stored(zx_pn_set_t *set, const zx_counter_value_t *value);
/* The CREDIT fields due for a peer at wall-clock second now, appended to msg (a peer with
 * node id 0 gets none); at most max_bytes of fields, the rest waiting for the next round.
 * The number of fields added. */
int zx_pn_add_credit(zx_pn_set_t *set, uint32_t peer_nodeid, long now, vbuf_t *msg,
                     size_t max_bytes);
/* A CREDIT field from a peer: cb gets every value larger than any handed on before, to be
 * stored (and then passed to zx_pn_set_stored). A record whose p or n is no amount a credits
 * row can hold (not finite, or 1e15 and beyond) is never taken. The number of records, or -1
 * when the field is malformed. */
int zx_pn_handle_credit(zx_pn_set_t *set, uint32_t sender_nodeid, const unsigned char *data,
                        uint32_t len, zx_credit_fn cb, void *arg);

/* Why a record of a CREDIT field was not taken. */
typedef enum zx_credit_refusal_e {
    ZX_CREDIT_NOT_AN_AMOUNT = 1,  // p or n not finite, or too large for the credits table
    ZX_CREDIT_OWN_ROW = 2,        // a value of the receiver's own row beyond what it has
    ZX_CREDIT_RELAYED = 3         // another node's row, from a sender not trusted to relay it
} zx_credit_refusal_t;
typedef void (*zx_credit_refused_fn)(void *arg, const zx_counter_value_t *value, int why);
/* What a receiver takes from one sender: its own node id (whose entry only this node raises:
 * another's record of it is no more than a confirmation), and whether records of third nodes
 * are taken from this sender (relayed rows; a sender's records of its own row always are). */
typedef struct zx_credit_origin_s {
    uint32_t sender;
    uint32_t own;
    int relay;
} zx_credit_origin_t;
/* zx_pn_handle_credit with the origin's rules; refused (may be NULL) gets each record not
 * taken, outside the counters' lock. */
int zx_pn_handle_credit_from(zx_pn_set_t *set, const zx_credit_origin_t *origin,
                             const unsigned char *data, uint32_t len, zx_credit_fn cb, void *arg,
                             zx_credit_refused_fn refused, void *refused_arg);
/* The largest amount a credits row holds (DECIMAL(24,9)), and whether a value is one. */
int zx_credit_value_ok(double v);

/* Peer info ("me" and "peer" fields): a "tcp://" URL, a zero byte, the node id (32 bits,
 * little-endian). 0 with the URL copied (cut to urlsize) and the id set, -1 when malformed or
 * when the URL is more or less than "tcp://" host ":" port (port 1 to 65535). */
int zx_parse_peer_info(const unsigned char *data, uint32_t len, char *url, size_t urlsize,
                       uint32_t *nodeid);

/* A restarted peer may have lost what it confirmed: every entry is due to it again. */
void zx_pn_forget_peer(zx_pn_set_t *set, uint32_t peer_nodeid);

/* Encryption between nodes. An RSA key (OpenSSL's EVP_PKEY) read from a PEM file (the own
 * private key, a peer's public key) or from a peer's message; NULL when unreadable or not RSA.
 * Each node wraps its 16-byte AES key with the peer's public key (RSA-OAEP); traffic is then
 * AES-128-CBC over a plain block, with the cluster secret's HMAC over the whole message. */
typedef struct evp_pkey_st zx_rsa_key_t;
zx_rsa_key_t *zx_rsa_read_private(const char *path);
zx_rsa_key_t *zx_rsa_read_public(const char *path);
zx_rsa_key_t *zx_rsa_public_from_pem(const void *pem, size_t len);
/* The public half in PEM text, appended to out. 0 or -1. */
int zx_rsa_public_pem(zx_rsa_key_t *key, vbuf_t *out);
void zx_rsa_free(zx_rsa_key_t *key);
/* Results appended to out; 0, or -1 (logged with OpenSSL's error text). */
int zx_rsa_encrypt(zx_rsa_key_t *key, const unsigned char *in, size_t len, vbuf_t *out);
int zx_rsa_decrypt(zx_rsa_key_t *key, const unsigned char *in, size_t len, vbuf_t *out);
int zx_random(unsigned char *out, size_t len);
void zx_sha256(const unsigned char *data, size_t len, unsigned char out[32]);
/* AES-128-CBC with PKCS#7 padding, appended to out. 0, or -1 (decrypting: a wrong key or cut
 * data). */
int zx_aes_encrypt(const unsigned char key[16], const unsigned char iv[16], const unsigned char *in,
                   size_t len, vbuf_t *out);
int zx_aes_decrypt(const unsigned char key[16], const unsigned char iv[16], const unsigned char *in,
                   size_t len, vbuf_t *out);
/* The plain block: the fields' length (32 bits, little-endian), the fields, zero bytes up to
 * (length + 20) rounded down to a multiple of 16. Reading it back: 0 with the fields, -1 when
 * shorter than 4 bytes or the length reaches past the block. */
void zx_plain_block_build(vbuf_t *block, const void *fields, uint32_t len);
int zx_plain_block_fields(const unsigned char *block, size_t len, const unsigned char **fields,
                          uint32_t *flen);
/* The sub-fields of peer info after the node id: an RSA public key's text (*pem NULL when
 * none), and *nokey 1 when the node says it has no key. 0, or -1 when malformed (what came
 * before the fault is kept). */
int zx_peer_info_keys(const unsigned char *data, uint32_t len, const unsigned char **pem,
                      uint32_t *pemlen, int *nokey);

/* The link. ZENTRAX_ME is "host:port" with options secret=<file> (required: the cluster's
 * shared secret, at least 16 bytes) and rsa=<file> (this node's RSA private key: traffic to
 * peers whose public key is known is then encrypted); a ZENTRAX_PEER value's rsa=<file> is
 * that peer's public key. listen overrides the address listened on. NULL when the link
 * cannot start. */
zentrax_t *zx_init(const char *me, uint32_t nodeid, const char *listen);
/* A configured peer (a ZENTRAX_PEER value). 0, or -1 without an address. */
int zx_contact(zentrax_t *link, const char *value);
/* 1 when the value's address is a peer of the link already, else 0. */
int zx_has_peer(zentrax_t *link, const char *value);
/* Stops the threads and frees everything; *link becomes NULL. */
void zx_shutdown(zentrax_t **link);
/* Gets every value a peer raised, on the link's reader thread, outside the link's locks. The
 * peer gets it confirmed only after zx_counter_stored. */
typedef void (*zx_counter_cb_t)(const zx_counter_value_t *value);
void zx_set_counter_cb(zentrax_t *link, zx_counter_cb_t cb);
/* A value the callback handed out is in the table now (name and node id as handed out): it is
 * confirmed to its sender at the next round. Any thread; takes none but the counters' lock. */
void zx_counter_stored(zentrax_t *link, const zx_counter_value_t *value);
/* This node's current value of a counter: sent to every peer until confirmed. */
void zx_set_counter(zentrax_t *link, const zx_counter_value_t *value);
/* 1 plus the ACTIVE peers; 0 without a link. */
int zx_cluster_size(zentrax_t *link);
const char *zx_peer_state_name(int state);

/* The link's status in a QRP reply (GETZENTRAXINFO); nothing without a link. 0. */
int zx_generate_qrp(zentrax_t *link, qrp_oh_t *reply);
int qrp_genzentraxinfo(qrp_oh_t *reply);

#ifdef __cplusplus
}
#endif

#endif
