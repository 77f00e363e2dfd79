/* The persisted state of connectors and the notifiers that hear of state changes, queue
 * sizes, floods and throttles. */
#ifndef KUV_CONNECTORS_CONNECTORSTATE_H
#define KUV_CONNECTORS_CONNECTORSTATE_H

#include "connectors/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fires the connector's state-change notifiers for the instance's new state. */
void notify_state_change(connectorchild_t *cc, thread_state_t state);

/* Applies the stored state of a new connector (a forced close survives a restart). No state
 * is stored yet, so nothing is applied. */
void connectorstate_load(connector_t *connector);
/* Stores the connector's state (its forced close). No state store exists yet: nothing is
 * written. */
void connectorstate_save(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
