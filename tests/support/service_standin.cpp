// Named HTTP services that a test registers (the programs link with --wrap=service_find and
// --wrap=service_perform, tests/CMakeLists.txt); names the test does not know go to the
// daemon's own. A registered one is called for real with libcurl, the way the daemon's
// services call it: URL joined from the service URL, the path and the query; POST with a JSON
// body, else GET; 3 s connect and 10 s total time-outs; 0, the curl error, or the negated
// HTTP status.
#include "support/service_standin.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include "connectors/connector.h"
#include "foundation/vbuf.h"
#include "services/service.h"

// Completes the type that the header only declares. The daemon's own services come through the
// same pointer type, so a pointer must be found in the map below before its members are read.
struct service_t {
    std::string name;
    std::string url;
};

namespace {

std::mutex services_lock;
// Held by pointer so that a service keeps its address while others are added.
std::map<std::string, std::unique_ptr<service_t>> services;
long timeout_ms = 10000;

// libcurl may call this several times for one reply, so each piece is appended. Returning anything
// but the full byte count would make it abort the transfer.
size_t collect(char *ptr, size_t size, size_t n, void *arg) {
    vbuf_append2(static_cast<vbuf_t *>(arg), ptr, int(size * n));
    return size * n;
}

// A nonzero return makes libcurl abort, so a stopping connector need not wait for the time-out.
int stop_check(void *cc, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return connector_shouldterminate(cc) ? 1 : 0;
}

}  // namespace

namespace kuvtest {

service_t *service_add(const std::string &name, const std::string &url) {
    std::lock_guard<std::mutex> g(services_lock);
    // A known name keeps its object and only gets the new URL, so pointers handed out earlier stay
    // usable.
    auto &slot = services[name];
    if (!slot) slot = std::make_unique<service_t>();
    slot->name = name;
    slot->url = url;
    return slot.get();
}

void service_clear() {
    std::lock_guard<std::mutex> g(services_lock);
    services.clear();
    timeout_ms = 10000;
}

void service_set_timeout_ms(long ms) {
    timeout_ms = ms > 0 ? ms : 10000;
}

}  // namespace kuvtest

extern "C" {

// With --wrap the linker sends calls of service_find to __wrap_service_find, and
// __real_service_find reaches the daemon's function.
service_t *__real_service_find(const char *name);
int __real_service_perform(service_t *service, connectorchild_t *cc, const char *path,
                           const char *query, const char *body, vbuf_t *reply);
service_t *__wrap_service_find(const char *name);
int __wrap_service_perform(service_t *service, connectorchild_t *cc, const char *path,
                           const char *query, const char *body, vbuf_t *reply);

service_t *__wrap_service_find(const char *name) {
    // A null name must skip the map, whose key cannot be built from a null pointer.
    if (name) {
        std::lock_guard<std::mutex> g(services_lock);
        auto it = services.find(name);
        if (it != services.end()) return it->second.get();
    }
    return __real_service_find(name);
}

int __wrap_service_perform(service_t *service, connectorchild_t *cc, const char *path,
                           const char *query, const char *body, vbuf_t *reply) {
    bool ours = false;
    {
        std::lock_guard<std::mutex> g(services_lock);
        // Compares addresses only, without reading through service, which may be one of the
        // daemon's.
        for (auto &entry : services) ours = ours || entry.second.get() == service;
    }
    if (!ours) return __real_service_perform(service, cc, path, query, body, reply);
    if (service->url.empty()) return SERVICE_NOT_TRIED;
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string url = service->url;
    // Drops one trailing slash, so "base/" and "/send" join to "base/send". The query is appended
    // as it is and has to bring its own question mark.
    if (!url.empty() && url.back() == '/') url.pop_back();
    if (path) url += path;
    if (query) url += query;

    vbuf_t own;
    vbuf_init0(&own);
    // Without a reply buffer the body goes to own and is thrown away, so collect has a target in
    // both cases.
    vbuf_t *out = reply ? reply : &own;
    vbuf_init(out);

    CURL *curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    struct curl_slist *headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would not suit connector threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    if (cc) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_check);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cc);
        // libcurl calls stop_check only when its progress meter is switched on.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    // An empty body is still a POST; only null makes a GET. libcurl copies neither the body nor
    // the header list, so both must last until the transfer ends.
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    vbuf_freeptr(&own);
    if (rc != CURLE_OK) return int(rc);
    // An HTTP error is a completed transfer for libcurl, so it is sorted out here: 404 gives -404,
    // 204 gives 0, while a time-out has already returned a positive curl code.
    return status >= 400 ? -int(status) : 0;
}

}  // extern "C"
