/* What a web, mail or device connector does while its protocol has no driver: the connector
 * is read and created, says so in its log, and its instances exchange nothing. An outgoing
 * instance keeps its queue untouched until it must end; an accepted connection is closed at
 * once. Each driver replaces these calls in its set-up and session loop as it is built. */
#ifndef KUV_WEBMAIL_NODRIVER_H
#define KUV_WEBMAIL_NODRIVER_H

#include "connectors/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The set-up of a connector whose protocol (as named in its PROTOCOL) has no driver: no slot
 * is filled, and one WARNING line says that the connector exchanges no message. */
void nodriver_setup(connector_t *connector, const char *protocol);
/* The session loop of such an outgoing instance: takes no entry and returns 0 once the
 * instance must end. */
int nodriver_serve(connectorthread_t *ct, const char *protocol);
/* The server of one accepted connection without a protocol server: -1 at once, so that the
 * engine closes the connection. */
int nodriver_server(connectorthread_t *ct, const char *protocol);

#ifdef __cplusplus
}
#endif

#endif
