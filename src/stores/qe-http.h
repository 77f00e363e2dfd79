/* The queue-entry store over a named HTTP service: queued messages are handed to an external
 * service that owns the queues, and sending instances ask it for their next message. Every
 * exchange is one JSON request through service_perform. */
#ifndef KUV_STORES_QE_HTTP_H
#define KUV_STORES_QE_HTTP_H

#include "connectors/connector-types.h"
#include "foundation/vbuf.h"
#include "messages/queue.h"
#include "services/service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of QE.flags: the entry was fetched from the HTTP service. */
#define QE_FLAG_FETCHED_FROM_SERVICE 0x400
/* What a failed store gives the engine. */
#define QE_SERVICE_SAVE_FAILED 14

/* The selected service (NULL: none). */
void qe_service_use(service_t *service);
service_t *qe_service_get(void);

/* 0, or 14 when the service did not take the entry; the entry stays the caller's. */
int qe_service_save(connector_t *connector, QE *qe, vbuf_t *buf);
void qe_service_release(QE *qe);
QE *qe_service_next(qe_match_t *match);
int qe_service_remove(QE *qe);
int qe_service_queuesize(connector_t *connector);

/* The request bodies and the parse of a next reply, as sent and read. */
void qe_service_build_store_request(vbuf_t *out, connector_t *connector, QE *qe);
void qe_service_build_next_request(vbuf_t *out, const char *connector, const vbuf_t *username);
void qe_service_build_remove_request(vbuf_t *out, QE *qe);
QE *qe_service_parse_next_reply(const char *body, int len);

#ifdef __cplusplus
}
#endif

#endif
