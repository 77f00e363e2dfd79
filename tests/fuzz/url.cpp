// Fuzz target: endpoint addresses as they come from configuration and from peers' redirects,
// with the masked form for log lines.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/url.h"
#include "foundation/vbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    url_t *url = url_create(text);
    if (url) url_free(url);
    vbuf_t out;
    vbuf_init0(&out);
    url_append_masked(&out, text);
    vbuf_freeptr(&out);
    free(text);
    return 0;
}
