/* The flood filter of a connector (FLOOD interval[unit]:count): at most count received
 * messages to one destination address within any interval seconds. Refused messages count
 * too, so a sender that keeps trying stays refused until it pauses for a whole window. */
#ifndef KUV_SERVICES_FLOOD_H
#define KUV_SERVICES_FLOOD_H

#include <time.h>

#include "foundation/lock.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;
typedef struct QE QE;

/* One destination: a ring of the arrival times of its latest messages, in the recency list. */
typedef struct flood_entry_s {
    int next_ix;
    time_t *times; /* count slots, 0 where none yet */
    struct flood_entry_s *prev, *next;
    vbuf_t key;
} flood_entry_t;

typedef struct flood_s {
    int count;    /* ring size: the allowed count plus 1 */
    int interval; /* seconds */
    time_t last_trim;
    mutex_t *lock;
    void *map;          /* destination -> flood_entry_t */
    flood_entry_t list; /* sentinel: next the least, prev the most recently used */
} flood_t;

/* Largest count a FLOOD value may allow: every destination keeps a ring of that many time
 * stamps. */
#define FLOOD_MAX_COUNT 1000000

flood_t *flood_from_string(const char *text);
flood_t *flood_create(void);
void flood_free(flood_t *filter);
flood_entry_t *flood_entry_create(int size);
void flood_entry_free(flood_entry_t *entry);
/* The destination's entry, created and added when missing; under the filter's lock. */
flood_entry_t *flood_entry_for(flood_t *filter, const char *address);
/* 0 to pass, 8 refused (flooded, or no destination). */
int flood_isok(connectorchild_t *cc, QE *qe, time_t now);
/* Drops destinations quiet for longer than the window; at most once per second. */
void flood_trim(flood_t *filter, time_t now);
/* Consistency report: entries in the map and counted along the recency list both ways. */
void flood_get_count(flood_t *filter, long *inmap, int *forward, int *backward);

#ifdef __cplusplus
}
#endif

#endif
