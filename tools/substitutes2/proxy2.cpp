/* No session proxy in kuvlfa and hostprobe. */
#include "connectors/proxy.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_proxy2 = 1;

void proxyentryinfo_free(proxyentryinfo_t *info) {}

}  // extern "C"
