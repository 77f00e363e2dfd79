/* The session state machine of connectors with CSM: one explicit machine per session that
 * every other thread feeds with events instead of waking the instance's turn loop. */
#ifndef KUV_CONNECTORS_CSM_H
#define KUV_CONNECTORS_CSM_H

#include "connectors/connector.h"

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

/* Feeds an event to the machine: 0 when there is none (the caller then signals the
 * instance's condition variable itself), else 1. */
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);

#ifdef __cplusplus
}
#endif

#endif
