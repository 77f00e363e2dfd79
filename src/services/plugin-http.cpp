// HTTP plugins: a plugin whose URL names a web endpoint. Each call is a JSON POST to the URL
// followed by "/" and the function name, made in the caller's thread with a pooled libcurl
// handle, on the endpoint's alternatives in turn behind their circuit breakers; the reply is
// read as lines of key = value. A function answered with 404 is not called again until the
// next reload.
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/plugin.h"

namespace {

// Gives an empty string without a configuration or queue, so the result can go straight into a
// "%s" of a log line.
const char *qname(const http_pluginconfig_t *config) {
    return config && config->queue ? nn(config->queue->name) : "";
}

// The carriage return counts as blank, so a reply whose lines end in CRLF reads the same as one
// with bare newlines. The list is fixed and does not depend on the process locale.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The JSON body ------------------------------------------------------------------------ */

void json_string(vbuf_t *out, const char *s, int n) {
    vbuf_appendbyte(out, '"');
    vbuf_append_json(out, s ? s : "", s ? n : 0);
    vbuf_appendbyte(out, '"');
}

void json_name(vbuf_t *out, const char *name) {
    json_string(out, name, -1);
    vbuf_appendbyte(out, ':');
}

void json_pair(vbuf_t *out, const char *name, const char *value, int n = -1) {
    json_name(out, name);
    json_string(out, value, n);
}

// Numbers go out as JSON strings: a result of 0 is written as "result":"0", so an endpoint has to
// convert them itself.
void json_int(vbuf_t *out, const char *name, long value) {
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    json_pair(out, name, text);
}

// Separates members of an object written on one line.
struct Members {
    vbuf_t *out;
    bool first = true;
    void next() {
        if (!first) vbuf_appendbyte(out, ',');
        first = false;
    }
};

// Only shortens: a length beyond the current one, a negative one or an unallocated buffer changes
// nothing. The zero byte is put back because the text is also read as a C string, in the log for
// instance.
void truncate_to(vbuf_t *out, int len) {
    if (!out->ptr || len < 0 || len > int(out->len)) return;
    out->len = len;
    out->ptr[len] = 0;
}

void hexkey(char *buf, size_t size, int key) {
    snprintf(buf, size, "0x%x", key);
}

// Callback of qe_foreach_option, with arg the Members of the enclosing object. Options without
// text are left out before next() is called. A key that has no keyword is named by its number in
// hexadecimal, so key 4660 appears as "0x1234".
void qe_member(qrp_option_t *option, void *arg) {
    auto *m = static_cast<Members *>(arg);
    int len = 0;
    const char *text = qrp_option_get2(option, &len);
    if (!text || len <= 0) return;
    char buf[QRP_KEYWORD_BUFSIZE];
    const char *name = qrp_getkeyword(option->key);
    if (!name) {
        hexkey(buf, sizeof buf, option->key);
        name = buf;
    }
    m->next();
    json_pair(m->out, name, text, len);
}

// Unlike qe_member, the options here are named by their hexadecimal key even when a keyword exists
// for it. Deleted options, keys of zero or less and empty values are left out; with nothing to
// write the result is "{}".
void dlrinfo_member(vbuf_t *out, dlrinfo_t *d) {
    Members m{out};
    vbuf_append(out, "{");
    if (d->oh) {
        for (int i = 0; i < pbuf_size(&d->oh->options); i++) {
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&d->oh->options, i));
            if (!o || o->key <= 0 || (o->flags & QRP_OPTION_DELETED)) continue;
            int len = 0;
            const char *text = qrp_option_get2(o, &len);
            if (!text || len <= 0) continue;
            char buf[QRP_KEYWORD_BUFSIZE];
            hexkey(buf, sizeof buf, o->key);
            m.next();
            json_pair(out, buf, text, len);
        }
    }
    // Only these three fields are sent. The reply may set four others, mnc, mcc, msc and imsi,
    // which dlrinfo_line handles.
    const std::pair<const char *, vbuf_t *> fields[] = {{"service_type", &d->service_type},
                                                        {"sourceaddr", &d->sourceaddr},
                                                        {"destaddr", &d->destaddr}};
    for (const auto &f : fields) {
        if (vbuf_length(f.second) <= 0) continue;
        m.next();
        json_pair(out, f.first, f.second->ptr, vbuf_length(f.second));
    }
    vbuf_append(out, "}");
}

// With mask set the password is shown as "***", while its presence stays visible.
// plugin_http_make_call passes 0 for the body it posts and 1 for the copy it logs, so any further
// secret added here has to honour mask too.
void connector_member(vbuf_t *out, connectorchild_t *cc, int mask) {
    connector_t *c = cc->connector;
    vbuf_append(out, "{");
    json_pair(out, "name", c ? c->name : "");
    vbuf_appendbyte(out, ',');
    json_int(out, "instance", cc->instance);
    // An instance without a connector still yields a complete object, with an empty name and its
    // instance number.
    if (c) {
        vbuf_appendbyte(out, ',');
        json_int(out, "loglevel", c->loglevel);
        int len = 0;
        if (const char *user = connector_option_get2(c, QRP_KEY_USERNAME, &len)) {
            vbuf_appendbyte(out, ',');
            json_pair(out, "username", user, len);
        }
        if (const char *pass = connector_option_get2(c, QRP_KEY_PASSWORD, &len)) {
            vbuf_appendbyte(out, ',');
            if (mask)
                json_pair(out, "password", "***");
            else
                json_pair(out, "password", pass, len);
        }
        if (c->note) {
            vbuf_appendbyte(out, ',');
            json_pair(out, "note", c->note);
        }
    }
    vbuf_append(out, "}");
}

// State shared by the two walks of plugin_http_body, over connectors and then over groups. Both
// callbacks use count to tell whether the surrounding object has been opened yet.
struct ConnectorWalk {
    vbuf_t *out;
    // Taken once per body, so the queue sizes and averages of all connectors refer to the same
    // moment.
    time_t now;
    int count;
};

void connectors_member(connector_t *c, void *arg) {
    auto *w = static_cast<ConnectorWalk *>(arg);
    vbuf_t *out = w->out;
    // The first connector opens the outer object and later ones write a separator. The closing
    // brace is left to plugin_http_body, which checks count to see whether there is anything to
    // close.
    vbuf_append(out, w->count++ ? ",\n" : "{\n");
    json_name(out, nn(c->name));
    vbuf_append(out, "{");
    json_int(out, "protocol", c->protocol);
    vbuf_appendbyte(out, ',');
    json_int(out, "instances", c->instances);
    vbuf_appendbyte(out, ',');
    int inuse, maxinuse;  // counted by the instances as they bind, under registerlock
    connector_instances_inuse(c, &inuse, &maxinuse);
    json_int(out, "inuse", inuse);
    vbuf_appendbyte(out, ',');
    json_int(out, "maxinuse", maxinuse);
    vbuf_appendbyte(out, ',');
    json_int(out, "state", connector_getstate(c));
    vbuf_appendbyte(out, ',');
    json_int(out, "queuesize", connector_queuesize(c, w->now, 0));
    // A negative limit is left out of the body instead of being sent as a number; a limit of 0 is
    // sent.
    if (c->maxqueuesize >= 0) {
        vbuf_appendbyte(out, ',');
        json_int(out, "maxqueuesize", c->maxqueuesize);
    }
    if (c->maxqueuesize_soft >= 0) {
        vbuf_appendbyte(out, ',');
        json_int(out, "maxqueuesize_soft", c->maxqueuesize_soft);
    }
    const std::pair<const char *, int> spans[] = {{"qstat1", 1}, {"qstat5", 5}, {"qstat15", 15}};
    for (const auto &s : spans) {
        char text[64];
        // Without statistics the three averages are still present, as "0.000000", so the endpoint
        // finds the same members for each connector.
        snprintf(text, sizeof text, "%f",
                 c->qstats ? qstats_calc_average(c->qstats, s.second, w->now) : 0.0);
        vbuf_appendbyte(out, ',');
        json_pair(out, s.first, text);
    }
    if (c->note) {
        vbuf_appendbyte(out, ',');
        json_pair(out, "note", c->note);
    }
    vbuf_append(out, "}");
}

// Uses the same opening and closing scheme as connectors_member, so count must be back at 0 before
// this walk starts. A group without usable items is still listed, as an empty object.
void groups_member(const char *name, pbuf_t *items, void *arg) {
    auto *w = static_cast<ConnectorWalk *>(arg);
    vbuf_t *out = w->out;
    vbuf_append(out, w->count++ ? ",\n" : "{\n");
    json_name(out, nn(name));
    Members m{out};
    vbuf_append(out, "{");
    for (int i = 0; i < pbuf_size(items); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(items, i));
        if (!item || !item->connector) continue;
        m.next();
        json_name(out, nn(item->connector->name));
        vbuf_append(out, "{");
        json_int(out, "weight", item->weight);
        vbuf_append(out, "}");
    }
    vbuf_append(out, "}");
}

/* The reply -------------------------------------------------------------------------- */

// One line of the reply as the pattern \s*([^\s]+)\s*=\s*(.*\S)\s*|\s*$ reads it, anchored:
// 1 with key and value, 0 for a blank line, -1 for a line of another form. The key is the
// longest run of non-blanks that an "=" and a value still follow.
int reply_line(const char *p, const char *end, std::string *key, std::string *value) {
    const char *i = p;
    while (i < end && is_space((unsigned char)*i)) i++;
    if (i == end) return 0;
    const char *e = i;
    while (e < end && !is_space((unsigned char)*e)) e++;
    // Trims blanks on both sides of what follows eq and fails if nothing remains. It assigns value
    // only on success, so a failed try at one "=" leaves it untouched for the next.
    auto value_after = [&](const char *eq) -> bool {
        const char *v = eq + 1;
        while (v < end && is_space((unsigned char)*v)) v++;
        const char *ve = end;
        while (ve > v && is_space((unsigned char)ve[-1])) ve--;
        if (ve == v) return false;
        value->assign(v, size_t(ve - v));
        return true;
    };
    const char *j = e;
    while (j < end && is_space((unsigned char)*j)) j++;
    // The "=" that stands after the whole first word is tried first, as it gives the longest key:
    // "a=b = c" yields key "a=b" and value "c".
    if (j < end && *j == '=' && value_after(j)) {
        key->assign(i, size_t(e - i));
        return 1;
    }
    // Otherwise the "=" lies within the word, and scanning from its end keeps the key as long as
    // possible. "result=0" gives "result" and "0", and "a=b=c" gives "a=b" and "c". For "a=b=" the
    // last "=" has no value, so the scan goes on to key "a" with value "b=". Stopping above i
    // rules out an empty key, so "=x" is refused.
    for (const char *k = e - 1; k > i; k--) {
        if (*k == '=' && value_after(k)) {
            key->assign(i, size_t(k - i));
            return 1;
        }
    }
    return -1;
}

// Returns -1 for anything but a hexadecimal digit, which is what ends the decoding in unhex.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs of hexadecimal digits as bytes; a last odd digit is dropped, and decoding ends at
// the first character that is not a digit.
std::string unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hexval(text[i]), lo = hexval(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out += char(hi << 4 | lo);
    }
    return out;
}

// An option read from the reply but not yet added to the message. With number set, value is what
// gets stored and text is ignored.
struct NewOption {
    int key;
    bool number;
    int value;
    std::string text;
};

// Takes the key after its "qe." prefix, optionally followed by "/hex". The old option is deleted
// at once, but the new one is only queued in added, and plugin_http_read_reply appends the queue
// after the last line. Two lines for the same key therefore both survive: the second delete cannot
// reach the first value, which is not in the message yet.
void qe_line(const std::string &name, std::string value, QE *qe, connectorchild_t *cc,
             std::vector<NewOption> *added) {
    std::string option = name, encoding;
    size_t slash = name.find('/');
    if (slash != std::string::npos) {
        option = name.substr(0, slash);
        encoding = name.substr(slash + 1);
    }
    bool hex = false;
    // An unknown encoding is only warned about; the value is then used as it was received.
    if (slash != std::string::npos) {
        if (encoding == "hex")
            hex = true;
        else
            CLOG(cc, XLOG_WARNING, "%s: unknown encoding '%s' ignored, please fix the plugin\n",
                 __func__, encoding.c_str());
    }
    // The lookup is made in upper case, so the plugin may write option names in any case.
    for (char &ch : option) ch = char(toupper((unsigned char)ch));
    int key = option.empty() ? 0 : qrp_getkey(option.c_str());
    if (key <= 0) {
        CLOG(cc, XLOG_DEBUG, "%s: unknown message key `%s'\n", __func__, option.c_str());
        return;
    }
    // Comes after the lookup, so that an unknown name is logged even when there is no message to
    // change.
    if (!qe) return;
    qe_option_delete(qe, key);
    if (hex) value = unhex(value);
    NewOption o{key, false, 0, std::move(value)};
    // A character code that charcode_parse recognises is stored as an integer; when it returns a
    // negative number the plugin's text is kept as it is.
    if (key == QRP_KEY_CHARCODE) {
        int code = charcode_parse(o.text.c_str());
        if (code >= 0) {
            o.number = true;
            o.value = code;
        }
    }
    added->push_back(std::move(o));
}

// Each field replaces its previous content, so the last of several equal lines wins. Other field
// names are ignored without a log line.
void dlrinfo_line(const std::string &field, const std::string &value, dlrinfo_t *d) {
    vbuf_t *target = field == "mnc"    ? &d->mnc
                     : field == "mcc"  ? &d->mcc
                     : field == "msc"  ? &d->msc
                     : field == "imsi" ? &d->imsi
                                       : nullptr;
    if (!target) return;
    vbuf_init(target);
    vbuf_append2(target, value.data(), int(value.size()));
}

/* The handles -------------------------------------------------------------------------- */

size_t collect(char *ptr, size_t size, size_t n, void *arg) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(arg);
    size_t len = size * n;
    if (long(vbuf_length(tl->respbuf)) + long(len) > tl->maxreply) {
        tl->overflow = 1;
        return 0;  // ends the transfer
    }
    vbuf_append2(tl->respbuf, ptr, int(len));
    return len;
}

// Only the end of the instance itself or of its connector: a session closing on the instance
// or a refresh being asked for leaves the call to finish, as the instance's route worker
// shares its record and routes messages that were already accepted.
bool caller_ends(connectorchild_t *cc) {
    if (!cc) return false;
    if (cc_getflags(cc) & CC_FLAG_TERMINATE) return true;
    return cc->connector &&
           (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED);
}

// libcurl calls this repeatedly during a transfer, and any result but 0 aborts it with
// CURLE_ABORTED_BY_CALLBACK. Both state and cc are read under the worker's lock, since other code
// changes them; the lock is dropped before the connector's flags are looked at.
int plugin_http_progress(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(arg);
    pluginthread_t *t = tl->worker;
    if (!t) return 0;
    pthread_mutex_lock(&t->lock);
    bool stop = (t->state & ZOTTHREADSTATE_STOP) != 0;
    connectorchild_t *cc = t->cc;
    pthread_mutex_unlock(&t->lock);
    return stop || caller_ends(cc) ? 1 : 0;
}

// Pool constructor. The handle is made first, so that a failure of curl_easy_init leaves no
// half-built worker. The two records then point at each other: the worker needs the handle to make
// calls, and the progress function needs the worker to find the caller.
void *worker_create(void *arg) {
    auto *config = static_cast<http_pluginconfig_t *>(arg);
    auto *tl = static_cast<plugin_http_threadlocal_t *>(plugin_http_thread_start(nullptr, config));
    if (!tl) return nullptr;
    auto *t = static_cast<pluginthread_t *>(zot_calloc(1, sizeof(pluginthread_t)));
    t->state = ZOTTHREADSTATE_IDLE;
    t->config = config;
    pthread_mutex_init(&t->lock, nullptr);
    t->threadlocal = tl;
    tl->worker = t;
    return t;
}

void worker_destroy(void *p) {
    auto *t = static_cast<pluginthread_t *>(p);
    if (!t) return;
    plugin_http_thread_stop(t->threadlocal);
    pthread_mutex_destroy(&t->lock);
    zot_free(t);
}

// A reload reaches each pooled object: a new handle, and the after_reload call at its next use.
void worker_signal(void *p, void *arg) {
    auto *t = static_cast<pluginthread_t *>(p);
    auto *config = static_cast<http_pluginconfig_t *>(arg);
    pthread_mutex_lock(&t->lock);
    t->flags |= 1;
    pthread_mutex_unlock(&t->lock);
    plugin_http_thread_stop(t->threadlocal);
    t->threadlocal = plugin_http_thread_start(nullptr, config);
    // The new record starts without a worker, and plugin_http_progress would never abort a
    // transfer without this link.
    if (t->threadlocal) static_cast<plugin_http_threadlocal_t *>(t->threadlocal)->worker = t;
}

void free_url(void *p) {
    url_free(static_cast<url_t *>(p));
}

// What try_alternative needs from plugin_http_make_call, and where it leaves the last curl code.
// The code starts at -1, which remains if no alternative was tried at all.
struct Attempt {
    pluginthread_t *worker;
    plugin_http_threadlocal_t *tl;
    connectorchild_t *cc;
    const char *function;
    int code;
};

int try_alternative(url_t *u, void *arg) {
    auto *a = static_cast<Attempt *>(arg);
    // The scheme stays: an https plugin receives the connector's credentials.
    std::string target = u->ssl ? "https://" : "http://";
    size_t len = u->url.ptr ? u->url.len : 0;
    while (len > 0 && u->url.ptr[len - 1] == '/') len--;
    target.append(u->url.ptr ? u->url.ptr : "", len);
    target += "/";
    target += a->function;
    CLOG(a->cc, XLOG_DEBUG2, "%s: %s post to `%s'\n", __func__, ccname(a->cc), target.c_str());
    CURL *h = a->tl->curl_handle;
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    // The buffer and the overflow mark are shared by all alternatives of a call; without this
    // reset the part of a reply read from a failed one would precede the next one's text.
    vbuf_init(a->tl->respbuf);
    a->tl->overflow = 0;
    CURLcode code = curl_easy_perform(h);
    a->code = int(code);
    CLOG(a->cc, XLOG_DEBUG2, "%s: %s url `%s' resulted in curl response code %d: `%s'\n", __func__,
         ccname(a->cc), target.c_str(), a->code, curl_easy_strerror(code));
    if (a->tl->overflow)
        CLOG(a->cc, XLOG_WARNING, "%s: %s reply of `%s' is longer than %ld bytes, not read\n",
             __func__, ccname(a->cc), target.c_str(), a->tl->maxreply);
    // Aborted by the progress function: the caller is gone, the endpoint is not at fault.
    if (code == CURLE_ABORTED_BY_CALLBACK) return URL_GIVEN_UP;
    // Any answered request returns 0, even one with status 404 or 500, as CURLOPT_FAILONERROR is
    // not set on the handle. The status is judged later, in plugin_http_make_call.
    return a->code;
}

}  // namespace

extern "C" {

// Can be run repeatedly: it is called when the URL is set, on a reload and for function 7. The
// hooks are set anew each time, but the pool is created only once, with config as the argument of
// worker_create. Nothing happens until the configuration has a queue.
void plugin_http_init(http_pluginconfig_t *config) {
    if (!config || !config->queue) return;
    pluginq_t *q = config->queue;
    q->thread_start = plugin_http_thread_start;
    q->thread_stop = plugin_http_thread_stop;
    if (!q->thread_pool) {
        char name[40];
        snprintf(name, sizeof name, "%p", static_cast<void *>(q));
        q->thread_pool = pool_create(name, q->instances, worker_create, config, worker_destroy);
    }
    // Under the lock that the calls read the table with: each call sees it before or after.
    // The kind is written once (plugin_make_call reads it without the lock).
    pthread_mutex_lock(config->lock);
    if (config->lang != HTTP_PLUGIN_LANG_HTTP) config->lang = HTTP_PLUGIN_LANG_HTTP;
    // Marks functions 1 to 8 as present, which also takes back what earlier 404 replies switched
    // off. Function 7 is among them, so the reload call is tried again as well.
    for (int n = 1; n <= 8; n++) config->functions[n] = 1;
    pthread_mutex_unlock(config->lock);
}

// An address that cannot be parsed returns -1 and leaves the previous URL in use. A replaced URL
// is swapped through the reference counter, as a call under way may hold a reference to the old
// one.
int plugin_http_set_url(http_pluginconfig_t *config, const char *address) {
    url_t *u = address ? url_create(address) : nullptr;
    if (!u) {
        xlog(XLOG_WARNING, "%s: can not parse URL `%s'\n", __func__, nn(address));
        return -1;
    }
    if (config->url)
        refcounter_set(config->url, u, free_url);
    else
        config->url = refcounter_create(u, free_url);
    plugin_http_init(config);
    return 0;
}

// Sets all that stays the same between calls; the target and body are set per call. The first
// argument is ignored, and null is returned if libcurl gives no handle.
void *plugin_http_thread_start(void *, http_pluginconfig_t *pluginconfig) {
    CURL *h = curl_easy_init();
    if (!h) return nullptr;
    auto *tl =
        static_cast<plugin_http_threadlocal_t *>(zot_calloc(1, sizeof(plugin_http_threadlocal_t)));
    tl->curl_handle = h;
    tl->respbuf = vbuf_create(0, 0);
    tl->maxreply = pluginconfig && pluginconfig->maxreply > 0 ? pluginconfig->maxreply
                                                              : PLUGIN_HTTP_MAXREPLY_DEFAULT;
    // libcurl keeps only the pointer to this list, so it has to live as long as the handle.
    // plugin_http_thread_stop therefore frees it after the handle.
    tl->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // Bodies past 1 KiB would otherwise wait for a "100 Continue" few plugin servers send.
    tl->headers = curl_slist_append(tl->headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, tl->headers);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, tl);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    // Covers a whole transfer, connecting included. It applies to each curl_easy_perform, so a
    // call that tries several alternatives can take a multiple of 15 seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
    // The progress function is called only while this option is 0; with libcurl's default a call
    // could not be aborted when its caller ends.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, plugin_http_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, tl);
    if (pluginconfig && pluginconfig->cafile)
        curl_easy_setopt(h, CURLOPT_CAINFO, pluginconfig->cafile);
    return tl;
}

void plugin_http_thread_stop(void *threadlocal) {
    auto *tl = static_cast<plugin_http_threadlocal_t *>(threadlocal);
    if (!tl) return;
    curl_easy_cleanup(tl->curl_handle);
    curl_slist_free_all(tl->headers);
    vbuf_destroy(tl->respbuf);
    zot_free(tl);
}

// Every member is followed by a comma and newline, and the last separator is cut off at the end.
// As "result" is always written, there is always one to cut. Optional members are left out when
// null or empty.
void plugin_http_body(http_pluginconfig_t *config, pluginrequest_t *request, vbuf_t *out,
                      int mask) {
    vbuf_append(out, "{\n");
    if (request->qe) {
        json_name(out, "qe");
        vbuf_append(out, "{");
        Members m{out};
        qe_foreach_option(request->qe, qe_member, &m);
        vbuf_append(out, "},\n");
    }
    if (request->ccarg && *request->ccarg) {
        json_pair(out, "ccarg", request->ccarg);
        vbuf_append(out, ",\n");
    }
    json_int(out, "result", request->result);
    vbuf_append(out, ",\n");
    if (request->dlrinfo) {
        json_name(out, "dlrinfo");
        dlrinfo_member(out, request->dlrinfo);
        vbuf_append(out, ",\n");
    }
    if (request->route && *request->route) {
        json_pair(out, "route", request->route);
        vbuf_append(out, ",\n");
    }
    if (request->route_data && *request->route_data) {
        json_pair(out, "route_data", request->route_data);
        vbuf_append(out, ",\n");
    }
    if (request->cc) {
        json_name(out, "connector");
        connector_member(out, request->cc, mask);
        vbuf_append(out, ",\n");
    }
    // "connectors" and "groups" only with at least one member each.
    ConnectorWalk w{out, time(nullptr), 0};
    // The name is written before it is known whether any connector follows. If count stays 0, the
    // text is cut back to this length, which removes the name again.
    int before = out->len;
    json_name(out, "connectors");
    plugin_foreach_connector(config ? config->connectors : nullptr, connectors_member, &w);
    if (w.count)
        vbuf_append(out, "\n},\n");
    else
        truncate_to(out, before);
    // Back to 0 so that the first group opens its own object instead of writing a separator.
    w.count = 0;
    before = out->len;
    json_name(out, "groups");
    connectorgroup_foreach(groups_member, &w);
    if (w.count)
        vbuf_append(out, "\n},\n");
    else
        truncate_to(out, before);
    // The last member's separator goes.
    if (out->len >= 2 && out->ptr[out->len - 2] == ',') truncate_to(out, out->len - 2);
    vbuf_append(out, "\n}");
}

// Applies the lines in order, so a later "result" or "route" replaces an earlier one. qe and
// dlrinfo may be null; a "dlrinfo." line is then logged as unknown.
void plugin_http_read_reply(const char *text, int len, pluginresponse_t *response, QE *qe,
                            dlrinfo_t *dlrinfo, connectorchild_t *cc) {
    if (!text || len <= 0 || !response) return;
    std::vector<NewOption> added;
    const char *p = text, *end = text + len;
    std::string key, value;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *le = nl ? nl : end;
        int kind = reply_line(p, le, &key, &value);
        // A line of another form, such as "route =" without a value, ends the reading. What the
        // lines before it set remains, and options already queued are still added below.
        if (kind < 0) break;
        p = nl ? nl + 1 : end;
        if (kind == 0) continue;
        if (key == "result") {
            // Text that does not start with a number gives 0, as strtol does.
            response->result = int(strtol(value.c_str(), nullptr, 10));
        } else if (key == "errorcode") {
            response->errorcode = int(strtol(value.c_str(), nullptr, 10));
        } else if (key == "errormessage") {
            zot_free(response->errormessage);
            response->errormessage = xstrdup(value.c_str());
        } else if (key == "route") {
            zot_free(response->route);
            response->route = xstrdup(value.c_str());
        } else if (key == "route_data") {
            zot_free(response->route_data);
            response->route_data = xstrdup(value.c_str());
        } else if (key.compare(0, 3, "qe.") == 0) {
            qe_line(key.substr(3), value, qe, cc, &added);
        } else if (key.compare(0, 8, "dlrinfo.") == 0 && dlrinfo) {
            dlrinfo_line(key.substr(8), value, dlrinfo);
        } else {
            CLOG(cc, XLOG_DEBUG, "%s: unknown response key `%s'\n", __func__, key.c_str());
        }
    }
    // Added only now, after all deletions, so that several lines for one key end up as several
    // options. Going by size instead of the terminating zero keeps zero bytes from decoded
    // hexadecimal values.
    if (!qe) return;
    for (const NewOption &o : added) {
        if (o.number)
            qe_option_addint(qe, o.key, o.value);
        else
            qe_option_add2(qe, o.key, o.text.data(), int(o.text.size()));
    }
}

// Returns 1 in every case; a failed call shows as result 13 in response. The worker must be held
// by the calling thread alone, since its handle and reply buffer are used throughout.
int plugin_http_make_call(pluginthread_t *worker, pluginrequest_t *request,
                          pluginresponse_t *response, int *timedout) {
    if (!worker || !request || !response) return 1;
    http_pluginconfig_t *config = worker->config;
    connectorchild_t *cc = request->cc;
    int function = request->function;
    const char *fname = plugin_function_name(function);
    CLOG(cc, XLOG_DEBUG2, "%s: %s enter for plugin `%s', function `%s'\n", __func__, ccname(cc),
         qname(config), fname);
    // The after_reload function sends no request: it only marks the functions as present again.
    if (function == 7) {
        plugin_http_init(config);
        return 1;
    }
    auto *tl = static_cast<plugin_http_threadlocal_t *>(worker->threadlocal);
    if (!tl) {
        CLOG(cc, XLOG_WARNING, "%s: %s plugin `%s' has no HTTP handle\n", __func__, ccname(cc),
             qname(config));
        response->result = 13;
        return 1;
    }
    vbuf_t body;
    vbuf_init0(&body);
    plugin_http_body(config, request, &body, 0);
    CURL *h = tl->curl_handle;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.len));
    // libcurl does not copy the body, so it must stay allocated until url_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.ptr ? body.ptr : "");
    // The masked copy costs a second walk over all connectors and groups, so it is built only when
    // it would be logged. Without a connector instance the global log level decides.
    if (cc_logs(cc, XLOG_DEBUG2) &&
        (cc || __atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG2)) {
        // The connector's password never reaches the log.
        vbuf_t shown;
        vbuf_init0(&shown);
        plugin_http_body(config, request, &shown, 1);
        CLOG(cc, XLOG_DEBUG2, "%s: %s post data:\n%s\n", __func__, ccname(cc), nn(shown.ptr));
        vbuf_freeptr(&shown);
    }
    Attempt a = {worker, tl, cc, fname, -1};
    url_t *url = nullptr;
    // Holding a reference keeps this URL and its alternatives alive during the transfer, even if
    // plugin_http_set_url replaces it meanwhile.
    refobj_t *ref =
        config->url ? refcounter_get(config->url, reinterpret_cast<void **>(&url)) : nullptr;
    url_t *done = url ? url_perform(url, try_alternative, &a) : nullptr;
    // From here on the URL may be gone, so done is only compared with null and never followed.
    refobj_release(ref);
    // Takes the pointer to the body out of the handle before the body is freed, as the handle goes
    // back to the pool and lives on.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    vbuf_freeptr(&body);
    if (done) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        CLOG(cc, XLOG_DEBUG2, "%s: %s got curl return code %d and response code %ld: `%s'\n",
             __func__, ccname(cc), a.code, status, nn(tl->respbuf->ptr));
        if (status == 404) {
            pthread_mutex_lock(config->lock);
            // pluginconfig_have then reports the function as absent, and plugin_http_call_via_pool
            // returns before making a request. The other calls of this plugin go on.
            if (function > 0 && function < 40) config->functions[function] = 0;
            // Any other status, such as 500, leaves response as it was and is not counted as a
            // failed call.
            pthread_mutex_unlock(config->lock);
        } else if (status >= 200 && status <= 299) {
            plugin_http_read_reply(tl->respbuf->ptr, vbuf_length(tl->respbuf), response,
                                   request->qe, request->dlrinfo, cc);
        }
        return 1;
    }
    // A timeout and an abort by the progress function are ordinary ends of a call and are not
    // worth a warning.
    if (a.code != 28 && a.code != 42)
        CLOG(cc, XLOG_WARNING, "%s: %s got curl return code %d\n", __func__, ccname(cc), a.code);
    response->result = 13;
    if (!request->still_waiting) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s the caller has given up\n", __func__, ccname(cc));
        if (timedout) *timedout = 1;
    }
    return 1;
}

// Takes over request on every path: it is freed here on the early returns and handed to
// plugin_pooled_call_done otherwise. The early returns, 17 without a handle and 0 for an absent
// function, leave *response untouched.
int plugin_http_call_via_pool(http_pluginconfig_t *config, pluginrequest_t *request,
                              pluginresponse_t **response) {
    pluginq_t *q = config->queue;
    connectorchild_t *cc = request->cc;
    int function = request->function;
    auto *t = q->thread_pool ? static_cast<pluginthread_t *>(pool_fetch(q->thread_pool)) : nullptr;
    if (!t) {
        CLOG(cc, XLOG_ERROR, "%s: %s plugin `%s' has no handle to call function %d with\n",
             __func__, ccname(cc), qname(config), function);
        pluginrequest_free(request);
        return 17;
    }
    if (function >= 1 && !pluginconfig_have(config, function)) {
        pool_release(q->thread_pool, t);
        pluginrequest_free(request);
        return 0;
    }
    // The flag is read and cleared under one lock, so a reload signalled right afterwards sets it
    // again and is seen by the next call.
    pthread_mutex_lock(&t->lock);
    bool reload = (t->flags & 1) != 0;
    t->flags &= ~1;
    pthread_mutex_unlock(&t->lock);
    // The reload call goes first, with a request of its own, so that the plugin is set up before
    // it sees the actual request.
    if (reload && pluginconfig_have(config, 7)) {
        pluginrequest_t *r = pluginrequest_create();
        r->function = 7;
        pluginresponse_free(plugin_make_call(config, r, t->threadlocal));
        pluginrequest_free(r);
    }
    pthread_mutex_lock(&t->lock);
    // Lets plugin_http_progress see whose call this is and abort it when that instance or its
    // connector ends.
    t->cc = cc;
    pthread_mutex_unlock(&t->lock);
    pluginresponse_t *resp = plugin_make_call(config, request, t->threadlocal);
    pthread_mutex_lock(&t->lock);
    // Cleared before the worker returns to the pool; otherwise the next borrower's transfer could
    // be aborted because of this caller, or a freed instance be looked at.
    t->cc = nullptr;
    pthread_mutex_unlock(&t->lock);
    pool_release(q->thread_pool, t);
    return plugin_pooled_call_done(config, request, resp, response);
}

// The functions are marked present before the workers are signalled, so the after_reload call they
// are flagged for is not held back by an earlier 404.
void plugin_http_signal_reload(http_pluginconfig_t *config) {
    if (!config || !config->queue) return;
    plugin_http_init(config);
    if (config->queue->thread_pool) pool_signal(config->queue->thread_pool, worker_signal, config);
}

// Only the pool is emptied; the configuration, its queue and the pool object itself remain.
void plugin_http_stop(http_pluginconfig_t *config) {
    if (!config || !config->queue) return;
    // Idle handles go now, lent ones when their call returns; later calls find none (17).
    if (config->queue->thread_pool) pool_clear(config->queue->thread_pool);
    xlog(XLOG_DEBUG2, "%s: Plugin queue %s stopped\n", __func__, qname(config));
}

}  // extern "C"
