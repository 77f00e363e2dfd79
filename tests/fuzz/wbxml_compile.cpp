// Fuzz target: XML push documents (service indication, loading, provisioning) as a PAP or
// HTTP client hands them in, compiled to WBXML and parsed back.
#include <stdint.h>

#include "foundation/vbuf.h"
#include "messages/wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    vbuf_t in, out;
    vbuf_init0(&in);
    vbuf_init0(&out);
    vbuf_append2(&in, reinterpret_cast<const char *>(data), (int)size);
    wsp_t *w = wsp_parsexml(&in);
    if (w) {
        wsp_compile(w, &out);
        wsp_t *back = wsp_parse(&out);
        if (back) wsp_free(back);
        wsp_free(w);
    }
    vbuf_freeptr(&in);
    vbuf_freeptr(&out);
    return 0;
}
