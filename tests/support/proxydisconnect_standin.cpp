// Until sessions pair as proxies: no session has a partner to release.
#include "connectors/connector.h"

extern "C" void proxy_disconnect_me(connectorchild_t *) {}
