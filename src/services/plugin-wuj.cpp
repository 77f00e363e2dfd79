// WUJ plugins: a PLUGIN section served by an external server process. Calls run in the
// caller's thread with a pooled worker object whose client owns one server; the reply's
// result, route, report fields and message options are taken back into the caller's
// response, report and entry.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/wuj.h"
#include "webmail/webmail.h"

namespace {

// Runs plugin calls against server processes held in a pool on the plugin's queue.
// `plugin_wuj_start` makes the pool, whose callbacks create and destroy worker objects, while a
// reload signal swaps the server inside them. `plugin_wuj_call` fetches an object, reaches
// `plugin_make_call_wuj` through `plugin_make_call`, and puts the object back;
// `plugin_wuj_decode_response` copies the reply out before it is freed. The function table in the
// configuration is shared between callers, so its lock guards it. The order is init, then start,
// then calls, since a call uses the pool without testing for it.
const char *qname(const http_pluginconfig_t *config) {
    return config && config->queue ? nn(config->queue->name) : "";
}

// Must run before the client is freed, as the exit command travels over it. No reply is asked for,
// and the message is freed here.
void send_exit(wuj_client_t *client) {
    wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
    wuj_cmd(client, bye, nullptr);
    wuj_data_free(bye);
}

// The "dlrinfo" map of an incoming report: its service type and addresses, then its options
// keyed by their number in hexadecimal.
pbuf_t *dlrinfo_map(dlrinfo_t *d) {
    pbuf_t *list = nullptr;
    if (!d) return nullptr;
    wuj_append_string(&list, "service_type", vbuf_tostring(&d->service_type),
                      vbuf_length(&d->service_type));
    wuj_append_string(&list, "sourceaddr", vbuf_tostring(&d->sourceaddr),
                      vbuf_length(&d->sourceaddr));
    wuj_append_string(&list, "destaddr", vbuf_tostring(&d->destaddr), vbuf_length(&d->destaddr));
    qrp_oh_t *oh = d->oh;
    for (int i = 0; oh && i < pbuf_size(&oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&oh->options, i));
        // Deleted options and those without a positive key are left out, so the server sees just
        // the live ones.
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        char key[24];
        // The key is written in lower-case hexadecimal without padding: 230 becomes "0xe6". The
        // longest result, "0xffffffff", fits the buffer easily.
        snprintf(key, sizeof key, "0x%x", (unsigned)o->key);
        int len = 0;
        const char *text = qrp_option_get2(o, &len);
        wuj_append_string(&list, key, text, text ? len : 0);
    }
    return list;
}

// A report field replaced by a reply's value: a number as its decimal text, trailing NUL
// bytes dropped.
void set_report_field(vbuf_t *field, const wuj_named_value_t *v) {
    // The new text is built completely before the field is touched, so a value of another type
    // leaves the field as it was. A string made up of NUL bytes alone empties it.
    std::string text;
    if (v->valuetype == WUJ_TYPE_INT64)
        text = std::to_string(v->int64value);
    else if (v->valuetype == WUJ_TYPE_STRING && v->strvalue)
        text.assign(vbuf_tostring(v->strvalue), size_t(vbuf_length(v->strvalue)));
    else
        return;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    vbuf_init(field);
    vbuf_append2(field, text.data(), int(text.size()));
}

// `add` tells a single value, which replaces what the key holds, from an array element, which must
// be added or it would overwrite the element before it.
void store_qe_option(QE *qe, int key, const wuj_named_value_t *v, bool add) {
    switch (v->valuetype) {
        case WUJ_TYPE_INT64:
            if (add)
                qe_option_addint64(qe, key, v->int64value);
            else
                qe_option_replaceint64(qe, key, v->int64value);
            break;
        case WUJ_TYPE_STRING: {
            const char *bytes = v->strvalue ? vbuf_tostring(v->strvalue) : "";
            int len = vbuf_length(v->strvalue);
            // Strings under keys from 230 up are stored by hexadecimal name, 230 as "0xe6", and
            // are added even when `add` is false. Integers do not take this path whatever their
            // key.
            if (key >= 230) {
                char name[24];
                int n = snprintf(name, sizeof name, "0x%x", (unsigned)key);
                qe_option_add_custom(qe, name, n, bytes, len);
            } else if (add) {
                qe_option_add2(qe, key, bytes, len);
            } else {
                qe_option_replace2(qe, key, bytes, len);
            }
            break;
        }
        case WUJ_TYPE_ARRAY:
            for (int i = 0; i < pbuf_size(v->values); i++) {
                auto *e = static_cast<const wuj_named_value_t *>(pbuf_getat(v->values, i));
                // Elements are added, so options already stored under the key are not removed
                // first. Nested arrays are skipped, which keeps the recursion one level deep: [1,
                // [2], 3] stores 1 and 3.
                if (e && e->valuetype != WUJ_TYPE_ARRAY) store_qe_option(qe, key, e, true);
            }
            break;
        default:
            break;
    }
}

// A pooled worker object: created by the pool with a started server.
void *pooled_create(void *arg) {
    auto *config = static_cast<http_pluginconfig_t *>(arg);
    auto *t = static_cast<pluginthread_t *>(zot_calloc(1, sizeof(pluginthread_t)));
    t->state = ZOTTHREADSTATE_IDLE;
    t->config = config;
    pthread_mutex_init(&t->lock, nullptr);
    // If the server does not start, the block still comes back with a null client. The pool then
    // holds an object whose calls are turned away in `plugin_make_call_wuj`.
    t->threadlocal = plugin_wuj_thread_start(nullptr, config);
    return t;
}

void pooled_destroy(void *p) {
    auto *t = static_cast<pluginthread_t *>(p);
    if (!t) return;
    plugin_wuj_thread_stop(t->threadlocal);
    pthread_mutex_destroy(&t->lock);
    zot_free(t);
}

// A reload signal: the object's server is replaced now (it is idle, or just came back).
void pooled_reload(void *p, void *) {
    auto *t = static_cast<pluginthread_t *>(p);
    if (!t) return;
    pthread_mutex_lock(&t->lock);
    // The flag makes the next `plugin_wuj_call` that gets this object run function 7 on the new
    // server before its own request. It is set under the lock because that call tests and clears
    // it under the same lock.
    t->flags |= 1;
    pthread_mutex_unlock(&t->lock);
    // The old server is told to exit and its block freed before the new one starts, so the object
    // does not own two at once. The new block carries over no connector or group state.
    plugin_wuj_thread_stop(t->threadlocal);
    t->threadlocal = plugin_wuj_thread_start(nullptr, t->config);
}

// The caller has to keep `function` within the table. The lock is needed because a server starting
// in another thread may be writing its mask.
int presence(http_pluginconfig_t *config, int function) {
    pthread_mutex_lock(config->lock);
    int have = config->functions[function];
    pthread_mutex_unlock(config->lock);
    return have;
}

}  // namespace

extern "C" {

void plugin_wuj_init(http_pluginconfig_t *config, const char *server) {
    if (!config) return;
    zot_free(config->server);
    config->server = xstrdup(nn(server));
    // Every function counts as served until a server has told its mask (under the lock the
    // calls read the table with).
    if (config->lock) pthread_mutex_lock(config->lock);
    config->lang = HTTP_PLUGIN_LANG_WUJ;
    // Without these ones `plugin_call` would find each function absent and return before a server
    // could start and report its mask. Slot 0 is left alone.
    for (int n = 1; n < 40; n++) config->functions[n] = 1;
    if (config->lock) pthread_mutex_unlock(config->lock);
    if (config->queue) {
        // The queue gets the same pair of functions that the pool callbacks here call directly.
        config->queue->thread_start = plugin_wuj_thread_start;
        config->queue->thread_stop = plugin_wuj_thread_stop;
    }
}

// Returns null only for a null configuration. When the server cannot be created or started the
// block is still returned with a null client, so callers must test `client` and not just the
// block. Either way `plugin_wuj_thread_stop` has to free it.
void *plugin_wuj_thread_start(void *, http_pluginconfig_t *config) {
    if (!config) return nullptr;
    auto *tl =
        static_cast<plugin_wuj_threadlocal_t *>(zot_calloc(1, sizeof(plugin_wuj_threadlocal_t)));
    tl->connectors_sent_at = tl->groups_sent_at = -1;
    wuj_client_t *c = wuj_client_create(config->server, qname(config), config->filename);
    if (!c) {
        xlog(XLOG_WARNING, "%s: Plugin file %s could not be started.\n", __func__,
             nn(config->filename));
        return tl;
    }
    c->loglevel = config->loglevel;
    if (wuj_start(c) != 0) {
        xlog(XLOG_WARNING, "%s: Plugin file %s could not be started.\n", __func__,
             nn(config->filename));
        xlog_wuj(c, XLOG_ERROR, "Plugin file %s could not be started.\n", nn(config->filename));
        // The client exists although its start failed, so it is sent the exit command and freed
        // here. It was not yet stored in the block, so the stop function will not free it again.
        send_exit(c);
        wuj_client_free(c);
        return tl;
    }
    tl->client = c;
    pthread_mutex_lock(config->lock);
    plugin_wuj_set_function_mask(config, c->function_mask);
    // Function 9 is read in the same locked section that stores the mask, so the decision rests on
    // what this server has just reported. The call itself is made after unlocking, so other
    // callers do not wait on the lock for the server's answer.
    int create = config->functions[9];
    pthread_mutex_unlock(config->lock);
    if (create) {
        wuj_data_t *msg = wuj_data_create(WUJ_CMD_CALL_CREATE_CONFIG);
        msg->plugin_arg = vbuf_createbuf(nn(config->configstr));
        msg->dbprofile =
            plugin_wuj_dbprofile_map(config->queue ? config->queue->dbprofile : nullptr);
        wuj_data_t *reply = nullptr;
        wuj_cmd(c, msg, &reply);
        // The answer is dropped unread, so a failed configuration call does not keep the client
        // from being used.
        wuj_data_free(reply);
        wuj_data_free(msg);
    }
    return tl;
}

// Accepts null and a block without a client, which is what a failed start leaves behind. The exit
// command goes out before the client is freed.
void plugin_wuj_thread_stop(void *threadlocal) {
    auto *tl = static_cast<plugin_wuj_threadlocal_t *>(threadlocal);
    if (!tl) return;
    if (tl->client) {
        send_exit(tl->client);
        wuj_client_free(tl->client);
    }
    pbuf_free(tl->connectors);
    pbuf_free(tl->groups);
    zot_free(tl);
}

void plugin_wuj_decode_response(pluginrequest_t *request, pluginresponse_t *response,
                                wuj_data_t *reply) {
    if (!request || !response || !reply) return;
    // Result and error code are always overwritten, while the text fields below replace the old
    // ones only when the reply carries a nonempty value.
    response->result = reply->result;
    response->errorcode = reply->error_code;
    if (vbuf_length(reply->error_message) > 0) {
        zot_free(response->errormessage);
        response->errormessage = xstrdup(vbuf_tostring(reply->error_message));
    }
    if (vbuf_length(reply->route) > 0) {
        zot_free(response->route);
        response->route = xstrdup(vbuf_tostring(reply->route));
    }
    if (vbuf_length(reply->route_data) > 0) {
        // Unlike the route, the route data is appended to what the response already holds: "a"
        // followed by "b" gives "ab".
        std::string data = nn(response->route_data);
        data += vbuf_tostring(reply->route_data);
        zot_free(response->route_data);
        response->route_data = xstrdup(data.c_str());
    }
    if (dlrinfo_t *d = request->dlrinfo) {
        for (int i = 0; i < pbuf_size(reply->dlrinfo); i++) {
            auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(reply->dlrinfo, i));
            if (!v || !v->key) continue;
            const char *k = vbuf_tostring(v->key);
            // Just these four names, in lower case, can change the report; other entries of the
            // list are passed over.
            vbuf_t *field = strcmp(k, "mnc") == 0    ? &d->mnc
                            : strcmp(k, "mcc") == 0  ? &d->mcc
                            : strcmp(k, "msc") == 0  ? &d->msc
                            : strcmp(k, "imsi") == 0 ? &d->imsi
                                                     : nullptr;
            if (field) set_report_field(field, v);
        }
    }
    QE *qe = request->qe;
    // An empty list leaves the entry untouched. Otherwise the list is the full new set: the
    // nonsystem options are deleted first, so one that the reply does not repeat is lost.
    if (!qe || pbuf_size(reply->qe_server) == 0) return;
    qe_delete_nonsystem(qe);
    for (int i = 0; i < pbuf_size(reply->qe_server); i++) {
        auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(reply->qe_server, i));
        if (!v || !v->key || vbuf_length(v->key) == 0) continue;
        std::string key(vbuf_tostring(v->key), size_t(vbuf_length(v->key)));
        for (char &ch : key) ch = char(toupper(static_cast<unsigned char>(ch)));
        // A keyword, or a number (with or without a keyword of its own).
        int k = qrp_getkey(key.c_str());
        // The test on k comes first, so an unresolved name is dropped before any keyword lookup.
        // Options that users may not set are ignored even when the server sends them.
        if (k <= 0 || !qrp_is_user_settable(qrp_getkwhfromkey(k))) continue;
        plugin_wuj_store_qe_option(qe, k, v);
    }
}

// Checks the arguments for the recursive helper, which reads `value` without testing it. Also used
// by the URL handler's decoder.
void plugin_wuj_store_qe_option(QE *qe, int key, const wuj_named_value_t *value) {
    if (!qe || !value || key <= 0) return;
    store_qe_option(qe, key, value, false);
}

// Returns -1 when an argument or the client is missing and 0 otherwise, even if the command
// failed. `plugin_make_call` ignores this value, so after a failure the caller sees the response
// as created, zeroed and thus with result 0.
int plugin_make_call_wuj(http_pluginconfig_t *config, pluginrequest_t *request,
                         pluginresponse_t *response, void *threadlocal) {
    if (!config || !request || !response) return -1;
    connectorchild_t *cc = request->cc;
    int function = request->function;
    xlog(XLOG_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", __func__, ccname(cc),
         qname(config), plugin_function_name(function));
    auto *tl = static_cast<plugin_wuj_threadlocal_t *>(threadlocal);
    if (!tl || !tl->client) return -1;
    wuj_data_t *msg = wuj_data_create(WUJ_CMD_CALL);
    msg->result = request->result;
    msg->function_name = vbuf_createbuf(plugin_function_name(function));
    msg->qe_client = request->qe;
    // The encoded form is added just for queues with flag 1 and needs a connection. If encoding
    // gives nothing, the buffer is destroyed here, as the message has not taken it.
    if (cc && request->qe && config->queue && (config->queue->flags & 1)) {
        vbuf_t *tpdu = vbuf_create(0, 0);
        if (gsm_encode_qe(tpdu, cc, request->qe) > 0)
            msg->tpdu = tpdu;
        else
            vbuf_destroy(tpdu);
    }
    if (request->route && *request->route) msg->route = vbuf_createbuf(request->route);
    if (request->route_data && *request->route_data)
        msg->route_data = vbuf_createbuf(request->route_data);
    msg->connector = plugin_wuj_connector_map(cc);
    if (request->ccarg && *request->ccarg) msg->plugin_arg = vbuf_createbuf(request->ccarg);
    msg->dlrinfo = dlrinfo_map(request->dlrinfo);
    // The block is passed along because what has been sent is tracked per server, and a replaced
    // server starts with a new block.
    plugin_wuj_add_state(tl, msg, config->connectors);
    wuj_data_t *reply = nullptr;
    int rc = wuj_cmd(tl->client, msg, &reply);
    xlog(XLOG_DEBUG2, "%s: wuj_cmd returned %d and result %d\n", __func__, rc,
         reply ? reply->result : 0);
    // Must come before the frees below, because the response gets its own copies of the reply's
    // strings.
    if (rc == 0 && reply) plugin_wuj_decode_response(request, response, reply);
    wuj_data_free(reply);
    wuj_data_free(msg);
    return 0;
}

// Takes over the request, which is freed on each path, so the caller must not use it afterwards.
// `*response` stays null unless the call was made.
int plugin_wuj_call(http_pluginconfig_t *config, pluginrequest_t *request,
                    pluginresponse_t **response) {
    if (response) *response = nullptr;
    pluginq_t *q = config->queue;
    connectorchild_t *cc = request->cc;
    int function = request->function;
    deadline_t until;
    deadline_init(plugin_timeout * 10, &until);
    auto *t = static_cast<pluginthread_t *>(pool_fetch_until(q->thread_pool, &until));
    if (!t) {
        CLOG(cc, XLOG_ERROR, "%s: %s no server of plugin `%s' became free for function %d\n",
             __func__, ccname(cc), qname(config), function);
        pluginrequest_free(request);
        return 17;
    }
    // The first object told the mask: a function it does not serve is not called.
    if (function >= 1 && function < 40 && !presence(config, function)) {
        pool_release(q->thread_pool, t);
        pluginrequest_free(request);
        return 0;
    }
    // Reading and clearing the flag under one lock means a reload is announced once, and a later
    // signal sets it anew.
    pthread_mutex_lock(&t->lock);
    bool reloaded = t->flags & 1;
    t->flags &= ~1;
    pthread_mutex_unlock(&t->lock);
    if (reloaded && presence(config, 7)) {
        pluginrequest_t *r = pluginrequest_create();
        r->function = 7;
        // Runs on the same object before the real request, so the new server handles its reload
        // first. `plugin_make_call` does not free the request, so it is freed here, and the
        // response is discarded.
        pluginresponse_free(plugin_make_call(config, r, t->threadlocal));
        pluginrequest_free(r);
    }
    pluginresponse_t *resp = plugin_make_call(config, request, t->threadlocal);
    // The object goes back before the bookkeeping, so a waiting caller can have it sooner. `resp`
    // does not depend on it. The next call counts the request, frees it and hands over or frees
    // `resp`.
    pool_release(q->thread_pool, t);
    return plugin_pooled_call_done(config, request, resp, response);
}

void plugin_wuj_start(http_pluginconfig_t *config) {
    pluginq_t *q = config ? config->queue : nullptr;
    if (!q) return;
    if (!q->thread_pool) {
        char name[40];
        // The queue's address serves as the pool name, which keeps the names of queues living side
        // by side distinct.
        snprintf(name, sizeof name, "%p", (void *)q);
        q->thread_pool = pool_create(name, q->instances, pooled_create, config, pooled_destroy);
    } else {
        // A repeated start keeps the pool and its servers and just applies the current number of
        // instances.
        pool_resize(q->thread_pool, q->instances);
    }
}

void plugin_wuj_signal_reload(http_pluginconfig_t *config) {
    pluginq_t *q = config ? config->queue : nullptr;
    if (!q || !q->thread_pool) return;
    xlog(XLOG_DEBUG2, "%s: plugin %s\n", __func__, qname(config));
    // With objects in the pool, `pooled_reload` replaces their servers. An empty pool has nothing
    // to signal, so the code below creates an object instead.
    if (pool_size(q->thread_pool) > 0) {
        pool_signal(q->thread_pool, pooled_reload, nullptr);
        return;
    }
    // The first signal starts a server: its mask is then known before the connectors ask
    // which functions the plugin serves (a connector whose plugin may serve before_route
    // routes on its route workers).
    deadline_t until;
    // The limit is the reply timeout in whole seconds plus five, times ten: a timeout of 30000 ms
    // would give 350.
    deadline_init(10 * (WUJ_REPLY_TIMEOUT_MS / 1000 + 5), &until);
    if (void *t = pool_fetch_until(q->thread_pool, &until)) pool_release(q->thread_pool, t);
}

void plugin_wuj_stop(http_pluginconfig_t *config) {
    pluginq_t *q = config ? config->queue : nullptr;
    if (!q || !q->thread_pool) return;
    pool_clear(q->thread_pool);
    pool_destroy(q->thread_pool);
    // With the pointer cleared, a second stop or a reload signal does nothing, and a later start
    // creates a new pool.
    q->thread_pool = nullptr;
}

}  // extern "C"
