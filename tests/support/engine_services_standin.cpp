// Neutral stand-ins of the gateway services that intake and routing call: plugins answer
// through the test's hook, credit lets every message pass, charges are
// counted.
#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "support/engine_services.h"

namespace kuvtest {
std::function<int(pluginrequest_t *, pluginresponse_t **)> plugin_hook;
std::atomic<int> charges{0};
std::function<int(connectorchild_t *, int)> credit_hook;
}  // namespace kuvtest

extern "C" {

int plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **response) {
    int rc = kuvtest::plugin_hook ? kuvtest::plugin_hook(request, response) : 0;
    pluginrequest_free(request);
    return rc;
}

int pluginconfig_have(http_pluginconfig_t *, int function) {
    return kuvtest::plugin_hook && function <= 25 ? 1 : 0;
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
    auto *r = static_cast<pluginrequest_t *>(zot_calloc(1, sizeof(pluginrequest_t)));
    if (!request) return r;
    r->function = request->function;
    r->cc = request->cc;
    r->qe = request->qe;
    r->result = request->result;
    r->dlrinfo = request->dlrinfo;
    return r;
}

void pluginrequest_free(pluginrequest_t *request) {
    if (!request) return;
    zot_free(request->ccarg);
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

void access_charge(connectorchild_t *) {
    kuvtest::charges++;
}

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *) {
    return kuvtest::credit_hook ? kuvtest::credit_hook(cc, npdus) : 0;
}

}  // extern "C"
