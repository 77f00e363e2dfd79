// Plugin and URL-handler configurations bound to a shared library: creation, the library's
// opening with the hooks it exports, the change check of its file, and freeing.
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "services/plugin.h"
#include "webmail/webmail.h"

namespace {

// The hooks a plugin library may export, with the function number each serves.
struct hook_t {
    const char *symbol;
    int function;
};
constexpr hook_t kHooks[] = {
    {"before_receive", 1},   {"before_send", 2},   {"after_send", 3},
    {"after_dlr", 4},        {"route", 5},         {"before_route", 6},
    {"before_dlr", 8},       {"create_config", 9}, {"destroy_config", 10},
    {"db_init", 20},         {"db_close", 21},     {"db_exec", 22},
    {"db_appendquoted", 23}, {"db_appendsql", 24}, {"db_appendid", 25},
};

}  // namespace

extern "C" {

http_pluginconfig_t *http_pluginconfig_create(void) {
    return static_cast<http_pluginconfig_t *>(zot_calloc(1, sizeof(http_pluginconfig_t)));
}

void http_pluginconfig_free(http_pluginconfig_t *config) {
    if (!config) return;
    dll_close(config->handle);
    if (config->queue) {
        zot_free(config->queue->name);
        zot_free(config->queue);
    }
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
    void *handle = dll_open(config->filename);
    if (!handle) {
        config->callback = nullptr;
        return 0;
    }
    if (config->handle) dll_close(config->handle);
    config->handle = handle;
    config->lang = HTTP_PLUGIN_LANG_C;
    config->instances = config->instances > 0 ? config->instances : 1;
    if (config->queue)
        for (const hook_t &h : kHooks)
            config->functions[h.function] = dlsym(handle, h.symbol) ? 1 : 0;
    struct stat st;
    if (stat(config->filename, &st) == 0) config->timestamp = st.st_mtime;
    if (!config->function) {
        xlog(XLOG_DEBUG, "%s: Loaded library `%s'\n", __func__, config->filename);
        return 1;
    }
    config->callback = dlsym(handle, config->function);
    if (!config->callback) {
        xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", __func__, config->function,
             config->filename);
        dll_close(config->handle);
        config->handle = nullptr;
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Loaded library `%s' function `%s'\n", __func__, config->filename,
         config->function);
    return 1;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config) {
    if (!config || !config->filename) return;
    struct stat st;
    if (stat(config->filename, &st) != 0) {
        xlog(XLOG_ERROR, "%s: file `%s' disappeared!\n", __func__, config->filename);
        config->flags |= 1;
        return;
    }
    if (st.st_mtime == config->timestamp) {
        xlog(XLOG_DEBUG2, "%s: file `%s' is unchanged\n", __func__, config->filename);
        return;
    }
    // A first check only records the time.
    if (config->timestamp) config->flags |= 4;
    xlog(XLOG_DEBUG2, "%s: will need to %s file %s with timestamp %lx\n", __func__,
         config->timestamp ? "reload" : "load", config->filename, (unsigned long)st.st_mtime);
    config->timestamp = st.st_mtime;
}

}  // extern "C"
