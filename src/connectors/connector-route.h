/* The routing decision and its plugin points (connector-route.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_ROUTE_H
#define KUV_CONNECTORS_CONNECTOR_ROUTE_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The enqueue flags intake passes: 5 for report messages, 1 otherwise. The entry is taken. */
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* connector_doroute2 in a route worker, for an entry another session received and queued. */
int connector_doroute_unrouted(connectorchild_t *cc, QE *qe, int flags);
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err);
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe);
/* Releases the settings of intake and routing (part of clearing a connector). */
void connector_clear_routing(connector_t *connector);
typedef struct pluginresponse_s pluginresponse_t;
typedef struct pluginusage_s pluginusage_t;
/* The argument of the plugin calls at one plugin point. */
typedef struct pluginarg_s {
    int ret;
    struct pluginrequest_s *request;
    pluginresponse_t **responsep;
    char *route;
    char *route_data;
} pluginarg_t;
void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc);
void pluginarg_destroy(pluginarg_t *arg);
void connector_plugincall(pluginusage_t *plugin, pluginarg_t *arg);
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep);
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *plugin, int function, QE *qe,
                                 pluginresponse_t **responsep);
/* The before_send plugins of an entry about to be sent: 0 to send it, else their result (the
 * plugin's error code when it gives one, its text in errormessage). */
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);

#ifdef __cplusplus
}
#endif

#endif
