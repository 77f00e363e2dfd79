/* Whether the stores take writes: a failed write of any back-end (a full disk, say) puts them
 * in a failing state that lasts until a write succeeds again, instead of one log line that is
 * forgotten. The general log says once that the store cannot be written and why, and once
 * that it can again; the failures between are counted and summarised, not logged one by one. */
#ifndef KUV_STORES_STOREHEALTH_H
#define KUV_STORES_STOREHEALTH_H

#ifdef __cplusplus
extern "C" {
#endif

/* A write failed: func is the caller, why the library's message. */
void store_health_failed(const char *func, const char *why);
/* A write succeeded: ends a failing state (cheap when there is none). */
void store_health_ok(void);
/* 1 while the stores are failing. */
int store_health_failing(void);
/* Writes failed since the stores began failing (0 when they are not). */
unsigned long store_health_failures(void);

#ifdef __cplusplus
}
#endif

#endif
