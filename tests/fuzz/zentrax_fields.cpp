// Fuzz target: the cluster link's messages as a peer sends them: fields, nested fields and
// CREDIT fields merged into a counter set.
#include <stdint.h>
#include <stdlib.h>

#include "services/zentrax.h"

namespace {

zx_pn_set_t *set = nullptr;

int visit(void *, uint32_t field, const unsigned char *data, uint32_t len) {
    if (field == ZX_FIELD_CREDIT) zx_pn_handle_credit(set, 2, data, len, nullptr, nullptr);
    if (field == ZX_FIELD_ME || field == ZX_FIELD_PEER) {
        // Peer info: a URL, a zero byte, a node id, then sub-fields.
        char url[64];
        uint32_t nodeid;
        zx_parse_peer_info(data, len, url, sizeof url, &nodeid);
        uint32_t at = 0;
        while (at < len && data[at]) at++;
        if (len - at >= 5) zx_parse_fields(data + at + 5, len - at - 5, nullptr, nullptr);
    }
    (void)zx_field_name(field);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    if (!set) set = zx_pn_set_create();
    if (size > 0) zx_parse_fields(data + 1, size - 1, visit, nullptr);
    return 0;
}
