/* The route log: one row per routed message and its later status changes, in SQL or in the
 * route-status store. This is its minimal form, as with ROUTELOGSIZE 0: nothing is kept. */
#ifndef KUV_CONNECTORS_ROUTELOG_H
#define KUV_CONNECTORS_ROUTELOG_H

#include "connectors/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption);
void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);

/* What the route log knows of one message: its id and the options found (STATUS, USERNAME). */
typedef struct routelogentry_s {
    char *id;
    qrp_oh_t *oh;
} routelogentry_t;
/* The record of that id, or NULL (no id, or none kept); free it with routelogentry_free. */
routelogentry_t *routelog_find(const char *id);
void routelogentry_free(routelogentry_t *entry);

#ifdef __cplusplus
}
#endif

#endif
