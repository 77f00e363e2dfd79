// Fuzz target: JSON parameters of a request as post data.
#include <stdint.h>

#include "messages/keyword.h"
#include "webmail/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (qrp_init_options(), true);
    (void)ready;
    if (size > 20000) return 0;
    postdata_free(
        postdata_parse_json(reinterpret_cast<const char *>(data), static_cast<int>(size)));
    return 0;
}
