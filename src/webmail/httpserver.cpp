// The HTTP server of incoming HTTP, MM7, PAP, MM1 and EAIF connectors. Request dispatch is
// not built yet: every accepted connection is closed unanswered.
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

extern "C" int http_server(connectorthread_t *ct) {
    return nodriver_server(ct, "HTTP");
}
