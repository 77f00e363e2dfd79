// Fuzz target: the XSER field of a received message as hexadecimal text, read into a queue
// entry; no element may be read past the field.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        qrp_init_options();
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    char *hex = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(hex, data, size);
    QE *qe = qe_create();
    int seen = 0;
    ucp_xser_parse(nullptr, qe, hex, int(size), &seen);
    qe_free0(qe);
    free(hex);
    return 0;
}
