/* The persisted state of connectors (an administrator's forced close outlives a restart)
 * and the notifiers that turn state changes, queue sizes, floods and throttles into short
 * messages routed through a named connector, at most once per interval. */
#ifndef KUV_CONNECTORS_CONNECTORSTATE_H
#define KUV_CONNECTORS_CONNECTORSTATE_H

#include <sys/time.h>

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of connectorstate_t.flags. */
#define CONNECTORSTATE_FORCED_CLOSE 1

typedef struct connectorstate_s {
    int flags;
} connectorstate_t;

/* Opens the store on the back end (BACKEND_LEVELDB, else the hash file); 0 or -1. */
int connectorstate_init(int backend);
void connectorstate_shutdown(void);
/* Stores the connector's state (an empty state deletes its record); 0. */
int connectorstate_save(connector_t *connector);
/* Applies the stored state of a new connector: sets a stored forced close, never clears. */
void connectorstate_load(connector_t *connector);
void connectorstate_from_connector(connectorstate_t *state, connector_t *connector);
void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state);
/* Removes the hash file of an earlier installation once it holds no record (LevelDB open). */
void connectorstate_delete_tcdb_if_empty(void);

typedef enum notifier_type_e {
    NOTIFIER_STATE_CHANGE = 0,
    NOTIFIER_QUEUE_SIZE_OVER = 1,
    NOTIFIER_FLOOD = 2,
    NOTIFIER_THROTTLE = 3
} notifier_type_t;
#define NOTIFIER_TYPES 4

typedef struct notifier_s {
    int interval; /* seconds between two notifications */
    int value;    /* QUEUESIZE threshold */
    /* No notification before this moment, on the monotonic clock so that a step of the
     * wall clock neither mutes nor repeats notifications. */
    struct timeval not_before;
    mutex_t *lock;
    char *connector; /* the carrier */
    char *destaddr;
    qrp_oh_t *oh; /* extra options of every notification */
} notifier_t;

/* NOTIFY values (char *) into NOTIFIER_TYPES lists (pbuf_t * of notifier_t *, NULL when a
 * type has none); NULL without values or when any value fails to parse. */
pbuf_t **notifier_create_from_list(pbuf_t *values);
void notifier_free_lists(pbuf_t **lists);
notifier_t *notifier_create_from_str(const char *text, int *type);
int notifier_parse_from_str(notifier_t *notifier, const char *text, int *type);
notifier_t *notifier_create(void);
void notifier_free(notifier_t *notifier);

/* Fires the connector's state-change notifiers for the instance's new state. */
void notify_state_change(connectorchild_t *cc, thread_state_t state);
/* Lets the connector's queue-size notifiers look at its queues before an enqueue. */
void notify_queue_size(connectorchild_t *cc);
/* A flood of the instance's user towards destaddr. */
void notify_flood(connectorchild_t *cc, const char *destaddr);
/* Tells the connector's throttle notifiers that a throttle refused or dropped a message. */
void notify_throttle(connectorchild_t *cc, const char *text);
/* Routes one notification text through the notifier's carrier. Called with the notifier's
 * lock held, which it lets go while the text is routed. */
void notifier_notify(notifier_t *notifier, connectorchild_t *cc, const char *message)
    KUV_REQUIRES(notifier->lock);

#ifdef __cplusplus
}
#endif

#endif
