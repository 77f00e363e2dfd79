// Steering of the plugin calls for the engine's tests (the programs link with --wrap for
// each, tests/CMakeLists.txt): plugins answer through the test's hook; without a hook the
// daemon's own function answers. Credit and charging are the daemon's own: tests of them use
// database users (support/userdb.h).
#include "services/access.h"
#include "support/engine_services.h"

namespace kuvtest {
std::function<int(pluginrequest_t *, pluginresponse_t **)> plugin_hook;
}  // namespace kuvtest

extern "C" {

int __real_plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                       pluginresponse_t **response);
int __real_pluginconfig_have(http_pluginconfig_t *config, int function);
int __wrap_plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                       pluginresponse_t **response);
int __wrap_pluginconfig_have(http_pluginconfig_t *config, int function);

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

}  // extern "C"
