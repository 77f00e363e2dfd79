// The plugin registry and its lifecycle: the PLUGIN sections read at start-up and every
// refresh, the start of library workers with a reload signal to each plugin, and the stop and
// freeing at shutdown. Plugins are never dropped before shutdown, so connectors, route entries
// and database profiles may keep pointers to them across refreshes.
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "services/wuj.h"

namespace {

// In the order the PLUGIN sections were first read. Changed only at start-up and refresh,
// while connector threads are paused, so readers take no lock.
std::vector<http_pluginconfig_t *> plugins;
// Empty means PERL_SERVER is not set. plugin_createall fills it before it reads the PLUGIN
// sections, because load_file needs it for a library ending in .pl.
std::string perl_server;

struct pluginload_t {
    // 0 until a section fails. From then on plugin_loadone returns at once, so the sections after
    // the failing one are not applied.
    int rc;
    int loglevel;  // the default of a plugin's LOGLEVEL
};

// An option that is missing and one that is empty both come back as "", so callers need a single
// test. The buffer is freed here and the text is a copy.
std::string section_text(conf_section_t *section, conf_name_t name) {
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, name, &v);
    std::string text;
    if (v) {
        char *s = vbuf_tostring(v);
        if (s) text = s;
        vbuf_destroy(v);
    }
    return text;
}

// An empty value stores NULL, so an option taken out of the configuration is also cleared at the
// next refresh.
void replace(char **field, const std::string &value) {
    zot_free(*field);
    *field = value.empty() ? nullptr : xstrdup(value.c_str());
}

// Fixed by the first reading of the section: LIBRARY, SERVER and with them the kind.
void load_file(http_pluginconfig_t *config, conf_section_t *section, pluginload_t *load) {
    pluginq_t *q = config->queue;
    std::string library = section_text(section, CONF_PLUGIN_LIBRARY);
    if (library.empty()) return;
    // A set filename marks the section as read: plugin_loadone does not call load_file again for
    // this plugin. It is stored before the instance check, so this holds for a plugin with 0
    // instances too.
    config->filename = xstrdup(library.c_str());
    if (q->instances == 0) return;
    std::string server = section_text(section, CONF_PLUGIN_SERVER);
    if (!server.empty()) {
        xlog(XLOG_DEBUG2, "%s: plugin `%s' is handled by server `%s'\n", __func__, nn(q->name),
             server.c_str());
        plugin_wuj_init(config, server.c_str());
        return;
    }
    // The extension runs from the last dot of the whole path and keeps its case: "hooks/a.pl"
    // gives ".pl", "hooks/a" gives "null".
    size_t dot = library.rfind('.');
    std::string ext = dot == std::string::npos ? "null" : library.substr(dot);
    xlog(XLOG_DEBUG2, "%s: plugin `%s' has file extension `%s'\n", __func__, nn(q->name),
         ext.c_str());
    if (ext == ".pl") {
        if (perl_server.empty()) {
            xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
                 __func__, library.c_str());
            // plugin_createall returns this value to its caller.
            load->rc = -1;
            return;
        }
        plugin_wuj_init(config, perl_server.c_str());
        return;
    }
    // Only a plugin whose kind is still undecided is opened as a library. plugin_loadone already
    // holds the queue lock here, so the order is queue lock first, then config lock.
    if (config->lang == HTTP_PLUGIN_LANG_INVALID) {
        pthread_mutex_lock(config->lock);
        http_pluginconfig_open(config);
        pthread_mutex_unlock(config->lock);
    }
}

// Runs once for each PLUGIN section. A known name is updated in place, which keeps the pointers
// held elsewhere valid; a new name gets a config and a queue. Both branches leave with the queue
// lock held, and it is released at the end.
void plugin_loadone(const char *name, conf_section_t *section, void *arg) {
    auto *load = static_cast<pluginload_t *>(arg);
    if (load->rc != 0) return;
    // A missing INSTANCES counts as 1, a negative one as 0.
    int instances = (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1);
    if (instances < 0) instances = 0;
    xlog(XLOG_DEBUG, "%s: enter for `%s' with %d instances\n", __func__, nn(name), instances);
    http_pluginconfig_t *config = plugin_find(name);
    pluginq_t *q;
    if (config) {
        q = config->queue;
        pthread_mutex_lock(&q->lock);
        q->instances = instances;
        // Without a pool only the count is stored; plugins_start runs later and starts the
        // threads.
        if (q->thread_pool) pool_resize(q->thread_pool, instances);
    } else {
        config = http_pluginconfig_create();
        q = pluginq_create(name, instances);
        config->queue = q;
        pthread_mutex_lock(&q->lock);
        plugins.push_back(config);
    }
    config->instances = instances;
    q->offset = (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0);
    config->loglevel =
        (int)dynconf3_section_get_long_value(section, CONF_PLUGIN_LOGLEVEL, load->loglevel);
    replace(&config->connectors, section_text(section, CONF_PLUGIN_CONNECTORS));
    // The bit is set or cleared at every reading, so removing the option turns it off at a
    // refresh.
    if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0) > 0)
        q->flags |= 1;
    else
        q->flags &= ~1;
    replace(&config->configstr, section_text(section, CONF_PLUGIN_CONFIG));
    replace(&q->dbprofile, section_text(section, CONF_PLUGIN_DBPROFILE));
    if (q->dbprofile)
        xlog(XLOG_DEBUG2, "%s: plugin `%s' at %p uses dbprofile `%s'\n", __func__, nn(name),
             (void *)config, q->dbprofile);
    std::string url = section_text(section, CONF_PLUGIN_URL);
    if (!url.empty()) {
        config->maxreply = dynconf3_section_get_long_value(section, CONF_PLUGIN_MAXREPLY,
                                                           PLUGIN_HTTP_MAXREPLY_DEFAULT);
        replace(&config->cafile, section_text(section, CONF_PLUGIN_SSL_CAFILE));
        // A plugin already loaded as another kind keeps that kind even when a URL appears in its
        // section later.
        if (config->lang == HTTP_PLUGIN_LANG_INVALID || config->lang == HTTP_PLUGIN_LANG_HTTP)
            plugin_http_set_url(config, url.c_str());
    } else if (!config->filename) {
        load_file(config, section, load);
        // With neither URL nor LIBRARY there is nothing to run, so the queue's count drops to 0,
        // while config->instances keeps the configured number.
        if (!config->filename) q->instances = 0;
    }
    pthread_mutex_unlock(&q->lock);
}

}  // namespace

extern "C" {

// A linear search with an exact, case-sensitive match. The result still belongs to the registry,
// and after plugin_shutdown every name gives NULL.
http_pluginconfig_t *plugin_find(const char *name) {
    xlog(XLOG_DEBUG, "%s: looking for plugin `%s' among %d plugins\n", __func__, name ? name : "",
         (int)plugins.size());
    if (!name) return nullptr;
    for (http_pluginconfig_t *p : plugins)
        if (p->queue && p->queue->name && strcmp(p->queue->name, name) == 0) return p;
    return nullptr;
}

// Walks the registry itself, so func must not add a plugin: growing the vector would invalidate
// the iteration. plugin_foreach is the one for that.
void plugin_foreach_ro(void (*func)(http_pluginconfig_t *, void *), void *arg) {
    if (!func) return;
    for (http_pluginconfig_t *p : plugins) func(p, arg);
}

void plugin_foreach(void (*func)(http_pluginconfig_t *, void *), void *arg) {
    if (!func) return;
    // A copy, so that the function may add to the registry.
    std::vector<http_pluginconfig_t *> list = plugins;
    for (http_pluginconfig_t *p : list) func(p, arg);
}

// Names are separated by commas or white space, so "a, b" reaches a and then b, and a name with no
// connector is skipped. A NULL or empty list means the live connectors, but a list of separators
// alone, such as " , ", reaches none.
void plugin_foreach_connector(const char *names, void (*func)(connector_t *, void *), void *arg) {
    if (!func) return;
    if (names && *names) {
        const char *p = names;
        auto sep = [](char ch) { return ch == ',' || isspace(static_cast<unsigned char>(ch)); };
        while (*p) {
            while (*p && sep(*p)) p++;
            const char *start = p;
            while (*p && !sep(*p)) p++;
            // Only separators were left at the end of the list.
            if (p == start) break;
            std::string name(start, size_t(p - start));
            if (connector_t *c = connector_getbyname(name.c_str())) func(c, arg);
        }
        return;
    }
    connector_foreach_live(func, arg, 0);
}

int plugin_createall(dynconf3_t *dc) {
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc, CONF_PERL_SERVER, &v);
    // Cleared first, so that a PERL_SERVER removed from the configuration does not survive a
    // refresh.
    perl_server.clear();
    if (v) {
        char *s = vbuf_tostring(v);
        if (s) perl_server = s;
        vbuf_destroy(v);
    }
    long maxreply = dynconf3_get_long_value(dc, CONF_WUJ_MAXREPLY, WUJ_REPLY_MAX_DEFAULT);
    wuj_reply_max = maxreply > 0 ? size_t(maxreply) : WUJ_REPLY_MAX_DEFAULT;
    // The default log level for the sections is either 4 or 5: a global LOGLEVEL of 3 gives 4, one
    // of 7 gives 5.
    pluginload_t load = {0, dynconf3_get_long_value(dc, CONF_LOGLEVEL, 4) > 4 ? 5 : 4};
    dynconf3_foreach_section(dc, CONF_SECTION_PLUGIN, plugin_loadone, &load);
    xlog(XLOG_DEBUG2, "%s: %d plugins loaded\n", __func__, (int)plugins.size());
    return load.rc;
}

int plugins_start(dynconf3_t *dc) {
    long timeout = dynconf3_get_long_value(dc, CONF_PLUGIN_TIMEOUT, 900);
    plugin_timeout = timeout < 0 ? 0 : (int)timeout;
    int rc = 0;
    // One failing plugin does not keep the others from starting; it only turns the result into -1.
    // The reload signals follow in a second pass, once the start of every plugin has been tried.
    for (http_pluginconfig_t *p : plugins)
        if (plugin_start_threads(p) != 0) rc = -1;
    for (http_pluginconfig_t *p : plugins) plugin_signal_reload(p);
    return rc;
}

// Stops the queues but frees nothing, so pointers to plugins stay valid until plugin_shutdown.
void plugin_stop_all(void) {
    for (http_pluginconfig_t *p : plugins) plugin_stopqueue(p);
}

void plugin_shutdown(void) {
    // Every queue is stopped before the first config is freed, so the two loops must not be
    // merged.
    for (http_pluginconfig_t *p : plugins) plugin_stopqueue(p);
    for (http_pluginconfig_t *p : plugins) http_pluginconfig_free(p);
    plugins.clear();
    plugins.shrink_to_fit();
    perl_server.clear();
}

int plugin_thread_count(void) {
    int n = 0;
    for (http_pluginconfig_t *p : plugins) n += plugin_queue_thread_count(p);
    return n;
}

}  // extern "C"
