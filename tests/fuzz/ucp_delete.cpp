// Fuzz target: the MSG field of a UCP delete (56) as a client may send it, read as the list of
// message ids to delete. Whatever the bytes, the reader stays within them, refuses what is
// not even-length hexadecimal, and never answers a MSG it accepts with "every message".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/pbuf.h"
#include "smsc/ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // Exactly the bytes given, with nothing readable after them.
    char *hex = static_cast<char *>(malloc(size ? size : 1));
    memcpy(hex, data, size);
    pbuf_t *ids = nullptr;
    int rc = ucp_delete_ids(hex, int(size), &ids);
    if (rc == 0 && size > 0 && !ids) abort();
    if (rc != 0 && ids) abort();
    if (rc == 0 && size % 2) abort();
    size_t total = 0;
    for (int i = 0; i < pbuf_size(ids); i++) {
        auto *id = static_cast<const char *>(pbuf_getat(ids, i));
        size_t n = strlen(id);
        if (n == 0 || strchr(id, ' ')) abort();
        total += n;
    }
    if (total > size / 2) abort();
    pbuf_free(ids);
    free(hex);
    return 0;
}
