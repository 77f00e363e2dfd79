// Stand-ins of the plugin runtime and the driver-library loader for the connectors'
// configuration pass. Loading is real (dlopen with immediate binding and global symbols, the
// loader counting uses), so tests and the daemon can attach libraries built for them; the
// PLUGIN sections come from the test's registry, the HTTP transport is absent.
#include <dlfcn.h>
#include <sys/stat.h>

#include "foundation/memory.h"
#include "foundation/pool.h"
#include "support/build_services.h"
#include "webmail/webmail.h"

namespace kuvtest {
std::map<std::string, http_pluginconfig_t *> plugin_registry;
}  // namespace kuvtest

extern "C" {

void *dll_open(const char *filename) {
    // The loader's error text stays for the caller to read with dlerror.
    return filename ? dlopen(filename, RTLD_NOW | RTLD_GLOBAL) : nullptr;
}

void dll_close(void *handle) {
    if (handle) dlclose(handle);
}

http_pluginconfig_t *http_pluginconfig_create(void) {
    return static_cast<http_pluginconfig_t *>(zot_calloc(1, sizeof(http_pluginconfig_t)));
}

void http_pluginconfig_free(http_pluginconfig_t *config) {
    if (!config) return;
    dll_close(config->handle);
    zot_free(config->filename);
    zot_free(config->function);
    zot_free(config->prefix);
    zot_free(config->server);
    zot_free(config->configstr);
    zot_free(config->connector_name);
    if (config->wuj_pool) {
        pool_clear(config->wuj_pool);
        pool_destroy(config->wuj_pool);
    }
    zot_free(config);
}

int http_pluginconfig_open(http_pluginconfig_t *config) {
    if (!config || !config->filename) return 0;
    config->handle = dll_open(config->filename);
    if (!config->handle) return 0;
    config->callback = config->function ? dlsym(config->handle, config->function) : nullptr;
    config->instances = 1;
    struct stat st;
    if (stat(config->filename, &st) == 0) config->timestamp = st.st_mtime;
    return config->callback ? 1 : 0;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config) {
    if (!config || !config->filename) return;
    struct stat st;
    if (stat(config->filename, &st) != 0)
        config->flags |= 1;
    else if (st.st_mtime != config->timestamp)
        config->flags |= 4;
}

http_pluginconfig_t *plugin_find(const char *name) {
    if (!name) return nullptr;
    auto it = kuvtest::plugin_registry.find(name);
    return it == kuvtest::plugin_registry.end() ? nullptr : it->second;
}

int httptransport_init(connectorchild_t *) {
    return -1;
}
void httptransport_free(connectorchild_t *) {}
int httptransport_write(connectorchild_t *, vbuf_t *) {
    return -1;
}
int httptransport_read(connectorchild_t *, vbuf_t *) {
    return -1;
}

}  // extern "C"
