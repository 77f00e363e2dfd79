// Fuzz target: the cluster link's messages as a peer sends them: fields, nested fields, peer
// info with its key sub-fields and the public key text in them, CREDIT fields merged into a
// counter set, and the encrypted envelope: its data decrypted under a fixed key with the
// message's vector, and (as a peer holding the key could send anything) read as a plain block
// whose fields are parsed in turn.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/vbuf.h"
#include "services/zentrax.h"

namespace {

zx_pn_set_t *set = nullptr;
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct msg_t {
    unsigned char iv[16];
    int depth;
};

int visit(void *arg, uint32_t field, const unsigned char *data, uint32_t len);

void plain_block(msg_t *m, const unsigned char *block, size_t len) {
    const unsigned char *fields;
    uint32_t flen;
    if (m->depth < 2 && zx_plain_block_fields(block, len, &fields, &flen) == 0) {
        m->depth++;
        zx_parse_fields(fields, flen, visit, m);
        m->depth--;
    }
}

int visit(void *arg, uint32_t field, const unsigned char *data, uint32_t len) {
    auto *m = static_cast<msg_t *>(arg);
    if (field == ZX_FIELD_CREDIT) zx_pn_handle_credit(set, 2, data, len, nullptr, nullptr);
    if (field == ZX_FIELD_ME || field == ZX_FIELD_PEER) {
        // Peer info: a URL, a zero byte, a node id, then sub-fields.
        char url[64];
        uint32_t nodeid;
        zx_parse_peer_info(data, len, url, sizeof url, &nodeid);
        const unsigned char *pem;
        uint32_t pemlen;
        int nokey;
        zx_peer_info_keys(data, len, &pem, &pemlen, &nokey);
        if (pem) zx_rsa_free(zx_rsa_public_from_pem(pem, pemlen));
    }
    if (field == ZX_FIELD_AES_INIT_VECTOR && len == 16) memcpy(m->iv, data, 16);
    if (field == ZX_FIELD_ENCRYPTED_DATA) {
        vbuf_t plain;
        vbuf_init0(&plain);
        if (zx_aes_decrypt(kKey, m->iv, data, len, &plain) == 0)
            plain_block(m, reinterpret_cast<unsigned char *>(plain.ptr), size_t(plain.len));
        vbuf_freeptr(&plain);
        plain_block(m, data, len);
    }
    (void)zx_field_name(field);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    if (!set) set = zx_pn_set_create();
    msg_t m{{0}, 0};
    if (size > 0) zx_parse_fields(data + 1, size - 1, visit, &m);
    return 0;
}
