// Until queues move to failover targets: a closed connector keeps its queue.
#include "connectors/connector.h"

extern "C" void connector_reroute_queue(connector_t *, int) {}
