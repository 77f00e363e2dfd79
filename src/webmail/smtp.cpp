// The server of incoming SMTP connectors. Not built yet: an incoming SMTP connector is
// configured but closes each connection it accepts.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" {

int smtp_server(connectorthread_t *ct) {
    return nodriver_server(ct, "SMTP");
}

}  // extern "C"
