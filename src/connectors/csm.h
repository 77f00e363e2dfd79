/* The session state machine of connectors with CSM: one explicit machine per session that
 * every other thread feeds with events instead of waking the instance's turn loop. Only the
 * instance thread steps the machine, reads the socket (inside a libevent loop) and writes it. */
#ifndef KUV_CONNECTORS_CSM_H
#define KUV_CONNECTORS_CSM_H

#include <time.h>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum csm_event_e {
    CSM_EVENT_NONE = 0,
    CSM_EVENT_ENTRY_IN_QUEUE = 1,
    CSM_EVENT_CONNECTED = 2,
    CSM_EVENT_GOT_BIND_REQUEST = 3,
    CSM_EVENT_GOT_BIND_RESPONSE = 4,
    CSM_EVENT_BIND_RESPONSE_SENT = 5,
    CSM_EVENT_GOT_MSG_RESPONSE = 6,
    CSM_EVENT_TIMEOUT_ETC = 7,
    CSM_EVENT_GOT_UNBIND_REQUEST = 8,
    CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
    CSM_EVENT_READ_FATAL = 10,
    CSM_EVENT_GOT_FAILED_RESPONSE = 11,
    CSM_EVENT_BIND = 12,
    CSM_EVENT_UNBIND = 13,
    CSM_EVENT_UNBIND_SENT = 14,
    CSM_EVENT_OK_TO_CONNECT = 15,
    CSM_EVENT_SLAVE_IS_BOUND = 16,
    CSM_EVENT_ALL_PROXIES_GONE = 17,
    CSM_EVENT_DATA_TO_SEND = 18,
    CSM_EVENT_WINDOW_IS_FULL = 19,
    CSM_EVENT_TERMINATE = 20,
    CSM_EVENT_CAN_RECEIVE = 21
} csm_event_t;

typedef enum csm_state_e {
    CSM_STATE_IDLE = 0,
    CSM_STATE_LISTENING = 1,
    CSM_STATE_FAILED = 2,
    CSM_STATE_ERROR = 3,
    CSM_STATE_CONNECTING = 10,
    CSM_STATE_CONNECTED_OUT = 11,
    CSM_STATE_BIND_OUT = 12,
    CSM_STATE_BIND_SENT = 13,
    CSM_STATE_SET_BOUND = 14,
    CSM_STATE_CONNECTED_IN = 20,
    CSM_STATE_BOUND = 21,
    CSM_STATE_BOUND_SEND_REPLY = 22,
    CSM_STATE_ACTIVE = 30,
    CSM_STATE_SEND_PDUS = 31,
    CSM_STATE_WINDOW_FULL = 32,
    CSM_STATE_CLOSING_OUT = 40,
    CSM_STATE_UNBIND_SENT = 41,
    CSM_STATE_DISCONNECTED = 42,
    CSM_STATE_GET_PROXY_IN = 70,
    CSM_STATE_PROXY_SLAVE_BIND = 71,
    CSM_STATE_PROXY_SLAVE_BINDING = 72,
    CSM_STATE_PROXY_BEFORE_BIND = 73,
    CSM_STATE_PROXY_BIND_OUT = 74,
    CSM_STATE_PROXY_BIND_SENT = 75,
    CSM_STATE_PROXY_SLAVE_BOUND = 76,
    CSM_STATE_STOP_PROXY = 77,
    CSM_STATE_TERMINATED = 99
} csm_state_t;

/* Flag bits of csm_t.flags. */
#define CSM_FLAG_TERMINATE 0x1
#define CSM_FLAG_PROXY 0x2
#define CSM_FLAG_PROXY_CAN_BIND 0x4
#define CSM_FLAG_BIND_RESPONSE_SENT 0x8
#define CSM_FLAG_ALL_PROXIES_GONE 0x10
#define CSM_FLAG_RUN_EVENT_LOOP 0x20
#define CSM_FLAG_UNBIND 0x40
#define CSM_FLAG_ADD_SESSION 0x80
#define CSM_FLAG_SESSION_OK 0x100
/* The bits a machine keeps from one session to the next (the idle step drops the rest): a
 * terminate request is for the machine, not for a session. Every other bit is of the session
 * that ended: its marks (PROXY, RUN_EVENT_LOOP, SESSION_OK), which the next session sets anew,
 * and what was asked of it too late for it to act on (UNBIND, PROXY_CAN_BIND,
 * ALL_PROXIES_GONE, BIND_RESPONSE_SENT, ADD_SESSION): kept, these would end the next session
 * right after its bind or step it past a bind it has not made. */
#define CSM_FLAGS_MACHINE CSM_FLAG_TERMINATE
/* What a session started straight from IDLE keeps (CSM_EVENT_OK_TO_CONNECT, which skips the
 * idle step): the machine's bits, and where its thread sleeps (the event loop), which is no
 * request and is needed for the wake-up that follows. */
#define CSM_FLAGS_KEPT_ON_CONNECT (CSM_FLAGS_MACHINE | CSM_FLAG_RUN_EVENT_LOOP)

struct event_base;
struct event;

struct csm_s {
    int flags;
    csm_state_t state;
    thread_state_t threadstate;
    time_t disconnect_after; /* monotonic; 0 none */
    zotcond_t *cond;         /* the instance's; its mutex guards every member */
    QE *qe;                  /* the entry that made the machine connect */
    struct event_base *event_base;
    struct event *read_event;
    struct event *selfpipe_event;
    int selfpipe[2];
    vbuf_t flagbuf;
    connectorchild_t *cc; /* the instance stepping the machine, for its log lines */
};

/* A machine in IDLE, or NULL when the self-pipe cannot be made (the instance then runs on
 * the turn loops). */
csm_t *csm_create(zotcond_t *cond);
void csm_free(csm_t *csm);
/* One step; 0 once the machine has reached TERMINATED, else 1. */
int csm_run(csm_t *csm, connectorthread_t *ct);
/* Feeds an event to the machine: 0 when there is none (the caller then signals the
 * instance's condition variable itself), else 1. */
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);
const char *csm_state_name(int state);
const char *csm_event_name(int event);
/* The names of the set bits joined by " | ", "-" for none; kept in buf. */
const char *csm_flag_name(int flags, vbuf_t *buf);

#ifdef __cplusplus
}
#endif

#endif
