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
/* Lets the connector's queue-size notifiers look at its queues after an enqueue. No
 * notifier is configured yet, so nothing is checked. */
void notify_queue_size(connectorchild_t *cc);
/* Tells the connector's throttle notifiers that a throttle refused or dropped a message. */
void notify_throttle(connectorchild_t *cc, const char *text);
/* Tells the connector's flood notifiers that the flood filter refused a message to the
 * destination. */
void notify_flood(connectorchild_t *cc, const char *destination);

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
