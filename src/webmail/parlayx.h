/* Parlay X SMS notifications taken by an incoming HTTP connector at /parlayx: an incoming
 * short message (notifySmsReception) becomes a message received on the connector, a delivery
 * receipt (notifySmsDeliveryReceipt) the report of a message sent earlier. */
#ifndef KUV_WEBMAIL_PARLAYX_H
#define KUV_WEBMAIL_PARLAYX_H

#include "webmail/http.h"
#include "webmail/webmail.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What one notification held. msgtype: 1 an incoming message, 5 a receipt, 0 neither. */
typedef struct parlay_data_s {
    int msgtype;
    int status;         /* qrp_status_t of a receipt */
    char *messageid;    /* the receipt's correlator */
    char *destaddr;     /* the receipt's address, without "tel:" */
    message_t *message; /* an incoming message */
} parlay_data_t;

void parlay_data_init(parlay_data_t *data);
void parlay_data_release(parlay_data_t *data);

/* qrp_status_t of a Parlay X delivery status text. */
int parlay_message_status(const char *text);
/* Reads a notification document: 0, or 2 when it is no parsable document. The document is
 * read without network access, entity substitution or DTD loading. */
int parlay_parse_text(const char *text, int len, parlay_data_t *data);
int parlay_parse(connectorchild_t *cc, http_request_t *req, parlay_data_t *data);

void http_exec_parlay(http_request_t *req);

#ifdef __cplusplus
}
#endif

#endif
