// Neutral stand-in for the engine's report request at sending time: without a configuration
// there is no forced or default request, so the message's own DLR option is the answer.
#include "connectors/connector.h"
#include "messages/keyword.h"
#include "messages/queue.h"

extern "C" int connector_dlrvalue(connectorchild_t *, QE *qe, vbuf_t *, vbuf_t *) {
    return qe ? (int)qe_option_getint64(qe, QRP_KEY_DLR, 0) : 0;
}
