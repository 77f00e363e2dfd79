// Until failed connects are counted: nothing is recorded.
#include "connectors/connector.h"

extern "C" void connector_connect_error(connectorchild_t *, QE *, int, int, int) {}
