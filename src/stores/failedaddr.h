/* The failed-address table: destination addresses whose final delivery reports keep failing
 * are paused, with a pause that grows with every further failure. The state lives in the
 * failed_addresses table of the global database profile, shared by every gateway using it. */
#ifndef KUV_STORES_FAILEDADDR_H
#define KUV_STORES_FAILEDADDR_H

#include <stdbool.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FAIL_DESTADDR_MAX (0: off), FAIL_DESTADDR_MAX_PAUSE in seconds, and the largest value of
 * the failure_count column. Written at start-up and refresh. */
extern int fail_destaddr_max;
extern int max_failure_pause;
extern int max_failure_count;

typedef struct dynconf3_s dynconf3_t;

/* Start and refresh: reads FAIL_DESTADDR_MAX and FAIL_DESTADDR_MAX_PAUSE; 0, or -1 when the
 * limit is set but the table cannot be used (the limit is then 0). */
long failure_init(dynconf3_t *dc);
void failure_init_pause(dynconf3_t *dc);
/* Start and refresh with the two settings' values (max_pause NULL or "" when unset): 0, or
 * -1 when the limit is set but the table cannot be used (the limit is then 0). */
long failure_init_values(long limit, const char *max_pause);
/* FAIL_DESTADDR_MAX_PAUSE as seconds; 86400 when unset or unreadable. */
long failure_parse_pause(const char *max_pause);
bool failure_verify_db(void);
long get_max_value_for_type(const char *type);
/* Records a final outcome for the address; is_ok for a delivered report. */
void failure_update(const vbuf_t *destaddr, bool is_ok);
/* Whether the address is paused now. */
bool failure_blocked(const vbuf_t *destaddr);

#ifdef __cplusplus
}
#endif

#endif
