/* Driver libraries in the tools: a library is really opened so that a tool can load a driver,
 * but never closed, and no connector is served by one. */
#include <dlfcn.h>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "webmail/webmail.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_dll2 = 1;

void *dll_open2(const char *filename, int global) {
    void *handle = dlopen(filename, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle) {
        const char *why = dlerror();
        xlog(XLOG_DEBUG2, "%s: dlopen %s returned %p: %s\n", __func__, filename ? filename : "",
             handle, why ? why : "");
    }
    return handle;
}

void *dll_open(const char *filename) {
    return dll_open2(filename, 1);
}

void dll_close(void *handle) {}

void dll_func_setup(connector_t *connector) {}

int dll_serve(connectorthread_t *ct) {
    return 0;
}

}  // extern "C"
