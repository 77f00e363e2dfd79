/* Connector groups: a CONNECTORGROUP names several outgoing connectors under one name, which
 * spreads messages over them by weight (LB) or takes the first usable one (FAILOVER); and the
 * per-connector queue limits that the choice of a member tests. The records are in
 * connectors/connector-types.h. */
#ifndef KUV_CONNECTORS_CONNECTORGROUP_H
#define KUV_CONNECTORS_CONNECTORGROUP_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every CONNECTORGROUP section (re)built after marking each known group stale: 0 or -1. */
int connectorgroup_create_all(dynconf3_t *dc3, int test);
int connectorgroup_create_one(const char *name, conf_section_t *section, int test);
/* Appends a member (weight 1 to 999; below 1 leaves it out); 0, or -1 when left out. */
int connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight);
/* A member for the message (which may be NULL), or NULL; *err 17 when a member was full. */
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *err);
/* The same with the group's lock held (group not NULL); releases it. */
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *err)
    KUV_RELEASE(group->lock);
/* 1 when the connector's queue is at its MAXQUEUESIZE, else 0 (after a 100 ms pause at
 * MAXQUEUESIZE_SOFT). *now: the caller's monotonic seconds, or 0 to read (and hand back). */
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);
/* Every group (stale ones included) appended to a QRP reply: NAME, TYPE, then per member
 * INSTANCE, CONNECTORNAME and PRIORITY. */
int qrp_gengroupinfo(qrp_oh_t *oh);
int qrp_gengroupinfo_one(qrp_oh_t *oh, connectorgroup_t *group);
int gcd(int a, int b);
void connectorgroup_free(connectorgroup_t *group);

void connectorgroup_foreach(void (*func)(const char *name, pbuf_t *items, void *arg), void *arg);
/* The group of that name unless it left the configuration, else NULL. */
connectorgroup_t *connectorgroup_get(const char *name);
connector_t *connector_get_routing_target(connectorchild_t *cc, QE *qe, const char *name, int *err);

#ifdef __cplusplus
}
#endif

#endif
