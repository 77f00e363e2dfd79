// The QRP server of incoming QRP connectors. The operations are not built yet: an accepted
// connection is closed before anything is read from it.
#include "connectors/connector-logline.h"
#include "services/qrp.h"

extern "C" int qrp_server(connectorthread_t *ct) {
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    CLOG(cc, XLOG_DEBUG, "%s: %s no QRP server, closing the connection\n", __func__, ccname(cc));
    return -1;
}
