// Fuzz target: a WUJ server's reply to a driver call, as it comes off the socket, taken back
// into a driver's argument block (requests, SMSC ids, received messages with their TPDUs,
// reports).
#include <stdint.h>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "services/wuj.h"
#include "webmail/dll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    static connectorchild_t *cc = nullptr;
    if (!cc) {
        xloglevel = -1;
        qrp_init_options();
        connector_t *c = connector_create("wujdrv");
        c->protocol = PROTOCOL_DLL;
        cc = connector_createchild(c);
    }
    wuj_data_t *reply = wuj_deserialize(data, size);
    if (!reply) return 0;
    dll_encoder_arg_t *arg = dll_encoder_arg_create(nullptr);
    dll_wuj_decode_response(cc, arg, reply->args);
    dll_encoder_arg_free(arg);
    wuj_data_free(reply);
    return 0;
}
