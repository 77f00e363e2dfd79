#include "connectors/connectorstate.h"

// No notifier is configured before the state store exists; a change is then nobody's news.
extern "C" void notify_state_change(connectorchild_t *, thread_state_t) {}
