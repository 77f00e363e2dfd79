// Fuzz target: the first bytes a connection sends while it waits for its login, as the waiting
// stage judges them for each protocol it serves (whole unit, or how many bytes to wait for).
#include <stdint.h>
#include <stdlib.h>

#include "connectors/connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int protocols[] = {PROTOCOL_SMPP,  PROTOCOL_QRP, PROTOCOL_SMTP, PROTOCOL_UCP,
                                    PROTOCOL_CIMD2, PROTOCOL_OIS, PROTOCOL_HTTP, PROTOCOL_MM7};
    for (int protocol : protocols)
        for (int tls = 0; tls < 2; tls++) {
            size_t want = 0;
            int whole = cc_stage_unit(protocol, tls, data, size, &want);
            // Waiting is only ever for more than has come, and never for more than the stage
            // looks at.
            if (!whole && (want <= size || want > 16384)) abort();
            if (whole && want != size) abort();
        }
    return 0;
}
