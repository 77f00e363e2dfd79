// The external-program connector. The fork helper and its workers are not built yet: YOQ
// connectors are configured but start no program.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" {

void yoq_func_setup(connector_t *connector) {
    nodriver_setup(connector, "YOQ");
}

int yoq_serve(connectorthread_t *ct) {
    return nodriver_serve(ct, "YOQ");
}

}  // extern "C"
