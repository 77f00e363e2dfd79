// URL handlers: an incoming HTTP connector's URLHANDLER functions answer the requests whose
// path begins with their prefix. A library handler is called with a data record; what it asks
// for (a message to submit, a report to inject) is done for the user it names, and its reply
// is sent whether or not that user is accepted.
#include <string.h>

#include <map>
#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/plugin.h"
#include "services/wuj.h"
#include "services/qrp.h"
#include "webmail/http.h"

namespace {

using infomap_t = std::map<std::string, plugininfo_t *>;

infomap_t *map_of(connectorchild_t *cc) {
    return static_cast<infomap_t *>(cc->plugininfo);
}

void plugininfo_free(plugininfo_t *info) {
    if (!info) return;
    if (info->driverinfo) {
        if (!info->func_free)
            zot_free(info->driverinfo);
        else if (info->func_free != reinterpret_cast<void (*)(void *)>(-1))
            info->func_free(info->driverinfo);
    }
    zot_free(info);
}

const char *text(const vbuf_t *v) {
    return v ? nn(vbuf_tostring(v)) : nullptr;
}

// The handler's report: handed to the report matching, which takes it.
void inject_report(connectorchild_t *cc, http_plugindata_t *d) {
    dlrinfo_t *info = dlrinfo_create();
    if (vbuf_length(d->reason) > 0) vbuf_appendbuf(&info->err, d->reason);
    if (vbuf_length(d->message) > 0) vbuf_appendbuf(&info->infotext, d->message);
    if (vbuf_length(d->keyword) > 0) vbuf_appendbuf(&info->keyword, d->keyword);
    info->ddate = d->donedate;
    info->status = d->dlrstatus;
    dlr_extract_and_send(cc, vbuf_length(d->source) > 0 ? text(d->source) : nullptr,
                         vbuf_length(d->dest) > 0 ? text(d->dest) : nullptr, info, nullptr);
}

void http_plugin_call_c(connectorchild_t *cc, http_request_t *req, plugininfo_t *info) {
    http_pluginconfig_t *config = info->config;
    pthread_mutex_lock(config->lock);
    xlog(XLOG_DEBUG2, "%s: %s enter with handler %p handle %p dead_dllhandle %p flags %d\n",
         __func__, ccname(cc), config->callback, config->handle, config->dead_handle,
         config->flags);
    http_urlhandler_t func = nullptr;
    if (http_pluginconfig_reload(config))
        func = reinterpret_cast<http_urlhandler_t>(config->callback);
    // Counted like a hook, so that a change check never closes the library under the call.
    if (func) config->calls++;
    pthread_mutex_unlock(config->lock);
    if (!func) return;

    http_plugindata_t *d = http_plugindata_create();
    const char *url = vbuf_tostring(&req->url);
    size_t plen = strlen(nn(config->prefix));
    if (url && strlen(url) >= plen) vbuf_append(d->document, url + plen);
    int len = 0, type = 0;
    const char *data = http_request_get_data(req, &len, &type);
    if (data && len > 0) {
        vbuf_destroy(d->body);
        d->body = vbuf_createbuf2(data, len);
    }
    d->operation = HTTP_OPERATION_HANDLE_DATA;
    xlog(XLOG_DEBUG2, "%s: %s call func with 'handle_data'\n", __func__, ccname(cc));
    // A handler may take its time: a refresh meanwhile does not wait for it (the handler sees
    // only its record), and the connection goes on once the refresh is done.
    cc_outside_begin(cc);
    func(d);
    cc_outside_end(cc);
    int accepted =
        http_authorize(cc, req, d->username ? text(d->username) : nullptr,
                       d->password ? text(d->password) : nullptr, nullptr, nullptr, nullptr) == 0;
    if (accepted) {
        int n = qrp_oh_noptions(d->oh);
        if (n > 0) {
            xlog(XLOG_DEBUG2, "%s: %s got %d options\n", __func__, ccname(cc), n);
            qeid_t id{};
            int rc = job_to_queue(cc, d->oh, &id, 0, nullptr);
            xlog(XLOG_DEBUG, "%s: %s got ret %d from job_to_queue\n", __func__, ccname(cc), rc);
            snprintf(d->messageid, sizeof d->messageid, "%s", id.s);
            d->status = rc;
            vbuf_init(d->reply);
            d->operation = HTTP_OPERATION_AFTER_RECEIVE;
            cc_outside_begin(cc);
            func(d);
            cc_outside_end(cc);
        }
        if (d->dlrstatus > 0) inject_report(cc, d);
    }
    pthread_mutex_lock(config->lock);
    config->calls--;
    pthread_mutex_unlock(config->lock);
    req->status = http_status_t(d->status);
    req->transferencoding = http_encoding_t(d->transferencoding);
    req->response_contenttype = http_contenttype_t(d->contenttype);
    vbuf_init(&req->statustext);
    if (vbuf_length(d->reply) > 0) vbuf_appendbuf(&req->statustext, d->reply);
    http_plugindata_free(d);
}

}  // namespace

extern "C" {

http_plugindata_t *http_plugindata_create(void) {
    auto *d = static_cast<http_plugindata_t *>(zot_calloc(1, sizeof(http_plugindata_t)));
    d->document = vbuf_create(0, 0);
    d->body = vbuf_create(0, 0);
    d->reply = vbuf_create(0, 0);
    d->oh = qrp_options_alloc(4);
    d->source = vbuf_create(0, 0);
    d->dest = vbuf_create(0, 0);
    d->keyword = vbuf_create(0, 0);
    d->reason = vbuf_create(0, 0);
    d->message = vbuf_create(0, 0);
    return d;
}

void http_plugindata_free(http_plugindata_t *d) {
    if (!d) return;
    for (vbuf_t *v :
         {d->document, d->body, d->reply, d->source, d->dest, d->keyword, d->reason, d->message})
        vbuf_destroy(v);
    qrp_options_free(d->oh);
    zot_free(d);
}

http_pluginconfig_t *http_plugin_find_handler(connectorchild_t *cc, const char *document) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c || !c->urlhandlers || !document) return nullptr;
    for (int i = 0; i < pbuf_size(c->urlhandlers); i++) {
        auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(c->urlhandlers, i));
        if (!h || (http_pluginconfig_get_flags(h) & 1)) continue;
        const char *prefix = nn(h->prefix);
        if (strncmp(document, prefix, strlen(prefix)) == 0) return h;
    }
    return nullptr;
}

plugininfo_t *http_plugin_find_or_create_info(connectorchild_t *cc, const char *document) {
    http_pluginconfig_t *h = http_plugin_find_handler(cc, document);
    if (!h) return nullptr;
    if (!cc->plugininfo) cc->plugininfo = new infomap_t;
    infomap_t *m = map_of(cc);
    std::string key = nn(h->filename);
    auto it = m->find(key);
    if (it != m->end()) {
        // A refresh may have freed the handler the record was made for: it then takes the
        // handler that matches now.
        connector_t *c = cc->connector;
        bool live = false;
        for (int i = 0; i < pbuf_size(c->urlhandlers) && !live; i++)
            live = pbuf_getat(c->urlhandlers, i) == it->second->config;
        if (!live) it->second->config = h;
        return it->second;
    }
    auto *info = static_cast<plugininfo_t *>(zot_calloc(1, sizeof(plugininfo_t)));
    info->config = h;
    (*m)[key] = info;
    xlog(XLOG_DEBUG2, "%s: %s create new plugininfo at %p for config at %p\n", __func__, ccname(cc),
         (void *)info, (void *)h);
    return info;
}

void http_plugin_info_free(connectorchild_t *cc) {
    if (!cc || !cc->plugininfo) return;
    infomap_t *m = map_of(cc);
    for (auto &kv : *m) plugininfo_free(kv.second);
    delete m;
    cc->plugininfo = nullptr;
}

int http_call_plugin(http_request_t *req) {
    connectorchild_t *cc = req ? req->cc : nullptr;
    connector_t *c = cc ? cc->connector : nullptr;
    int n = c && c->urlhandlers ? pbuf_size(c->urlhandlers) : 0;
    xlog(XLOG_DEBUG, "%s: %s found %d handlers\n", __func__, ccname(cc), n);
    if (n == 0) return 0;
    plugininfo_t *info = http_plugin_find_or_create_info(cc, nn(vbuf_tostring(&req->url)));
    if (!info) return 0;
    http_pdudump(cc, req, 1, 0);
    // Handlers sharing a library share the record of the first one used on the connection.
    if (info->config->lang == HTTP_PLUGIN_LANG_WUJ) {
        http_plugin_call_wuj(req, info);
        return 1;
    }
    if (info->config->lang != HTTP_PLUGIN_LANG_C) return 0;
    http_plugin_call_c(cc, req, info);
    return 1;
}

}  // extern "C"
