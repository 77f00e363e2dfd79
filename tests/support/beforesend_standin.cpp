// Neutral stand-in for the before-send plugin point until the plugin points are built: no
// plugin refuses a message.
#include "connectors/connector.h"

extern "C" int connector_plugin_before_send(connectorchild_t *, QE *, vbuf_t *errormessage) {
    if (errormessage) vbuf_init(errormessage);
    return 0;
}
