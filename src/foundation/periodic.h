/* Logging services on top of the logger: messages that may repeat very often are written
 * once and then summarised per time window; start-up loading loops report a running count;
 * timed operations that reach the profiling threshold write a line to the profiling log. */
#ifndef KUV_FOUNDATION_PERIODIC_H
#define KUV_FOUNDATION_PERIODIC_H

#include <time.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;

/* One suppressed message text (the text is the key of the map). */
typedef struct periodic_entry {
    int count;    /* occurrences in the current window */
    int delta;    /* window length in seconds, 5 to 86400 */
    int facility; /* log facility of the message */
    time_t after; /* monotonic second at which the window ends */
    int level;    /* level of the summaries: XLOG_INFO, or that of periodic_entry_at */
} periodic_entry_t;

/* One timed operation: its monotonic start. */
typedef struct profiling {
    struct timespec start;
} profiling_t;

/* Seconds an operation must last to be profiled; set by the configuration refresh, atomically
 * (profiling_on, declared with the logger, says whether profiling is on). */
extern float profiling_threshold;

void periodic_init(void);
/* One occurrence of the message in text; level carries level and facility; cc is the
 * connector instance the message belongs to, or NULL. */
void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text);
/* One occurrence of a fault that must be seen at its own level (a warning): the first writes
 * line (which may name what differs each time: a message, an id) at level, in the general
 * log; the repeats are counted under key and summarised at the same level. */
void periodic_entry_at(int level, const char *key, const char *line);
/* Summarises the windows that have ended (the main loop calls it once a second). */
void periodic_flush(void);
/* Writes every pending summary and frees the map (shutdown). */
void periodic_clear(void);
/* One step of the progress counter of a loading loop; NULL ends the current count.
 * Returns the counter. */
long periodic_log(const char *title, const char *suffix);

void profiling_init(profiling_t *data);
void profiling_release(profiling_t *data);
void profiling_start(profiling_t *data);
void profiling_complete(profiling_t *data, const vbuf_t *op);
/* profiling_complete for one operation a connector instance read and processed: what it was
 * (what), the instance (where) and the message it concerned when id is not empty, named
 * before the instance when id_before_where is set and after it otherwise. */
void profiling_complete_op(profiling_t *data, const vbuf_t *what, const char *where,
                           const vbuf_t *id, int id_before_where);

#ifdef __cplusplus
}
#endif

#endif
