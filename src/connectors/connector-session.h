/* Connect and disconnect: the connects of a session to its addresses, TLS, connect failures, the
 * gentle close and the end of a session (connector-session.cpp). A session turn's decisions to
 * connect or disconnect are in connector-threads.h. */
#ifndef KUV_CONNECTORS_CONNECTOR_SESSION_H
#define KUV_CONNECTORS_CONNECTOR_SESSION_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message);
int connector_connect_ct(connectorthread_t *ct);
int connector_connectqe(connectorthread_t *ct, QE *qe);
int connector_connecturl(connectorthread_t *ct, url_t *url);
/* host and port receive the peer connected to (owned by the caller, may be NULL). */
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                       int url_from_message);
/* One connect to url for url_perform: 0, -1 on failure, URL_GIVEN_UP when the instance was
 * told to stop during it (the address's breaker is left as it was). */
int ct_make_connection_url(url_t *url, void *arg);
int cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *tlsversion,
                 int url_from_message);
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);
void connector_gentleclose(connectorchild_t *cc);
/* Ends the instance's session: its reader joined when still to be, the connection closed, the
 * user logged out, the instance idle again. */
void connector_disconnect(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
