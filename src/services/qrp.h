/* The QRP server of an incoming QRP connector: the engine hands it one accepted connection
 * and it serves the client until it logs off, times out or the instance must end. */
#ifndef KUV_SERVICES_QRP_H
#define KUV_SERVICES_QRP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorthread_s connectorthread_t;

int qrp_server(connectorthread_t *ct);

#ifdef __cplusplus
}
#endif

#endif
