// The PLUGIN sections of the connectors' configuration-pass tests: plugin_find answers from
// the test's registry first (the programs link with --wrap=plugin_find, tests/CMakeLists.txt),
// then from the daemon's own.
#include "support/build_services.h"

namespace kuvtest {
std::map<std::string, http_pluginconfig_t *> plugin_registry;
}  // namespace kuvtest

extern "C" {

http_pluginconfig_t *__real_plugin_find(const char *name);
http_pluginconfig_t *__wrap_plugin_find(const char *name);

http_pluginconfig_t *__wrap_plugin_find(const char *name) {
    if (name) {
        auto it = kuvtest::plugin_registry.find(name);
        if (it != kuvtest::plugin_registry.end()) return it->second;
    }
    return __real_plugin_find(name);
}

}  // extern "C"
