// Plugin and URL-handler configurations bound to a shared library: creation, the library's
// opening with the hooks it exports, its reopening after the file changed, the change check
// of its file, and freeing.
#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "connectors/connector-pacing.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "services/plugin.h"
#include "webmail/webmail.h"

namespace {

// The symbols a plugin library may export: the hook slot each fills and its function number
// (0 for those without a presence byte).
struct symbol_t {
    const char *symbol;
    size_t offset;
    int function;
};

#define SLOT(field) offsetof(pluginq_t, field)
const symbol_t kSymbols[] = {
    {"create_config", SLOT(create_config), 9},
    {"destroy_config", SLOT(destroy_config), 10},
    {"before_receive", SLOT(before_receive), 1},
    {"before_route", SLOT(before_route), 6},
    {"before_send", SLOT(before_send), 2},
    {"after_send", SLOT(after_send), 3},
    {"before_dlr", SLOT(before_dlr), 8},
    {"after_dlr", SLOT(after_dlr), 4},
    {"route", SLOT(route), 5},
    {"plugin_thread_start", SLOT(thread_start), 0},
    {"plugin_thread_stop", SLOT(thread_stop), 0},
    {"db_init", SLOT(db_init), 20},
    {"db_close", SLOT(db_close), 21},
    {"db_exec", SLOT(db_exec), 22},
    {"db_appendquoted", SLOT(db_appendquoted), 23},
    {"db_appendsql", SLOT(db_appendsql), 24},
    {"db_appendid", SLOT(db_appendid), 25},
    {"testit", SLOT(testit), 0},
};
#undef SLOT

using retired_t = std::vector<void *>;

// Closes the retired libraries once no hook runs in any of them; with the lock held.
void release_retired(http_pluginconfig_t *config) {
    if (config->calls > 0) return;
    if (config->dead_handle) dll_close(config->dead_handle);
    config->dead_handle = nullptr;
    if (auto *r = static_cast<retired_t *>(config->retired)) {
        for (void *h : *r) dll_close(h);
        r->clear();
    }
}

// Puts the open library aside; it stays open while a hook may still run in it.
void retire_handle(http_pluginconfig_t *config) {
    if (!config->handle) return;
    if (config->dead_handle) {
        if (config->calls > 0) {
            if (!config->retired) config->retired = new retired_t;
            static_cast<retired_t *>(config->retired)->push_back(config->dead_handle);
        } else {
            dll_close(config->dead_handle);
        }
    }
    config->dead_handle = config->handle;
    config->handle = nullptr;
}

}  // namespace

extern "C" {

http_pluginconfig_t *http_pluginconfig_create(void) {
    auto *config = static_cast<http_pluginconfig_t *>(zot_calloc(1, sizeof(http_pluginconfig_t)));
    config->lock = static_cast<pthread_mutex_t *>(zot_calloc(1, sizeof(pthread_mutex_t)));
    pthread_mutex_init(config->lock, nullptr);
    config->qstats = qstats_create();
    return config;
}

void http_pluginconfig_free(http_pluginconfig_t *config) {
    if (!config) return;
    if (config->queue) pluginq_free(config->queue);
    dll_close(config->handle);
    dll_close(config->dead_handle);
    if (auto *r = static_cast<retired_t *>(config->retired)) {
        for (void *h : *r) dll_close(h);
        delete r;
    }
    zot_free(config->filename);
    zot_free(config->function);
    zot_free(config->prefix);
    zot_free(config->server);
    zot_free(config->configstr);
    zot_free(config->connector_name);
    zot_free(config->connectors);
    zot_free(config->cafile);
    if (config->url) refcounter_free(config->url);
    qstats_free(config->qstats);
    if (config->wuj_pool) {
        pool_clear(config->wuj_pool);
        pool_destroy(config->wuj_pool);
    }
    if (config->lock) {
        pthread_mutex_destroy(config->lock);
        zot_free(config->lock);
    }
    zot_free(config);
}

int http_pluginconfig_open(http_pluginconfig_t *config) {
    if (!config || !config->filename) return 0;
    void *handle = dll_open(config->filename);
    if (!handle) {
        // The text dll_open2 gives when a library does not open, so that both reads look alike.
        xlog(XLOG_ERROR, "%s: Can't open library: %s\n", "dll_open2", dlerror());
        config->callback = nullptr;
        return 0;
    }
    if (config->handle) dll_close(config->handle);
    config->handle = handle;
    // Written once: a reload reopens the library under calls that read the kind.
    if (config->lang != HTTP_PLUGIN_LANG_C) config->lang = HTTP_PLUGIN_LANG_C;
    // A URL handler serves on every connection; a plugin's count is its INSTANCES.
    if (!config->queue && config->instances <= 0) config->instances = 1;
    if (config->queue) {
        for (const symbol_t &s : kSymbols) {
            void *sym = dlsym(handle, s.symbol);
            memcpy(reinterpret_cast<char *>(config->queue) + s.offset, &sym, sizeof sym);
            if (s.function) config->functions[s.function] = sym ? 1 : 0;
        }
    }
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

int http_pluginconfig_reload(http_pluginconfig_t *config) {
    if (!config) return 0;
    if (!(config->flags & 4) && config->handle) return 1;
    retire_handle(config);
    // Closed at once when no call runs in it, so that the file is read anew: the loader
    // hands back a library of that name that is still open.
    release_retired(config);
    int ok = http_pluginconfig_open(config);
    if (!ok) config->flags |= 1;
    config->flags &= ~4;
    return ok;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config) {
    if (!config || !config->filename) return;
    if (config->lock) pthread_mutex_lock(config->lock);
    struct stat st;
    if (stat(config->filename, &st) != 0) {
        xlog(XLOG_ERROR, "%s: file `%s' disappeared!\n", __func__, config->filename);
        config->flags |= 1;
    } else if (st.st_mtime == config->timestamp) {
        xlog(XLOG_DEBUG2, "%s: file `%s' is unchanged in pluginfile at %p\n", __func__,
             config->filename, (void *)config);
    } else {
        // A first check only records the time.
        if (config->timestamp) config->flags |= 4;
        xlog(XLOG_DEBUG2, "%s: will need to %s file %s in pluginfile at %p with timestamp %lx\n",
             __func__, config->timestamp ? "reload" : "load", config->filename, (void *)config,
             (unsigned long)st.st_mtime);
        config->timestamp = st.st_mtime;
    }
    release_retired(config);
    if (config->lock) pthread_mutex_unlock(config->lock);
}

int http_pluginconfig_get_flags(http_pluginconfig_t *config) {
    if (!config) return 0;
    pthread_mutex_lock(config->lock);
    int flags = config->flags;
    pthread_mutex_unlock(config->lock);
    return flags;
}

void http_pluginconfig_set_flags(http_pluginconfig_t *config, int flags) {
    if (!config) return;
    pthread_mutex_lock(config->lock);
    config->flags |= flags;
    pthread_mutex_unlock(config->lock);
}

}  // extern "C"
