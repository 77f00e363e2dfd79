// The SMTP connectors: the client of outgoing ones, the server of incoming ones. Neither
// side is built yet: SMTP connectors are configured but exchange no mail.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" {

void smtp_func_setup(connector_t *connector) {
    nodriver_setup(connector, "SMTP");
}

int smtp_serve(connectorthread_t *ct) {
    return nodriver_serve(ct, "SMTP");
}

int smtp_server(connectorthread_t *ct) {
    return nodriver_server(ct, "SMTP");
}

}  // extern "C"
