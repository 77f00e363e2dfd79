// Fuzz target: a PDU as a modem lists it, read into an entry. The first byte picks whether
// the PDU starts with a service-centre field (even) or not (odd, GSMNOSCA_IN); the rest is
// the hexadecimal text, which need not be terminated. Where the processor has 256-bit
// registers, the PDU is read with both register widths of the septet reader and their texts
// compared.
#include <stdint.h>
#include <string.h>

#include "connectors/connector.h"
#include "connectors/qeutil.h"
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
    const char *hex = reinterpret_cast<const char *>(data + 1);
    connectorchild_t *in = cc[data[0] & 1];
    QE *qe = gsm_unpack_tpdu(in, hex, int(size - 1));
    // Where the septets are read with 256-bit registers, the 128-bit steps read the same PDU
    // into the same text.
    if (gsm_tpdu_vectors(-1) == 1) {
        gsm_tpdu_vectors(0);
        QE *narrow = gsm_unpack_tpdu(in, hex, int(size - 1));
        gsm_tpdu_vectors(1);
        if (!qe != !narrow) __builtin_trap();
        if (qe) {
            int len = 0, nlen = 0;
            const char *text = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
            const char *ntext = qe_option_get2(narrow, QRP_KEY_MESSAGE, &nlen);
            if (!text != !ntext || len != nlen || (len > 0 && memcmp(text, ntext, size_t(len))))
                __builtin_trap();
            qe_free(narrow);
        }
    }
    if (qe) qe_free(qe);
    return 0;
}
