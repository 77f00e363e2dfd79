// Named HTTP services (SERVICE sections): endpoints that the queue-entry store and the
// credit service call by name. Each service lends at most INSTANCES libcurl handles at once
// and tries its endpoint's alternatives in order, each behind its circuit breaker, so a dead
// alternative is held off for a while instead of costing every request a connect attempt.
#include "services/service.h"

#include <curl/curl.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/vbufenc.h"

#define SERVICE_STATE_STOPPED 0x40

struct service_t {
    mutex_t *lock;
    int state;
    refcounter_t *url;  // of url_t: replaced while requests keep the one they started with
    vbuf_t name;
    pool_t *instances;  // NULL once stopped
    int busy;           // requests between taking the pool and giving their handle back
    long maxreply;      // MAXREPLY: most bytes of a reply read
    char *cafile;       // SSL_CAFILE: what an https endpoint's certificate is checked by
};

struct service_instance_t {
    service_t *service;
    CURL *handle;
    struct curl_slist *headers;
    vbuf_t respbuf;
    connectorchild_t *cc;
    vbuf_t *out;    // where the current reply goes
    long maxreply;  // of the service when the request began
    int overflow;   // the reply went past maxreply and the transfer was cut
};

namespace {

std::mutex registry_lock;
std::vector<service_t *> *registry = nullptr;

const char *sname(const service_t *s) {
    return s->name.ptr ? s->name.ptr : "";
}

size_t collect(char *ptr, size_t size, size_t n, void *arg) {
    auto *si = static_cast<service_instance_t *>(arg);
    size_t len = size * n;
    if (long(vbuf_length(si->out)) + long(len) > si->maxreply) {
        si->overflow = 1;
        return 0;  // ends the transfer
    }
    vbuf_append2(si->out, ptr, int(len));
    return len;
}

// Only the end of the instance itself or of its connector: a session closing on the instance
// or a refresh being asked for leaves the request to finish.
int service_instance_progress_cb(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *si = static_cast<service_instance_t *>(arg);
    connectorchild_t *cc = si->cc;
    if (!cc) return 0;
    if (cc_getflags(cc) & CC_FLAG_TERMINATE) return 1;
    return cc->connector &&
                   (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)
               ? 1
               : 0;
}

void *service_instance_create(void *arg) {
    auto *si = static_cast<service_instance_t *>(zot_calloc(1, sizeof(service_instance_t)));
    si->service = static_cast<service_t *>(arg);
    vbuf_init0(&si->respbuf);
    si->handle = curl_easy_init();
    if (!si->handle) {
        zot_free(si);
        return nullptr;
    }
    si->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(si->handle, CURLOPT_HTTPHEADER, si->headers);
    curl_easy_setopt(si->handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(si->handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(si->handle, CURLOPT_WRITEDATA, si);
    curl_easy_setopt(si->handle, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(si->handle, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(si->handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(si->handle, CURLOPT_XFERINFOFUNCTION, service_instance_progress_cb);
    curl_easy_setopt(si->handle, CURLOPT_XFERINFODATA, si);
    return si;
}

void service_instance_destroy(void *arg) {
    auto *si = static_cast<service_instance_t *>(arg);
    if (!si) return;
    curl_easy_cleanup(si->handle);
    curl_slist_free_all(si->headers);
    vbuf_freeptr(&si->respbuf);
    zot_free(si);
}

void free_url(void *p) {
    url_free(static_cast<url_t *>(p));
}

const char *code_note(int code) {
    switch (code) {
        case 28:
            return " (timed out)";
        case 42:
            return " (aborted)";
        case 7:
            return " (could not connect)";
    }
    return "";
}

int service_instance_perform(service_instance_t *si, connectorchild_t *cc, const char *url,
                             const char *body, vbuf_t *reply) {
    service_t *s = si->service;
    CURL *h = si->handle;
    curl_easy_setopt(h, CURLOPT_URL, url);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(strlen(body)));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const char *who = cc && cc->nameno ? cc->nameno : nullptr;
    if (body)
        xlog_cb2(nullptr, nullptr, sname(s), XLOG_FAC_SERVICE | XLOG_INFO,
                 "%s%sPOST %s POSTDATA:%s\n", who ? who : "", who ? " " : "", url, body);
    else
        xlog_cb2(nullptr, nullptr, sname(s), XLOG_FAC_SERVICE | XLOG_INFO, "%s%sGET %s\n",
                 who ? who : "", who ? " " : "", url);
    vbuf_t *out = reply ? reply : &si->respbuf;
    vbuf_init(out);
    si->out = out;
    si->overflow = 0;
    mutex_lock(s->lock);
    si->maxreply = s->maxreply > 0 ? s->maxreply : SERVICE_MAXREPLY_DEFAULT;
    // Copied by the HTTP client; without a file of its own it checks by the system's list.
    curl_easy_setopt(h, CURLOPT_CAINFO, s->cafile);
    mutex_unlock(s->lock);
    si->cc = cc;
    profiling_t prof;
    profiling_init(&prof);
    if (profiling_on()) profiling_start(&prof);
    CURLcode code = curl_easy_perform(h);
    si->cc = nullptr;
    long status = 0;
    int rc = 0;
    const char *text = out->len > 0 && out->ptr ? out->ptr : nullptr;
    if (code != CURLE_OK) {
        rc = int(code);
        if (si->overflow)
            xlog_cb2(nullptr, nullptr, sname(s), XLOG_FAC_SERVICE | XLOG_INFO,
                     "CURL_CODE:%d REPLY_LONGER_THAN:%ld\n", rc, si->maxreply);
        else
            xlog_cb2(nullptr, nullptr, sname(s), XLOG_FAC_SERVICE | XLOG_INFO, "CURL_CODE:%d\n",
                     rc);
    } else {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) rc = -int(status);
        xlog_cb2(nullptr, nullptr, sname(s), XLOG_FAC_SERVICE | XLOG_INFO, "HTTP_STATUS:%ld%s%s\n",
                 status, text ? " RESPONSE:" : "", text ? text : "");
    }
    if (profiling_on()) {
        vbuf_t op;
        vbuf_init0(&op);
        vbuf_append(&op, "service ");
        vbuf_append(&op, sname(s));
        vbuf_append(&op, body ? " POST " : " GET ");
        vbuf_append(&op, url);
        if (code != CURLE_OK) {
            vbuf_append(&op, " failing with code ");
            vbuf_appendint(&op, rc);
            vbuf_append(&op, code_note(rc));
        } else {
            vbuf_append(&op, " returning HTTP status ");
            vbuf_appendint(&op, int(status));
        }
        profiling_complete(&prof, &op);
        vbuf_freeptr(&op);
    }
    profiling_release(&prof);
    return rc;
}

struct attempt_t {
    service_instance_t *si;
    connectorchild_t *cc;
    const char *path, *query, *body;
    vbuf_t *reply;
    int rc;
    int tried;
};

int try_alternative(url_t *u, void *arg) {
    auto *a = static_cast<attempt_t *>(arg);
    vbuf_t full;
    vbuf_init0(&full);
    // The scheme stays: the HTTP client would take an address without one as plain http.
    vbuf_append(&full, u->ssl ? "https://" : "http://");
    size_t len = u->url.ptr ? u->url.len : 0;
    while (len > 0 && u->url.ptr[len - 1] == '/') len--;
    if (len > 0) vbuf_append2(&full, u->url.ptr, int(len));
    if (a->path) vbuf_append(&full, a->path);
    if (a->query) vbuf_append(&full, a->query);
    const char *text = vbuf_tostring(&full);
    xlog(XLOG_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n",
         __func__, sname(a->si->service), text, static_cast<void *>(a->si),
         static_cast<void *>(a->cc));
    a->rc = service_instance_perform(a->si, a->cc, text, a->body, a->reply);
    a->tried++;
    vbuf_freeptr(&full);
    // Aborted for a connection that is ending: the endpoint is not at fault.
    return a->rc == CURLE_ABORTED_BY_CALLBACK ? URL_GIVEN_UP : a->rc;
}

void service_create_one(const char *name, conf_section_t *section, void *) {
    if (!name) return;
    vbuf_t *address = nullptr;
    dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &address);
    int instances = int(dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1));
    if (instances < 0) instances = 0;
    const char *text = address ? vbuf_tostring(address) : nullptr;
    xlog(XLOG_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n", __func__, name,
         text ? text : "", instances, instances == 1 ? "" : "s");
    service_t *s = services_register(name, text, instances);
    if (s) {
        long maxreply = dynconf3_section_get_long_value(section, CONF_SERVICE_MAXREPLY,
                                                        SERVICE_MAXREPLY_DEFAULT);
        vbuf_t *cafile = nullptr;
        dynconf3_section_get_string_value(section, CONF_SERVICE_SSL_CAFILE, &cafile);
        const char *ca = cafile ? vbuf_tostring(cafile) : nullptr;
        mutex_lock(s->lock);
        s->maxreply = maxreply;
        zot_free(s->cafile);
        s->cafile = ca && *ca ? xstrdup(ca) : nullptr;
        mutex_unlock(s->lock);
        if (cafile) vbuf_destroy(cafile);
    }
    if (address) vbuf_destroy(address);
}

}  // namespace

extern "C" {

void services_init(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) registry = new std::vector<service_t *>();
}

service_t *services_register(const char *name, const char *address, int instances) {
    if (!name) return nullptr;
    services_init();
    if (instances < 0) instances = 0;
    url_t *url = address && *address ? url_create(address) : nullptr;
    std::lock_guard<std::mutex> g(registry_lock);
    for (service_t *s : *registry) {
        if (strcmp(sname(s), name) != 0) continue;
        refcounter_set(s->url, url, free_url);
        mutex_lock(s->lock);
        pool_resize(s->instances, instances);
        mutex_unlock(s->lock);
        return s;
    }
    auto *s = static_cast<service_t *>(zot_calloc(1, sizeof(service_t)));
    s->lock = mutex_create();
    s->url = refcounter_create(url, free_url);
    s->maxreply = SERVICE_MAXREPLY_DEFAULT;
    vbuf_init0(&s->name);
    vbuf_append(&s->name, name);
    s->instances =
        pool_create(name, instances, service_instance_create, s, service_instance_destroy);
    registry->push_back(s);
    return s;
}

int services_create_all(dynconf3_t *dc) {
    services_init();
    dynconf3_foreach_section(dc, CONF_SECTION_SERVICE, service_create_one, nullptr);
    return 0;
}

service_t *service_find(const char *name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> g(registry_lock);
    if (!registry) return nullptr;
    for (service_t *s : *registry)
        if (strcmp(sname(s), name) == 0) return s;
    return nullptr;
}

int service_perform(service_t *service, connectorchild_t *cc, const char *path, const char *query,
                    const char *body, vbuf_t *reply) {
    if (!service) return SERVICE_NOT_TRIED;
    mutex_lock(service->lock);
    pool_t *pool = service->state & SERVICE_STATE_STOPPED ? nullptr : service->instances;
    if (pool) service->busy++;
    mutex_unlock(service->lock);
    if (!pool) return SERVICE_NOT_TRIED;
    attempt_t a = {nullptr, cc, path, query, body, reply, SERVICE_NOT_TRIED, 0};
    a.si = static_cast<service_instance_t *>(pool_fetch(pool));
    if (a.si) {
        url_t *url = nullptr;
        refobj_t *ref = refcounter_get(service->url, reinterpret_cast<void **>(&url));
        if (url) url_perform(url, try_alternative, &a);
        refobj_release(ref);
        pool_release(pool, a.si);
    }
    mutex_lock(service->lock);
    service->busy--;
    mutex_unlock(service->lock);
    return a.tried ? a.rc : SERVICE_NOT_TRIED;
}

void services_stop_all(void) {
    std::vector<service_t *> all;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        // assign rather than copy-assignment: GCC 12 at -O2 takes the inlined copy's delete
        // for a free of a non-heap pointer (-Wfree-nonheap-object, a known false positive).
        if (registry) all.assign(registry->begin(), registry->end());
    }
    if (all.empty()) return;
    for (service_t *s : all) {
        xlog(XLOG_DEBUG, "%s: stop service `%s'\n", __func__, sname(s));
        mutex_lock(s->lock);
        s->state |= SERVICE_STATE_STOPPED;
        pool_t *pool = s->instances;
        bool busy = s->busy > 0;
        s->instances = nullptr;
        mutex_unlock(s->lock);
        // Closed for new loans; idle handles go now, lent ones when they come back.
        pool_clear(pool);
        // A pool still in use is left to the pool registry, which frees it after the last
        // handle is back; freeing it later at exit would find it already gone.
        if (!busy) pool_destroy(pool);
    }
    xlog(XLOG_DEBUG, "%s: all services are now stopped\n", __func__);
}

void services_cleanup(void) {
    services_stop_all();
    std::vector<service_t *> *all;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        all = registry;
        registry = nullptr;
    }
    if (!all) return;
    for (service_t *s : *all) {
        refcounter_free(s->url);
        vbuf_freeptr(&s->name);
        zot_free(s->cafile);
        mutex_destroy(s->lock);
        zot_free(s);
    }
    delete all;
}

}  // extern "C"
