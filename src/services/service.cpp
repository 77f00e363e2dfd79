// Named HTTP services (SERVICE sections): endpoints that the queue-entry store and the
// credit service call by name. SERVICE sections are not read yet, so no service exists: none
// is found, and a request tries no endpoint.
#include "services/service.h"

#include "foundation/log.h"

extern "C" {

service_t *service_find(const char *name) {
    xlog(XLOG_DEBUG2, "%s: no service `%s'\n", __func__, name ? name : "");
    return nullptr;
}

int service_perform(service_t *, connectorchild_t *, const char *path, const char *, const char *,
                    vbuf_t *) {
    xlog(XLOG_DEBUG2, "%s: no endpoint to try for `%s'\n", __func__, path ? path : "");
    return 28;  // no endpoint could be tried
}

}  // extern "C"
