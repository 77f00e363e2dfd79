/* Named HTTP services of the gateway (SERVICE sections): JSON requests to a configured
 * endpoint, used by the queue-entry store over HTTP. The services themselves are the
 * daemon's; programs without them link neutral stand-ins. */
#ifndef KUV_SERVICES_SERVICE_H
#define KUV_SERVICES_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct service_t service_t;
typedef struct connectorchild_s connectorchild_t;

/* The named HTTP service of that name, or NULL. */
service_t *service_find(const char *name);
/* POST with a JSON body (GET without one) to the service's URL + path + query; the reply
 * body goes to reply (or the instance's own buffer). 0 on success, the HTTP client's error
 * number on a transport failure (28 when no endpoint could be tried), or the negated HTTP
 * status for a status of 400 or more. */
int service_perform(service_t *service, connectorchild_t *cc, const char *path, const char *query,
                    const char *body, vbuf_t *reply);

#ifdef __cplusplus
}
#endif

#endif
