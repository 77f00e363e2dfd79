// The outgoing HTTP connector (and the set-up of every HTTP connector). Its request formats
// and retries are not built yet: HTTP connectors are configured but send nothing.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" {

void http_func_setup(connector_t *connector) {
    // Incoming HTTP connectors are served (webmail/httpserver.h); only the client side is
    // missing. A TYPE given after PROTOCOL is not known yet here, so such a section warns.
    if (connector && connector->type == CONNECTOR_TYPE_INCOMING) return;
    nodriver_setup(connector, "HTTP");
}

int http_serve(connectorthread_t *ct) {
    return nodriver_serve(ct, "HTTP");
}

}  // extern "C"
