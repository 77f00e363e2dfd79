// The protocol-driver library connector: the shared library list that driver and plugin
// libraries are opened through, and the connector's set-up, instance loop and built-in HTTP
// transport. The dialog with a driver is not built yet: DLL connectors bind their library
// (the engine does that when it creates them) but send nothing.
#include <dlfcn.h>

#include <mutex>
#include <unordered_map>

#include "connectors/connector-logline.h"
#include "foundation/log.h"
#include "webmail/nodriver.h"
#include "webmail/webmail.h"

namespace {

// One record per open library, counted by use, so that a library shared by connectors and
// plugins stays loaded while any of them holds it. Opening and closing happen while
// connectors and plugins are built or freed, normally one thread at a time; the lock keeps
// concurrent users of the list safe all the same.
std::mutex used_dlls_lock;
std::unordered_map<void *, int> used_dlls;

}  // namespace

extern "C" {

void *dll_open(const char *filename) {
    if (!filename) return nullptr;
    // On failure the loader's text stays for the caller, which logs it with the connector's name.
    void *handle = dlopen(filename, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> g(used_dlls_lock);
    int count = ++used_dlls[handle];
    if (count > 1) {
        // dlopen counted the same library once more; the list keeps one count per use.
        dlclose(handle);
        xlog(XLOG_DEBUG2,
             "%s: return existing dll usage for %s with handle at %p, now with count %d\n",
             __func__, filename, handle, count);
    } else {
        xlog(XLOG_DEBUG2, "%s: return new dll usage for %s with handle at %p\n", __func__, filename,
             handle);
    }
    return handle;
}

void dll_close(void *handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> g(used_dlls_lock);
    auto it = used_dlls.find(handle);
    if (it == used_dlls.end()) return;
    if (--it->second == 0) {
        used_dlls.erase(it);
        dlclose(handle);
    }
    xlog(XLOG_DEBUG, "%s: %d entries remain after removing %p\n", __func__, (int)used_dlls.size(),
         handle);
}

void dll_func_setup(connector_t *connector) {
    nodriver_setup(connector, "DLL");
}

int dll_serve(connectorthread_t *ct) {
    return nodriver_serve(ct, "DLL");
}

// The built-in HTTP transport needs the HTTP message layer, which is not built yet: an
// instance gets no transport record, and nothing is written or read.
int httptransport_init(connectorchild_t *cc) {
    CLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    return 0;
}

void httptransport_free(connectorchild_t *cc) {
    CLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
}

int httptransport_write(connectorchild_t *cc, vbuf_t *) {
    CLOG(cc, XLOG_DEBUG, "%s: %s no HTTP transport\n", __func__, ccname(cc));
    return 2;
}

int httptransport_read(connectorchild_t *cc, vbuf_t *) {
    CLOG(cc, XLOG_DEBUG, "%s: %s no HTTP transport\n", __func__, ccname(cc));
    return 2;
}

}  // extern "C"
