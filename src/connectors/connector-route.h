/* Message intake and the routing decision with its plugin points (connector-intake.cpp,
 * connector-route.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_ROUTE_H
#define KUV_CONNECTORS_CONNECTOR_ROUTE_H

#include "connectors/connector-config.h"
#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Intake and routing. */
/* GENERAL settings of intake and routing, read at each refresh. */
typedef struct connector_engine_settings_s {
    int maxtotalqueuesize;      /* MAXTOTALQUEUESIZE, -1 none */
    int maxtotalqueuesize_soft; /* MAXTOTALQUEUESIZE_SOFT, -1 none */
    int noexpire;               /* NOEXPIRE */
    char *routedlr;             /* ROUTEDLR, or NULL; owned by the settings */
    routelist_t *routelist;     /* ROUTING, or NULL */
} connector_engine_settings_t;
/* get hands out a copy whose texts the caller releases with connector_engine_settings_release. */
void connector_engine_settings_get(connector_engine_settings_t *out);
void connector_engine_settings_release(connector_engine_settings_t *s);
void connector_engine_settings_set(const connector_engine_settings_t *in);
/* The ROUTING list last set, without a copy of the other settings. */
routelist_t *connector_engine_routelist(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
int connector_autowap_compile(connector_t *connector);
void connector_autowap_free(connector_t *connector);
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
int connector_should_create_dlr2(connectorchild_t *cc, int qedlr);
void connector_parse_message(connectorchild_t *cc, QE *qe);
void connector_autowap(connectorchild_t *cc, QE *qe);
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
int cc_check_credits(connectorchild_t *cc);
/* Address rules of a received message (forced and default values in this form): 0, 8 bad
 * destination, 9 bad source. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination);
void qstats_inc(qstats_t *stats, time_t now);
void throttle_control_cc(connectorchild_t *cc);
/* A decoded message record taken in: the entry built from it (or NULL with *ret the code:
 * a credit code, 8, 9, 11, 15 or 17), and intake of it with the before_receive plugins. */
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret);
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);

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
