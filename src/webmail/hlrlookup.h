/* Synchronous HLR lookups of incoming HTTP connectors (/hlrlookup): the request becomes a
 * lookup message routed like any other and waits up to 30 seconds for its report, which the
 * report tracking hands over with hlrlookup_reply. */
#ifndef KUV_WEBMAIL_HLRLOOKUP_H
#define KUV_WEBMAIL_HLRLOOKUP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct connectorchild_s connectorchild_t;
typedef struct http_request_s http_request_t;
typedef struct list_s list_t;

/* Gives the report to the lookup waiting for its MESSAGEIDIN; does not take the message. */
void hlrlookup_reply(connectorchild_t *cc, QE *qe);
/* The waiting request's response queue, taken out of the registry; NULL when none waits. */
list_t *hlrlookup_get_respq(const char *id, int len);
/* Registers a waiting request's response queue under the lookup's message id: 0, or -1 when
 * that id waits already. */
int hlrlookup_register(const char *id, list_t *respq);
/* A waiter giving up: the result that came meanwhile (a qrp_oh_t, NULL for none); the
 * registration is gone afterwards and the queue no longer reachable by a reply. */
void *hlrlookup_giveup(const char *id, list_t *respq);
/* Posts a result (a qrp_oh_t, taken on success) to the request waiting for id and ends that
 * registration: 0, or -1 when nobody waits (the result stays the caller's). */
int hlrlookup_post(const char *id, void *result);
/* A response queue of lookup results (qrp_oh_t). */
list_t *hlrlookup_respq_create(void);

/* The error code of a lookup result: 0 for a found subscriber. */
int hlr_result_code(int status, int reason);
const char *http_hlrlookup_error_text(int code);
void http_hlrlookup_set_error(http_request_t *req, int code);
void http_hlrlookup_set_error_json(http_request_t *req, int code);
void http_hlrlookup_set_error_xml(http_request_t *req, int code);

void http_exec_hlrlookup(http_request_t *req);

void hlr_init(void);
void hlr_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
