/* Keyed throttles: THROTTLE sections that limit how many messages agreeing in a set of
 * message options may pass within a time span. Each key keeps the times of its last
 * messages in a ring, in memory and in a LevelDB store of the throttle's own, so counts
 * survive a restart; a message over the limit is refused, delayed, logged, dropped or sent
 * to another connector. */
#ifndef KUV_CONNECTORS_THROTTLE_H
#define KUV_CONNECTORS_THROTTLE_H

#include <stdint.h>
#include <time.h>

#include "connectors/connector-types.h"
#include "stores/ldb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;

typedef enum throttling_verdict_e {
    THROTTLING_PASS = 0,
    THROTTLING_REJECT = 1,
    THROTTLING_DROP = 2,
    THROTTLING_REROUTE = 3
} throttling_verdict_t;

typedef enum throttling_mode_e {
    TM_DEALERS_CHOICE = 0, /* REJECT when receiving, DELAY when sending */
    TM_REJECT = 1,
    TM_DELAY = 2,
    TM_LOG = 3,
    TM_DROP = 4,
    TM_REROUTE = 5
} throttling_mode_t;

/* The details of one verdict; the texts are owned. */
typedef struct throttling_result_s {
    int delay; /* seconds to hold the message */
    char *status_info_text;
    char *reroute_to; /* connector name of a reroute */
} throttling_result_t;

/* One key's ring of message times. */
typedef struct throttling_entry_s {
    uint8_t next;    /* slot written next; the oldest once the ring is full */
    uint8_t counter; /* messages in the current slot, modulo limit2 */
    uint16_t limit, limit2;
    time_t *timestamps; /* limit slots, 0 empty */
} throttling_entry_t;

typedef struct throttling_map_s throttling_map_t;

/* One THROTTLE section. */
typedef struct throttling_config_s {
    char *name;
    throttling_mode_t mode;
    int limit;  /* slots per ring, 1 to 256 */
    int limit2; /* messages per slot */
    int nkeys;
    int *keys; /* option keys of the key, in configured order */
    int timespan;
    throttling_map_t *entries; /* digest -> ring */
    ldb_t *db;
    time_t irrelevant_at; /* wall clock of the next in-memory trim */
    char *reason;
    char *reroute_to;
    mutex_t *lock;
    int interrupted; /* the last store walk stopped on its time budget */
} throttling_config_t;

const char *throttling_verdict_name(int verdict);
const char *throttling_mode_name(int mode);

void throttling_result_init(throttling_result_t *result);
void throttling_result_cleanup(throttling_result_t *result);
void throttling_result_destroy(throttling_result_t *result);

/* Reads every THROTTLE section and the GENERAL THROTTLE_IN and THROTTLE_OUT names; 0. */
int throttling_init(dynconf3_t *dc);
/* Reads one section into the throttle of that name; 0, or -1 when the throttle was removed. */
int throttling_config_init(const char *name, conf_section_t *section);
/* The throttle of that name, or NULL; it lives until its section turns invalid. */
throttling_config_t *throttling_find(const char *name);
/* The throttle of that name, else the global list of the direction (incoming 1 or 0). */
int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result);
/* Every throttle named in the list (char * names) in order, until one does not pass. */
int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result);
/* Old rings out of memory and store; after every main-loop turn. */
void throttling_trim(void);
void throttling_trim_one(throttling_config_t *config, time_t now);
/* Frees every throttle (closing its store) and the name lists. */
void throttling_cleanup(void);

/* Rings. */
throttling_entry_t *throttling_entry_create(int limit, int limit2);
void throttling_entry_free(throttling_entry_t *entry);
void throttling_entry_add_ts(throttling_entry_t *entry, time_t t);
void throttling_entry_update_limit(throttling_entry_t *entry, int limit, int limit2);
/* The record of a ring; 0, or -1 when it could not be built. */
int throttling_entry_to_cbor(const throttling_entry_t *entry, vbuf_t *out);
/* A ring shaped as the throttle's, or NULL when the bytes are no map. */
throttling_entry_t *throttling_entry_from_cbor(const throttling_config_t *config, const char *bytes,
                                               size_t len);

#ifdef __cplusplus
}
#endif

#endif
