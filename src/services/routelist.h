/* Route targets of the gateway's routing: where a route sends a message (connectors taken
 * in turn or the first, or a connector group) with the options it sets. The keyword
 * sessions keep targets; the routing files themselves are the daemon's. */
#ifndef KUV_SERVICES_ROUTELIST_H
#define KUV_SERVICES_ROUTELIST_H

#include <stdint.h>

#include "foundation/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct pbuf_t pbuf_t;
typedef struct connectorgroup_t connectorgroup_t;

typedef struct routetarget_t {
    int32_t lb;           /* non-zero: the connectors are taken in turn (routing option LB) */
    int32_t indexlastout; /* index of the connector used last */
    mutex_t *lock;
    pbuf_t *outs;            /* connector_t, not owned */
    char *url;               /* owned, or NULL */
    char *pluginarg;         /* owned, or NULL */
    vbuf_t *username;        /* owned */
    pbuf_t *options;         /* SET options (qrp_option_t), owned */
    connectorgroup_t *group; /* a connector group, or NULL */
} routetarget_t;

/* A new empty target: its lock, no connectors, no options, empty user name, lb 0. */
routetarget_t *routetarget_create(void);
/* Same connectors (the same pointers), a copy of the user name and of every SET option;
 * NULL gives an empty target. */
routetarget_t *routetarget_dup(const routetarget_t *target);
void routetarget_free(routetarget_t *target);
/* Adds the connector (or connector group) of that name to the target; filename, when given,
 * names the routing file in the warnings. Returns 0. */
int rle_addout(routetarget_t *target, const char *name, const char *filename);


typedef struct connectorchild_s connectorchild_t;
typedef struct connector_s connector_t;
typedef struct QE QE;
typedef struct routelist_t routelist_t;

/* The connector the routing file chooses for the entry (applying the target's options), or
 * NULL; *error may get a code. */
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error);
/* The routing list of the file (shared between users of one file); the previous list is
 * cleared. */
routelist_t *routelist_load(routelist_t *previous, const char *filename);
/* 1 when every registered list not yet read was read without error. */
int routelist_loadall(void);

#ifdef __cplusplus
}
#endif

#endif
