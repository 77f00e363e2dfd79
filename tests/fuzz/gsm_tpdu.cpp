// Fuzz target: a PDU as a modem lists it, read into an entry. The first byte picks whether
// the PDU starts with a service-centre field (even) or not (odd, GSMNOSCA_IN); the rest is
// the hexadecimal text, which need not be terminated.
#include <stdint.h>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "webmail/webmail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static connectorchild_t *cc[2] = {};
    if (!cc[0]) {
        xloglevel = -1;
        qrp_init_options();
        for (int i = 0; i < 2; i++) {
            connector_t *c = connector_create(i ? "gsmnosca" : "gsm");
            c->protocol = PROTOCOL_GSM;
            if (i) c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
            cc[i] = connector_createchild(c);
        }
    }
    QE *qe = gsm_unpack_tpdu(cc[data[0] & 1], reinterpret_cast<const char *>(data + 1),
                             int(size - 1));
    if (qe) qe_free(qe);
    return 0;
}
