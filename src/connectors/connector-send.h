/* Sending the next entry, hold, pre-split, the route workers and a session turn's connect,
 * keep-alive, poll and disconnect decisions (connector-send.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_SEND_H
#define KUV_CONNECTORS_CONNECTOR_SEND_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sending the next entry, hold, route workers. */
int connector_queue_message(connectorthread_t *ct, int *docontinue);
int connector_send_all_messages(connectorthread_t *ct, int *do_break);
int ct_send_qe(connectorthread_t *ct, QE *qe);
int connector_hold(connectorchild_t *cc, connector_t *connector, int hold);
int connector_routeworker(void *cc, zotthread_t *entry);
/* Splits a received entry into one entry per PDU when the connector has PRE_SPLIT (else
 * appends it unchanged) onto list (QE *); 0 or the split's result. connector_pre_split then
 * checks the sender's credit for the number of entries. */
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest,
                                pbuf_t *list);
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                        int *event);
/* The keyed receive throttles of an entry, then the wait they ask for; a throttling verdict. */
struct throttling_result_s;
int cc_throttle_in(connectorchild_t *cc, QE *qe, struct throttling_result_s *result);
/* The loop of a ROUTE connector: its queued entries go back to intake. */
void router_serve(connectorthread_t *ct);

/* Connect, keep-alive, poll and disconnect decisions of a session turn. */
int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domain);
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain);
void ct_keepalive(connectorthread_t *ct);
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
int connector_timedout(connectorthread_t *ct);
int connector_should_disconnect(connectorthread_t *ct);
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
int connector_logout_outgoing(connectorthread_t *ct);
int connector_checktimeout(connectorthread_t *ct);
int connector_handle_expired(connectorthread_t *ct);
int connector_maxfailsleep(connectorthread_t *ct);

#ifdef __cplusplus
}
#endif

#endif
