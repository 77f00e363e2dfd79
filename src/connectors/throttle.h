/* Keyed throttles: named per-key message limits checked on receipt and before sending, each
 * giving a verdict (pass, reject, drop or reroute). This is their minimal form: no throttle
 * is configured, so every check passes. */
#ifndef KUV_CONNECTORS_THROTTLE_H
#define KUV_CONNECTORS_THROTTLE_H

#include <time.h>

#include "connectors/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum throttling_verdict_e {
    THROTTLING_PASS = 0,
    THROTTLING_REJECT = 1,
    THROTTLING_DROP = 2,
    THROTTLING_REROUTE = 3
} throttling_verdict_t;

/* The details of one verdict; the texts are owned. */
typedef struct throttling_result_s {
    int delay; /* seconds to hold the message */
    char *status_info_text;
    char *reroute_to; /* connector name of a reroute */
} throttling_result_t;

void throttling_result_init(throttling_result_t *result);
void throttling_result_destroy(throttling_result_t *result);
/* The throttle of that name, else the global list of the direction (incoming 1 or 0). */
int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result);
/* Every throttle named in the list (char * names) in order, until one does not pass. */
int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result);

#ifdef __cplusplus
}
#endif

#endif
