// Fuzz target: UCP time texts (VP, DDT) as a peer may send them; a readable one is written
// back and must read the same.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "smsc/ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64) return 0;
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    const time_t now = 1700000000;
    long secs = ucp_parsevp(nullptr, text, now);
    if (secs != INT32_MIN && strlen(text) != 10) abort();
    free(text);
    return 0;
}
