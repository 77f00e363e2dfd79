/* The administration interface of incoming HTTP connectors under "/admin/": version and
 * reload, the running configuration (passwords hidden), connectors and their instances, a
 * look into a queue, operations on a connector and the SAT pools. State changes need POST
 * and the user's permission bit; every reply reads the running system. */
#ifndef KUV_WEBMAIL_HTTPADMIN_H
#define KUV_WEBMAIL_HTTPADMIN_H

#include "foundation/dynconf3.h"
#include "stores/sat.h"
#include "webmail/http.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_STATUS_405_METHODNOTALLOWED 405

/* The argument block of the configuration dump. */
typedef struct http_exec_admin_config_s {
    http_request_t *req;
    int lasttype; /* section type of the previous section, -1 before the first */
    int wanted_response_type;
} http_exec_admin_config_t;

/* rest: the path from the "/" after "admin" on (no extension, no query). */
void http_exec_admin(http_request_t *req, const char *rest, int wanted_response_type);
int http_exec_admin_info(http_request_t *req, const char *rest);
int http_exec_admin_config(http_request_t *req, int wanted_response_type);
int http_exec_admin_connectors(http_request_t *req);
int http_exec_admin_queue(http_request_t *req, const char *rest);
int http_exec_admin_connector(http_request_t *req, const char *rest);
int http_exec_admin_satpools(http_request_t *req);

void http_exec_admin_config_section(const char *name, conf_section_t *section, void *arg);
void http_exec_admin_config_section_value(conf_value_t *value, conf_value_info_t *info);
void http_exec_admin_queue_append_qe(QE *qe, void *arg);
void http_exec_admin_satpools_append_pool(satpool_t *pool, void *arg);

/* Appends text as the inside of a JSON string (quotes, backslashes and control characters
 * escaped). */
void http_admin_json_escape(vbuf_t *out, const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif
