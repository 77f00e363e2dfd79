// Fuzz target: an alphanumeric OADC (length prefix and packed GSM characters as hexadecimal);
// the decoder must stay within the field whatever its prefix claims.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "smsc/ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    char *text = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(text, data, size);
    vbuf_t out;
    vbuf_init0(&out);
    if (ucp_decode_alphanumeric(text, int(size), &out) == 0 && out.len > 256) abort();
    vbuf_freeptr(&out);
    free(text);
    return 0;
}
