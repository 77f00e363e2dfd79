// Which back end each store works over, chosen once at start-up from the store's own key or
// BACKEND, and the thread estimate logged at the end of a server start.
#include <string.h>

#include <string>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "services/kuvd-engine.h"
#include "services/kuvd.h"
#include "services/service.h"
#include "stores/db.h"

namespace {

// Turns a configuration value into a back end, and reports how many threads the server expects to
// need. kuv_backend_set passes a key to backend_from_key, which reads the text through config_text
// and matches it against built-in names, database profiles and services, in that order. The result
// then goes to one of two callbacks supplied by the store. Database profiles and services must
// therefore be registered before a store is set up, or their names are not found.
std::string config_text(dynconf3_t *dc, int key) {
    vbuf_t *buf = nullptr;
    dynconf3_get_string_value(dc, conf_name_t(key), &buf);
    std::string s = buf ? std::string(vbuf_tostring(buf), size_t(vbuf_length(buf))) : std::string();
    vbuf_destroy(buf);
    return s;
}

const char *plural(int n) {
    return n == 1 ? "" : "s";
}

}  // namespace

extern "C" {

// The key's own value wins, then CONF_BACKEND, then defbackend if both are empty. Built-in names
// are compared exactly, so "leveldb" in lower case is looked up as a profile or service name
// instead. BACKEND_NONE means that the reason has already been logged.
backend_t backend_from_key(dynconf3_t *dc, int key, backend_t defbackend, dbprofile_t **profile,
                           service_t **service) {
    if (profile) *profile = nullptr;
    if (service) *service = nullptr;
    std::string value = config_text(dc, key);
    if (value.empty()) value = config_text(dc, CONF_BACKEND);
    if (value.empty()) return defbackend;
    if (value == "FILE" || value == "TC") return BACKEND_TC;
    if (value == "LEVELDB") return BACKEND_LEVELDB;
    // A caller that passes neither pointer accepts built-in names only.
    if (profile || service) {
        // Database profiles were once storage back ends; naming one gets its own refusal
        // rather than the unknown-name message.
        if (dbprofile_t *p = db_findprofile(value.c_str())) {
            if (profile) *profile = p;
            if (p->type == DB_TYPE_MONGODB)
                pipelog(1, XLOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
            else
                pipelog(1, XLOG_CRITICAL, "kuvd: DB type %s as storage backend is not supported\n",
                        p->dbtype ? p->dbtype : "");
            return BACKEND_NONE;
        }
        if (service) {
            if (service_t *s = service_find(value.c_str())) {
                *service = s;
                return BACKEND_SERVICE;
            }
        }
    }
    pipelog(1, XLOG_CRITICAL, "kuvd: Can't find storage profile `%s'\n", value.c_str());
    return BACKEND_NONE;
}

// Returns 0 once a back end is settled and -1 on refusal. A missing func_backend is accepted
// silently, but a service needs func_service, since nothing else would receive the service
// pointer.
int kuv_backend_set(dynconf3_t *dc, int key, backend_t defbackend,
                    void (*func_service)(service_t *), void (*func_backend)(backend_t)) {
    dbprofile_t *profile = nullptr;
    service_t *service = nullptr;
    backend_t b = backend_from_key(dc, key, defbackend, &profile, &service);
    if (b == BACKEND_NONE) return -1;
    if (b == BACKEND_SERVICE) {
        if (!func_service) {
            pipelog(1, XLOG_CRITICAL, "kuvd: BACKEND %d does not support services\n", key);
            return -1;
        }
        func_service(service);
        return 0;
    }
    if (func_backend) func_backend(b);
    return 0;
}

void count_threads(void) {
    xlog(XLOG_DEBUG, "%s: found 1 main KUV thread\n", __func__);
    int plugins = kuvd_plugin_thread_count();
    xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", __func__, plugins, plural(plugins));
    int readers = 0;
    int connectors = kuvd_connector_thread_count(&readers);
    xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", __func__, connectors, plural(connectors));
    xlog(XLOG_DEBUG, "%s: found 1 YOQ watcher thread\n", __func__);
    // The two ones are the main thread and the YOQ watcher. With 3 plugin threads, 4 connector
    // threads and 2 readers the total is 1 + 3 + 4 + 1 = 9, logged as between 9 and 11.
    int total = 1 + plugins + connectors + 1;
    if (readers == 0)
        xlog(XLOG_INFO, "%s: kuvd will need %d thread%s\n", __func__, total, plural(total));
    else
        xlog(XLOG_INFO, "%s: kuvd will need between %d and %d thread%s\n", __func__, total,
             total + readers, plural(total + readers));
}

}  // extern "C"
