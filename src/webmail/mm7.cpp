// The outgoing MMS and WAP push connector (MM7, PAP, MM1, EAIF). Its documents and requests
// are not built yet: such connectors are configured but send nothing.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" int mms_serve(connectorthread_t *ct) {
    const connector_t *c = ct && ct->cc ? ct->cc->connector : nullptr;
    return nodriver_serve(ct, c ? connector_getprotocolstr(c->protocol) : "MMS");
}
