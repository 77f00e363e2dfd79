// Neutral stand-ins for the named HTTP services: none is configured, so none can be reached.
#include "services/service.h"

extern "C" {

service_t *service_find(const char *) {
    return nullptr;
}

int service_perform(service_t *, connectorchild_t *, const char *, const char *, const char *,
                    vbuf_t *) {
    return 28;  // no endpoint could be tried
}

}  // extern "C"
