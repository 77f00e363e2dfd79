// The plugin runtime: the registry of configured plugins, the calls of the engine's plugin
// points, and the requests and responses they pass. Reading the PLUGIN sections, the library
// workers and the HTTP and WUJ call paths are not built yet, so the registry stays empty: no
// plugin is found, and a configuration without a kind serves nothing.
#include "services/plugin.h"

#include <string.h>

#include <vector>

#include "connectors/connector-logline.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"

namespace {

// In the order the PLUGIN sections were first read. Changed only at start-up and refresh,
// while connector threads are paused, so readers take no lock.
std::vector<http_pluginconfig_t *> plugins;

}  // namespace

extern "C" {

http_pluginconfig_t *plugin_find(const char *name) {
    xlog(XLOG_DEBUG, "%s: looking for plugin `%s' among %d plugins\n", __func__, name ? name : "",
         (int)plugins.size());
    if (!name) return nullptr;
    for (http_pluginconfig_t *p : plugins)
        if (p->queue && p->queue->name && strcmp(p->queue->name, name) == 0) return p;
    return nullptr;
}

void plugin_foreach_ro(void (*func)(http_pluginconfig_t *, void *), void *arg) {
    if (!func) return;
    for (http_pluginconfig_t *p : plugins) func(p, arg);
}

int pluginconfig_have(http_pluginconfig_t *config, int function) {
    if (!config || function > 25 || function < 0) return 0;
    switch (config->lang) {
        case HTTP_PLUGIN_LANG_C:
            // A library not open yet may still export the hook.
            return !config->handle || config->functions[function] ? 1 : 0;
        case HTTP_PLUGIN_LANG_HTTP:
        case HTTP_PLUGIN_LANG_WUJ:
            return config->functions[function] ? 1 : 0;
        default:
            return 0;
    }
}

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response) {
    if (response) *response = nullptr;
    // Without a kind the request stays the caller's.
    if (!config || config->lang == HTTP_PLUGIN_LANG_INVALID) return 1;
    if (!request) return 0;
    int function = request->function;
    if (function >= 1 && function < 40 && !config->functions[function]) {
        pluginrequest_free(request);
        return 0;
    }
    // The workers and pools that carry a call are not built yet: the call cannot be made.
    connectorchild_t *cc = request->cc;
    CLOG(cc, XLOG_ERROR, "%s: %s plugin `%s' cannot be called, plugin calls are not built\n",
         __func__, ccname(cc), config->queue && config->queue->name ? config->queue->name : "");
    pluginrequest_free(request);
    return 17;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
    auto *r = static_cast<pluginrequest_t *>(zot_calloc(1, sizeof(pluginrequest_t)));
    if (!request) return r;
    r->function = request->function;
    r->cc = request->cc;
    r->qe = request->qe;
    r->result = request->result;
    r->dlrinfo = request->dlrinfo;
    if (request->vbuf) r->vbuf = vbuf_dup(request->vbuf);
    return r;
}

void pluginrequest_free(pluginrequest_t *request) {
    if (!request) return;
    zot_free(request->ccarg);
    vbuf_destroy(request->vbuf);
    zot_free(request->route);
    zot_free(request->route_data);
    zot_free(request);
}

void pluginresponse_free(pluginresponse_t *response) {
    if (!response) return;
    zot_free(response->errormessage);
    zot_free(response->route);
    zot_free(response->route_data);
    zot_free(response);
}

}  // extern "C"
