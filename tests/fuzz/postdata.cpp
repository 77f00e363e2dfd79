// Fuzz target: form-URL parameters of a request as post data, and the same text as a PDU log
// line with its credentials masked.
#include <stdint.h>

#include <string>

#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "webmail/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (qrp_init_options(), true);
    (void)ready;
    if (size > 20000) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    postdata_free(postdata_parse(text.c_str()));
    postdata_free(postdata_parse_len(text.data(), static_cast<int>(text.size())));
    vbuf_t out;
    vbuf_init0(&out);
    http_append_masked(&out, text.data(), static_cast<int>(text.size()));
    vbuf_freeptr(&out);
    return 0;
}
