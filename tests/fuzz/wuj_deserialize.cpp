// Fuzz target: the decoding of WUJ messages that plugin server processes send back, and the
// encoding of what it decoded (the daemon re-sends decoded values, e.g. "qe" lists).
#include <stdint.h>
#include <stdlib.h>

#include "foundation/log.h"
#include "services/wuj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    wuj_data_t *d = wuj_deserialize(data, size);
    if (!d) return 0;
    size_t n = 0;
    free(wuj_serialize(d, &n, XLOG_DEBUG2));
    wuj_data_free(d);
    return 0;
}
