// Steering of the plugin calls and the credit of intake and routing for the engine's tests
// (the programs link with --wrap for each, tests/CMakeLists.txt): plugins answer through the
// test's hook, credit through its credit hook, charges are counted; without a hook the
// daemon's own function answers.
#include "services/access.h"
#include "support/engine_services.h"

namespace kuvtest {
std::function<int(pluginrequest_t *, pluginresponse_t **)> plugin_hook;
std::atomic<int> charges{0};
std::function<int(connectorchild_t *, int)> credit_hook;
}  // namespace kuvtest

extern "C" {

int __real_plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                       pluginresponse_t **response);
int __real_pluginconfig_have(http_pluginconfig_t *config, int function);
void __real_access_charge(connectorchild_t *cc);
int __real_access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);
int __wrap_plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                       pluginresponse_t **response);
int __wrap_pluginconfig_have(http_pluginconfig_t *config, int function);
void __wrap_access_charge(connectorchild_t *cc);
int __wrap_access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);

int __wrap_plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                       pluginresponse_t **response) {
    if (!kuvtest::plugin_hook) return __real_plugin_call(config, request, response);
    int rc = kuvtest::plugin_hook(request, response);
    pluginrequest_free(request);
    return rc;
}

int __wrap_pluginconfig_have(http_pluginconfig_t *config, int function) {
    if (!kuvtest::plugin_hook) return __real_pluginconfig_have(config, function);
    return function <= 25 ? 1 : 0;
}

void __wrap_access_charge(connectorchild_t *cc) {
    kuvtest::charges++;
    __real_access_charge(cc);
}

int __wrap_access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column) {
    if (!kuvtest::credit_hook) return __real_access_checkcredit_for_pdus(cc, npdus, column);
    return kuvtest::credit_hook(cc, npdus);
}

}  // extern "C"
