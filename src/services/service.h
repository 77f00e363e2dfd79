/* Named HTTP services of the gateway (SERVICE sections): JSON requests to a configured
 * endpoint with alternatives, used by the queue-entry store over HTTP and by the credit
 * service. */
#ifndef KUV_SERVICES_SERVICE_H
#define KUV_SERVICES_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct service_t service_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct dynconf3_s dynconf3_t;

/* Result of service_perform when no request was sent at all (no such service, stopped, no
 * endpoint, or every alternative held off after recent failures): the peer cannot have seen
 * it. Outside libcurl's error numbers, so that it is never taken for a time-out (28), after
 * which the peer may well have acted on the request. */
#define SERVICE_NOT_TRIED 1000

/* Most bytes of a service's reply read unless its MAXREPLY says otherwise; a longer reply
 * ends the transfer with the HTTP client's write error (23). */
#define SERVICE_MAXREPLY_DEFAULT (1024 * 1024)

/* Creates the empty registry (start-up). */
void services_init(void);
/* Registers every SERVICE section (start-up only); 0. */
int services_create_all(dynconf3_t *dc);
/* Registers one service, or gives an existing one of that name the new endpoint and pool
 * size; the service. */
service_t *services_register(const char *name, const char *address, int instances);

/* The named HTTP service of that name, or NULL. */
service_t *service_find(const char *name);
/* POST with a JSON body (GET without one) to the service's URL + path + query, on each
 * alternative of its endpoint in turn until one succeeds; the reply body goes to reply (or
 * the instance's own buffer). 0 on success, the HTTP client's error number on a transport
 * failure (7 could not connect, 28 timed out, 42 aborted), the negated HTTP status for a
 * status of 400 or more, or SERVICE_NOT_TRIED; with several alternatives tried, the result of
 * the last. */
int service_perform(service_t *service, connectorchild_t *cc, const char *path, const char *query,
                    const char *body, vbuf_t *reply);
/* Closes every service for new requests; handles go as they come back (shutdown). */
void services_stop_all(void);
/* Frees the registry and its services. */
void services_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
