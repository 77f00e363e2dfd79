// The plugin runtime's calls: what the engine's plugin points ask (which functions a plugin
// serves, one call), the call of a library hook in a worker, and the requests, responses and
// usages they pass. The registry and the lifecycle are in plugin-config.cpp, the workers in
// plugin-worker.cpp, the library binding in plugin-library.cpp.
#include <string.h>
#include <time.h>

#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "services/wuj.h"

namespace {

const char *qname(const http_pluginconfig_t *config) {
    return config && config->queue ? nn(config->queue->name) : "";
}

// "plugin <name> function <function><more>", under which a call's time is profiled.
void profiling_report(profiling_t *prof, const http_pluginconfig_t *config, int function,
                      const char *more) {
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "plugin ");
    vbuf_append(&text, qname(config));
    vbuf_append(&text, " function ");
    vbuf_append(&text, nn(plugin_function_name(function)));
    vbuf_append(&text, more);
    profiling_complete(prof, &text);
    vbuf_freeptr(&text);
}

// The hook slot of a function number: only the message and database hooks are called here.
plugin_hook_t hook_of(const pluginq_t *q, int function) {
    switch (function) {
        case 1:
            return q->before_receive;
        case 2:
            return q->before_send;
        case 3:
            return q->after_send;
        case 4:
            return q->after_dlr;
        case 5:
            return q->route;
        case 6:
            return q->before_route;
        case 7:
            return q->after_reload;
        case 8:
            return q->before_dlr;
        case 20:
            return q->db_init;
        case 21:
            return q->db_close;
        case 22:
            return q->db_exec;
        case 23:
            return q->db_appendquoted;
        case 24:
            return q->db_appendsql;
        case 25:
            return q->db_appendid;
        default:
            return nullptr;
    }
}

bool terminating(connectorchild_t *cc) {
    if (!cc) return false;
    if (cc_getflags(cc) & 0x400) return true;
    return cc->connector &&
           (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED);
}

}  // namespace

extern "C" {

int pluginconfig_have(http_pluginconfig_t *config, int function) {
    if (!config || function > 25 || function < 0) return 0;
    if (config->lock) pthread_mutex_lock(config->lock);
    int have = 0;
    switch (config->lang) {
        case HTTP_PLUGIN_LANG_C:
            // A library not open yet may still export the hook.
            have = !config->handle || config->functions[function] ? 1 : 0;
            break;
        case HTTP_PLUGIN_LANG_HTTP:
        case HTTP_PLUGIN_LANG_WUJ:
            have = config->functions[function] ? 1 : 0;
            break;
        default:
            break;
    }
    if (config->lock) pthread_mutex_unlock(config->lock);
    return have;
}

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response) {
    if (response) *response = nullptr;
    if (!config) return 1;
    int function = request ? request->function : 0;
    // The kind and the function's presence are read together under the plugin's lock: a
    // refresh sets them anew, and an HTTP plugin's 404 turns a function off, while the
    // readers of every connector call it. Each call sees one state of the table.
    int lang = HTTP_PLUGIN_LANG_INVALID, present = 1;
    if (config->lock) pthread_mutex_lock(config->lock);
    lang = config->lang;
    if (function >= 1 && function < 40) present = config->functions[function];
    if (config->lock) pthread_mutex_unlock(config->lock);
    // Without a kind the request stays the caller's.
    if (lang == HTTP_PLUGIN_LANG_INVALID) return 1;
    if (!request) return 0;
    if (!present) {
        pluginrequest_free(request);
        return 0;
    }
    connectorchild_t *cc = request->cc;
    if (pluginq_instances(config->queue) <= 0) {
        CLOG(cc, XLOG_ERROR, "%s: %s calls plugin `%s which has no instances\n", __func__,
             ccname(cc), qname(config));
        pluginrequest_free(request);
        return 17;
    }
    if (terminating(cc)) {
        CLOG(cc, XLOG_DEBUG, "%s: %s we're terminating\n", __func__, ccname(cc));
        pluginrequest_free(request);
        return 17;
    }
    xlog(XLOG_DEBUG2, "%s: %s plugin `%s' function %d (%s)\n", __func__, ccname(cc), qname(config),
         function, plugin_function_name(function));
    // Each kind has its own way to a free instance; the caller waits the same way for all.
    int (*call)(http_pluginconfig_t *, pluginrequest_t *, pluginresponse_t **) = nullptr;
    if (lang == HTTP_PLUGIN_LANG_C)
        call = plugin_call_via_worker;
    else if (lang == HTTP_PLUGIN_LANG_HTTP)
        call = plugin_http_call_via_pool;
    else if (lang == HTTP_PLUGIN_LANG_WUJ)
        call = plugin_wuj_call;
    if (call) {
        profiling_t prof;
        bool timed = profiling_on() != 0;
        if (timed) profiling_start(&prof);
        int rc = call(config, request, response);
        if (timed) profiling_report(&prof, config, function, ", including queueing time");
        return rc;
    }
    CLOG(cc, XLOG_ERROR, "%s: %s plugin `%s' cannot be called, its kind has no calls\n", __func__,
         ccname(cc), qname(config));
    pluginrequest_free(request);
    return 17;
}

pluginresponse_t *plugin_make_call(http_pluginconfig_t *config, pluginrequest_t *request,
                                   void *threadlocal) {
    if (!config || config->lang == HTTP_PLUGIN_LANG_INVALID || !request) return nullptr;
    if (request->cc) request->ci = connectorchild_getinfo(request->cc);
    pluginresponse_t *response = pluginresponse_create();
    profiling_t prof;
    bool timed = profiling_on() != 0;
    if (timed) profiling_start(&prof);
    if (config->lang == HTTP_PLUGIN_LANG_C)
        plugin_make_call_c(config, request, response, threadlocal);
    else if (config->lang == HTTP_PLUGIN_LANG_HTTP && threadlocal)
        plugin_http_make_call(static_cast<plugin_http_threadlocal_t *>(threadlocal)->worker,
                              request, response, nullptr);
    else if (config->lang == HTTP_PLUGIN_LANG_WUJ)
        plugin_make_call_wuj(config, request, response, threadlocal);
    if (timed) profiling_report(&prof, config, request->function, "");
    return response;
}

void plugin_make_call_c(http_pluginconfig_t *config, pluginrequest_t *request,
                        pluginresponse_t *response, void *threadlocal) {
    pluginq_t *q = config->queue;
    connectorchild_t *cc = request->cc;
    int function = request->function;
    plugin_hook_t hook = nullptr;
    pthread_mutex_lock(config->lock);
    if (q && http_pluginconfig_reload(config) && config->handle) hook = hook_of(q, function);
    // Counted so that a change check never closes the library under a running hook.
    if (hook) config->calls++;
    pthread_mutex_unlock(config->lock);
    if (!hook) {
        CLOG(cc, XLOG_DEBUG, "%s: %s Unsupported type %d\n", __func__, ccname(cc), function);
        return;
    }
    request->threadlocal = threadlocal;
    int rc = hook(q->config, request, response);
    pthread_mutex_lock(config->lock);
    config->calls--;
    pthread_mutex_unlock(config->lock);
    // OFFSET and INSTANCES change under the queue's lock (a refresh, a stop) while hooks run.
    pthread_mutex_lock(&q->lock);
    int offset = q->offset, instances = q->instances;
    pthread_mutex_unlock(&q->lock);
    response->result = rc > 0 ? rc + offset : rc;
    if (response->errorcode > 0) response->errorcode += 2 * offset;
    // A caller that gave up on a worker may have lost its connection since: the line names the
    // connection only while the caller is held from leaving.
    bool held = plugin_caller_hold(request);
    if (!held) cc = nullptr;
    CLOG(cc, XLOG_DEBUG,
         "%s: %s Completed plugin call on queue %s/%d, function %d (%s), result %d\n", __func__,
         ccname(cc), nn(q->name), instances, function, plugin_function_name(function),
         response->result);
    if (held) plugin_caller_release(request);
}

pluginrequest_t *pluginrequest_create(void) {
    auto *r = static_cast<pluginrequest_t *>(zot_calloc(1, sizeof(pluginrequest_t)));
    r->still_waiting = 1;
    return r;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
    pluginrequest_t *r = pluginrequest_create();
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
    if (!(request->borrowed & PLUGINREQUEST_BORROWED)) vbuf_destroy(request->vbuf);
    zot_free(request->route);
    zot_free(request->route_data);
    zot_free(request);
}

pluginresponse_t *pluginresponse_create(void) {
    return static_cast<pluginresponse_t *>(zot_calloc(1, sizeof(pluginresponse_t)));
}

void pluginresponse_free(pluginresponse_t *response) {
    if (!response) return;
    if (response->data) pbuf_free(response->data);
    if (response->data2) pbuf_free(response->data2);
    zot_free(response->errormessage);
    zot_free(response->route);
    zot_free(response->route_data);
    zot_free(response);
}

void pluginresponse_free_ptr(pluginresponse_t **response) {
    if (!response) return;
    pluginresponse_free(*response);
    *response = nullptr;
}

pluginusage_t *pluginusage_create(void) {
    return static_cast<pluginusage_t *>(zot_calloc(1, sizeof(pluginusage_t)));
}

void pluginusage_xfree(pluginusage_t *usage) {
    if (!usage) return;
    zot_free(usage->arg);
    zot_free(usage);
}

pbuf_t *db_row_create(int nfields) {
    pbuf_t *row = pbuf_create(nfields > 0 ? nfields : 1, 0,
                              [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    for (int i = 0; i < nfields; i++) pbuf_append(row, nullptr);
    return row;
}

void db_row_free(pbuf_t *row) {
    if (row) pbuf_free(row);
}

int plugin_pooled_call_done(http_pluginconfig_t *config, pluginrequest_t *request,
                            pluginresponse_t *resp, pluginresponse_t **response) {
    int rc = resp ? resp->result : 0;
    pthread_mutex_lock(config->lock);
    config->requests++;
    pthread_mutex_unlock(config->lock);
    qstats_inc(config->qstats, get_timing_secs(nullptr));
    pluginrequest_free(request);
    if (response)
        *response = resp;
    else
        pluginresponse_free(resp);
    return rc;
}

}  // extern "C"
