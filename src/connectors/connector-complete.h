/* Failure classes, retry schemes and the completion of entries (connector-complete.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_COMPLETE_H
#define KUV_CONNECTORS_CONNECTOR_COMPLETE_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Failure, retry scheme and completion ---- */

/* Outcome flags of an event handed to completion, as response matching and the drivers pass
 * them. */
#define CONNECTOR_EVENTFLAG_SUCCESS 0x1000000
#define CONNECTOR_EVENTFLAG_NOT_CONNECT 0x2000000
#define CONNECTOR_EVENTFLAG_MERGED_PART 0x4000000
/* The failure's event line is in the connector's log already (a connect's, per address). */
#define CONNECTOR_EVENTFLAG_LOGGED 0x8000000

/* Bits of QE.flags read by completion and retry. */
#define QE_FLAG_PROXIED 0x10

/* Global REFRESH_SLEEP: seconds a connector waits for closed sockets before it connects or
 * accepts again; 0 none. */
extern int refresh_sleep;

void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, unsigned long operation, int event,
                                 int eventflags, int status, const char *errortext);
void connector_handle_failed(connectorchild_t *cc, int event, int eventflags, int status);
void connector_handle_maxfailed(connectorchild_t *cc);
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status);
void retryornotbusy(QE *qe, connectorchild_t *cc);
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errorcode, const char *errortext);
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                               int errorcode, const char *errortext);
int connector_generate_dlr(connector_t *connector, QE *qe, int status);
void connector_clear_connect_qe(connectorchild_t *cc);

/* retryornotbusy for the entries of driver-library messages (message_t, pbuf_t of them): each
 * entry goes back to a queue and the message no longer refers to it. */
void message_retryornotbusy(message_t *message, connectorchild_t *cc);
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags,
                                  int status);

#ifdef __cplusplus
}
#endif

#endif
