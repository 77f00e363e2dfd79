// Until sessions connect for real: no outgoing connection can be made.
#include "connectors/connector.h"

extern "C" int connector_connect_ct(connectorthread_t *) {
    return -1;
}
