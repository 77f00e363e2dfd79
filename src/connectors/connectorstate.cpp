#include "connectors/connectorstate.h"

#include "foundation/log.h"

// No notifier is configured before the state store exists; a change is then nobody's news.
extern "C" void notify_state_change(connectorchild_t *, thread_state_t) {}
extern "C" void notify_queue_size(connectorchild_t *) {}
extern "C" void notify_throttle(connectorchild_t *, const char *) {}

extern "C" void notify_flood(connectorchild_t *, const char *) {}

extern "C" void connectorstate_load(connector_t *connector) {
    if (!connector) return;
    xlog_cb2(connectorchild_logcheck, connector->dummychild, connector->name,
             XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s enter\n", __func__, connector->name);
}

extern "C" void connectorstate_save(connector_t *connector) {
    if (!connector) return;
    xlog_cb2(connectorchild_logcheck, connector->dummychild, connector->name,
             XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s enter\n", __func__, connector->name);
}
