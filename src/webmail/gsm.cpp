// The GSM modem connector. The AT command dialog is not built yet (the line control and the
// septet packing are): GSM connectors are configured but never open their modem.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" {

void gsm_func_setup(connector_t *connector) {
    nodriver_setup(connector, "GSM");
}

int gsm_serve(connectorthread_t *ct) {
    return nodriver_serve(ct, "GSM");
}

}  // extern "C"
