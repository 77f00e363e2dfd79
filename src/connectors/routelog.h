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

#ifdef __cplusplus
}
#endif

#endif
