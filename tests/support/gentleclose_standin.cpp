// Neutral stand-in for the gentle close of a session until sessions are built: the
// connection is aborted, so that a blocked read returns and the session ends.
#include "connectors/connector.h"

extern "C" void connector_gentleclose(connectorchild_t *cc) {
    if (cc) cc_setflags(cc, CC_FLAG_ABORT);
}
