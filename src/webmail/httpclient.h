/* The outgoing HTTP connector: the request each sub-protocol writes, how each kind of reply
 * is read, the instance loop that sends queued messages one by one or in keyword batches, and
 * the retry classification of its failures. */
#ifndef KUV_WEBMAIL_HTTPCLIENT_H
#define KUV_WEBMAIL_HTTPCLIENT_H

#include <time.h>

#include "connectors/connector-split.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/vbuf.h"
#include "webmail/http.h"
#include "webmail/webmail.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One batch of messages that share a keyword on one connector. */
typedef struct keywordqueue_s {
    int flags;              /* KQ_FLAG_BUSY */
    time_t first;           /* when the oldest message now in it was added */
    char *keyword;          /* "" when the entries have none */
    connector_t *connector; /* whose instances send it; batches never cross connectors */
    pbuf_t *messages;       /* message_t, oldest first; owned */
} keywordqueue_t;
#define KQ_FLAG_BUSY 0x1

/* Per-instance state while the session state machine drives an outgoing instance. */
typedef struct http_out_ct_s {
    int smscop;
    profiling_t profdata;
    QE *qe; /* whose reply is awaited, or NULL */
    cookiejar_t *jar;
} http_out_ct_t;

/* Slots (the set-up, http_func_setup, and the instance loop, http_serve, are in webmail.h). */
int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu);
int http_read_data(connectorthread_t *ct, deadline_t *deadline);
/* 0, a builder's result code, or 13 when the request could not be written. */
int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar);
/* 0 or 13. */
int http_send_arcor(connectorthread_t *ct, pbuf_t *messages, cookiejar_t *jar,
                    const char *requestid);
/* 0 or -1; *res gets the reply in every case (NULL only when none could be made). */
int http_read_response(connectorchild_t *cc, deadline_t *deadline, int *closep,
                       http_response_t **res, cookiejar_t *jar);
void http_update_retries(connectorchild_t *cc, int level, int command, int status);
void http_save_response_fields(QE *qe, http_response_t *res);
void http_handle_hlr_syniverse(connectorchild_t *cc, http_response_t *res);
void http_profiling_complete(profiling_t *prof, connectorchild_t *cc, QE *qe);
http_out_ct_t *http_out_ct_create(void);
void http_out_ct_init(http_out_ct_t *oct, QE *qe);
void http_out_ct_free(void *oct);
void http_cleanup(void);

/* Keyword batches, shared by the instances of a connector under one lock. */
keywordqueue_t *kq_add(connectorchild_t *cc, message_t *message, int batchsize, time_t now);
keywordqueue_t *kq_extractold(connectorchild_t *cc, time_t now);
keywordqueue_t *kq_findorcreate(connector_t *connector, const char *keyword, time_t now);
keywordqueue_t *kq_create(connector_t *connector, const char *keyword, time_t now);
int kq_extractfirst(keywordqueue_t *kq, pbuf_t *target, int n);
/* After a send turn: a batch left empty is removed and freed, else it may be sent again. */
void kq_release(keywordqueue_t *kq);
void kq_free(void *kq);
/* Messages waiting in batches (all connectors). */
int kq_pending(void);
void kq_after_send(connectorthread_t *ct, pbuf_t *messages, unsigned long operation, int status,
                   http_response_t *res, int eventflags);
void message_after_send(connectorthread_t *ct, message_t *message, unsigned long operation,
                        int status, http_response_t *res, int eventflags);

/* Request builders. */
int http_gendata_qrp_all(int smscop, http_request_t *req, connectorthread_t *ct, QE *qe);
/* info NULL leaves out the connector's credentials. */
int http_gendata_qrp(vbuf_t *buf, const char *sep, int seplen, connectorinfo_t *info,
                     message_t *message);
int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe);
int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe);
/* The template expanded for the message's fields (the core of http_gendata_dynamic). */
void http_dynamic_expand(connectorchild_t *cc, const char *tmpl, int len, QE *qe,
                         const message_t *message, vbuf_t *out);
int http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const char *dests);
int http_gendata_swapcom(vbuf_t *query, connectorchild_t *cc, QE *qe, const char *source,
                         const char *dests);
void arcor_appendmsg(vbuf_t *xml, message_t *message, time_t now);
void http_append(vbuf_t *buf, const char *key, const char *value);
/* The value form-URL-encoded. */
void http_append_encoded(vbuf_t *buf, const char *key, const char *value);
void http_appendnondefault(vbuf_t *buf, const char *keyword, int value, const char *sep, int seplen,
                           int defval);
void vbuf_append_json_string(vbuf_t *buf, const char *prefix, const char *key, const char *value);
void vbuf_append_json_vbuf(vbuf_t *buf, const char *prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_vbuf_hex(vbuf_t *buf, const char *prefix, const char *key,
                               const vbuf_t *value);
void vbuf_append_json_vbuf_opaque(vbuf_t *buf, const char *prefix, const char *key,
                                  const vbuf_t *value);
void vbuf_append_json_int(vbuf_t *buf, const char *prefix, const char *key, long value);
void vbuf_append_json_int_if_larger_than(vbuf_t *buf, const char *prefix, const char *key,
                                         long value, long bound);

/* Reply readers: the body of a reply by sub-protocol. The line readers set res->status from
 * the body; the Syniverse reader fills the HLR fields. Each returns 0 or -1. */
int http_parse_response_swapcom(http_response_t *res);
int http_parse_response_mobileway(http_response_t *res);
int http_parse_response_syniverse(connectorchild_t *cc, http_response_t *res);
int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *res);
/* The rule of the gateway's own form and the other sub-protocols. */
int http_parse_response_default(connectorchild_t *cc, http_response_t *res, int batch);

#ifdef __cplusplus
}
#endif

#endif
