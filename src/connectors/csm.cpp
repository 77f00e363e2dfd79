#include "connectors/csm.h"

// Until sessions run through the machine no event is taken here: the caller wakes the
// instance through its condition variable.
extern "C" int csm_handle_event(csm_t *, csm_event_t, void *) {
    return 0;
}
