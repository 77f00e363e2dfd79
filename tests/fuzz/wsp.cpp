// Fuzz target: WSP push PDUs with a WBXML document, as a push peer sends them; what decodes
// is dumped and compiled back.
#include <stdint.h>

#include "foundation/vbuf.h"
#include "messages/wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vbuf_t in, out;
    vbuf_init0(&in);
    vbuf_init0(&out);
    vbuf_append2(&in, reinterpret_cast<const char *>(data), (int)size);
    wsp_t *w = wsp_parse(&in);
    if (w) {
        wsp_dump(w, &out);
        vbuf_init(&out);
        wsp_compile(w, &out);
        wsp_free(w);
    }
    vbuf_freeptr(&in);
    vbuf_freeptr(&out);
    return 0;
}
